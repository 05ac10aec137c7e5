"""The search layer of the flankmind package, against the real extension."""

import ast
import math
import random
import re
import signal
import threading
import time
from functools import partial
from pathlib import Path

import pytest
from positions import WHITE_PASSES

import _flankmind
import flankmind
from flankmind import (
    BLACK,
    MAX_DEPTH,
    Position,
    describe_score,
    describe_value,
    disc_value,
    solve,
    square_name,
)
from flankmind.engine import limits, values

# These tests hold the core engine to its answers; the pattern engine, the
# default, has its own tests (test_engine_pattern.py).
best_moves = partial(flankmind.best_moves, engine="core")
iter_rank = partial(flankmind.iter_rank, engine="core")
iter_think = partial(flankmind.iter_think, engine="core")
rank_moves = partial(flankmind.rank_moves, engine="core")
think = partial(flankmind.think, engine="core")

STUB = Path(__file__).resolve().parents[2] / "python" / "_flankmind.pyi"

# A few middle-game positions from the start, white and black to move.
LINES = [(), ("d3",), ("d3", "c5"), ("f5", "f6", "e6", "f4"), ("c4", "e3", "f6", "e6", "f5")]


def position_after(moves):
    position = Position.start()
    for move in moves:
        position = position.play(move)
    return position


def direct(position, depth):
    """The extension called straight, from an empty table."""
    _flankmind.init()
    return _flankmind.minimax_moves(position.rows(), position.side, depth, -math.inf, math.inf)


@pytest.mark.parametrize("moves", LINES)
@pytest.mark.parametrize("depth", [1, 3])
def test_best_moves_matches_the_extension(moves, depth):
    position = position_after(moves)
    expected = direct(position, depth)
    got = best_moves(position, depth)
    assert got.moves == tuple(square_name(sq) for sq in expected["moves"])
    assert got.raw_value == expected["val"]
    assert got.value == (expected["val"] if position.side == BLACK else -expected["val"])
    assert got.depth == depth and got.best == got.moves[0]


def test_best_moves_on_the_start_position_at_depth_1():
    result = best_moves(Position.start(), 1)
    expected = direct(Position.start(), 1)
    assert [square_name(sq) for sq in expected["moves"]] == ["d3", "c4", "f5", "e6"]
    assert result.moves == ("d3", "c4", "f5", "e6")
    assert result.raw_value == result.value == expected["val"]


def test_best_moves_does_not_depend_on_earlier_searches():
    rows = Position.start().rows()
    fresh = direct(Position.start(), 1)["val"]
    # A deeper search leaves a root entry that answers a shallow request.
    _flankmind.minimax_moves(rows, 1, 4, -math.inf, math.inf)
    assert _flankmind.minimax_moves(rows, 1, 1, -math.inf, math.inf)["val"] != fresh
    assert best_moves(Position.start(), 1).raw_value == fresh


def test_blocked_mover_passes_and_gets_the_value_after_the_pass():
    position = Position.parse(WHITE_PASSES)
    result = best_moves(position, 3)
    assert result.moves == () and result.best is None and not result.exact
    # The pass is a ply: black's depth-2 search, seen from white.
    after = direct(position.pass_turn(), 2)["val"]
    assert result.raw_value == after and result.value == -after


def test_deepening_counts_a_forced_pass_as_a_ply():
    # One empty square and white must pass: depth 1 stops after the pass,
    # depth 2 reaches black's last move, as a fixed-depth search does.
    position = Position.parse("X" * 61 + "O-O O")
    deep = best_moves(position, 8)
    assert think(position, 8).raw_value == deep.raw_value != best_moves(position, 1).raw_value
    assert list(iter_rank(position, 8))[-1].moves == rank_moves(position, 8)


@pytest.mark.parametrize(
    "text, score",
    [
        ("X" * 40 + "O" * 24 + " O", -16),
        ("O" * 33 + "X" * 31 + " X", -2),
        ("X" * 5 + "-" * 59 + " O", -64),  # white wiped out: the empties go to black
        ("XXX" + "-" * 61 + " X", 64),
        ("X" * 32 + "O" * 32 + " X", 0),
        ("X" * 24 + "-" * 16 + "O" * 24 + " O", 0),  # a draw leaves the empties to no one
    ],
)
def test_finished_game_is_exact_with_the_empties_to_the_winner(text, score):
    position = Position.parse(text)
    assert position.is_game_over()
    result = best_moves(position, 2)
    assert result.exact and result.score == score and result.discs == score
    assert result.describe() == "exact: " + (
        "draw" if score == 0 else f"win by {score}" if score > 0 else f"loss by {-score}"
    )


