"""The searches over `_flankmind`: fixed-depth and iterative deepening.

Each search starts from an emptied transposition table (`_flankmind.init`).
Without that, entries left by an earlier, deeper search can answer a later
request and the result would depend on call history; with it,
`best_moves(p, d)` always gives the same answer, and the depth-d line of
`think` equals `best_moves(p, d)`. Previous iterations are of little use to
the next one anyway: their entries are one ply too shallow for the same
node.

The engine plays no passes, so a forced pass is played here; a finished
game gets its exact score (see `values`). With `solve_at`, the iterative
searches hand positions with that few empty squares to the exact endgame
solver.
"""

from __future__ import annotations

import math
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field, replace
from typing import NamedTuple, TypedDict

import _flankmind

from ..rules.position import BLACK, Position, square_name
from . import pattern, pool
from .limits import check_depth, check_position, check_solve_at, check_threads, check_time_limit
from .solve import Solution, solve
from .values import describe_score, describe_value, disc_value, mover_value


class Result(TypedDict):
    """The engine's answer: the moves tied for best, (col, row), and the value."""

    moves: list[tuple[int, int]]
    val: float


def search(rows: list[list[int]], side: int, depth: int) -> Result:
    """One full-window search from an emptied table."""
    _flankmind.init()
    found = _flankmind.minimax_moves(rows, side, depth, -math.inf, math.inf)
    return {"moves": list(found["moves"]), "val": float(found["val"])}


def _solve(
    runner: pool.Runner, position: Position, all_moves: bool, deadline: float | None
) -> Solution | None:
    if deadline is None:
        return solve(position, all_moves)
    return runner.call(solve, position, all_moves, deadline=deadline)


@dataclass(frozen=True)
class Analysis:
    """One finished search.

    `moves` are all moves reaching the best value, best first, in a1..h8
    notation; empty when the side to move has no legal move (it passes or
    the game is over). `value` is from the mover's point of view,
    `raw_value` from black's (side 1), as the engine reports it. `exact`
    marks a proven result; then `score` is the final disc margin for the
    side to move, empty squares counted for the winner. `pv` is the
    pattern engine's expected line from the best move, "PA" for a pass, as
    far as its table holds it (empty from the core engine and the solver).
    """

    moves: tuple[str, ...]
    value: float
    raw_value: float
    depth: int
    seconds: float = field(compare=False)
    exact: bool = False
    score: int | None = None
    engine: str = "core"
    # Read from the table, which threads share: not part of the answer.
    pv: tuple[str, ...] = field(default=(), compare=False)

    @property
    def best(self) -> str | None:
        return self.moves[0] if self.moves else None

    @property
    def discs(self) -> float:
        """The value on the disc scale, mover's view: the pattern engine's
        value is in discs already."""
        if self.exact and self.score is not None:
            return float(self.score)
        if self.engine == "pattern":
            return self.value
        return disc_value(self.value)

    def describe(self) -> str:
        """ "exact: win by 6", "heuristic +0.53" (core), "heuristic +4 discs"
        (pattern) or a heuristic blocked line."""
        if self.exact and self.score is not None:
            return "exact: " + describe_score(self.score)
        if self.engine == "pattern":
            return f"heuristic {self.value:+.0f} discs"
        return "heuristic " + describe_value(self.value)


def solves(position: Position, solve_at: int) -> bool:
    """Whether `position` goes to the exact solver."""
    return 0 < position.empties() <= solve_at and not position.is_game_over()


# --- searches ---------------------------------------------------------------


def _check_deepening(
    position: object, max_depth: object, time_limit: object, solve_at: object
) -> float | None:
    # The iterators check at the call, not at the first next().
    check_position(position)
    check_depth(max_depth, "max_depth")
    limit = check_time_limit(time_limit)
    check_solve_at(solve_at)
    return limit


def _finished(position: Position, depth: int) -> Analysis:
    # The value of a finished game is its score, as a solved one's is.
    score = position.final_score()
    return Analysis(
        moves=(),
        value=float(score),
        raw_value=mover_value(float(score), position.side),
        depth=depth,
        seconds=0.0,
        exact=True,
        score=score,
    )


