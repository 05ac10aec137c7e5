#include "game/board.h"

#include <bit>

#include "game/bitboard.h"
#include "game/zobrist.h"

namespace flankmind {

namespace {

// The masks the move rules see for `side`: a cell that is neither 0 nor
// `side` is an opponent's disc, whatever it holds.
struct SideMasks {
  bits::Mask own;
  bits::Mask opp;
  bits::Mask empty;
};

SideMasks side_masks(const Board& board, Side side) {
  const bits::Mask empty = bits::cells_equal(board, 0);
  const bits::Mask own = side == 0 ? empty : bits::cells_equal(board, side);
  return SideMasks{own, ~(own | empty), empty};
}

}  // namespace

MoveList collect_flips(const Board& board, Side side, int col, int row) {
  MoveList flips;
  if (board.cells[row][col] != 0) return flips;
  const SideMasks m = side_masks(board, side);
  const std::array<bits::Mask, 8> runs = bits::flips_by_direction(row * 8 + col, m.own, m.opp);
  int total = 0;
  for (bits::Mask run : runs) total += std::popcount(run);
  if (total == 0) return flips;
  flips.reserve(static_cast<std::size_t>(total));
  // Nearest first: ascending bits for the four directions with a positive
  // step, descending for the other four.
  for (int d = 0; d < 8; ++d) {
    bits::Mask run = runs[d];
    while (run != 0) {
      const int sq = bits::STEPS[d] > 0 ? std::countr_zero(run) : 63 - std::countl_zero(run);
      run &= ~(bits::Mask{1} << sq);
      flips.push_back(Square{sq & 7, sq >> 3});
    }
  }
  return flips;
}

std::int32_t count_legal_moves(const Board& board, Side side) {
  const SideMasks m = side_masks(board, side);
  return std::popcount(bits::legal_moves(m.own, m.opp, m.empty));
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
