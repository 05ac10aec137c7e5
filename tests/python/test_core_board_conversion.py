"""The board argument is read without a vector of rows; it must accept, reject
and call into exactly the objects that pybind11's vector of rows did. Each
case builds the same odd object twice and hands one copy to each reader:
results, exceptions (type and message) and the log of every Python method
the reader called must agree."""

import array
import collections
import enum
import itertools
import re
from decimal import Decimal
from fractions import Fraction

import _flankmind_conversion as conv
import pytest

import _flankmind

ZERO = [0] * 8


def start():
    board = [[0] * 8 for _ in range(8)]
    board[3][3] = board[4][4] = 2
    board[3][4] = board[4][3] = 1
    return board


class Log(list):
    def note(self, *event):
        self.append(event)


# --- cells -----------------------------------------------------------------


class Index:
    def __init__(self, log, value):
        self.log, self.value = log, value

    def __index__(self):
        self.log.note("index", self.value)
        return self.value


class IndexRaises:
    def __init__(self, log):
        self.log = log

    def __index__(self):
        self.log.note("index-raises")
        raise RuntimeError("index")


class IndexNotInt:
    def __init__(self, log):
        self.log = log

    def __index__(self):
        self.log.note("index-not-int")
        return 1.5


class IntOnly:
    def __init__(self, log, value):
        self.log, self.value = log, value

    def __int__(self):
        self.log.note("int", self.value)
        return self.value


class IntAndIndex(Index):
    def __int__(self):
        self.log.note("int-of-index")
        return 99


class Grower:
    """A cell whose conversion appends to the container it sits in."""

    def __init__(self, log, container, item):
        self.log, self.container, self.item = log, container, item

    def __index__(self):
        self.log.note("grow", len(self.container))
        self.container.append(self.item)
        return 1


class Shrinker:
    """A cell whose conversion removes the last item of its container."""

    def __init__(self, log, container):
        self.log, self.container = log, container

    def __index__(self):
        self.log.note("shrink", len(self.container))
        del self.container[-1]
        return 2


class Disc(enum.IntEnum):
    TWO = 2


class MyInt(int):
    pass


class MyFloat(float):
    pass


class MyStr(str):
    pass


class MyBytes(bytes):
    pass


# (id, factory(log) of a cell)
CELLS = [
    ("zero", lambda log: 0),
    ("minus-one", lambda log: -1),
    ("seven", lambda log: 7),
    ("true", lambda log: True),
    ("false", lambda log: False),
    ("int32-max", lambda log: 2**31 - 1),
    ("int32-min", lambda log: -(2**31)),
    ("int32-max+1", lambda log: 2**31),
    ("int32-min-1", lambda log: -(2**31) - 1),
    ("int64-max", lambda log: 2**63 - 1),
    ("int64-huge", lambda log: 2**64),
    ("bignum", lambda log: -(10**100)),
    ("int-subclass", lambda log: MyInt(5)),
    ("int-subclass-too-big", lambda log: MyInt(2**40)),
    ("int-enum", lambda log: Disc.TWO),
    ("index", lambda log: Index(log, 3)),
    ("index-too-big", lambda log: Index(log, 2**31)),
    ("index-negative", lambda log: Index(log, -7)),
    ("index-raises", lambda log: IndexRaises(log)),
    ("index-not-int", lambda log: IndexNotInt(log)),
    ("int-only", lambda log: IntOnly(log, 2)),
    ("int-only-too-big", lambda log: IntOnly(log, 2**40)),
    ("int-and-index", lambda log: IntAndIndex(log, 4)),
    ("decimal", lambda log: Decimal("1.75")),
    ("decimal-nan", lambda log: Decimal("nan")),
    ("fraction", lambda log: Fraction(7, 2)),
    ("float", lambda log: 1.0),
    ("float-subclass", lambda log: MyFloat(0)),
    ("nan", lambda log: float("nan")),
    ("complex", lambda log: 0j),
    ("str", lambda log: "1"),
    ("str-subclass", lambda log: MyStr("1")),
    ("bytes", lambda log: b"1"),
    ("none", lambda log: None),
    ("list", lambda log: [1]),
    ("object", lambda log: object()),
]

# where a cell is put: (row, col); column 8 and row 8 lie outside the block
PLACES = [(0, 0), (3, 4), (7, 7), (2, 8), (8, 0)]


def board_with_cell(make_cell, row, col):
    def make(log):
        board = start()
        if col >= 8:
            board[row] = board[row] + [0] * (col - 8) + [None]
        if row >= 8:
            board.append([0] * 8)
        board[row][col] = make_cell(log)
        return board

    return make


