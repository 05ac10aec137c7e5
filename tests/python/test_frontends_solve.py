"""`flankmind solve`: positions from the command line, files and standard
input; text, JSON and OBF output; bad lines."""

import json
import subprocess
import sys

import endgame_reference as ref
import pytest

from flankmind import solve

FFO1 = "--XXXXX--OOOXX-O-OOOXXOX-OXOXOXXOXXXOXXX--XOXOXX-XXXOOO--OOOOO-- X"
# White cannot move and passes; black then plays a1 and takes every disc.
PASS = "-OX" + "X" * 61 + " O"
OVER = "X" + "-" * 62 + "O X"
SMALL = [f"{b} {s}" for b, s in ref.random_positions(11, 8, 4)]


def flankmind(*args, stdin=""):
    return subprocess.run(
        [sys.executable, "-m", "flankmind", "solve", *args],
        input=stdin,
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_text_output_for_one_position():
    out = flankmind(FFO1, "--all", "--threads", "2")
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "  a b c d e f g h" and len(lines) == 14
    assert lines[10:13] == [
        "exact score: +18 for Black (side to move)",
        "best moves: g8",
        "moves: g8 +18  h1 +12  a2 +6  h7 +6  a3 +4  b1 -4  a4 -22  g2 -24",
    ]
    assert lines[13].startswith("nodes ")


@pytest.mark.parametrize(
    "text,lines",
    [
        (
            PASS,
            ["exact score: -64 for White (side to move)", "White has no legal move and must pass"],
        ),
        (OVER, ["exact score: +0 for Black (side to move)", "game over"]),
    ],
)
def test_text_output_without_a_move(text, lines):
    out = flankmind(text, "--all")
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[10:12] == lines


def test_json_lines_of_a_file_in_order(tmp_path):
    path = tmp_path / "set.obf"
    path.write_text("% solved below\n\n" + "\n".join(f"{p}; X1:+0;" for p in SMALL) + "\n# end\n")
    for args, with_moves in (((), False), (("--all",), True)):
        out = flankmind(str(path), "--json", *args)
        assert out.returncode == 0 and out.stderr == ""
        rows = [json.loads(line) for line in out.stdout.splitlines()]
        assert [r["position"] for r in rows] == SMALL
        for row, text in zip(rows, SMALL):
            want = solve(text, all_moves=with_moves)
            assert (row["score"], row["best"]) == (want.score, list(want.best))
            assert row.get("moves") == (want.moves if with_moves else None)
            assert list(row) == ["position", "score", "best"] + (
                ["moves"] if with_moves else []
            ) + ["nodes", "seconds"]
            board, side = text.split()
            assert row["score"] == ref.score(board, side)


def test_the_line_is_played_out_to_the_score(tmp_path):
    def final(text, line):
        board, side = text.split()
        mover = side
        for move in line:
            if move != "PA":
                square = "abcdefgh".index(move[0]) + 8 * (int(move[1]) - 1)
                assert square in ref.legal_moves(board, side), (text, line)
                board = ref.play(board, side, square)
            side = ref.other(side)
        assert not ref.legal_moves(board, side) and not ref.legal_moves(board, ref.other(side))
        return ref.final_score(board, mover)

    out = flankmind(FFO1, "--line")
    assert out.returncode == 0, out.stderr
    (text,) = [t for t in out.stdout.splitlines() if t.startswith("line: ")]
    assert final(FFO1, text.split()[1:]) == 18 and text.startswith("line: g8 ")
    path = tmp_path / "set.obf"
    path.write_text("\n".join([*SMALL, PASS, OVER]) + "\n")
    out = flankmind(str(path), "--json", "--line", "--jobs", "2")
    assert out.returncode == 0, out.stderr
    rows = [json.loads(line) for line in out.stdout.splitlines()]
    assert [r["position"] for r in rows] == [*SMALL, PASS, OVER]
    assert [final(r["position"], r["line"]) for r in rows] == [r["score"] for r in rows]
    assert rows[-2]["line"] == ["PA", "a1"] and rows[-1]["line"] == []


def test_obf_output_reads_back_as_input():
    out = flankmind("-", "--obf", "--all", stdin=FFO1 + "\n" + PASS + "\n" + OVER + "\n")
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        FFO1 + "; G8:+18; H1:+12; A2:+6; H7:+6; A3:+4; B1:-4; A4:-22; G2:-24;",
        PASS + "; PA:-64;",
        OVER + ";",
    ]
    again = flankmind("-", "--obf", stdin=out.stdout)
    assert again.stdout.splitlines()[0] == FFO1 + "; G8:+18;"


