"""Argument types shared by the subcommands' parsers."""

from __future__ import annotations

import argparse
from collections.abc import Callable


def int_in_range(name: str, low: int, high: int | None = None) -> Callable[[str], int]:
    """An argparse type for an int from `low` to `high` (no upper end when None)."""
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{name} must be an integer, got {text!r}") from None
        if high is None and value < low:
            raise argparse.ArgumentTypeError(f"{name} must be at least {low}, got {value}")
        if high is not None and not low <= value <= high:
            raise argparse.ArgumentTypeError(
                f"{name} must be between {low} and {high}, got {value}")
        return value

    return parse
