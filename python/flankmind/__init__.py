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

import os
import sys

# typing.TYPE_CHECKING without the import of typing.
TYPE_CHECKING = False

# In a build tree the compiled solver sits in <build>/module/flankmind/,
# beside this folder on the path rather than in it (pkgutil.extend_path,
# without its imports).
__path__ = [
    *__path__,
    *(
        found
        for entry in sys.path
        if isinstance(entry, str)
        and os.path.isdir(found := os.path.join(entry or os.curdir, __name__))
        and os.path.abspath(found) not in {os.path.abspath(p) for p in __path__}
    ),
]

if TYPE_CHECKING:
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

# The names load on first use: a command that needs little imports little.
_HOMES = {
    "MAX_DEPTH": "engine.limits",
    "Analysis": "engine.search",
    "RankedMove": "engine.search",
    "best_moves": "engine.search",
    "iter_rank": "engine.search",
    "iter_think": "engine.search",
    "rank_moves": "engine.search",
    "think": "engine.search",
    "Solution": "engine.solve",
    "solve": "engine.solve",
    "describe_score": "engine.values",
    "describe_value": "engine.values",
    "disc_value": "engine.values",
    "BLACK": "rules.position",
    "EMPTY": "rules.position",
    "WHITE": "rules.position",
    "Position": "rules.position",
    "Square": "rules.position",
    "opponent": "rules.position",
    "parse_square": "rules.position",
    "side_name": "rules.position",
    "square_name": "rules.position",
    "__version__": "version",
}


def __getattr__(name: str) -> object:
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(f"{__name__}.{home}"), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted([*globals(), *_HOMES])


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
