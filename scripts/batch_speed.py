"""Time `flankmind solve FILE` on one worker, on every core and on a local
Dask cluster, and check the three give the same scores.

    ./dev run -- python3 scripts/batch_speed.py [--count 300] [--empties 20]
        [--jobs 16] [--skip-cluster]

Positions come from seeded random games (the same file every time). The
machine's load average is printed beside the figures: on a shared machine
other work takes cores from the parallel runs. "cpu" is the processor time
of the run's processes (Dask's own processes included only when they were
waited for), "busy" the positions' own solving times summed over the wall
time: how many workers were solving at once, on average.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from flankmind.rules.position import Position


def positions(empties: int, count: int, seed: int) -> list[Position]:
    rng = random.Random(seed)
    out: list[Position] = []
    while len(out) < count:
        p = Position.start()
        while p.empties() > empties and not p.is_game_over():
            p = p.pass_turn() if p.must_pass() else p.play(rng.choice(p.legal_moves()))
        if p.empties() == empties and p.has_moves():
            out.append(p)
    return out


def timed(args: list[str], path: Path) -> tuple[float, float, float, list[tuple[str, int]]]:
    """Wall seconds, CPU seconds of the run's processes, the seconds the
    positions took in the workers (summed), and the scores."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    done = subprocess.run(
        [sys.executable, "-m", "flankmind", "solve", str(path), "--json", *args],
        capture_output=True,
        text=True,
        check=False,
    )
    seconds = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        sys.exit(f"solve {' '.join(args)} failed:\n{done.stderr}")
    rows = [json.loads(line) for line in done.stdout.splitlines()]
    cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    work = sum(row["seconds"] for row in rows)
    return seconds, cpu, work, [(row["position"], row["score"]) for row in rows]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=300)
    parser.add_argument("--empties", type=int, default=20)
    parser.add_argument("--jobs", type=int, default=16)
    parser.add_argument("--seed", type=int, default=19)
    parser.add_argument("--skip-cluster", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "positions.obf"
        path.write_text("".join(f"{p}\n" for p in positions(args.empties, args.count, args.seed)))
        runs = [("--jobs 1", ["--jobs", "1"]), (f"--jobs {args.jobs}", ["--jobs", str(args.jobs)])]
        if not args.skip_cluster:
            runs.append((f"--cluster local:{args.jobs}", ["--cluster", f"local:{args.jobs}"]))
        print(f"{args.count} positions of {args.empties} empties, {os.cpu_count()} cores")
        base = None
        reference = None
        for name, extra in runs:
            load = os.getloadavg()[0]
            seconds, cpu, work, scores = timed(extra, path)
            if reference is None:
                reference = scores
            elif scores != reference:
                sys.exit(f"{name}: the scores differ from --jobs 1")
            base = base or seconds
            # busy: how many positions were being solved at once, on average.
            print(
                f"solve FILE {name:22} {seconds:7.2f} s  {base / seconds:5.1f}x  "
                f"cpu {cpu:7.1f} s  busy {work / seconds:4.1f}  (load before {load:.1f})",
                flush=True,
            )


if __name__ == "__main__":
    main()
