"""Argument objects that misbehave while they are read: their own exception
comes through as it was raised, and one that calls back into the module
while it is being converted (before the search starts) neither deadlocks
nor is refused."""

import math

import model
import pytest

INF = math.inf


class Boom(Exception):
    pass


class Rows:
    """A user-defined sequence whose reads run a hook first."""

    def __init__(self, items, on_len=None, on_item=None):
        self.items = list(items)
        self.on_len = on_len
        self.on_item = on_item

    def __len__(self):
        if self.on_len:
            self.on_len()
        return len(self.items)

    def __getitem__(self, i):
        if self.on_item:
            self.on_item(i)
        return self.items[i]


def raiser(error):
    def hook(*_):
        raise error

    return hook


def ends_at(n):
    def hook(i):
        if i >= n:
            raise IndexError(i)

    return hook


ERRORS = [
    pytest.param(lambda: Boom("x"), id="own-exception"),
    pytest.param(lambda: KeyboardInterrupt(), id="keyboard-interrupt"),
    pytest.param(lambda: MemoryError("argument"), id="memory-error"),
    pytest.param(lambda: TypeError("argument's own"), id="type-error"),
]

PLACES = [
    pytest.param(lambda e: Rows(model.start_board(), on_len=raiser(e)), id="board-len"),
    pytest.param(lambda e: Rows(model.start_board(), on_item=raiser(e)), id="board-item"),
    pytest.param(
        lambda e: model.start_board()[:6] + [Rows([0] * 8, on_item=raiser(e))] + [[0] * 8],
        id="row-item",
    ),
]


@pytest.mark.parametrize("make_error", ERRORS)
@pytest.mark.parametrize("make_board", PLACES)
def test_the_objects_own_exception_comes_through_unchanged(fm, primed, make_board, make_error):
    error = make_error()
    with pytest.raises(type(error)) as raised:
        fm.minimax_moves(make_board(error), 1, 1, -INF, INF)
    assert raised.value is error
    assert raised.value.args == make_error().args
    # No search ran and nothing is held: the table is as it was, and the
    # next call works.
    assert primed()


def test_index_error_while_indexing_ends_the_sequence(fm, primed):
    # As in Python's own iteration of a sequence: the rows read so far are
    # the board, which is then too short.
    board = Rows(model.start_board(), on_item=ends_at(5))
    assert list(board) == model.start_board()[:5]
    with pytest.raises(ValueError, match="at least 8 rows, got 5"):
        fm.minimax_moves(board, 1, 1, -INF, INF)
    row = Rows([0] * 8, on_item=ends_at(3))
    with pytest.raises(ValueError, match="row 7 must have at least 8 cells, got 3"):
        fm.minimax_moves(model.start_board()[:7] + [row], 1, 1, -INF, INF)
    assert primed()


def test_reading_the_board_may_call_into_the_module(fm, ref):
    start = model.start_board()
    nested = []
    board = Rows(start, on_len=lambda: nested.append(fm.minimax_moves(start, 2, 2, -INF, INF)))
    assert fm.minimax_moves(board, 1, 3, -INF, INF) == model.Engine().minimax_moves(
        start, 1, 3, -INF, INF
    )
    assert nested == [ref.minimax_moves(start, 2, 2, -INF, INF)]


def test_reading_the_board_may_call_init(fm, primed):
    start = model.start_board()
    calls = []
    board = Rows(start, on_item=lambda i: calls.append(fm.init()) if i == 0 else None)
    # Conversion comes first: the entry left by primed is gone before the
    # search, so depth 1 is searched, not answered from the depth-2 entry.
    assert fm.minimax_moves(board, 1, 1, -INF, INF) == model.Engine().minimax_moves(
        start, 1, 1, -INF, INF
    )
    assert calls == [None]
    assert not primed()
