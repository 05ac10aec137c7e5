"""A progress bar on standard error, for runs over many positions.

It draws only on a terminal (never into a pipe or a file, where it would be
noise) and redraws at most a few times a second; `close` wipes it, so what
the run writes to a terminal afterwards starts on a clean line.
"""

from __future__ import annotations

import os
import sys
import time
from typing import TextIO

_REDRAW = 0.1  # seconds between redraws


def wanted(stream: TextIO, machine_output: bool) -> bool:
    """A bar on `stream`: only on a terminal, and never beside JSON output."""
    try:
        return stream.isatty() and not machine_output
    except ValueError:  # closed
        return False


def clock(seconds: float) -> str:
    """7 -> "0:07", 3725 -> "1:02:05"."""
    whole = int(seconds + 0.5)
    hours, rest = divmod(whole, 3600)
    minutes, secs = divmod(rest, 60)
    return f"{hours}:{minutes:02d}:{secs:02d}" if hours else f"{minutes}:{secs:02d}"


class Progress:
    """`done` of `total` things, with the rate and the time left; only
    `done` and the rate when the total is not known (None).

    `skipped` things (done by an earlier run) count as done but not into
    the rate.
    """

    def __init__(
        self,
        total: int | None,
        noun: str,
        stream: TextIO | None = None,
        skipped: int = 0,
        show: bool = True,
    ) -> None:
        self.total = total
        self.noun = noun
        self.stream = stream if stream is not None else sys.stderr
        self.show = show
        self.done = skipped
        self._skipped = skipped
        self._started = time.monotonic()
        self._drawn = 0.0
        self._visible = False

    def step(self, count: int = 1) -> None:
        self.done += count
        now = time.monotonic()
        last = self.total is not None and self.done >= self.total
        if self.show and (now - self._drawn >= _REDRAW or last):
            self._drawn = now
            self._draw(now)

    def line(self, now: float | None = None) -> str:
        elapsed = (time.monotonic() if now is None else now) - self._started
        fresh = self.done - self._skipped
        rate = fresh / elapsed if elapsed > 0 else 0.0
        if self.total is None:
            text = f"{self.done} {self.noun}"
            if fresh and rate > 0:
                text += f"  {rate:.1f}/s"
            return text
        text = f"{self.done}/{self.total} {self.noun}"
        if fresh and rate > 0:
            text += f"  {rate:.1f}/s  {clock(max(0, self.total - self.done) / rate)} left"
        width = self._columns() - len(text) - 4
        if width >= 10 and self.total:
            filled = width * min(self.done, self.total) // self.total
            text += "  [" + "#" * filled + "." * (width - filled) + "]"
        return text

    def _columns(self) -> int:
        try:
            return os.get_terminal_size(self.stream.fileno()).columns
        except AttributeError, OSError, ValueError:
            return 80

    def _draw(self, now: float) -> None:
        self.stream.write("\r" + self.line(now) + "\x1b[K")
        self.stream.flush()
        self._visible = True

    def close(self) -> None:
        if self._visible:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self._visible = False
