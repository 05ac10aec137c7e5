"""The pattern engine behind the package's searches: the default engine,
the core one by name, levels, and where the weights come from."""

import json
import os
import subprocess
import sys

import pytest
from positions import WHITE_PASSES, random_endgames

import flankmind
from flankmind import Position, best_moves, iter_rank, iter_think, rank_moves, think
from flankmind.engine import pattern

MIDGAME = Position.start().play("f5").play("d6").play("c3").play("d3").play("c4")
ENDGAME = Position.parse("XXX-XXXOOXXXXXOOOOXOXOOOOOXOOXOOOOXXOXOOOOXOXXOO-OOO-XOO-O------ X")


def test_the_pattern_engine_is_the_default_and_core_stays_by_name():
    default = best_moves(MIDGAME, 4)
    assert default.engine == "pattern" and default.discs == default.value
    assert default == best_moves(MIDGAME, 4, engine="pattern")
    core = best_moves(MIDGAME, 4, engine="core")
    assert core.engine == "core" and core.discs == flankmind.disc_value(core.value)
    with pytest.raises(ValueError, match="engine must be one of pattern, core"):
        best_moves(MIDGAME, 4, engine="edax")


def test_values_are_whole_discs_from_the_mover_and_black():
    for position in (MIDGAME, MIDGAME.play("f4")):
        a = best_moves(position, 5)
        assert a.value == int(a.value) and -64 <= a.value <= 64
        assert a.raw_value == (a.value if position.side == flankmind.BLACK else -a.value)
        assert a.describe() == f"heuristic {a.value:+.0f} discs"


def test_ranking_agrees_with_the_best_move():
    ranked = rank_moves(MIDGAME, 4)
    assert {r.move for r in ranked} == {flankmind.square_name(s) for s in MIDGAME.legal_moves()}
    best = best_moves(MIDGAME, 4)
    assert ranked[0].value == best.value
    assert best.best in {r.move for r in ranked if r.value == best.value}
    assert [r.discs for r in ranked] == sorted((r.discs for r in ranked), reverse=True)


def test_deepening_yields_each_depth_then_the_solution():
    depths = [a.depth for a in iter_think(MIDGAME, 5)]
    assert depths == [1, 2, 3, 4, 5]
    steps = list(iter_think(ENDGAME, 60, solve_at=18))
    assert steps[0].depth == 1 and steps[-1].exact
    assert steps[-1].score == flankmind.solve(ENDGAME).score
    rankings = list(iter_rank(ENDGAME, 60, solve_at=18))
    assert rankings[-1].exact and rankings[-1].nodes
    solution = flankmind.solve(ENDGAME, all_moves=True)
    assert {r.move: r.score for r in rankings[-1].moves} == solution.moves


@pytest.mark.parametrize("time_limit", [None, 30])
@pytest.mark.parametrize("position", [ENDGAME, Position.parse(WHITE_PASSES)])
def test_a_solved_ranking_is_the_pattern_engines_timed_or_not(position, time_limit):
    *_, last = iter_rank(position, 60, time_limit=time_limit, solve_at=18)
    assert last.exact and {r.engine for r in last.moves} == {"pattern"}
    solution = flankmind.solve(position, all_moves=True)
    scores = solution.moves or {"PA": solution.score}
    assert {r.move: r.score for r in last.moves} == scores


# Two moves tie for the exact score: b8 and e8, a loss by 6.
TIED = Position.parse("OXXXXXXXOXOXOOOXOOOXXXOXOXOXXXOXOOXXXXOXOOOXOXOX--XXXXX------X-X O")


def test_an_exact_answer_lists_every_best_move_with_or_without_a_time():
    want = flankmind.solve(TIED, all_best=True)
    assert (want.score, want.best) == (-6, ("b8", "e8"))
    answers = {
        "deepening": list(iter_think(TIED, 60, solve_at=18))[-1],
        # Solved beside the deepening, in a process of its own.
        "deepening with a time": list(iter_think(TIED, 60, 30, solve_at=18))[-1],
        "one timed search": think(TIED, 60, time_limit=30, solve_at=18),
    }
    for how, answer in answers.items():
        assert answer.exact and answer.score == -6, how
        assert answer.moves == want.best, how


# White's only move, c1, takes black's last disc.
ONLY_MOVE_ENDS = Position.parse("OX" + "-" * 62 + " O")


def test_a_position_whose_every_move_ends_the_game_is_exact_at_any_depth():
    answers = {
        "fixed depth": best_moves(ONLY_MOVE_ENDS, 2),
        "deepening": list(iter_think(ONLY_MOVE_ENDS, 3))[-1],
        "timed": think(ONLY_MOVE_ENDS, 4, time_limit=30),
    }
    for how, answer in answers.items():
        assert (answer.moves, answer.exact, answer.score) == (("c1",), True, 64), how
        assert answer.describe() == "exact: win by 64", how
    ranked = rank_moves(ONLY_MOVE_ENDS, 2)
    assert [(r.move, r.exact, r.score) for r in ranked] == [("c1", True, 64)]


def follow(position, line):
    for move in line:
        position = position.pass_turn() if move == "PA" else position.play(move)
    return position