def cell_cases():
    for (name, make_cell), (row, col) in itertools.product(CELLS, PLACES):
        yield f"cell-{name}-at-{row}-{col}", board_with_cell(make_cell, row, col)


# --- rows and boards -------------------------------------------------------


class Seq:
    """A user-defined sequence that logs its reads; `length` may lie."""

    def __init__(self, log, items, length=None):
        self.log, self.items, self.length = log, list(items), length

    def __len__(self):
        self.log.note("len")
        if isinstance(self.length, Exception):
            raise self.length
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, i):
        self.log.note("getitem", i)
        return self.items[i]


class IterSeq(Seq):
    """A sequence with its own __iter__, which iteration prefers."""

    def __iter__(self):
        self.log.note("iter")
        for item in self.items:
            self.log.note("next")
            yield item


class ReversedList(list):
    def __iter__(self):
        return reversed(list(self))


class LongList(list):
    def __len__(self):
        return 1000


class MyTuple(tuple):
    pass


class Iterator:
    def __init__(self, items):
        self.items = iter(items)

    def __iter__(self):
        return self

    def __next__(self):
        return next(self.items)


class OnlyIterable:
    def __init__(self, items):
        self.items = list(items)

    def __iter__(self):
        return iter(self.items)


def logged_gen(log, items):
    for i, item in enumerate(items):
        log.note("gen", i)
        yield item


def gen_raising_at(log, items, at):
    for i, item in enumerate(items):
        if i == at:
            log.note("gen-raise", i)
            raise RuntimeError("generator")
        yield item


class Boom(Exception):
    pass


# (id, factory(log, items) of a container): used for rows and for boards
CONTAINERS = [
    ("list", lambda log, items: list(items)),
    ("tuple", lambda log, items: tuple(items)),
    ("generator", lambda log, items: logged_gen(log, items)),
    ("generator-raising", lambda log, items: gen_raising_at(log, items, 3)),
    ("map", lambda log, items: map(lambda x: x, items)),  # noqa: C417 (a map object is the case)
    ("zip", lambda log, items: (z[0] for z in zip(items))),
    ("zip-object", lambda log, items: zip(items, items)),
    ("dict-values", lambda log, items: dict(enumerate(items)).values()),
    ("dict-items", lambda log, items: dict(enumerate(items)).items()),
    ("deque", lambda log, items: collections.deque(items)),
    ("user-sequence", lambda log, items: Seq(log, items)),
    ("user-sequence-own-iter", lambda log, items: IterSeq(log, items)),
    ("length-says-fewer", lambda log, items: Seq(log, items, length=2)),
    ("length-says-more", lambda log, items: Seq(log, items, length=100)),
    ("length-says-zero", lambda log, items: Seq(log, items, length=0)),
    ("length-negative", lambda log, items: Seq(log, items, length=-1)),
    ("length-not-int", lambda log, items: Seq(log, items, length="8")),
    ("length-beyond-any-vector", lambda log, items: Seq(log, items, length=2**62)),
    ("length-raises", lambda log, items: Seq(log, items, length=Boom("len"))),
    ("list-subclass-own-iter", lambda log, items: ReversedList(items)),
    ("list-subclass-own-len", lambda log, items: LongList(items)),
    ("tuple-subclass", lambda log, items: MyTuple(items)),
    ("iterator", lambda log, items: Iterator(items)),
    ("list-iterator", lambda log, items: iter(list(items))),
    ("only-iterable", lambda log, items: OnlyIterable(items)),
    ("dict", lambda log, items: dict(enumerate(items))),
    ("none", lambda log, items: None),
    ("int", lambda log, items: 8),
]

# containers that hold cells only
ROW_ONLY = [
    ("range", lambda log, items: range(len(list(items)))),
    ("set", lambda log, items: set(items)),
    ("frozenset", lambda log, items: frozenset(items)),
    ("dict-keys", lambda log, items: dict.fromkeys(items).keys()),
    ("bytearray", lambda log, items: bytearray(items)),
    ("int-array", lambda log, items: array.array("i", items)),
    ("float-array", lambda log, items: array.array("d", items)),
    ("memoryview", lambda log, items: memoryview(bytes(items))),
    ("str", lambda log, items: "".join(map(str, items))),
    ("str-subclass", lambda log, items: MyStr("".join(map(str, items)))),
    ("bytes", lambda log, items: bytes(items)),
    ("bytes-subclass", lambda log, items: MyBytes(items)),
]


