"""Results are bit-exact only when every engine and module source is built
without FMA contraction or fast-math, and without tuning for the build CPU."""

import json
import shlex
from pathlib import Path

import pytest

import _flankmind

REPO = Path(__file__).resolve().parents[2]
COMMANDS = Path(_flankmind.__file__).resolve().parents[1] / "compile_commands.json"
FORBIDDEN = ("-ffast-math", "-Ofast", "-march=native", "-mtune=native", "-mfma", "-ffp-contract=fast")


@pytest.fixture(scope="module")
def engine_commands():
    if not COMMANDS.is_file():
        pytest.skip("the module was not built in a CMake build folder of this tree")
    entries = json.loads(COMMANDS.read_text())
    chosen = []
    for entry in entries:
        source = Path(entry["file"]).resolve()
        if source.is_relative_to(REPO) and source.relative_to(REPO).parts[0] in ("game", "search", "endgame", "module"):
            chosen.append((source.relative_to(REPO), shlex.split(entry["command"])))
    return chosen


def test_every_engine_and_module_source_is_covered(engine_commands):
    built = {str(path) for path, _ in engine_commands}
    expected = {str(p.relative_to(REPO)) for d in ("game", "search", "endgame", "module") for p in (REPO / d).glob("*.cpp")}
    assert expected <= built


def test_no_contraction_and_no_fast_math(engine_commands):
    for path, args in engine_commands:
        contract = [a for a in args if a.startswith("-ffp-contract=")]
        assert contract and contract[-1] == "-ffp-contract=off", path
        assert not [a for a in args if a in FORBIDDEN], path


def test_asserts_kept_only_in_sanitizer_builds(engine_commands):
    for path, args in engine_commands:
        sanitized = any(a.startswith("-fsanitize=") for a in args)
        # The last of -DNDEBUG and -UNDEBUG decides.
        ndebug = [a for a in args if a in ("-DNDEBUG", "-UNDEBUG")]
        asserts = not ndebug or ndebug[-1] == "-UNDEBUG"
        assert asserts == sanitized, path
