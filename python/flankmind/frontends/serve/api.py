"""The server's API without HTTP: its limits, the checks of a request's
query parameters, positions, moves and search results as JSON, and the
searches, run on the worker pool. Bad input raises RequestError, which the
server answers with its status and message.

The limits live here and in `engine.limits` only; the page asks for them
(`limits_json`, at /api/limits) instead of repeating them.
"""

from __future__ import annotations

import time
from collections.abc import Iterator
from http import HTTPStatus
from typing import Any
from urllib.parse import parse_qs

from ...engine.limits import (
    MAX_DEPTH,
    MAX_REQUEST_SECONDS,
    SOLVE_AT,
    check_depth,
    check_time_limit,
)
from ...engine.pattern import DEFAULT_ENGINE, ENGINES, MAX_LEVEL, level_limits
from ...engine.pool import Pool, Stop, TimeUp, timed
from ...engine.search import (
    Analysis,
    RankedMove,
    exact_ranking,
    iter_think,
    rank_moves,
    solves,
)
from ...engine.solve import solve
from ...engine.values import disc_value
from ...rules.position import BLACK, Position, parse_square, side_name, square_name

MAX_QUERY = 2048
"""Longest request line the server reads, in characters."""

MAX_JOB = 64
"""Longest job name, in characters."""

TIME_GRACE = 0.25
"""How far a time-limited search may run past its time before it is cut."""

JSONValue = Any
Message = dict[str, JSONValue]


class RequestError(Exception):
    """Bad input: answered with `status` and {"error": message}."""

    def __init__(self, message: str, status: HTTPStatus = HTTPStatus.BAD_REQUEST) -> None:
        super().__init__(message)
        self.status = status


def limits_json() -> Message:
    """What the server accepts, for the page's inputs."""
    return {
        "depth": {"min": 1, "max": MAX_DEPTH},
        "time": {"above": 0, "max": MAX_REQUEST_SECONDS},
        "solve_at": SOLVE_AT,
        "level": {"min": 1, "max": MAX_LEVEL},
        "engines": list(ENGINES),
    }


# --- values and positions as JSON -----------------------------------------


def value_json(
    value: float,
    side: int,
    exact: bool = False,
    score: int | None = None,
    discs: float | None = None,
) -> Message:
    """A mover's-view value with Black's view and the disc scale.

    An exact value is the final disc margin itself (empties to the winner);
    otherwise it is the engine's score.
    """
    shown: float = score if exact and score is not None else value
    black = shown if side == BLACK else 0 - shown
    return {
        "value": shown,
        "black_value": black,
        "discs": disc_value(value) if discs is None else discs,
        "exact": exact,
    }


def analysis_json(position: Position, analysis: Analysis) -> Message:
    out: Message = {
        "position": position.to_string(),
        "side": side_name(position.side).lower(),
        "moves": list(analysis.moves),
        "best": analysis.best,
        "pv": list(analysis.pv),
        "depth": analysis.depth,
        "seconds": round(analysis.seconds, 6),
    }
    out.update(
        value_json(analysis.value, position.side, analysis.exact, analysis.score, analysis.discs)
    )
    return out


def ranked_json(position: Position, ranked: list[RankedMove]) -> list[Message]:
    return [
        {
            "move": "pass" if r.move == "PA" else r.move,
            **value_json(r.value, position.side, r.exact, r.score, r.discs),
        }
        for r in ranked
    ]


def moves_json(position: Position) -> Message:
    """The rules' view of a position: legal moves and where each leads."""
    black, white = position.score()
    game_over = position.is_game_over()
    children = {}
    for square in position.legal_moves():
        children[square_name(square)] = {
            "position": position.play(square).to_string(),
            "flips": [square_name(s) for s in position.flips(square)],
        }
    out: Message = {
        "position": position.to_string(),
        "side": side_name(position.side).lower(),
        "black": black,
        "white": white,
        "empties": position.empties(),
        "moves": list(children),
        "children": children,
        "must_pass": position.must_pass(),
        "game_over": game_over,
        "pass_position": position.pass_turn().to_string() if position.must_pass() else None,
        "result": None,
    }
    if game_over:
        winner = "draw" if black == white else ("black" if black > white else "white")
        # The exact margin, empty squares to the winner, as the solver counts.
        out["result"] = {
            "black": black,
            "white": white,
            "winner": winner,
            "margin": abs(position.final_score(BLACK)),
        }
    return out


