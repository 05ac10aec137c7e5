#include "game/bitboard.h"
#include "game/board.h"

namespace flankmind {

// One pass over the cells builds the masks; counts, weights and both
// mobilities are popcounts of them. About 30 ns on the bench machine against
// 0.6 to 2 us for the cell-by-cell walk with eight ray walks per square.
double evaluate(const Board& board, Side side) {
  const bits::BoardMasks masks = bits::board_masks(board);
  return bits::evaluate(masks.one, masks.two, masks.empty, side);
}

}  // namespace flankmind
