"""The flankmind command line, run as a user or a GUI would run it."""

import json
import queue
import subprocess
import sys
import threading
import time

import pytest

from flankmind import Position, best_moves, describe_value, iter_think, square_name
from positions import WHITE_PASSES

START = Position.start().to_string()


def flankmind(*args, stdin="", timeout=120):
    return subprocess.run([sys.executable, "-m", "flankmind", *args], input=stdin,
                          capture_output=True, text=True, timeout=timeout)


class Child:
    """A running `flankmind` whose output is read line by line with a deadline."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, "-m", "flankmind", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def send(self, *lines):
        self.proc.stdin.write("".join(line + "\n" for line in lines))
        self.proc.stdin.flush()

    def readline(self, timeout=60):
        # Fails instead of hanging when the child keeps its output buffered.
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no output line within the deadline") from None
        assert line is not None, "the child closed its output"
        return line.rstrip("\n")

    def read_until(self, last):
        lines = []
        while not lines or lines[-1] != last:
            lines.append(self.readline())
        return lines

    def close(self):
        self.proc.stdin.close()
        code = self.proc.wait(timeout=30)
        self.reader.join(timeout=30)
        self.proc.stdout.close()
        return code


@pytest.fixture
def spawn():
    children = []

    def start(*args):
        child = Child(*args)
        children.append(child)
        return child

    yield start
    for child in children:
        if child.proc.poll() is None:
            child.proc.kill()
        child.proc.wait()
        child.reader.join(timeout=30)
        for stream in (child.proc.stdin, child.proc.stdout):
            if not stream.closed:
                stream.close()


# --- best / analyze --------------------------------------------------------


@pytest.mark.parametrize("words", [
    START.split(),                  # two words, the first starting with '-'
    [START],                        # one quoted word
    [START.replace(" ", "")],       # the 65-character form
    ["start"],
])
def test_best_json_matches_the_library(words):
    run = flankmind("best", *words, "--depth", "3", "--json")
    assert run.returncode == 0, run.stderr
    got = json.loads(run.stdout)
    expected = best_moves(Position.start(), 3)
    assert got["moves"] == list(expected.moves)
    assert got["value"] == expected.value and got["raw_value"] == expected.raw_value
    assert got["depth"] == 3 and got["position"] == START and got["side"] == "black"


def test_best_draws_the_board_and_names_the_moves():
    position = Position.start().play("d3")
    run = flankmind("best", position.to_string(), "--depth", "2")
    assert run.returncode == 0, run.stderr
    expected = best_moves(position, 2)
    lines = run.stdout.splitlines()
    assert lines[:10] == position.render().splitlines()
    assert f"best moves: {' '.join(expected.moves)}" in lines
    assert any(line.startswith(f"value: {describe_value(expected.value)} for White") for line in lines)


def test_best_with_a_time_limit_answers_within_it():
    started = time.monotonic()
    run = flankmind("best", "start", "--time", "0.5", "--json")
    assert run.returncode == 0, run.stderr
    got = json.loads(run.stdout)
    assert got["depth"] >= 1
    assert got["moves"] == list(best_moves(Position.start(), got["depth"]).moves)
    assert time.monotonic() - started < 30


def test_best_on_a_pass_position_says_so():
    run = flankmind("best", WHITE_PASSES, "--depth", "2")
    assert run.returncode == 0, run.stderr
    assert "White has no legal move and must pass" in run.stdout


@pytest.mark.parametrize("args, message", [
    (["best", START[:63] + " X"], "expected 64 board characters, got 63"),
    (["best", START[:5] + "Z" + START[6:]], "bad character 'Z' at index 5"),
    (["best", "start", "--depth", "0"], "depth must be between 1 and 60"),
    (["best", "start", "--depth", "x"], "depth must be an integer"),
    (["best", "start", "--depth", "2", "--time", "1"], "not allowed with argument"),
    (["analyze", "start"], "--depth"),
    (["play", "--human", "red"], "invalid choice"),
])
def test_bad_arguments_exit_2_with_a_message(args, message):
    run = flankmind(*args)
    assert run.returncode == 2
    assert message in run.stderr
    assert run.stdout == ""


@pytest.mark.parametrize("as_json", [False, True])
def test_analyze_prints_one_line_per_depth(as_json):
    position = Position.start().play("f5")
    run = flankmind("analyze", position.to_string(), "--depth", "4", *(["--json"] if as_json else []))
    assert run.returncode == 0, run.stderr
    expected = list(iter_think(position, 4))
    if as_json:
        rows = [json.loads(line) for line in run.stdout.splitlines()]
        assert [(r["depth"], r["moves"], r["value"]) for r in rows] == \
            [(a.depth, list(a.moves), a.value) for a in expected]
    else:
        lines = [l for l in run.stdout.splitlines() if l.startswith("depth")]
        assert len(lines) == 4
        for line, analysis in zip(lines, expected):
            assert line.split()[:4] == ["depth", str(analysis.depth), "value",
                                        describe_value(analysis.value)]
            assert line.endswith("moves " + " ".join(analysis.moves))


def test_analyze_flushes_each_depth_as_it_finishes(spawn):
    # Depth 60 from the start never finishes in test time: the first lines
    # can only arrive if they are flushed as they are made.
    child = spawn("analyze", "start", "--depth", "60", "--json")
    first, second = json.loads(child.readline()), json.loads(child.readline())
    assert (first["depth"], second["depth"]) == (1, 2)


# --- play ------------------------------------------------------------------


def test_play_as_black_through_a_pipe():
    run = flankmind("play", "--human", "black", "--depth", "2",
                    stdin="z9\nd4\npass\n\nd3\n")
    assert run.returncode == 0, run.stderr
    out = run.stdout
    assert "square 'z9': expected a column a-h and a row 1-8" in out
    assert "d4 is not a legal move for Black (legal: d3 c4 f5 e6)" in out
    assert "cannot pass: Black has a legal move" in out
    after_d3 = Position.start().play("d3")
    reply = best_moves(after_d3, 2)
    assert "Black plays d3\n" + after_d3.render() in out
    assert f"White plays {reply.best}  (value {describe_value(reply.value)} for White" in out
    assert after_d3.play(reply.best).render() in out
    # Input ends at the next prompt: a clean stop, not a traceback.
    assert out.rstrip().endswith("Game abandoned.")
    assert run.stderr == ""


def test_play_as_white_lets_the_engine_open(spawn):
    child = spawn("play", "--human", "white", "--depth", "1")
    opening = best_moves(Position.start(), 1).best
    lines = child.read_until(Position.start().play(opening).render().splitlines()[-1])
    assert f"Black plays {opening}" in " ".join(lines)
    assert child.close() == 0


def expected_game(position, depth):
    """The moves an engine-only game plays, by the library's own rules."""
    moves = []
    while not position.is_game_over():
        if position.must_pass():
            moves.append("pass")
            position = position.pass_turn()
            continue
        move = best_moves(position, depth).best
        moves.append(move)
        position = position.play(move)
    return moves, position