# Positions where the engine's line ends at a side without a move (beyond
# +-100000): values the old package printed as a finished game.
BLOCKED = [
    ("XXX-XXXOOXXXXXOOOOXOXOOOOOXOOXOOOOXXOXOOOOXOXXOO-OOO-XOO-O------ X", 10),
    ("XXO" + "-" * 61 + " O", 8),
    ("-----------X---X----X--X--XXXXOX---XXOX----X-XO---X-XOXO----O-XO O", 12),
]


@pytest.mark.parametrize("text, depth", BLOCKED)
def test_a_blocked_line_is_never_called_a_result(text, depth):
    result = best_moves(Position.parse(text), depth)
    assert not result.exact and result.score is None
    assert values.is_blocked(result.value)
    words = result.describe()
    assert words.startswith("heuristic blocked line, ")
    assert not any(w in words for w in ("win", "loss", "draw"))
    assert f"{values.blocked_discs(result.value):+d} discs" in words


def test_ten_empty_positions_at_full_depth_are_heuristic():
    rng = random.Random(3)
    seen = 0
    while seen < 8:
        position = Position.start()
        while position.empties() > 10 and not position.is_game_over():
            position = (
                position.pass_turn()
                if position.must_pass()
                else position.play(rng.choice(position.legal_moves()))
            )
        if position.is_game_over() or not position.has_moves():
            continue
        seen += 1
        result = best_moves(position, 10)
        assert not result.exact and result.score is None
        assert result.describe().startswith("heuristic ")


# Engine scores in increasing order: blocked losses, static scores out to
# their bound, blocked wins (a blocked level line scores 0.0, never 100000).
ORDERED = [
    -100064.0,
    -100001.0,
    -11200.0,
    -5000.0,
    -3000.0,
    -1000.0,
    -945.0,
    -60.5,
    -15.0,
    -1e-9,
    0.0,
    1e-9,
    7.73,
    15.0,
    944.0,
    945.0,
    946.0,
    1191.5,
    5000.0,
    11199.0,
    11200.0,
    100001.0,
    100013.0,
    100064.0,
]


def test_disc_value_is_strictly_increasing_and_keeps_hints_apart():
    discs = [disc_value(v) for v in ORDERED]
    assert discs == sorted(discs) and len(set(discs)) == len(discs)
    # Hints one point apart in the middle game still print apart.
    printed = [f"{disc_value(v):.2f}" for v in (940.0, 945.0, 950.0, 1191.5, 2000.0, 5000.0)]
    assert len(set(printed)) == len(printed)


@pytest.mark.parametrize(
    "value, low, high",
    [
        (0.0, 0.0, 0.0),
        (15.0, 0.9, 1.1),  # near 0 about a fifteenth
        (-150.0, -10.5, -9.0),
        (11200.0, 60.0, 60.0),  # the static bound is the edge of the band
        (100001.0, 60.01, 60.1),  # every blocked win above every static score
        (100064.0, 64.0, 64.0),
        (-100064.0, -64.0, -64.0),
    ],
)
def test_disc_value_ranges(value, low, high):
    assert low <= disc_value(value) <= high


@pytest.mark.parametrize(
    "value, text",
    [
        (0.0, "+0.00"),
        (-1e-9, "+0.00"),
        (15.0, f"{disc_value(15.0):+.2f}"),
        (100000.0, "blocked line, +0 discs in the engine's search"),
        (-100004.0, "blocked line, -4 discs in the engine's search"),
        (100013.0, "blocked line, +13 discs in the engine's search"),
    ],
)
def test_describe_value(value, text):
    assert describe_value(value) == text


@pytest.mark.parametrize("score, text", [(6, "win by 6"), (-2, "loss by 2"), (0, "draw")])
def test_describe_score(score, text):
    assert describe_score(score) == text


