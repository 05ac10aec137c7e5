"""Results are bit-exact only when every engine and module source is built
without FMA contraction or fast-math, and without tuning for the build CPU;
the object code of every build of the search holds no FMA instruction."""

import json
import re
import shlex
import shutil
import subprocess
from pathlib import Path

import pytest

import _flankmind

REPO = Path(__file__).resolve().parents[2]
COMMANDS = Path(_flankmind.__file__).resolve().parents[1] / "compile_commands.json"
FORBIDDEN = (
    "-ffast-math",
    "-Ofast",
    "-march=native",
    "-mtune=native",
    "-mfma",
    "-ffp-contract=fast",
)


@pytest.fixture(scope="module")
def engine_commands():
    if not COMMANDS.is_file():
        pytest.skip("the module was not built in a CMake build folder of this tree")
    entries = json.loads(COMMANDS.read_text())
    chosen = []
    for entry in entries:
        source = Path(entry["file"]).resolve()
        if source.is_relative_to(REPO) and source.relative_to(REPO).parts[0] in (
            "game",
            "search",
            "endgame",
            "module",
        ):
            chosen.append((source.relative_to(REPO), shlex.split(entry["command"])))
    return chosen


def test_every_engine_and_module_source_is_covered(engine_commands):
    built = {str(path) for path, _ in engine_commands}
    expected = {
        str(p.relative_to(REPO))
        for d in ("game", "search", "endgame", "module")
        for p in (REPO / d).glob("*.cpp")
    }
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


# Fused multiply-add in any form (FMA3 and FMA4, scalar and packed).
FMA = re.compile(r"^vf(n?m(add|sub)|maddsub|msubadd)\w*$")
BUILD = Path(_flankmind.__file__).resolve().parents[1]


def functions(binary):
    """Instruction lines by function, from objdump's disassembly."""
    objdump = shutil.which("objdump")
    assert objdump, "objdump is needed to check the object code"
    out = subprocess.run(
        [objdump, "-d", "-C", "--no-show-raw-insn", binary],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    found, name = {}, None
    for line in out.splitlines():
        head = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if head:
            name = head.group(1)
            found.setdefault(name, [])
        elif name and "\t" in line:
            found[name].append(line.split("\t", 1)[1].strip())
    return found


@pytest.fixture(scope="module")
def object_code():
    engine = BUILD / "libflankmind_engine.a"
    if not engine.is_file():
        pytest.skip("the module was not built in a CMake build folder of this tree")
    return {"engine": functions(engine), "module": functions(_flankmind.__file__)}


def test_no_build_of_the_search_contains_fma(object_code):
    for binary, funcs in object_code.items():
        fused = {
            name: ins for name, lines in funcs.items() for ins in lines if FMA.match(ins.split()[0])
        }
        assert not fused, f"{binary}: {fused}"


def test_every_build_of_the_search_is_in_the_object_code(object_code):
    # The wider builds really use their instructions, so the check above
    # looked at vector code and not at three copies of the baseline.
    for funcs in object_code.values():
        body = {
            v: [
                ins for name, lines in funcs.items() if f"search_bits_{v}(" in name for ins in lines
            ]
            for v in ("v2", "v3", "v4")
        }
        assert body["v2"] and not any("ymm" in ins or "zmm" in ins for ins in body["v2"])
        assert any("ymm" in ins for ins in body["v3"])
        assert not any(ins.startswith("vpternlog") for ins in body["v3"])
        assert any(ins.startswith("vpternlog") for ins in body["v4"])
