"""The server's search processes: searches hold the interpreter lock for
their whole length, so they never run in the server's process."""

from __future__ import annotations

import multiprocessing
import multiprocessing.connection
import queue
import signal
import threading
import time
from collections.abc import Callable, Iterator
from types import FrameType

from ...engine.limits import MAX_DEPTH, MAX_REQUEST_SECONDS, SOLVE_AT
from ...engine.search import best_moves, exact_ranking, iter_think, rank_moves, solves
from ...engine.solve import default_threads, solve
from ...rules.position import Position, side_name
from .api import Message, analysis_json, ranked_json

# A time-limited search may run this much past its time before it is cut.
TIME_GRACE = 0.25
POLL = 0.02


class _Overtime(Exception):
    pass


def _overtime(signum: int, frame: FrameType | None) -> None:
    raise _Overtime()


def _search_messages(request: Message) -> Iterator[Message]:
    """What a worker sends for one request: finished depths, then "done"."""
    position = Position.parse(request["position"])
    exact = solves(position, SOLVE_AT)
    if request["kind"] == "analyze":
        started = time.perf_counter()
        if exact:
            solution = solve(position, all_moves=True, threads=request.get("threads", 1))
            ranked, depth = exact_ranking(position, solution).moves, position.empties()
        else:
            ranked, depth = rank_moves(position, request["depth"]), request["depth"]
        yield {
            "done": {
                "position": position.to_string(),
                "side": side_name(position.side).lower(),
                "depth": depth,
                "moves": ranked_json(position, ranked),
                "seconds": round(time.perf_counter() - started, 6),
            }
        }
    elif request["time"] is None and not exact:
        yield {"done": analysis_json(position, best_moves(position, request["depth"]))}
    else:
        # Timed, or an endgame: depth 1 first, then deeper or the solution.
        last = None
        for analysis in iter_think(
            position, request["depth"] or MAX_DEPTH, request["time"], solve_at=SOLVE_AT
        ):
            last = analysis_json(position, analysis)
            yield {"depth": last}
        yield {"done": last}


def worker_main(conn: multiprocessing.connection.Connection, max_seconds: float) -> None:
    """One worker: searches requests from `conn` until the server goes away."""
    # Ctrl-C in the terminal reaches the whole process group; the server
    # stops its workers itself.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # Searches check for signals, so an alarm bounds a search even when the
    # server died without killing this worker (where alarms exist). A timed
    # search takes the timer over for its own deadline, which bounds it too.
    alarm = hasattr(signal, "setitimer")
    if alarm:
        signal.signal(signal.SIGALRM, _overtime)
    while True:
        try:
            request = conn.recv()
        except EOFError, OSError:
            return
        if alarm:
            signal.setitimer(signal.ITIMER_REAL, max_seconds + 5.0)
        try:
            for message in _search_messages(request):
                conn.send(message)
        except _Overtime:
            conn.send({"error": "search ran past its time"})
        except BrokenPipeError, OSError:
            return
        finally:
            if alarm:
                signal.setitimer(signal.ITIMER_REAL, 0)


class _Worker:
    def __init__(self, context: multiprocessing.context.SpawnContext, max_seconds: float) -> None:
        self.conn, child = context.Pipe()
        self.process = context.Process(
            target=worker_main, args=(child, max_seconds), name="flankmind-search", daemon=True
        )
        self.process.start()
        child.close()
        self._stopped = False
        self._stop_lock = threading.Lock()

    def stop(self) -> None:
        # Both a closing pool and the request using the worker may stop it.
        with self._stop_lock:
            if self._stopped:
                return
            self._stopped = True
            self.process.kill()
            self.process.join()
            self.conn.close()
            self.process.close()


class _Stopped(Exception):
    def __init__(self, why: str) -> None:
        super().__init__(why)
        self.why = why


class SearchPool:
    """Worker processes, each running one search at a time.

    `run` sends a request to an idle worker and waits for its answer,
    watching the deadline and `stop` (cancelled, client gone). A stopped
    search takes its worker with it; a fresh one replaces it in the
    background, so the next request waits at most for a spawn.
    """

    def __init__(self, size: int, max_seconds: float = MAX_REQUEST_SECONDS) -> None:
        self.max_seconds = max_seconds
        # Solving every move of a position runs on threads; share the cores.
        self.solve_threads = max(1, default_threads() // size)
        self._context = multiprocessing.get_context("spawn")
        self._idle: queue.Queue[_Worker] = queue.Queue()
        self._lock = threading.Lock()
        self._closed = False
        self._all: set[_Worker] = set()
        starters = [threading.Thread(target=self._add) for _ in range(size)]
        for thread in starters:
            thread.start()
        for thread in starters:
            thread.join()

    def _add(self) -> None:
        worker = _Worker(self._context, self.max_seconds)
        with self._lock:
            if not self._closed:
                self._all.add(worker)
                self._idle.put(worker)
                return
        worker.stop()

    def _discard(self, worker: _Worker) -> None:
        with self._lock:
            self._all.discard(worker)
            closed = self._closed
        worker.stop()
        if not closed:
            threading.Thread(target=self._add, daemon=True).start()

    def run(
        self, request: Message, seconds: float | None, stop: Callable[[], str | None]
    ) -> tuple[Message | None, Message | None]:
        """(final answer or None, deepest partial answer or None).

        Raises _Stopped when `stop` names a reason or the hard limit passes
        with no answer to give.
        """
        worker = self._take(time.monotonic() + self.max_seconds, stop)
        # The clocks start when a worker takes the search.
        started = time.monotonic()
        hard = started + self.max_seconds
        deadline = None if seconds is None else started + seconds + TIME_GRACE
        partial: Message | None = None
        try:
            worker.conn.send(request)
            while True:
                if worker.conn.poll(POLL):
                    message = worker.conn.recv()
                    if "done" in message:
                        self._idle.put(worker)
                        return message["done"], partial
                    if "error" in message:
                        self._idle.put(worker)
                        raise _Stopped(message["error"])
                    partial = message["depth"]
                    continue
                why = stop()
                now = time.monotonic()
                if why is None and deadline is not None and now > deadline and partial is not None:
                    self._discard(worker)
                    return None, partial
                if why is None and now > hard:
                    why = f"search stopped: over the {self.max_seconds:g} s limit"
                if why is not None:
                    self._discard(worker)
                    raise _Stopped(why)
        except EOFError, OSError:
            self._discard(worker)
            raise _Stopped("search worker failed") from None

    def _take(self, give_up: float, stop: Callable[[], str | None]) -> _Worker:
        while True:
            try:
                return self._idle.get(timeout=POLL * 5)
            except queue.Empty:
                pass
            why = stop()
            if why is None and time.monotonic() > give_up:
                why = "all search workers are busy"
            if why is not None:
                raise _Stopped(why)

    def close(self) -> None:
        with self._lock:
            self._closed = True
            workers = list(self._all)
            self._all.clear()
        for worker in workers:
            worker.stop()
