"""A slow, plainly correct exact search under the full rules, for checking
the endgame solver: no pruning, no move ordering, only a memo of finished
positions.

A board is a string of 64 characters, a1..h8, "X" black, "O" white, "-"
empty; `side` is "X" or "O".
"""

import random
from functools import cache

DIRECTIONS = ((1, 0), (1, 1), (0, 1), (-1, 1), (-1, 0), (-1, -1), (0, -1), (1, -1))


def other(side):
    return "O" if side == "X" else "X"


def flips(board, side, square):
    if board[square] != "-":
        return []
    col, row = square % 8, square // 8
    theirs = other(side)
    turned = []
    for dx, dy in DIRECTIONS:
        x, y = col + dx, row + dy
        run = []
        while 0 <= x < 8 and 0 <= y < 8 and board[y * 8 + x] == theirs:
            run.append(y * 8 + x)
            x, y = x + dx, y + dy
        if run and 0 <= x < 8 and 0 <= y < 8 and board[y * 8 + x] == side:
            turned.extend(run)
    return turned


def legal_moves(board, side):
    return [s for s in range(64) if flips(board, side, s)]


def play(board, side, square):
    cells = list(board)
    cells[square] = side
    for s in flips(board, side, square):
        cells[s] = side
    return "".join(cells)


def final_score(board, side):
    """Discs of `side` minus the opponent's, empties to the winner."""
    mine, theirs = board.count(side), board.count(other(side))
    empties = board.count("-")
    if mine > theirs:
        return mine - theirs + empties
    if mine < theirs:
        return mine - theirs - empties
    return 0


@cache
def score(board, side):
    """The exact score of perfect play, from `side`'s point of view."""
    moves = legal_moves(board, side)
    if moves:
        return max(-score(play(board, side, m), other(side)) for m in moves)
    if legal_moves(board, other(side)):
        return -score(board, other(side))
    return final_score(board, side)


def move_scores(board, side):
    """{square index: exact score} for every legal move."""
    return {m: -score(play(board, side, m), other(side)) for m in legal_moves(board, side)}


START = "-" * 27 + "OX" + "-" * 6 + "XO" + "-" * 27


def random_positions(seed, empties, count):
    """Positions with the given number of empties from seeded random games
    (a pass counts as a move, so some have the side to move passing). Games
    that end before reaching `empties` give their final position instead:
    finished games with empty squares left."""
    rng = random.Random(seed)
    out = []
    while len(out) < count:
        board, side = START, "X"
        while board.count("-") > empties:
            moves = legal_moves(board, side)
            if moves:
                board = play(board, side, rng.choice(moves))
            elif not legal_moves(board, other(side)):
                break
            side = other(side)
        out.append((board, side))
    return out


def early_ends(seed, count, max_empties):
    """From seeded random games that end with empty squares left: the final
    position, and the first one with at most `max_empties` empties, from
    which the search must find such an end itself."""
    rng = random.Random(seed)
    out = []
    while len(out) < 2 * count:
        board, side = START, "X"
        line = []
        while True:
            line.append((board, side))
            moves = legal_moves(board, side)
            if moves:
                board = play(board, side, rng.choice(moves))
            elif not legal_moves(board, other(side)):
                break
            side = other(side)
        near_end = [p for p in line if p[0].count("-") <= max_empties]
        if "-" not in board or not near_end:
            continue
        out.append((board, side))
        out.append(near_end[0])
    return out
