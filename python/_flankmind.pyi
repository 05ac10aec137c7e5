"""Native Reversi search. Scores are from side 1's (black's) point of view."""

from collections.abc import Sequence
from typing import SupportsFloat, SupportsIndex, SupportsInt, TypedDict

class _MinimaxResult(TypedDict):
    moves: list[tuple[int, int]]
    val: float

def init() -> None:
    """Draw new hash keys and empty the transposition table."""

def minimax_moves(
    board: Sequence[Sequence[SupportsInt | SupportsIndex]],
    player: SupportsInt | SupportsIndex,
    depth: SupportsInt | SupportsIndex,
    alpha: SupportsFloat | SupportsIndex,
    beta: SupportsFloat | SupportsIndex,
    /,
) -> _MinimaxResult:
    """Run minimax. Returns {"moves": [(col, row), ...], "val": score}"""
