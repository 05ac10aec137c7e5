#include <gtest/gtest.h>

#include <array>

#include "game/zobrist.h"
#include "search/state.h"
#include "tests/cpp/support.h"

namespace flankmind {
namespace {

constexpr int kMaxDepth = 8;

// Walks the game tree without passes, counting positions at each ply and
// checking at every node that the counter, the incremental hash and the
// undo agree with the move lists.
void walk(Board& board, Side side, int ply, PositionHash hash,
          std::array<std::uint64_t, kMaxDepth + 1>& counts) {
  ++counts[ply];
  ASSERT_EQ(hash, root_hash(board, side));
  if (ply == kMaxDepth) return;
  int legal = 0;
  for (int row = 0; row < 8; ++row) {
    for (int col = 0; col < 8; ++col) {
      const MoveOutcome outcome = apply_move(board, side, col, row, hash);
      if (!outcome.legal) {
        ASSERT_EQ(outcome.hash, hash);
        continue;
      }
      ++legal;
      walk(board, opponent(side), ply + 1, outcome.hash, counts);
      undo_move(board, side, col, row, outcome.flips);
    }
  }
  ASSERT_EQ(count_legal_moves(board, side), legal);
}

TEST(PerftTest, StartPositionNodeCounts) {
  reset_engine_state(77);
  Board board = testing::start_position();
  const Board start = board;
  std::array<std::uint64_t, kMaxDepth + 1> counts{};
  walk(board, 1, 0, root_hash(board, 1), counts);
  EXPECT_EQ(board, start);
  const std::array<std::uint64_t, kMaxDepth + 1> expected{1,    4,    12,    56,    244,
                                                          1396, 8200, 55092, 390216};
  for (int depth = 1; depth <= kMaxDepth; ++depth) {
    EXPECT_EQ(counts[depth], expected[depth]) << "depth " << depth;
  }
}

}  // namespace
}  // namespace flankmind