def _search(
    position: Position,
    depth: int,
    deadline: float | None = None,
    runner: pool.Runner | None = None,
    until: Callable[[], bool] | None = None,
) -> Analysis | None:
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
            child = _search(passed, passed_depth, deadline, runner, until)
            if child is None:
                return None
            raw = child.raw_value
        else:
            raw = float(
                _flankmind.minimax_moves(passed.rows(), passed.side, 0, -math.inf, math.inf)["val"]
            )
        return Analysis(
            moves=(),
            value=mover_value(raw, position.side),
            raw_value=raw,
            depth=depth,
            seconds=time.perf_counter() - started,
        )
    if runner is None or deadline is None:
        result = search(position.rows(), position.side, depth)
    else:
        found = runner.call(
            search, position.rows(), position.side, depth, deadline=deadline, until=until
        )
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
    return Analysis(
        moves=solution.best,
        value=float(score),
        raw_value=float(score) if position.side == BLACK else float(0 - score),
        depth=position.empties(),
        seconds=solution.seconds,
        exact=True,
        score=score,
    )


def best_moves(
    position: Position, depth: int, engine: str = pattern.DEFAULT_ENGINE, threads: int = 1
) -> Analysis:
    """Search `position` to `depth` plies with the full window.

    A side without a legal move passes and the value is that of the
    position after it; `moves` is then empty (with the core engine the
    pass counts as a ply). A finished game is exact. `threads` search
    together (the pattern engine only): the same value, sooner.
    """
    check_position(position)
    check_depth(depth)
    check_threads(threads, pattern.check_engine(engine))
    if engine == "pattern":
        return _pattern_analysis(position, pattern.search(position, depth, threads=threads))
    answer = _search(position, depth)
    assert answer is not None  # no deadline
    return answer


def _last_depth(position: Position, max_depth: int) -> int:
    """The deepest depth worth searching: one ply per empty square, plus the
    root's forced pass, which takes a ply and fills none."""
    plies = position.empties() + (1 if position.must_pass() else 0)
    return max(1, min(max_depth, plies))


def iter_think(
    position: Position,
    max_depth: int,
    time_limit: float | None = None,
    solve_at: int = 0,
    engine: str = pattern.DEFAULT_ENGINE,
    threads: int = 1,
) -> Iterator[Analysis]:
    """Search depth 1, 2, ... up to `max_depth`, yielding each finished depth.

    With `time_limit` (seconds) the depth running when the time is up is
    abandoned; depth 1 always finishes, so there is always an answer.
    Stops early once the depth covers every empty square and a forced
    pass (deeper searches see nothing more) or the game is over; a forced
    pass is searched through. A position with at most `solve_at` empty
    squares gets the exact solution: without a time limit after depth 1,
    with one beside the deepening, which keeps the whole time and stands
    where the solve does not finish in it (the answer is never worse than
    deepening alone). `threads` search each depth together (the pattern
    engine only).
    Arguments are checked at the call, not at the first `next()`.
    """
    limit = _check_deepening(position, max_depth, time_limit, solve_at)
    check_threads(threads, pattern.check_engine(engine))
    if engine == "pattern":
        return _pattern_iter_think(position, max_depth, limit, solve_at, threads)
    return _iter_think(position, max_depth, limit, solve_at)


def _iter_think(
    position: Position, max_depth: int, time_limit: float | None, solve_at: int
) -> Iterator[Analysis]:
    deadline = None if time_limit is None else time.monotonic() + time_limit
    last_depth = _last_depth(position, max_depth)
    with pool.Runner() as runner:
        if not solves(position, solve_at):
            yield from _deepen(position, last_depth, deadline, runner)
        elif deadline is not None and pool.Forked.usable():
            # On one thread: more would take the deepening's cores.
            with pool.Forked(solve, position, False, 1, deadline=deadline) as solver:
                yield from _deepen(position, last_depth, deadline, runner, solver.ready)
                solution = solver.wait(deadline)
            if solution is not None:
                yield exact_analysis(position, solution)
        else:
            first = _search(position, 1)
            assert first is not None
            yield first
            solution = _solve(runner, position, False, deadline)
            if solution is not None:
                yield exact_analysis(position, solution)


