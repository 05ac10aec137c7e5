"""The _flankmind module object: its attributes, init, and import behaviour."""

import importlib
import sys

import pytest
from model import start_board

INF = float("inf")


def test_module_attributes(fm):
    assert fm.__doc__ is None
    public = {name for name in dir(fm) if not (name.startswith("__") and name.endswith("__"))}
    assert public == {"init", "minimax_moves"}


def test_init_clears_the_table(fm, primed):
    assert fm.init() is None
    assert not primed()
    # a second init on an empty table is harmless
    assert fm.init() is None
    assert not primed()


@pytest.mark.parametrize("args, kwargs", [((0,), {}), ((None,), {}), ((), {"seed": 1})])
def test_init_with_arguments_changes_nothing(fm, primed, args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fm.init(*args, **kwargs)
    assert primed()


def test_docstrings(fm):
    assert "() -> None" in fm.init.__doc__
    assert "Initialize Zobrist hash keys and clear the transposition table" in fm.init.__doc__

    doc = fm.minimax_moves.__doc__
    assert 'Run minimax. Returns {"moves": [(col, row), ...], "val": score}' in doc
    int_type = "typing.SupportsInt | typing.SupportsIndex"
    float_type = "typing.SupportsFloat | typing.SupportsIndex"
    assert (
        f"minimax_moves(arg0: collections.abc.Sequence[collections.abc.Sequence[{int_type}]], "
        f"arg1: {int_type}, arg2: {int_type}, arg3: {float_type}, arg4: {float_type}) -> dict"
    ) in doc


def test_reimport_returns_the_same_module_and_keeps_the_table(fm, primed):
    del sys.modules["_flankmind"]
    try:
        again = importlib.import_module("_flankmind")
    finally:
        sys.modules["_flankmind"] = fm
    assert again is fm
    assert primed()
    assert importlib.reload(fm) is fm
    assert primed()


def test_subinterpreters_cannot_import_it(fm):
    interpreters = pytest.importorskip("concurrent.interpreters")
    interp = interpreters.create()
    try:
        interp.exec(f"import sys; sys.path[:] = {sys.path!r}")
        # the module can be found there, and other extensions load
        interp.exec("import importlib.util, math; assert importlib.util.find_spec('_flankmind')")
        with pytest.raises(interpreters.ExecutionFailed) as failed:
            interp.exec("import _flankmind")
        assert failed.value.excinfo.type.__name__ == "ImportError"
        # refused as unsupported there, not failing to load
        assert "_flankmind" in failed.value.excinfo.msg
        assert "subinterpreters" in failed.value.excinfo.msg
    finally:
        interp.close()
    # the main interpreter's module is unaffected
    assert fm.minimax_moves(start_board(), 1, 1, -INF, INF)["val"] == -35.53583333333333
