"""The front ends over `engine` and `rules`: the command line (`cli`, one
module per command), the NBoard protocol (`nboard`) and the browser page
(`serve`)."""
