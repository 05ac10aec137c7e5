"""Checks the Python package's layering: each layer imports only the layers
before it (rules <- engine <- frontends), the modules at the package's root
but __init__ and __main__ import no layer, and only engine/ imports the
extension modules (_flankmind, flankmind._endgame, flankmind._engine).

Usage: python3 scripts/check_layers.py [TOP]; exit status 1 on a fault."""

from __future__ import annotations

import ast
import sys
from pathlib import Path

PACKAGE = "flankmind"
LAYERS = ("rules", "engine", "frontends")
# Importable only from engine/.
EXTENSIONS = ("_flankmind", "flankmind._endgame", "flankmind._engine")
# Root modules that may import every layer: the public API and `python -m`.
TOP = ("flankmind", "flankmind.__main__")


def module_name(root: Path, path: Path) -> str:
    parts = list(path.relative_to(root.parent).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def rank(module: str) -> int | None:
    """The layer's place (0 first), len(LAYERS) for the top, None for a root
    module below every layer (like flankmind.version)."""
    if module in TOP:
        return len(LAYERS)
    parts = module.split(".")
    if len(parts) >= 2 and parts[1] in LAYERS:
        return LAYERS.index(parts[1])
    return None


def imported(module: str, is_package: bool, tree: ast.Module) -> list[tuple[int, str]]:
    """(line, module) of every import, relative ones resolved; `from X import
    y` counts as X.y, which is a module or a name inside X."""
    found = []
    here = module.split(".") if is_package else module.split(".")[:-1]
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found += [(node.lineno, alias.name) for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = here[: len(here) - node.level + 1]
                source = ".".join(base + ([node.module] if node.module else []))
            else:
                source = node.module or ""
            found += [(node.lineno, f"{source}.{alias.name}") for alias in node.names]
    return found


def is_within(name: str, module: str) -> bool:
    return name == module or name.startswith(module + ".")


def target_rank(name: str) -> int | None:
    """The rank of what `name` reaches: the layer, or the top when it is a
    name of the package's root itself (`from flankmind import solve`)."""
    parts = name.split(".")
    if parts[0] != PACKAGE:
        return None
    if len(parts) == 1:
        return len(LAYERS)
    if parts[1] in LAYERS:
        return LAYERS.index(parts[1])
    if len(parts) == 2 and parts[1] not in ("version", "_endgame"):
        return len(LAYERS)  # a name that only the root defines
    return None


def check(top: Path) -> tuple[int, list[str]]:
    root = top / "python" / PACKAGE
    faults = []
    files = sorted(root.rglob("*.py"))
    for path in files:
        rel = path.relative_to(top)
        module = module_name(root, path)
        own = rank(module)
        tree = ast.parse(path.read_text(encoding="utf-8"), str(rel))
        for line, name in imported(module, path.name == "__init__.py", tree):
            if any(is_within(name, ext) for ext in EXTENSIONS):
                if own != LAYERS.index("engine"):
                    extension = next(e for e in EXTENSIONS if is_within(name, e))
                    faults.append(
                        f"{rel}:{line}: imports the extension module {extension}; only engine/ may"
                    )
                continue
            if module in TOP:
                continue
            theirs = target_rank(name)
            if theirs is None:
                continue
            mine = -1 if own is None else own
            if theirs > mine:
                what = "the package's root" if theirs == len(LAYERS) else LAYERS[theirs] + "/"
                where = "a root module" if own is None else LAYERS[own] + "/"
                faults.append(f"{rel}:{line}: {where} imports {name} from {what}, a layer above")
    return len(files), faults


def main() -> int:
    top = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parents[1])
    count, faults = check(top)
    for fault in faults:
        print(f"check_layers: {fault}", file=sys.stderr)
    if not faults:
        order = " <- ".join(LAYERS)
        print(f"check_layers: {count} modules, layers kept ({order}), extensions only in engine/")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
