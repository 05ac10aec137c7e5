"""`flankmind annotate`: every move of games from move lists, GGF and
WTHOR files, losses that agree with `flankmind solve`, the three output
forms, bad games reported while the rest are annotated, and --resume."""

import csv
import json
import subprocess
import sys

import pytest
from test_rules_records import game_with_pass, random_game

from flankmind.rules.position import Position
from flankmind.rules.records import PASS, GameRecord, to_ggf, write_wthor

GAME = random_game(7)
SHORT = random_game(8, stop=12)


def annotate(*args, timeout=240):
    return subprocess.run(
        [sys.executable, "-m", "flankmind", "annotate", *args],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def solve_all(position):
    out = subprocess.run(
        [sys.executable, "-m", "flankmind", "solve", position, "--all", "--json"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def placed(game):
    return [m for m in game.moves if m != PASS]


@pytest.fixture
def files(tmp_path):
    (tmp_path / "games.wtb").write_bytes(write_wthor([GAME, SHORT]))
    (tmp_path / "games.ggf").write_text(to_ggf(game_with_pass()) + "\n(;GM[Othello]B[A1];)\n")
    (tmp_path / "games.txt").write_text(" ".join(placed(SHORT)) + "\nf5 e6 z9\n")
    return tmp_path


@pytest.mark.parametrize("engine", ["pattern", "core"])
def test_every_move_of_every_readable_game(files, engine):
    paths = [str(files / n) for n in ("games.wtb", "games.ggf", "games.txt")]
    out = annotate(
        *paths, "--json", "--depth", "2", "--solve-at", "8", "--jobs", "3", "--engine", engine
    )
    assert out.returncode == 2
    errors = out.stderr.splitlines()
    assert errors == [
        f"flankmind annotate: {paths[1]}: game 2: GGF: move 1 (a1): a1 is not a "
        "legal move for Black (legal: d3 c4 f5 e6)",
        f"flankmind annotate: {paths[2]}: game 2: move 3: 'z9' is not a square "
        "like f5 or a pass (PA, --)",
    ]
    rows = [json.loads(line) for line in out.stdout.splitlines()]
    games = [r for r in rows if r["type"] == "game"]
    assert [(g["source"], g["game"]) for g in games] == [
        (paths[0], 1),
        (paths[0], 2),
        (paths[1], 1),
        (paths[2], 1),
    ]
    expected = [GAME, SHORT, game_with_pass(), SHORT]
    moves = [r for r in rows if r["type"] == "move"]
    assert len(moves) == sum(len(placed(g)) for g in expected)
    for game, summary in zip(expected, games):
        mine = [
            r for r in moves if (r["source"], r["game"]) == (summary["source"], summary["game"])
        ]
        assert [r["move"] for r in mine] == placed(game)
        assert [r["number"] for r in mine] == list(range(1, len(mine) + 1))
        for row in mine:
            assert (
                row["loss"] == pytest.approx(row["best_value"] - row["value"]) and row["loss"] >= 0
            )
            assert row["exact"] == (Position.parse(row["position"]).empties() <= 8)
            assert Position.parse(row["position"]).side == (1 if row["side"] == "black" else 2)
        for side in ("black", "white"):
            assert summary["loss"][side] == pytest.approx(
                sum(r["loss"] for r in mine if r["side"] == side), abs=0.02
            )
            assert summary["exact_loss"][side] == sum(
                r["loss"] for r in mine if r["side"] == side and r["exact"]
            )
        worst = sorted((r["loss"] for r in mine if r["loss"] > 0), reverse=True)[:3]
        assert [w["loss"] for w in summary["worst"]] == worst
        assert summary["moves"] == len(mine)
        black, white = game.final().score()
        assert summary["discs"] == {"black": black, "white": white}


def test_exact_losses_agree_with_solve(tmp_path):
    path = tmp_path / "game.txt"
    path.write_text(" ".join(placed(GAME)) + "\n")
    out = annotate(str(path), "--json", "--solve-at", "12", "--depth", "1")
    assert out.returncode == 0, out.stderr
    rows = [json.loads(line) for line in out.stdout.splitlines()]
    exact = [r for r in rows if r["type"] == "move" and r["exact"]]
    assert len(exact) >= 5 and any(r["loss"] > 0 for r in exact)
    for row in exact:
        solved = solve_all(row["position"])
        assert row["best_value"] == solved["score"] == solved["moves"][row["best"]]
        assert row["value"] == solved["moves"][row["move"]]
        assert row["loss"] == solved["score"] - solved["moves"][row["move"]]


def test_text_and_csv_forms(files):
    path = str(files / "games.wtb")
    text = annotate(path, "--depth", "2", "--solve-at", "6")
    assert text.returncode == 0, text.stderr
    lines = text.stdout.splitlines()
    assert (
        lines[0] == f"{path}: game 1: Black {GAME.final().score()[0]} - "
        f"White {GAME.final().score()[1]}"
    )
    assert lines[1].startswith("  1. Black f5 ") or lines[1].startswith("  1. Black ")
    assert sum(1 for line in lines if line.startswith("loss: Black ")) == 2
    assert any(line.endswith("(exact)") for line in lines)
    assert any("(heuristic, depth 2)" in line for line in lines)
    table = annotate(path, "--depth", "2", "--solve-at", "6", "--csv")
    rows = list(csv.DictReader(table.stdout.splitlines()))
    assert len(rows) == len(placed(GAME)) + len(placed(SHORT))
    assert [r["move"] for r in rows[: len(placed(GAME))]] == placed(GAME)
    assert {r["exact"] for r in rows} == {"true", "false"}


@pytest.mark.parametrize("form", ["--json", "--csv"])
def test_resume_picks_up_where_a_run_stopped(files, form):
    path = str(files / "games.wtb")
    args = [path, form, "--depth", "2", "--solve-at", "6", "--jobs", "2"]
    whole = annotate(*args)
    assert whole.returncode == 0, whole.stderr
    lines = whole.stdout.splitlines(keepends=True)
    out = files / "out"
    # Stopped inside the first game, with half a line written; then just
    # after the first game's last move, before its summary.
    for cut in (7, len(placed(GAME)) + (1 if form == "--csv" else 0)):
        out.write_text("".join(lines[:cut]) + lines[cut][:9])
        again = annotate(*args, "--resume", str(out))
        assert again.returncode == 0, again.stderr
        assert out.read_text() == whole.stdout
    other = annotate(str(files / "games.txt"), form, "--resume", str(out))
    assert other.returncode == 2 and "does not belong to this run" in other.stderr


@pytest.mark.parametrize(
    "written, resumed, why",
    [
        ([], ["--depth", "3"], "depth 2, where this run searches 3"),
        ([], ["--solve-at", "8"], "heuristic at 8 empty squares, within --solve-at 8"),
        (["--solve-at", "8"], [], "exact at 8 empty squares, beyond --solve-at 6"),
        (["--engine", "core"], [], "the core engine's values"),
    ],
)
def test_resume_refuses_lines_of_other_options(files, written, resumed, why):
    path = str(files / "games.wtb")
    base = {"--depth": "2", "--solve-at": "6"}

    def args(options):
        given = base | dict(zip(options[::2], options[1::2]))
        return [path, "--json", "--jobs", "2", *(w for pair in given.items() for w in pair)]

    whole = annotate(*args(written))
    assert whole.returncode == 0, whole.stderr
    out = files / "out"
    out.write_text(whole.stdout)
    again = annotate(*args(resumed), "--resume", str(out))
    assert again.returncode == 2 and "does not belong to this run" in again.stderr
    assert f"({why})" in again.stderr
    assert out.read_text() == whole.stdout


def test_text_form_does_not_resume(files, tmp_path):
    out = annotate(str(files / "games.wtb"), "--resume", str(tmp_path / "out"))
    assert out.returncode == 2 and "--resume needs" in out.stderr


def test_a_game_from_another_start(tmp_path):
    start = Position.start().play("f5").play("d6")
    game = GameRecord(start, ("c3", "d3", "c4"))
    path = tmp_path / "g.ggf"
    path.write_text(to_ggf(game))
    out = annotate(str(path), "--json", "--depth", "2")
    rows = [json.loads(line) for line in out.stdout.splitlines()]
    assert [r["position"] for r in rows[:3]] == [p.to_string() for p, _ in game.plies()]
