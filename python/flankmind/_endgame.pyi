"""Exact endgame solver: perfect play to the end of the game."""

def solve(
    own: int, opp: int, all_moves: bool, threads: int
) -> tuple[int, list[int], list[tuple[int, int]], int]:
    """Solve a position exactly. Returns (score, best squares, [(square, score), ...], nodes)"""
