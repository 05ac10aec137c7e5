"""`flankmind solve`: exact scores of positions, one at a time or a file of
them in OBF form, as text, JSON lines or OBF lines."""

from __future__ import annotations

import argparse
import json
import os
import stat
import sys
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import BinaryIO

from ..engine.batch import Job, Result, SolveJob
from ..engine.solve import DEFAULT_HASH_MB, MAX_THREADS, Solution, solve
from ..rules.obf import count_lines, parse_lines
from ..rules.position import Position, side_name
from ..rules.records import after_moves, is_move_list
from . import batch
from .arguments import POSITION_HELP, Commands, fail, int_in_range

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
    cmd.add_argument(
        "--line",
        action="store_true",
        help="also give a game of perfect play to the end, solving each of its positions "
        "in turn (about twice the time)",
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


@dataclass(frozen=True)
class Source:
    """A file of positions: its name, its stream, read a line at a time as
    the positions are asked for, how many positions it holds (None for a
    pipe, which can be read only once), and whether it is ours to close."""

    name: str
    lines: BinaryIO
    total: int | None
    owned: bool = True


def _source(parser: argparse.ArgumentParser, words: Sequence[str]) -> Position | Source:
    text = " ".join(word.strip() for word in words)
    if text == "-":
        if sys.stdin is None:
            parser.error("standard input is closed")
        return Source("<stdin>", sys.stdin.buffer, _total(sys.stdin.buffer), owned=False)
    path = Path(text)
    try:
        return Position.parse(text)
    except ValueError as error:
        # A named pipe is read like a file, only once.
        if not path.exists() or path.is_dir():
            if is_move_list(text):
                try:
                    return after_moves(text)
                except ValueError as failure:
                    parser.error(str(failure))
            parser.error(f"{error} (and no file {text!r})")
    try:
        stream = path.open("rb")
        return Source(text, stream, _total(stream))
    except OSError as failure:
        parser.error(f"cannot read {text}: {failure.strerror}")


def _total(stream: BinaryIO) -> int | None:
    """The positions of a regular file, counted in a first pass that leaves
    it at its start; None for anything that can be read only once."""
    try:
        if not stat.S_ISREG(os.fstat(stream.fileno()).st_mode):
            return None
        start = stream.tell()
    except AttributeError, OSError, ValueError:
        # Not a file at all (a stream without a descriptor), or not seekable.
        return None
    try:
        return count_lines(stream)
    except OSError:
        return None  # reading it again reports the failure
    finally:
        stream.seek(start)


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


def _json(position: Position, solution: Solution, all_moves: bool, line: bool) -> str:
    out: dict[str, object] = {
        "position": position.to_string(),
        "score": solution.score,
        "best": list(solution.best),
    }
    if all_moves:
        out["moves"] = solution.moves
    if line:
        out["line"] = list(solution.line)
    out["nodes"] = solution.nodes
    out["seconds"] = round(solution.seconds, 6)
    return json.dumps(out)


def _text(position: Position, solution: Solution, all_moves: bool, line: bool) -> str:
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
    if line and solution.line:
        lines.append("line: " + " ".join(solution.line))
    lines.append(f"nodes {solution.nodes}, {solution.seconds:.3f} s")
    return "\n".join(lines)


def run(args: argparse.Namespace) -> int:
    if args.line and args.obf:
        args.parser.error("--line: an OBF line has no place for it (use --json or the text form)")
    source = _source(args.parser, args.position)
    if isinstance(source, Source):
        try:
            return _run_file(args, source)
        finally:
            if source.owned:
                source.lines.close()
    try:
        solution = solve(
            source,
            all_moves=args.all,
            threads=args.threads,
            all_best=args.all_best,
            hash_mb=args.hash,
            line=args.line,
        )
    except MemoryError as error:
        fail(f"--hash {args.hash}: {error}")
    sys.stdout.write(_form(args, source, solution, 0) + "\n")
    return 0


def _form(args: argparse.Namespace, position: Position, solution: Solution, index: int) -> str:
    if args.json:
        return _json(position, solution, args.all, args.line)
    if args.obf:
        return obf_line(position, solution, args.all)
    return ("" if index == 0 else "\n") + _text(position, solution, args.all, args.line)


def _written_position(text: str, as_json: bool) -> str:
    if as_json:
        row = json.loads(text)
        if not isinstance(row, dict) or not isinstance(row.get("position"), str):
            raise ValueError("no position")
        return str(row["position"])
    return text.split(";", 1)[0].strip()


def _read(source: Source) -> Iterator[bytes]:
    try:
        yield from source.lines
    except OSError as failure:
        fail(f"cannot read {source.name}: {failure.strerror}")


def _run_file(args: argparse.Namespace, source: Source) -> int:
    """The positions of a file on the workers, lines in input order, read
    only as the workers take them: a bounded number at once however long
    the file is."""
    out = batch.open_output(args, args.json or args.obf, "solve")
    progress = batch.progress(source.total, len(out.done), "positions", args.json)
    status = 0
    running: dict[int, Position] = {}

    def jobs() -> Iterator[tuple[int, Job]]:
        nonlocal status
        done = iter(out.done)
        index = 0
        for line in parse_lines(_read(source)):
            if line.position is None:
                sys.stderr.write(f"flankmind solve: {source.name}:{line.number}: {line.error}\n")
                status = 2
                if progress.total is not None:
                    progress.total -= 1
                continue
            if index < len(out.done):
                _check(out, index + 1, next(done), line.position, args)
            else:
                running[index] = line.position
                yield (
                    index,
                    SolveJob(
                        line.position.to_string(), args.all, args.all_best, args.hash, args.line
                    ),
                )
            index += 1
        if index < len(out.done):
            _check(out, index + 1, next(done), None, args)

    def write(index: int, result: Result) -> None:
        assert isinstance(result, Solution)
        out.writer.write(_form(args, running.pop(index), result, index) + "\n")

    try:
        code = batch.run(jobs(), progress, write, args)
    finally:
        out.close()
    return code or status


def _check(
    out: batch.Output, number: int, text: str, want: Position | None, args: argparse.Namespace
) -> None:
    """Stop unless line `number` of the --resume file is this run's answer
    for `want`."""
    expected = None if want is None else want.to_string()
    try:
        written = _written_position(text, args.json)
    except ValueError as error:
        batch.mismatch(out, number, str(error))
    if written != expected:
        batch.mismatch(out, number, f"position {written!r}, expected {expected!r}")
    assert want is not None
    if why := _other_options(text, want, args):
        batch.mismatch(out, number, why)


def _other_options(text: str, position: Position, args: argparse.Namespace) -> str:
    """Why a kept line lists other moves than this run's --all and
    --all-best do (or another --line), or "" when it may be this run's."""
    if args.json:
        row = json.loads(text)
        if ("moves" in row) != args.all:
            return "every move's score, without --all" if "moves" in row else "no --all scores"
        if ("line" in row) != args.line:
            return "a line of perfect play, without --line" if "line" in row else "no --line"
        best = row.get("best")
        if not args.all and not args.all_best and isinstance(best, list) and len(best) > 1:
            return "every best move, without --all-best"
        return ""
    try:
        scores = [int(part.split(":")[1]) for part in text.split(";")[1:] if part.strip()]
    except IndexError, ValueError:
        return "not an OBF line of moves and scores"
    legal = len(position.legal_moves())
    if legal < 2:
        return ""
    if args.all:
        return "" if len(scores) == legal else f"{len(scores)} of {legal} moves, with --all"
    if len(set(scores)) > 1:
        return "moves of different scores, without --all"
    if not args.all_best and len(scores) > 1:
        return "every best move, without --all-best"
    return ""