def parse_move_list(text: str) -> list[str]:
    """ "f5 d6 c3", "F5D6C3" or "f5,d6" -> ["f5", "d6", "c3"]; "pass"/"pa"/"--" kept as "pass"."""
    squashed = "".join(ch for ch in text.lower() if not ch.isspace() and ch != ",")
    out = []
    i = 0
    while i < len(squashed):
        for token in ("pass", "pa", "--"):
            if squashed.startswith(token, i):
                out.append("pass")
                i += len(token)
                break
        else:
            name = squashed[i : i + 2]
            try:
                parse_square(name)
            except ValueError:
                raise RequestError(
                    f"move list: {name!r} at move {len(out) + 1} is not a square like f5"
                ) from None
            out.append(name)
            i += 2
    return out


def replay_json(start: Position, moves: list[str]) -> Message:
    """Play `moves` from `start`; forced passes are filled in, written ones checked."""
    plies: list[Message] = []
    position = start
    for number, move in enumerate(moves, 1):
        if move == "pass":
            if not position.must_pass():
                raise RequestError(f"move {number}: pass is not forced here")
            position = position.pass_turn()
            plies.append({"move": "pass", "position": position.to_string(), "flips": []})
            continue
        if position.must_pass():
            position = position.pass_turn()
            plies.append({"move": "pass", "position": position.to_string(), "flips": []})
        try:
            flips = position.flips(parse_square(move))
            after = position.play(move)
        except ValueError as error:
            raise RequestError(f"move {number}: {error}") from None
        plies.append(
            {"move": move, "position": after.to_string(), "flips": [square_name(s) for s in flips]}
        )
        position = after
    if position.must_pass():
        position = position.pass_turn()
        plies.append({"move": "pass", "position": position.to_string(), "flips": []})
    return {"start": start.to_string(), "plies": plies}


# --- query parameters -----------------------------------------------------


class Query:
    """The parameters of one request, each allowed at most once."""

    def __init__(self, query: str, allowed: set[str]) -> None:
        try:
            fields = parse_qs(
                query,
                keep_blank_values=True,
                strict_parsing=bool(query),
                max_num_fields=len(allowed) + 1,
            )
        except ValueError:
            raise RequestError("malformed query string") from None
        for name, values in fields.items():
            if name not in allowed:
                raise RequestError(f"unknown parameter {name!r}")
            if len(values) > 1:
                raise RequestError(f"parameter {name!r} given more than once")
        self.fields = {name: values[0] for name, values in fields.items()}

    def get(self, name: str) -> str | None:
        return self.fields.get(name)

    def position(self) -> Position:
        text = self.get("position")
        if text is None:
            raise RequestError("missing parameter 'position'")
        if text.strip().lower() == "start":
            return Position.start()
        try:
            return Position.parse(text)
        except ValueError as error:
            raise RequestError(str(error)) from None

    def depth(self, required: bool) -> int | None:
        text = self.get("depth")
        if text is None:
            if required:
                raise RequestError("missing parameter 'depth'")
            return None
        try:
            depth = int(text)
        except ValueError:
            raise RequestError(f"depth must be an integer, got {text!r}") from None
        try:
            return check_depth(depth)
        except ValueError as error:
            raise RequestError(str(error)) from None

    def seconds(self) -> float | None:
        text = self.get("time")
        if text is None:
            return None
        try:
            seconds = float(text)
        except ValueError:
            raise RequestError(f"time must be a number of seconds, got {text!r}") from None
        try:
            return check_time_limit(seconds, MAX_REQUEST_SECONDS, "time")
        except ValueError as error:
            raise RequestError(str(error)) from None

    def engine(self, default: str) -> str:
        engine = self.get("engine")
        if engine is None:
            return default
        if engine not in ENGINES:
            raise RequestError(f"engine must be one of {', '.join(ENGINES)}, got {engine!r}")
        return engine

    def level(self) -> tuple[int, int] | None:
        """(depth, solve_at) of the level asked for, or None."""
        text = self.get("level")
        if text is None:
            return None
        try:
            return level_limits(int(text))
        except ValueError:
            raise RequestError(
                f"level must be an integer from 1 to {MAX_LEVEL}, got {text!r}"
            ) from None

    def job(self) -> str | None:
        job = self.get("job")
        if job is not None and not (
            0 < len(job) <= MAX_JOB and job.isascii() and job.isprintable()
        ):
            raise RequestError(f"job must be 1 to {MAX_JOB} printable characters")
        return job


