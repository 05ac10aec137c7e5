"""Flankmind: a Reversi engine.

The search runs in the native extension `_flankmind`; this package adds
positions and notation, the full rules (passes, game end), iterative
deepening, a command line and an NBoard front end.
"""

from pkgutil import extend_path

# In a build tree the compiled solver sits in <build>/module/flankmind/,
# beside this folder on the path rather than in it.
__path__ = extend_path(__path__, __name__)

from .endgame import Solution, solve  # noqa: E402
from .engine import (Analysis, best_moves, describe_value, disc_value,
                     iter_think, rank_moves, think)
from .position import (BLACK, EMPTY, WHITE, Position, Square, opponent,
                       parse_square, side_name, square_name)

__all__ = [
    "Analysis", "BLACK", "Solution", "EMPTY", "Position", "Square", "WHITE",
    "best_moves", "describe_value", "disc_value", "iter_think", "opponent",
    "parse_square", "rank_moves", "side_name", "solve", "square_name", "think",
]
