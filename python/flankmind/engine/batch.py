"""Many positions at once: solves and move reviews run in worker processes
or on a Dask cluster, their results handed back in input order.

A job is a small frozen record of strings and numbers, so it travels to a
local worker or a cluster node alike, and `perform` (a module-level
function, found by name on the far side) turns it into its result. The
driver reads jobs as they come, keeps a bounded window of them in flight
and releases results in input order; a job a dying Dask worker took is run again by the
scheduler, and the driver takes each index once, so nothing is repeated
or dropped.
"""

from __future__ import annotations

import importlib
import logging
import queue
import signal
import threading
import uuid
from collections import deque
from collections.abc import Callable, Generator, Iterable
from dataclasses import dataclass
from typing import Any, Protocol

from ..rules.position import Position
from . import pool
from .pattern import DEFAULT_ENGINE, check_engine, prepare
from .search import best_moves, iter_rank, rank_moves, solves, think
from .solve import DEFAULT_HASH_MB, Solution, default_threads, solve
from .values import disc_value, mover_value

# --- jobs -------------------------------------------------------------------


@dataclass(frozen=True)
class SolveJob:
    """Solve one position (every best move with `all_best`, every move with
    `all_moves`, and a perfect line with `line`), on a table of `hash_mb` MB."""

    position: str
    all_moves: bool = False
    all_best: bool = False
    hash_mb: int = DEFAULT_HASH_MB
    line: bool = False


@dataclass(frozen=True)
class MoveJob:
    """Judge the move played in a position against the best one.

    Exact (the solver) when the position has at most `solve_at` empty
    squares, else `engine` at `depth` plies, or deepening for `seconds`.
    """

    position: str
    move: str
    depth: int
    seconds: float | None = None
    solve_at: int = 0
    engine: str = DEFAULT_ENGINE


@dataclass(frozen=True)
class MoveReview:
    """A played move next to the best one, in discs for the mover.

    `best` is the first move reaching `best_value`; `loss` is
    `best_value - value`, never negative. Exact values are final margins,
    heuristic ones engine values on the disc scale, searched `depth` plies
    (the empty squares, when exact).
    """

    best: str
    best_value: float
    value: float
    exact: bool
    depth: int

    @property
    def loss(self) -> float:
        return self.best_value - self.value


type Job = SolveJob | MoveJob
type Result = Solution | MoveReview


def perform(job: Job) -> Result:
    """The result of one job, in whatever process runs it."""
    if isinstance(job, SolveJob):
        return solve(
            Position.parse(job.position),
            all_moves=job.all_moves,
            threads=1,
            all_best=job.all_best,
            hash_mb=job.hash_mb,
            line=job.line,
        )
    return review_move(
        Position.parse(job.position), job.move, job.depth, job.seconds, job.solve_at, job.engine
    )


def review_move(
    position: Position,
    move: str,
    depth: int,
    seconds: float | None = None,
    solve_at: int = 0,
    engine: str = DEFAULT_ENGINE,
) -> MoveReview:
    """The played `move` against the best move of `position`: exact when
    the position has at most `solve_at` empty squares, else by `engine` at
    `depth` plies (or deepening for `seconds`)."""
    if solves(position, solve_at):
        return _exact_review(position, move)
    if check_engine(engine) == "pattern":
        return _ranked_review(position, move, depth, seconds)
    return _core_review(position, move, depth, seconds)


def _exact_review(position: Position, move: str) -> MoveReview:
    # The played move is solved on its own only when it is not the best.
    child = position.play(move)
    found = solve(position, threads=1)
    if move in found.best:
        played = found.score
    elif child.is_game_over():
        played = child.final_score(position.side)
    else:
        played = 0 - solve(child, threads=1).score
    return MoveReview(found.best[0], float(found.score), float(played), True, position.empties())


def _ranked_review(position: Position, move: str, depth: int, seconds: float | None) -> MoveReview:
    # The pattern engine values every move in one search.
    if seconds is None:
        ranked = rank_moves(position, depth, engine="pattern")
        reached = min(depth, position.empties())
    else:
        # A worker's first move would pay for the engine out of its time.
        prepare()
        *_, last = iter_rank(position, depth, seconds, engine="pattern")
        ranked, reached = last.moves, last.depth
    (value,) = [r.discs for r in ranked if r.move == move]
    return MoveReview(ranked[0].move, ranked[0].discs, value, False, reached)


