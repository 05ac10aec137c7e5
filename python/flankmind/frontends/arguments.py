"""Argument types and options shared by the command modules' parsers."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable, Sequence
from typing import Any, NoReturn

from ..engine.limits import MAX_DEPTH, MAX_THREADS, SOLVE_AT, check_time_limit
from ..engine.pattern import DEFAULT_ENGINE, ENGINES, MAX_LEVEL, level_limits
from ..rules.position import Position
from ..rules.records import read_position

DEFAULT_DEPTH = 8
"""Depth of `best`, `analyze` and NBoard when none is given."""

POSITION_HELP = (
    "the 64 squares a1..h8 (X or * black, O white, - or . empty) and the side "
    'to move, as one word, two, or eight rows and the side; or "start"; or '
    'the moves of a game from the start, such as "f5d6c3" (passes may be left out)'
)

# The subcommand list a command module adds its parser to.
type Commands = argparse._SubParsersAction[argparse.ArgumentParser]


class Formatter(argparse.RawDescriptionHelpFormatter):
    """A position given in several words is still one position."""

    def _format_args(self, action: argparse.Action, default_metavar: str) -> str:
        if action.dest == "position" and action.nargs == "+":
            return str(action.metavar or default_metavar)
        return super()._format_args(action, default_metavar)


class Parser(argparse.ArgumentParser):
    """One-line errors, the usage only under --help; the subcommands' parsers
    are of this class too."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        kwargs.setdefault("formatter_class", Formatter)
        super().__init__(*args, **kwargs)

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"flankmind: error: {message}\n")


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
                f"{name} must be between {low} and {high}, got {value}"
            )
        return value

    return parse


depth = int_in_range("depth", 1, MAX_DEPTH)
solve_at = int_in_range("solve-at", 0, MAX_DEPTH)
level = int_in_range("level", 1, MAX_LEVEL)
threads = int_in_range("threads", 1, MAX_THREADS)


def seconds(text: str) -> float:
    """An argparse type for a time limit in seconds."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"time must be a number of seconds, got {text!r}"
        ) from None
    try:
        limit = check_time_limit(value)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    assert limit is not None
    return limit


def fail(message: str) -> NoReturn:
    sys.stderr.write(f"flankmind: error: {message}\n")
    raise SystemExit(2)


def position(words: Sequence[str]) -> Position:
    """The POSITION words of a command, or exit with the parse error."""
    text = " ".join(word.strip() for word in words)
    try:
        return read_position(text)
    except ValueError as error:
        fail(str(error))


def add_position(command: argparse.ArgumentParser) -> None:
    command.add_argument("position", nargs="+", metavar="POSITION", help=POSITION_HELP)


def add_solve_at(command: argparse.ArgumentParser, by_depth: bool = False) -> None:
    bound = "; with --depth D, at most D, so a depth bounds the solve too" if by_depth else ""
    command.add_argument(
        "--solve-at",
        type=solve_at,
        default=SOLVE_AT,
        metavar="N",
        help="solve positions with at most N empty squares exactly "
        f"(default {SOLVE_AT}, about a second{bound}; 0 turns it off)",
    )


def add_engine(command: argparse.ArgumentParser, with_level: bool = True) -> None:
    """--engine, and --level for a player's strength."""
    command.add_argument(
        "--engine",
        choices=ENGINES,
        default=DEFAULT_ENGINE,
        help="pattern: the trained pattern evaluation and the full-rules search, "
        "values in discs (default); core: the original engine and its answers",
    )
    if with_level:
        command.add_argument(
            "--level",
            type=level,
            metavar="N",
            help=f"playing level 1-{MAX_LEVEL}: search depth N and exact solving from "
            "min(22, N + 8) empty squares (replaces --depth and --solve-at)",
        )


def add_threads(command: argparse.ArgumentParser) -> None:
    command.add_argument(
        "--threads",
        type=threads,
        default=1,
        metavar="N",
        help="threads for each pattern search (default 1: one core, and at a fixed "
        "depth the same node counts every run)",
    )


def check_threads(args: argparse.Namespace) -> None:
    """--threads takes the pattern engine; the core engine has one thread."""
    if args.threads > 1 and args.engine == "core":
        fail("--threads: the core engine searches on one thread")


def apply_level(args: argparse.Namespace) -> None:
    """--level N sets the depth and the solver's reach."""
    if getattr(args, "level", None) is not None:
        args.depth, args.solve_at = level_limits(args.level)
