"""The command line at its edges: a depth that bounds a solve, what the JSON
says, the terminal game's commands, files of positions decoded line by
line, output that cannot be written, imports and Ctrl-C at any moment."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest
from positions import WHITE_PASSES, random_endgames

from flankmind import Position, best_moves, solve

EIGHTEEN = random_endgames(18, 1, seed=18)[0]
EASY = random_endgames(12, 2, seed=12)


def flankmind(*args, stdin="", timeout=120, **kwargs):
    return subprocess.run(
        [sys.executable, "-m", "flankmind", *args],
        input=stdin,
        capture_output=True,
        text=True,
        timeout=timeout,
        **kwargs,
    )


# --- best ---------------------------------------------------------------------


def test_a_depth_bounds_the_solve():
    started = time.monotonic()
    # A full-board solve would take hours: depth 1 is what was asked for.
    got = json.loads(
        flankmind("best", "start", "--depth", "1", "--solve-at", "60", "--json").stdout
    )
    assert time.monotonic() - started < 30
    assert (got["depth"], got["exact"]) == (1, False)
    got = json.loads(flankmind("best", str(EIGHTEEN), "--depth", "2", "--json").stdout)
    assert (got["depth"], got["exact"]) == (2, False)
    assert got["moves"] == list(best_moves(EIGHTEEN, 2).moves)
    # A depth that reaches every empty square still solves.
    got = json.loads(flankmind("best", str(EASY[0]), "--depth", "12", "--json").stdout)
    assert got["exact"] and got["score"] == solve(EASY[0]).score
    assert "with --depth D, at most D" in " ".join(flankmind("best", "--help").stdout.split())


FOURTEEN = random_endgames(14, 1, seed=14)[0]


@pytest.mark.parametrize(
    "command, level, exact",
    [
        ("best", "10", True),  # solves from 18 empty squares, beyond its depth of 10
        ("analyze", "10", True),
        ("best", "5", False),  # from 13
        ("analyze", "5", False),
    ],
)
@pytest.mark.parametrize("engine", ["pattern", "core"])
def test_a_level_solves_from_its_own_horizon(command, level, exact, engine):
    run = flankmind(command, str(FOURTEEN), "--level", level, "--engine", engine, "--json")
    assert run.returncode == 0, run.stderr
    got = json.loads(run.stdout.splitlines()[-1])
    assert got["exact"] is exact
    if exact:
        assert got["score"] == solve(FOURTEEN).score
    else:
        assert got["depth"] == int(level)


@pytest.mark.parametrize(
    "text, must_pass, value",
    [
        (WHITE_PASSES, True, None),
        ("XXX" + "-" * 61 + " O", False, -64),
        (str(Position.start()), False, None),
    ],
)
def test_json_says_must_pass_and_values_a_finished_game_at_its_score(text, must_pass, value):
    got = json.loads(flankmind("best", text, "--depth", "2", "--json").stdout)
    assert got["must_pass"] is must_pass
    if value is not None:
        assert got["value"] == got["score"] == value and got["exact"]


def test_the_usage_line_shows_one_position():
    for command in ("best", "analyze", "solve"):
        usage = flankmind(command, "--help").stdout.split("\n\n")[0]
        assert usage.rstrip().endswith("POSITION") and "[POSITION ...]" not in usage


# --- play ---------------------------------------------------------------------


def test_play_help_hint_undo_and_record():
    run = flankmind(
        "play", "--depth", "2", stdin="help\nd3\nhint\nundo\nundo\nrecord\nc4\nrecord\nquit\n"
    )
    assert run.returncode == 0 and run.stderr == ""
    out = run.stdout
    assert "undo    take back your last move" in out and "is not a legal move" not in out
    after_d3 = Position.start().play("d3")
    reply = best_moves(after_d3, 2).best
    hint = best_moves(after_d3.play(reply), 2).best
    assert f"hint: {hint} (Black: " in out
    # Undo goes back past the engine's reply to Black's move; a second has nothing left.
    assert "Back to Black's move." in out and "nothing to undo" in out
    assert "(no moves)" in out
    reply_c4 = best_moves(Position.start().play("c4"), 2).best
    assert f"help for more): c4 {reply_c4}\n" in out
    assert out.rstrip().endswith(f"Record: c4 {reply_c4}\nGame abandoned.")


def test_play_with_a_time_per_move_prints_the_record():
    run = flankmind("play", "--human", "none", "--time", "0.05", "--solve-at", "12")
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    record = next(line for line in lines if line.startswith("Record: ")).split()[1:]
    assert lines[-1].startswith("Game over.") and lines[-2].startswith("Record: ")
    position = Position.start()
    for move in record:
        position = position.pass_turn() if move == "--" else position.play(move)
    assert position.is_game_over()
    assert "; depth " in run.stdout and "; solved, " in run.stdout


# --- solve: files of positions ------------------------------------------------


def test_a_byte_order_mark_and_a_bad_byte_fail_no_other_line(tmp_path):
    path = tmp_path / "positions.obf"
    path.write_bytes(
        b"\xef\xbb\xbf"
        + str(EASY[0]).encode()
        + b"\n"
        + b"-" * 30
        + b"\xff\n"
        + str(EASY[1]).encode()
        + b"; comment \xc3\xa9\n"
    )
    for args, stdin in (([str(path)], b""), (["-"], path.read_bytes())):
        run = subprocess.run(
            [sys.executable, "-m", "flankmind", "solve", *args, "--obf"],
            input=stdin,
            capture_output=True,
            timeout=60,
        )
        out = run.stdout.decode().splitlines()
        assert [line.split(";")[0] for line in out] == [str(EASY[0]), str(EASY[1])]
        errors = run.stderr.decode().splitlines()
        assert len(errors) == 1 and ":2: not UTF-8 text" in errors[0] and run.returncode == 2


@pytest.mark.parametrize(
    "shell, message",
    [
        ("solve - < {obf} >&-", "standard output is closed"),
        ("solve - < {obf} > /dev/full", "cannot write the output: No space left on device"),
        ("best start --depth 3 > /dev/full", "cannot write the output: No space left on device"),
        ("solve - <&-", "standard input is closed"),
        ("play --depth 1 <&-", "standard input is closed (--human none plays without you)"),
    ],
)
def test_closed_or_full_streams_end_with_one_line(tmp_path, shell, message):
    obf = tmp_path / "one.obf"
    obf.write_text(f"{EASY[0]}\n")
    command = f"{sys.executable} -m flankmind " + shell.format(obf=obf)
    run = subprocess.run(["sh", "-c", command], capture_output=True, text=True, timeout=60)
    assert run.returncode in (1, 2)
    assert run.stderr.splitlines() == [f"flankmind: error: {message}"]


# --- imports and Ctrl-C -------------------------------------------------------

HEAVY = ["http.server", "multiprocessing", "importlib.metadata", "_flankmind", "socket"]


@pytest.mark.parametrize(
    "code, loaded",
    [
        ("import flankmind", []),
        ("import flankmind.frontends.cli", []),
        ("from flankmind.frontends.cli import build_parser; build_parser()", ["_flankmind"]),
        ("from flankmind import Position; Position.start()", []),
    ],
)
def test_the_command_imports_only_what_it_needs(code, loaded):
    check = f"{code}; import sys; print(' '.join(m for m in {HEAVY!r} if m in sys.modules))"
    run = subprocess.run([sys.executable, "-c", check], capture_output=True, text=True, check=True)
    assert run.stdout.split() == loaded


# The interpreter's own start and the import of the command's module, whose
# first lines install its quiet handling (about a millisecond, longer under
# load), are the interpreter's; from then on, in the command's imports and
# its run, Ctrl-C must be quiet.
_STARTER = (
    "import os, sys; from flankmind.frontends.cli import main; "
    "os.write(1, b'up\\n'); sys.exit(main(sys.argv[1:]))"
)


@pytest.mark.parametrize("delay", [0.005, 0.01, 0.02, 0.03, 0.05, 0.07, 0.1, 0.15])
def test_ctrl_c_at_any_moment_exits_130_without_a_traceback(delay):
    proc = subprocess.Popen(
        [sys.executable, "-c", _STARTER, "best", "start", "--time", "10"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        # A child of a background job would start with SIGINT ignored.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    assert os.read(proc.stdout.fileno(), 3) == b"up\n"
    time.sleep(delay)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=30)
    # 130, or ended by the signal itself (a shell shows both as 130).
    assert proc.returncode in (130, -signal.SIGINT), err
    assert b"Traceback" not in err


def test_ctrl_c_dropped_in_a_finaliser_still_stops_the_command(monkeypatch):
    # The interpreter reports a KeyboardInterrupt raised in a finaliser or a
    # weakref callback (seen in the import system's) as unraisable and drops
    # it: the command must still stop rather than run to its end.
    from flankmind.frontends import cli

    class Interrupted:
        def __del__(self):
            raise KeyboardInterrupt

    ran_on = []

    def command(argv):
        Interrupted()
        time.sleep(5)
        ran_on.append(True)
        return 0

    monkeypatch.setattr(cli, "_main", command)
    hook = sys.unraisablehook
    assert cli.main([]) == 130 and ran_on == []
    assert sys.unraisablehook is hook


def test_ctrl_c_inside_an_extension_import_exits_130(monkeypatch):
    # pybind11 reports a KeyboardInterrupt during a module's initialisation
    # as an ImportError caused by it; any other ImportError still raises.
    from flankmind.frontends import cli

    def interrupted_import(argv):
        try:
            raise KeyboardInterrupt
        except KeyboardInterrupt as stop:
            raise ImportError("initialization failed") from stop

    monkeypatch.setattr(cli, "_main", interrupted_import)
    assert cli.main([]) == 130

    def broken_import(argv):
        raise ImportError("no such module")

    monkeypatch.setattr(cli, "_main", broken_import)
    with pytest.raises(ImportError, match="no such module"):
        cli.main([])
