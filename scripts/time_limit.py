"""How far `think(time_limit=S)` runs past S, on the main thread and on another.

    ./dev run -- python3.14 scripts/time_limit.py [ROUNDS]

Prints, per position and limit, the worst elapsed time over ROUNDS runs
(default 3) and its overshoot against the promised bound S * 1.05 + 0.05.
"""

import sys
import threading
import time

from flankmind import MAX_DEPTH, Position, think

POSITIONS = {
    "start": Position.start().to_string(),
    "blocked-10": "XXX-XXXOOXXXXXOOOOXOXOOOOOXOOXOOOOXXOXOOOOXOXXOO-OOO-XOO-O------ X",
    "blocked-39": "-----------X---X----X--X--XXXXOX---XXOX----X-XO---X-XOXO----O-XO O",
    "midgame": "O--------OX--X--O-XXX----OXOX--X--OOOXXOXOXOXXX-O--OOOOX------XO X",
}
LIMITS = (0.1, 0.5, 1.0, 2.0)


def timed(position: Position, limit: float, on_thread: bool) -> tuple[float, int]:
    out: dict[str, float | int] = {}

    def run() -> None:
        started = time.perf_counter()
        answer = think(position, MAX_DEPTH, time_limit=limit)
        out["elapsed"] = time.perf_counter() - started
        out["depth"] = answer.depth

    if on_thread:
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    else:
        run()
    return float(out["elapsed"]), int(out["depth"])


def main() -> int:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    worst_ratio = 0.0
    print(
        f"{'position':12} {'where':6} {'limit':>6} {'worst s':>8} {'over s':>7} "
        f"{'bound s':>7} depth"
    )
    for name, text in POSITIONS.items():
        position = Position.parse(text)
        for on_thread in (False, True):
            for limit in LIMITS:
                runs = [timed(position, limit, on_thread) for _ in range(rounds)]
                worst, depth = max(runs)
                bound = limit * 1.05 + 0.05
                worst_ratio = max(worst_ratio, (worst - limit) / (bound - limit))
                print(
                    f"{name:12} {'thread' if on_thread else 'main':6} {limit:6.2f} "
                    f"{worst:8.3f} {worst - limit:+7.3f} {bound:7.3f} {depth:5d}"
                )
    print(f"worst overshoot: {worst_ratio:.0%} of the allowed margin")
    return 0 if worst_ratio <= 1.0 else 1


if __name__ == "__main__":
    sys.exit(main())