def row_cases():
    for name, make in CONTAINERS + ROW_ONLY:
        for r in (0, 4, 7, 8):

            def board(log, make=make, r=r):
                rows = start() + [list(ZERO)]
                rows[r] = make(log, rows[r])
                return rows

            yield f"row-{name}-at-{r}", board


def board_cases():
    for name, make in CONTAINERS:
        for rows_name, make_rows in [
            ("lists", lambda log: start()),
            ("tuples", lambda log: [tuple(r) for r in start()]),
            ("nine-rows", lambda log: start() + [[1] * 8]),
            ("seven-rows", lambda log: start()[:7]),
            ("logged-rows", lambda log: [Seq(log, r) for r in start()]),
        ]:
            yield (
                f"board-{name}-of-{rows_name}",
                lambda log, make=make, make_rows=make_rows: make(log, make_rows(log)),
            )
    for name, make in ROW_ONLY:
        yield f"board-{name}", lambda log, make=make: make(log, [])


def board_of(rows):
    return lambda log: [list(r) for r in rows]


def shape_cases():
    for n_rows, n_cells in itertools.product((0, 1, 7, 8, 9), (0, 1, 7, 8, 10)):
        yield f"shape-{n_rows}x{n_cells}", board_of([[1] * n_cells for _ in range(n_rows)])
    for r in range(8):
        yield f"short-row-{r}", board_of([[2] * (7 if i == r else 8) for i in range(8)])
    yield "two-short-rows", board_of([[2] * (8 - (i in (2, 5))) for i in range(8)])
    yield "empty-rows-after-eight", board_of(start() + [[]] * 3)


def mutation_cases():
    def growing_row(log):
        board = start()
        board[1][2] = Grower(log, board[1], 5)
        return board

    def growing_board(log):
        board = start()
        board[6][0] = Grower(log, board, [1] * 8)
        return board

    def growing_short_board(log):
        board = start()[:7]
        board[6][7] = Grower(log, board, [2] * 8)
        return board

    def shrinking_row(log):
        board = start()
        board[0][3] = Shrinker(log, board[0])
        return board

    def shrinking_board(log):
        board = start() + [[0] * 8]
        board[2][2] = Shrinker(log, board)
        return board

    def shrinking_to_seven(log):
        board = start()
        board[5][5] = Shrinker(log, board)
        return board

    def growing_tuple_row(log):
        board = start()
        inner = []
        board[4] = tuple(board[4][:7]) + (Grower(log, inner, 0),)
        return board

    def shared_rows(log):
        row = [1, 2] * 4
        return [row] * 8

    for make in (
        growing_row,
        growing_board,
        growing_short_board,
        shrinking_row,
        shrinking_board,
        shrinking_to_seven,
        growing_tuple_row,
        shared_rows,
    ):
        yield "mutation-" + make.__name__.replace("_", "-"), make


CASES = [*cell_cases(), *row_cases(), *board_cases(), *shape_cases(), *mutation_cases()]

ADDRESS = re.compile(r" at 0x[0-9a-f]+")


def outcome(read, make):
    log = Log()
    board = make(log)
    try:
        result = ("value", read(board))
    except Exception as error:
        text = ADDRESS.sub("", str(error)).replace(read.__name__, "READER")
        result = ("raised", type(error), text)
    return result, list(log)


def test_there_are_several_hundred_distinct_cases():
    names = [name for name, _ in CASES]
    assert len(names) == len(set(names))
    assert len(names) >= 300


@pytest.mark.parametrize("make", [pytest.param(m, id=i) for i, m in CASES])
def test_both_readers_agree(make):
    old = outcome(conv.vector_rows, make)
    new = outcome(conv.board_arg, make)
    assert new == old


def test_the_cases_reach_every_outcome():
    kinds = collections.Counter()
    for _, make in CASES:
        (result, *rest), log = outcome(conv.vector_rows, make)
        kinds[result if result == "value" else rest[0].__name__] += 1
        kinds["logged"] += bool(log)
    for kind in ("value", "TypeError", "ValueError", "RuntimeError", "Boom", "logged"):
        assert kinds[kind] >= 5, kinds


def test_the_board_argument_keeps_the_signature_of_a_vector_of_rows():
    assert conv.board_arg.__doc__.replace("board_arg", "vector_rows") == conv.vector_rows.__doc__
    signature = _flankmind.minimax_moves.__doc__.splitlines()[0]
    assert signature.startswith(
        "minimax_moves(arg0: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]],"
    )