def test_play_engine_against_engine_with_a_forced_pass():
    start = Position.parse(WHITE_PASSES)
    run = flankmind("play", "--human", "none", "--depth", "3", "--position", WHITE_PASSES)
    assert run.returncode == 0, run.stderr
    moves, final = expected_game(start, 3)
    assert moves[0] == "pass"
    out = run.stdout
    assert out.startswith(start.render())
    assert "White has no legal move and passes." in out
    played = [line.split()[2] for line in out.splitlines() if " plays " in line]
    assert played == [m for m in moves if m != "pass"]
    black, white = final.score()
    winner = "Black" if black > white else "White"
    assert out.rstrip().endswith(
        f"Game over. Black {black}, White {white}: {winner} wins by {abs(black - white)}")


def test_full_engine_game_ends_with_the_score():
    run = flankmind("play", "--human", "none", "--depth", "1")
    assert run.returncode == 0, run.stderr
    moves, final = expected_game(Position.start(), 1)
    assert run.stdout.count(" plays ") == len([m for m in moves if m != "pass"])
    black, white = final.score()
    assert f"Game over. Black {black}, White {white}" in run.stdout


# --- nboard ----------------------------------------------------------------

GGF = ("(;GM[Othello]PC[local]PB[someone]PW[Flankmind]RE[?]TI[5:00]TY[8]"
       "BO[8 ---------------------------O*------*O--------------------------- *]"
       "B[F5//1.25]W[F6/-0.50/2.1];)")


