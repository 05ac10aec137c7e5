"""The flankmind command line, run as a user or a GUI would run it."""

import json
import queue
import random
import re
import signal
import subprocess
import sys
import threading
import time
import tomllib
from pathlib import Path

import pytest
from positions import WHITE_PASSES

import flankmind as package
from flankmind import BLACK, MAX_DEPTH, Position, best_moves, iter_think
from flankmind.rules.position import square_name

START = Position.start().to_string()


def flankmind(*args, stdin="", timeout=120):
    return subprocess.run(
        [sys.executable, "-m", "flankmind", *args],
        input=stdin,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


class Child:
    """A running `flankmind` whose output is read line by line with a deadline."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "flankmind", *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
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


@pytest.mark.parametrize(
    "words",
    [
        START.split(),  # two words, the first starting with '-'
        [START],  # one quoted word
        [START.replace(" ", "")],  # the 65-character form
        ["start"],
    ],
)
def test_best_json_matches_the_library(words):
    run = flankmind("best", *words, "--depth", "3", "--json")
    assert run.returncode == 0, run.stderr
    got = json.loads(run.stdout)
    expected = best_moves(Position.start(), 3)
    assert got["moves"] == list(expected.moves)
    assert got["value"] == expected.value and got["raw_value"] == expected.raw_value
    assert got["depth"] == 3 and got["position"] == START and got["side"] == "black"
    assert got["exact"] is False and "score" not in got
    assert got["discs"] == expected.discs


ROWS = ["--------"] * 3 + ["---OX---", "---XO---"] + ["--------"] * 3


@pytest.mark.parametrize(
    "words",
    [
        ROWS + ["X"],  # eight rows and the side, as separate words
        [" ".join(ROWS), "X"],
        ["".join(ROWS[:4]), "".join(ROWS[4:]), "X"],
    ],
)
def test_best_takes_rows_as_separate_words(words):
    run = flankmind("best", *words, "--depth", "2", "--json")
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout)["moves"] == list(best_moves(Position.start(), 2).moves)


def seeded_moves(count, seed):
    """The first `count` squares of a seeded random game, passes left out,
    and the position they lead to."""
    rng = random.Random(seed)
    position, moves = Position.start(), []
    while len(moves) < count and not position.is_game_over():
        if position.must_pass():
            position = position.pass_turn()
            continue
        move = rng.choice(position.legal_moves())
        moves.append(square_name(move))
        position = position.play(move)
    return moves, position


def without_times(output):
    rows = [json.loads(line) for line in output.splitlines()]
    for row in rows:
        row.pop("seconds", None)
    return rows


@pytest.mark.parametrize(
    "command, count, split",
    [
        ("best", 10, False),
        ("best", 10, True),  # "start", then the moves in several words
        ("analyze", 20, False),
        ("solve", 52, False),
    ],
)
def test_a_move_list_is_the_position_it_leads_to(command, count, split):
    moves, position = seeded_moves(count, seed=count)
    words = (
        ["start", *(m.upper() for m in moves[:3]), "".join(moves[3:])]
        if split
        else ["".join(moves)]
    )
    options = ["--json"] if command == "solve" else ["--depth", "3", "--json"]
    by_moves = flankmind(command, *words, *options)
    written = flankmind(command, position.to_string(), *options)
    assert by_moves.returncode == 0 and written.returncode == 0, by_moves.stderr
    rows = without_times(by_moves.stdout)
    assert rows == without_times(written.stdout)
    assert rows[-1]["position"] == position.to_string()


def test_a_move_list_fills_in_a_left_out_pass():
    for seed in range(1000):
        moves, position = seeded_moves(60, seed)
        played = Position.start()
        passed = False
        for move in moves:
            passed = passed or played.must_pass()
            played = played.pass_turn() if played.must_pass() else played
            played = played.play(move)
        if passed:
            break
    else:
        raise AssertionError("no seeded game with a pass")
    run = flankmind("solve", "".join(moves), "--json")
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout)["position"] == position.to_string()


def test_best_draws_the_board_and_names_the_moves():
    position = Position.start().play("d3")
    run = flankmind("best", position.to_string(), "--depth", "2")
    assert run.returncode == 0, run.stderr
    expected = best_moves(position, 2)
    lines = run.stdout.splitlines()
    assert lines[:10] == position.render().splitlines()
    assert f"best moves: {' '.join(expected.moves)}" in lines
    assert lines[-1].startswith(f"value for White: {expected.describe()} (depth 2, ")
    assert expected.describe().startswith("heuristic ")


# Positions whose engine line ends at a side without a move.
BLOCKED = [
    ("XXX-XXXOOXXXXXOOOOXOXOOOOOXOOXOOOOXXOXOOOOXOXXOO-OOO-XOO-O------ X", "10"),
    ("XXO" + "-" * 61 + " O", "8"),
    ("-----------X---X----X--X--XXXXOX---XXOX----X-XO---X-XOXO----O-XO O", "12"),
]
RESULT_WORDS = re.compile(r"\b(win|wins|loss|draw)\b")


@pytest.mark.parametrize("text, depth", BLOCKED)
def test_best_never_calls_a_blocked_line_a_result(text, depth):
    # Only the core engine ends a line where the mover is blocked.
    run = flankmind("best", text, "--depth", depth, "--solve-at", "0", "--engine", "core")
    assert run.returncode == 0, run.stderr
    value_line = run.stdout.splitlines()[-1]
    assert "heuristic blocked line" in value_line and "discs in the engine's search" in value_line
    assert not RESULT_WORDS.search(run.stdout)
    got = json.loads(
        flankmind(
            "best", text, "--depth", depth, "--json", "--solve-at", "0", "--engine", "core"
        ).stdout
    )
    assert got["exact"] is False and "score" not in got
    assert abs(got["value"]) >= 100000  # the engine's own score, unchanged


@pytest.mark.parametrize(
    "text, score, words",
    [
        ("X" * 24 + "-" * 16 + "O" * 24 + " X", 0, "exact: draw"),
        ("XXX" + "-" * 61 + " O", -64, "exact: loss by 64"),
        ("O" * 33 + "X" * 31 + " O", 2, "exact: win by 2"),
    ],
)
def test_best_on_a_finished_game_is_exact(text, score, words):
    run = flankmind("best", text, "--depth", "3")
    assert run.returncode == 0, run.stderr
    assert (
        run.stdout.splitlines()[-1]
        == f"value for {'Black' if text[-1] == 'X' else 'White'}: {words} (game over)"
    )
    assert "+0.00" not in run.stdout
    got = json.loads(flankmind("best", text, "--json").stdout)
    assert got["exact"] is True and got["score"] == score and type(got["score"]) is int


def test_best_on_a_pass_position_says_so():
    run = flankmind("best", WHITE_PASSES, "--depth", "2", "--solve-at", "0")
    assert run.returncode == 0, run.stderr
    assert "White has no legal move and must pass" in run.stdout
    expected = best_moves(Position.parse(WHITE_PASSES), 2)
    assert run.stdout.splitlines()[-1].startswith(f"value for White: {expected.describe()} ")
    assert expected.pv[0] == "PA" and len(expected.pv) > 1
    assert run.stdout.splitlines()[-2] == "best line: " + " ".join(expected.pv)


# The limit plus the bound the package promises, plus the interpreter's start.
def _within(limit, seconds, extra=0.0):
    return seconds <= limit * 1.05 + 0.05 + extra


@pytest.mark.slow
@pytest.mark.parametrize("text", [START] + [text for text, _ in BLOCKED[::2]])
def test_best_time_limit_holds(text):
    started = time.monotonic()
    run = flankmind("best", text, "--time", "1", "--json")
    wall = time.monotonic() - started
    assert run.returncode == 0, run.stderr
    got = json.loads(run.stdout)
    # "seconds" is the whole thinking time, every depth included.
    assert _within(1.0, got["seconds"])
    assert _within(1.0, wall, extra=2.0)  # start-up on a loaded machine
    position = Position.parse(text)
    if position.empties() <= 18:  # solved within the time
        assert got["exact"] and got["score"] == package.solve(position).score
    else:
        expected = best_moves(position, got["depth"])
        assert got["moves"] == list(expected.moves) and got["value"] == expected.value


@pytest.mark.slow
def test_best_time_limit_uses_the_time_from_the_start():
    got = json.loads(flankmind("best", "start", "--time", "1.5", "--json").stdout)
    # The time of the whole deepening; a depth that cannot finish in the
    # time left is not started, which is never before a sixth of it.
    assert got["seconds"] >= 1.5 / 6 and got["depth"] >= 8


@pytest.mark.slow
def test_ctrl_c_prints_the_deepest_finished_depth():
    # The child says it is up once the command's modules are imported, which
    # takes a second on a loaded machine; its thinking starts right after.
    starter = (
        "import os, sys; import flankmind.frontends.best; from flankmind.frontends.cli import main; "
        "os.write(1, b'up\\n'); sys.exit(main(sys.argv[1:]))"
    )
    proc = subprocess.Popen(
        [sys.executable, "-c", starter, "best", "start", "--time", "30"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    assert proc.stdout.readline() == "up\n"
    time.sleep(2.0)
    started = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=30)
    assert time.monotonic() - started < 5
    assert proc.returncode == 130, err
    lines = out.splitlines()
    depth = int(re.search(r"\(depth (\d+),", lines[-1]).group(1))
    assert depth >= 2 and "interrupted" in lines[-1]
    # The moves, and the line they start, are the deepest finished depth's.
    best = best_moves(Position.start(), depth)
    assert lines[-3:-1] == [
        "best moves: " + " ".join(best.moves),
        "best line: " + " ".join(best.pv),
    ]
    assert "Traceback" not in err
    # The time shown is the thinking time up to Ctrl-C, not the last depth's.
    seconds = float(re.search(r", ([0-9.]+) s\)", lines[-1]).group(1))
    assert 1.5 <= seconds <= 2.5


@pytest.mark.parametrize(
    "args, message",
    [
        (["best", START[:63] + " X"], "expected 64 board characters, got 63"),
        (["best", START[:5] + "Z" + START[6:]], "bad character 'Z' at index 5"),
        (["best", "start", "--depth", "0"], f"depth must be between 1 and {MAX_DEPTH}"),
        (["best", "start", "--depth", "61"], f"depth must be between 1 and {MAX_DEPTH}"),
        (["best", "start", "--depth", "x"], "depth must be an integer"),
        (["best", "start", "--time", "inf"], "time limit must be more than 0"),
        (["best", "start", "--time", "nan"], "time limit must be more than 0"),
        (["best", "start", "--time", "1e308"], "time limit must be more than 0"),
        (["best", "start", "--time", "-1"], "time limit must be more than 0"),
        (["best", "start", "--time", "0"], "time limit must be more than 0"),
        (["best", "start", "--time", "soon"], "time must be a number of seconds"),
        (["analyze", "start", "--time", "inf"], "time limit must be more than 0"),
        (["best"], "the following arguments are required: POSITION"),
        ([], "the following arguments are required: COMMAND"),
        (["bogus"], "invalid choice: 'bogus'"),
        (["best", "start", "--frob"], "unrecognized arguments: --frob"),
        (["play", "--human", "red"], "invalid choice"),
        (["play", "--position", "XO"], "position string"),
        (["best", "f5d6a1"], "move list: move 3 (a1): a1 is not a legal move for Black"),
        (["best", "start", "f5", "pa"], "move list: move 2 (PA): cannot pass"),
        (["solve", "f5f5"], "move list: move 2 (f5)"),
        # Passes alone are a board cut short, not a game.
        (["best", "--", "----"], "expected 64 board characters and the side to move, got 4"),
    ],
)
def test_bad_arguments_exit_2_with_one_line(args, message):
    run = flankmind(*args)
    assert run.returncode == 2
    assert run.stderr.count("\n") == 1, run.stderr
    assert run.stderr.startswith("flankmind: error: ") and message in run.stderr
    assert "usage" not in run.stderr
    assert run.stdout == ""


def test_help_shows_the_usage_and_explains_the_scale_once():
    run = flankmind("--help")
    assert run.returncode == 0 and run.stdout.startswith("usage: flankmind")
    assert run.stdout.count("disc scale") == 1
    assert "exact" in run.stdout and "heuristic" in run.stdout and "blocked line" in run.stdout


def test_version_comes_from_the_project_file():
    project = tomllib.loads((Path(__file__).resolve().parents[2] / "pyproject.toml").read_text())
    version = project["project"]["version"]
    assert package.__version__ == version
    run = flankmind("--version")
    assert (run.returncode, run.stdout) == (0, f"flankmind {version}\n")


@pytest.mark.parametrize("as_json", [False, True])
def test_analyze_prints_one_line_per_depth(as_json):
    position = Position.start().play("f5")
    run = flankmind(
        "analyze", position.to_string(), "--depth", "4", *(["--json"] if as_json else [])
    )
    assert run.returncode == 0, run.stderr
    expected = list(iter_think(position, 4))
    if as_json:
        rows = [json.loads(line) for line in run.stdout.splitlines()]
        assert [(r["depth"], r["moves"], r["pv"], r["value"], r["exact"]) for r in rows] == [
            (a.depth, list(a.moves), list(a.pv), a.value, False) for a in expected
        ]
    else:
        lines = [line for line in run.stdout.splitlines() if line.startswith("depth")]
        assert len(lines) == 4
        for line, analysis in zip(lines, expected):
            assert line.split()[:2] == ["depth", str(analysis.depth)]
            # A line of one move says no more than the moves do.
            pv = f"  line {' '.join(analysis.pv)}" if analysis.depth > 1 else ""
            assert line.endswith(
                f"moves {' '.join(analysis.moves)}  value {analysis.describe()}{pv}"
            )


@pytest.mark.slow
def test_analyze_with_a_time_limit():
    run = flankmind("analyze", "start", "--time", "0.5", "--json")
    assert run.returncode == 0, run.stderr
    rows = [json.loads(line) for line in run.stdout.splitlines()]
    assert [r["depth"] for r in rows] == list(range(1, len(rows) + 1))
    # Each row's time is the thinking time so far, not its depth's alone.
    seconds = [r["seconds"] for r in rows]
    assert len(rows) >= 3 and seconds == sorted(seconds) and _within(0.5, seconds[-1])


def test_analyze_flushes_each_depth_as_it_finishes(spawn):
    # Depth 60 from the start never finishes in test time: the first lines
    # can only arrive if they are flushed as they are made.
    child = spawn("analyze", "start", "--depth", "60", "--json")
    first, second = json.loads(child.readline()), json.loads(child.readline())
    assert (first["depth"], second["depth"]) == (1, 2)


@pytest.mark.parametrize(
    "command, codes",
    [
        # Fast enough that every line may be in the pipe before head exits.
        ("analyze start --depth 9 | head -1", (0, 1, 141)),
        # Lines keep coming for seconds after head has gone: a write must fail.
        ("analyze start --time 3 | head -1", (1, 141)),
        ("analyze start --time 3 --json | head -c 10", (1, 141)),
    ],
)
def test_a_closed_pipe_ends_quietly(command, codes):
    words, _, reader = command.partition(" | ")
    writer = subprocess.Popen(
        [sys.executable, "-m", "flankmind", *words.split()],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    head = subprocess.run(reader.split(), stdin=writer.stdout, capture_output=True, timeout=60)
    writer.stdout.close()
    err = writer.stderr.read().decode()
    writer.stderr.close()
    assert writer.wait(timeout=60) in codes and err == ""
    assert head.stdout


# --- play ------------------------------------------------------------------


def test_play_as_black_through_a_pipe():
    run = flankmind("play", "--human", "black", "--depth", "2", stdin="z9\nd4\npass\n\nd3\n")
    assert run.returncode == 0, run.stderr
    out = run.stdout
    assert "square 'z9': expected a column a-h and a row 1-8" in out
    assert "d4 is not a legal move for Black (legal: d3 c4 f5 e6)" in out
    assert "cannot pass: Black has a legal move" in out
    after_d3 = Position.start().play("d3")
    reply = best_moves(after_d3, 2)
    assert "Black plays d3\n" + after_d3.render() in out
    assert f"White plays {reply.best}  (White: {reply.describe()}; depth 2, " in out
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


def final_line(position):
    black, white = position.score()
    margin, empty = position.final_score(BLACK), position.empties()
    counts = f"Black {black}, White {white}" + (f", {empty} empty" if empty else "")
    if margin == 0:
        return f"Game over. {counts}: a draw"
    won = f"{'Black' if margin > 0 else 'White'} wins by {abs(margin)}"
    if empty:
        won += f" ({32 + abs(margin) // 2}-{32 - abs(margin) // 2}, the empty squares go to the winner)"
    return f"Game over. {counts}: {won}"


def test_play_engine_against_engine_with_a_forced_pass():
    start = Position.parse(WHITE_PASSES)
    run = flankmind(
        "play", "--human", "none", "--depth", "3", "--position", WHITE_PASSES, "--solve-at", "0"
    )
    assert run.returncode == 0, run.stderr
    moves, final = expected_game(start, 3)
    assert moves[0] == "pass"
    out = run.stdout
    assert out.startswith(start.render())
    assert "White has no legal move and passes." in out
    played = [line.split()[2] for line in out.splitlines() if " plays " in line]
    assert played == [m for m in moves if m != "pass"]
    assert out.rstrip().endswith(final_line(final))


def test_play_gives_the_empty_squares_to_the_winner():
    run = flankmind("play", "--human", "none", "--position", "XO" + "-" * 62, "X")
    assert run.returncode == 0, run.stderr
    assert run.stdout.rstrip().endswith(
        "Game over. Black 3, White 0, 61 empty: Black wins by 64 "
        "(64-0, the empty squares go to the winner)"
    )


def test_full_engine_game_ends_with_the_score_and_no_false_results():
    run = flankmind("play", "--human", "none", "--depth", "2", "--solve-at", "0")
    assert run.returncode == 0, run.stderr
    moves, final = expected_game(Position.start(), 2)
    assert run.stdout.count(" plays ") == len([m for m in moves if m != "pass"])
    assert run.stdout.rstrip().endswith(final_line(final))
    for line in run.stdout.splitlines():
        if " plays " in line:
            assert ": heuristic " in line or ": exact: " in line, line
            assert ": exact: " in line or not RESULT_WORDS.search(line), line


# --- the endgame solver in the commands ----------------------------------------


def test_best_solves_the_endgame_the_engine_got_wrong():
    # The engine's depth-10 search says g8 and a blocked line at -4 discs.
    text = BLOCKED[0][0]
    run = flankmind("best", text, "--depth", "10")
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-2] == "best moves: a7"
    assert run.stdout.splitlines()[-1].startswith("value for Black: exact: win by 4 (solved, ")
    got = json.loads(flankmind("best", text, "--json").stdout)
    assert (got["exact"], got["score"], got["moves"]) == (True, 4, ["a7"])


@pytest.mark.parametrize("seed", range(8))
def test_full_depth_best_on_ten_empties_is_the_solvers_result(seed):
    import random

    rng = random.Random(seed)
    position = Position.start()
    while position.empties() > 10 or not position.has_moves():
        if position.is_game_over():
            position = Position.start()
        position = (
            position.pass_turn()
            if position.must_pass()
            else position.play(rng.choice(position.legal_moves()))
        )
    got = json.loads(flankmind("best", position.to_string(), "--depth", "10", "--json").stdout)
    solution = package.solve(position)
    assert got["exact"] is True and got["score"] == solution.score
    assert got["moves"] == list(solution.best)


def test_analyze_shows_depth_1_then_the_solution():
    run = flankmind("analyze", BLOCKED[0][0])
    lines = run.stdout.splitlines()
    assert lines[-2].startswith("depth  1 ") and "heuristic" in lines[-2]
    assert lines[-1].startswith("solved ") and lines[-1].endswith("moves a7  value exact: win by 4")


def test_bad_solve_at():
    for value in ("-1", "61", "x"):
        run = flankmind("best", "start", "--solve-at", value)
        assert run.returncode == 2 and "solve-at must be" in run.stderr


def test_play_from_the_start_plays_the_endgame_perfectly():
    import io

    from flankmind.frontends.play import play_game

    solve_at = 14
    out = io.StringIO()
    play_game(Position.start(), 2, None, io.StringIO(""), out, solve_at)
    text = out.getvalue()
    # Replay the game from its move lines; find the first position the solver took.
    position, first = Position.start(), None
    for line in text.splitlines():
        if " passes." in line:
            position = position.pass_turn()
        elif " plays " in line:
            if first is None and position.empties() <= solve_at:
                first = position
                assert "; solved, " in line and ": exact: " in line
            elif first is None:
                assert "; depth 2, " in line
            position = position.play(line.split()[2])
    assert first is not None and position.is_game_over()
    assert position.final_score(first.side) == package.solve(first).score
    assert text.rstrip().endswith(final_line(position))