def _deepen(
    position: Position,
    last_depth: int,
    deadline: float | None,
    runner: pool.Runner,
    until: Callable[[], bool] | None = None,
) -> Iterator[Analysis]:
    """Depth 1, 2, ... until `last_depth`, the deadline or `until()`."""
    for depth in range(1, last_depth + 1):
        analysis = _search(position, depth, None if depth == 1 else deadline, runner, until)
        if analysis is None:
            return
        yield analysis
        if analysis.exact:  # the game is over
            return
        if deadline is not None and time.monotonic() >= deadline:
            return
        if until is not None and until():
            return


def think(
    position: Position,
    max_depth: int,
    time_limit: float | None = None,
    on_depth: Callable[[Analysis], None] | None = None,
    solve_at: int = 0,
    engine: str = pattern.DEFAULT_ENGINE,
    threads: int = 1,
) -> Analysis:
    """Iterative deepening (`iter_think`); returns the deepest finished search.

    Its `seconds` is the whole thinking time, every depth included. Without
    `on_depth` the pattern engine deepens inside one search, and with a time
    limit it prunes selectively (probcut) to reach deeper in that time.
    `threads` search together (the pattern engine only).
    """
    started = time.perf_counter()
    if pattern.check_engine(engine) == "pattern" and on_depth is None:
        limit = _check_deepening(position, max_depth, time_limit, solve_at)
        check_threads(threads)
        found = pattern.search(
            position, max_depth, limit, solve_at, selective=limit is not None, threads=threads
        )
        return replace(_pattern_analysis(position, found), seconds=time.perf_counter() - started)
    answer: Analysis | None = None
    for answer in iter_think(position, max_depth, time_limit, solve_at, engine, threads):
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
    engine: str = "core"

    @property
    def discs(self) -> float:
        if self.exact and self.score is not None:
            return float(self.score)
        if self.engine == "pattern":
            return self.value
        return disc_value(self.value)


def _rank(
    position: Position,
    depth: int,
    deadline: float | None,
    runner: pool.Runner | None,
    until: Callable[[], bool] | None = None,
) -> list[RankedMove] | None:
    if position.is_game_over():
        return []
    children = (
        [("PA", position.pass_turn())]
        if position.must_pass()
        else [(square_name(s), position.play(s)) for s in position.legal_moves()]
    )
    ranked = []
    for name, child in children:
        if child.is_game_over():
            score = child.final_score()
            ranked.append(RankedMove(name, float(0 - score), True, 0 - score))
            continue
        if depth == 1:
            result = search(child.rows(), child.side, 0)
            raw = float(result["val"])
        else:
            found = _search(child, depth - 1, deadline, runner, until)
            if found is None:
                return None
            raw = found.raw_value
        ranked.append(RankedMove(name, mover_value(raw, position.side)))
    ranked.sort(key=lambda item: -item.discs)
    return ranked


def rank_moves(
    position: Position, depth: int, engine: str = pattern.DEFAULT_ENGINE, threads: int = 1
) -> list[RankedMove]:
    """Every legal move with its own value (mover's view), best first.

    The root search only names the moves tied for best; a GUI's hint list
    wants a value per move, so each child is searched on its own to
    depth - 1 with the full window. A forced pass is listed as "PA"; a
    move that ends the game carries its exact score. Sorted by the disc
    scale, so exact and heuristic values compare as shown; ties keep
    a1..h8 order. `threads` search together (the pattern engine only).
    """
    check_position(position)
    check_depth(depth)
    check_threads(threads, pattern.check_engine(engine))
    if engine == "pattern":
        found = pattern.search(position, depth, rank_all=True, threads=threads)
        return _pattern_ranking(position, found).moves
    ranked = _rank(position, depth, None, None)
    assert ranked is not None
    return ranked


class Ranking(NamedTuple):
    """Every move valued at one depth, best first (the pattern engine's ties
    in a1..h8 order); `exact` rankings come from the solver, which also
    counts its `nodes`."""

    depth: int
    moves: list[RankedMove]
    exact: bool = False
    nodes: int | None = None


def exact_ranking(
    position: Position, solution: Solution, all_moves: bool = True, engine: str = "core"
) -> Ranking:
    """The solver's ranking: every move, or only the best ones (all of the
    solution's score) when not every move was solved; its moves name
    `engine`, the engine whose ranking it ends."""
    if position.must_pass():
        scores = {"PA": solution.score}
    elif all_moves:
        scores = solution.moves
    else:
        scores = dict.fromkeys(solution.best, solution.score)
    moves = [RankedMove(m, float(v), True, v, engine) for m, v in scores.items()]
    return Ranking(position.empties(), moves, True, solution.nodes)


