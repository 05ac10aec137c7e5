"""Resident size of a process making many module calls, with init() every
1000 calls, some of them failing calls. Prints one JSON line:
{"calls": N, "samples": [[calls_done, rss_kib], ...], "raised": {name: count}}.

usage: ./dev run -- python3.14 scripts/rss.py [CALLS]
"""

import json
import math
import random
import sys

import _flankmind

INF = math.inf


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise LookupError("VmRSS")


class Raises:
    def __len__(self):
        raise LookupError("len")

    def __getitem__(self, i):
        raise LookupError("getitem")


def positions(rng, count):
    """Positions of random games, with the side to move."""
    out = []
    while len(out) < count:
        board = [[0] * 8 for _ in range(8)]
        board[3][3] = board[4][4] = 2
        board[3][4] = board[4][3] = 1
        side = 1
        for _ in range(rng.randrange(0, 50)):
            result = _flankmind.minimax_moves(board, side, 1, -INF, INF)
            if not result["moves"]:
                break
            col, row = rng.choice(result["moves"])
            play(board, side, col, row)
            side = 3 - side
        out.append((board, side))
    return out


def play(board, side, col, row):
    board[row][col] = side
    for dx, dy in ((1, 0), (1, 1), (0, 1), (-1, 1), (-1, 0), (-1, -1), (0, -1), (1, -1)):
        x, y, run = col + dx, row + dy, []
        while 0 <= x < 8 and 0 <= y < 8 and board[y][x] == 3 - side:
            run.append((x, y))
            x, y = x + dx, y + dy
        if run and 0 <= x < 8 and 0 <= y < 8 and board[y][x] == side:
            for x, y in run:
                board[y][x] = side


def main(calls):
    rng = random.Random(7)
    pool = positions(rng, 200)
    samples = []
    raised = {}
    for n in range(calls):
        if n % 1000 == 0:
            _flankmind.init()
        if n % 5000 == 0:
            samples.append((n, rss_kib()))
        kind = n % 20
        board, side = pool[n % len(pool)]
        try:
            if kind == 0:
                _flankmind.minimax_moves(board, side, 1.0, -INF, INF)  # TypeError
            elif kind == 1:
                _flankmind.minimax_moves(board[:7], side, 2, -INF, INF)  # ValueError
            elif kind == 2:
                _flankmind.minimax_moves(Raises(), side, 2, -INF, INF)  # LookupError
            elif kind == 3:
                _flankmind.minimax_moves(board, side, 3, 5.0, -5.0)  # closed window
            else:
                _flankmind.minimax_moves(board, side, 1 + kind % 3, -INF, INF)
        except (TypeError, ValueError, LookupError) as error:
            raised[type(error).__name__] = raised.get(type(error).__name__, 0) + 1
    samples.append((calls, rss_kib()))
    print(json.dumps({"calls": calls, "samples": samples, "raised": raised}))


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 100_000)
