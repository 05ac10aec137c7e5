"""The batch runner: input order whatever the finishing order, every job
once, workers stopped; and move reviews that agree with the solver and
with each move's own search."""

import random

import pytest

from flankmind.engine import batch
from flankmind.engine.search import best_moves, rank_moves
from flankmind.engine.solve import solve
from flankmind.rules.position import Position, square_name


def seeded_positions(empties, count, seed):
    rng = random.Random(seed)
    out = []
    while len(out) < count:
        p = Position.start()
        while p.empties() > empties and not p.is_game_over():
            p = p.pass_turn() if p.must_pass() else p.play(rng.choice(p.legal_moves()))
        if p.empties() == empties and p.has_moves():
            out.append(p)
    return out


class Shuffled:
    """A backend that finishes its jobs in a seeded random order."""

    def __init__(self, slots, seed):
        self.slots = slots
        self.rng = random.Random(seed)
        self.running = []
        self.submitted = []
        self.closed = False

    def submit(self, index, job):
        assert len(self.running) < 4 * max(self.slots, 16)
        self.submitted.append(index)
        self.running.append((index, job))

    def next_done(self):
        index, job = self.running.pop(self.rng.randrange(len(self.running)))
        return index, f"done {job}"

    def close(self):
        self.closed = True


@pytest.mark.parametrize("slots, count", [(1, 0), (1, 5), (3, 200), (40, 1000)])
def test_results_come_in_input_order_once_each(slots, count):
    where = Shuffled(slots, seed=count)
    finished = []
    jobs = [(i * 2, f"job {i}") for i in range(count)]
    out = list(batch.run(iter(jobs), where, on_done=lambda: finished.append(1)))
    assert out == [(i, f"done {job}") for i, job in jobs]
    assert sorted(where.submitted) == [i for i, _ in jobs] and len(finished) == count
    assert where.closed


def test_stopping_early_closes_the_backend():
    where = Shuffled(2, seed=1)
    results = batch.run(((i, i) for i in range(100)), where)
    assert next(results) == (0, "done 0")
    results.close()
    assert where.closed


def test_local_workers_match_solving_here():
    positions = seeded_positions(12, 12, seed=5)
    jobs = [batch.SolveJob(p.to_string(), all_moves=i % 2 == 1) for i, p in enumerate(positions)]
    out = list(batch.run(enumerate(jobs), batch.LocalWorkers(3)))
    assert [i for i, _ in out] == list(range(len(jobs)))
    for (_, got), job in zip(out, jobs):
        here = solve(Position.parse(job.position), all_moves=job.all_moves)
        assert (got.score, got.best, got.moves) == (here.score, here.best, here.moves)


def test_a_failing_job_stops_the_run():
    jobs = [(0, batch.SolveJob(Position.start().to_string())), (1, batch.SolveJob("nonsense"))]
    with pytest.raises(batch.JobFailed, match="job 2: ValueError: position string"):
        list(batch.run(iter(jobs[1:]), batch.LocalWorkers(1)))


def _moves_to_review(count, empties, seed):
    """Positions with, for each, its worst move and its best one."""
    cases = []
    for position in seeded_positions(empties, count, seed):
        ranked = solve(position, all_moves=True).moves
        cases += [(position, max(ranked, key=ranked.get)), (position, min(ranked, key=ranked.get))]
    return cases


@pytest.mark.parametrize("position, move", _moves_to_review(6, 10, seed=3))
def test_exact_review_agrees_with_solving_every_move(position, move):
    review = batch.review_move(position, move, depth=4, solve_at=10)
    every = solve(position, all_moves=True)
    assert review.exact and review.depth == position.empties()
    assert review.best_value == every.score == every.moves[review.best]
    assert review.value == every.moves[move]
    assert review.loss == every.score - every.moves[move] >= 0


@pytest.mark.parametrize("depth", [1, 2, 3])
def test_core_review_agrees_with_each_moves_own_search(depth):
    for position in seeded_positions(40, 4, seed=depth):
        ranked = rank_moves(position, depth, engine="core")
        for entry in ranked[:1] + ranked[-2:]:
            review = batch.review_move(position, entry.move, depth, engine="core")
            assert not review.exact and review.depth == depth
            assert review.value == pytest.approx(entry.discs)
            assert review.best_value == pytest.approx(ranked[0].discs)
            assert review.loss >= 0


@pytest.mark.parametrize("depth", [2, 3, 4])
def test_pattern_review_agrees_with_the_searches_of_the_position_and_the_child(depth):
    for position in seeded_positions(40, 4, seed=depth):
        best = best_moves(position, depth, engine="pattern")
        for square in position.legal_moves()[:4]:
            move = square_name(square)
            review = batch.review_move(position, move, depth, engine="pattern")
            child = best_moves(position.play(move), depth - 1, engine="pattern")
            assert not review.exact and review.depth == depth
            assert review.best_value == best.discs
            # The best move named ties the best value (another tie may be named).
            tie = best_moves(position.play(review.best), depth - 1, engine="pattern")
            assert 0 - tie.discs == best.discs
            assert review.value == 0 - child.discs
            assert review.loss >= 0


@pytest.mark.parametrize("engine", ["pattern", "core"])
def test_timed_review_reports_the_depth_reached(engine):
    (position,) = seeded_positions(36, 1, seed=8)
    move = square_name(position.legal_moves()[0])
    review = batch.review_move(position, move, 60, seconds=0.3, engine=engine)
    assert 1 <= review.depth < 36 and review.loss >= 0


def test_a_timed_review_does_not_pay_for_building_the_engine(monkeypatch):
    # A worker's first move: the engine is built, the weights loaded, here
    # made slower than the whole time for the move.
    import threading
    import time

    from flankmind.engine import pattern

    build = pattern._engine.Engine

    def slow_build(*args):
        time.sleep(0.5)
        return build(*args)

    monkeypatch.setattr(pattern, "_local", threading.local())
    monkeypatch.setattr(pattern._engine, "Engine", slow_build)
    (position,) = seeded_positions(36, 1, seed=8)
    move = square_name(position.legal_moves()[0])
    review = batch.review_move(position, move, 60, seconds=0.25, engine="pattern")
    assert review.depth > 1
