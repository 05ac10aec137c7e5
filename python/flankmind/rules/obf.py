"""Files of positions in OBF form: one position per line, '<64 squares>
<side>', optionally followed by ';' and anything (solved moves, comments);
blank lines and lines starting with % or # are skipped."""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from dataclasses import dataclass

from .position import Position


@dataclass(frozen=True)
class Line:
    """One line that holds a position, or the error that says why it does not."""

    number: int
    position: Position | None
    error: str | None


def parse_lines(lines: Iterable[str | bytes]) -> Iterator[Line]:
    """The positions of an OBF file, or the error of each line that holds none.

    Byte lines are decoded one by one as UTF-8 (a byte order mark on the
    first is skipped), so a bad byte fails its own line only.
    """
    for number, raw in enumerate(lines, start=1):
        if isinstance(raw, bytes):
            try:
                raw = raw.decode("utf-8-sig" if number == 1 else "utf-8")
            except UnicodeDecodeError as error:
                yield Line(number, None, f"not UTF-8 text: {error.reason} at byte {error.start}")
                continue
        elif number == 1:
            raw = raw.removeprefix("\ufeff")
        text = raw.strip()
        if not text or text[0] in "%#":
            continue
        board = text.split(";", 1)[0]
        try:
            yield Line(number, Position.parse(board), None)
        except ValueError as error:
            yield Line(number, None, str(error))


def count_lines(lines: Iterable[bytes]) -> int:
    """How many `Line`s `parse_lines` makes of these byte lines, without
    parsing a position: one look at each line, in constant memory."""
    count = 0
    for number, raw in enumerate(lines, start=1):
        text = raw.strip()
        if not text.isascii():
            # Rare: a byte order mark, other white space, or a bad byte.
            try:
                text = raw.decode("utf-8-sig" if number == 1 else "utf-8").strip().encode()
            except UnicodeDecodeError:
                count += 1
                continue
        if text and text[:1] not in (b"%", b"#"):
            count += 1
    return count