def iter_rank(
    position: Position,
    max_depth: int,
    time_limit: float | None = None,
    solve_at: int = 0,
    all_moves: bool = True,
    engine: str = pattern.DEFAULT_ENGINE,
    threads: int = 1,
) -> Iterator[Ranking]:
    """`rank_moves` at depth 1, 2, ... `max_depth`, each Ranking as it finishes.

    The time limit and `solve_at` work as in `iter_think`: a position with at
    most `solve_at` empty squares is ranked exactly, every move solved, or
    with `all_moves` false only the best moves, which the solver proves
    faster. `threads` search each depth together (the pattern engine only).
    """
    limit = _check_deepening(position, max_depth, time_limit, solve_at)
    check_threads(threads, pattern.check_engine(engine))
    if engine == "pattern":
        return _pattern_iter_rank(position, max_depth, limit, solve_at, all_moves, threads)
    return _iter_rank(position, max_depth, limit, solve_at, all_moves)


def _iter_rank(
    position: Position, max_depth: int, time_limit: float | None, solve_at: int, all_moves: bool
) -> Iterator[Ranking]:
    deadline = None if time_limit is None else time.monotonic() + time_limit
    last_depth = _last_depth(position, max_depth)
    with pool.Runner() as runner:
        if not solves(position, solve_at):
            yield from _deepen_ranks(position, last_depth, deadline, runner)
        elif deadline is not None and pool.Forked.usable():
            with pool.Forked(solve, position, all_moves, 1, deadline=deadline) as solver:
                yield from _deepen_ranks(position, last_depth, deadline, runner, solver.ready)
                solution = solver.wait(deadline)
            if solution is not None:
                yield exact_ranking(position, solution, all_moves)
        else:
            first = _rank(position, 1, None, None)
            assert first is not None
            yield Ranking(1, first)
            solution = _solve(runner, position, all_moves, deadline)
            if solution is not None:
                yield exact_ranking(position, solution, all_moves)


def _deepen_ranks(
    position: Position,
    last_depth: int,
    deadline: float | None,
    runner: pool.Runner,
    until: Callable[[], bool] | None = None,
) -> Iterator[Ranking]:
    for depth in range(1, last_depth + 1):
        ranked = _rank(position, depth, None if depth == 1 else deadline, runner, until)
        if ranked is None:
            return
        yield Ranking(depth, ranked, bool(ranked) and all(r.exact for r in ranked))
        if not ranked or all(r.exact for r in ranked):
            return
        if deadline is not None and time.monotonic() >= deadline:
            return
        if until is not None and until():
            return


# --- the pattern engine -------------------------------------------------------


def _pattern_analysis(position: Position, found: pattern.Result) -> Analysis:
    value = float(found.value)
    # When every move ends the game, the best one's score is exact at any depth.
    legal = [] if found.exact else position.legal_moves()
    ends = bool(legal) and all(position.play(move).is_game_over() for move in legal)
    moves = (
        ()
        if found.best == pattern.PASS
        else tuple(square_name(pattern.square_of(sq)) for sq, v in found.moves if v == found.value)
    )
    return Analysis(
        moves=moves,
        value=value,
        raw_value=value if position.side == BLACK else 0.0 - value,
        depth=position.empties() if found.exact and not found.game_over else found.depth,
        seconds=found.seconds,
        exact=found.exact or ends,
        score=found.value if found.exact or ends else None,
        engine="pattern",
        pv=tuple(
            "PA" if sq == pattern.PASS else square_name(pattern.square_of(sq)) for sq in found.pv
        ),
    )


def _pattern_ranking(position: Position, found: pattern.Result) -> Ranking:
    if found.game_over:
        return Ranking(found.depth, [], True)
    if found.best == pattern.PASS:
        moves = [
            RankedMove(
                "PA",
                float(found.value),
                found.exact,
                found.value if found.exact else None,
                "pattern",
            )
        ]
    else:
        moves = []
        # Threads find tied moves in any order: ties go in a1..h8 order.
        for sq, v in sorted(found.moves, key=lambda m: (-m[1], m[0])):
            name = square_name(pattern.square_of(sq))
            # A move that ends the game has its exact score whatever the depth.
            exact = found.exact or position.play(name).is_game_over()
            moves.append(RankedMove(name, float(v), exact, v if exact else None, "pattern"))
    depth = position.empties() if found.exact else found.depth
    # Nodes as the solver counts them, for a solved ranking only.
    return Ranking(depth, moves, found.exact, found.nodes if found.exact else None)


