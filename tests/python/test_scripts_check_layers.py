"""The package-layering check that ./dev lint runs: the tree passes, and each
kind of fault in a small package fails it with a message naming the fault."""

import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
SCRIPT = REPO / "scripts" / "check_layers.py"


def check(top):
    return subprocess.run([sys.executable, SCRIPT, str(top)], capture_output=True, text=True)


def test_the_tree_passes():
    run = check(REPO)
    assert run.returncode == 0, run.stderr
    assert "layers kept" in run.stdout


GOOD = {
    "__init__.py": "from .engine.search import think\nfrom .rules.position import Position\n",
    "__main__.py": "from .frontends.cli import main\n",
    "version.py": "import tomllib\n",
    "rules/__init__.py": "",
    "rules/position.py": "import math\n",
    "rules/obf.py": "from .position import Position\n",
    "engine/__init__.py": "",
    "engine/search.py": "import _flankmind\nfrom ..rules.position import Position\n",
    "engine/solve.py": "from .. import _endgame\nfrom flankmind.rules import obf\n",
    "frontends/__init__.py": "",
    "frontends/cli.py": "from ..version import __version__\nfrom . import play\n",
    "frontends/play.py": "from ..engine.search import think\nfrom flankmind.rules.position import Position\n",
    "frontends/serve/__init__.py": "",
    "frontends/serve/api.py": "from ...engine import search\nfrom . import http\n",
}


@pytest.mark.parametrize(
    "changes, message",
    [
        ({}, None),
        (
            {"rules/position.py": "from ..engine.search import think\n"},
            "python/flankmind/rules/position.py:1: rules/ imports flankmind.engine.search.think "
            "from engine/, a layer above",
        ),
        (
            {"rules/obf.py": "import flankmind.frontends.cli\n"},
            "rules/ imports flankmind.frontends.cli from frontends/",
        ),
        (
            {"engine/search.py": "from ..frontends import cli\n"},
            "engine/ imports flankmind.frontends.cli from frontends/",
        ),
        (
            {"engine/search.py": "from .. import solve\n"},
            "engine/ imports flankmind.solve from the package's root",
        ),
        (
            {"frontends/serve/api.py": "from flankmind import Position\n"},
            "frontends/ imports flankmind.Position from the package's root",
        ),
        (
            {"version.py": "from .rules import position\n"},
            "a root module imports flankmind.rules.position from rules/",
        ),
        (
            {"frontends/play.py": "import _flankmind\n"},
            "frontends/play.py:1: imports the extension module _flankmind; only engine/ may",
        ),
        (
            {"rules/obf.py": "from .. import _endgame\n"},
            "imports the extension module flankmind._endgame; only engine/ may",
        ),
        (
            {"frontends/serve/api.py": "def f():\n    from flankmind._endgame import solve\n"},
            "api.py:2: imports the extension module flankmind._endgame",
        ),
        (
            {"__main__.py": "import _flankmind\n"},
            "__main__.py:1: imports the extension module _flankmind",
        ),
    ],
)
def test_faults_fail_the_check(tmp_path, changes, message):
    for name, text in {**GOOD, **changes}.items():
        path = tmp_path / "python" / "flankmind" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    run = check(tmp_path)
    if message is None:
        assert run.returncode == 0, run.stderr
    else:
        assert run.returncode == 1
        assert message in run.stderr
