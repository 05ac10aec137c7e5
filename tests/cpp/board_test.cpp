#include "game/board.h"

#include <gtest/gtest.h>

#include <random>

#include "search/search.h"
#include "test_boards.h"

namespace flankmind {
namespace {

using testing::board_from_rows;
using testing::filled_board;
using testing::start_position;

struct LegalMove {
  Square square;
  MoveList flips;
};

// Every legal square of `side`, found by asking collect_flips about all 64.
std::vector<LegalMove> legal_moves(const Board& board, Side side) {
  std::vector<LegalMove> moves;
  for (int row = 0; row < 8; ++row) {
    for (int col = 0; col < 8; ++col) {
      MoveList flips = collect_flips(board, side, col, row);
      if (!flips.empty()) moves.push_back({Square{col, row}, std::move(flips)});
    }
  }
  return moves;
}

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override { init_zobrist_from_seed(12345); }
};

TEST_F(BoardTest, StartPositionMovesAndFlips) {
  const Board board = start_position();
  struct Case {
    Side side;
    std::vector<Square> squares;
    std::vector<MoveList> flips;
  };
  const std::vector<Case> cases{
      {1, {{3, 2}, {2, 3}, {5, 4}, {4, 5}}, {{{3, 3}}, {{3, 3}}, {{4, 4}}, {{4, 4}}}},
      {2, {{4, 2}, {5, 3}, {2, 4}, {3, 5}}, {{{4, 3}}, {{4, 3}}, {{3, 4}}, {{3, 4}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.side);
    const auto moves = legal_moves(board, c.side);
    ASSERT_EQ(moves.size(), c.squares.size());
    for (std::size_t i = 0; i < moves.size(); ++i) {
      EXPECT_EQ(moves[i].square, c.squares[i]);
      EXPECT_EQ(moves[i].flips, c.flips[i]);
    }
    EXPECT_EQ(count_legal_moves(board, c.side), 4);
  }
}

TEST_F(BoardTest, FlipsAreGroupedByDirectionAndDropOpenRuns) {
  const Board board = board_from_rows({
      ".21.....",
      "22......",
      "2.2.....",
      "2..1....",
      "........",
      "........",
      "........",
      "........",
  });
  const MoveList expected{{1, 0}, {1, 1}, {2, 2}};
  EXPECT_EQ(collect_flips(board, 1, 0, 0), expected);
}

TEST_F(BoardTest, FlipsFollowDirectionOrderNearestFirst) {
  // Runs of length two in all eight directions from (3,3).
  const Board board = board_from_rows({
      "1..1..1.",
      ".2.2.2..",
      "..222...",
      "122.221.",
      "..222...",
      ".2.2.2..",
      "1..1..1.",
      "........",
  });
  const MoveList expected{{4, 3}, {5, 3}, {4, 4}, {5, 5}, {3, 4}, {3, 5}, {2, 4}, {1, 5},
                          {2, 3}, {1, 3}, {2, 2}, {1, 1}, {3, 2}, {3, 1}, {4, 2}, {5, 1}};
  EXPECT_EQ(collect_flips(board, 1, 3, 3), expected);
  EXPECT_TRUE(collect_flips(board, 2, 3, 3).empty());
}

TEST_F(BoardTest, OccupiedTargetIsNeverLegal) {
  // (3,3) would flip in every direction if it were empty.
  Board board = board_from_rows({
      "1..1..1.",
      ".2.2.2..",
      "..222...",
      "1222221.",
      "..222...",
      ".2.2.2..",
      "1..1..1.",
      "........",
  });
  const Board before = board;
  EXPECT_TRUE(collect_flips(board, 1, 3, 3).empty());
  const MoveOutcome outcome = apply_move(board, 1, 3, 3, 0xABCDEFull);
  EXPECT_FALSE(outcome.legal);
  EXPECT_EQ(outcome.hash, 0xABCDEFull);
  EXPECT_TRUE(outcome.flips.empty());
  EXPECT_EQ(board, before);
}

TEST_F(BoardTest, RunReachingTheEdgeFlipsNothing) {
  const Board board = board_from_rows({
      "....2222",
      "........",
      "........",
      "........",
      "........",
      "........",
      "........",
      "2.......",
  });
  EXPECT_TRUE(collect_flips(board, 1, 3, 0).empty());
  EXPECT_TRUE(collect_flips(board, 1, 0, 6).empty());
  EXPECT_EQ(count_legal_moves(board, 1), 0);
}

TEST_F(BoardTest, OddCellValueIsAnOpponentDiscForBothSides) {
  Board board = board_from_rows({
      ".31.....",
      "........",
      "........",
      "........",
      "........",
      "........",
      "........",
      ".32.....",
  });
  EXPECT_EQ(collect_flips(board, 1, 0, 0), (MoveList{{1, 0}}));
  EXPECT_EQ(collect_flips(board, 2, 0, 7), (MoveList{{1, 7}}));
  EXPECT_EQ(count_legal_moves(board, 1), 1);
  EXPECT_EQ(count_legal_moves(board, 2), 1);

  const MoveOutcome outcome = apply_move(board, 1, 0, 0, 0);
  ASSERT_TRUE(outcome.legal);
  EXPECT_EQ(board.cells[0][1], 1);
  // Undo writes the opponent's value, not the 3 that was there.
  undo_move(board, 1, 0, 0, outcome.flips);
  EXPECT_EQ(board.cells[0][0], 0);
  EXPECT_EQ(board.cells[0][1], 2);
}

TEST_F(BoardTest, SideZeroTreatsEmptyCellsAsItsOwn) {
  Board board = start_position();
  const MoveList expected{{3, 3}, {4, 3}, {3, 4}};
  EXPECT_EQ(collect_flips(board, 0, 2, 3), expected);
  const MoveOutcome outcome = apply_move(board, 0, 2, 3, 0);
  ASSERT_TRUE(outcome.legal);
  EXPECT_EQ(outcome.flips, expected);
  Board expected_board = start_position();
  for (const Square& sq : expected) expected_board.cells[sq.row][sq.col] = 0;
  EXPECT_EQ(board, expected_board);
}

TEST_F(BoardTest, NoMovesOnEmptyOrFullBoards) {
  const std::vector<Board> boards{filled_board(0), filled_board(1), filled_board(2),
                                  board_from_rows({
                                      "11111111",
                                      "22222222",
                                      "11111111",
                                      "22222222",
                                      "11111111",
                                      "22222222",
                                      "11111111",
                                      "22222222",
                                  })};
  for (const Board& board : boards) {
    for (Side side : {0, 1, 2, 3}) {
      EXPECT_EQ(count_legal_moves(board, side), 0) << "side " << side;
    }
  }
}

// Random boards, odd values included: the counter must agree with the lists.
TEST_F(BoardTest, CountMatchesCollectFlipsOnRandomBoards) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> cell(0, 9);
  for (int trial = 0; trial < 500; ++trial) {
    Board board;
    for (auto& row : board.cells) {
      for (auto& c : row) {
        const int r = cell(rng);
        c = r < 4 ? 0 : r < 6 ? 1 : r < 8 ? 2 : r == 8 ? 3 : -1;
      }
    }
    for (Side side : {0, 1, 2, 3}) {
      EXPECT_EQ(count_legal_moves(board, side),
                static_cast<std::int32_t>(legal_moves(board, side).size()));
    }
  }
}

// Along random games: apply/undo restores, replay reproduces, hashes agree.
TEST_F(BoardTest, ApplyUndoReplayRoundTripAlongRandomGames) {
  std::mt19937 rng(99);
  for (int game = 0; game < 50; ++game) {
    Board board = start_position();
    Side side = 1;
    while (true) {
      const auto moves = legal_moves(board, side);
      if (moves.empty()) break;
      for (const LegalMove& m : moves) {
        const Board before = board;
        const PositionHash hash = root_hash(board, side);
        MoveOutcome outcome = apply_move(board, side, m.square.col, m.square.row, hash);
        ASSERT_TRUE(outcome.legal);
        EXPECT_EQ(outcome.flips, m.flips);
        EXPECT_EQ(outcome.hash, root_hash(board, opponent(side)));
        const Board after = board;
        undo_move(board, side, m.square.col, m.square.row, outcome.flips);
        ASSERT_EQ(board, before);
        replay_move(board, side, m.square.col, m.square.row, outcome.flips);
        ASSERT_EQ(board, after);
        undo_move(board, side, m.square.col, m.square.row, outcome.flips);
      }
      const LegalMove& pick = moves[rng() % moves.size()];
      apply_move(board, side, pick.square.col, pick.square.row, 0);
      side = opponent(side);
    }
  }
}

}  // namespace
}  // namespace flankmind
