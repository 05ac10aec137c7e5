"""Exact endgame solving: the score of perfect play to the end of the game.

Scores are disc differences from the side to move's point of view, with the
empty squares of a game that ends early counted for the winner (the World
Othello Federation rule); a draw is 0.
"""

from __future__ import annotations

import os
import time
from dataclasses import dataclass, field

from .. import _endgame
from ..rules.position import Position, opponent, square_name


@dataclass(frozen=True)
class Solution:
    """The exact result of a position.

    `best` holds every move that reaches `score`, in a1..h8 order; `moves`
    maps every legal move to its exact score, best first (ties in a1..h8
    order), and is filled only when every move was asked for. A side that
    must pass, or a finished game, has no moves: `score` then goes through
    the pass, or is the final score.
    """

    score: int
    best: tuple[str, ...]
    moves: dict[str, int] = field(default_factory=dict)
    nodes: int = 0
    seconds: float = 0.0


def default_threads() -> int:
    return os.process_cpu_count() or 1


def masks(position: Position) -> tuple[int, int]:
    """The discs of the side to move and of its opponent, bit row * 8 + col."""
    own = opp = 0
    theirs = opponent(position.side)
    for row, cells in enumerate(position.board):
        for col, cell in enumerate(cells):
            if cell == position.side:
                own |= 1 << (row * 8 + col)
            elif cell == theirs:
                opp |= 1 << (row * 8 + col)
    return own, opp


def _name(square: int) -> str:
    return square_name((square % 8, square // 8))


def solve(
    position: Position | str, all_moves: bool = False, threads: int | None = None
) -> Solution:
    """Solve `position` (a Position or its string form) exactly.

    With `all_moves`, every legal move is solved, on `threads` threads
    (default: the machine's cores); the results do not depend on the thread
    count. Ctrl-C stops the solve with KeyboardInterrupt.
    """
    if isinstance(position, str):
        position = Position.parse(position)
    elif not isinstance(position, Position):
        raise TypeError(
            f"position must be a Position or a position string, not {type(position).__name__}"
        )
    if not isinstance(all_moves, bool):
        raise TypeError(f"all_moves must be a bool, not {type(all_moves).__name__}")
    if threads is None:
        threads = default_threads()
    elif isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be an int, not {type(threads).__name__}")
    elif threads < 1:
        raise ValueError(f"threads must be at least 1, got {threads}")
    own, opp = masks(position)
    started = time.perf_counter()
    score, best, moves, nodes = _endgame.solve(own, opp, all_moves, threads)
    seconds = time.perf_counter() - started
    ranked = sorted(moves, key=lambda m: (-m[1], m[0]))
    return Solution(
        score=score,
        best=tuple(_name(s) for s in best),
        moves={_name(s): v for s, v in ranked},
        nodes=nodes,
        seconds=seconds,
    )


__all__ = ["Solution", "default_threads", "masks", "solve"]
