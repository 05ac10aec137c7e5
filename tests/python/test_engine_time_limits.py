"""Time limits in the endgame, with either engine, and the caller's own timer."""

import signal
import time

import pytest
from positions import random_endgames

from flankmind import MAX_DEPTH, Position, best_moves, iter_rank, iter_think, solve, think

# The solver needs far more than a second here, and a few milliseconds there.
HARD = random_endgames(22, 1, seed=22)[0]
EASY = Position.parse("--X--XO-XXXXXX--OXXXXXX---XXO---XOOOOOO-XOOOOXXXX-OOOXXX-OOOOXXX X")
ENGINES = ["core", "pattern"]


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("limit", [0.3, 1.0])
def test_a_cut_solve_leaves_a_deeper_answer_than_depth_1(engine, limit):
    started = time.monotonic()
    seen = list(iter_think(HARD, MAX_DEPTH, limit, solve_at=22, engine=engine))
    assert time.monotonic() - started <= limit * 1.05 + 0.1
    assert seen[0].depth == 1 and seen[-1].depth > 1 and not seen[-1].exact
    if engine == "core":
        # The plain deepening's depths, each as best_moves has it.
        assert [a.depth for a in seen] == list(range(1, len(seen) + 1))
        assert len(seen) >= 3 and seen[-1] == best_moves(HARD, seen[-1].depth, "core")


@pytest.mark.parametrize("engine", ENGINES)
def test_a_cut_solve_leaves_a_deeper_ranking(engine):
    rankings = list(iter_rank(HARD, MAX_DEPTH, 0.5, solve_at=22, engine=engine))
    # One ranking a depth, deeper each time: a search the time cut is dropped,
    # not handed back at the shallower depth it finished.
    assert [r.depth for r in rankings] == list(range(1, len(rankings) + 1))
    assert len(rankings) > 1 and not rankings[-1].exact
    assert {m.move for m in rankings[-1].moves} == {m.move for m in rankings[0].moves}


@pytest.mark.parametrize("engine", ENGINES)
def test_a_timed_endgame_answers_once_the_solve_is_done(engine):
    started = time.monotonic()
    answer = think(EASY, MAX_DEPTH, time_limit=20.0, solve_at=16, engine=engine)
    assert time.monotonic() - started < 10  # not the whole 20 s
    solution = solve(EASY, all_best=True)
    assert answer.exact and answer.score == solution.score
    assert set(answer.moves) <= set(solution.best)


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("limit", [None, 20.0])
def test_a_ranking_of_the_best_moves_only_proves_one_score(engine, limit):
    *_, exact = iter_rank(EASY, MAX_DEPTH, limit, solve_at=16, all_moves=False, engine=engine)
    everything = solve(EASY, all_moves=True)
    assert exact.exact and exact.moves
    # Only moves of the best score, and fewer nodes than solving every move.
    assert all(m.score == everything.score and m.move in everything.best for m in exact.moves)
    if exact.nodes is not None:
        assert exact.nodes < everything.nodes


def test_the_callers_pending_timer_keeps_its_time_and_its_handler():
    fired = []
    previous = signal.signal(signal.SIGALRM, lambda *_: fired.append(time.monotonic()))
    try:
        signal.setitimer(signal.ITIMER_REAL, 30.0)
        think(Position.start(), MAX_DEPTH, time_limit=0.2, engine="core")
        left, _ = signal.getitimer(signal.ITIMER_REAL)
        assert 25.0 < left < 30.0 and fired == []
        # One that falls due during the search fires then, the search goes on.
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        started = time.monotonic()
        answer = think(Position.start(), MAX_DEPTH, time_limit=0.6, engine="core")
        assert len(fired) == 1 and fired[0] - started < 0.4
        assert time.monotonic() - started >= 0.5 and answer.depth > 1
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize(
    "text, score",
    [
        ("XXX" + "-" * 61 + " O", -64),
        ("O" * 33 + "X" * 31 + " O", 2),
    ],
)
def test_a_finished_game_is_valued_at_its_score(engine, text, score):
    answer = best_moves(Position.parse(text), 3, engine)
    assert (answer.value, answer.score, answer.exact) == (score, score, True)
    assert answer.raw_value == (score if text.endswith("X") else -score)
