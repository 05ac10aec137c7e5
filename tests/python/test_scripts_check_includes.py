"""The include-graph check that ./dev lint runs: the tree passes, and each
kind of fault in a small tree fails it with a message naming the fault."""

import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
SCRIPT = REPO / "scripts" / "check_includes.py"


def check(top):
    return subprocess.run([sys.executable, SCRIPT, str(top)], capture_output=True, text=True)


def test_the_tree_passes():
    run = check(REPO)
    assert run.returncode == 0, run.stderr


GOOD = {
    "game/board.h": "",
    "game/board.cpp": '#include "game/board.h"\n#include "game/zobrist.h"\n',
    "game/zobrist.h": '#include "game/board.h"\n',
    "search/search.h": '#include "game/board.h"\n',
    "search/search.cpp": '#include "search/search.h"\n#include <vector>\n',
}


@pytest.mark.parametrize(
    "changes, message",
    [
        ({}, None),
        (
            {
                "game/board.h": '#include "game/bitboard.h"\n',
                "game/bitboard.h": '#include "game/board.h"\n',
            },
            "include cycle: game/bitboard.h -> game/board.h -> game/bitboard.h",
        ),
        ({"tests/a.h": '#include "b.h"\n', "tests/b.h": '#include "a.h"\n'}, "include cycle"),
        (
            {"game/board.cpp": '#include "search/search.h"\n'},
            "game/board.cpp: game/ may include only game/ headers, not search/search.h",
        ),
        (
            {"game/zobrist.h": '#include "search/table.h"\n', "search/table.h": ""},
            "game/ may include only game/ headers, not search/table.h",
        ),
        ({"game/evaluate.cpp": '#include "eval/eval.h"\n', "eval/eval.h": ""}, "not eval/eval.h"),
        (
            {"bench/positions.h": '#include "tests/cpp/support.h"\n', "tests/cpp/support.h": ""},
            "bench/positions.h: the benchmark may not include the tests' tests/cpp/support.h",
        ),
        ({"fuzz/fuzz.cpp": '#include "tests/cpp/support.h"\n', "tests/cpp/support.h": ""}, None),
        (
            {"search/search.cpp": "#include <pybind11/pybind11.h>\n"},
            "only module/ may include the Python header",
        ),
        (
            {"endgame/solver.cpp": "#include <Python.h>\n"},
            "only module/ may include the Python header",
        ),
        ({"module/module.cpp": "#include <pybind11/pybind11.h>\n"}, None),
    ],
)
def test_faults_fail_the_check(tmp_path, changes, message):
    for name, text in {**GOOD, **changes}.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    run = check(tmp_path)
    if message is None:
        assert run.returncode == 0, run.stderr
    else:
        assert run.returncode == 1
        assert message in run.stderr
