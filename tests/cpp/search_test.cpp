#include "search/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "game/zobrist.h"
#include "search/state.h"
#include "search/table.h"
#include "tests/cpp/support.h"

namespace flankmind {
namespace {

using testing::board_from_rows;
using testing::kInf;
using testing::peek;
using testing::start_position;

// Side 1 to move; ten moves, four of them tied on their ordering score.
Board midgame_side1() {
  return board_from_rows({
      "........",
      "........",
      "........",
      "..11111.",
      "..2112..",
      "...2.2..",
      "....2...",
      "........",
  });
}

// Side 2 to move; seven moves, two tied on their ordering score.
Board midgame_side2() {
  return board_from_rows({
      "........",
      "........",
      "........",
      "..11111.",
      "...122..",
      ".....2..",
      "........",
      "........",
  });
}

// The readable fixed positions, with the side to move.
struct Position {
  const char* name;
  Board board;
  Side side;
};

std::vector<Position> positions() {
  return {{"start, side 1", start_position(), 1},
          {"start, side 2", start_position(), 2},
          {"midgame, side 1", midgame_side1(), 1},
          {"midgame, side 2", midgame_side2(), 2}};
}

// Plain minimax without pruning or table, with the same leaf rules.
double reference_value(Board& board, Side side, int depth) {
  if (depth == 0) return evaluate(board, side);
  const bool maximizing = side == 1;
  double best = maximizing ? -kInf : kInf;
  bool any = false;
  for (int row = 0; row < 8; ++row) {
    for (int col = 0; col < 8; ++col) {
      MoveOutcome outcome = apply_move(board, side, col, row, 0);
      if (!outcome.legal) continue;
      any = true;
      const double v = reference_value(board, opponent(side), depth - 1);
      undo_move(board, side, col, row, outcome.flips);
      best = maximizing ? std::max(best, v) : std::min(best, v);
    }
  }
  return any ? best : evaluate(board, side);
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_engine_state(2024); }
  void TearDown() override { clear_table(); }