def _core_review(position: Position, move: str, depth: int, seconds: float | None) -> MoveReview:
    # The root search names the best moves; the played move, when it is not
    # one, is searched on its own a ply shallower, like with like.
    analysis = (
        best_moves(position, depth, engine="core")
        if seconds is None
        else think(position, depth, time_limit=seconds, engine="core")
    )
    reached = analysis.depth
    if reached == 1:
        # A child at depth 0 is a static evaluation, which only a ranking gives.
        ranked = rank_moves(position, 1, engine="core")
        best, best_value = ranked[0].move, ranked[0].discs
        (value,) = [r.discs for r in ranked if r.move == move]
    else:
        best, best_value = analysis.moves[0], disc_value(analysis.value)
        if move in analysis.moves:
            value = best_value
        else:
            child = best_moves(position.play(move), reached - 1, engine="core")
            value = disc_value(mover_value(child.raw_value, position.side))
    if value > best_value:
        # The child's own search plays a pass the engine's root search ends
        # a line at, and may see the move better: then it is the best.
        best, best_value = move, value
    return MoveReview(best, best_value, value, False, reached)


# --- where jobs run -----------------------------------------------------------


class Backend(Protocol):
    """Runs jobs somewhere: `slots` at a time, answers in any order."""

    slots: int

    def submit(self, index: int, job: Job) -> None: ...

    def next_done(self) -> tuple[int, Result]:
        """Wait for a job to finish: its index and result."""
        ...

    def close(self) -> None: ...


class JobFailed(RuntimeError):
    """A job raised in its worker, or its worker died."""


class LocalWorkers:
    """`jobs` worker processes of a `pool.Pool` on this machine, each fed by
    a thread of its own, one job at a time."""

    def __init__(self, jobs: int) -> None:
        self.slots = jobs
        self._pool = pool.Pool(jobs)
        self._waiting: queue.Queue[tuple[int, Job] | None] = queue.Queue()
        self._done: queue.Queue[tuple[int, bool, Any]] = queue.Queue()
        self._feeders = [threading.Thread(target=self._feed, daemon=True) for _ in range(jobs)]
        for thread in self._feeders:
            thread.start()

    def _feed(self) -> None:
        while (item := self._waiting.get()) is not None:
            index, job = item
            try:
                self._done.put((index, True, self._pool.call(perform, job)))
            except pool.Stopped as stopped:
                self._done.put((index, False, stopped.why))
            except Exception as error:
                self._done.put((index, False, f"{type(error).__name__}: {error}"))

    def submit(self, index: int, job: Job) -> None:
        self._waiting.put((index, job))

    def next_done(self) -> tuple[int, Result]:
        while True:
            # A timed wait, so Ctrl-C is seen at once.
            try:
                index, ok, answer = self._done.get(timeout=0.1)
                break
            except queue.Empty:
                continue
        if not ok:
            raise JobFailed(f"job {index + 1}: {answer}")
        return index, answer

    def close(self) -> None:
        self._pool.close()
        for _ in self._feeders:
            self._waiting.put(None)


