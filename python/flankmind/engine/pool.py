"""Searches and solves that stop when their time is up.

The engine checks for signals every 4096 nodes and unwinds with whatever a
signal handler raises. On the main thread a one-shot SIGALRM timer is that
clock: the search stops within a millisecond or so of the deadline and
the table keeps only finished nodes. Signals reach the main thread only,
so elsewhere the search runs in a worker process that is killed when the
time is up. A solve under a time limit runs in a forked child beside the
search (`BackgroundSolve`), so the search keeps all of its time.
"""

from __future__ import annotations

import contextlib
import json
import math
import os
import select
import signal
import subprocess
import sys
import threading
import time
import warnings
from collections.abc import Callable
from types import FrameType, TracebackType
from typing import Any, NoReturn, TypedDict

import _flankmind

from ..rules.position import Position
from .solve import Solution, solve


class Result(TypedDict):
    moves: list[tuple[int, int]]
    val: float


def search(rows: list[list[int]], side: int, depth: int) -> Result:
    """One full-window search from an emptied table."""
    _flankmind.init()
    found = _flankmind.minimax_moves(rows, side, depth, -math.inf, math.inf)
    return {"moves": list(found["moves"]), "val": float(found["val"])}


class _Expired(Exception):
    """Raised by the alarm handler inside a running search."""


def _signals_usable() -> bool:
    return hasattr(signal, "setitimer") and threading.current_thread() is threading.main_thread()


class Runner:
    """Runs searches and solves against deadlines (`time.monotonic()` values)."""

    def __init__(self) -> None:
        self._worker: subprocess.Popen[str] | None = None

    def __enter__(self) -> Runner:
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        trace: TracebackType | None,
    ) -> None:
        self.close()

    def close(self) -> None:
        worker, self._worker = self._worker, None
        if worker is not None:
            _stop(worker)

    def search(
        self,
        rows: list[list[int]],
        side: int,
        depth: int,
        deadline: float,
        until: Callable[[], bool] | None = None,
    ) -> Result | None:
        """The search, or None if the deadline passed (or `until()` turned
        true) first."""
        if _signals_usable():
            return _with_alarm(lambda: search(rows, side, depth), deadline, until)
        reply = self._in_worker({"rows": rows, "side": side, "depth": depth}, deadline, until)
        if reply is None:
            return None
        return {"moves": [(c, r) for c, r in reply["moves"]], "val": float(reply["val"])}

    def solve(self, position: Position, all_moves: bool, deadline: float | None) -> Solution | None:
        """The exact solution, or None if the deadline passed first."""
        if deadline is None:
            return solve(position, all_moves=all_moves)
        if _signals_usable():
            return _with_alarm(lambda: solve(position, all_moves=all_moves), deadline)
        reply = self._in_worker({"solve": position.to_string(), "all": all_moves}, deadline)
        if reply is None:
            return None
        return Solution(
            score=int(reply["score"]),
            best=tuple(reply["best"]),
            moves={m: int(v) for m, v in reply["moves"]},
            nodes=int(reply["nodes"]),
            seconds=float(reply["seconds"]),
        )

    def _in_worker(
        self, request: dict[str, Any], deadline: float, until: Callable[[], bool] | None = None
    ) -> dict[str, Any] | None:
        if deadline - time.monotonic() <= 0:
            return None
        if self._worker is None:
            self._worker = _start_worker()
        worker = self._worker
        assert worker.stdin is not None and worker.stdout is not None
        worker.stdin.write(json.dumps(request) + "\n")
        worker.stdin.flush()
        while True:
            remaining = deadline - time.monotonic()
            wait = remaining if until is None else min(remaining, _TICK)
            ready, _, _ = select.select([worker.stdout], [], [], max(0.0, wait))
            if ready:
                break
            if remaining <= 0 or (until is not None and until()):
                self.close()
                return None
        line = worker.stdout.readline()
        if not line:
            self.close()
            raise RuntimeError("the search worker ended unexpectedly")
        reply: dict[str, Any] = json.loads(line)
        return reply


# How often a search polls `until` while it runs.
_TICK = 0.005


