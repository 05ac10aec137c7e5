"""Ctrl-C latency of `flankmind solve` on all threads at 30 empties.

Solves seeded 30-empty positions (far out of reach in a few seconds) on
--threads threads, sends SIGINT after --after seconds and prints the time
to the command's exit and its exit status (130).

    ./dev run -- python3.14 scripts/solve_ctrl_c.py [--threads 15] [--count 5]
"""

from __future__ import annotations

import argparse
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
from positions import random_endgames


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--count", type=int, default=5)
    parser.add_argument("--after", type=float, default=3.0)
    parser.add_argument("--seed", type=int, default=30)
    args = parser.parse_args()
    worst = 0.0
    for i, position in enumerate(random_endgames(30, args.count, seed=args.seed)):
        child = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "flankmind",
                "solve",
                position.to_string(),
                "--threads",
                str(args.threads),
            ],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        time.sleep(args.after)
        if child.poll() is not None:
            print(f"position {i}: solved before the signal, skipped")
            continue
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        child.wait(timeout=60)
        took = time.monotonic() - sent
        worst = max(worst, took)
        print(f"position {i}: exit {child.returncode}, {took * 1000:.1f} ms after SIGINT")
    print(f"worst: {worst * 1000:.1f} ms on {args.threads} threads")


if __name__ == "__main__":
    main()
