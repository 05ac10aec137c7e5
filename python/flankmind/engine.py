"""The search layer over `_flankmind`: fixed-depth and iterative deepening.

Each search starts from an emptied transposition table (`_flankmind.init`).
Without that, entries left by an earlier, deeper search can answer a later
request and the result would depend on call history; with it,
`best_moves(p, d)` always gives the same answer, and the depth-d line of
`think` equals `best_moves(p, d)`. Previous iterations are of little use to
the next one anyway: their entries are one ply too shallow for the same
node.

Values come in two kinds. An *exact* value is a proven final disc margin
(a finished game); everything the engine's search returns is *heuristic*.
The engine plays no passes: a line where the side to move has no move ends
there with the disc difference pushed beyond +-100000. Such a "blocked
line" is not a finished game, so it stays heuristic. With `solve_at`, the
iterative searches hand positions with that few empty squares to the exact
endgame solver.
"""

from __future__ import annotations

import math
import numbers
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field, replace
from typing import NamedTuple

import _flankmind

from . import clock
from .endgame import Solution
from .position import BLACK, Position, square_name

MAX_DEPTH = 60
"""Deepest search any entry point accepts: one ply per square."""

MAX_TIME = 86400.0
"""Longest time limit accepted, in seconds; more is taken for a mistake."""

SOLVE_AT = 18
"""Default for the front ends: positions with at most this many empty
squares are solved exactly (about a second on one core, scripts/solve_at.py)."""

TERMINAL = 100000.0
"""Engine scores at or beyond this end a line where the mover had no move."""

HEURISTIC_BOUND = 11200.0
"""No static score exceeds 15*64 + 10*928 + 15*64 in magnitude."""

# The disc scale: heuristic scores map by a scaled asinh onto +-HEURISTIC_DISCS
# (near 0 about a fifteenth of the score, a disc's weight late in the game),
# blocked lines onto the band between that and 64. Strictly increasing, so
# distinct scores stay distinct and keep their order.
HEURISTIC_DISCS = 60.0
_KNEE = 180.0
_ASINH_BOUND = math.asinh(HEURISTIC_BOUND / _KNEE)


@dataclass(frozen=True)
class Analysis:
    """One finished search.

    `moves` are all moves reaching the best value, best first, in a1..h8
    notation; empty when the side to move has no legal move (it passes or
    the game is over). `value` is from the mover's point of view,
    `raw_value` from black's (side 1), as the engine reports it. `exact`
    marks a proven result; then `score` is the final disc margin for the
    side to move, empty squares counted for the winner.
    """

    moves: tuple[str, ...]
    value: float
    raw_value: float
    depth: int
    seconds: float = field(compare=False)
    exact: bool = False
    score: int | None = None

    @property
    def best(self) -> str | None:
        return self.moves[0] if self.moves else None

    @property
    def discs(self) -> float:
        """The value on the disc scale, mover's view."""
        if self.exact and self.score is not None:
            return float(self.score)
        return disc_value(self.value)

    def describe(self) -> str:
        """"exact: win by 6", "heuristic +0.53" or a heuristic blocked line."""
        if self.exact and self.score is not None:
            return "exact: " + describe_score(self.score)
        return "heuristic " + describe_value(self.value)


def mover_value(raw_value: float, side: int) -> float:
    # 0.0 - v rather than -v so a level score never prints as -0.0.
    return raw_value if side == BLACK else 0.0 - raw_value


def is_blocked(value: float) -> bool:
    """An engine score of a line that ended with the mover out of moves."""
    return abs(value) >= TERMINAL


def blocked_discs(value: float) -> int:
    """The disc difference the engine saw at the end of a blocked line."""
    return int(value - TERMINAL) if value > 0 else int(value + TERMINAL)


