"""The search layer of the flankmind package, against the real extension."""

import ast
import math
import re
from pathlib import Path

import pytest

import _flankmind
from flankmind import (BLACK, Position, best_moves, disc_value, iter_think,
                       rank_moves, square_name, think)
from flankmind import engine

STUB = Path(__file__).resolve().parents[2] / "python" / "_flankmind.pyi"

WHITE_PASSES = "XXXXXXXXXXXXXXXOXXXOOXOOXXXOXO-OXOOXOOOOXOOOOXO-X-OOOOXX----OXXX O"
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


def test_blocked_mover_gets_no_moves_and_the_static_value():
    position = Position.parse(WHITE_PASSES)
    result = best_moves(position, 3)
    assert result.moves == () and result.best is None
    assert result.raw_value == direct(position, 3)["val"]


@pytest.mark.parametrize("text", [
    "X" * 40 + "O" * 24 + " O",
    "O" * 33 + "X" * 31 + " X",
    "X" * 5 + "-" * 59 + " O",       # white wiped out, squares left empty
])
def test_finished_game_value_maps_to_the_disc_difference(text):
    position = Position.parse(text)
    assert position.is_game_over()
    result = best_moves(position, 2)
    black, white = position.score()
    mover_lead = black - white if position.side == BLACK else white - black
    assert disc_value(result.value) == mover_lead


@pytest.mark.parametrize("value, discs", [
    (100016.0, 16.0), (-100003.0, -3.0), (0.0, 0.0), (-35.53583333333333, -35.53583333333333 / 15),
    (5000.0, 63.0), (-99999.0, -63.0),
])
def test_disc_value_mapping(value, discs):
    assert disc_value(value) == discs


@pytest.mark.parametrize("depth", [0, -1, True, 2.0])
def test_bad_depth(depth):
    with pytest.raises(ValueError, match="depth must be"):
        best_moves(Position.start(), depth)


@pytest.mark.parametrize("moves", LINES[:3])
def test_think_yields_every_depth_as_best_moves_would(moves):
    position = position_after(moves)
    seen = []
    final = think(position, 4, on_depth=seen.append)
    assert [a.depth for a in seen] == [1, 2, 3, 4]
    assert final == seen[-1]
    for analysis in seen:
        fresh = best_moves(position, analysis.depth)
        assert (analysis.moves, analysis.raw_value) == (fresh.moves, fresh.raw_value)


def test_think_stops_at_the_number_of_empty_squares():
    position = Position.parse("OOOO-XOOOOXXXOOOOXOXOXOOOOXOOXOOOXOOOXOOOXXOOOOOOXXXXOOO--XXXOOO O")
    assert position.empties() == 3 and position.has_moves()
    assert [a.depth for a in iter_think(position, 10)] == [1, 2, 3]


class FakeClock:
    """Each search at depth d takes 4**d milliseconds of fake time."""

    def __init__(self, monkeypatch):
        self.now = 0.0
        monkeypatch.setattr(engine.time, "perf_counter", lambda: self.now)
        real = engine._flankmind.minimax_moves

        def timed(board, player, depth, alpha, beta):
            self.now += 0.001 * 4 ** depth
            return real(board, player, depth, alpha, beta)

        monkeypatch.setattr(engine._flankmind, "minimax_moves", timed)


@pytest.mark.parametrize("limit, deepest", [
    # depths 1-4 cost 0.34 s together; depth 5 would need 1.024 s more.
    (1.0, 4),
    (1.4, 5),
    (0.0001, 1),     # depth 1 always runs
    (1000.0, 8),     # never cut: max_depth decides
])
def test_time_limit_skips_the_depth_that_would_overrun(monkeypatch, limit, deepest):
    FakeClock(monkeypatch)
    answer = think(Position.start(), 8, time_limit=limit)
    assert answer.depth == deepest


@pytest.mark.parametrize("moves", LINES)
def test_rank_moves_agrees_with_the_root_search(moves):
    position = position_after(moves)
    depth = 3
    ranked = rank_moves(position, depth)
    assert sorted(m for m, _ in ranked) == sorted(square_name(s) for s in position.legal_moves())
    values = [v for _, v in ranked]
    assert values == sorted(values, reverse=True)
    best = best_moves(position, depth)
    # The root's value is the best child value; its first move is exact.
    assert values[0] == best.value
    assert best.moves[0] in {m for m, v in ranked if v == values[0]}
    # Each child value is the extension's own search of that child.
    move, value = ranked[-1]
    child = direct(position.play(move), depth - 1)["val"]
    assert value == (child if position.side == BLACK else -child)


def test_rank_moves_lists_a_forced_pass():
    position = Position.parse(WHITE_PASSES)
    [(move, value)] = rank_moves(position, 2)
    assert move == "PA"
    assert value == -direct(position.pass_turn(), 1)["val"]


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
        name, _, annotation = part.partition(": ")
        params.append(_short(annotation))
    return params, _short(match.group(2))


def _short(annotation):
    return re.sub(r"\b(collections\.abc|typing)\.", "", annotation).replace(" ", "")


def _stub():
    tree = ast.parse(STUB.read_text())
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    typed_dicts = {n.name for n in tree.body if isinstance(n, ast.ClassDef)
                   and any(ast.unparse(b) == "TypedDict" for b in n.bases)}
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
    for i, name in enumerate(names):
        keywords = dict(zip(names[i:], values[i:]))
        with pytest.raises(TypeError):
            _flankmind.minimax_moves(*values[:i], **keywords)
