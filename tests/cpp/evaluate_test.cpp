#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>

#include "game/board.h"
#include "tests/cpp/support.h"

namespace flankmind {
namespace {

using testing::board_from_rows;
using testing::filled_board;
using testing::start_position;

Board after_first_move() {
  Board board = start_position();
  // Side 1 plays (3,2), turning (3,3).
  board.cells[2][3] = 1;
  board.cells[3][3] = 1;
  return board;
}

Board rows_0_to_4_side1() {
  Board board = filled_board(2);
  for (int row = 0; row < 5; ++row) board.cells[row].fill(1);
  return board;
}

Board corner_pair(std::int32_t at_0_0, std::int32_t at_1_0) {
  Board board;
  board.cells[0][0] = at_0_0;
  board.cells[0][1] = at_1_0;
  return board;
}

struct EvalCase {
  const char* name;
  Board board;
  Side side;
  double expected;
};

TEST(EvaluateTest, KnownValues) {
  Board odd_far = corner_pair(1, 2);
  odd_far.cells[7][7] = 3;  // no weight, no disc, no move for anyone
  Board half_half = board_from_rows({
      "11111111",
      "11111111",
      "11111111",
      "11111111",
      "22222222",
      "22222222",
      "22222222",
      "22222222",
  });

  const std::vector<EvalCase> cases{
      {"empty side 1", filled_board(0), 1, 0.0},
      {"empty side 2", filled_board(0), 2, 0.0},
      {"empty side 0", filled_board(0), 0, 0.0},
      {"start side 0", start_position(), 0, 0.0},
      {"start side 1", start_position(), 1, 0.0},
      {"start side 2", start_position(), 2, 0.0},
      {"after (3,2), side 2", after_first_move(), 2, -35.53583333333333},
      {"full 40-24 side 1", rows_0_to_4_side1(), 1, 16.0 + 100000.0},
      {"full 40-24 side 2", rows_0_to_4_side1(), 2, 16.0 + 100000.0},
      {"full 40-24 side 0", rows_0_to_4_side1(), 0, 244.0},
      {"full side 2 only", filled_board(2), 1, -64.0 - 100000.0},
      {"full 32-32 side 1", half_half, 1, 0.0},
      {"full 32-32 side 2", half_half, 2, 0.0},
      // Side 2 is blocked although side 1 could still move.
      {"corner pair side 2", corner_pair(1, 2), 2, 0.0},
      {"corner pair side 1", corner_pair(1, 2), 1, 15.0 * 1 + 10.0 * 120 + (-2.0) * 0},
      {"corner pair side 0", corner_pair(1, 2), 0, 15.0 * 1 + 10.0 * 120 + (-2.0) * 0},
      {"odd cell ignored", odd_far, 1, 15.0 * 1 + 10.0 * 120 + (-2.0) * 0},
      // Any other side value uses side 2's mobility in the terminal test.
      {"side 3 blocked like side 2", corner_pair(1, 2), 3, 0.0},
      {"side 3 moves like side 2", corner_pair(2, 1), 3, 15.0 * -1 + 10.0 * -120 + (-2.0) * 0},
      {"side 1 blocked", corner_pair(2, 1), 1, 0.0},
  };
  for (const EvalCase& c : cases) {
    EXPECT_EQ(evaluate(c.board, c.side), c.expected) << c.name;
  }
}

// Positions where regrouping the formula (multiplying by 1/60, squaring t
// before scaling, adding A + B first) changes the last bit.
TEST(EvaluateTest, ArithmeticOrderIsBitExact) {
  const std::vector<EvalCase> cases{
      {"d 9-4, w -12/-5, m 7-6",
       board_from_rows({"........", "..1.....", ".11..2..", ".2122...", "...11...", "...1.1..",
                        "...1....", "........"}),
       2, -55.587500000000006},
      {"d 10-17, w 9/-4, m 9-5",
       board_from_rows({".....2..", "..122...", "111222..", "111222..", "111222..", "...2.2..",
                        "...2.2..", "...2...."}),
       2, 121.73027777777776},
      {"d 19-31, w -31/83, m 8-7",
       board_from_rows({"1122.2.2", "2222222.", "221122..", "2121122.", "21221222", "21.121..",
                        "2111111.", "2..2.12."}),
       1, -444.2733333333333},
  };
  for (const EvalCase& c : cases) {
    EXPECT_EQ(evaluate(c.board, c.side), c.expected) << c.name;
  }
}

TEST(EvaluateTest, OddCellsCountOnlyForMobility) {
  // The 3 at (1,0) gives side 1 its only move, (0,0); with side 2 to move
  // (no move) the position scores as finished on discs alone, and the 3 adds
  // neither a disc nor a weight.
  const Board board = board_from_rows({
      ".31.....",
      "........",
      "........",
      "........",
      "........",
      "........",
      "........",
      "........",
  });
  EXPECT_EQ(count_legal_moves(board, 1), 1);
  EXPECT_EQ(evaluate(board, 2), 1.0 + 100000.0);
  EXPECT_EQ(evaluate(board, 0), 15.0 * 1 + 10.0 * 10 + (-2.0) * 1);
}

TEST(EvaluateTest, TerminalScoresLieBeyondEveryOtherValue) {
  const double bound = 15.0 * 64 + 10.0 * 928 + 15.0 * 64;
  for (int k = 1; k <= 63; ++k) {
    // k discs of side 1 in row-major order, the rest of side 2.
    Board board = filled_board(2);
    for (int i = 0; i < k; ++i) board.cells[i / 8][i % 8] = 1;
    const double finished = evaluate(board, 1);
    if (2 * k == 64) {
      EXPECT_EQ(finished, 0.0);
    } else {
      EXPECT_EQ(finished, (2 * k - 64) + (k > 32 ? 100000.0 : -100000.0)) << k;
    }
    EXPECT_LE(std::abs(evaluate(board, 0)), bound) << k;
  }
}

// The weight table has the board's symmetries and its known sums.
TEST(EvaluateTest, SquareWeightsSymmetricWithKnownSums) {
  int sum = 0, abs_sum = 0;
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      const int w = SQUARE_WEIGHTS[r][c];
      sum += w;
      abs_sum += std::abs(w);
      EXPECT_EQ(w, SQUARE_WEIGHTS[7 - r][c]);
      EXPECT_EQ(w, SQUARE_WEIGHTS[r][7 - c]);
      EXPECT_EQ(w, SQUARE_WEIGHTS[c][r]);
    }
  }
  EXPECT_EQ(sum, 112);
  EXPECT_EQ(abs_sum, 928);
  EXPECT_EQ(SQUARE_WEIGHTS[0][0], 100);
  EXPECT_EQ(SQUARE_WEIGHTS[1][1], -50);
  EXPECT_EQ(SQUARE_WEIGHTS[0][1], -20);
  EXPECT_EQ(SQUARE_WEIGHTS[0][3], 5);
}

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The mask evaluation against the formula computed cell by cell, bit for bit.
TEST(EvaluateTest, MatchesTheCellFormulaOnPlayedPositions) {
  for (const testing::Position& p : testing::seeded_games(11, 30)) {
    for (Side side : {0, 1, 2, 3}) {
      ASSERT_TRUE(same_bits(evaluate(p.board, side), testing::model_evaluate(p.board, side)))
          << "side " << side;
    }
  }
}

TEST(EvaluateTest, MatchesTheCellFormulaOnOddBoardsAndSides) {
  testing::SplitMix64 rng{5};
  for (int trial = 0; trial < 300; ++trial) {
    const Board b = testing::odd_board(rng);
    for (Side side : {0, 1, 2, 3, -7}) {
      ASSERT_TRUE(same_bits(evaluate(b, side), testing::model_evaluate(b, side)))
          << "side " << side;
    }
  }
}

}  // namespace
}  // namespace flankmind
