"""Positions that several test files share, in the package's notation."""

# White to move has no legal move; black, after the pass, has five.
WHITE_PASSES = "XXXXXXXXXXXXXXXOXXXOOXOOXXXOXO-OXOOXOOOOXOOOOXO-X-OOOOXX----OXXX O"