def disc_value(value: float) -> float:
    """Map an engine score (any point of view) onto the disc scale.

    Strictly increasing: heuristic scores land inside +-60, blocked lines
    with the engine's disc difference d at 60 + d/16 (or -60 + d/16 for a
    loss), so every blocked win ranks above every heuristic score, as in
    the engine's own ordering.
    """
    if value >= TERMINAL:
        return HEURISTIC_DISCS + (value - TERMINAL) / 16.0
    if value <= -TERMINAL:
        return -HEURISTIC_DISCS + (value + TERMINAL) / 16.0
    bounded = max(-HEURISTIC_BOUND, min(HEURISTIC_BOUND, value))
    return HEURISTIC_DISCS * math.asinh(bounded / _KNEE) / _ASINH_BOUND


def describe_score(score: int) -> str:
    """An exact final margin: "win by 6", "loss by 2" or "draw"."""
    if score > 0:
        return f"win by {score}"
    if score < 0:
        return f"loss by {-score}"
    return "draw"


def describe_value(value: float) -> str:
    """A heuristic engine score (mover's view): "+0.53" on the disc scale,
    or the disc difference at the end of a blocked line."""
    if is_blocked(value):
        return f"blocked line, {blocked_discs(value):+d} discs in the engine's search"
    text = f"{disc_value(value):+.2f}"
    return "+0.00" if text == "-0.00" else text


# --- argument checks --------------------------------------------------------


def check_position(position: object) -> Position:
    if not isinstance(position, Position):
        raise TypeError(f"position must be a Position, got {type(position).__name__}")
    return position


def check_depth(depth: object, name: str = "depth", low: int = 1) -> int:
    if isinstance(depth, bool) or not isinstance(depth, int):
        raise TypeError(f"{name} must be an int, got {type(depth).__name__}")
    if not low <= depth <= MAX_DEPTH:
        raise ValueError(f"{name} must be between {low} and {MAX_DEPTH}, got {depth}")
    return depth


def check_solve_at(empties: object) -> int:
    """0 (never solve) up to MAX_DEPTH empty squares."""
    return check_depth(empties, "solve_at", low=0)


def solves(position: Position, solve_at: int) -> bool:
    """Whether `position` goes to the exact solver."""
    return 0 < position.empties() <= solve_at and not position.is_game_over()


def check_time_limit(seconds: object) -> float | None:
    """None, or a number of seconds in (0, MAX_TIME]."""
    if seconds is None:
        return None
    if isinstance(seconds, bool) or not isinstance(seconds, numbers.Real):
        raise TypeError(f"time limit must be a number of seconds, got {type(seconds).__name__}")
    value = float(seconds)
    if math.isnan(value) or not 0.0 < value <= MAX_TIME:
        raise ValueError(
            f"time limit must be more than 0 and at most {MAX_TIME:g} seconds, got {seconds!r}")
    return value


# --- searches ---------------------------------------------------------------


def _check_deepening(position: object, max_depth: object, time_limit: object,
                     solve_at: object) -> float | None:
    # The iterators check at the call, not at the first next().
    check_position(position)
    check_depth(max_depth, "max_depth")
    limit = check_time_limit(time_limit)
    check_solve_at(solve_at)
    return limit


def _finished(position: Position, depth: int) -> Analysis:
    score = position.final_score()
    raw = float(_flankmind.minimax_moves(position.rows(), position.side, 1,
                                         -math.inf, math.inf)["val"])
    return Analysis(moves=(), value=mover_value(raw, position.side), raw_value=raw,
                    depth=depth, seconds=0.0, exact=True, score=score)


