"""Game records: move lists, GGF records and WTHOR databases.

Every reader yields, in file order, a `GameRecord` for each game it could
replay and a `RecordError` (file, game number, reason) for each it could
not, so one bad game does not hide the others. Records are checked by
replaying them: a move must be legal, a written pass must be forced, and a
pass a record leaves out (WTHOR never stores them) is filled in.

WTHOR (`.wtb`), as published: a 16-byte header (century, year, month and
day of creation; the game count, uint32; a record count, uint16, 0 here;
the year of the games, uint16; the board size, 0 or 8; the game type; the
depth of the theoretical score; a spare byte), then 68 bytes a game: the
tournament, black and white player numbers (uint16 each), black's discs at
the end, black's theoretical score, and 60 move bytes, 10 * row + column
(both 1 to 8, so f5 is 56), 0 after the last move. Integers are little
endian.
"""

from __future__ import annotations

import datetime
import struct
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from pathlib import Path

from .position import BLACK, WHITE, Position, parse_square, square_name

PASS = "PA"

WTHOR_HEADER = struct.Struct("<BBBBIHHBBBB")
WTHOR_GAME = struct.Struct("<HHHBB60s")
assert WTHOR_HEADER.size == 16 and WTHOR_GAME.size == 68


class RecordError(ValueError):
    """A game that cannot be read: where it is and why."""

    def __init__(self, source: str, game: int | None, reason: str) -> None:
        self.source = source
        self.game = game
        self.reason = reason
        where = source if game is None else f"{source}: game {game}"
        super().__init__(f"{where}: {reason}")


@dataclass(frozen=True)
class GameRecord:
    """A replayed game: `moves` are lower-case squares and "PA" for every
    pass, forced passes filled in, from `start`."""

    start: Position
    moves: tuple[str, ...]
    black: str = ""
    white: str = ""
    source: str = ""
    number: int = 1

    def plies(self) -> Iterator[tuple[Position, str]]:
        """Each move with the position it was played in."""
        position = self.start
        for move in self.moves:
            yield position, move
            position = _after(position, move)

    def final(self) -> Position:
        position = self.start
        for move in self.moves:
            position = _after(position, move)
        return position

    @property
    def label(self) -> str:
        """ "games.wtb: game 3", the way errors name a game."""
        return f"{self.source}: game {self.number}"


def _after(position: Position, move: str) -> Position:
    return position.pass_turn() if move == PASS else position.play(move)


def replay(start: Position, moves: Iterable[tuple[str, int | None]]) -> tuple[str, ...]:
    """The checked moves of a game: each (move, side or None) in turn.

    Raises ValueError naming the move number. A side that differs from the
    side to move is accepted only over a forced pass, which is filled in,
    as is a pass left out before a square.
    """
    position = start
    out: list[str] = []
    for number, (move, side) in enumerate(moves, start=1):
        try:
            if position.is_game_over():
                raise ValueError("the game is already over")
            if side is not None and side != position.side and position.must_pass():
                position = position.pass_turn()
                out.append(PASS)
            if side is not None and side != position.side:
                raise ValueError(f"{'black' if side == BLACK else 'white'} is not to move")
            if move == PASS:
                position = position.pass_turn()
            else:
                if position.must_pass():
                    position = position.pass_turn()
                    out.append(PASS)
                position = position.play(move)
        except ValueError as error:
            raise ValueError(f"move {number} ({move}): {error}") from None
        out.append(move)
    return tuple(out)


# --- move lists ------------------------------------------------------------


def parse_moves(text: str) -> list[str]:
    """ "f5d6c3", "F5 d6 c3" or "f5 PA d6 --" -> ["f5", "d6", ...] with "PA"."""
    squashed = "".join(text.split())
    out: list[str] = []
    i = 0
    while i < len(squashed):
        token = squashed[i : i + 2]
        if token.upper() == PASS or token == "--":
            out.append(PASS)
        else:
            try:
                parse_square(token)
            except ValueError:
                raise ValueError(
                    f"move {len(out) + 1}: {token!r} is not a square like f5 or a pass (PA, --)"
                ) from None
            out.append(token.lower())
        i += 2
    return out


def _moves_from_start(text: str) -> list[str]:
    # "f5d6c3" or "start f5 d6 c3"
    words = text.split()
    if words and words[0].lower() == "start":
        words = words[1:]
    return parse_moves("".join(words))


def is_move_list(text: str) -> bool:
    """Whether `text` reads as a game's moves from the start: squares and
    passes, optionally after the word "start"."""
    try:
        moves = _moves_from_start(text)
    except ValueError:
        return False
    # Passes alone are more likely a board cut short than a game.
    return any(move != PASS for move in moves)


def after_moves(text: str) -> Position:
    """The position a game's moves from the start lead to ("f5d6c3", or
    "start f5 d6 c3"); a pass left out is filled in. Raises ValueError
    naming the first move that cannot be played."""
    start = Position.start()
    try:
        moves = replay(start, ((m, None) for m in _moves_from_start(text)))
    except ValueError as error:
        raise ValueError(f"move list: {error}") from None
    return GameRecord(start, moves).final()


