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
from collections.abc import Iterator
from dataclasses import dataclass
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


@dataclass(frozen=True)
class Kept:
    """The complete lines an earlier run left at the start of a file: how
    many, and read again from the file on demand, so a long one is never
    held in memory."""

    path: Path | None = None
    size: int = 0
    count: int = 0

    def __len__(self) -> int:
        return self.count

    def __iter__(self) -> Iterator[str]:
        if self.path is None:
            return
        with self.path.open("rb") as handle:
            left = self.size
            for raw in handle:
                if left <= 0:
                    break
                left -= len(raw)
                yield from raw.decode("utf-8").splitlines()


def resume(path: Path) -> tuple[Kept, TextIO]:
    """The complete lines an earlier run wrote to `path` (none if it does
    not exist), and `path` open for appending after them; a last line
    without its newline is cut off. Raises UnicodeDecodeError for a file
    that is not UTF-8."""
    keep = count = 0
    try:
        with path.open("rb") as handle:
            for raw in handle:
                if not raw.endswith(b"\n"):
                    break
                count += len(raw.decode("utf-8").splitlines())
                keep += len(raw)
            cut = handle.seek(0, os.SEEK_END) != keep
    except FileNotFoundError:
        cut = False
    if cut:
        with path.open("r+b") as handle:
            handle.truncate(keep)
            os.fsync(handle.fileno())
    return Kept(path, keep, count), path.open("a", encoding="utf-8")