def test_bad_lines_are_named_and_skipped(tmp_path):
    path = tmp_path / "bad.obf"
    path.write_text(
        "\n".join(
            [
                SMALL[0],
                "X" * 63 + " O",  # 63 squares
                SMALL[1] + "; G8:+2;",
                "X" * 63 + "Q O",  # bad square
                "X" * 64 + " Z",  # bad side
                "X" * 64,  # no side
                SMALL[2],
            ]
        )
        + "\n"
    )
    out = flankmind(str(path), "--json")
    assert out.returncode == 2
    assert [json.loads(line)["position"] for line in out.stdout.splitlines()] == SMALL[:3]
    errors = out.stderr.splitlines()
    assert [e.split(":")[2] for e in errors] == ["2", "4", "5", "6"]
    assert all(e.startswith(f"flankmind solve: {path}:") for e in errors)
    assert "64 board characters" in errors[0] and "'Q'" in errors[1]
    assert "side to move 'Z'" in errors[2] and "missing the side" in errors[3]


@pytest.mark.parametrize(
    "args,message",
    [
        (("no-such-file",), "no file 'no-such-file'"),
        ((FFO1, "--threads", "0"), "threads must be between 1 and 256, got 0"),
        ((FFO1, "--threads", "10000000000"), "threads must be between 1 and 256, got 10000000000"),
        ((FFO1, "--hash", "0"), "hash must be between 1 and"),
        ((FFO1, "--json", "--obf"), "not allowed with"),
        ((FFO1, "--obf", "--line"), "--line: an OBF line has no place for it"),
    ],
)
def test_bad_arguments(args, message):
    out = flankmind(*args)
    assert out.returncode == 2 and out.stdout == ""
    assert message in out.stderr


def _overcommits():
    try:
        with open("/proc/sys/vm/overcommit_memory") as mode:
            return mode.read().strip() == "1"
    except OSError:
        return False


@pytest.mark.skipif(_overcommits(), reason="the system grants any allocation")
@pytest.mark.parametrize("where", ["position", "file"])
def test_a_table_too_large_for_the_machine_is_one_line(tmp_path, where):
    # 1 TB: more than the machine has, within the accepted range.
    if where == "file":
        path = tmp_path / "one.obf"
        path.write_text(SMALL[0] + "\n")
        out = flankmind(str(path), "--hash", str(1 << 20), "--jobs", "1")
    else:
        out = flankmind(SMALL[0], "--hash", str(1 << 20), "--threads", "1")
    assert out.returncode == 2 and out.stdout == ""
    assert out.stderr.count("\n") == 1 and "Traceback" not in out.stderr
    assert f"cannot allocate the solver's table of {1 << 20} MB" in out.stderr
    with pytest.raises(MemoryError, match="solver's table of 1048576 MB"):
        solve(SMALL[0], threads=1, hash_mb=1 << 20)


def test_start_and_split_position_words_are_accepted():
    board, side = FFO1.split()
    out = flankmind(board, side, "--json")
    assert json.loads(out.stdout)["score"] == 18
    assert flankmind("--help").stdout.count("OBF") >= 1


def test_help_names_the_comment_marks_as_typed():
    # The description is not %-formatted, so a doubled %% would show as is.
    text = " ".join(flankmind("--help").stdout.split())
    assert "lines starting with % or # are skipped" in text


# A8 and H8 both win by 26 (a line of the benchmark set).
TIES = "-OXXXX--XOOXX-O--OOOOO--XOXOOOX-OOXXOXOX-OXOX-OOO-XXOOOO-OXXXXX- X"


def test_one_best_move_unless_every_tie_is_asked_for():
    one = json.loads(flankmind(TIES, "--json").stdout)
    ties = json.loads(
        flankmind(TIES, "--json", "--all-best", "--hash", "8", "--threads", "2").stdout
    )
    assert ties["best"] == ["a8", "h8"] and ties["score"] == one["score"] == 26
    assert len(one["best"]) == 1 and one["best"][0] in ties["best"]
    assert flankmind(TIES, "--obf", "--all-best").stdout.endswith("; A8:+26; H8:+26;\n")
