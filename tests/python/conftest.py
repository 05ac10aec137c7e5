import math
import signal

import model
import pytest

INF = math.inf

# A run started in the background of a non-interactive shell inherits SIGINT
# ignored, and every child would too: the Ctrl-C tests need it delivered.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def fm():
    """The extension module with fresh keys and an empty table."""
    import _flankmind

    _flankmind.init()
    return _flankmind


@pytest.fixture
def ref():
    """A fresh reference model (empty table)."""
    return model.Engine()


@pytest.fixture
def primed(fm):
    """Leaves the start position's depth-2 root entry in the module's table.

    Returns a check that tells whether that entry is still there: a depth-1
    request for the same position is then answered by the depth-2 entry,
    which differs from what a depth-1 search computes.
    """
    start = model.start_board()
    expected = model.Engine().minimax_moves(start, 1, 2, -INF, INF)
    searched = model.Engine().minimax_moves(start, 1, 1, -INF, INF)
    assert expected != searched

    fm.minimax_moves(start, 1, 2, -INF, INF)

    def entry_answers():
        return fm.minimax_moves(model.start_board(), 1, 1, -INF, INF) == expected

    assert entry_answers()
    return entry_answers
