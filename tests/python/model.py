"""Pure-Python reference model of the engine behind ``_flankmind``.

Every rule is applied literally to whatever ints the board holds, exactly
as the engine does: no cell or side value is validated, undo writes the
opponent's value rather than restoring the old one, and the transposition
table is keyed only by an incrementally updated Zobrist hash.  That keeps
the model faithful on odd boards (cells 3 or -1, sides 0 or 3) too, where
the incremental hash and the full hash of a position part ways.

The model draws its own random keys.  Its table therefore agrees with the
engine's whatever keys either side uses, barring 64-bit collisions: two
hashes are equal exactly when they XOR the same keys an odd number of times.
"""

import math
import random

Board = list  # 8 lists of 8 ints, indexed [row][col]

DIRECTIONS = ((1, 0), (1, 1), (0, 1), (-1, 1), (-1, 0), (-1, -1), (0, -1), (1, -1))

SQUARE_WEIGHTS = (
    (100, -20, 10, 5, 5, 10, -20, 100),
    (-20, -50, -2, -2, -2, -2, -50, -20),
    (10, -2, -1, -1, -1, -1, -2, 10),
    (5, -2, -1, -1, -1, -1, -2, 5),
    (5, -2, -1, -1, -1, -1, -2, 5),
    (10, -2, -1, -1, -1, -1, -2, 10),
    (-20, -50, -2, -2, -2, -2, -50, -20),
    (100, -20, 10, 5, 5, 10, -20, 100),
)


def _ray(col, row, dx, dy):
    squares = []
    x, y = col + dx, row + dy
    while 0 <= x <= 7 and 0 <= y <= 7:
        squares.append((x, y))
        x, y = x + dx, y + dy
    return tuple(squares)


# _RAYS[row][col]: the squares walked from (col, row), one tuple per direction
# in DIRECTIONS order, nearest square first. Precomputed only for speed.
_RAYS = tuple(
    tuple(tuple(_ray(col, row, dx, dy) for dx, dy in DIRECTIONS) for col in range(8))
    for row in range(8)
)


def opponent(side):
    return 2 if side == 1 else 1


def empty_board():
    return [[0] * 8 for _ in range(8)]


def start_board():
    board = empty_board()
    board[3][3] = board[4][4] = 2
    board[3][4] = board[4][3] = 1
    return board


def collect_flips(board, side, col, row):
    """Squares (col, row) turned over by side playing (col, row), in direction order."""
    if board[row][col] != 0:
        return []
    flips = []
    for ray in _RAYS[row][col]:
        run = []
        for x, y in ray:
            cell = board[y][x]
            if cell == 0 or cell == side:
                if cell == side and run:
                    flips.extend(run)
                break
            run.append((x, y))
        # a walk that leaves the board drops its run
    return flips


def _qualifies(board, side, col, row):
    for ray in _RAYS[row][col]:
        seen = False
        for x, y in ray:
            cell = board[y][x]
            if cell == 0 or cell == side:
                if cell == side and seen:
                    return True
                break
            seen = True
    return False


def count_legal_moves(board, side):
    count = 0
    for row in range(8):
        cells = board[row]
        for col in range(8):
            if cells[col] == 0 and _qualifies(board, side, col, row):
                count += 1
    return count


def legal_moves(board, side):
    """Legal squares of side as (col, row), row-major."""
    return [
        (col, row) for row in range(8) for col in range(8) if collect_flips(board, side, col, row)
    ]


def apply_move(board, side, col, row):
    """Make the move in place when legal; returns (legal, flips)."""
    flips = collect_flips(board, side, col, row)
    if not flips:
        return False, []
    board[row][col] = side
    for x, y in flips:
        board[y][x] = side
    return True, flips


def undo_move(board, side, col, row, flips):
    board[row][col] = 0
    other = opponent(side)
    for x, y in flips:
        board[y][x] = other


def replay_move(board, side, col, row, flips):
    board[row][col] = side
    for x, y in flips:
        board[y][x] = side


def evaluate(board, side):
    d1 = d2 = w1 = w2 = 0
    for row in range(8):
        cells = board[row]
        weights = SQUARE_WEIGHTS[row]
        for col in range(8):
            cell = cells[col]
            if cell == 1:
                d1 += 1
                w1 += weights[col]
            elif cell == 2:
                d2 += 1
                w2 += weights[col]
    m1 = count_legal_moves(board, 1)
    m2 = count_legal_moves(board, 2)
    if side != 0:
        mobility = m1 if side == 1 else m2
        if mobility == 0:
            if d1 > d2:
                return (d1 - d2) + 100000.0
            if d1 < d2:
                return (d1 - d2) - 100000.0
            return 0.0
    # Python floats are IEEE doubles and ints convert exactly, so this
    # reproduces the engine's arithmetic bit for bit in this very order.
    t = (float(d1 + d2) - 4.0) / 60.0
    if t < 0.0:
        t = 0.0
    if t > 1.0:
        t = 1.0
    a = (15.0 - t * 13.0) * (m1 - m2)
    b = (10.0 - t * 9.0) * (w1 - w2)
    c = ((t * 17.0) * t - 2.0) * (d1 - d2)
    return a + (b + c)


