"""Flankmind: a Reversi engine.

The search runs in the native extension `_flankmind`; this package adds
positions and notation, the full rules (passes, game end), iterative
deepening, a command line and an NBoard front end.
"""

import importlib.metadata
import tomllib
from pathlib import Path
from pkgutil import extend_path

# In a build tree the compiled solver sits in <build>/module/flankmind/,
# beside this folder on the path rather than in it.
__path__ = extend_path(__path__, __name__)


def _version() -> str:
    # pyproject.toml holds the one version; an install carries it as
    # metadata, a source tree (run in place, no metadata) has the file.
    tree = Path(__file__).resolve().parents[2] / "pyproject.toml"
    if tree.is_file():
        project = tomllib.loads(tree.read_text(encoding="utf-8")).get("project", {})
        if project.get("name") == "flankmind" and "version" in project:
            return str(project["version"])
    try:
        return importlib.metadata.version("flankmind")
    except importlib.metadata.PackageNotFoundError:
        return "0+unknown"


__version__ = _version()

from .endgame import Solution, solve  # noqa: E402
from .engine import (MAX_DEPTH, Analysis, RankedMove, best_moves,  # noqa: E402
                     describe_score, describe_value, disc_value, iter_rank,
                     iter_think, rank_moves, think)
from .position import (BLACK, EMPTY, WHITE, Position, Square, opponent,  # noqa: E402
                       parse_square, side_name, square_name)

__all__ = [
    "Analysis", "BLACK", "EMPTY", "MAX_DEPTH", "Position", "RankedMove", "Solution",
    "Square", "WHITE", "__version__", "best_moves", "describe_score", "describe_value",
    "disc_value", "iter_rank", "iter_think", "opponent", "parse_square", "rank_moves",
    "side_name", "solve", "square_name", "think",
]