def read_position(text: str) -> Position:
    """A position written out (as `Position.parse` reads it) or as the
    moves of a game from the start."""
    try:
        return Position.parse(text)
    except ValueError:
        if not is_move_list(text):
            raise
    return after_moves(text)


def format_moves(moves: Iterable[str]) -> str:
    return "".join(moves)


def read_move_lists(text: str, source: str) -> Iterator[GameRecord | RecordError]:
    """One game a line from the start position; blank lines and lines
    starting with % or # are skipped. Games are numbered by line."""
    for number, line in enumerate(text.splitlines(), start=1):
        body = line.strip()
        if not body or body[0] in "%#":
            continue
        try:
            moves = replay(Position.start(), ((m, None) for m in parse_moves(body)))
        except ValueError as error:
            yield RecordError(source, number, str(error))
            continue
        yield GameRecord(Position.start(), moves, source=source, number=number)


# --- GGF -------------------------------------------------------------------


def ggf_tags(body: str) -> list[tuple[str, str]]:
    """(TAG, value) pairs of a record's body; "\\]" escapes a bracket."""
    tags: list[tuple[str, str]] = []
    i, name = 0, ""
    while i < len(body):
        ch = body[i]
        if ch == "[":
            start = i
            value: list[str] = []
            i += 1
            while i < len(body) and body[i] != "]":
                if body[i] == "\\" and i + 1 < len(body):
                    i += 1
                value.append(body[i])
                i += 1
            if i >= len(body):
                raise ValueError(f"{name or 'a tag'}[ is not closed")
            if not name:
                raise ValueError(f"a value without a tag at index {start}")
            tags.append((name.upper(), "".join(value)))
            name = ""
        elif ch.isalpha():
            name += ch
        elif ch.isspace() or ch == ";":
            if name:
                raise ValueError(f"tag {name} has no [value]")
        else:
            raise ValueError(f"unexpected {ch!r} at index {i}")
        i += 1
    if name:
        raise ValueError(f"tag {name} has no [value]")
    return tags


def parse_ggf(text: str, source: str = "", number: int = 1) -> GameRecord:
    """One "(;GM[Othello]...BO[8 ...]B[f5]W[d6]...;)" record.

    BO[] sets the start (the usual start position without it); B[] and W[]
    moves may carry "/eval/time"; PA is a pass; other tags are skipped.
    """
    body = text.strip()
    if not body.startswith("(;") or not body.endswith(")"):
        raise RecordError(source, number, "a GGF record starts with '(;' and ends with ')'")
    try:
        tags = ggf_tags(body[2:-1])
        start = Position.start()
        names = {"PB": "", "PW": ""}
        moves: list[tuple[str, int | None]] = []
        for tag, value in tags:
            if tag == "BO":
                if moves:
                    raise ValueError("BO[] after the first move")
                size, _, board = value.strip().partition(" ")
                if size != "8":
                    raise ValueError(f"board size {size!r} is not supported, only 8")
                start = Position.parse(board)
            elif tag in names:
                names[tag] = value.strip()
            elif tag in ("B", "W"):
                move = value.split("/", 1)[0].strip()
                move = PASS if move.upper() in (PASS, "PASS") else move.lower()
                if move != PASS:
                    parse_square(move)
                moves.append((move, BLACK if tag == "B" else WHITE))
        played = replay(start, moves)
    except ValueError as error:
        raise RecordError(source, number, f"GGF: {error}") from None
    return GameRecord(start, played, names["PB"], names["PW"], source, number)


def split_ggf(text: str) -> Iterator[str]:
    """The "(;...;)" records of a text, in order; brackets may hold parens."""
    i = 0
    while True:
        begin = text.find("(;", i)
        if begin < 0:
            return
        j, inside = begin + 2, False
        while j < len(text):
            ch = text[j]
            if inside:
                if ch == "\\":
                    j += 1
                elif ch == "]":
                    inside = False
            elif ch == "[":
                inside = True
            elif ch == ")":
                break
            j += 1
        yield text[begin : j + 1]
        i = j + 1


def read_ggf(text: str, source: str) -> Iterator[GameRecord | RecordError]:
    for number, record in enumerate(split_ggf(text), start=1):
        try:
            yield parse_ggf(record, source, number)
        except RecordError as error:
            yield error


def to_ggf(game: GameRecord) -> str:
    """The record in GGF, moves tagged by their mover, passes as PA."""
    chars = {0: "-", BLACK: "*", WHITE: "O"}
    board = "".join(chars[c] for row in game.start.board for c in row)
    side = "*" if game.start.side == BLACK else "O"
    parts = [
        f"(;GM[Othello]PB[{_escape(game.black)}]PW[{_escape(game.white)}]TY[8]BO[8 {board} {side}]"
    ]
    for position, move in game.plies():
        tag = "B" if position.side == BLACK else "W"
        parts.append(f"{tag}[{move.upper()}]")
    parts.append(";)")
    return "".join(parts)


def _escape(text: str) -> str:
    return text.replace("\\", "\\\\").replace("]", "\\]")


