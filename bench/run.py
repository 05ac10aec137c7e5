"""Times the benchmark workload and, with --against REV, compares it with
the build of another revision, interleaved in one run. --signature rewrites
bench/signature.txt, the nodes, values and moves that the bench_signature
test expects. --solve times the endgame solver on its fixed set instead;
--solve --hard on the 24-30 empties set, at one thread and at --threads."""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]


@dataclass
class Search:
    label: str
    seconds: float
    nodes: int
    entries: int
    table_bytes: int
    result: str  # value and moves, compared between builds


def run_workload(binary: Path, depth: int) -> list[Search]:
    out = subprocess.run([binary, str(depth)], check=True, capture_output=True, text=True).stdout
    searches = []
    for line in out.splitlines():
        label, secs, nodes, entries, nbytes, *result = line.split()
        searches.append(
            Search(label, float(secs), int(nodes), int(entries), int(nbytes), " ".join(result))
        )
    return searches


CALLS = """
import math, sys, time
import _flankmind as fm
board = [[0] * 8 for _ in range(8)]
board[3][3] = board[4][4] = 2
board[3][4] = board[4][3] = 1
call, n, best = fm.minimax_moves, 20000, math.inf
for _ in range(15):
    t0 = time.perf_counter()
    for _ in range(n):
        call(board, 1, 0, -math.inf, math.inf)
    best = min(best, (time.perf_counter() - t0) / n)
print(best)
"""


def seconds_per_call(module_dir: Path) -> float:
    """Fastest of 15 batches of depth-0 minimax_moves calls of the start
    position (8 lists of 8 ints), in the module built in module_dir."""
    out = subprocess.run(
        [sys.executable, "-c", CALLS],
        check=True,
        capture_output=True,
        text=True,
        env={"PYTHONPATH": str(module_dir), "PATH": "/usr/bin:/bin"},
    ).stdout
    return float(out)