class DaskWorkers:
    """Jobs on a Dask distributed cluster: a scheduler's `tcp://HOST:PORT`,
    or `local:N` for a cluster of N processes started here."""

    def __init__(self, address: str) -> None:
        try:
            # Untyped, and optional: imported only when a cluster is asked for.
            dask: Any = importlib.import_module("distributed")
        except ImportError:
            raise JobFailed("--cluster needs Dask: the dask and distributed packages") from None
        Client, LocalCluster, as_completed = dask.Client, dask.LocalCluster, dask.as_completed
        self._cluster: Any = None
        if address.startswith("local:"):
            count = int(address.removeprefix("local:"))
            # The processes start with Ctrl-C ignored, which they keep: it
            # reaches the whole process group, and this process stops them.
            previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
            try:
                self._cluster = LocalCluster(
                    n_workers=count,
                    threads_per_worker=1,
                    processes=True,
                    host="127.0.0.1",
                    dashboard_address=None,
                    silence_logs=logging.ERROR,
                )
            finally:
                signal.signal(signal.SIGINT, previous)
            self._client = Client(self._cluster)
        else:
            self._client = Client(address, timeout=30)
        threads = sum(self._client.nthreads().values())
        self.slots = max(1, threads)
        self._run = uuid.uuid4().hex
        self._futures: dict[Any, int] = {}
        self._done = as_completed()

    def submit(self, index: int, job: Job) -> None:
        # pure=False: a retry after a worker died is the same key, run again.
        future = self._client.submit(perform, job, key=f"flankmind-{self._run}-{index}", pure=False)
        self._futures[future] = index
        self._done.add(future)

    def next_done(self) -> tuple[int, Result]:
        future = next(self._done)
        index = self._futures.pop(future)
        try:
            return index, future.result()
        except Exception as error:
            raise JobFailed(f"job {index + 1}: {type(error).__name__}: {error}") from None

    def close(self) -> None:
        if self._futures:
            self._client.cancel(list(self._futures))
        self._client.close()
        if self._cluster is not None:
            self._cluster.close()


def backend(jobs: int | None = None, cluster: str | None = None) -> Backend:
    """Dask when `cluster` names one, else `jobs` local processes (default:
    one per core)."""
    if cluster is not None:
        return DaskWorkers(cluster)
    return LocalWorkers(jobs or default_threads())


# --- the driver -------------------------------------------------------------


_END = object()
"""What the reader hands over after the last job."""


class _Reader:
    """Takes jobs from an iterator on a thread of its own, at most `ahead`
    before the driver asks, so a job whose input is slow to come (a pipe)
    never holds up the results of those already running."""

    def __init__(self, jobs: Iterable[tuple[int, Job]], ahead: int) -> None:
        self._jobs = jobs
        self._items: queue.Queue[Any] = queue.Queue(maxsize=ahead)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self) -> None:
        try:
            for item in self._jobs:
                if not self._put(item):
                    return
            self._put(_END)
        except BaseException as error:
            # Raised again by the driver, in its own thread.
            self._put(error)

    def _put(self, item: Any) -> bool:
        while not self._stop.is_set():
            try:
                self._items.put(item, timeout=0.1)
                return True
            except queue.Full:
                continue
        return False

    def take(self, wait: bool) -> Any:
        """The next job, `_END`, or None when none is there and not `wait`."""
        while True:
            try:
                # A timed wait, so Ctrl-C is seen at once.
                item = self._items.get(timeout=0.1) if wait else self._items.get_nowait()
            except queue.Empty:
                if not wait:
                    return None
                continue
            if isinstance(item, BaseException):
                raise item
            return item

    def stop(self) -> None:
        self._stop.set()


def run(
    jobs: Iterable[tuple[int, Job]], where: Backend, on_done: Callable[[], None] | None = None
) -> Generator[tuple[int, Result]]:
    """(index, result) for each job, in the order of `jobs`, whatever order
    they finish in. `on_done` is called as each finishes. Jobs are taken
    from `jobs` only as they are wanted (a bounded number ahead of the
    results), and what has been read is run without waiting for more.
    An exception of `jobs` is raised here. Closing the iterator (or an
    exception, Ctrl-C included) stops the backend."""
    window = max(4 * where.slots, 64)
    reader = _Reader(jobs, max(1, where.slots))
    order: deque[int] = deque()
    finished: dict[int, Result] = {}
    exhausted = False
    try:
        while True:
            while not exhausted and len(order) < window:
                # Wait for input only when nothing runs.
                item = reader.take(wait=not order)
                if item is None:
                    break
                if item is _END:
                    exhausted = True
                    break
                index, job = item
                where.submit(index, job)
                order.append(index)
            if not order:
                return
            while order[0] not in finished:
                index, result = where.next_done()
                finished[index] = result
                if on_done is not None:
                    on_done()
            while order and order[0] in finished:
                index = order.popleft()
                yield index, finished.pop(index)
    finally:
        reader.stop()
        where.close()
