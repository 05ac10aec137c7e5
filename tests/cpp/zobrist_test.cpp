#include "game/zobrist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tests/cpp/support.h"

namespace flankmind {
namespace {

using testing::board_from_rows;
using testing::filled_board;

TEST(ZobristTest, KeysAreFirstOutputsOfMt19937_64Interleaved) {
  for (std::uint32_t seed : {0u, 1u, 5489u, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(seed);
    init_zobrist_from_seed(seed);
    std::mt19937_64 reference(static_cast<std::uint64_t>(seed));
    const ZobristKeys& keys = zobrist_keys();
    for (int j = 0; j < 64; ++j) {
      ASSERT_EQ(keys.side1_disc_keys[j], reference()) << "side 1 square " << j;
      ASSERT_EQ(keys.side2_disc_keys[j], reference()) << "side 2 square " << j;
    }
    EXPECT_EQ(keys.side1_to_move_key, reference());
    EXPECT_EQ(keys.side2_to_move_key, reference());
  }
}

// The keys are only as good as the generator: pin it to the published
// MT19937-64 check value (the 10000th output from the default seed, 5489).
TEST(ZobristTest, GeneratorIsThePublishedMt19937_64) {
  std::mt19937_64 generator;
  generator.discard(9999);
  EXPECT_EQ(generator(), 9981545732273789042ull);

  init_zobrist_from_seed(5489);
  EXPECT_EQ(zobrist_keys().side1_disc_keys[0], 14514284786278117030ull);
}

TEST(ZobristTest, SameSeedSameKeysAndInitDrawsNewSeeds) {
  init_zobrist_from_seed(42);
  const ZobristKeys first = zobrist_keys();
  init_zobrist_from_seed(7);
  init_zobrist_from_seed(42);
  EXPECT_EQ(std::memcmp(&first, &zobrist_keys(), sizeof(ZobristKeys)), 0);

  init_zobrist();
  const ZobristKeys a = zobrist_keys();
  init_zobrist();
  const ZobristKeys& b = zobrist_keys();
  // Two random 32-bit seeds collide with probability 2^-32.
  EXPECT_NE(std::memcmp(&a, &b, sizeof(ZobristKeys)), 0);
}

TEST(ZobristTest, EmptyBoardHashIsTheToMoveKey) {
  init_zobrist_from_seed(3);
  const ZobristKeys& keys = zobrist_keys();
  const Board empty = filled_board(0);
  EXPECT_EQ(root_hash(empty, 1), keys.side1_to_move_key);
  for (Side side : {2, 0, 3, -1}) EXPECT_EQ(root_hash(empty, side), keys.side2_to_move_key);
}

TEST(ZobristTest, EachDiscAddsItsOwnersKeyAtRowMajorIndex) {
  init_zobrist_from_seed(11);
  const ZobristKeys& keys = zobrist_keys();
  struct Case {
    int col, row;
  };
  for (Case c : {Case{0, 0}, Case{7, 0}, Case{0, 7}, Case{3, 5}, Case{7, 7}}) {
    Board board;
    const int index = c.row * 8 + c.col;
    board.cells[c.row][c.col] = 1;
    EXPECT_EQ(root_hash(board, 1), keys.side1_to_move_key ^ keys.side1_disc_keys[index]);
    board.cells[c.row][c.col] = 2;
    EXPECT_EQ(root_hash(board, 1), keys.side1_to_move_key ^ keys.side2_disc_keys[index]);
  }
}

TEST(ZobristTest, OddCellsAndSideSwapAffectHashAsDefined) {
  init_zobrist_from_seed(5);
  const ZobristKeys& keys = zobrist_keys();
  const Board plain = testing::start_position();
  Board odd = plain;
  odd.cells[0][0] = 3;
  odd.cells[7][7] = -1;
  EXPECT_EQ(root_hash(odd, 1), root_hash(plain, 1));
  EXPECT_EQ(root_hash(plain, 1) ^ root_hash(plain, 2),
            keys.side1_to_move_key ^ keys.side2_to_move_key);
}

TEST(ZobristTest, MoveUpdateAssumesFlippedDiscsWereTheOpponents) {
  init_zobrist_from_seed(9);
  const ZobristKeys& keys = zobrist_keys();
  Board board = board_from_rows({
      ".31.....",
      "........",
      "........",
      "........",
      "........",
      "........",
      "........",
      "........",
  });
  const MoveOutcome outcome = apply_move(board, 1, 0, 0, root_hash(board, 1));
  ASSERT_TRUE(outcome.legal);
  // The 3 contributed nothing, yet the update removed side 2's key for it.
  EXPECT_EQ(outcome.hash ^ root_hash(board, 2), keys.side2_disc_keys[1]);
}

TEST(ZobristTest, MoveHashOfEmptyFlipsIsIdentity) {
  init_zobrist_from_seed(9);
  EXPECT_EQ(move_hash(0x1234u, 1, 2, 3, {}), 0x1234u);
}

}  // namespace
}  // namespace flankmind