  // Runs one root search and checks the board comes back unchanged.
  SearchResult search(const Board& board, Side side, int depth, double alpha = -kInf,
                      double beta = kInf) {
    Board work = board;
    SearchResult result = minimax(work, side, depth, alpha, beta, root_hash(work, side));
    EXPECT_EQ(work, board) << "board not restored";
    return result;
  }
};

TEST_F(SearchTest, StartPositionResults) {
  struct Case {
    Side side;
    int depth;
    double value;
    MoveList moves;
    std::uint64_t nodes;
  };
  const MoveList side1_moves{{3, 2}, {2, 3}, {5, 4}, {4, 5}};
  const MoveList side2_moves{{4, 2}, {5, 3}, {2, 4}, {3, 5}};
  const std::vector<Case> cases{
      {1, 1, -35.53583333333333, side1_moves, 5},
      {2, 1, 35.53583333333333, side2_moves, 5},
      // The first move is searched fully (three replies); each later move
      // is cut off after its first reply, returns alpha and joins the ties.
      {1, 2, -14.566666666666666, side1_moves, 1 + (1 + 3) + 3 * (1 + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "side " << c.side << " depth " << c.depth);
    clear_table();
    reset_nodes_searched();
    const SearchResult result = search(start_position(), c.side, c.depth);
    EXPECT_EQ(result.value, c.value);
    EXPECT_EQ(result.moves, c.moves);
    EXPECT_EQ(nodes_searched(), c.nodes);
  }
}

TEST_F(SearchTest, DepthOneStoresOnlyTheRootAsExact) {
  const Board board = start_position();
  const SearchResult result = search(board, 1, 1);
  EXPECT_EQ(table_size(), 1u);
  const auto entry = peek(root_hash(board, 1));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->flag, BoundFlag::Exact);
  EXPECT_EQ(entry->depth, 1);
  EXPECT_EQ(entry->value, result.value);
  EXPECT_EQ(entry->moves, result.moves);
}

TEST_F(SearchTest, DepthZeroIsTheEvaluationAndSkipsTheTable) {
  const Board board = midgame_side1();
  // Even a usable exact entry is not consulted at depth 0.
  store_entry(root_hash(board, 1), 5, -kInf, kInf, 999.0, {{0, 0}});
  for (auto [alpha, beta] : {std::pair{-kInf, kInf}, std::pair{3.0, 3.0}, std::pair{9.0, -9.0}}) {
    const SearchResult result = search(board, 1, 0, alpha, beta);
    EXPECT_EQ(result.value, evaluate(board, 1));
    EXPECT_TRUE(result.moves.empty());
  }
  EXPECT_EQ(table_size(), 1u);
  EXPECT_EQ(peek(root_hash(board, 1))->value, 999.0);
}

TEST_F(SearchTest, NoLegalMoveEndsTheLineWithoutStoring) {
  // Side 2 cannot move although side 1 could; discs 2 to 1.
  const Board board = testing::side2_blocked();
  ASSERT_EQ(count_legal_moves(board, 2), 0);
  ASSERT_GT(count_legal_moves(board, 1), 0);
  const SearchResult result = search(board, 2, 3);
  EXPECT_EQ(result.value, 1.0 + 100000.0);
  EXPECT_TRUE(result.moves.empty());
  EXPECT_EQ(table_size(), 0u);
  EXPECT_EQ(nodes_searched(), 1u);
}

TEST_F(SearchTest, SingleLegalMoveIsTheWholeList) {
  Board board;
  board.cells[0][0] = 1;
  board.cells[0][1] = 2;
  const SearchResult result = search(board, 1, 2);
  EXPECT_EQ(result.moves, (MoveList{{2, 0}}));
  // After (2,0) side 2 has no disc and no move: a finished game, 3 to 0.
  EXPECT_EQ(result.value, 3.0 + 100000.0);
}

// Children answered from exact entries all tie, so the tie list shows the
// full search order: by score, best first, equal scores in row-major order.
TEST_F(SearchTest, ChildrenAreSearchedInStableScoreOrder) {
  struct Case {
    const char* name;
    Board board;
    Side side;
    MoveList order;
  };
  const std::vector<Case> cases{
      {"side 1, four tied",
       midgame_side1(),
       1,
       {{2, 6}, {3, 6}, {4, 5}, {1, 4}, {6, 4}, {1, 5}, {6, 5}, {2, 5}, {5, 6}, {6, 6}}},
      {"side 2, two tied",
       midgame_side2(),
       2,
       {{7, 2}, {5, 2}, {6, 2}, {2, 2}, {3, 2}, {4, 2}, {2, 4}}},
      // More than 16 children, where an unstable sort reorders ties.
      {"side 1, eighteen moves",
       board_from_rows({"..1.1.2.", ".22221..", ".121111.", "..12112.", ".111112.", "1112.1..",
                        "21122...", ".1......"}),
       1,
       {{0, 7},
        {5, 0},
        {7, 2},
        {7, 5},
        {4, 5},
        {5, 7},
        {4, 7},
        {0, 0},
        {3, 0},
        {1, 3},
        {3, 7},
        {7, 3},
        {7, 4},
        {5, 6},
        {6, 5},
        {0, 2},
        {1, 0},
        {0, 1}}},
      {"side 2, seventeen moves",
       board_from_rows({"..2..1..", "1..2.1..", ".121222.", ".2222.2.", ".121121.", ".12121..",
                        "1.1.....", "........"}),
       2,
       {{0, 2},
        {2, 7},
        {4, 0},
        {0, 4},
        {7, 4},
        {0, 5},
        {4, 6},
        {0, 3},
        {2, 1},
        {4, 1},
        {3, 6},
        {5, 6},
        {6, 5},
        {6, 0},
        {6, 6},
        {1, 1},
        {1, 6}}},
      // The first move leaves the opponent blocked: scored as a finished
      // game with the opponent to move.
      {"side 1, blocking move",
       board_from_rows({"11111112", "2221112.", "22121222", "21211222", "21222212", "2122212.",
                        "22222212", "22222221"}),
       1,
       {{7, 1}, {7, 5}}},
      {"side 2, blocking move",
       board_from_rows({"21111111", ".1.11211", "11111121", "22211221", "22112121", "21112211",
                        "21111221", "221.2222"}),
       2,
       {{2, 1}, {3, 7}, {0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_table();
    reset_nodes_searched();
    Board work = c.board;
    const PositionHash hash = root_hash(work, c.side);
    ASSERT_EQ(count_legal_moves(work, c.side), static_cast<std::int32_t>(c.order.size()));
    std::vector<double> scores;
    for (const Square& sq : c.order) {
      const MoveOutcome out = apply_move(work, c.side, sq.col, sq.row, hash);
      ASSERT_TRUE(out.legal);
      scores.push_back(evaluate(work, opponent(c.side)));
      store_entry(out.hash, 1, -kInf, kInf, 7.0, {});
      undo_move(work, c.side, sq.col, sq.row, out.flips);
    }
    // The expected order itself: sorted by score, ties in row-major order.
    for (std::size_t i = 1; i < c.order.size(); ++i) {
      const double a = scores[i - 1], b = scores[i];
      ASSERT_TRUE(c.side == 1 ? a >= b : a <= b) << i;
      if (a == b) {
        ASSERT_LT(c.order[i - 1].row * 8 + c.order[i - 1].col, c.order[i].row * 8 + c.order[i].col);
      }
    }
    const SearchResult result = search(c.board, c.side, 2);
    EXPECT_EQ(result.value, 7.0);
    EXPECT_EQ(result.moves, c.order);
    EXPECT_EQ(nodes_searched(), 1 + c.order.size());
  }
}

// A window closed on entry still searches exactly one child, the first in
// sorted order, and stores its result as a bound.
TEST_F(SearchTest, ClosedWindowSearchesExactlyOneChild) {
  struct Case {
    const char* name;
    Board board;
    Side side;
    double alpha, beta;
    Square first;
    BoundFlag flag;
  };
  const std::vector<Case> cases{
      {"side 1", midgame_side1(), 1, 0.0, 0.0, {2, 6}, BoundFlag::Lower},
      {"side 2", midgame_side2(), 2, 0.0, 0.0, {7, 2}, BoundFlag::Upper},
      {"inverted", start_position(), 1, 10.0, -10.0, {3, 2}, BoundFlag::Upper},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_table();
    reset_nodes_searched();
    const SearchResult result = search(c.board, c.side, 1, c.alpha, c.beta);
    EXPECT_EQ(nodes_searched(), 2u);
    EXPECT_EQ(result.moves, (MoveList{c.first}));
    Board child = c.board;
    apply_move(child, c.side, c.first.col, c.first.row, 0);
    EXPECT_EQ(result.value, evaluate(child, opponent(c.side)));
    const auto entry = peek(root_hash(c.board, c.side));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->flag, c.flag);
    EXPECT_EQ(entry->value, result.value);
  }
}

// Values are fail-soft: a cut-off node returns what it saw, beyond the window.
TEST_F(SearchTest, CutOffReturnsUnclampedValue) {
  struct Case {
    Side side;
    double alpha, beta;
    double value;
    Square move;
    BoundFlag flag;
  };
  const std::vector<Case> cases{
      {1, -kInf, -50.0, -35.53583333333333, {3, 2}, BoundFlag::Lower},
      {2, 50.0, kInf, 35.53583333333333, {4, 2}, BoundFlag::Upper},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.side);
    clear_table();
    reset_nodes_searched();
    const SearchResult result = search(start_position(), c.side, 1, c.alpha, c.beta);
    EXPECT_EQ(result.value, c.value);
    EXPECT_EQ(result.moves, (MoveList{c.move}));
    EXPECT_EQ(nodes_searched(), 2u);
    EXPECT_EQ(peek(root_hash(start_position(), c.side))->flag, c.flag);
  }
}

TEST_F(SearchTest, ExactEntryAnswersWithoutSearching) {
  const Board board = midgame_side1();
  const PositionHash hash = root_hash(board, 1);
  const MoveList moves{{7, 7}, {0, 0}};
  store_entry(hash, 5, -kInf, kInf, 7.25, moves);
  // The window excludes the stored value; an exact entry is used regardless.
  const SearchResult result = search(board, 1, 3, 100.0, 200.0);
  EXPECT_EQ(result.value, 7.25);
  EXPECT_EQ(result.moves, moves);
  EXPECT_EQ(nodes_searched(), 1u);
  EXPECT_EQ(table_size(), 1u);
  EXPECT_EQ(peek(hash)->depth, 5);
}

TEST_F(SearchTest, ShallowEntryIsIgnoredAndReplaced) {
  const Board board = start_position();
  const PositionHash hash = root_hash(board, 1);
  store_entry(hash, 1, -kInf, kInf, 999.0, {{0, 0}});
  const SearchResult result = search(board, 1, 2);
  EXPECT_EQ(result.value, -14.566666666666666);
  EXPECT_EQ(peek(hash)->depth, 2);
  EXPECT_EQ(peek(hash)->value, result.value);
}

// A bound from the table narrows the window the children see, while the
// store still classifies against the window the node was called with.
TEST_F(SearchTest, ProbeNarrowsWorkingWindowNotEntryWindow) {
  const Board board = start_position();
  const PositionHash hash = root_hash(board, 1);
  store_entry(hash, 1, -40.0, 0.0, -40.0, {{0, 0}});  // upper bound -40
  ASSERT_EQ(peek(hash)->flag, BoundFlag::Upper);
  const SearchResult result = search(board, 1, 1);
  // beta -40: the first child (-35.5...) already cuts.
  EXPECT_EQ(result.value, -35.53583333333333);
  EXPECT_EQ(result.moves, (MoveList{{3, 2}}));
  EXPECT_EQ(nodes_searched(), 2u);
  EXPECT_EQ(peek(hash)->flag, BoundFlag::Exact);
}

TEST_F(SearchTest, ValueMatchesPlainMinimax) {
  for (const Position& p : positions()) {
    for (int depth = 1; depth <= 4; ++depth) {
      SCOPED_TRACE(::testing::Message() << p.name << " depth " << depth);
      clear_table();
      const SearchResult result = search(p.board, p.side, depth);
      Board work = p.board;
      EXPECT_EQ(result.value, reference_value(work, p.side, depth));
      // The first listed move is one that truly reaches the value.
      ASSERT_FALSE(result.moves.empty());
      const Square first = result.moves.front();
      apply_move(work, p.side, first.col, first.row, 0);
      EXPECT_EQ(reference_value(work, opponent(p.side), depth - 1), result.value);
    }
  }
}

TEST_F(SearchTest, RepeatedRequestIsAnsweredFromTheTable) {
  const std::vector<std::pair<double, double>> windows{
      {-kInf, kInf}, {-20.0, -10.0}, {-100.0, -50.0}, {0.0, 50.0}, {5.0, 5.0}, {-kInf, -kInf}};
  for (const Position& p : positions()) {
    for (auto [alpha, beta] : windows) {
      SCOPED_TRACE(::testing::Message() << p.name << " window " << alpha << ", " << beta);
      clear_table();
      const SearchResult first = search(p.board, p.side, 3, alpha, beta);
      const std::size_t size = table_size();
      reset_nodes_searched();
      const SearchResult second = search(p.board, p.side, 3, alpha, beta);
      EXPECT_EQ(nodes_searched(), 1u);
      EXPECT_EQ(second.value, first.value);
      EXPECT_EQ(second.moves, first.moves);
      EXPECT_EQ(table_size(), size);
    }
  }
}

TEST_F(SearchTest, BoardRestoredAfterDeeperSearches) {
  for (const Position& p : positions()) {
    for (int depth : {3, 5}) {
      clear_table();
      search(p.board, p.side, depth);  // checks the board itself
      search(p.board, p.side, depth, -5.0, 5.0);
    }
  }
}

TEST_F(SearchTest, NodeCounterCountsEveryCall) {
  search(start_position(), 1, 0);
  EXPECT_EQ(nodes_searched(), 1u);
  search(start_position(), 2, 1);
  EXPECT_EQ(nodes_searched(), 1u + 5u);
  reset_nodes_searched();
  EXPECT_EQ(nodes_searched(), 0u);
}

}  // namespace
}  // namespace flankmind
