#include "game/board.h"

#include "search/search.h"

namespace flankmind {

namespace {

bool on_board(int x, int y) { return x >= 0 && x <= 7 && y >= 0 && y <= 7; }

// Walks one ray from (col, row). Returns true when the run of non-empty,
// non-own cells is non-empty and closed by an own disc inside the board.
// When `run` is given, the run's squares are appended to it, nearest first.
bool walk_ray(const Board& board, Side side, int col, int row, Direction dir, MoveList* run) {
  int x = col + dir.dx;
  int y = row + dir.dy;
  int length = 0;
  while (on_board(x, y) && board.cells[y][x] != 0 && board.cells[y][x] != side) {
    if (run != nullptr) run->push_back(Square{x, y});
    ++length;
    x += dir.dx;
    y += dir.dy;
  }
  return length > 0 && on_board(x, y) && board.cells[y][x] == side;
}

}  // namespace

MoveList collect_flips(const Board& board, Side side, int col, int row) {
  MoveList flips;
  if (board.cells[row][col] != 0) return flips;
  MoveList run;
  for (const Direction& dir : DIRECTIONS) {
    run.clear();
    if (walk_ray(board, side, col, row, dir, &run)) {
      flips.insert(flips.end(), run.begin(), run.end());
    }
  }
  return flips;
}

std::int32_t count_legal_moves(const Board& board, Side side) {
  std::int32_t count = 0;
  for (int row = 0; row < 8; ++row) {
    for (int col = 0; col < 8; ++col) {
      if (board.cells[row][col] != 0) continue;
      for (const Direction& dir : DIRECTIONS) {
        if (walk_ray(board, side, col, row, dir, nullptr)) {
          ++count;
          break;
        }
      }
    }
  }
  return count;
}

MoveOutcome apply_move(Board& board, Side side, int col, int row, PositionHash hash) {
  // The whole list is built before the board is written, so a failed
  // allocation leaves the board as it was.
  MoveList flips = collect_flips(board, side, col, row);
  if (flips.empty()) return MoveOutcome{false, hash, {}};
  board.cells[row][col] = side;
  for (const Square& sq : flips) board.cells[sq.row][sq.col] = side;
  const PositionHash child = move_hash(hash, side, col, row, flips);
  return MoveOutcome{true, child, std::move(flips)};
}

void undo_move(Board& board, Side side, int col, int row, const MoveList& flips) {
  // Writes the opponent's value rather than restoring saved cells: exact on
  // boards of 0, 1 and 2 only.
  board.cells[row][col] = 0;
  const Side other = opponent(side);
  for (const Square& sq : flips) board.cells[sq.row][sq.col] = other;
}

void replay_move(Board& board, Side side, int col, int row, const MoveList& flips) {
  board.cells[row][col] = side;
  for (const Square& sq : flips) board.cells[sq.row][sq.col] = side;
}

}  // namespace flankmind