@pytest.mark.parametrize("empties", [14, 30, 44])
def test_the_line_is_played_out_to_the_leaf_whose_evaluation_is_the_value(empties):
    for position in random_endgames(empties, 4, seed=empties):
        for depth in (3, 6):
            found = best_moves(position, depth)
            assert found.pv[0] == found.best
            leaf = follow(position, found.pv)  # raises on an illegal move or pass
            assert sum(m != "PA" for m in found.pv) == depth
            seen_by_root = 1 if leaf.side == position.side else -1
            assert seen_by_root * pattern.evaluate(leaf) == found.value, (position, found.pv)


def test_the_line_of_a_side_that_must_pass_starts_with_the_pass():
    position = Position.parse(WHITE_PASSES)
    found = best_moves(position, 4)
    assert found.moves == () and found.pv[0] == "PA"
    follow(position, found.pv)
    run = subprocess.run(
        [sys.executable, "-m", "flankmind", "analyze", WHITE_PASSES, "--depth", "3", "--json"],
        capture_output=True,
        text=True,
        check=True,
    )
    rows = [json.loads(line) for line in run.stdout.splitlines()]
    assert [r["pv"][0] for r in rows] == ["PA"] * 3
    assert rows[-1]["pv"] == list(best_moves(position, 3).pv)


def test_threads_give_the_depths_value_and_take_the_pattern_engine_only():
    one = best_moves(MIDGAME, 8)
    many = best_moves(MIDGAME, 8, threads=4)
    assert many.value == one.value and many.depth == 8
    assert many.best in {r.move for r in rank_moves(MIDGAME, 8) if r.value == one.value}
    assert [a.value for a in iter_think(MIDGAME, 6, threads=3)] == [
        a.value for a in iter_think(MIDGAME, 6)
    ]
    assert rank_moves(MIDGAME, 6, threads=3) == rank_moves(MIDGAME, 6)
    assert list(iter_rank(MIDGAME, 5, threads=2)) == list(iter_rank(MIDGAME, 5))
    # With a time limit the solve runs beside the deepening, on the threads too.
    timed = list(iter_think(ENDGAME, 60, time_limit=30, solve_at=18, threads=3))
    assert timed[-1].exact and timed[-1].score == flankmind.solve(ENDGAME).score
    ranked = list(iter_rank(ENDGAME, 60, time_limit=30, solve_at=18, threads=3))
    solution = flankmind.solve(ENDGAME, all_moves=True)
    assert {r.move: r.score for r in ranked[-1].moves} == solution.moves
    for call in (
        lambda: best_moves(MIDGAME, 4, engine="core", threads=2),
        lambda: think(MIDGAME, 4, engine="core", threads=2),
        lambda: best_moves(MIDGAME, 4, threads=0),
        lambda: rank_moves(MIDGAME, 4, engine="core", threads=2),
        lambda: iter_rank(MIDGAME, 4, engine="core", threads=2),
    ):
        with pytest.raises(ValueError, match="threads"):
            call()
    refused = run("best", str(MIDGAME), "--engine", "core", "--threads", "2")
    assert refused.returncode == 2
    assert refused.stderr == "flankmind: error: --threads: the core engine searches on one thread\n"
    out = json.loads(run("best", str(MIDGAME), "--depth", "8", "--threads", "4", "--json").stdout)
    assert out["discs"] == one.value and out["depth"] == 8


def test_a_time_limit_bounds_the_search():
    a = think(Position.start(), 60, time_limit=0.3)
    assert 2 <= a.depth < 60 and a.seconds < 1.5


@pytest.mark.parametrize("level, depth, solve_at", [(1, 1, 9), (10, 10, 18), (30, 30, 22)])
def test_levels_give_a_depth_and_a_solve_horizon(level, depth, solve_at):
    assert pattern.level_limits(level) == (depth, solve_at)


@pytest.mark.parametrize("level", [0, 31])
def test_levels_out_of_range_are_refused(level):
    with pytest.raises(ValueError, match="level must be between 1 and 30"):
        pattern.level_limits(level)


def run(*args, env=None):
    return subprocess.run(
        [sys.executable, "-m", "flankmind", *args],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )


def test_engine_core_gives_the_core_answers_and_level_sets_the_depth():
    core = json.loads(
        run("best", str(MIDGAME), "--depth", "4", "--json", "--engine", "core").stdout
    )
    expected = best_moves(MIDGAME, 4, engine="core")
    assert core["moves"] == list(expected.moves) and core["value"] == expected.value
    new = json.loads(run("best", str(MIDGAME), "--level", "5", "--json").stdout)
    assert new["depth"] == 5 and new["discs"] == best_moves(MIDGAME, 5).value
    assert set(new) == set(core)  # the same keys


def test_a_damaged_weight_file_is_a_clear_error(tmp_path):
    bad = tmp_path / "bad.weights"
    bad.write_bytes(pattern.weights_file().read_bytes()[:1000])
    env = dict(os.environ, FLANKMIND_WEIGHTS=str(bad))
    out = run("best", "start", "--depth", "3", env=env)
    assert out.returncode != 0
    assert "truncated in the weights" in out.stderr and str(bad) in out.stderr
    assert "Traceback" not in out.stderr
    # The core engine does not need the weights.
    assert run("best", "start", "--depth", "3", "--engine", "core", env=env).returncode == 0
