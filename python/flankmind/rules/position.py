"""Reversi positions, square names and the rules of play outside the engine.

The engine has no pass move and treats a blocked side as the end of a line;
the game itself needs passes, so the full rules live here.
"""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass

EMPTY = 0
BLACK = 1
WHITE = 2

Square = tuple[int, int]
"""A coordinate written (col, row); the board is indexed [row][col]."""

Board = tuple[tuple[int, ...], ...]

DIRECTIONS: tuple[Square, ...] = (
    (1, 0),
    (1, 1),
    (0, 1),
    (-1, 1),
    (-1, 0),
    (-1, -1),
    (0, -1),
    (1, -1),
)

SIDE_NAMES = {BLACK: "Black", WHITE: "White"}

_BOARD_CHARS = {"X": BLACK, "x": BLACK, "*": BLACK, "O": WHITE, "o": WHITE, "-": EMPTY, ".": EMPTY}
_SIDE_CHARS = {
    "X": BLACK,
    "x": BLACK,
    "*": BLACK,
    "B": BLACK,
    "b": BLACK,
    "O": WHITE,
    "o": WHITE,
    "W": WHITE,
    "w": WHITE,
}


def opponent(side: int) -> int:
    return WHITE if side == BLACK else BLACK


def side_name(side: int) -> str:
    return SIDE_NAMES[side]


def square_name(square: Square) -> str:
    """(3, 2) -> "d3": column letter from a, row digit from 1."""
    if (
        not isinstance(square, tuple)
        or len(square) != 2
        or not all(isinstance(v, int) and not isinstance(v, bool) for v in square)
    ):
        raise TypeError(f"a square is a (col, row) pair of ints, got {square!r}")
    col, row = square
    if not (0 <= col < 8 and 0 <= row < 8):
        raise ValueError(f"square ({col}, {row}) is off the board")
    return "abcdefgh"[col] + str(row + 1)


def parse_square(text: str) -> Square:
    """ "d3" (or "D3") -> (3, 2)."""
    if not isinstance(text, str):
        raise TypeError(f"a square name is a str like 'd3', got {type(text).__name__}")
    name = text.strip()
    if len(name) != 2 or name[0].lower() not in "abcdefgh" or name[1] not in "12345678":
        raise ValueError(f"square {text!r}: expected a column a-h and a row 1-8, like d3")
    return ord(name[0].lower()) - ord("a"), int(name[1]) - 1


def _on_board(col: int, row: int) -> bool:
    return 0 <= col < 8 and 0 <= row < 8


