"""`flankmind solve`: exact scores of positions, one at a time or a file of
them in OBF form, as text, JSON lines or OBF lines."""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import BinaryIO

from ..engine.batch import Job, Result, SolveJob
from ..engine.solve import DEFAULT_HASH_MB, MAX_THREADS, Solution, solve
from ..rules.obf import Line, parse_lines
from ..rules.position import Position, side_name
from . import batch
from .arguments import POSITION_HELP, Commands, int_in_range

_threads = int_in_range("threads", 1, MAX_THREADS)
_hash_mb = int_in_range("hash", 1, 1 << 20)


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
    cmd.add_argument(
        "--all-best",
        action="store_true",
        help="prove every move that reaches the score, not only one (slower with ties)",
    )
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
        help="threads for one position (default: the machine's cores; "
        "a file's positions run one thread each, --jobs at once)",
    )
    cmd.add_argument(
        "--hash",
        type=_hash_mb,
        default=DEFAULT_HASH_MB,
        metavar="MB",
        help=f"the solver's table size in MB (default: {DEFAULT_HASH_MB})",
    )
    batch.add_options(cmd, "positions of a file")
    cmd.set_defaults(run=run, parser=cmd)


def _source(parser: argparse.ArgumentParser, words: Sequence[str]) -> tuple[str, list[Line]]:
    text = " ".join(word.strip() for word in words)
    if text == "-":
        if sys.stdin is None:
            parser.error("standard input is closed")
        return "<stdin>", _lines(parser, "<stdin>", sys.stdin.buffer)
    try:
        return "", [Line(0, Position.parse(text), None)]
    except ValueError as error:
        if not Path(text).is_file():
            parser.error(f"{error} (and no file {text!r})")
    try:
        with Path(text).open("rb") as stream:
            return text, _lines(parser, text, stream)
    except OSError as failure:
        parser.error(f"cannot read {text}: {failure.strerror}")


def _lines(parser: argparse.ArgumentParser, name: str, stream: BinaryIO) -> list[Line]:
    # Bytes, each line decoded on its own: a bad byte fails its line only.
    try:
        return list(parse_lines(stream))
    except OSError as failure:
        parser.error(f"cannot read {name}: {failure.strerror}")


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
    if name:
        return _run_file(args, name, lines)
    (line,) = lines
    assert line.position is not None
    solution = solve(
        line.position,
        all_moves=args.all,
        threads=args.threads,
        all_best=args.all_best,
        hash_mb=args.hash,
    )
    sys.stdout.write(_form(args, line.position, solution, 0) + "\n")
    return 0


def _form(args: argparse.Namespace, position: Position, solution: Solution, index: int) -> str:
    if args.json:
        return _json(position, solution, args.all)
    if args.obf:
        return obf_line(position, solution, args.all)
    return ("" if index == 0 else "\n") + _text(position, solution, args.all)


def _written_position(text: str, as_json: bool) -> str:
    if as_json:
        row = json.loads(text)
        if not isinstance(row, dict) or not isinstance(row.get("position"), str):
            raise ValueError("no position")
        return str(row["position"])
    return text.split(";", 1)[0].strip()


def _run_file(args: argparse.Namespace, name: str, lines: list[Line]) -> int:
    """The positions of a file on the workers, lines in input order."""
    status = 0
    for line in lines:
        if line.position is None:
            sys.stderr.write(f"flankmind solve: {name}:{line.number}: {line.error}\n")
            status = 2
    positions = [line.position for line in lines if line.position is not None]
    out = batch.open_output(args, args.json or args.obf, "solve")
    for number, text in enumerate(out.done, start=1):
        want = positions[number - 1].to_string() if number <= len(positions) else None
        try:
            written = _written_position(text, args.json)
        except ValueError as error:
            batch.mismatch(out, number, str(error))
        if written != want:
            batch.mismatch(out, number, f"position {written!r}, expected {want!r}")
    jobs: list[Job] = [
        SolveJob(p.to_string(), args.all, args.all_best, args.hash) for p in positions
    ]

    def write(index: int, result: Result) -> None:
        assert isinstance(result, Solution)
        out.writer.write(_form(args, positions[index], result, index) + "\n")

    try:
        code = batch.run(jobs, len(out.done), write, args, "positions", args.json)
    finally:
        out.close()
    return code or status
