"""Game records: move lists, GGF and WTHOR, read back what was written,
and bad games reported by file, number and reason while the rest are read."""

import random
import struct

import pytest

from flankmind.rules.position import Position, square_name
from flankmind.rules.records import (
    PASS,
    GameRecord,
    RecordError,
    ggf_tags,
    parse_ggf,
    parse_moves,
    read_file,
    read_ggf,
    read_move_lists,
    read_wthor,
    to_ggf,
    write_wthor,
)


def random_game(seed, stop=None):
    """A seeded random game to the end (or `stop` moves), passes written."""
    rng = random.Random(seed)
    position, moves = Position.start(), []
    while not position.is_game_over() and (stop is None or len(moves) < stop):
        if position.must_pass():
            moves.append(PASS)
            position = position.pass_turn()
            continue
        move = rng.choice(position.legal_moves())
        moves.append(square_name(move))
        position = position.play(move)
    return GameRecord(Position.start(), tuple(moves))


def game_with_pass():
    for seed in range(1000):
        game = random_game(seed)
        if PASS in game.moves:
            return game
    raise AssertionError("no seeded game with a pass")


GAMES = [random_game(seed) for seed in range(6)] + [game_with_pass(), random_game(99, stop=20)]


@pytest.mark.parametrize(
    "text, moves",
    [
        ("f5d6c3", ["f5", "d6", "c3"]),
        ("F5 D6  c3\t", ["f5", "d6", "c3"]),
        ("f5 PA d6 -- pa", ["f5", PASS, "d6", PASS, PASS]),
        ("", []),
    ],
)
def test_move_list_forms(text, moves):
    assert parse_moves(text) == moves


@pytest.mark.parametrize(
    "text, reason",
    [
        ("f5 z9", "move 2: 'z9' is not a square"),
        ("f5d", "move 2: 'd' is not a square"),
        ("f5 i1", "move 2: 'i1'"),
    ],
)
def test_move_list_errors_name_the_move(text, reason):
    with pytest.raises(ValueError, match=reason):
        parse_moves(text)


def test_move_list_file_reports_bad_games_and_reads_the_rest():
    good = "".join(GAMES[0].moves).replace(PASS, "--")
    text = "\n".join(
        ["% a comment", good, "", "f5 d6 a1", "# another", "f5d6c3d3c4", "f5 f5", "f5 PA"]
    )
    out = list(read_move_lists(text, "games.txt"))
    assert [type(o) for o in out] == [GameRecord, RecordError, GameRecord, RecordError, RecordError]
    assert out[0].moves == GAMES[0].moves and out[0].number == 2
    assert out[2].moves == ("f5", "d6", "c3", "d3", "c4") and out[2].number == 6
    assert str(out[1]).startswith("games.txt: game 4: move 3 (a1): a1 is not a legal move")
    assert (out[1].source, out[1].game) == ("games.txt", 4)
    assert "game 7: move 2 (f5)" in str(out[3])
    assert "game 8: move 2 (PA): cannot pass" in str(out[4])


def test_left_out_passes_are_filled_in_and_written_ones_checked():
    game = game_with_pass()
    without = " ".join(m for m in game.moves if m != PASS)
    (read,) = read_move_lists(without, "x")
    assert read.moves == game.moves
    positions = [p for p, _ in read.plies()]
    assert all(p.must_pass() for p, m in zip(positions, read.moves) if m == PASS)
    assert read.final().is_game_over()


@pytest.mark.parametrize("game", GAMES, ids=range(len(GAMES)))
def test_ggf_round_trip(game):
    named = GameRecord(game.start, game.moves, "Ann [1]", "Bob\\", "g.ggf", 1)
    assert parse_ggf(to_ggf(named), "g.ggf") == named


def test_ggf_from_another_start_with_evals_and_other_tags():
    start = Position.start().play("f5").play("d6")
    record = (
        "(;GM[Othello]PC[NBoard]DT[2024]PB[a]PW[b]RE[+2]TI[5:00]TY[8]"
        f"BO[8 {start.to_string().split()[0].replace('X', '*')} *]"
        "B[c3/1.5/2.1]W[d3//0.5]C[note with ) inside];)"
    )
    game = parse_ggf(record)
    assert game.start == start and game.moves == ("c3", "d3")
    assert (game.black, game.white) == ("a", "b")


@pytest.mark.parametrize(
    "body, tags",
    [
        ("", []),
        (
            r"GM[Othello] pc[a \] b];PB[x;y]C[(]E[\\]",
            [("GM", "Othello"), ("PC", "a ] b"), ("PB", "x;y"), ("C", "("), ("E", "\\")],
        ),
    ],
)
def test_ggf_tags(body, tags):
    assert ggf_tags(body) == tags


@pytest.mark.parametrize(
    "body, message",
    [
        ("GM[x] [y]", "a value without a tag at index 6"),
        ("GM[x][y", "a tag[ is not closed"),
        (r"PC[y\]", "PC[ is not closed"),
        ("B [F5]", "tag B has no [value]"),
        ("B[F5]W", "tag W has no [value]"),
        ("B[F5]-", "unexpected '-' at index 5"),
    ],
)
def test_ggf_tags_errors(body, message):
    with pytest.raises(ValueError) as error:
        ggf_tags(body)
    assert str(error.value) == message