@dataclass(frozen=True)
class Position:
    """A board (board[row][col], 0 empty, 1 black, 2 white) and the side to move."""

    board: Board
    side: int

    def __post_init__(self) -> None:
        if isinstance(self.side, bool) or not isinstance(self.side, int):
            raise TypeError(f"side to move must be an int, got {type(self.side).__name__}")
        if self.side not in (BLACK, WHITE):
            raise ValueError(f"side to move must be 1 (black) or 2 (white), got {self.side!r}")
        if len(self.board) != 8 or any(len(r) != 8 for r in self.board):
            raise ValueError("board must have 8 rows of 8 cells")
        for row, cells in enumerate(self.board):
            for col, cell in enumerate(cells):
                if cell not in (EMPTY, BLACK, WHITE):
                    raise ValueError(
                        f"board cell {square_name((col, row))} holds {cell!r}; expected 0, 1 or 2"
                    )

    # --- construction and text form -------------------------------------

    @classmethod
    def start(cls) -> Position:
        cells = [[EMPTY] * 8 for _ in range(8)]
        cells[3][3] = cells[4][4] = WHITE  # d4, e5
        cells[3][4] = cells[4][3] = BLACK  # e4, d5
        return cls(_freeze(cells), BLACK)

    @classmethod
    def from_rows(cls, rows: list[list[int]] | Board, side: int) -> Position:
        return cls(_freeze(rows), side)

    @classmethod
    def parse(cls, text: str) -> Position:
        """Read the 64-character form: a1..h1, a2..h8, then the side to move.

        Board characters: X or * black, O white, - or . empty. Whitespace
        anywhere is ignored, so "<64 chars> X" and the 65-character form
        both work; "start" is the start position, as the command line takes
        it. Errors name the offending index in `text`.
        """
        if not isinstance(text, str):
            raise TypeError(f"position string must be a str, got {type(text).__name__}")
        if text.strip().lower() == "start":
            return cls.start()
        chars = [(i, ch) for i, ch in enumerate(text) if not ch.isspace()]
        if len(chars) == 0:
            raise ValueError("position string: empty")
        tokens = text.split()
        if len(tokens) >= 2 and len(tokens[-1]) == 1:
            board_chars, side_char = chars[:-1], chars[-1]
            if len(board_chars) != 64:
                raise ValueError(
                    f"position string: expected 64 board characters, got {len(board_chars)}"
                )
        elif len(chars) == 65:
            board_chars, side_char = chars[:64], chars[64]
        elif len(chars) == 64:
            raise ValueError(
                "position string: missing the side to move (X or O) after the 64 board characters"
            )
        else:
            raise ValueError(
                "position string: expected 64 board characters and the side to move, "
                f"got {len(chars)} characters"
            )
        cells = [[EMPTY] * 8 for _ in range(8)]
        for n, (index, ch) in enumerate(board_chars):
            if ch not in _BOARD_CHARS:
                raise ValueError(
                    f"position string: bad character {ch!r} at index {index} "
                    f"(square {square_name((n % 8, n // 8))}); expected X, *, O, - or ."
                )
            cells[n // 8][n % 8] = _BOARD_CHARS[ch]
        index, ch = side_char
        if ch not in _SIDE_CHARS:
            raise ValueError(
                f"position string: bad side to move {ch!r} at index {index}; expected X, * or O"
            )
        return cls(_freeze(cells), _SIDE_CHARS[ch])

    def to_string(self) -> str:
        chars = {EMPTY: "-", BLACK: "X", WHITE: "O"}
        cells = "".join(chars[c] for row in self.board for c in row)
        return f"{cells} {'X' if self.side == BLACK else 'O'}"

    def __str__(self) -> str:
        return self.to_string()

    def rows(self) -> list[list[int]]:
        """A fresh mutable copy, board[row][col], as the engine takes it."""
        return [list(r) for r in self.board]

    # --- rules -----------------------------------------------------------

    def flips(self, square: Square, side: int | None = None) -> list[Square]:
        """The discs a move by `side` (default: the side to move) turns over."""
        mover = self.side if side is None else side
        col, row = square
        if not _on_board(col, row) or self.board[row][col] != EMPTY:
            return []
        theirs = opponent(mover)
        out: list[Square] = []
        for dx, dy in DIRECTIONS:
            x, y = col + dx, row + dy
            run: list[Square] = []
            while _on_board(x, y) and self.board[y][x] == theirs:
                run.append((x, y))
                x, y = x + dx, y + dy
            if run and _on_board(x, y) and self.board[y][x] == mover:
                out.extend(run)
        return out

    def legal_moves(self, side: int | None = None) -> list[Square]:
        """Legal squares in row-major order (a1, b1, ... h8)."""
        return [sq for sq in _all_squares() if self.flips(sq, side)]

    def has_moves(self, side: int | None = None) -> bool:
        return any(self.flips(sq, side) for sq in _all_squares())

    def must_pass(self) -> bool:
        """The side to move has no move but the game goes on."""
        return not self.has_moves() and self.has_moves(opponent(self.side))

    def is_game_over(self) -> bool:
        return not self.has_moves() and not self.has_moves(opponent(self.side))

    def play(self, move: str | Square) -> Position:
        """The position after the side to move plays `move` ("d3" or (3, 2))."""
        square = parse_square(move) if isinstance(move, str) else move
        name = square_name(square)  # checks a pair's type and range
        if self.is_game_over():
            raise ValueError(f"cannot play {name}: the game is over")
        flipped = self.flips(square)
        if not flipped:
            legal = " ".join(square_name(s) for s in self.legal_moves()) or "none, must pass"
            raise ValueError(
                f"{name} is not a legal move for {side_name(self.side)} (legal: {legal})"
            )
        cells = self.rows()
        col, row = square
        cells[row][col] = self.side
        for x, y in flipped:
            cells[y][x] = self.side
        return Position(_freeze(cells), opponent(self.side))

    def pass_turn(self) -> Position:
        """The same board with the other side to move; only when forced."""
        if self.is_game_over():
            raise ValueError("cannot pass: the game is over")
        if self.has_moves():
            raise ValueError(
                f"cannot pass: {side_name(self.side)} has a legal move "
                f"({square_name(self.legal_moves()[0])})"
            )
        return Position(self.board, opponent(self.side))

    def count(self, side: int) -> int:
        return sum(row.count(side) for row in self.board)

    def score(self) -> tuple[int, int]:
        """(black discs, white discs)."""
        return self.count(BLACK), self.count(WHITE)

    def empties(self) -> int:
        return self.count(EMPTY)

    def final_score(self, side: int | None = None) -> int:
        """The disc margin for `side` (default: the side to move) if the game
        ended here, empty squares counted for the winner (64-0, not 3-0)."""
        mover = self.side if side is None else side
        mine, theirs = self.count(mover), self.count(opponent(mover))
        if mine == theirs:
            return 0
        margin = mine - theirs
        return margin + self.empties() if margin > 0 else margin - self.empties()

    # --- drawing ---------------------------------------------------------

    def render(self, *, show_moves: bool = True) -> str:
        """The board as text, legal moves of the side to move marked '.'."""
        legal = set(self.legal_moves()) if show_moves else set()
        glyphs = {EMPTY: "-", BLACK: "X", WHITE: "O"}
        lines = ["  a b c d e f g h"]
        for row in range(8):
            cells = [
                ("." if (col, row) in legal else glyphs[self.board[row][col]]) for col in range(8)
            ]
            lines.append(f"{row + 1} " + " ".join(cells))
        black, white = self.score()
        if self.is_game_over():
            status = "game over"
        else:
            status = f"{side_name(self.side)} to move"
        lines.append(f"Black (X) {black}  White (O) {white}  {status}")
        return "\n".join(lines)


def _freeze(rows: list[list[int]] | Board) -> Board:
    return tuple(tuple(int(c) for c in r) for r in rows)


def _all_squares() -> Iterator[Square]:
    for row in range(8):
        for col in range(8):
            yield col, row
