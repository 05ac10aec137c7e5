"""The package installs the way Python packages do: pip into a venv, then
import from outside the source tree."""

import os
import subprocess
import venv
from pathlib import Path

import pytest
from serving import Server

from flankmind import Position, best_moves

REPO = Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.slow


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    root = tmp_path_factory.mktemp("install")
    env_dir = root / "venv"
    venv.EnvBuilder(system_site_packages=True, with_pip=True).create(env_dir)
    python = env_dir / "bin" / "python"
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    subprocess.run(
        [python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "-q", str(REPO)],
        check=True,
        env=env,
        cwd=root,
    )
    return python, env, root


def run(installed, *args):
    python, env, root = installed
    return subprocess.run(
        [python, *args], check=True, env=env, cwd=root, capture_output=True, text=True
    ).stdout


def test_module_imports_from_site_packages(installed):
    out = run(
        installed,
        "-c",
        "import _flankmind, flankmind, pathlib;"
        "print(pathlib.Path(_flankmind.__file__).parent.name);"
        "print(pathlib.Path(flankmind.__file__).parent.parent.name)",
    )
    assert out.split() == ["site-packages", "site-packages"]


def test_installed_module_searches(installed):
    out = run(
        installed,
        "-c",
        "import _flankmind;"
        "b = [[0] * 8 for _ in range(8)];"
        "b[3][3] = b[4][4] = 2; b[3][4] = b[4][3] = 1;"
        "print(_flankmind.minimax_moves(b, 1, 1, float('-inf'), float('inf')))",
    )
    assert out.strip() == "{'moves': [(3, 2), (2, 3), (5, 4), (4, 5)], 'val': -35.53583333333333}"


def test_solver_module_is_installed_in_the_package(installed):
    out = run(
        installed,
        "-c",
        "import pathlib, flankmind;"
        "from flankmind import _endgame, solve;"
        "p = pathlib.Path(_endgame.__file__);"
        "print(p.parent.name, p.parent.parent.name);"
        "s = solve('--XXXXX--OOOXX-O-OOOXXOX-OXOXOXXOXXXOXXX--XOXOXX-XXXOOO--OOOOO-- X', threads=1);"
        "print(s.score, *s.best)",
    )
    assert out.split() == ["flankmind", "site-packages", "18", "g8"]


def test_the_pattern_engine_and_its_weights_are_installed_in_the_package(installed):
    out = run(
        installed,
        "-c",
        "import flankmind;"
        "from flankmind.engine import pattern;"
        "p = pattern.weights_file();"
        "print(p.parent.name, p.parent.parent.name, p.stat().st_size);"
        "print(flankmind.best_moves(flankmind.Position.start(), 4).value)",
    )
    folder, site, size, value = out.split()
    assert (folder, site) == ("flankmind", "site-packages")
    assert int(size) == (REPO / "eval" / "flankmind.weights").stat().st_size
    assert float(value) == best_moves(Position.start(), 4).value


def test_stub_and_console_script_are_installed(installed):
    python, env, root = installed
    site = Path(
        run(installed, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))").strip()
    )
    assert (site / "_flankmind-stubs" / "__init__.pyi").is_file()
    assert (site / "flankmind" / "py.typed").is_file()
    assert (site / "flankmind" / "_endgame.pyi").is_file()
    script = python.parent / "flankmind"
    out = subprocess.run(
        [script, "--help"], check=True, env=env, cwd=root, capture_output=True, text=True
    ).stdout
    assert "usage:" in out


USES_THE_STUB = """\
import _flankmind

_flankmind.init()
found = _flankmind.minimax_moves([[0] * 8] * 8, 1, 1, float("-inf"), float("inf"))
moves: list[tuple[int, int]] = found["moves"]
value: float = found["val"]
"""


def test_mypy_finds_the_installed_stub(installed):
    python, env, root = installed
    good, bad = root / "uses_stub.py", root / "misuses_stub.py"
    good.write_text(USES_THE_STUB)
    bad.write_text(USES_THE_STUB + 'wrong: str = found["val"]\n')

    def mypy(path):
        return subprocess.run(
            [python, "-m", "mypy", "--strict", "--no-incremental", str(path)],
            env=env,
            cwd=root,
            capture_output=True,
            text=True,
        )

    checked = mypy(good)
    assert checked.returncode == 0, checked.stdout
    # The stub's types are the ones checked: a misuse is caught.
    misused = mypy(bad)
    assert misused.returncode == 1 and "Incompatible types in assignment" in misused.stdout


def test_installed_command_serves_the_page(installed):
    python, env, root = installed
    server = Server("--workers", "1", command=[python.parent / "flankmind"], env=env, cwd=root)
    try:
        web = REPO / "python" / "flankmind" / "frontends" / "serve" / "web"
        files = sorted(path.name for path in web.iterdir())
        assert {"index.html", "app.js", "style.css"} <= set(files)
        for name in files:
            status, _, body = server.request("/" + name)
            assert status == 200, name
            assert body == (web / name).read_bytes()
        assert (
            server.ok("best", position="start", depth=3)["value"]
            == best_moves(Position.start(), 3).value
        )
    finally:
        server.kill()
