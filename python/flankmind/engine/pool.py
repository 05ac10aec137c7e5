"""Searches and solves that stop when their time is up.

The engine checks for signals every 4096 nodes and unwinds with whatever a
signal handler raises. On the main thread a one-shot SIGALRM timer is that
clock: the search stops within a millisecond or so of the deadline and
the table keeps only finished nodes. Signals reach the main thread only,
so elsewhere the search runs in a worker process that is killed when the
time is up.
"""

from __future__ import annotations

import json
import math
import os
import select
import signal
import subprocess
import sys
import threading
import time
from collections.abc import Callable
from types import FrameType, TracebackType
from typing import Any, TypedDict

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
        self, rows: list[list[int]], side: int, depth: int, deadline: float
    ) -> Result | None:
        """The search, or None if the deadline passed first."""
        if _signals_usable():
            return _with_alarm(lambda: search(rows, side, depth), deadline)
        reply = self._in_worker({"rows": rows, "side": side, "depth": depth}, deadline)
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

    def _in_worker(self, request: dict[str, Any], deadline: float) -> dict[str, Any] | None:
        if deadline - time.monotonic() <= 0:
            return None
        if self._worker is None:
            self._worker = _start_worker()
        worker = self._worker
        assert worker.stdin is not None and worker.stdout is not None
        worker.stdin.write(json.dumps(request) + "\n")
        worker.stdin.flush()
        remaining = deadline - time.monotonic()
        ready, _, _ = select.select([worker.stdout], [], [], max(0.0, remaining))
        if not ready:
            self.close()
            return None
        line = worker.stdout.readline()
        if not line:
            self.close()
            raise RuntimeError("the search worker ended unexpectedly")
        reply: dict[str, Any] = json.loads(line)
        return reply


def _with_alarm[T](call: Callable[[], T], deadline: float) -> T | None:
    seconds = deadline - time.monotonic()
    if seconds <= 0:
        return None
    armed = True

    def expire(signum: int, frame: FrameType | None) -> None:
        # A late alarm, after the call returned, must not escape anywhere.
        if armed:
            raise _Expired

    previous = signal.signal(signal.SIGALRM, expire)
    try:
        try:
            signal.setitimer(signal.ITIMER_REAL, seconds)
            try:
                found = call()
            finally:
                armed = False
                signal.setitimer(signal.ITIMER_REAL, 0)
        except _Expired:
            return None
    finally:
        signal.signal(signal.SIGALRM, previous)
    return found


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
