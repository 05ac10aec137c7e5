"""What runs inside a worker process of `pool.Pool`: tasks from the pipe,
one at a time, until the pool goes away.

A task is (function, args); a generator function's items go back one by one
as ("item", x), then ("done", None); a plain function's result as ("done",
result); the task's exception as ("error", exception); the worker's own
bound running out as ("overtime", None).
"""

from __future__ import annotations

import signal
from collections.abc import Iterator
from types import FrameType
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from multiprocessing.connection import Connection

# A worker's own bound past the pool's hard limit, for a pool that died
# without killing it.
ORPHAN_SLACK = 5.0


class _Overtime(Exception):
    pass


def _overtime(signum: int, frame: FrameType | None) -> None:
    raise _Overtime()


def _send_error(conn: Connection, error: Exception) -> None:
    try:
        conn.send(("error", error))
    except Exception:  # an exception that does not pickle
        conn.send(("error", RuntimeError(f"{type(error).__name__}: {error}")))


def main(conn: Connection, hard_limit: float | None) -> None:
    # Ctrl-C in the terminal reaches the whole process group; the pool
    # stops its workers itself. SIGINT came blocked (see pool._Worker).
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    # Searches check for signals, so an alarm bounds a task even when the
    # pool's process died without killing this worker. A timed search takes
    # the timer over for its own deadline, which bounds it too.
    alarm = hard_limit is not None and hasattr(signal, "setitimer")
    if alarm:
        signal.signal(signal.SIGALRM, _overtime)
    while True:
        try:
            function, args = conn.recv()
        except EOFError, OSError:
            return
        if alarm:
            assert hard_limit is not None
            signal.setitimer(signal.ITIMER_REAL, hard_limit + ORPHAN_SLACK)
        try:
            result = function(*args)
            if isinstance(result, Iterator):
                for item in result:
                    conn.send(("item", item))
                result = None
            conn.send(("done", result))
        except _Overtime:
            conn.send(("overtime", None))
        except BrokenPipeError, EOFError:
            return
        except Exception as error:
            _send_error(conn, error)
        finally:
            if alarm:
                signal.setitimer(signal.ITIMER_REAL, 0)
