"""Time to the first answer and the resident size of `flankmind solve FILE`
on a long file, read from the file and from a pipe.

    ./dev run -- python3 scripts/solve_stream.py [--lines 1000000] [--jobs 4]
        [--seconds 15]

The file holds --lines lines, a few hundred seeded positions of 10 empty
squares over and over. Each run is stopped (Ctrl-C, as a terminal would)
after --seconds or when it ends. Prints one JSON line per run: the
seconds to the first answer, the answers written, and the driver's peak
and last resident size in MiB (its worker processes not counted).
"""

from __future__ import annotations

import argparse
import json
import os
import random
import select
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from flankmind.rules.position import Position


def positions(count: int, empties: int, seed: int) -> list[str]:
    rng = random.Random(seed)
    out: list[str] = []
    while len(out) < count:
        p = Position.start()
        while p.empties() > empties and not p.is_game_over():
            p = p.pass_turn() if p.must_pass() else p.play(rng.choice(p.legal_moves()))
        if p.empties() == empties and p.has_moves():
            out.append(p.to_string())
    return out


def memory_mib(pid: int) -> dict[str, float]:
    sizes = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmHWM", "VmRSS"):
                sizes[key] = int(value.split()[0]) / 1024
    return sizes


def measure(command: list[str], stdin_path: Path | None, seconds: float) -> dict[str, object]:
    feed = stdin_path.open("rb") if stdin_path is not None else subprocess.DEVNULL
    started = time.monotonic()
    run = subprocess.Popen(
        command,
        stdin=subprocess.PIPE if stdin_path is not None else feed,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        start_new_session=True,
    )
    cat = None
    if stdin_path is not None:
        # A real pipe: `cat FILE | flankmind solve -`.
        assert run.stdin is not None
        cat = subprocess.Popen(["cat", str(stdin_path)], stdout=run.stdin)
        run.stdin.close()
    assert run.stdout is not None
    first = None
    answers = 0
    peak: dict[str, float] = {}
    while time.monotonic() - started < seconds:
        ready, _, _ = select.select([run.stdout], [], [], 0.2)
        if ready:
            data = os.read(run.stdout.fileno(), 1 << 16)
            if not data:
                break
            answers += data.count(b"\n")
            if first is None:
                first = time.monotonic() - started
        try:
            peak = memory_mib(run.pid)
        except FileNotFoundError:
            break
    if run.poll() is None:
        os.killpg(run.pid, signal.SIGINT)
    rest, _ = run.communicate(timeout=120)
    answers += rest.count(b"\n")
    if cat is not None:
        cat.kill()
        cat.wait()
    return {
        "first_answer_s": None if first is None else round(first, 2),
        "answers": answers,
        "peak_rss_mib": round(peak.get("VmHWM", 0.0), 1),
        "last_rss_mib": round(peak.get("VmRSS", 0.0), 1),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lines", type=int, default=1_000_000)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=15.0)
    args = parser.parse_args()
    pool = positions(500, 10, seed=5)
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "long.obf"
        with path.open("w") as out:
            for n in range(args.lines):
                out.write(pool[n % len(pool)] + "\n")
        base = [sys.executable, "-m", "flankmind", "solve", "--obf", "--jobs", str(args.jobs)]
        for name, command, stdin in (
            ("file", [*base, str(path)], None),
            ("pipe", [*base, "-"], path),
        ):
            figures = measure(command, stdin, args.seconds)
            print(json.dumps({"input": name, "lines": args.lines, **figures}), flush=True)


if __name__ == "__main__":
    main()
