"""Output of long runs: whole lines only, and picking up where a stopped
run left off.

Each line goes out in one write with Ctrl-C held back until it is flushed,
so an interrupted run leaves a file of complete lines; a line cut short
anyway (the machine went down) is dropped when the run is resumed.
"""

from __future__ import annotations

import os
import signal
import threading
from pathlib import Path
from typing import TextIO


class LineWriter:
    """Writes whole lines to `stream`, each flushed before Ctrl-C can land."""

    def __init__(self, stream: TextIO) -> None:
        self.stream = stream
        self._hold = (
            hasattr(signal, "pthread_sigmask")
            and threading.current_thread() is threading.main_thread()
        )

    def write(self, text: str) -> None:
        """`text`: one line or several, each ending in a newline."""
        assert text.endswith("\n")
        if self._hold:
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        try:
            self.stream.write(text)
            self.stream.flush()
        finally:
            if self._hold:
                # A Ctrl-C that came meanwhile is raised here, after the line.
                signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})


def resume(path: Path) -> tuple[list[str], TextIO]:
    """The complete lines an earlier run wrote to `path` (none if it does
    not exist), and `path` open for appending after them; a last line
    without its newline is cut off."""
    try:
        data = path.read_bytes()
    except FileNotFoundError:
        data = b""
    keep = data.rfind(b"\n") + 1
    if keep != len(data):
        with path.open("r+b") as handle:
            handle.truncate(keep)
            os.fsync(handle.fileno())
    lines = data[:keep].decode("utf-8").splitlines()
    return lines, path.open("a", encoding="utf-8")