# --- WTHOR -----------------------------------------------------------------


def _wthor_square(byte: int) -> str | None:
    row, col = divmod(byte, 10)
    if not (1 <= row <= 8 and 1 <= col <= 8):
        return None
    return square_name((col - 1, row - 1))


def read_wthor(data: bytes, source: str) -> Iterator[GameRecord | RecordError]:
    """The games of a .wtb database; a file with a bad header yields one
    error, a bad game an error of its own."""
    if len(data) < WTHOR_HEADER.size:
        yield RecordError(
            source,
            None,
            f"WTHOR: {len(data)} bytes, shorter than the {WTHOR_HEADER.size}-byte header",
        )
        return
    header = WTHOR_HEADER.unpack_from(data)
    count, board_size = header[4], header[7]
    if board_size not in (0, 8):
        yield RecordError(source, None, f"WTHOR: board size {board_size}, only 8 is read")
        return
    body = len(data) - WTHOR_HEADER.size
    whole, extra = divmod(body, WTHOR_GAME.size)
    for index in range(whole):
        offset = WTHOR_HEADER.size + index * WTHOR_GAME.size
        _tournament, black, white, _discs, _theory, raw = WTHOR_GAME.unpack_from(data, offset)
        number = index + 1
        try:
            moves = _wthor_moves(raw)
        except ValueError as error:
            yield RecordError(source, number, f"WTHOR: {error}")
            continue
        yield GameRecord(Position.start(), moves, _player(black), _player(white), source, number)
    if extra:
        yield RecordError(
            source,
            whole + 1,
            f"WTHOR: the file ends {extra} bytes into this {WTHOR_GAME.size}-byte game",
        )
    if count != whole + (1 if extra else 0):
        yield RecordError(
            source, None, f"WTHOR: the header counts {count} games, the file holds {whole}"
        )


def _wthor_moves(raw: bytes) -> tuple[str, ...]:
    squares: list[tuple[str, int | None]] = []
    for index, byte in enumerate(raw):
        if byte == 0:
            if any(raw[index:]):
                raise ValueError(f"move {index + 1} is empty but later moves are not")
            break
        name = _wthor_square(byte)
        if name is None:
            raise ValueError(f"move {index + 1}: byte {byte} is not 10 * row + column")
        squares.append((name, None))
    return replay(Position.start(), squares)


def write_wthor(
    games: Iterable[GameRecord], year: int = 0, created: datetime.date | None = None
) -> bytes:
    """A .wtb database of `games` (each from the start position; passes
    are left out as the layout has no place for them). Player numbers are
    `black` and `white` when they are numbers, else 0; the disc count is
    black's at the end, the empty squares counted for the winner."""
    day = created or datetime.date(2000, 1, 1)
    records = []
    for game in games:
        if game.start != Position.start():
            raise ValueError(f"{game.label}: WTHOR games start from the start position")
        squares = [parse_square(m) for m in game.moves if m != PASS]
        raw = bytes(10 * (row + 1) + col + 1 for col, row in squares).ljust(60, b"\0")
        final = game.final()
        margin = final.final_score(BLACK)
        discs = (64 + margin) // 2
        records.append(
            WTHOR_GAME.pack(0, _number(game.black), _number(game.white), discs, discs, raw)
        )
    header = WTHOR_HEADER.pack(
        day.year // 100, day.year % 100, day.month, day.day, len(records), 0, year, 8, 0, 0, 0
    )
    return header + b"".join(records)


def _player(number: int) -> str:
    # Player numbers index the federation's player file; 0 is no one known.
    return str(number) if number else ""


def _number(name: str) -> int:
    return int(name) if name.isdigit() and int(name) < 1 << 16 else 0


# --- files -----------------------------------------------------------------


def _looks_like_wthor(data: bytes) -> bool:
    if len(data) < WTHOR_HEADER.size:
        return False
    count = WTHOR_HEADER.unpack_from(data)[4]
    return len(data) == WTHOR_HEADER.size + count * WTHOR_GAME.size and b"\0" in data


def read_file(path: str | Path) -> Iterator[GameRecord | RecordError]:
    """The games of a file: WTHOR by its .wtb name or its layout, GGF when
    the text starts with "(;", otherwise one move list a line."""
    source = str(path)
    try:
        data = Path(path).read_bytes()
    except OSError as error:
        yield RecordError(source, None, f"cannot read: {error.strerror or error}")
        return
    if source.lower().endswith(".wtb") or _looks_like_wthor(data):
        yield from read_wthor(data, source)
        return
    try:
        if b"\0" in data:
            raise UnicodeDecodeError(
                "utf-8", data, data.index(b"\0"), data.index(b"\0") + 1, "a NUL byte"
            )
        # A byte order mark, as some editors write, is no part of the text.
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError as error:
        yield RecordError(
            source,
            None,
            f"not text (byte {error.start}), nor a WTHOR database (give it a .wtb name)",
        )
        return
    if text.lstrip().startswith("(;"):
        yield from read_ggf(text, source)
    else:
        yield from read_move_lists(text, source)