@pytest.mark.parametrize(
    "call",
    [
        lambda d: best_moves(Position.start(), d),
        lambda d: iter_think(Position.start(), d),
        lambda d: think(Position.start(), d),
        lambda d: rank_moves(Position.start(), d),
        lambda d: iter_rank(Position.start(), d),
    ],
)
@pytest.mark.parametrize(
    "depth, error",
    [
        (0, ValueError),
        (-1, ValueError),
        (MAX_DEPTH + 1, ValueError),
        (True, TypeError),
        (2.0, TypeError),
        ("3", TypeError),
        (None, TypeError),
    ],
)
def test_bad_depth_is_refused_at_the_call(call, depth, error):
    with pytest.raises(error, match="depth must be"):
        call(depth)


@pytest.mark.parametrize(
    "limit, error",
    [
        (0, ValueError),
        (-1.0, ValueError),
        (math.inf, ValueError),
        (math.nan, ValueError),
        (1e308, ValueError),
        (limits.MAX_TIME_LIMIT * 2, ValueError),
        ("1", TypeError),
        (True, TypeError),
        ([1], TypeError),
    ],
)
@pytest.mark.parametrize("call", [iter_think, iter_rank])
def test_bad_time_limit_is_refused_at_the_call(call, limit, error):
    with pytest.raises(error, match="time limit"):
        call(Position.start(), 4, limit)


@pytest.mark.parametrize("call", [best_moves, iter_think, rank_moves, iter_rank])
def test_a_position_must_be_a_position(call):
    with pytest.raises(TypeError, match="position must be a Position"):
        call(str(Position.start()), 3)


@pytest.mark.parametrize("moves", LINES[:3])
def test_think_yields_every_depth_as_best_moves_would(moves):
    position = position_after(moves)
    seen = []
    final = think(position, 4, on_depth=seen.append)
    assert [a.depth for a in seen] == [1, 2, 3, 4]
    assert final == seen[-1]
    assert final.seconds >= sum(a.seconds for a in seen)  # the whole thinking time
    for analysis in seen:
        fresh = best_moves(position, analysis.depth)
        assert (analysis.moves, analysis.raw_value) == (fresh.moves, fresh.raw_value)


def test_think_stops_at_the_number_of_empty_squares():
    position = Position.parse("OOOO-XOOOOXXXOOOOXOXOXOOOOXOOXOOOXOOOXOOOXXOOOOOOXXXXOOO--XXXOOO O")
    assert position.empties() == 3 and position.has_moves()
    assert [a.depth for a in iter_think(position, 10)] == [1, 2, 3]


def test_a_tiny_time_limit_still_finishes_depth_1():
    answer = think(Position.start(), MAX_DEPTH, time_limit=1e-6)
    assert answer.depth == 1 and answer == best_moves(Position.start(), 1)


# Positions the time limit is held on: the start, a middle game and the
# blocked lines above.
TIMED = [
    Position.start().to_string(),
    BLOCKED[2][0],
    "O--------OX--X--O-XXX----OXOX--X--OOOXXOXOXOXXX-O--OOOOX------XO X",
]


def _bound(seconds):
    return seconds * 1.05 + 0.05


@pytest.mark.slow
@pytest.mark.parametrize("text", TIMED)
def test_think_holds_its_time_limit(text):
    position = Position.parse(text)
    for limit in (0.3, 1.0):
        started = time.perf_counter()
        answer = think(position, MAX_DEPTH, time_limit=limit)
        elapsed = time.perf_counter() - started
        assert elapsed <= _bound(limit), (limit, elapsed, answer.depth)
        assert answer == best_moves(position, answer.depth)


@pytest.mark.slow
def test_think_on_another_thread_holds_its_limit_in_a_worker():
    position = Position.parse(TIMED[2])
    out = {}

    def run():
        started = time.perf_counter()
        out["answer"] = think(position, MAX_DEPTH, time_limit=1.0)
        out["elapsed"] = time.perf_counter() - started

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(timeout=60)
    assert out["elapsed"] <= _bound(1.0)
    answer = out["answer"]
    assert answer.depth > 1  # the worker did finish depths
    assert answer == best_moves(position, answer.depth)


def test_an_alarm_set_by_the_caller_survives_a_timed_search():
    fired = []
    previous = signal.signal(signal.SIGALRM, lambda *_: fired.append(1))
    try:
        think(Position.start(), 3, time_limit=5.0)
        assert signal.getsignal(signal.SIGALRM) is not previous
        signal.setitimer(signal.ITIMER_REAL, 0.01)
        time.sleep(0.2)
        assert fired == [1]
    finally:
        signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize("moves", LINES)