def test_nboard_session_as_a_gui_drives_it(spawn):
    from flankmind.nboard import parse_ggf
    from flankmind.engine import disc_value, rank_moves

    child = spawn("nboard")
    child.send("nboard 2", "set depth 3", "set contempt 0", f"set game {GGF}", "ping 1")
    assert child.read_until("pong 1") == ["set myname Flankmind", "pong 1"]

    position = parse_ggf(GGF).position
    assert position == Position.start().play("f5").play("f6")
    ranked = rank_moves(position, 3)

    child.send("hint 3", "some unknown command", "go", "ping 2")
    lines = child.read_until("pong 2")
    assert lines[:3] == [f"search {m.upper()} {disc_value(v):.2f} 0 3" for m, v in ranked[:3]]
    best = best_moves(position, 3)
    move, eval_, seconds = lines[3].removeprefix("=== ").split("/")
    assert lines[3].startswith("=== ")
    assert (move, eval_) == (best.best.upper(), f"{disc_value(best.value):.2f}")
    assert float(seconds) >= 0
    assert lines[4:] == ["pong 2"]

    # The GUI reports the move and asks again, now for white.
    child.send(f"move {move}/{eval_}/{seconds}", "set depth 2", "go", "ping 3")
    lines = child.read_until("pong 3")
    after = position.play(best.best)
    assert lines[0].split("/")[0] == "=== " + best_moves(after, 2).best.upper()
    assert lines[1:] == ["pong 3"]
    assert child.close() == 0


# Before: white to move; then W b6, B g2, and white must pass.
PASS_GAME_START = "XXXXXXXXXXXXXO-OXXXOXOOOXXXXXO-OXOXXOOOOX-OOOXO-X-OOOOXX----OXXX O"


def test_ggf_with_pass_and_suffixes():
    from flankmind.nboard import parse_ggf

    board = PASS_GAME_START.replace("X", "*")
    game = parse_ggf(f"(;GM[Othello]TY[8]BO[8 {board}]W[b6/3.00/0.5]B[G2]W[PA/1/0];)")
    expected = Position.parse(PASS_GAME_START).play("b6").play("g2").pass_turn()
    assert game.position == expected
    assert game.moves == ["B6", "G2", "PA"]
    # The same record without the pass: it is filled in for the next move.
    black_move = expected.legal_moves()[0]
    game = parse_ggf(f"(;BO[8 {board}]W[B6]B[G2]B[{square_name(black_move)}];)")
    assert game.position == expected.play(black_move)


@pytest.mark.parametrize("record, message", [
    ("GM[Othello]", "expected a record starting with '\\(;'"),
    ("(;BO[10 " + "-" * 100 + " *];)", "board size '10' is not supported"),
    ("(;BO[8 " + "-" * 63 + " *];)", "expected 64 board characters, got 63"),
    ("(;B[F5]B[D3];)", r"move 2 B\[D3\]: .*Black is not to move"),
    ("(;B[F5]W[A1];)", r"move 2 W\[A1\]: a1 is not a legal move for White"),
    ("(;B[PA];)", r"move 1 B\[PA\]: cannot pass"),
    ("(;B[Z9];)", r"move 1 B\[Z9\]: square 'Z9'"),
])
def test_malformed_ggf(record, message):
    from flankmind.nboard import parse_ggf

    with pytest.raises(ValueError, match=message):
        parse_ggf(record)


def test_nboard_passes_when_the_mover_is_blocked(spawn):
    from flankmind.engine import disc_value, rank_moves

    child = spawn("nboard", "--depth", "2")
    board = WHITE_PASSES.replace("X", "*")
    child.send("nboard 2", f"set game (;GM[Othello]BO[8 {board}];)", "hint 4", "go", "ping 9")
    [(move, value)] = rank_moves(Position.parse(WHITE_PASSES), 2)
    assert child.read_until("pong 9") == [
        "set myname Flankmind", f"search PA {disc_value(value):.2f} 0 2", "=== PA", "pong 9"]
    # After the pass black moves; a bad move is reported and changes nothing.
    child.send("move PA", "move a1", "go", "ping 10")
    lines = child.read_until("pong 10")
    black = best_moves(Position.parse(WHITE_PASSES).pass_turn(), 2).best
    assert lines[0].split("/")[0] == f"=== {black.upper()}" and lines[1:] == ["pong 10"]
    assert child.close() == 0


def test_nboard_reports_bad_commands_on_stderr_only():
    run = flankmind("nboard", stdin="nboard 2\nset game (;B[Q9];)\nset depth zero\nhint x\ngo\nping 1\n")
    assert run.returncode == 0
    best = best_moves(Position.start(), 8)    # the game stayed the start position
    assert run.stdout.splitlines()[0] == "set myname Flankmind"
    assert run.stdout.splitlines()[1].startswith(f"=== {best.best.upper()}/")
    assert run.stdout.splitlines()[2:] == ["pong 1"]
    assert "square 'Q9'" in run.stderr and "set depth zero" in run.stderr and "hint x" in run.stderr