# --- searches -------------------------------------------------------------


def deepening(
    position: Position,
    depth: int,
    seconds: float | None,
    solve_at: int,
    engine: str,
    threads: int = 1,
) -> Iterator[tuple[Analysis, float]]:
    """`iter_think`, each finished depth with the thinking time so far; a
    worker task."""
    started = time.perf_counter()
    for analysis in iter_think(position, depth, seconds, solve_at, engine, threads):
        yield analysis, time.perf_counter() - started


# A search is cut this long before the pool's hard limit, so that the
# deepest finished depth is the answer rather than an error.
HARD_MARGIN = 0.5


def best_json(
    pool: Pool,
    position: Position,
    depth: int | None,
    seconds: float | None,
    stop: Stop,
    engine: str = DEFAULT_ENGINE,
    solve_at: int = SOLVE_AT,
    search_threads: int = 1,
) -> Message:
    """The best moves to `depth` or within `seconds` (both: the deepest
    finished depth up to `depth`) on `search_threads` threads; endgames of
    up to `solve_at` empty squares are solved. The search deepens one ply
    at a time, so whatever cuts it (its time, the pool's hard limit) leaves
    the deepest finished depth, marked "stopped"; "seconds" is the whole
    thinking time."""
    timeout = None if seconds is None else seconds + TIME_GRACE
    if pool.hard_limit is not None:
        bound = max(TIME_GRACE, pool.hard_limit - HARD_MARGIN)
        timeout = bound if timeout is None else min(timeout, bound)
    last: Message | None = None
    elapsed = arrived = 0.0
    stream = pool.stream(
        deepening,
        position,
        depth or MAX_DEPTH,
        seconds,
        solve_at,
        engine,
        search_threads,
        timeout=timeout,
        stop=stop,
    )
    try:
        for analysis, elapsed in stream:
            arrived = time.monotonic()
            last = dict(analysis_json(position, analysis), seconds=round(elapsed, 6))
    except TimeUp:
        assert last is not None
        # Thought until the cut, past its last finished depth.
        thought = elapsed + time.monotonic() - arrived
        return dict(last, seconds=round(thought, 6), stopped=True)
    assert last is not None  # depth 1 always finishes
    return dict(last, stopped=False)


def analyze_json(
    pool: Pool,
    position: Position,
    depth: int,
    threads: int,
    stop: Stop,
    engine: str = DEFAULT_ENGINE,
    solve_at: int = SOLVE_AT,
    search_threads: int = 1,
) -> Message:
    """Every legal move valued to `depth` on `search_threads` threads, or
    solved (on `threads` threads) in an endgame of up to `solve_at` empty
    squares."""
    if solves(position, solve_at):
        solution, seconds = pool.call(timed, solve, position, True, threads, stop=stop)
        ranked, depth = exact_ranking(position, solution).moves, position.empties()
    else:
        ranked, seconds = pool.call(
            timed, rank_moves, position, depth, engine, search_threads, stop=stop
        )
    return {
        "position": position.to_string(),
        "side": side_name(position.side).lower(),
        "depth": depth,
        "moves": ranked_json(position, ranked),
        "seconds": round(seconds, 6),
    }
