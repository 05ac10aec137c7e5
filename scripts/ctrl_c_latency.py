"""Measures how fast Ctrl-C stops a deep search as the table grows.

A child process searches the start position to depth 30 (far out of reach)
again and again without init, so the table keeps growing; this process
sends it SIGINT every --every seconds and takes the time from each signal to
the child's KeyboardInterrupt. Prints worst, median and the child's resident
size at the end.

    ./dev run -- python3.14 scripts/ctrl_c_latency.py --seconds 120
    ./dev run -- python3.14 scripts/ctrl_c_latency.py --module-dir DIR   # another build
"""

from __future__ import annotations

import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

CHILD = r"""
import math, signal, time
import _flankmind as fm

# A shell that started us in the background may have left SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)

def rss_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0

board = [[0] * 8 for _ in range(8)]
board[3][3] = board[4][4] = 2
board[3][4] = board[4][3] = 1
fm.init()
print("ready", flush=True)
while True:
    try:
        fm.minimax_moves(board, 1, 30, -math.inf, math.inf)
    except KeyboardInterrupt:
        caught = time.monotonic()
        print(f"caught {caught!r} {rss_mib():.0f}", flush=True)
"""


def main() -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--seconds", type=float, default=60.0, help="how long to keep interrupting")
    parser.add_argument("--every", type=float, default=0.2, help="seconds between signals")
    parser.add_argument(
        "--max-rss-mib", type=float, default=0.0, help="stop once the child holds this much"
    )
    parser.add_argument("--module-dir", help="import _flankmind from here instead")
    args = parser.parse_args()

    env = dict(os.environ)
    if args.module_dir:
        env["PYTHONPATH"] = args.module_dir + os.pathsep + env.get("PYTHONPATH", "")
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD], stdout=subprocess.PIPE, text=True, env=env
    )
    assert child.stdout is not None
    if child.stdout.readline().strip() != "ready":
        child.kill()
        print("the child did not start", file=sys.stderr)
        return 1
    latencies: list[float] = []
    sizes: list[float] = []
    end = time.monotonic() + args.seconds
    try:
        while time.monotonic() < end:
            time.sleep(args.every)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            line = child.stdout.readline().split()
            if not line or line[0] != "caught":
                print(f"unexpected output from the child: {line}", file=sys.stderr)
                return 1
            latencies.append(float(line[1]) - sent)
            sizes.append(float(line[2]))
            worst = max(latencies)
            if latencies[-1] == worst:
                print(
                    f"new worst {worst * 1000:8.1f} ms at {sizes[-1]:8.0f} MiB resident",
                    file=sys.stderr,
                )
            if args.max_rss_mib and sizes[-1] >= args.max_rss_mib:
                break
    finally:
        child.kill()
        child.wait()
    ms = sorted(x * 1000 for x in latencies)
    print(f"signals: {len(ms)}, child resident size at the end: {sizes[-1]:.0f} MiB")
    print(
        f"SIGINT to KeyboardInterrupt: worst {ms[-1]:.1f} ms, median {statistics.median(ms):.2f} ms, "
        f"99th percentile {ms[min(len(ms) - 1, int(len(ms) * 0.99))]:.1f} ms"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
