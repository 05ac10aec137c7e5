"""Positions, notation and the rules of play of the flankmind package."""

import random

import pytest
from positions import WHITE_PASSES

from flankmind import BLACK, EMPTY, WHITE, Position, parse_square, square_name

ALL_SQUARES = [(col, row) for row in range(8) for col in range(8)]


def random_positions(count, seed=7):
    """Positions from seeded random games, passes included."""
    rng = random.Random(seed)
    out = []
    while len(out) < count:
        position = Position.start()
        while not position.is_game_over():
            out.append(position)
            if position.must_pass():
                position = position.pass_turn()
            else:
                position = position.play(rng.choice(position.legal_moves()))
        out.append(position)
    return out


def perft(position, depth):
    """Leaf count with a forced pass counted as a move, as published."""
    if depth == 0:
        return 1
    if position.is_game_over():
        return 1
    if position.must_pass():
        return perft(position.pass_turn(), depth - 1)
    return sum(perft(position.play(sq), depth - 1) for sq in position.legal_moves())


def test_square_names_round_trip_on_all_64_squares():
    names = [square_name(sq) for sq in ALL_SQUARES]
    assert len(set(names)) == 64
    for sq, name in zip(ALL_SQUARES, names):
        assert name == "abcdefgh"[sq[0]] + "12345678"[sq[1]]
        assert parse_square(name) == sq
        assert parse_square(name.upper()) == sq


def test_square_convention_col_then_row():
    assert square_name((3, 2)) == "d3"
    assert parse_square("a1") == (0, 0)
    assert parse_square("h8") == (7, 7)
    assert parse_square("b7") == (1, 6)


def test_start_position():
    start = Position.start()
    assert start.side == BLACK
    board = start.board
    assert board[3][3] == board[4][4] == WHITE  # d4, e5
    assert board[3][4] == board[4][3] == BLACK  # e4, d5
    assert sum(cell != EMPTY for row in board for cell in row) == 4
    assert [square_name(s) for s in start.legal_moves()] == ["d3", "c4", "f5", "e6"]
    assert [square_name(s) for s in start.legal_moves(WHITE)] == ["e3", "f4", "c5", "d6"]
    # The word the command line takes, in any case and spacing.
    for word in ("start", " START ", "Start\n"):
        assert Position.parse(word) == start


def test_position_string_round_trip():
    for position in random_positions(300):
        text = position.to_string()
        assert len(text) == 66 and text[64] == " "
        assert Position.parse(text) == position
        # The other usual spellings of the same position.
        compact = text.replace(" ", "")
        assert Position.parse(compact) == position
        alt = text.replace("X", "*").replace("-", ".")
        assert Position.parse(alt) == position
        rows = "\n".join(text[i : i + 8] for i in range(0, 64, 8)) + "\n" + text[65]
        assert Position.parse(rows) == position


def test_start_string_matches_ggf_start_board():
    ggf = "---------------------------O*------*O--------------------------- *"
    assert Position.parse(ggf) == Position.start()


@pytest.mark.parametrize(
    "depth, leaves", [(1, 4), (2, 12), (3, 56), (4, 244), (5, 1396), (6, 8200)]
)
def test_perft_matches_published_counts(depth, leaves):
    assert perft(Position.start(), depth) == leaves


def test_play_turns_discs_in_every_direction():
    # e5 empty, a white disc next to it in all eight directions, each
    # bracketed by black; the down-right ray is two white discs long.
    rows = [[EMPTY] * 8 for _ in range(8)]
    for dx, dy in [(1, 0), (1, 1), (0, 1), (-1, 1), (-1, 0), (-1, -1), (0, -1), (1, -1)]:
        rows[4 + dy][4 + dx] = WHITE
        rows[4 + 2 * dy][4 + 2 * dx] = BLACK
    rows[6][6], rows[7][7] = WHITE, BLACK
    position = Position.from_rows(rows, BLACK)
    assert len(position.flips((4, 4))) == 9
    after = position.play("e5")
    assert after.side == WHITE
    assert after.count(WHITE) == 0
    assert after.count(BLACK) == position.count(BLACK) + 9 + 1
    assert position.board[4][4] == EMPTY  # the original is untouched


def test_play_does_not_turn_unbracketed_discs():
    start = Position.start()
    after = start.play("d3")
    # d3 brackets d4 only; e5 stays white.
    assert after.board[2][3] == BLACK and after.board[3][3] == BLACK
    assert after.board[4][4] == WHITE
    assert after.score() == (4, 1)


def test_forced_pass():
    position = Position.parse(WHITE_PASSES)
    assert position.side == WHITE
    assert position.legal_moves() == []
    assert position.must_pass() and not position.is_game_over()
    passed = position.pass_turn()
    assert passed.side == BLACK and passed.board == position.board
    with pytest.raises(ValueError, match="not a legal move for White"):
        position.play("a8")
    with pytest.raises(ValueError, match="cannot pass: Black has a legal move"):
        passed.pass_turn()


