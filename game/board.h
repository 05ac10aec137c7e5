// The position and the move rules of 8x8 Reversi, and the static evaluation.
//
// Nothing here validates cell or side values: every rule is applied literally
// to whatever ints the board holds, so odd inputs (a cell of 3, side 0) give
// well-defined, reproducible results instead of errors.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace flankmind {

using Side = std::int32_t;
using PositionHash = std::uint64_t;

// A coordinate written (col, row), although the board is indexed [row][col].
struct Square {
  std::int32_t col;
  std::int32_t row;
  friend bool operator==(const Square&, const Square&) = default;
};

using MoveList = std::vector<Square>;

// 0 empty, 1 and 2 the two sides; cells[row][col].
struct Board {
  std::array<std::array<std::int32_t, 8>, 8> cells{};
  friend bool operator==(const Board&, const Board&) = default;
};

struct Direction {
  int dx;
  int dy;
};

// The scan order fixes the order of every flip list.
inline constexpr std::array<Direction, 8> DIRECTIONS{{
    {+1, 0},
    {+1, +1},
    {0, +1},
    {-1, +1},
    {-1, 0},
    {-1, -1},
    {0, -1},
    {+1, -1},
}};

struct MoveOutcome {
  bool legal;
  PositionHash hash;  // the child's hash when legal, the input hash otherwise
  MoveList flips;     // empty when not legal
};

// Only side 1 is told apart: every other value has the opponent 1.
constexpr Side opponent(Side side) { return side == 1 ? 2 : 1; }

// Move rules.
MoveList collect_flips(const Board& board, Side side, int col, int row);
std::int32_t count_legal_moves(const Board& board, Side side);
MoveOutcome apply_move(Board& board, Side side, int col, int row, PositionHash hash);
void undo_move(Board& board, Side side, int col, int row, const MoveList& flips);
void replay_move(Board& board, Side side, int col, int row, const MoveList& flips);

// Static evaluation, always from side 1's point of view.
// clang-format off
inline constexpr std::array<std::array<std::int32_t, 8>, 8> SQUARE_WEIGHTS{{
    {100, -20,  10,   5,   5,  10, -20, 100},
    {-20, -50,  -2,  -2,  -2,  -2, -50, -20},
    { 10,  -2,  -1,  -1,  -1,  -1,  -2,  10},
    {  5,  -2,  -1,  -1,  -1,  -1,  -2,   5},
    {  5,  -2,  -1,  -1,  -1,  -1,  -2,   5},
    { 10,  -2,  -1,  -1,  -1,  -1,  -2,  10},
    {-20, -50,  -2,  -2,  -2,  -2, -50, -20},
    {100, -20,  10,   5,   5,  10, -20, 100},
}};
// clang-format on
double evaluate(const Board& board, Side side);

}  // namespace flankmind
