"""The pattern engine over `flankmind._engine`: the trained pattern
evaluation and the full-rules search, in whole discs for the side to move.

Unlike the core engine it plays passes and scores finished games itself,
and stops on its own at a time limit or on Ctrl-C, so it needs no worker
process. Each thread gets its own search (its own transposition table);
a search at a fixed depth gives the same answer whatever came before it.

The weights come from `FLANKMIND_WEIGHTS` when set, else from the file
`flankmind.weights` installed beside the module (the build tree copies it
there), else from the source tree's `eval/flankmind.weights`.
"""

from __future__ import annotations

import os
import threading
import time
from pathlib import Path

from .. import _engine
from ..rules.position import BLACK, Position, Square

PASS = _engine.PASS
Result = _engine.Result
WeightFileError = _engine.WeightFileError

ENGINES = ("pattern", "core")
DEFAULT_ENGINE = "pattern"

WEIGHTS_NAME = "flankmind.weights"
TABLE_BITS = 19
"""2**19 buckets of 48 bytes: 24 MB of table per thread that searches."""

MAX_LEVEL = 30


def check_engine(name: object) -> str:
    if not isinstance(name, str):
        raise TypeError(f"engine must be a str, got {type(name).__name__}")
    if name not in ENGINES:
        raise ValueError(f"engine must be one of {', '.join(ENGINES)}, got {name!r}")
    return name


def level_limits(level: int) -> tuple[int, int]:
    """A player's level as (depth, solve_at): the search depth in plies and
    the empties from which the end is solved exactly, level + 8 but at most
    22 (the solver takes seconds there)."""
    if isinstance(level, bool) or not isinstance(level, int):
        raise TypeError(f"level must be an int, got {type(level).__name__}")
    if not 1 <= level <= MAX_LEVEL:
        raise ValueError(f"level must be between 1 and {MAX_LEVEL}, got {level}")
    return level, min(22, level + 8)


def weights_file() -> Path:
    """Where the weights are read from (see the module's docstring)."""
    if env := os.environ.get("FLANKMIND_WEIGHTS"):
        return Path(env)
    beside = Path(_engine.__file__).resolve().parent / WEIGHTS_NAME
    if beside.is_file():
        return beside
    return Path(__file__).resolve().parents[3] / "eval" / WEIGHTS_NAME


_lock = threading.Lock()
_weights: _engine.Weights | None = None
_local = threading.local()


def weights() -> _engine.Weights:
    """The weights, loaded once; WeightFileError names the file and the fault."""
    global _weights
    with _lock:
        if _weights is None:
            _weights = _engine.Weights(str(weights_file()))
        return _weights


def _engine_here() -> _engine.Engine:
    engine = getattr(_local, "engine", None)
    if engine is None:
        engine = _engine.Engine(weights(), TABLE_BITS)
        _local.engine = engine
    return engine


def prepare() -> None:
    """Build this thread's engine (and load the weights) now, so that a
    timed search to come spends its time on the search alone."""
    _engine_here()


def masks(position: Position) -> tuple[int, int]:
    """(own, opp): the discs of the side to move and of its opponent."""
    black = white = 0
    for row, cells in enumerate(position.rows()):
        for col, cell in enumerate(cells):
            if cell == BLACK:
                black |= 1 << (row * 8 + col)
            elif cell != 0:
                white |= 1 << (row * 8 + col)
    return (black, white) if position.side == BLACK else (white, black)


def square_of(index: int) -> Square:
    return index % 8, index // 8


def search(
    position: Position,
    depth: int,
    seconds: float | None = None,
    solve_at: int = 0,
    rank_all: bool = False,
    selective: bool = False,
    threads: int = 1,
) -> _engine.Result:
    """One search of `position` to `depth` plies (deepening inside), within
    `seconds` when given; solved exactly when it has at most `solve_at`
    empty squares. `selective` prunes by shallow searches (probcut): deeper
    in the same time, but not the plain minimax of the depth. `threads`
    search it together on one table and solve it; the depth's value is the
    same, the node count (and a selective or timed answer) may not be."""
    started = time.monotonic()
    engine = _engine_here()
    own, opp = masks(position)
    if seconds is not None:
        # A thread's first search builds its engine (and maybe loads the
        # weights): that time is the caller's too. 0 would mean no limit.
        seconds = max(seconds - (time.monotonic() - started), 1e-6)
    return engine.think(
        own,
        opp,
        depth=depth,
        seconds=0.0 if seconds is None else seconds,
        solve_empties=solve_at,
        rank_all=rank_all,
        selective=selective,
        threads=threads,
    )


def evaluate(position: Position) -> int:
    """The static evaluation in discs for the side to move."""
    own, opp = masks(position)
    return weights().evaluate(own, opp)