def test_game_over():
    full = Position.parse("X" * 40 + "O" * 24 + " O")
    assert full.is_game_over() and not full.must_pass()
    assert full.score() == (40, 24)
    # Only black discs left: neither side can move although squares are empty.
    wiped = Position.parse("X" + "-" * 63 + " X")
    assert wiped.is_game_over()
    for action in (lambda: full.pass_turn(), lambda: wiped.play("b1")):
        with pytest.raises(ValueError, match="game is over"):
            action()


def test_every_random_game_keeps_the_disc_count_consistent():
    for position in random_positions(200, seed=11):
        if position.is_game_over() or position.must_pass():
            continue
        for square in position.legal_moves():
            after = position.play(square)
            flipped = len(position.flips(square))
            assert after.count(position.side) == position.count(position.side) + flipped + 1
            assert after.count(after.side) == position.count(after.side) - flipped


START = Position.start().to_string()


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "position string: empty"),
        (START[:63] + " X", "expected 64 board characters, got 63"),
        (START[:64] + "- X", "expected 64 board characters, got 65"),
        (START[:64], "missing the side to move"),
        (START.replace(" ", "")[:60], "expected 64 board characters and the side to move, got 60"),
        (START[:12] + "Z" + START[13:], r"bad character 'Z' at index 12 \(square e2\)"),
        ("-" * 8 + "\n" + "0" + "-" * 55 + " X", r"bad character '0' at index 9 \(square a2\)"),
        (START[:64] + " Q", "bad side to move 'Q' at index 65"),
    ],
)
def test_malformed_position_strings(text, message):
    with pytest.raises(ValueError, match=message):
        Position.parse(text)


@pytest.mark.parametrize(
    "text, message",
    [
        ("i1", "expected a column a-h and a row 1-8"),
        ("a9", "expected a column a-h and a row 1-8"),
        ("a", "expected a column a-h and a row 1-8"),
        ("d33", "expected a column a-h and a row 1-8"),
        ("", "expected a column a-h and a row 1-8"),
    ],
)
def test_malformed_square_names(text, message):
    with pytest.raises(ValueError, match=message):
        parse_square(text)


@pytest.mark.parametrize(
    "move, message",
    [
        ("d4", r"d4 is not a legal move for Black \(legal: d3 c4 f5 e6\)"),
        ("a1", r"a1 is not a legal move for Black"),
        ((8, 0), r"square \(8, 0\) is off the board"),
        ("x3", "square 'x3'"),
    ],
)
def test_illegal_moves(move, message):
    with pytest.raises(ValueError, match=message):
        Position.start().play(move)


@pytest.mark.parametrize(
    "rows, side, message",
    [
        ([[0] * 8] * 8, 3, "side to move must be 1 .* or 2"),
        ([[0] * 8] * 7, 1, "8 rows of 8 cells"),
        ([[0] * 8] * 7 + [[0] * 7], 1, "8 rows of 8 cells"),
        ([[0] * 8] * 7 + [[0] * 7 + [5]], 1, "cell h8 holds 5"),
    ],
)
def test_malformed_boards(rows, side, message):
    with pytest.raises(ValueError, match=message):
        Position.from_rows(rows, side)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Position.parse(None), "position string must be a str"),
        (lambda: Position.parse(b"start"), "position string must be a str"),
        (lambda: parse_square(33), "a square name is a str"),
        (lambda: square_name("d3"), "a square is a"),
        (lambda: square_name((3.0, 2)), "a square is a"),
        (lambda: square_name((True, 2)), "a square is a"),
        (lambda: Position.start().play(19), "a square is a"),
        (lambda: Position.start().play([3, 2]), "a square is a"),
        (lambda: Position.from_rows([[0] * 8] * 8, "1"), "side to move must be an int"),
        (lambda: Position.from_rows([[0] * 8] * 8, True), "side to move must be an int"),
    ],
)
def test_wrong_types_are_refused_with_type_error(call, message):
    with pytest.raises(TypeError, match=message):
        call()


@pytest.mark.parametrize(
    "text, black, white",
    [
        ("X" * 40 + "O" * 24 + " O", 16, -16),
        ("XXX" + "-" * 61 + " O", 64, -64),  # 3-0 with 61 empty is 64-0
        ("X" * 24 + "-" * 16 + "O" * 24 + " X", 0, 0),  # a draw: the empties go to no one
        ("X" * 20 + "-" * 24 + "O" * 20 + " X", 0, 0),
        ("X" * 30 + "-" * 4 + "O" * 30 + " O", 0, 0),
        ("X" * 10 + "-" * 50 + "O" * 4 + " X", 56, -56),
    ],
)
def test_final_score_gives_the_empty_squares_to_the_winner(text, black, white):
    position = Position.parse(text)
    assert position.final_score(BLACK) == black and position.final_score(WHITE) == white
    assert position.final_score() == (black if position.side == BLACK else white)
