"""The package's version: one number, kept in pyproject.toml."""

from pathlib import Path


def _version() -> str:
    # An install carries the version as metadata; a source tree (run in
    # place, no metadata) has the file. Both imports load only here: only
    # --version and the API's __version__ import this module.
    import importlib.metadata
    import tomllib

    tree = Path(__file__).resolve().parents[2] / "pyproject.toml"
    if tree.is_file():
        project = tomllib.loads(tree.read_text(encoding="utf-8")).get("project", {})
        if project.get("name") == "flankmind" and "version" in project:
            return str(project["version"])
    try:
        return importlib.metadata.version("flankmind")
    except importlib.metadata.PackageNotFoundError:
        return "0+unknown"


__version__ = _version()