def _with_alarm[T](
    call: Callable[[], T], deadline: float, until: Callable[[], bool] | None = None
) -> T | None:
    """`call()`, or None when the deadline passes first (or `until()` turns
    true, polled every few milliseconds).

    A timer the caller armed is kept: it fires at its own time, through its
    own handler, and runs on afterwards with the time it has left.
    """
    now = time.monotonic()
    if deadline - now <= 0:
        return None
    armed = True
    theirs_delay, theirs_interval = signal.getitimer(signal.ITIMER_REAL)
    theirs_at = now + theirs_delay if theirs_delay > 0 else None
    previous = signal.getsignal(signal.SIGALRM)

    def next_delay() -> float:
        stop = deadline if until is None else min(deadline, time.monotonic() + _TICK)
        if theirs_at is not None:
            stop = min(stop, theirs_at)
        return max(1e-6, stop - time.monotonic())

    def expire(signum: int, frame: FrameType | None) -> None:
        nonlocal theirs_at
        # A late alarm, after the call returned, must not escape anywhere.
        if not armed:
            return
        now = time.monotonic()
        if theirs_at is not None and now >= theirs_at:
            theirs_at = now + theirs_interval if theirs_interval > 0 else None
            signal.setitimer(signal.ITIMER_REAL, next_delay())
            _deliver(previous, signum, frame)
            return
        if now >= deadline or (until is not None and until()):
            raise _Expired
        signal.setitimer(signal.ITIMER_REAL, next_delay())

    signal.signal(signal.SIGALRM, expire)
    try:
        try:
            signal.setitimer(signal.ITIMER_REAL, next_delay())
            try:
                found = call()
            finally:
                armed = False
                signal.setitimer(signal.ITIMER_REAL, 0)
        except _Expired:
            return None
    finally:
        signal.signal(signal.SIGALRM, previous)
        if theirs_at is not None:
            signal.setitimer(
                signal.ITIMER_REAL, max(1e-6, theirs_at - time.monotonic()), theirs_interval
            )
    return found


def _deliver(handler: Any, signum: int, frame: FrameType | None) -> None:
    """What SIGALRM would have done without us: the caller's handler, or the
    default action (end the process)."""
    if callable(handler):
        handler(signum, frame)
    elif handler == signal.SIG_DFL:
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        signal.raise_signal(signal.SIGALRM)


class BackgroundSolve:
    """An exact solve in a forked child process, beside a search in this one.

    The child starts at once (no interpreter start-up), answers once on a
    pipe and ends; `close` kills it if it is still solving. A child whose
    parent died ends by itself a few seconds after the deadline.
    """

    def __init__(self, position: Position, all_moves: bool, deadline: float) -> None:
        self._read, write = os.pipe()
        with warnings.catch_warnings():
            # The child only solves, writes and exits: no lock of another
            # thread is taken there.
            warnings.simplefilter("ignore", DeprecationWarning)
            self._pid: int | None = os.fork()
        if self._pid == 0:
            _solve_in_child(position, all_moves, deadline, write)
        os.close(write)
        self._reply = b""
        self._done = False

    @staticmethod
    def usable() -> bool:
        return hasattr(os, "fork")

    def ready(self) -> bool:
        """The child has answered (or ended)."""
        if not self._done:
            readable, _, _ = select.select([self._read], [], [], 0)
            if readable:
                self._collect()
        return self._done

    def wait(self, deadline: float) -> Solution | None:
        """The solution, waiting for it until the deadline at most."""
        while not self._done:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            readable, _, _ = select.select([self._read], [], [], remaining)
            if readable:
                self._collect()
        return self.result()

    def result(self) -> Solution | None:
        if not self.ready() or not self._reply:
            return None
        reply = json.loads(self._reply)
        return Solution(
            score=int(reply["score"]),
            best=tuple(reply["best"]),
            moves={m: int(v) for m, v in reply["moves"]},
            nodes=int(reply["nodes"]),
            seconds=float(reply["seconds"]),
        )

    def _collect(self) -> None:
        chunk = os.read(self._read, 1 << 16)
        if chunk:
            self._reply += chunk
        else:
            self._done = True

    def close(self) -> None:
        pid, self._pid = self._pid, None
        if pid is not None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(self._read)

    def __enter__(self) -> BackgroundSolve:
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        trace: TracebackType | None,
    ) -> None:
        self.close()


def _solve_in_child(position: Position, all_moves: bool, deadline: float, out: int) -> NoReturn:
    try:
        # Ctrl-C is the parent's to handle; it kills this child.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        signal.alarm(max(1, math.ceil(deadline - time.monotonic()) + 5))
        solution = solve(position, all_moves=all_moves)
        reply = {
            "score": solution.score,
            "best": list(solution.best),
            "moves": list(solution.moves.items()),
            "nodes": solution.nodes,
            "seconds": solution.seconds,
        }
        data = json.dumps(reply).encode()
        while data:
            data = data[os.write(out, data) :]
    finally:
        os._exit(0)


def _start_worker() -> subprocess.Popen[str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.Popen(
        [sys.executable, "-m", "flankmind.engine.worker"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
        env=env,
        start_new_session=True,
    )  # the terminal's Ctrl-C is the parent's to handle


def _stop(worker: subprocess.Popen[str]) -> None:
    worker.kill()
    worker.wait()
    for stream in (worker.stdin, worker.stdout):
        if stream is not None:
            stream.close()
