"""The engine layer: the only importer of the extension modules `_flankmind`
and `flankmind._endgame`. Values and the disc scale (`values`), the accepted
depths and times (`limits`), the searches (`search`), exact solving
(`solve`) and the worker processes that make a search stoppable (`pool`).
Imports `rules` and nothing above it."""