def test_rank_moves_agrees_with_the_root_search(moves):
    position = position_after(moves)
    depth = 3
    ranked = rank_moves(position, depth)
    assert sorted(r.move for r in ranked) == sorted(square_name(s) for s in position.legal_moves())
    shown = [r.discs for r in ranked]
    assert shown == sorted(shown, reverse=True)
    best = best_moves(position, depth)
    # The root's value is the best child value; its first move is exact.
    assert ranked[0].value == best.value
    assert best.moves[0] in {r.move for r in ranked if r.value == ranked[0].value}
    # Each child value is the extension's own search of that child.
    last = ranked[-1]
    child = direct(position.play(last.move), depth - 1)["val"]
    assert last.value == (child if position.side == BLACK else -child)


def test_rank_moves_lists_a_forced_pass():
    position = Position.parse(WHITE_PASSES)
    [ranked] = rank_moves(position, 2)
    assert ranked.move == "PA" and not ranked.exact
    assert ranked.value == -direct(position.pass_turn(), 1)["val"]


def test_rank_moves_gives_a_game_ending_move_its_exact_score():
    # Black's b1 and d1 both take white's last disc; e1 does not.
    position = Position.parse("XO-O" + "X" + "-" * 59 + " X")
    ranked = {r.move: r for r in rank_moves(position, 3)}
    ending = [r for r in ranked.values() if r.exact]
    assert ending and all(r.score == position.play(r.move).final_score(BLACK) for r in ending)
    assert all(r.score == 64 for r in ending)
    assert next(iter(ranked.values())).exact  # a sure 64 outranks any guess


def test_iter_rank_gives_each_depth_as_rank_moves_would():
    position = position_after(LINES[2])
    seen = list(iter_rank(position, 3))
    assert [r.depth for r in seen] == [1, 2, 3]
    for ranking in seen:
        assert ranking.moves == rank_moves(position, ranking.depth)
        assert not ranking.exact and ranking.nodes is None


# --- the type stub ---------------------------------------------------------
# ./dev lint runs mypy's stubtest, which checks that the stub and the module
# name the same functions. It cannot read the signatures of pybind11
# functions (they have no __text_signature__), so those are compared here
# with the signature pybind11 renders into each docstring.


def _split_top_level(text):
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
            continue
        depth += ch in "[("
        depth -= ch in "])"
        current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def _runtime_signature(function):
    """(parameter annotations, return annotation) from pybind11's docstring."""
    first = function.__doc__.splitlines()[0]
    match = re.fullmatch(rf"{function.__name__}\((.*)\) -> (.+)", first)
    assert match, first
    params = []
    for part in _split_top_level(match.group(1)):
        if part == "/":
            continue
        _, _, annotation = part.partition(": ")
        params.append(_short(annotation))
    return params, _short(match.group(2))


def _short(annotation):
    return re.sub(r"\b(collections\.abc|typing)\.", "", annotation).replace(" ", "")


def _stub():
    tree = ast.parse(STUB.read_text())
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    typed_dicts = {
        n.name
        for n in tree.body
        if isinstance(n, ast.ClassDef) and any(ast.unparse(b) == "TypedDict" for b in n.bases)
    }
    return functions, typed_dicts


@pytest.mark.parametrize("name", ["init", "minimax_moves"])
def test_stub_signature_matches_the_module(name):
    functions, typed_dicts = _stub()
    stub = functions[name]
    params, returns = _runtime_signature(getattr(_flankmind, name))
    args = stub.args
    assert not args.args and not args.kwonlyargs and not args.defaults
    assert args.vararg is None and args.kwarg is None
    assert [_short(ast.unparse(a.annotation)) for a in args.posonlyargs] == params
    stub_return = ast.unparse(stub.returns)
    if stub_return in typed_dicts:
        stub_return = "dict"
    assert _short(stub_return) == returns


def test_module_parameters_are_positional_only_as_the_stub_says():
    functions, _ = _stub()
    names = [a.arg for a in functions["minimax_moves"].args.posonlyargs]
    values = [Position.start().rows(), 1, 1, -math.inf, math.inf]
    assert _flankmind.minimax_moves(*values)["moves"]
    for i, _name in enumerate(names):
        keywords = dict(zip(names[i:], values[i:]))
        with pytest.raises(TypeError):
            _flankmind.minimax_moves(*values[:i], **keywords)


