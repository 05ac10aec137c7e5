"""The search layer over `_flankmind`: fixed-depth and iterative deepening.

Each search starts from an emptied transposition table (`_flankmind.init`).
Without that, entries left by an earlier, deeper search can answer a later
request and the result would depend on call history; with it,
`best_moves(p, d)` always gives the same answer, and the depth-d line of
`think` equals `best_moves(p, d)`. Previous iterations are of little use to
the next one anyway: their entries are one ply too shallow for the same
node.
"""

from __future__ import annotations

import math
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field

import _flankmind

from .position import BLACK, Position, square_name

# Scores at or beyond this are finished lines: the disc difference pushed
# past every static value.
TERMINAL = 100000.0


@dataclass(frozen=True)
class Analysis:
    """One finished search.

    `moves` are all moves reaching the best value, best first, in a1..h8
    notation; empty when the side to move has no legal move. `value` is from
    the mover's point of view, `raw_value` from black's (side 1), as the
    engine reports it.
    """

    moves: tuple[str, ...]
    value: float
    raw_value: float
    depth: int
    seconds: float = field(compare=False)

    @property
    def best(self) -> str | None:
        return self.moves[0] if self.moves else None


def mover_value(raw_value: float, side: int) -> float:
    # 0.0 - v rather than -v so a level score never prints as -0.0.
    return raw_value if side == BLACK else 0.0 - raw_value


def is_terminal(value: float) -> bool:
    return abs(value) >= TERMINAL


def disc_value(value: float) -> float:
    """Map an engine score (any point of view) to discs for the same side.

    Finished lines (|v| >= 100000) carry the exact disc difference beyond
    the offset, so that is what they report. Other scores blend mobility,
    square weights and discs; near the end of a game a disc counts 15
    points, so those are divided by 15 and kept inside the +-64 a real
    result can reach, to never look like a finished game.
    """
    if value >= TERMINAL:
        return value - TERMINAL
    if value <= -TERMINAL:
        return value + TERMINAL
    return max(-63.0, min(63.0, value / 15.0))


def describe_value(value: float) -> str:
    """Human form of a mover's-view value: "+12.34" or "win by 6"."""
    if is_terminal(value):
        discs = int(disc_value(value))
        return f"win by {discs}" if discs > 0 else f"loss by {-discs}"
    return f"{value:+.2f}"


def _check_depth(depth: int) -> None:
    if isinstance(depth, bool) or not isinstance(depth, int):
        raise ValueError(f"depth must be an int, got {depth!r}")
    if depth < 1:
        raise ValueError(f"depth must be at least 1, got {depth}")


def _search(position: Position, depth: int) -> Analysis:
    started = time.perf_counter()
    result = _flankmind.minimax_moves(position.rows(), position.side, depth,
                                      -math.inf, math.inf)
    seconds = time.perf_counter() - started
    raw = float(result["val"])
    return Analysis(
        moves=tuple(square_name((c, r)) for c, r in result["moves"]),
        value=mover_value(raw, position.side),
        raw_value=raw,
        depth=depth,
        seconds=seconds,
    )


def best_moves(position: Position, depth: int) -> Analysis:
    """Search `position` to `depth` plies with the full window.

    When the side to move has no legal move the engine ends the line there:
    no moves and the static value (the caller passes or ends the game).
    """
    _check_depth(depth)
    _flankmind.init()
    return _search(position, depth)


def iter_think(position: Position, max_depth: int,
               time_limit: float | None = None) -> Iterator[Analysis]:
    """Search depth 1, 2, ... up to `max_depth`, yielding each finished depth.

    With `time_limit` (seconds), stops before a depth whose estimated time
    would overrun it. The estimate assumes the next depth costs the last one
    times the growth ratio of the last two. Depth 1 always runs, so there is
    always an answer. Stops early once the depth covers every empty square
    (deeper searches see nothing more) or the mover has no move.
    """
    _check_depth(max_depth)
    if time_limit is not None and not time_limit > 0:
        raise ValueError(f"time limit must be positive, got {time_limit!r}")
    started = time.perf_counter()
    last_depth_limit = max(1, min(max_depth, position.empties()))
    previous: float | None = None
    for depth in range(1, last_depth_limit + 1):
        analysis = best_moves(position, depth)
        yield analysis
        if not analysis.moves:
            return
        if time_limit is not None and depth < last_depth_limit:
            elapsed = time.perf_counter() - started
            if estimate_next(previous, analysis.seconds) > time_limit - elapsed:
                return
        previous = analysis.seconds


def estimate_next(previous: float | None, last: float) -> float:
    """Expected time of the next depth from the last two depth times."""
    # Reversi searches grow by a factor of about 3-8 per ply with good
    # ordering; without two samples assume the upper end.
    ratio = 8.0
    if previous is not None and previous > 1e-4:
        ratio = max(2.0, last / previous)
    return last * ratio


def think(position: Position, max_depth: int, time_limit: float | None = None,
          on_depth: Callable[[Analysis], None] | None = None) -> Analysis:
    """Iterative deepening; returns the deepest finished search."""
    answer: Analysis | None = None
    for answer in iter_think(position, max_depth, time_limit):
        if on_depth is not None:
            on_depth(answer)
    assert answer is not None  # depth 1 always runs
    return answer


def rank_moves(position: Position, depth: int) -> list[tuple[str, float]]:
    """Every legal move with its own value (mover's view), best first.

    The root search only names the moves tied for best; a GUI's hint list
    wants a value per move, so each child is searched on its own to
    depth - 1 with the full window. A forced pass is listed as "PA".
    Ties keep a1..h8 order.
    """
    _check_depth(depth)
    _flankmind.init()
    if position.is_game_over():
        return []
    if position.must_pass():
        child = _search(position.pass_turn(), depth - 1)
        return [("PA", mover_value(child.raw_value, position.side))]
    ranked = []
    for square in position.legal_moves():
        child = _search(position.play(square), depth - 1)
        ranked.append((square_name(square), mover_value(child.raw_value, position.side)))
    ranked.sort(key=lambda item: -item[1])
    return ranked
