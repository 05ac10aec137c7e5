"""Time limits in the endgame and the caller's own timer."""

import signal
import time

import pytest
from positions import random_endgames

from flankmind import MAX_DEPTH, Position, best_moves, iter_rank, iter_think, solve, think

# The solver needs far more than a second here, and a few milliseconds there.
HARD = random_endgames(22, 1, seed=22)[0]
EASY = Position.parse("--X--XO-XXXXXX--OXXXXXX---XXO---XOOOOOO-XOOOOXXXX-OOOXXX-OOOOXXX X")


@pytest.mark.parametrize("limit", [0.3, 1.0])
def test_a_cut_solve_leaves_the_deepest_finished_depth(limit):
    seen = list(iter_think(HARD, MAX_DEPTH, limit, solve_at=22))
    assert [a.depth for a in seen] == list(range(1, len(seen) + 1))
    assert len(seen) >= 3 and not seen[-1].exact
    assert seen[-1] == best_moves(HARD, seen[-1].depth)


def test_a_cut_solve_leaves_the_deepest_ranking():
    rankings = list(iter_rank(HARD, MAX_DEPTH, 0.5, solve_at=22))
    assert [r.depth for r in rankings] == list(range(1, len(rankings) + 1))
    assert len(rankings) >= 2 and not rankings[-1].exact


def test_a_timed_endgame_answers_once_the_solve_is_done():
    started = time.monotonic()
    answer = think(EASY, MAX_DEPTH, time_limit=20.0, solve_at=16)
    assert time.monotonic() - started < 10  # not the whole 20 s
    solution = solve(EASY)
    assert answer.exact and (answer.score, answer.moves) == (solution.score, solution.best)


@pytest.mark.parametrize("limit", [None, 20.0])
def test_a_ranking_of_the_best_moves_only_proves_one_score(limit):
    *_, exact = iter_rank(EASY, MAX_DEPTH, limit, solve_at=16, all_moves=False)
    solution = solve(EASY)
    assert exact.exact and exact.nodes == solution.nodes
    assert [(m.move, m.score) for m in exact.moves] == [(b, solution.score) for b in solution.best]


def test_the_callers_pending_timer_keeps_its_time_and_its_handler():
    fired = []
    previous = signal.signal(signal.SIGALRM, lambda *_: fired.append(time.monotonic()))
    try:
        signal.setitimer(signal.ITIMER_REAL, 30.0)
        think(Position.start(), MAX_DEPTH, time_limit=0.2)
        left, _ = signal.getitimer(signal.ITIMER_REAL)
        assert 25.0 < left < 30.0 and fired == []
        # One that falls due during the search fires then, the search goes on.
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        started = time.monotonic()
        answer = think(Position.start(), MAX_DEPTH, time_limit=0.6)
        assert len(fired) == 1 and fired[0] - started < 0.4
        assert time.monotonic() - started >= 0.5 and answer.depth > 1
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize(
    "text, score",
    [
        ("XXX" + "-" * 61 + " O", -64),
        ("O" * 33 + "X" * 31 + " O", 2),
    ],
)
def test_a_finished_game_is_valued_at_its_score(text, score):
    answer = best_moves(Position.parse(text), 3)
    assert (answer.value, answer.score, answer.exact) == (score, score, True)
    assert answer.raw_value == (score if text.endswith("X") else -score)
