#include "game/board.h"

#include <gtest/gtest.h>

#include "game/zobrist.h"
#include "search/state.h"
#include "tests/cpp/support.h"

namespace flankmind {
namespace {

using testing::board_from_rows;
using testing::filled_board;
using testing::model_count;
using testing::model_flips;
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
  void SetUp() override { reset_engine_state(12345); }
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

// The bitboard rules against the cell model, on played positions and on
// random boards with odd cell values and sides.
TEST_F(BoardTest, AgreesWithTheCellModelOnPlayedPositions) {
  for (const testing::Position& p : testing::seeded_games(11, 30)) {
    for (Side side : {1, 2}) {
      ASSERT_EQ(count_legal_moves(p.board, side), model_count(p.board, side));
      for (int row = 0; row < 8; ++row) {
        for (int col = 0; col < 8; ++col) {
          ASSERT_EQ(collect_flips(p.board, side, col, row), model_flips(p.board, side, col, row))
              << "side " << side << " at (" << col << ", " << row << ")";
        }
      }
    }
  }
}

TEST_F(BoardTest, AgreesWithTheCellModelOnOddBoardsAndSides) {
  testing::SplitMix64 rng{5};
  for (int trial = 0; trial < 500; ++trial) {
    const Board b = testing::odd_board(rng);
    for (Side side : {0, 1, 2, 3, -7}) {
      ASSERT_EQ(count_legal_moves(b, side), model_count(b, side)) << "side " << side;
      for (int sq = 0; sq < 64; ++sq) {
        ASSERT_EQ(collect_flips(b, side, sq & 7, sq >> 3), model_flips(b, side, sq & 7, sq >> 3));
      }
    }
  }
}

// Along seeded games: apply/undo restores, replay reproduces, hashes agree.
TEST_F(BoardTest, ApplyUndoReplayRoundTripAlongSeededGames) {
  for (const testing::Position& p : testing::seeded_games(99, 50)) {
    Board board = p.board;
    const PositionHash hash = root_hash(board, p.side);
    for (const LegalMove& m : legal_moves(board, p.side)) {
      const Board before = board;
      MoveOutcome outcome = apply_move(board, p.side, m.square.col, m.square.row, hash);
      ASSERT_TRUE(outcome.legal);
      EXPECT_EQ(outcome.flips, m.flips);
      EXPECT_EQ(outcome.hash, root_hash(board, opponent(p.side)));
      const Board after = board;
      undo_move(board, p.side, m.square.col, m.square.row, outcome.flips);
      ASSERT_EQ(board, before);
      replay_move(board, p.side, m.square.col, m.square.row, outcome.flips);
      ASSERT_EQ(board, after);
      undo_move(board, p.side, m.square.col, m.square.row, outcome.flips);
    }
  }
}

}  // namespace
}  // namespace flankmind