def _search(position: Position, depth: int, deadline: float | None = None,
            runner: clock.Runner | None = None) -> Analysis | None:
    """The engine's search of `position`; None when the deadline came first.

    A forced pass is played here (the engine would end the line); a
    finished game gets its exact score.
    """
    started = time.perf_counter()
    if position.is_game_over():
        return _finished(position, depth)
    if position.must_pass():
        passed = position.pass_turn()
        if passed_depth := depth - 1:
            child = _search(passed, passed_depth, deadline, runner)
            if child is None:
                return None
            raw = child.raw_value
        else:
            raw = float(_flankmind.minimax_moves(passed.rows(), passed.side, 0,
                                                 -math.inf, math.inf)["val"])
        return Analysis(moves=(), value=mover_value(raw, position.side), raw_value=raw,
                        depth=depth, seconds=time.perf_counter() - started)
    if runner is None or deadline is None:
        result = clock.search(position.rows(), position.side, depth)
    else:
        found = runner.search(position.rows(), position.side, depth, deadline)
        if found is None:
            return None
        result = found
    raw = float(result["val"])
    return Analysis(
        moves=tuple(square_name((c, r)) for c, r in result["moves"]),
        value=mover_value(raw, position.side),
        raw_value=raw,
        depth=depth,
        seconds=time.perf_counter() - started,
    )


def exact_analysis(position: Position, solution: Solution) -> Analysis:
    """A solver's answer as an Analysis: `value` is the score itself and
    `depth` the number of empty squares (the search reaches the end)."""
    score = solution.score
    return Analysis(moves=solution.best, value=float(score),
                    raw_value=float(score) if position.side == BLACK else float(0 - score),
                    depth=position.empties(), seconds=solution.seconds, exact=True,
                    score=score)


def best_moves(position: Position, depth: int) -> Analysis:
    """Search `position` to `depth` plies with the full window.

    A side without a legal move passes (the pass counts as a ply) and the
    value is that of the position after it; `moves` is then empty. A
    finished game is exact.
    """
    check_position(position)
    check_depth(depth)
    answer = _search(position, depth)
    assert answer is not None  # no deadline
    return answer


def _last_depth(position: Position, max_depth: int) -> int:
    """The deepest depth worth searching: one ply per empty square, plus the
    root's forced pass, which takes a ply and fills none."""
    plies = position.empties() + (1 if position.must_pass() else 0)
    return max(1, min(max_depth, plies))


def iter_think(position: Position, max_depth: int, time_limit: float | None = None,
               solve_at: int = 0) -> Iterator[Analysis]:
    """Search depth 1, 2, ... up to `max_depth`, yielding each finished depth.

    With `time_limit` (seconds) the depth running when the time is up is
    abandoned; depth 1 always finishes, so there is always an answer.
    Stops early once the depth covers every empty square and a forced
    pass (deeper searches see nothing more) or the game is over; a forced
    pass is searched through. A position with at most `solve_at` empty squares gets depth 1 and then
    the exact solution (within the time limit, if there is one).
    Arguments are checked at the call, not at the first `next()`.
    """
    limit = _check_deepening(position, max_depth, time_limit, solve_at)
    return _iter_think(position, max_depth, limit, solve_at)


def _iter_think(position: Position, max_depth: int, time_limit: float | None,
                solve_at: int) -> Iterator[Analysis]:
    deadline = None if time_limit is None else time.monotonic() + time_limit
    last_depth = _last_depth(position, max_depth)
    with clock.Runner() as runner:
        if solves(position, solve_at):
            first = _search(position, 1)
            assert first is not None
            yield first
            solution = runner.solve(position, False, deadline)
            if solution is not None:
                yield exact_analysis(position, solution)
            return
        for depth in range(1, last_depth + 1):
            analysis = _search(position, depth, None if depth == 1 else deadline, runner)
            if analysis is None:
                return
            yield analysis
            if analysis.exact:   # the game is over
                return
            if deadline is not None and time.monotonic() >= deadline:
                return


def think(position: Position, max_depth: int, time_limit: float | None = None,
          on_depth: Callable[[Analysis], None] | None = None, solve_at: int = 0) -> Analysis:
    """Iterative deepening (`iter_think`); returns the deepest finished search.

    Its `seconds` is the whole thinking time, every depth included.
    """
    started = time.perf_counter()
    answer: Analysis | None = None
    for answer in iter_think(position, max_depth, time_limit, solve_at):
        if on_depth is not None:
            on_depth(answer)
    assert answer is not None  # depth 1 always runs
    return replace(answer, seconds=time.perf_counter() - started)