def test_ggf_file_numbers_its_games_and_skips_bad_ones():
    bad_move = "(;GM[Othello]B[F5]W[F5];)"
    unclosed = "(;GM[Othello]PB[x;)"
    wrong_side = "(;GM[Othello]B[F5]B[D6];)"
    text = "\n".join(
        [
            to_ggf(GAMES[0]),
            bad_move,
            to_ggf(GAMES[1]),
            wrong_side,
            "(;GM[Othello]BO[10 x];)",
            unclosed,
        ]
    )
    out = list(read_ggf(text, "t.ggf"))
    assert [o.number if isinstance(o, GameRecord) else -o.game for o in out] == [
        1,
        -2,
        3,
        -4,
        -5,
        -6,
    ]
    assert [o.moves for o in out if isinstance(o, GameRecord)] == [GAMES[0].moves, GAMES[1].moves]
    reasons = [o.reason for o in out if isinstance(o, RecordError)]
    assert "move 2 (f5)" in reasons[0]
    assert "move 2 (d6): black is not to move" in reasons[1]
    assert "board size '10'" in reasons[2]
    assert "not closed" in reasons[3] or "starts with" in reasons[3]


def test_wthor_round_trip_and_layout():
    data = write_wthor(GAMES, year=2024)
    assert len(data) == 16 + 68 * len(GAMES)
    header = struct.unpack_from("<BBBBIHHBBBB", data)
    assert header[4:8] == (len(GAMES), 0, 2024, 8)
    # The published move code is 10 * row + column: f5 is 56, d3 is 34.
    opening = write_wthor(
        [GameRecord(Position.start(), ("f5", "d6")), GameRecord(Position.start(), ("d3",))]
    )
    assert opening[16 + 8 : 16 + 11] == bytes([56, 64, 0])
    assert opening[16 + 68 + 8] == 34
    read = list(read_wthor(data, "w.wtb"))
    assert [g.moves for g in read] == [g.moves for g in GAMES]
    assert {(g.black, g.white) for g in read} == {("", "")}
    players = GameRecord(Position.start(), GAMES[0].moves, "1234", "7")
    (back,) = read_wthor(write_wthor([players]), "p.wtb")
    assert (back.black, back.white, back.moves) == ("1234", "7", GAMES[0].moves)
    assert [g.number for g in read] == list(range(1, len(GAMES) + 1))
    black_discs = [data[16 + 68 * i + 6] for i in range(len(GAMES))]
    for game, discs in zip(GAMES, black_discs):
        final = game.final()
        if final.is_game_over():
            black, white = final.score()
            assert discs == (
                black + (64 - black - white if black > white else 0) if black != white else 32
            )


def test_wthor_bad_games_and_files():
    good = write_wthor(GAMES[:3])
    bad_byte = bytearray(good)
    bad_byte[16 + 68 + 8 + 4] = 99  # game 2, move 5
    illegal = bytearray(good)
    illegal[16 + 2 * 68 + 8] = 11  # game 3 opens on a1
    gap = bytearray(good)
    gap[16 + 8 + 2] = 0  # game 1: a hole before move 4
    cases = [
        (bytes(bad_byte), [1, -2, 3], "move 5: byte 99"),
        (bytes(illegal), [1, 2, -3], "move 1 (a1)"),
        (bytes(gap), [-1, 2, 3], "move 3 is empty but later moves are not"),
        (good[:-10], [1, 2, -3], "ends 58 bytes into"),
        (
            good[:4] + struct.pack("<I", 5) + good[8:],
            [1, 2, 3, None],
            "header counts 5 games, the file holds 3",
        ),
    ]
    for data, shape, reason in cases:
        out = list(read_wthor(data, "b.wtb"))
        assert [
            o.number if isinstance(o, GameRecord) else (None if o.game is None else -o.game)
            for o in out
        ] == shape
        assert any(reason in str(o) for o in out if isinstance(o, RecordError)), reason
        assert all(str(o).startswith("b.wtb: ") for o in out if isinstance(o, RecordError))
    (short,) = read_wthor(good[:10], "s.wtb")
    assert "shorter than the 16-byte header" in str(short)
    ten = bytearray(good)
    ten[12] = 10
    (wide,) = read_wthor(bytes(ten), "t.wtb")
    assert "board size 10" in str(wide)


def test_read_file_tells_the_forms_apart(tmp_path):
    (tmp_path / "a.wtb").write_bytes(write_wthor(GAMES[:2]))
    (tmp_path / "b.ggf").write_text(to_ggf(GAMES[2]) + "\n" + to_ggf(GAMES[3]) + "\n")
    (tmp_path / "c.txt").write_text("f5d6c3\n")
    (tmp_path / "d.db").write_bytes(write_wthor(GAMES[:1]))
    (tmp_path / "e.txt").write_bytes(b"f5d6\0\1")
    # Text that starts with a byte order mark, as some editors save it.
    (tmp_path / "f.txt").write_text("\ufefff5d6c3\n")
    (tmp_path / "g.ggf").write_text("\ufeff" + to_ggf(GAMES[2]) + "\n")
    expected = {
        "a.wtb": [GAMES[0].moves, GAMES[1].moves],
        "b.ggf": [GAMES[2].moves, GAMES[3].moves],
        "c.txt": [("f5", "d6", "c3")],
        "d.db": [GAMES[0].moves],
        "f.txt": [("f5", "d6", "c3")],
        "g.ggf": [GAMES[2].moves],
    }
    for name, moves in expected.items():
        assert [g.moves for g in read_file(tmp_path / name)] == moves
    (binary,) = read_file(tmp_path / "e.txt")
    assert isinstance(binary, RecordError) and "not text (byte 4)" in str(binary)
    (missing,) = read_file(tmp_path / "none.ggf")
    assert isinstance(missing, RecordError) and "cannot read" in str(missing)
    assert missing.game is None
