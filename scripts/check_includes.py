"""Checks the project's include graph: no cycle anywhere, game/ (the board,
the rules, the position hash) includes nothing but game/ headers, the
benchmark borrows nothing from the tests, and only module/ includes Python
headers (the engine, the solver, the tests, the benchmark and the fuzzer are
plain C++).

Usage: python3 scripts/check_includes.py [TOP]; exit status 1 on a fault."""

from __future__ import annotations

import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)
BINDINGS = "module"
PYTHON_HEADERS = ("Python.h", "pybind11/")


def sources(top: Path) -> list[Path]:
    found = []
    for path in sorted(top.rglob("*")):
        rel = path.relative_to(top)
        if rel.parts[0].startswith(("build", ".")):
            continue
        if path.suffix in (".h", ".cpp") and path.is_file():
            found.append(rel)
    return found


def includes(top: Path, rel: Path) -> tuple[list[Path], list[str]]:
    """Project files included (resolved from the top, then beside the file),
    and the names of every angle-bracket include."""
    local, system = [], []
    for kind, name in INCLUDE.findall((top / rel).read_text()):
        if kind == "<":
            system.append(name)
            continue
        for candidate in (Path(name), rel.parent / name):
            if (top / candidate).is_file():
                local.append(candidate)
                break
    return local, system


def find_cycle(graph: dict[Path, list[Path]]) -> list[Path] | None:
    state: dict[Path, int] = {}  # 1 on the current path, 2 done
    path: list[Path] = []

    def visit(node: Path) -> list[Path] | None:
        state[node] = 1
        path.append(node)
        for nxt in graph.get(node, []):
            if state.get(nxt) == 1:
                return path[path.index(nxt) :] + [nxt]
            if nxt not in state and (cycle := visit(nxt)):
                return cycle
        path.pop()
        state[node] = 2
        return None

    for node in graph:
        if node not in state and (cycle := visit(node)):
            return cycle
    return None


def main() -> int:
    top = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parents[1])
    graph: dict[Path, list[Path]] = {}
    faults = []
    for rel in sources(top):
        local, system = includes(top, rel)
        graph[rel] = local
        area = rel.parts[0]
        if area != BINDINGS:
            for name in system:
                if name.startswith(PYTHON_HEADERS):
                    faults.append(f"{rel}: only module/ may include the Python header <{name}>")
        for inc in local:
            if area == "game" and inc.parts[0] != "game":
                faults.append(f"{rel}: game/ may include only game/ headers, not {inc}")
            if area == "bench" and inc.parts[0] == "tests":
                faults.append(f"{rel}: the benchmark may not include the tests' {inc}")
    if cycle := find_cycle(graph):
        faults.append("include cycle: " + " -> ".join(str(p) for p in cycle))
    for fault in faults:
        print(f"check_includes: {fault}", file=sys.stderr)
    if not faults:
        print(f"check_includes: {len(graph)} files, no cycle, layering kept")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