def build_revision(rev: str, where: Path) -> Path:
    """Checks REV out beside the work tree and builds its engine with this
    tree's workload driver when REV has none."""
    sha = subprocess.run(
        ["git", "-C", REPO, "rev-parse", "--verify", rev + "^{commit}"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.strip()
    tree = where / sha[:12]
    if not tree.exists():
        where.mkdir(parents=True, exist_ok=True)
        subprocess.run(
            ["git", "-C", REPO, "worktree", "add", "--detach", "-f", tree, sha],
            check=True,
            capture_output=True,
        )
    if not (tree / "bench" / "workload.cpp").exists():
        shutil.copytree(REPO / "bench", tree / "bench", dirs_exist_ok=True)
    build = tree / "build"
    if not (build / "build.ninja").exists():
        subprocess.run(
            [
                "cmake",
                "-S",
                tree,
                "-B",
                build,
                "-G",
                "Ninja",
                "-DCMAKE_BUILD_TYPE=Release",
                "-DFLANKMIND_TESTS=OFF",
                f"-DPython_EXECUTABLE={sys.executable}",
            ],
            check=True,
            capture_output=True,
        )
    subprocess.run(
        ["cmake", "--build", build, "--target", "flankmind_bench", "--target", "_flankmind"],
        check=True,
        capture_output=True,
    )
    return build / "bench" / "flankmind_bench"


def write_signature(binary: Path) -> int:
    path = REPO / "bench" / "signature.txt"
    text = subprocess.run(
        [binary, "--signature"], check=True, capture_output=True, text=True
    ).stdout
    old = path.read_text() if path.exists() else ""
    path.write_text(text)
    print(
        f"{path.relative_to(REPO)}: {'unchanged' if text == old else 'rewritten'} "
        f"({text.splitlines()[0]}, {text.splitlines()[-1]})"
    )
    return 0


def total(searches: list[Search]) -> float:
    return sum(s.seconds for s in searches)


def print_table(name: str, rounds: list[list[Search]], call_seconds: list[float]) -> None:
    # The round with the median total stands for the build.
    median_round = sorted(rounds, key=total)[len(rounds) // 2]
    print(f"\n{name}")
    print(
        f"{'search':<10} {'time s':>9} {'nodes':>12} {'nodes/s':>12} {'entries':>10} {'B/entry':>8}"
    )
    for s in median_round:
        rate = s.nodes / s.seconds if s.seconds > 0 else float("inf")
        per_entry = s.table_bytes / s.entries if s.entries else 0.0
        print(
            f"{s.label:<10} {s.seconds:>9.4f} {s.nodes:>12} {rate:>12.0f} {s.entries:>10} {per_entry:>8.1f}"
        )
    nodes = sum(s.nodes for s in median_round)
    secs = total(median_round)
    print(f"{'total':<10} {secs:>9.4f} {nodes:>12} {nodes / secs:>12.0f}")
    sizes = [s.table_bytes / s.entries for s in median_round if s.entries]
    print(f"table bytes per entry: {min(sizes):.1f} to {max(sizes):.1f}")
    call = min(call_seconds)
    print(f"depth-0 minimax_moves: {call * 1e6:.2f} us per call, {1 / call:,.0f} calls per second")


SOLVE_SET = REPO / "bench" / "endgames.obf"
HARD_SET = REPO / "bench" / "endgames_hard.obf"


def solve_expected(path: Path) -> dict[int, tuple[int, set[str]]]:
    """Line number -> (score, every best move) from an OBF set's file."""
    expected = {}
    for number, line in enumerate(path.read_text().splitlines(), start=1):
        if line and line[0] not in "%#":
            moves = [m.strip() for m in line.split(";")[1:] if m.strip()]
            scores = {int(m.split(":")[1]) for m in moves}
            assert len(scores) == 1, f"{path}:{number}: best moves of different scores"
            expected[number] = (scores.pop(), {m.split(":")[0] for m in moves})
    return expected


def solve_rounds(build: Path, path: Path, rounds: int, *flags: str) -> list[list[list[str]]] | None:
    """Runs the solver benchmark `rounds` times; None when a score or the
    best move is not the set's (the one best move found must be one of the
    set's)."""
    binary = build / "bench" / "flankmind_solve_bench"
    expected = solve_expected(path)
    runs = []
    for r in range(rounds):
        out = subprocess.run(
            [binary, path, *flags], check=True, capture_output=True, text=True
        ).stdout
        runs.append([line.split() for line in out.splitlines()])
        print(f"round {r + 1}: {sum(float(f[2]) for f in runs[-1]):.3f} s", file=sys.stderr)
        for number, _empties, _secs, _nodes, *best in runs[-1]:
            score, moves = expected[int(number)]
            square, _, value = best[0].partition(":") if len(best) == 1 else ("", "", "")
            if not value or int(value) != score or square not in moves:
                print(
                    f"FAIL: {path.name} line {number}: solved {' '.join(best)}, the set says "
                    f"{' '.join(sorted(moves))} at {score:+d}",
                    file=sys.stderr,
                )
                return None
    return runs


def load() -> str:
    return "load average " + " ".join(f"{x:.1f}" for x in os.getloadavg())


def run_solve(build: Path, rounds: int) -> int:
    """Times the endgame solver on the fixed set, one thread, one best move;
    checks every score and best move against the set's file."""
    print(f"before: {load()}", file=sys.stderr)
    runs = solve_rounds(build, SOLVE_SET, rounds, "--threads", "1")
    if runs is None:
        return 1
    if any([f[3] for f in run] != [f[3] for f in runs[0]] for run in runs):
        print("FAIL: node counts differ between rounds", file=sys.stderr)
        return 1
    median_round = sorted(runs, key=lambda run: sum(float(f[2]) for f in run))[len(runs) // 2]
    print(
        f"endgame solver: {SOLVE_SET.relative_to(REPO)}, one thread, one best move, "
        f"median of {rounds} rounds ({load()})"
    )
    print(f"{'line':>4} {'empties':>7} {'time s':>9} {'nodes':>12} {'nodes/s':>12}  best")
    by_empties: dict[int, list[float]] = {}
    for number, empties, secs, nodes, *best in median_round:
        rate = int(nodes) / float(secs) if float(secs) > 0 else float("inf")
        by_empties.setdefault(int(empties), []).append(float(secs))
        print(
            f"{number:>4} {empties:>7} {float(secs):>9.4f} {int(nodes):>12} {rate:>12.0f}  {' '.join(best)}"
        )
    nodes = sum(int(f[3]) for f in median_round)
    secs = sum(float(f[2]) for f in median_round)
    print(f"{'total':>4} {'':>7} {secs:>9.4f} {nodes:>12} {nodes / secs:>12.0f}")
    print(
        "mean time by empties: "
        + ", ".join(f"{e}: {statistics.mean(t):.3f} s" for e, t in sorted(by_empties.items()))
    )
    return 0


def run_hard(build: Path, threads: int) -> int:
    """Times the solver on the hard set at one thread and at `threads`, one
    round each; checks every score and best move."""
    print(f"before: {load()}", file=sys.stderr)
    one = solve_rounds(build, HARD_SET, 1, "--threads", "1")
    if one is None:
        return 1
    after_one = load()
    many = solve_rounds(build, HARD_SET, 1, "--threads", str(threads))
    if many is None:
        return 1
    print(
        f"endgame solver: {HARD_SET.relative_to(REPO)}, one best move, one thread "
        f"({after_one} after it) and {threads} threads ({load()} after it)"
    )
    print(
        f"{'line':>4} {'empties':>7} {'1: time s':>10} {'nodes':>13} {'nodes/s':>11} "
        f"{f'{threads}: time s':>11} {'nodes':>13} {'nodes/s':>11} {'speed-up':>8}  best"
    )
    totals = [0.0, 0, 0.0, 0]
    for a, b in zip(one[0], many[0], strict=True):
        t1, n1, tn, nn = float(a[2]), int(a[3]), float(b[2]), int(b[3])
        totals = [totals[0] + t1, totals[1] + n1, totals[2] + tn, totals[3] + nn]
        print(
            f"{a[0]:>4} {a[1]:>7} {t1:>10.3f} {n1:>13} {n1 / t1:>11.0f} {tn:>11.3f} {nn:>13} "
            f"{nn / tn:>11.0f} {t1 / tn:>8.2f}  {' '.join(b[4:])}"
        )
    t1, n1, tn, nn = totals
    print(
        f"{'total':>4} {'':>7} {t1:>10.3f} {n1:>13} {n1 / t1:>11.0f} {tn:>11.3f} {nn:>13} "
        f"{nn / tn:>11.0f} {t1 / tn:>8.2f}"
    )
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(prog="./dev bench", description=__doc__)
    parser.add_argument("--build", type=Path, required=True, help="build folder of this tree")
    parser.add_argument("--against", metavar="REV", help="also time the build of revision REV")
    parser.add_argument("--depth", type=int, default=9)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument(
        "--solve", action="store_true", help="time the endgame solver on bench/endgames.obf instead"
    )
    parser.add_argument(
        "--hard",
        action="store_true",
        help="with --solve: the 24-30 empties set, at one thread and at --threads",
    )
    parser.add_argument(
        "--threads", type=int, default=os.process_cpu_count() or 1, help="threads for --hard"
    )
    parser.add_argument(
        "--signature",
        action="store_true",
        help="rewrite bench/signature.txt from this tree and stop",
    )
    args = parser.parse_args()
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    if args.solve:
        if args.against:
            parser.error("--solve does not take --against")
        if args.hard:
            return run_hard(args.build, args.threads)
        return run_solve(args.build, args.rounds)

    current = args.build / "bench" / "flankmind_bench"
    if args.signature:
        return write_signature(current)
    builds = {"this tree": current}
    if args.against:
        print(f"building {args.against} ...", file=sys.stderr)
        builds = {f"{args.against}": build_revision(args.against, args.build / "against"), **builds}

    rounds: dict[str, list[list[Search]]] = {name: [] for name in builds}
    calls: dict[str, list[float]] = {name: [] for name in builds}
    for r in range(args.rounds):
        for name, binary in builds.items():  # interleaved: A, B, A, B, ...
            rounds[name].append(run_workload(binary, args.depth))
            calls[name].append(seconds_per_call(binary.parents[1] / "module"))
            print(
                f"round {r + 1}: {name} {total(rounds[name][-1]):.3f} s, "
                f"{calls[name][-1] * 1e6:.2f} us per depth-0 call",
                file=sys.stderr,
            )

    results = {name: [s.result for s in runs[0]] for name, runs in rounds.items()}
    for name, runs in rounds.items():
        for run in runs:
            if [s.result for s in run] != results[name]:
                print(f"FAIL: {name} gave different results in different rounds", file=sys.stderr)
                return 1

    print(
        f"workload: start position and plies 10-50 of one seeded game, both sides, depth {args.depth}"
    )
    variant = subprocess.run(
        [current, "--variant"], check=True, capture_output=True, text=True
    ).stdout.strip()
    print(f"this tree runs the {variant} build of the search (the widest this CPU supports)")
    for name in builds:
        print_table(name, rounds[name], calls[name])
    print()
    medians = {name: statistics.median(total(run) for run in runs) for name, runs in rounds.items()}
    for name, med in medians.items():
        print(f"median {name}: {med:.4f} s over {args.rounds} rounds")
    if args.against:
        base, this = results[args.against], results["this tree"]
        if base != this:
            for a, b, s in zip(base, this, rounds["this tree"][0]):
                if a != b:
                    print(
                        f"FAIL: {s.label}: {args.against} gave {a}, this tree gave {b}",
                        file=sys.stderr,
                    )
            return 1
        print("results: identical on the whole workload")
        call_ratio = min(calls[args.against]) / min(calls["this tree"])
        print(f"depth-0 call ratio ({args.against} / this tree): {call_ratio:.2f}x")
        print(
            f"speed ratio ({args.against} / this tree): {medians[args.against] / medians['this tree']:.2f}x"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
