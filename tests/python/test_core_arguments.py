"""Argument conversion of _flankmind.minimax_moves: which Python values are
accepted (and mean the same as plain lists and numbers) and which are not."""

import array
import copy
import enum
import math
from decimal import Decimal
from fractions import Fraction

import model
import pytest
from model import start_board

INF = math.inf


class Index:
    """An integer-like object through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntOnly:
    """A number object that int() converts but that has no __index__."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class FloatOnly:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Disc(enum.IntEnum):
    EMPTY = 0
    ONE = 1
    TWO = 2


class MyFloat(float):
    pass


class MyStr(str):
    pass


class MyBytes(bytes):
    pass


class Rows:
    """A user-defined sequence (length and indexing only)."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class OnlyIterable:
    """Iterable, but not a sequence."""

    def __init__(self, items):
        self.items = list(items)

    def __iter__(self):
        return iter(self.items)


class RowIterator:
    """A user-defined iterator."""

    def __init__(self, items):
        self.items = iter(items)

    def __iter__(self):
        return self

    def __next__(self):
        return next(self.items)


class Boom(Exception):
    pass


class LenRaises(Rows):
    def __len__(self):
        raise Boom("len")


class GetItemRaises(Rows):
    def __getitem__(self, i):
        if i == 5:
            raise Boom("getitem")
        return super().__getitem__(i)


def midgame():
    """A reachable position whose eight rows all differ."""
    board = start_board()
    side = 1
    for col, row in [
        (4, 5),
        (3, 5),
        (2, 2),
        (5, 2),
        (4, 2),
        (5, 6),
        (2, 5),
        (4, 1),
        (6, 7),
        (3, 2),
        (6, 1),
        (4, 6),
        (3, 0),
        (1, 5),
    ]:
        legal, _ = model.apply_move(board, side, col, row)
        assert legal, (side, col, row)
        side = model.opponent(side)
    assert len({tuple(r) for r in board}) == 8
    return board


def rows_of(board, make_row):
    return [make_row(row) for row in board]


def with_cell(board, col, row, value):
    board = copy.deepcopy(board)
    board[row][col] = value
    return board


START = start_board()
MID = midgame()
_DEFAULT_BOARD = object()


def call(board=_DEFAULT_BOARD, player=1, depth=1, alpha=-INF, beta=INF):
    """Positional arguments of a start-position request, one of them replaced."""
    return (start_board() if board is _DEFAULT_BOARD else board, player, depth, alpha, beta)


# (id, factory of the positional arguments, factory of the keyword arguments)
REJECTED = [
    # board as a whole
    ("board-none", lambda: call(None), dict),
    ("board-str", lambda: call("0" * 64), dict),
    ("board-bytes", lambda: call(bytes(64)), dict),
    ("board-dict", lambda: call(dict(enumerate(start_board()))), dict),
    ("board-int", lambda: call(0), dict),
    ("board-iterator", lambda: call(RowIterator(start_board())), dict),
    ("board-list-iterator", lambda: call(iter(start_board())), dict),
    ("board-only-iterable", lambda: call(OnlyIterable(start_board())), dict),
    # rows
    ("row-none", lambda: call(start_board()[:7] + [None]), dict),
    ("row-str", lambda: call(start_board()[:7] + ["00000000"]), dict),
    ("row-str-subclass", lambda: call(start_board()[:7] + [MyStr("00000000")]), dict),
    ("row-bytes", lambda: call(rows_of(start_board(), bytes)), dict),
    ("row-bytes-subclass", lambda: call(start_board()[:7] + [MyBytes(8)]), dict),
    ("row-dict", lambda: call(start_board()[:7] + [dict.fromkeys(range(8), 0)]), dict),
    ("row-int", lambda: call(start_board()[:7] + [0]), dict),
    ("row-iterator", lambda: call(start_board()[:7] + [RowIterator([0] * 8)]), dict),
    ("row-float-array", lambda: call(start_board()[:7] + [array.array("d", [0.0] * 8)]), dict),
    # cells
    ("cell-float", lambda: call(with_cell(START, 0, 0, 0.0)), dict),
    ("cell-float-whole-disc", lambda: call(with_cell(START, 3, 3, 2.0)), dict),
    ("cell-float-subclass", lambda: call(with_cell(START, 7, 7, MyFloat(0))), dict),
    ("cell-str", lambda: call(with_cell(START, 0, 0, "0")), dict),
    ("cell-none", lambda: call(with_cell(START, 0, 0, None)), dict),
    ("cell-complex", lambda: call(with_cell(START, 0, 0, 0j)), dict),
    ("cell-too-big", lambda: call(with_cell(START, 0, 0, 2**31)), dict),
    ("cell-too-small", lambda: call(with_cell(START, 0, 0, -(2**31) - 1)), dict),
    ("cell-huge", lambda: call(with_cell(START, 0, 0, 2**64)), dict),
    ("cell-index-too-big", lambda: call(with_cell(START, 0, 0, Index(2**31))), dict),
    ("cell-float-in-extra-column", lambda: call([r + [0, 0.5] for r in start_board()]), dict),
    ("cell-float-in-extra-row", lambda: call(start_board() + [[0] * 7 + [1.0]]), dict),
    # conversion comes before any length or depth test
    ("short-board-float-cell", lambda: call(start_board()[:6] + [[0.0]]), dict),
    ("negative-depth-str-beta", lambda: call(START, 1, -1, -INF, "inf"), dict),
    # player
    ("player-float", lambda: call(START, 1.0), dict),
    ("player-float-3", lambda: call(START, 3.0), dict),
    ("player-nan", lambda: call(START, math.nan), dict),
    ("player-str", lambda: call(START, "1"), dict),
    ("player-bytes", lambda: call(START, b"1"), dict),
    ("player-none", lambda: call(START, None), dict),
    ("player-complex", lambda: call(START, 1 + 0j), dict),
    ("player-list", lambda: call(START, [1]), dict),
    ("player-2147483648", lambda: call(START, 2147483648), dict),
    ("player--2147483649", lambda: call(START, -2147483649), dict),
    # depth
    ("depth-float", lambda: call(START, 1, 1.0), dict),
    ("depth-float-3", lambda: call(START, 1, 3.0), dict),
    ("depth-str", lambda: call(START, 1, "1"), dict),
    ("depth-none", lambda: call(START, 1, None), dict),
    ("depth-2147483648", lambda: call(START, 1, 2147483648), dict),
    ("depth-index-2147483648", lambda: call(START, 1, Index(2147483648)), dict),
    # window
    ("alpha-str", lambda: call(START, 1, 1, "-inf"), dict),
    ("alpha-bytes", lambda: call(START, 1, 1, b"0"), dict),
    ("alpha-none", lambda: call(START, 1, 1, None), dict),
    ("alpha-complex", lambda: call(START, 1, 1, 0j), dict),
    ("alpha-int-only", lambda: call(START, 1, 1, IntOnly(0)), dict),
    ("alpha-list", lambda: call(START, 1, 1, [0.0]), dict),
    ("beta-too-big-for-double", lambda: call(START, 1, 1, -INF, 10**400), dict),
    ("beta-too-small-for-double", lambda: call(START, 1, 1, -INF, -(10**400)), dict),
    ("beta-str", lambda: call(START, 1, 1, -INF, "1"), dict),
    ("beta-none", lambda: call(START, 1, 1, -INF, None), dict),
    # arity and keywords
    ("no-arguments", lambda: (), dict),
    ("four-arguments", lambda: call()[:4], dict),
    ("six-arguments", lambda: call() + (0,), dict),
    ("beta-by-keyword", lambda: call()[:4], lambda: {"beta": INF}),
    ("arg4-by-keyword", lambda: call()[:4], lambda: {"arg4": INF}),
    (
        "all-by-keyword",
        lambda: (),
        lambda: dict(zip(["board", "player", "depth", "alpha", "beta"], call())),
    ),
    ("extra-keyword", call, lambda: {"depth": 1}),
]


@pytest.mark.parametrize(
    "make_args, make_kwargs", [pytest.param(a, k, id=i) for i, a, k in REJECTED]
)
def test_rejected_arguments(fm, primed, make_args, make_kwargs):
    args, kwargs = make_args(), make_kwargs()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fm.minimax_moves(*args, **kwargs)
    assert primed()


def plain(board):
    return [list(row) for row in board]


def endgame():
    """Four empty squares left."""
    board = [[1 if (r * 3 + c) % 5 else 2 for c in range(8)] for r in range(8)]
    for col, row in [(0, 0), (7, 7), (3, 4), (6, 1)]:
        board[row][col] = 0
    return board


FROZEN = frozenset(map(tuple, MID))
KEYS = dict.fromkeys(map(tuple, reversed(MID))).keys()
ENDGAME = endgame()


# (id, factory of the arguments, the same arguments as lists, ints and floats)
ACCEPTED = [
    # containers of the board and of its rows
    ("tuple-of-tuples", lambda: (tuple(map(tuple, MID)), 2, 2, -INF, INF), (MID, 2, 2, -INF, INF)),
    ("tuple-of-lists", lambda: (tuple(plain(MID)), 1, 2, -INF, INF), (MID, 1, 2, -INF, INF)),
    (
        "list-of-ranges",
        lambda: ([range(8)] * 8, 1, 1, -INF, INF),
        ([list(range(8))] * 8, 1, 1, -INF, INF),
    ),
    ("generator-board", lambda: ((list(r) for r in MID), 1, 2, -INF, INF), (MID, 1, 2, -INF, INF)),
    (
        "generator-rows",
        lambda: ([(c for c in r) for r in MID], 2, 1, -INF, INF),
        (MID, 2, 1, -INF, INF),
    ),
    ("map-board", lambda: (map(list, MID), 1, 3, -INF, INF), (MID, 1, 3, -INF, INF)),
    ("map-rows", lambda: ([map(int, r) for r in MID], 1, 1, -INF, INF), (MID, 1, 1, -INF, INF)),
    ("zip-board", lambda: (zip(*zip(*MID)), 2, 2, -INF, INF), (MID, 2, 2, -INF, INF)),
    (
        "dict-values-board",
        lambda: (dict(enumerate(MID)).values(), 1, 2, -INF, INF),
        (MID, 1, 2, -INF, INF),
    ),
    (
        "dict-values-rows",
        lambda: ([dict(enumerate(r)).values() for r in MID], 2, 2, -INF, INF),
        (MID, 2, 2, -INF, INF),
    ),
    # orderless containers are read in their iteration order
    ("frozenset-board", lambda: (FROZEN, 1, 2, -INF, INF), (plain(FROZEN), 1, 2, -INF, INF)),
    ("set-board", lambda: (set(FROZEN), 2, 2, -INF, INF), (plain(set(FROZEN)), 2, 2, -INF, INF)),
    ("dict-keys-board", lambda: (KEYS, 1, 2, -INF, INF), (plain(KEYS), 1, 2, -INF, INF)),
    (
        "set-row",
        lambda: ([set(range(8))] + START[1:], 1, 2, -INF, INF),
        ([list(set(range(8)))] + START[1:], 1, 2, -INF, INF),
    ),
    ("bytearray-rows", lambda: (rows_of(MID, bytearray), 1, 2, -INF, INF), (MID, 1, 2, -INF, INF)),
    (
        "int-array-rows",
        lambda: (rows_of(MID, lambda r: array.array("i", r)), 2, 2, -INF, INF),
        (MID, 2, 2, -INF, INF),
    ),
    (
        "user-sequence",
        lambda: (Rows(Rows(r) for r in MID), 1, 2, -INF, INF),
        (MID, 1, 2, -INF, INF),
    ),
    # extra rows and columns are read but not used
    (
        "9-rows-of-10",
        lambda: ([r + [7, -3] for r in MID] + [[5] * 10], 1, 2, -INF, INF),
        (MID, 1, 2, -INF, INF),
    ),
    # cells
    (
        "bool-cells",
        lambda: ([[{0: False, 1: True}.get(c, c) for c in r] for r in MID], 1, 2, -INF, INF),
        (MID, 1, 2, -INF, INF),
    ),
    (
        "index-cells",
        lambda: ([[Index(c) for c in r] for r in MID], 2, 2, -INF, INF),
        (MID, 2, 2, -INF, INF),
    ),
    (
        "int-only-cells",
        lambda: ([[IntOnly(c) for c in r] for r in MID], 1, 1, -INF, INF),
        (MID, 1, 1, -INF, INF),
    ),
    (
        "int-enum-cells",
        lambda: ([[Disc(c) for c in r] for r in MID], 1, 2, -INF, INF),
        (MID, 1, 2, -INF, INF),
    ),
    (
        "decimal-cells",
        lambda: ([[Decimal(c) + Decimal("0.75") for c in r] for r in MID], 2, 1, -INF, INF),
        (MID, 2, 1, -INF, INF),
    ),
    (
        "extreme-cells",
        lambda: (with_cell(with_cell(MID, 0, 0, 2147483647), 7, 7, -2147483648), 1, 2, -INF, INF),
        (with_cell(with_cell(MID, 0, 0, 2147483647), 7, 7, -2147483648), 1, 2, -INF, INF),
    ),
    # player
    ("player-true", lambda: (MID, True, 2, -INF, INF), (MID, 1, 2, -INF, INF)),
    ("player-false", lambda: (MID, False, 1, -INF, INF), (MID, 0, 1, -INF, INF)),
    ("player-index", lambda: (MID, Index(2), 2, -INF, INF), (MID, 2, 2, -INF, INF)),
    ("player-int-only", lambda: (MID, IntOnly(2), 2, -INF, INF), (MID, 2, 2, -INF, INF)),
    ("player-fraction", lambda: (MID, Fraction(5, 2), 2, -INF, INF), (MID, 2, 2, -INF, INF)),
    ("player-decimal", lambda: (MID, Decimal("1.9"), 2, -INF, INF), (MID, 1, 2, -INF, INF)),
    ("player-int-enum", lambda: (MID, Disc.TWO, 2, -INF, INF), (MID, 2, 2, -INF, INF)),
    ("player-2147483647", lambda: (MID, 2147483647, 3, -INF, INF), (MID, 2147483647, 3, -INF, INF)),
    (
        "player--2147483648",
        lambda: (MID, -2147483648, 3, -INF, INF),
        (MID, -2147483648, 3, -INF, INF),
    ),
    # depth: the largest one only where few squares are left to fill
    ("depth-true", lambda: (MID, 1, True, -INF, INF), (MID, 1, 1, -INF, INF)),
    ("depth-index", lambda: (MID, 1, Index(3), -INF, INF), (MID, 1, 3, -INF, INF)),
    ("depth-int-only", lambda: (MID, 2, IntOnly(2), -INF, INF), (MID, 2, 2, -INF, INF)),
    (
        "depth-2147483647",
        lambda: (ENDGAME, 2, 2147483647, -INF, INF),
        (ENDGAME, 2, 2147483647, -INF, INF),
    ),
    # window
    ("int-window", lambda: (MID, 1, 3, -30, 40), (MID, 1, 3, -30.0, 40.0)),
    ("bool-window", lambda: (MID, 2, 2, False, True), (MID, 2, 2, 0.0, 1.0)),
    ("big-int-window", lambda: (MID, 1, 2, -(10**300), 10**300), (MID, 1, 2, -1e300, 1e300)),
    (
        "float-subclass-window",
        lambda: (MID, 1, 2, MyFloat(-5.5), MyFloat(5.5)),
        (MID, 1, 2, -5.5, 5.5),
    ),
    (
        "fraction-window",
        lambda: (MID, 2, 3, Fraction(-1, 3), Fraction(7, 2)),
        (MID, 2, 3, -1 / 3, 3.5),
    ),
    (
        "decimal-window",
        lambda: (MID, 1, 2, Decimal("-2.5"), Decimal("60")),
        (MID, 1, 2, -2.5, 60.0),
    ),
    (
        "float-only-window",
        lambda: (MID, 1, 2, FloatOnly(-8.25), FloatOnly(1e9)),
        (MID, 1, 2, -8.25, 1e9),
    ),
    ("index-window", lambda: (MID, 2, 2, Index(-7), Index(12)), (MID, 2, 2, -7.0, 12.0)),
    ("infinity-from-str", lambda: (MID, 1, 2, float("-inf"), float("inf")), (MID, 1, 2, -INF, INF)),
    ("closed-int-window", lambda: (MID, 1, 3, 10, -10), (MID, 1, 3, 10.0, -10.0)),
]


@pytest.mark.parametrize(
    "make_args, expected_args", [pytest.param(a, e, id=i) for i, a, e in ACCEPTED]
)
def test_accepted_arguments(fm, ref, make_args, expected_args):
    expected = ref.minimax_moves(*expected_args)
    assert fm.minimax_moves(*make_args()) == expected


def test_same_position_as_lists_or_tuples_shares_the_table(fm, ref):
    deep = ref.minimax_moves(MID, 1, 3, -INF, INF)
    fm.minimax_moves(tuple(map(tuple, MID)), 1, 3, -INF, INF)
    # answered by the entry of the tuple call
    assert fm.minimax_moves(plain(MID), 1, 1, -INF, INF) == deep
    assert deep != model.Engine().minimax_moves(MID, 1, 1, -INF, INF)


def test_caller_board_is_unchanged(fm):
    for board, player in [
        (plain(MID), 1),
        (plain(MID), 2),
        (with_cell(MID, 0, 0, 3), 0),
        (with_cell(START, 2, 3, -1), 3),
    ]:
        before = copy.deepcopy(board)
        rows = list(board)
        fm.minimax_moves(board, player, 3, -INF, INF)
        assert board == before
        assert all(a is b for a, b in zip(board, rows))


@pytest.mark.parametrize(
    "make_board",
    [
        pytest.param(lambda: LenRaises(start_board()), id="board-len"),
        pytest.param(lambda: GetItemRaises(start_board()), id="board-getitem"),
        pytest.param(lambda: start_board()[:7] + [LenRaises([0] * 8)], id="row-len"),
        pytest.param(lambda: start_board()[:7] + [GetItemRaises([0] * 8)], id="row-getitem"),
        pytest.param(
            lambda: [(c for c in r) for r in start_board()[:4]] + [iter_raising()],
            id="row-generator",
        ),
    ],
)
def test_exception_while_reading_board_passes_through(fm, primed, make_board):
    with pytest.raises(Boom):
        fm.minimax_moves(make_board(), 1, 1, -INF, INF)
    assert primed()


def iter_raising():
    yield 0
    raise Boom("generator")
