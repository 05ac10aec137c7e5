#include "game/board.h"

namespace flankmind {

// clang-format off
const std::array<std::array<std::int32_t, 8>, 8> SQUARE_WEIGHTS{{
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

double evaluate(const Board& board, Side side) {
  int d1 = 0, d2 = 0, w1 = 0, w2 = 0;
  for (int row = 0; row < 8; ++row) {
    for (int col = 0; col < 8; ++col) {
      const std::int32_t cell = board.cells[row][col];
      if (cell == 1) {
        ++d1;
        w1 += SQUARE_WEIGHTS[row][col];
      } else if (cell == 2) {
        ++d2;
        w2 += SQUARE_WEIGHTS[row][col];
      }
    }
  }

  const std::int32_t m1 = count_legal_moves(board, 1);
  const std::int32_t m2 = count_legal_moves(board, 2);

  // A blocked side to move ends the game; side 0 is never blocked.
  if (side != 0) {
    const std::int32_t to_move = side == 1 ? m1 : m2;
    if (to_move == 0) {
      if (d1 > d2) return static_cast<double>(d1 - d2) + 100000.0;
      if (d1 < d2) return static_cast<double>(d1 - d2) - 100000.0;
      return 0.0;
    }
  }

  // The form and order below are fixed: the search orders moves and collects
  // ties by exact equality, so any rearrangement changes results in the last bit.
  double t = (static_cast<double>(d1 + d2) - 4.0) / 60.0;
  if (t < 0.0) t = 0.0;
  if (t > 1.0) t = 1.0;

  const double a = (15.0 - t * 13.0) * static_cast<double>(m1 - m2);
  const double b = (10.0 - t * 9.0) * static_cast<double>(w1 - w2);
  const double c = ((t * 17.0) * t - 2.0) * static_cast<double>(d1 - d2);
  return a + (b + c);
}

}  // namespace flankmind
