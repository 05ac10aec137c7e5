"""The `flankmind` command line: a registry of command modules.

Each module in COMMANDS adds its subcommand's parser with `add_parser` and
sets `run` on it; `main` parses and runs. Adding a command is adding a
module to the list.
"""

from __future__ import annotations

import argparse
import os
import re
import sys
from collections.abc import Sequence
from typing import NoReturn, Protocol, cast

from ..engine.pattern import WeightFileError
from ..version import __version__
from . import annotate, best, nboard, play, serve, solve
from .arguments import Commands

SCALE_HELP = """\
Values are in discs, from the side to move's point of view, and say their
kind. "exact" is a proven final margin, empty squares counted for the
winner ("exact: win by 6", "exact: draw"): a finished game, or a position
with at most --solve-at empty squares, which the endgame solver settles.
"heuristic" is the engine's score put on the disc scale: about score/15
near 0, squeezed into +-60 further out, order kept. "blocked line" is a
heuristic line on which a side had no move in the engine's search (it plays
no passes): a guess, not a result. --json gives "exact", "score" (exact
only), "discs" and the engine's own "value"/"raw_value"."""


class Command(Protocol):
    def add_parser(self, commands: Commands) -> None: ...


COMMANDS: tuple[Command, ...] = (best, play, nboard, solve, annotate, serve)


class _Parser(argparse.ArgumentParser):
    """One-line errors; the usage only under --help."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"flankmind: error: {message}\n")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="flankmind",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Reversi engine: search positions, play games, speak NBoard.",
        epilog=SCALE_HELP,
    )
    parser.add_argument("--version", action="version", version=f"flankmind {__version__}")
    # Each subcommand's parser is a _Parser too (one-line errors).
    commands = cast(
        "Commands", parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    )
    for command in COMMANDS:
        command.add_parser(commands)
    return parser


_OPTION = re.compile(r"--?[a-z][a-z-]*(=.*)?")
_BOARD_WORD = re.compile(r"[-XxOo*.\s]{8,}")


def _protect_positions(argv: Sequence[str]) -> list[str]:
    # Board strings and rows usually start with '-', which argparse takes
    # for an option; a leading space makes them plain arguments, and
    # parsing ignores whitespace anyway.
    return [
        " " + arg
        if (
            arg != "--"
            and not _OPTION.fullmatch(arg)
            and (len(arg) >= 20 or _BOARD_WORD.fullmatch(arg))
        )
        else arg
        for arg in argv
    ]


def main(argv: Sequence[str] | None = None) -> int:
    words = sys.argv[1:] if argv is None else argv
    args = build_parser().parse_args(_protect_positions(words))
    try:
        code = int(args.run(args))
        sys.stdout.flush()
        return code
    except BrokenPipeError:
        # The reader went away (e.g. `| head`). Point stdout at /dev/null so
        # the flush at exit cannot fail again, as Python's signal docs advise.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        return 130
    except WeightFileError as error:
        sys.stderr.write(f"flankmind: error: {error}\n")
        return 1