# --- the endgame solver in the iterative searches ------------------------------


def random_endgames(empties, count, seed):
    rng = random.Random(seed)
    out = []
    while len(out) < count:
        position = Position.start()
        while position.empties() > empties and not position.is_game_over():
            position = (
                position.pass_turn()
                if position.must_pass()
                else position.play(rng.choice(position.legal_moves()))
            )
        if position.empties() == empties and position.has_moves():
            out.append(position)
    return out


def test_think_solves_within_solve_at_and_says_it_is_exact():
    for position in random_endgames(10, 8, seed=3):
        answer = think(position, MAX_DEPTH, solve_at=10)
        solution = solve(position)
        assert answer.exact and answer.score == solution.score
        assert answer.moves == solution.best and answer.depth == 10
        assert answer.describe() == "exact: " + describe_score(solution.score)
        # One more empty square than solve_at: the engine's heuristic search.
        assert not think(position, 3, solve_at=9).exact


def test_iter_think_gives_depth_1_then_the_solution():
    position = random_endgames(12, 1, seed=4)[0]
    first, exact = list(iter_think(position, 20, solve_at=12))
    assert first == best_moves(position, 1) and not first.exact
    assert exact.exact and exact.score == solve(position).score


def test_a_forced_pass_is_solved_through_the_pass():
    position = Position.parse(WHITE_PASSES)
    answer = think(position, 10, solve_at=20)
    assert answer.exact and answer.moves == () and answer.score == solve(position).score
    [ranking] = [r for r in iter_rank(position, 10, solve_at=20) if r.exact]
    assert [(m.move, m.score) for m in ranking.moves] == [("PA", solve(position).score)]


def test_iter_rank_solves_every_move():
    position = random_endgames(11, 1, seed=6)[0]
    rankings = list(iter_rank(position, 20, solve_at=11))
    assert [r.exact for r in rankings] == [False, True]
    exact = rankings[-1]
    solution = solve(position, all_moves=True)
    assert [(m.move, m.score) for m in exact.moves] == list(solution.moves.items())
    assert exact.depth == 11 and exact.nodes == solution.nodes
    assert all(m.exact and m.discs == m.score for m in exact.moves)


@pytest.mark.parametrize(
    "solve_at, error", [(-1, ValueError), (61, ValueError), (1.5, TypeError), (None, TypeError)]
)
def test_bad_solve_at_is_refused_at_the_call(solve_at, error):
    for call in (iter_think, iter_rank):
        with pytest.raises(error, match="solve_at must be"):
            call(Position.start(), 4, None, solve_at)


# A 22-empty position the solver needs far more than a second for.
HARD = random_endgames(22, 1, seed=22)[0]


@pytest.mark.slow
@pytest.mark.parametrize("on_thread", [False, True])
def test_the_time_limit_stops_a_solve(on_thread):
    out = {}

    def run():
        started = time.perf_counter()
        out["answer"] = think(HARD, MAX_DEPTH, time_limit=0.5, solve_at=22)
        out["elapsed"] = time.perf_counter() - started

    if on_thread:
        thread = threading.Thread(target=run)
        thread.start()
        thread.join(timeout=60)
    else:
        run()
    assert out["elapsed"] <= _bound(0.5)
    # The deepening beside the cut solve stands, not its depth 1.
    answer = out["answer"]
    assert answer.depth > 1 and answer == best_moves(HARD, answer.depth)


def test_a_solve_on_another_thread_matches_the_main_thread():
    position = random_endgames(12, 1, seed=8)[0]
    out = {}

    def run():
        out["answer"] = think(position, 20, time_limit=30.0, solve_at=12)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(timeout=60)
    assert out["answer"] == think(position, 20, time_limit=30.0, solve_at=12)
    assert out["answer"].exact


def test_think_deepens_through_a_forced_pass():
    position = Position.parse(WHITE_PASSES)
    seen = list(iter_think(position, 4))
    assert [a.depth for a in seen] == [1, 2, 3, 4]
    assert all(a.moves == () and not a.exact for a in seen)
    assert seen[-1] == best_moves(position, 4)
