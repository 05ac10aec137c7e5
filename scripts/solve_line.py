"""What a perfect line costs: one-thread solves of seeded random endgames
with and without `line=True`, by number of empty squares.

    ./dev run -- python3.14 scripts/solve_line.py [EMPTIES ...]
"""

import sys

from solve_at import positions

from flankmind import solve


def main() -> None:
    solve(positions(10, 1, 1)[0])  # loads the weights outside the timing
    for empties in map(int, sys.argv[1:] or ["16", "20", "24"]):
        plain = lined = 0.0
        for position in positions(empties, 4, 100 + empties):
            plain += solve(position, threads=1).seconds
            found = solve(position, threads=1, line=True)
            lined += found.seconds
        print(
            f"{empties} empties: solve {plain:.2f} s, with the line {lined:.2f} s, "
            f"{lined / plain:.2f} times"
        )


if __name__ == "__main__":
    main()