@dataclass(frozen=True)
class RankedMove:
    """One move of a ranking: "d3" (or "PA" for a forced pass) and its value."""

    move: str
    value: float
    exact: bool = False
    score: int | None = None

    @property
    def discs(self) -> float:
        if self.exact and self.score is not None:
            return float(self.score)
        return disc_value(self.value)


def _rank(position: Position, depth: int, deadline: float | None,
          runner: clock.Runner | None) -> list[RankedMove] | None:
    if position.is_game_over():
        return []
    children = ([("PA", position.pass_turn())] if position.must_pass()
                else [(square_name(s), position.play(s)) for s in position.legal_moves()])
    ranked = []
    for name, child in children:
        if child.is_game_over():
            score = child.final_score()
            ranked.append(RankedMove(name, float(0 - score), True, 0 - score))
            continue
        if depth == 1:
            result = clock.search(child.rows(), child.side, 0)
            raw = float(result["val"])
        else:
            found = _search(child, depth - 1, deadline, runner)
            if found is None:
                return None
            raw = found.raw_value
        ranked.append(RankedMove(name, mover_value(raw, position.side)))
    ranked.sort(key=lambda item: -item.discs)
    return ranked


def rank_moves(position: Position, depth: int) -> list[RankedMove]:
    """Every legal move with its own value (mover's view), best first.

    The root search only names the moves tied for best; a GUI's hint list
    wants a value per move, so each child is searched on its own to
    depth - 1 with the full window. A forced pass is listed as "PA"; a
    move that ends the game carries its exact score. Sorted by the disc
    scale, so exact and heuristic values compare as shown; ties keep
    a1..h8 order.
    """
    check_position(position)
    check_depth(depth)
    ranked = _rank(position, depth, None, None)
    assert ranked is not None
    return ranked


class Ranking(NamedTuple):
    """Every move valued at one depth, best first; `exact` rankings come from
    the solver, which also counts its `nodes`."""

    depth: int
    moves: list[RankedMove]
    exact: bool = False
    nodes: int | None = None


def _exact_ranking(position: Position, solution: Solution) -> Ranking:
    if position.must_pass():
        moves = [RankedMove("PA", float(solution.score), True, solution.score)]
    else:
        moves = [RankedMove(m, float(v), True, v) for m, v in solution.moves.items()]
    return Ranking(position.empties(), moves, True, solution.nodes)


def iter_rank(position: Position, max_depth: int, time_limit: float | None = None,
              solve_at: int = 0) -> Iterator[Ranking]:
    """`rank_moves` at depth 1, 2, ... `max_depth`, each Ranking as it finishes.

    The time limit and `solve_at` work as in `iter_think`: a position with at
    most `solve_at` empty squares is ranked at depth 1 and then exactly,
    every move solved.
    """
    limit = _check_deepening(position, max_depth, time_limit, solve_at)
    return _iter_rank(position, max_depth, limit, solve_at)


def _iter_rank(position: Position, max_depth: int, time_limit: float | None,
               solve_at: int) -> Iterator[Ranking]:
    deadline = None if time_limit is None else time.monotonic() + time_limit
    last_depth = _last_depth(position, max_depth)
    with clock.Runner() as runner:
        if solves(position, solve_at):
            first = _rank(position, 1, None, None)
            assert first is not None
            yield Ranking(1, first)
            solution = runner.solve(position, True, deadline)
            if solution is not None:
                yield _exact_ranking(position, solution)
            return
        for depth in range(1, last_depth + 1):
            ranked = _rank(position, depth, None if depth == 1 else deadline, runner)
            if ranked is None:
                return
            yield Ranking(depth, ranked, bool(ranked) and all(r.exact for r in ranked))
            if not ranked or all(r.exact for r in ranked):
                return
            if deadline is not None and time.monotonic() >= deadline:
                return
