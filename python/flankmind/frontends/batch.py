"""What `solve FILE` and `annotate` share for long runs: the --jobs,
--cluster and --resume options, the output file, the progress bar, and the
loop that runs the jobs and writes their lines in input order."""

from __future__ import annotations

import argparse
import re
import sys
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from pathlib import Path
from typing import TextIO

from ..engine import batch
from ..engine.batch import Job, Result
from .arguments import fail, int_in_range
from .lines import Kept, LineWriter, resume
from .progress import Progress, wanted

_jobs = int_in_range("jobs", 1)
_CLUSTER = re.compile(r"tcp://[^\s:/]+:\d+|local:[1-9]\d*")


def _cluster(text: str) -> str:
    text = text.strip()
    if not _CLUSTER.fullmatch(text):
        raise argparse.ArgumentTypeError(
            f"cluster must be tcp://HOST:PORT (a Dask scheduler) or local:N, got {text!r}"
        )
    return text


def _path(text: str) -> Path:
    # The command line puts a space before long words (see cli).
    return Path(text.strip())


def add_options(cmd: argparse.ArgumentParser, noun: str) -> None:
    where = cmd.add_mutually_exclusive_group()
    where.add_argument(
        "--jobs",
        type=_jobs,
        metavar="N",
        help=f"{noun} at once in worker processes (default: one per core)",
    )
    where.add_argument(
        "--cluster",
        type=_cluster,
        metavar="ADDRESS",
        help="run on a Dask cluster: tcp://HOST:PORT of its scheduler, or "
        "local:N to start one of N processes here",
    )
    cmd.add_argument(
        "--resume",
        type=_path,
        metavar="OUT",
        help="write to OUT, keeping what an earlier, stopped run of the same "
        "command wrote there and doing only the rest (a line form only)",
    )


@dataclass
class Output:
    """Where the lines go: standard output, or the --resume file after the
    lines an earlier run left there."""

    writer: LineWriter
    done: Kept
    path: Path | None
    stream: TextIO

    def close(self) -> None:
        if self.path is not None:
            self.stream.close()


def open_output(args: argparse.Namespace, line_form: bool, command: str) -> Output:
    if args.resume is None:
        return Output(LineWriter(sys.stdout), Kept(), None, sys.stdout)
    if not line_form:
        fail(f"{command} --resume needs a form of one line per result (see --help)")
    try:
        done, stream = resume(args.resume)
    except (OSError, UnicodeDecodeError) as error:
        fail(f"cannot resume from {args.resume}: {error}")
    return Output(LineWriter(stream), done, args.resume, stream)


def mismatch(out: Output, number: int, why: str) -> None:
    """Stop: the --resume file was written by another run."""
    fail(
        f"{out.path} line {number} does not belong to this run ({why}); "
        "resume with the same input and options, or pick a new file"
    )


def progress(total: int | None, first: int, noun: str, machine_output: bool) -> Progress:
    """The bar of a run of `total` things (None: not known), `first` of
    them done by an earlier run."""
    return Progress(total, noun, sys.stderr, skipped=first, show=wanted(sys.stderr, machine_output))


def run(
    jobs: Iterable[tuple[int, Job]],
    progress: Progress,
    write: Callable[[int, Result], None],
    args: argparse.Namespace,
) -> int:
    """Run the (index, job) pairs, taken from `jobs` only as workers free
    up, handing each result to `write` in order.

    Returns 0, or 130 after Ctrl-C (every line written so far is whole).
    """
    written = progress.done
    try:
        where = batch.backend(args.jobs, args.cluster)
        results = batch.run(jobs, where, on_done=progress.step)
        try:
            for index, result in results:
                written += 1
                write(index, result)
        finally:
            results.close()
    except KeyboardInterrupt:
        progress.close()
        where_to = f" to {args.resume}" if args.resume else ""
        again = f"; run it again with --resume {args.resume} to go on" if args.resume else ""
        of = "" if progress.total is None else f" of {progress.total}"
        sys.stderr.write(
            f"interrupted: {written}{of} {progress.noun} done, whole lines "
            f"written{where_to}{again}\n"
        )
        return 130
    except batch.JobFailed as error:
        progress.close()
        fail(str(error))
    finally:
        progress.close()
    return 0
