"""Many Python threads sharing the module: searches and init() interleaved.

Which answers may be compared across threads: every root below has the same
disc count and side to move within its group and is searched to the same
depth, so a position with k discs is only ever searched with one remaining
depth, whoever searched it. Whatever the other threads left in the table is
then a sound bound for this search, and a full-window search returns the
value it returns on an empty table. The move list may legitimately differ
(a child cut off at a bound equal to the best value joins the tie list), so
for it only legality and distinctness are checked. The two groups never
share a (position, side) pair, see group_roots.
"""

import math
import random
import sys
import threading

import model
import pytest

INF = math.inf


def positions_after(plies):
    found = []

    def walk(board, mover, left):
        if left == 0:
            found.append([row[:] for row in board])
            return
        for col, row in model.legal_moves(board, mover):
            child = [r[:] for r in board]
            model.apply_move(child, mover, col, row)
            walk(child, model.opponent(mover), left - 1)

    walk(model.start_board(), 1, plies)
    return found


def group_roots():
    # 6 discs with side 1 to move (side 1 moves at even disc counts below
    # them), and 5 discs with side 1 to move again (side 1 at odd counts).
    return [(b, 1, 3) for b in positions_after(2)] + [(b, 1, 2) for b in positions_after(1)]


@pytest.fixture(scope="module")
def roots_and_values():
    import _flankmind

    roots = group_roots()
    values = []
    for board, side, depth in roots:
        _flankmind.init()
        values.append(_flankmind.minimax_moves(board, side, depth, -INF, INF)["val"])
    return roots, values


@pytest.fixture
def fast_switching():
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(before)


def test_threads_mixing_searches_and_init_agree_with_one_thread(
    fm, roots_and_values, fast_switching
):
    roots, values = roots_and_values
    problems = []
    counts = {"searches": 0, "inits": 0}
    count_lock = threading.Lock()

    def worker(seed):
        rng = random.Random(seed)
        try:
            for _ in range(400):
                if rng.random() < 0.15:
                    assert fm.init() is None
                    with count_lock:
                        counts["inits"] += 1
                    continue
                i = rng.randrange(len(roots))
                board, side, depth = roots[i]
                got = fm.minimax_moves(board, side, depth, -INF, INF)
                legal = set(model.legal_moves(board, side))
                if got["val"] != values[i]:
                    problems.append(("value", i, got, values[i]))
                if (
                    not got["moves"]
                    or len(set(got["moves"])) != len(got["moves"])
                    or not set(got["moves"]) <= legal
                ):
                    problems.append(("moves", i, got))
                with count_lock:
                    counts["searches"] += 1
        except BaseException as error:  # reported below, not lost in the thread
            problems.append(("raised", repr(error)))

    threads = [threading.Thread(target=worker, args=(seed,), daemon=True) for seed in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in threads), "deadlock: threads still running"
    assert problems == []
    assert counts["searches"] > 2000 and counts["inits"] > 300


def test_threads_searching_one_position_on_one_table_get_one_answer(fm, fast_switching):
    # A full-window search from the start position at depth 6: with the
    # table shared and never cleared, every repeat is answered from the root
    # entry, so all threads see exactly the first answer.
    start = model.start_board()
    expected = model.Engine().minimax_moves(start, 2, 6, -INF, INF)
    results = []

    def worker():
        for _ in range(20):
            results.append(fm.minimax_moves(start, 2, 6, -INF, INF))

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in threads)
    assert len(results) == 120
    assert all(r == expected for r in results)
