"""Exact endgame solving: the score of perfect play to the end of the game.

Scores are disc differences from the side to move's point of view, with the
empty squares of a game that ends early counted for the winner (the World
Othello Federation rule); a draw is 0.
"""

from __future__ import annotations

import os
import threading
import time
from dataclasses import dataclass, field

from .. import _endgame
from ..rules.position import Position, opponent, square_name
from .pattern import weights_file


@dataclass(frozen=True)
class Solution:
    """The exact result of a position.

    `best` holds one move that reaches `score`, or with `all_best` or
    `all_moves` every such move, in a1..h8 order; `moves` maps every legal
    move to its exact score, best first (ties in a1..h8 order), and is
    filled only when every move was asked for. A side that
    must pass, or a finished game, has no moves: `score` then goes through
    the pass, or is the final score. `line`, when asked for, is a game of
    perfect play from the position to its end: `best[0]`, then at every
    turn a move that keeps the score ("PA" for a forced pass).
    """

    score: int
    best: tuple[str, ...]
    moves: dict[str, int] = field(default_factory=dict)
    nodes: int = 0
    seconds: float = 0.0
    line: tuple[str, ...] = ()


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


def guide_weights() -> str | None:
    """The pattern engine's weight file, whose evaluation guesses each score
    before the exact search proves it (fewer nodes; the same results), or
    None when there is none."""
    path = weights_file()
    return str(path) if path.is_file() else None


MAX_THREADS: int = _endgame.MAX_THREADS
DEFAULT_HASH_MB: int = _endgame.DEFAULT_HASH_MB
Cancelled = _endgame.Cancelled


def solve(
    position: Position | str,
    all_moves: bool = False,
    threads: int | None = None,
    *,
    all_best: bool = False,
    hash_mb: int = DEFAULT_HASH_MB,
    cancel: threading.Event | None = None,
    line: bool = False,
) -> Solution:
    """Solve `position` (a Position or its string form) exactly.

    The score and one best move; with `all_best`, every move reaching the
    score; with `all_moves`, every legal move's score. The solve runs on
    `threads` threads (default: the machine's cores) and a table of
    `hash_mb` MB; the results do not depend on either, the node count does.
    Ctrl-C stops the solve with KeyboardInterrupt; on any thread, setting
    `cancel` stops it with `Cancelled`. With `line`, each position of the
    perfect line is solved in turn as well (about twice the time; the
    nodes and seconds count them).
    """
    if isinstance(position, str):
        position = Position.parse(position)
    elif not isinstance(position, Position):
        raise TypeError(
            f"position must be a Position or a position string, not {type(position).__name__}"
        )
    for flag, value in (("all_moves", all_moves), ("all_best", all_best), ("line", line)):
        if not isinstance(value, bool):
            raise TypeError(f"{flag} must be a bool, not {type(value).__name__}")
    if threads is None:
        threads = min(default_threads(), MAX_THREADS)
    for what, number, high in (("threads", threads, MAX_THREADS), ("hash_mb", hash_mb, None)):
        if isinstance(number, bool) or not isinstance(number, int):
            raise TypeError(f"{what} must be an int, not {type(number).__name__}")
        if number < 1 or (high is not None and number > high):
            raise ValueError(
                f"{what} must be at least 1, got {number}"
                if high is None or number < 1
                else f"{what} must be at most {high}, got {number}"
            )
    started = time.perf_counter()

    def exactly(
        at: Position, all_moves: bool, all_best: bool
    ) -> tuple[int, list[int], list[tuple[int, int]], int]:
        own, opp = masks(at)
        try:
            return _endgame.solve(
                own,
                opp,
                all_moves,
                threads,
                all_best=all_best,
                hash_mb=hash_mb,
                cancel=cancel,
                weights=guide_weights(),
            )
        except MemoryError:
            # The table is the solve's one large allocation.
            raise MemoryError(f"cannot allocate the solver's table of {hash_mb} MB") from None

    score, best, moves, nodes = exactly(position, all_moves, all_best)
    played: list[str] = []
    if line:
        at, move = position, best[0] if best else None
        while not at.is_game_over():
            if at.must_pass():
                played.append("PA")
                at = at.pass_turn()
                continue
            if move is None:
                _, found, _, more = exactly(at, False, False)
                nodes += more
                move = found[0]
            played.append(_name(move))
            at, move = at.play(_name(move)), None
    seconds = time.perf_counter() - started
    ranked = sorted(moves, key=lambda m: (-m[1], m[0]))
    return Solution(
        score=score,
        best=tuple(_name(s) for s in best),
        moves={_name(s): v for s, v in ranked},
        nodes=nodes,
        seconds=seconds,
        line=tuple(played),
    )


__all__ = [
    "DEFAULT_HASH_MB",
    "MAX_THREADS",
    "Cancelled",
    "Solution",
    "default_threads",
    "masks",
    "solve",
]
