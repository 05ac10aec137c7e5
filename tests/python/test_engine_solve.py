"""The exact endgame solver against a slow reference search, on random
endgames and on positions whose scores are worked out by hand."""

import os
import signal
import subprocess
import sys
import threading
import time

import endgame_reference as ref
import pytest

from flankmind import Position, Solution, _endgame, solve
from flankmind.engine.solve import masks


def name(square):
    return "abcdefgh"[square % 8] + str(square // 8 + 1)


def expected(board, side):
    ref.score.cache_clear()
    scores = ref.move_scores(board, side)
    value = ref.score(board, side)
    best = tuple(name(s) for s in sorted(scores) if scores[s] == value)
    return value, best, {name(s): v for s, v in scores.items()}


def random_set(seed, sizes, per_size):
    return [p for n in sizes for p in ref.random_positions(seed * 100 + n, n, per_size)]


SMALL = random_set(1, range(0, 9), 25) + ref.early_ends(1, 10, 8)


def test_the_random_set_covers_passes_and_early_ends():
    kinds = {"pass": 0, "over_with_empties": 0, "over_full": 0}
    for board, side in SMALL:
        if not ref.legal_moves(board, side):
            if ref.legal_moves(board, ref.other(side)):
                kinds["pass"] += 1
            elif "-" in board:
                kinds["over_with_empties"] += 1
            else:
                kinds["over_full"] += 1
    assert all(kinds.values()), kinds


@pytest.fixture(scope="module")
def small_expected():
    return [expected(board, side) for board, side in SMALL]


@pytest.mark.parametrize("mode", ["best", "all_best", "all_moves"])
def test_random_endgames_match_the_reference(mode, small_expected):
    all_moves, all_best = mode == "all_moves", mode == "all_best"
    for (board, side), (value, best, scores) in zip(SMALL, small_expected):
        got = solve(f"{board} {side}", all_moves=all_moves, threads=1, all_best=all_best)
        assert got.score == value, (board, side)
        if mode == "best":
            # One move reaching the score; none when the side must pass.
            assert len(got.best) == min(1, len(best)) and set(got.best) <= set(best)
        else:
            assert got.best == best, (board, side)
        assert got.moves == (scores if all_moves else {}), (board, side)
        assert got.nodes >= 1


def test_the_line_is_perfect_play_to_the_end():
    # Every move of it reaches its position's exact score, a pass only when
    # forced, and it stops where the game does.
    for board, side in SMALL + random_set(2, (9, 10), 3):
        line = solve(f"{board} {side}", threads=1, line=True).line
        for move in line:
            moves = ref.legal_moves(board, side)
            if move == "PA":
                assert not moves and ref.legal_moves(board, ref.other(side)), (board, side)
            else:
                scores = ref.move_scores(board, side)
                square = next(s for s in moves if name(s) == move)
                assert scores[square] == ref.score(board, side), (board, side, move)
                board = ref.play(board, side, square)
            side = ref.other(side)
        assert not ref.legal_moves(board, side) and not ref.legal_moves(board, ref.other(side))
    ref.score.cache_clear()


def test_the_line_starts_with_the_best_move_and_is_only_given_when_asked():
    board, side = random_set(3, (12,), 1)[0]
    plain, lined = solve(f"{board} {side}"), solve(f"{board} {side}", line=True)
    assert plain.line == () and lined.line[0] == lined.best[0]
    assert (lined.score, lined.best) == (plain.score, plain.best)
    assert lined.nodes > plain.nodes
    with pytest.raises(TypeError, match="line must be a bool"):
        solve(f"{board} {side}", line=1)


@pytest.mark.slow
def test_random_endgames_of_9_and_10_empties_match_the_reference():
    for board, side in random_set(2, (9, 10), 3):
        value, best, scores = expected(board, side)
        got = solve(f"{board} {side}", all_moves=True, threads=2)
        assert (got.score, got.best, got.moves) == (value, best, scores), (board, side)


# Scores worked out by hand. Each board string lists a1..h8.
FULL_BLACK_40 = "X" * 40 + "O" * 24
HAND = [
    # A full board: the disc difference, whoever is to move.
    (FULL_BLACK_40 + " X", 16, ()),
    (FULL_BLACK_40 + " O", -16, ()),
    # Only black discs: nobody can move, the 61 empties go to black.
    ("XXX" + "-" * 61 + " O", -64, ()),
    # Equal discs, nobody can move: a draw however many squares are empty.
    ("X" + "-" * 62 + "O" + " X", 0, ()),
    # a1 empty, b1..h1 white, the rest black: a1 flips nothing for either
    # side, so the game ends 56-7 and the empty a1 goes to black.
    ("-" + "O" * 7 + "X" * 56 + " X", 50, ()),
    # a1 empty, b1 white, c1 black, the rest black: black a1 flips b1,
    # 64-0.
    ("-OX" + "X" * 61 + " X", 64, ("a1",)),
    # The same board with white to move: white cannot move and passes,
    # then black plays a1.
    ("-OX" + "X" * 61 + " O", -64, ()),
]


@pytest.mark.parametrize("text,score,best", HAND)
def test_hand_worked_positions(text, score, best):
    got = solve(text, all_moves=True, threads=1)
    assert (got.score, got.best) == (score, best)
    assert got.moves == dict.fromkeys(best, score)
    board, side = text.split()
    assert ref.score(board, side) == score


def test_a_published_fourteen_empties_endgame():
    # A widely published test position (the first of the FFO set): black
    # wins by 18 with g8; the other scores agree with the reference search.
    text = "--XXXXX--OOOXX-O-OOOXXOX-OXOXOXXOXXXOXXX--XOXOXX-XXXOOO--OOOOO-- X"
    got = solve(text, all_moves=True, threads=4)
    assert got.score == 18 and got.best == ("g8",)
    assert got.moves == {
        "g8": 18,
        "h1": 12,
        "a2": 6,
        "h7": 6,
        "a3": 4,
        "b1": -4,
        "a4": -22,
        "g2": -24,
    }
    assert list(got.moves.values()) == sorted(got.moves.values(), reverse=True)


def test_pass_positions_are_solved_through_the_pass():
    passes = [
        (b, s) for b, s in SMALL if not ref.legal_moves(b, s) and ref.legal_moves(b, ref.other(s))
    ]
    assert passes
    for board, side in passes:
        got = solve(f"{board} {side}", all_moves=True)
        assert got.best == () and got.moves == {}
        assert got.score == -solve(f"{board} {ref.other(side)}").score == ref.score(board, side)


def test_results_do_not_depend_on_the_thread_count():
    # The node count does: the threads share the tree out through the table.
    # From 20 empties up a solve runs on the threads it is given.
    positions = random_set(3, (12, 20), 1)
    for board, side in positions:
        runs = [solve(f"{board} {side}", all_moves=True, threads=t) for t in (1, 16)]
        assert len({(r.score, r.best, tuple(r.moves.items())) for r in runs}) == 1
        for t in (1, 3, 16):
            ties = solve(f"{board} {side}", threads=t, all_best=True)
            assert (ties.score, ties.best) == (runs[0].score, runs[0].best)
            one = solve(f"{board} {side}", threads=t)
            assert one.score == runs[0].score and len(one.best) == 1
            assert one.best[0] in runs[0].best


def test_best_only_agrees_with_every_move_solved():
    for board, side in random_set(4, (12, 16), 3):
        full = solve(f"{board} {side}", all_moves=True)
        ties = solve(f"{board} {side}", all_best=True)
        assert (ties.score, ties.best) == (full.score, full.best)
        short = solve(f"{board} {side}")
        assert short.score == full.score and len(short.best) == 1 and short.best[0] in full.best
        assert short.moves == ties.moves == {}


def test_the_weights_guide_the_solve_and_never_change_its_result(tmp_path):
    # The pattern engine's weights guess each score; the proof is the same.
    from flankmind.engine.solve import guide_weights

    path = guide_weights()
    assert path is not None
    for board, side in random_set(8, (14, 17), 2):
        own, opp = masks(Position.parse(f"{board} {side}"))
        for all_best in (False, True):
            plain = _endgame.solve(own, opp, False, 1, all_best=all_best)
            guided = _endgame.solve(own, opp, False, 1, all_best=all_best, weights=path)
            assert guided[:2] == plain[:2]
            assert guided[3] != plain[3]  # it did guide: another node count
    bad = tmp_path / "bad.weights"
    bad.write_bytes(b"FMKEVAL\n" + b"\0" * 40)
    for wrong in (str(bad), str(tmp_path / "missing.weights")):
        with pytest.raises(ValueError, match="weight"):
            _endgame.solve(own, opp, False, 1, weights=wrong)
    # A bad file is not kept: the good one works again after it.
    assert _endgame.solve(own, opp, False, 1, weights=path)[:2] == plain[:2]


def test_repeated_solves_are_identical():
    text = "--XXXXX--OOOXX-O-OOOXXOX-OXOXOXXOXXXOXXX--XOXOXX-XXXOOO--OOOOO-- X"
    first = solve(text, threads=1)
    solve(f"{SMALL[-1][0]} {SMALL[-1][1]}", all_moves=True)  # other work in between
    again = solve(text, threads=1)
    assert (first.score, first.best, first.nodes) == (again.score, again.best, again.nodes)


def test_position_objects_and_strings_are_the_same():
    board, side = SMALL[-1]
    text = f"{board} {side}"
    assert solve(Position.parse(text)).score == solve(text).score


@pytest.mark.parametrize(
    "args,error",
    [
        ((42,), TypeError),
        ((b"x" * 65,), TypeError),
        (("not a position",), ValueError),
        (("-" * 64 + " Z",), ValueError),
        ((Position.start(), "yes"), TypeError),
        ((Position.start(), False, 0), ValueError),
        ((Position.start(), False, 1.5), TypeError),
        ((Position.start(), False, 2**31), ValueError),
        ((Position.start(), False, 257), ValueError),
    ],
)
def test_bad_arguments(args, error):
    with pytest.raises(error):
        solve(*args)


def test_extension_refuses_overlapping_and_oversized_masks():
    with pytest.raises(ValueError, match="overlap"):
        _endgame.solve(1, 3, False, 1)
    with pytest.raises(TypeError):
        _endgame.solve(1 << 64, 0, False, 1)
    with pytest.raises(ValueError, match="threads"):
        _endgame.solve(1, 2, False, 0)


@pytest.mark.parametrize("threads", [0, -1, 1025, 2**31, 10**20])
def test_a_thread_count_out_of_range_is_refused_before_the_extension(threads):
    with pytest.raises(ValueError, match=r"threads must be (at least 1|at most 256)"):
        solve(Position.start(), threads=threads)


def test_masks_are_side_to_move_first():
    start = Position.start()
    own, opp = masks(start)  # black: d5 and e4
    assert own == (1 << 35) | (1 << 28) and opp == (1 << 27) | (1 << 36)
    assert masks(Position(start.board, 2)) == (opp, own)


def test_solution_fields():
    got = solve(Position.start().to_string().replace("-", "X", 60), all_moves=True)
    assert isinstance(got, Solution)
    assert isinstance(got.score, int) and isinstance(got.nodes, int)
    assert isinstance(got.seconds, float) and got.seconds >= 0


def test_calls_from_several_threads():
    positions = random_set(5, (10, 12), 4)
    want = [solve(f"{b} {s}", all_moves=True, threads=1) for b, s in positions]
    results = {}

    def worker(k):
        results[k] = [solve(f"{b} {s}", all_moves=True, threads=2) for b, s in positions]

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in range(4):
        assert [(r.score, r.moves, r.nodes) for r in results[k]] == [
            (r.score, r.moves, r.nodes) for r in want
        ]


# A 30-empties position after eight plies from the start: far out of reach.
LONG = "".join(
    str(
        Position.start()
        .play("f5")
        .play("d6")
        .play("c3")
        .play("d3")
        .play("c4")
        .play("f4")
        .play("c5")
        .play("b3")
    )
)

CHILD = """
import signal, sys
from flankmind import solve
# A shell that started the tests in the background may have left SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
print("solving", flush=True)
try:
    solve(sys.argv[1], all_moves=True, threads=int(sys.argv[2]))
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(0)
print("finished", flush=True)
"""


# Thirty empties from a seeded random game: minutes on every core.
THIRTY = "{} {}".format(*ref.random_positions(30, 30, 1)[0])


@pytest.mark.slow
@pytest.mark.parametrize("threads,position", [(1, LONG), (4, LONG), (16, THIRTY)])
def test_ctrl_c_stops_a_long_solve(threads, position):
    with subprocess.Popen(
        [sys.executable, "-c", CHILD, position, str(threads)], stdout=subprocess.PIPE, text=True
    ) as proc:
        try:
            assert proc.stdout.readline() == "solving\n"
            time.sleep(1.0)  # well inside the solve
            sent = time.monotonic()
            os.kill(proc.pid, signal.SIGINT)
            line = proc.stdout.readline()
            took = time.monotonic() - sent
        finally:
            proc.kill()
    assert line == "interrupted\n"
    assert took < 0.5


@pytest.mark.slow
def test_stub_matches_the_extension():
    out = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "flankmind._endgame"],
        capture_output=True,
        text=True,
    )
    assert out.returncode == 0, out.stdout + out.stderr


