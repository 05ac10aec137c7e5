"""`flankmind solve`: exact scores of positions, one at a time or a file of
them in OBF form, as text, JSON lines or OBF lines."""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import TextIO

from ..engine.solve import Solution, solve
from ..rules.obf import Line, parse_lines
from ..rules.position import Position, side_name
from .arguments import POSITION_HELP, Commands, int_in_range

_threads = int_in_range("threads", 1)


def add_parser(commands: Commands) -> None:
    cmd = commands.add_parser(
        "solve",
        help="exact score of perfect play to the end of the game",
        description="Solve positions exactly. POSITION is a position, a file of positions "
        "(one per line, OBF: '<64 squares> <side>' and optionally ';' and anything; "
        "blank lines and lines starting with % or # are skipped), or - for "
        "standard input. Scores are disc differences for the side to move, the "
        "empty squares of an early end counted for the winner.",
    )
    cmd.add_argument(
        "position",
        nargs="+",
        metavar="POSITION",
        help=POSITION_HELP + "; or a file of positions; or - for standard input",
    )
    cmd.add_argument("--all", action="store_true", help="solve every legal move, not only the best")
    form = cmd.add_mutually_exclusive_group()
    form.add_argument("--json", action="store_true", help="one JSON object per position")
    form.add_argument(
        "--obf",
        action="store_true",
        help="one OBF line per position: '<position>; G8:+18; ...;', best first",
    )
    cmd.add_argument(
        "--threads",
        type=_threads,
        metavar="N",
        help="threads for --all (default: the machine's cores)",
    )
    cmd.set_defaults(run=run, parser=cmd)


def _source(parser: argparse.ArgumentParser, words: Sequence[str]) -> tuple[str, list[Line]]:
    text = " ".join(word.strip() for word in words)
    if text == "-":
        return "<stdin>", list(parse_lines(sys.stdin))
    if text.lower() == "start":
        return "", [Line(0, Position.start(), None)]
    try:
        return "", [Line(0, Position.parse(text), None)]
    except ValueError as error:
        path = Path(text)
        if not path.is_file():
            parser.error(f"{error} (and no file {text!r})")
        try:
            with path.open(encoding="utf-8") as handle:
                return text, list(parse_lines(handle))
        except (OSError, UnicodeDecodeError) as failure:
            parser.error(f"cannot read {text}: {failure}")


def _signed(score: int) -> str:
    return f"{score:+d}"


def obf_line(position: Position, solution: Solution, all_moves: bool) -> str:
    """`<position>; G8:+18; H1:+12;`: the solved moves best first; a forced
    pass is written PA, and a finished game lists no move."""
    if solution.moves:
        moves = (
            solution.moves
            if all_moves
            else {m: solution.score for m in solution.moves if solution.moves[m] == solution.score}
        )
    else:
        moves = dict.fromkeys(solution.best, solution.score)
    parts = [f" {square.upper()}:{_signed(score)};" for square, score in moves.items()]
    if not moves and position.must_pass():
        parts = [f" PA:{_signed(solution.score)};"]
    return f"{position};" + "".join(parts)


def _json(position: Position, solution: Solution, all_moves: bool) -> str:
    out: dict[str, object] = {
        "position": position.to_string(),
        "score": solution.score,
        "best": list(solution.best),
    }
    if all_moves:
        out["moves"] = solution.moves
    out["nodes"] = solution.nodes
    out["seconds"] = round(solution.seconds, 6)
    return json.dumps(out)


def _text(position: Position, solution: Solution, all_moves: bool) -> str:
    lines = [position.render()]
    who = side_name(position.side)
    lines.append(f"exact score: {_signed(solution.score)} for {who} (side to move)")
    if solution.best:
        lines.append("best moves: " + " ".join(solution.best))
    elif position.is_game_over():
        lines.append("game over")
    else:
        lines.append(f"{who} has no legal move and must pass")
    if all_moves and solution.moves:
        lines.append("moves: " + "  ".join(f"{m} {_signed(v)}" for m, v in solution.moves.items()))
    lines.append(f"nodes {solution.nodes}, {solution.seconds:.3f} s")
    return "\n".join(lines)


def run(args: argparse.Namespace) -> int:
    name, lines = _source(args.parser, args.position)
    status = 0
    first = True
    out: TextIO = sys.stdout
    for line in lines:
        if line.position is None:
            print(
                f"flankmind solve: {name}:{line.number}: {line.error}", file=sys.stderr, flush=True
            )
            status = 2
            continue
        solution = solve(line.position, all_moves=args.all, threads=args.threads)
        if args.json:
            out.write(_json(line.position, solution, args.all) + "\n")
        elif args.obf:
            out.write(obf_line(line.position, solution, args.all) + "\n")
        else:
            out.write(("" if first else "\n") + _text(line.position, solution, args.all) + "\n")
        out.flush()
        first = False
    return status
