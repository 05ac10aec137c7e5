"""Flankmind: a Reversi engine.

The search runs in the native extension `_flankmind`; this package adds
positions and notation, the full rules (passes, game end), iterative
deepening, an exact endgame solver, a command line, an NBoard front end and
a browser page.

The package is in three layers, each importing only those before it:
`rules` (positions, notation, files of positions), `engine` (the only
importer of the extension modules: values, limits, searches, solving and the
worker pool) and `frontends` (the command line, NBoard and the server). The
names below are the public API.
"""

from pkgutil import extend_path

# In a build tree the compiled solver sits in <build>/module/flankmind/,
# beside this folder on the path rather than in it.
__path__ = extend_path(__path__, __name__)

from .engine.limits import MAX_DEPTH
from .engine.search import (
    Analysis,
    RankedMove,
    best_moves,
    iter_rank,
    iter_think,
    rank_moves,
    think,
)
from .engine.solve import Solution, solve
from .engine.values import describe_score, describe_value, disc_value
from .rules.position import (
    BLACK,
    EMPTY,
    WHITE,
    Position,
    Square,
    opponent,
    parse_square,
    side_name,
    square_name,
)
from .version import __version__

__all__ = [
    "BLACK",
    "EMPTY",
    "MAX_DEPTH",
    "WHITE",
    "Analysis",
    "Position",
    "RankedMove",
    "Solution",
    "Square",
    "__version__",
    "best_moves",
    "describe_score",
    "describe_value",
    "disc_value",
    "iter_rank",
    "iter_think",
    "opponent",
    "parse_square",
    "rank_moves",
    "side_name",
    "solve",
    "square_name",
    "think",
]