def _remaining(deadline: float | None) -> float | None:
    return None if deadline is None else deadline - time.monotonic()


def _solve_all_best(position: Position, threads: int) -> Solution:
    return solve(position, False, threads, all_best=True)


def _pattern_iter_think(
    position: Position, max_depth: int, time_limit: float | None, solve_at: int, threads: int
) -> Iterator[Analysis]:
    deadline = None if time_limit is None else time.monotonic() + time_limit
    if solves(position, solve_at) and deadline is not None and pool.Forked.usable():
        # As with the core engine: the solve beside the plain deepening,
        # which keeps the whole time and stands if the solve is cut. Both
        # take the threads asked for: the solve, when it ends in time, is
        # the answer, with every best move, as the search's own solve gives.
        with pool.Forked(_solve_all_best, position, threads, deadline=deadline) as solver:
            yield from _pattern_deepen(position, max_depth, deadline, threads, solver.ready)
            solution = solver.wait(deadline)
        if solution is not None:
            yield replace(exact_analysis(position, solution), engine="pattern")
        return
    if solves(position, solve_at):
        yield _pattern_analysis(position, pattern.search(position, 1))
        left = _remaining(deadline)
        if left is None or left > 0:
            found = pattern.search(position, max_depth, left, solve_at, threads=threads)
            if found.exact:
                yield _pattern_analysis(position, found)
        return
    yield from _pattern_deepen(position, max_depth, deadline, threads)


def _pattern_deepen(
    position: Position,
    max_depth: int,
    deadline: float | None,
    threads: int,
    until: Callable[[], bool] | None = None,
) -> Iterator[Analysis]:
    for depth in range(1, max(1, min(max_depth, position.empties())) + 1):
        left = _remaining(deadline)
        if depth > 1 and left is not None and left <= 0:
            return
        found = pattern.search(position, depth, None if depth == 1 else left, threads=threads)
        if found.stopped or (found.depth < min(depth, position.empties()) and not found.exact):
            return
        yield _pattern_analysis(position, found)
        if found.exact or (until is not None and until()):
            return


def _pattern_iter_rank(
    position: Position,
    max_depth: int,
    time_limit: float | None,
    solve_at: int,
    all_moves: bool,
    threads: int,
) -> Iterator[Ranking]:
    deadline = None if time_limit is None else time.monotonic() + time_limit
    if solves(position, solve_at) and deadline is not None and pool.Forked.usable():
        with pool.Forked(solve, position, all_moves, threads, deadline=deadline) as solver:
            yield from _pattern_deepen_ranks(position, max_depth, deadline, threads, solver.ready)
            solution = solver.wait(deadline)
        if solution is not None:
            yield exact_ranking(position, solution, all_moves, "pattern")
        return
    if solves(position, solve_at):
        yield _pattern_ranking(position, pattern.search(position, 1, rank_all=True))
        left = _remaining(deadline)
        if left is None or left > 0:
            found = pattern.search(
                position, max_depth, left, solve_at, rank_all=all_moves, threads=threads
            )
            if found.exact:
                yield _pattern_ranking(position, found)
        return
    yield from _pattern_deepen_ranks(position, max_depth, deadline, threads)


def _pattern_deepen_ranks(
    position: Position,
    max_depth: int,
    deadline: float | None,
    threads: int,
    until: Callable[[], bool] | None = None,
) -> Iterator[Ranking]:
    for depth in range(1, max(1, min(max_depth, position.empties())) + 1):
        left = _remaining(deadline)
        if depth > 1 and left is not None and left <= 0:
            return
        found = pattern.search(
            position, depth, None if depth == 1 else left, rank_all=True, threads=threads
        )
        # A search the time cut answers from a shallower depth: never hand
        # back a ranking shallower than the one before.
        if found.stopped or (found.depth < min(depth, position.empties()) and not found.exact):
            return
        ranking = _pattern_ranking(position, found)
        yield ranking
        if ranking.exact or (until is not None and until()):
            return