class Engine:
    """The module's process-wide state (keys and table) and its two functions."""

    def __init__(self, seed=None):
        self._rng = random.Random(seed)
        self.init()

    # -- keys and hashing ----------------------------------------------------

    def init(self):
        bits = self._rng.getrandbits
        self.side1_disc_keys = [bits(64) for _ in range(64)]
        self.side2_disc_keys = [bits(64) for _ in range(64)]
        self.side1_to_move_key = bits(64)
        self.side2_to_move_key = bits(64)
        self.table = {}

    def root_hash(self, board, side):
        h = self.side1_to_move_key if side == 1 else self.side2_to_move_key
        for row in range(8):
            for col in range(8):
                cell = board[row][col]
                if cell == 1:
                    h ^= self.side1_disc_keys[row * 8 + col]
                elif cell == 2:
                    h ^= self.side2_disc_keys[row * 8 + col]
        return h

    def move_hash(self, h, side, col, row, flips):
        if not flips:
            return h
        if side == 1:
            mine, theirs = self.side1_disc_keys, self.side2_disc_keys
        else:
            mine, theirs = self.side2_disc_keys, self.side1_disc_keys
        h ^= mine[row * 8 + col]
        for x, y in flips:
            # whatever the square held, it is hashed as leaving the opponent
            h ^= theirs[y * 8 + x] ^ mine[y * 8 + x]
        return h ^ self.side1_to_move_key ^ self.side2_to_move_key

    # -- search ----------------------------------------------------------------

    def minimax(self, board, side, depth, alpha, beta, h):
        """Returns (value, moves) and leaves its results in self.table."""
        if depth == 0:
            return evaluate(board, side), []
        entry_alpha, entry_beta = alpha, beta

        entry = self.table.get(h)
        if entry is not None and not entry[2] < depth:
            value, flag, _, moves = entry
            if flag == "E":
                return value, list(moves)
            if flag == "U" and value < beta:
                beta = value
            elif flag == "L" and value > alpha:
                alpha = value
            if alpha >= beta:
                return value, list(moves)

        other = opponent(side)
        children = []
        for row in range(8):
            for col in range(8):
                legal, flips = apply_move(board, side, col, row)
                if legal:
                    child_hash = self.move_hash(h, side, col, row, flips)
                    score = evaluate(board, other)
                    undo_move(board, side, col, row, flips)
                    children.append((score, col, row, child_hash, flips))
        if not children:
            return evaluate(board, side), []

        # list.sort is stable, also with reverse=True
        children.sort(key=lambda child: child[0], reverse=(side == 1))

        best = -math.inf if side == 1 else math.inf
        best_moves = []
        for _, col, row, child_hash, flips in children:
            replay_move(board, side, col, row, flips)
            v, _ = self.minimax(board, other, depth - 1, alpha, beta, child_hash)
            undo_move(board, side, col, row, flips)
            if side == 1:
                if v > best:
                    best, best_moves = v, [(col, row)]
                elif v == best:
                    best_moves.append((col, row))
                if v > alpha:
                    alpha = v
            else:
                if v < best:
                    best, best_moves = v, [(col, row)]
                elif v == best:
                    best_moves.append((col, row))
                if v < beta:
                    beta = v
            if alpha >= beta:
                break

        if best <= entry_alpha:
            flag = "U"
        elif best >= entry_beta:
            flag = "L"
        else:
            flag = "E"
        self.table[h] = (best, flag, depth, tuple(best_moves))
        return best, best_moves

    def minimax_moves(self, board, player, depth, alpha, beta):
        """The entry, for arguments already converted to ints, lists and floats."""
        if len(board) < 8 or any(len(board[r]) < 8 for r in range(8)):
            raise ValueError("board must have at least 8 rows of at least 8 cells")
        if depth < 0:
            raise ValueError("depth must be >= 0")
        copy = [[int(board[r][c]) for c in range(8)] for r in range(8)]
        value, moves = self.minimax(
            copy, player, depth, float(alpha), float(beta), self.root_hash(copy, player)
        )
        return {"moves": list(moves), "val": float(value)}
