"""Exact endgame solver: perfect play to the end of the game."""

from typing import Protocol

MAX_THREADS: int
DEFAULT_HASH_MB: int

class Cancelled(Exception): ...

class _Event(Protocol):
    def is_set(self) -> bool: ...

def solve(
    own: int,
    opp: int,
    all_moves: bool,
    threads: int,
    *,
    all_best: bool = True,
    hash_mb: int = 64,
    cancel: _Event | None = None,
    weights: str | None = None,
) -> tuple[int, list[int], list[tuple[int, int]], int]:
    """Solve a position exactly. Returns (score, best squares, [(square, score), ...], nodes).
    all_best: every best move rather than one; hash_mb: the table's size; cancel: an
    object whose is_set() is polled, true ending the solve with Cancelled; weights: a
    pattern weight file whose evaluation guesses the score first (ValueError if it is
    bad); the results do not depend on it, the node count does."""