# The solver's signature: its node counts on the benchmark set's lines of up
# to 18 empties, one best move and every best move, at one thread (more
# threads share the tree out in an order that varies from run to run). Any change to the search shows here; a change that keeps
# every score but moves the count belongs in a commit that says why.
SIGNATURE_NODES = (6061449, 9255227)
SIGNATURE_ALL_MOVES = (
    321887,
    {"c8": -10, "h1": -14, "h3": -14, "f8": -16, "a2": -18, "e2": -18, "g1": -42},
)


def test_signature_on_the_benchmark_set(monkeypatch):
    from pathlib import Path

    import flankmind.engine.solve

    # Without the weights' guesses: retrained weights move the count, not
    # the search.
    monkeypatch.setattr(flankmind.engine.solve, "guide_weights", lambda: None)
    from flankmind.frontends.solve import obf_line
    from flankmind.rules.obf import parse_lines

    path = Path(__file__).resolve().parents[2] / "bench" / "endgames.obf"
    lines = [line for line in path.read_text().splitlines() if line and line[0] not in "%#"]
    nodes = nodes_all_best = 0
    for text, parsed in zip(lines, parse_lines(lines)):
        assert parsed.position is not None
        if parsed.position.empties() <= 18:
            ties = solve(parsed.position, threads=1, all_best=True)
            assert obf_line(parsed.position, ties, False) == text
            one = solve(parsed.position, threads=1)
            assert f" {one.best[0].upper()}:{one.score:+d};" in text
            nodes += one.nodes
            nodes_all_best += ties.nodes
    assert (nodes, nodes_all_best) == SIGNATURE_NODES
    first = solve(lines[0].split(";")[0], all_moves=True, threads=1)
    assert (first.nodes, first.moves) == SIGNATURE_ALL_MOVES


def test_solving_leaves_the_search_table_alone(primed):
    # primed: an entry in _flankmind's table that a depth-1 request reads.
    board, side = random_set(6, (14,), 1)[0]
    solve(f"{board} {side}", all_moves=True, threads=2)
    assert primed()
