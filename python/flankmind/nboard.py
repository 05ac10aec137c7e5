"""The NBoard engine protocol: a GUI drives the engine over stdin/stdout.

Every command is handled to the end before the next line is read, so a
`pong` always follows the answers to everything sent before its `ping`.
Lines the engine does not understand are ignored, as the protocol asks;
malformed arguments of known commands are reported on stderr, never on
stdout, where the GUI reads only protocol.

Evaluations go out in discs from the mover's point of view, mapped by
`engine.disc_value`: exact disc differences for finished lines, the
static score divided by 15 otherwise.
"""

from __future__ import annotations

import re
import sys
import time
from dataclasses import dataclass, field
from typing import TextIO

from .engine import best_moves, disc_value, rank_moves
from .position import BLACK, WHITE, Position, parse_square, side_name

ENGINE_NAME = "Flankmind"

_TAG = re.compile(r"([A-Za-z]+)\[((?:\\.|[^\]\\])*)\]")


@dataclass
class Game:
    """A GGF game: its start position and the moves played from it."""

    start: Position
    moves: list[str] = field(default_factory=list)
    position: Position = field(init=False)

    def __post_init__(self) -> None:
        self.position = self.start

    def play(self, move: str, side: int | None = None) -> None:
        """Play `move` ("F5", "PA", optionally "/eval/time") for `side`.

        A record may leave out the pass of a blocked side; when `side` is
        given and is not the side to move, that pass is filled in.
        """
        text = move.split("/", 1)[0].strip()
        position = self.position
        if side is not None and side != position.side:
            if not position.must_pass():
                raise ValueError(
                    f"move {text}: {side_name(side)} is not to move "
                    f"({side_name(position.side)} is)")
            position = position.pass_turn()
        if text.upper() == "PA":
            position = position.pass_turn()
        else:
            if position.must_pass():
                # The GUI may send the opponent's reply without the pass.
                position = position.pass_turn()
            position = position.play(parse_square(text))
        self.position = position
        self.moves.append(text.upper())


def parse_ggf(text: str) -> Game:
    """A game from a GGF record: the BO[] start board, then B[]/W[] moves.

    Other tags are skipped; a record without BO[] starts from the usual
    start position.
    """
    body = text.strip()
    if not body.startswith("(;"):
        raise ValueError(f"GGF: expected a record starting with '(;', got {body[:20]!r}")
    game: Game | None = None
    for match in _TAG.finditer(body):
        tag, value = match.group(1).upper(), match.group(2)
        if tag == "BO":
            if game is not None and game.moves:
                raise ValueError("GGF: BO[] after the first move")
            size, _, board = value.strip().partition(" ")
            if size != "8":
                raise ValueError(f"GGF: board size {size!r} is not supported, only 8")
            game = Game(Position.parse(board))
        elif tag in ("B", "W"):
            if game is None:
                game = Game(Position.start())
            try:
                game.play(value, BLACK if tag == "B" else WHITE)
            except ValueError as error:
                raise ValueError(
                    f"GGF: move {len(game.moves) + 1} {tag}[{value}]: {error}") from None
    return game if game is not None else Game(Position.start())


def _discs(value: float) -> str:
    text = f"{disc_value(value):.2f}"
    return "0.00" if text == "-0.00" else text


class Session:
    """The engine side of one NBoard conversation."""

    def __init__(self, depth: int) -> None:
        self.depth = depth
        self.game = Game(Position.start())

    def handle(self, line: str) -> tuple[list[str], list[str]]:
        """Answer one line: (protocol lines for stdout, notes for stderr)."""
        words = line.split()
        if not words:
            return [], []
        command, rest = words[0], line.strip()[len(words[0]):].strip()
        try:
            if command == "nboard":
                return [f"set myname {ENGINE_NAME}"], []
            if command == "set" and len(words) >= 2:
                return self._set(words[1], rest[len(words[1]):].strip())
            if command == "move" and len(words) >= 2:
                self.game.play(words[1])
                return [], []
            if command == "hint" and len(words) >= 2:
                return self._hint(int(words[1])), []
            if command == "go":
                return [self._go()], []
            if command == "ping":
                return [("pong " + " ".join(words[1:])).rstrip()], []
        except ValueError as error:
            return [], [f"flankmind: {line.strip()}: {error}"]
        return [], []

    def _set(self, name: str, value: str) -> tuple[list[str], list[str]]:
        if name == "depth":
            depth = int(value)
            if not 1 <= depth <= 60:
                raise ValueError(f"depth must be between 1 and 60, got {depth}")
            self.depth = depth
        elif name == "game":
            self.game = parse_ggf(value)
        return [], []

    def _hint(self, count: int) -> list[str]:
        ranked = rank_moves(self.game.position, self.depth)
        return [f"search {move.upper()} {_discs(value)} 0 {self.depth}"
                for move, value in ranked[:max(0, count)]]

    def _go(self) -> str:
        position = self.game.position
        if not position.has_moves():
            return "=== PA"
        started = time.perf_counter()
        analysis = best_moves(position, self.depth)
        seconds = time.perf_counter() - started
        return f"=== {analysis.moves[0].upper()}/{_discs(analysis.value)}/{seconds:.2f}"


def serve(stdin: TextIO, stdout: TextIO, stderr: TextIO | None = None, *, depth: int) -> int:
    """Run the protocol until end of input; flushes after every line."""
    errors = stderr if stderr is not None else sys.stderr
    session = Session(depth)
    while True:
        line = stdin.readline()
        if not line:
            return 0
        if line.strip() == "quit":
            return 0
        replies, notes = session.handle(line)
        for note in notes:
            errors.write(note + "\n")
            errors.flush()
        for reply in replies:
            stdout.write(reply + "\n")
            stdout.flush()
