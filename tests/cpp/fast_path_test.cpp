// The bitboard move rules and search against plain models of the rules and
// against the int-board search, and the open-addressing table's bookkeeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "search/search.h"
#include "test_boards.h"

namespace flankmind {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// --- Plain models of the rules, cell by cell ---------------------------------

bool inside(int x, int y) { return x >= 0 && x <= 7 && y >= 0 && y <= 7; }

MoveList model_flips(const Board& b, Side side, int col, int row) {
  MoveList flips;
  if (b.cells[row][col] != 0) return flips;
  for (const Direction& d : DIRECTIONS) {
    MoveList run;
    int x = col + d.dx, y = row + d.dy;
    while (inside(x, y) && b.cells[y][x] != 0 && b.cells[y][x] != side) {
      run.push_back({x, y});
      x += d.dx;
      y += d.dy;
    }
    if (!run.empty() && inside(x, y) && b.cells[y][x] == side) {
      flips.insert(flips.end(), run.begin(), run.end());
    }
  }
  return flips;
}

int model_count(const Board& b, Side side) {
  int n = 0;
  for (int row = 0; row < 8; ++row)
    for (int col = 0; col < 8; ++col) n += model_flips(b, side, col, row).empty() ? 0 : 1;
  return n;
}

double model_evaluate(const Board& b, Side side) {
  int d1 = 0, d2 = 0, w1 = 0, w2 = 0;
  for (int row = 0; row < 8; ++row) {
    for (int col = 0; col < 8; ++col) {
      if (b.cells[row][col] == 1) ++d1, w1 += SQUARE_WEIGHTS[row][col];
      if (b.cells[row][col] == 2) ++d2, w2 += SQUARE_WEIGHTS[row][col];
    }
  }
  const int m1 = model_count(b, 1), m2 = model_count(b, 2);
  if (side != 0 && (side == 1 ? m1 : m2) == 0) {
    if (d1 > d2) return (d1 - d2) + 100000.0;
    if (d1 < d2) return (d1 - d2) - 100000.0;
    return 0.0;
  }
  double t = (static_cast<double>(d1 + d2) - 4.0) / 60.0;
  t = t < 0.0 ? 0.0 : t > 1.0 ? 1.0 : t;
  const double a = (15.0 - t * 13.0) * (m1 - m2);
  const double bb = (10.0 - t * 9.0) * (w1 - w2);
  const double c = ((t * 17.0) * t - 2.0) * (d1 - d2);
  return a + (bb + c);
}

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

struct Position {
  Board board;
  Side side;
};

// Every position of a few random games, with the side to move; a blocked
// side passes, and a game ends when neither side can move.
std::vector<Position> random_play_positions(unsigned seed, int games) {
  std::mt19937 rng(seed);
  std::vector<Position> out;
  for (int g = 0; g < games; ++g) {
    Board b = testing::start_position();
    Side side = 1;
    for (;;) {
      std::vector<Square> legal;
      for (int pass = 0; pass < 2 && legal.empty(); ++pass) {
        if (pass == 1) side = opponent(side);
        for (int row = 0; row < 8; ++row)
          for (int col = 0; col < 8; ++col)
            if (!model_flips(b, side, col, row).empty()) legal.push_back({col, row});
      }
      out.push_back({b, side});
      if (legal.empty()) break;
      const Square m = legal[rng() % legal.size()];
      apply_move(b, side, m.col, m.row, 0);
      side = opponent(side);
    }
  }
  return out;
}

// Random cells, odd values included.
Board random_board(std::mt19937& rng) {
  Board b;
  for (auto& row : b.cells) {
    for (auto& c : row) {
      const int r = static_cast<int>(rng() % 10);
      c = r < 4 ? 0 : r < 6 ? 1 : r < 8 ? 2 : r == 8 ? 3 : -7;
    }
  }
  return b;
}

// --- Move rules and evaluation -------------------------------------------------

TEST(FastMoveRules, AgreeWithTheCellModelOnPlayedPositions) {
  for (const Position& p : random_play_positions(11, 30)) {
    for (Side side : {1, 2}) {
      ASSERT_EQ(count_legal_moves(p.board, side), model_count(p.board, side));
      for (int row = 0; row < 8; ++row) {
        for (int col = 0; col < 8; ++col) {
          ASSERT_EQ(collect_flips(p.board, side, col, row), model_flips(p.board, side, col, row))
              << "side " << side << " at (" << col << ", " << row << ")";
        }
      }
    }
    for (Side side : {0, 1, 2, 3}) {
      ASSERT_TRUE(same_bits(evaluate(p.board, side), model_evaluate(p.board, side)));
    }
  }
}

TEST(FastMoveRules, AgreeWithTheCellModelOnOddBoardsAndSides) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 300; ++trial) {
    const Board b = random_board(rng);
    for (Side side : {0, 1, 2, 3, -7}) {
      ASSERT_EQ(count_legal_moves(b, side), model_count(b, side)) << "side " << side;
      for (int sq = 0; sq < 64; ++sq) {
        ASSERT_EQ(collect_flips(b, side, sq & 7, sq >> 3), model_flips(b, side, sq & 7, sq >> 3));
      }
      ASSERT_TRUE(same_bits(evaluate(b, side), model_evaluate(b, side))) << "side " << side;
    }
  }
}

// --- Whole searches: bitboard path against the int-board path -------------------

struct SearchRun {
  SearchResult result;
  std::uint64_t nodes;
  std::vector<std::pair<PositionHash, TableEntry>> table;
};

std::vector<std::pair<PositionHash, TableEntry>> sorted_table() {
  auto entries = table_entries();
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

template <typename Search>
SearchRun run_fresh(Search search, const Position& p, int depth, double alpha, double beta) {
  clear_table();
  reset_nodes_searched();
  Board work = p.board;
  SearchResult result = search(work, p.side, depth, alpha, beta, root_hash(work, p.side));
  EXPECT_EQ(work, p.board) << "board not restored";
  return SearchRun{std::move(result), nodes_searched(), sorted_table()};
}

void expect_same_run(const SearchRun& fast, const SearchRun& general) {
  EXPECT_TRUE(same_bits(fast.result.value, general.result.value))
      << fast.result.value << " vs " << general.result.value;
  EXPECT_EQ(fast.result.moves, general.result.moves);
  EXPECT_EQ(fast.nodes, general.nodes);
  ASSERT_EQ(fast.table.size(), general.table.size());
  for (std::size_t i = 0; i < fast.table.size(); ++i) {
    const auto& [fh, fe] = fast.table[i];
    const auto& [gh, ge] = general.table[i];
    ASSERT_EQ(fh, gh);
    EXPECT_TRUE(same_bits(fe.value, ge.value));
    EXPECT_EQ(fe.flag, ge.flag);
    EXPECT_EQ(fe.depth, ge.depth);
    EXPECT_EQ(fe.moves, ge.moves);
  }
}

class FastSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_zobrist_from_seed(99);
    clear_table();
  }
  void TearDown() override {
    set_interrupt_check(nullptr);
    clear_table();
  }
};

TEST_F(FastSearchTest, MatchesTheGeneralSearchOnPlayedPositions) {
  std::mt19937 rng(3);
  const std::vector<Position> positions = random_play_positions(21, 2);
  std::uniform_real_distribution<double> bound(-150.0, 150.0);
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const Position& p = positions[i];
    const double score = evaluate(p.board, p.side);
    const double a = bound(rng), b = bound(rng);
    const std::vector<std::pair<double, double>> windows{
        {-kInf, kInf},
        {std::min(a, b), std::max(a, b)},
        {std::max(a, b), std::min(a, b)},  // closed
        {score, score},                    // closed on the static score
        {score - 1.0, score + 1.0},
        {-kInf, -kInf},
        {kNaN, kInf},
        {-kInf, kNaN},
    };
    for (int depth = 1; depth <= 4; ++depth) {
      for (auto [alpha, beta] : windows) {
        SCOPED_TRACE(::testing::Message() << "position " << i << " side " << p.side << " depth "
                                          << depth << " window " << alpha << ", " << beta);
        const SearchRun fast = run_fresh(minimax, p, depth, alpha, beta);
        const SearchRun general = run_fresh(minimax_general, p, depth, alpha, beta);
        expect_same_run(fast, general);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// A negative depth never reaches 0: both paths search to the end of the game
// and store negative depths. Late positions keep that small.
TEST_F(FastSearchTest, NegativeDepthSearchesToTheEndAlike) {
  int searched = 0;
  for (const Position& p : random_play_positions(31, 3)) {
    int empties = 0;
    for (const auto& row : p.board.cells)
      empties += static_cast<int>(std::count(row.begin(), row.end(), 0));
    if (empties > 8) continue;
    for (int depth : {-1, -5, 0}) {
      SCOPED_TRACE(::testing::Message() << empties << " empties, depth " << depth);
      expect_same_run(run_fresh(minimax, p, depth, -kInf, kInf),
                      run_fresh(minimax_general, p, depth, -kInf, kInf));
      ++searched;
    }
  }
  EXPECT_GT(searched, 0);
}

// Entries from one path answer the other: the hashes and move encodings agree.
TEST_F(FastSearchTest, PathsShareTheTable) {
  const std::vector<Position> positions = random_play_positions(8, 1);
  for (std::size_t i = 0; i < positions.size(); i += 7) {
    const Position& p = positions[i];
    for (bool fast_first : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "position " << i << " fast first " << fast_first);
      clear_table();
      Board work = p.board;
      const PositionHash hash = root_hash(work, p.side);
      const auto first = fast_first ? minimax : minimax_general;
      const auto second = fast_first ? minimax_general : minimax;
      const SearchResult a = first(work, p.side, 4, -kInf, kInf, hash);
      const std::size_t size = table_size();
      reset_nodes_searched();
      const SearchResult b = second(work, p.side, 4, -kInf, kInf, hash);
      if (!a.moves.empty()) {
        EXPECT_EQ(nodes_searched(), 1u);  // answered at the root
      }
      EXPECT_TRUE(same_bits(a.value, b.value));
      EXPECT_EQ(a.moves, b.moves);
      EXPECT_EQ(table_size(), size);
    }
  }
}

// A table filled by one path steers the other's later, deeper search the same way.
TEST_F(FastSearchTest, DeeperSearchOverSharedEntriesMatches) {
  const std::vector<Position> positions = random_play_positions(17, 1);
  for (std::size_t i = 0; i < positions.size(); i += 5) {
    const Position& p = positions[i];
    SCOPED_TRACE(::testing::Message() << "position " << i);
    std::vector<SearchRun> runs;
    for (auto deeper : {minimax, minimax_general}) {
      clear_table();
      Board work = p.board;
      const PositionHash hash = root_hash(work, p.side);
      minimax_general(work, p.side, 2, -50.0, 50.0, hash);
      minimax(work, p.side, 3, -kInf, kInf, hash);
      reset_nodes_searched();
      SearchResult r = deeper(work, p.side, 5, -kInf, kInf, hash);
      runs.push_back(SearchRun{std::move(r), nodes_searched(), sorted_table()});
    }
    expect_same_run(runs[0], runs[1]);
  }
}

std::uint64_t g_hook_calls = 0;
void count_hook() { ++g_hook_calls; }

TEST_F(FastSearchTest, InterruptHookRunsEveryIntervalOnBothPaths) {
  const Position p{testing::start_position(), 1};
  std::vector<std::uint64_t> calls, nodes;
  for (auto search : {minimax, minimax_general}) {
    set_interrupt_check(&count_hook);
    g_hook_calls = 0;
    const SearchRun run = run_fresh(search, p, 9, -kInf, kInf);
    calls.push_back(g_hook_calls);
    nodes.push_back(run.nodes);
  }
  ASSERT_GE(nodes[0], 2 * INTERRUPT_INTERVAL);
  EXPECT_EQ(nodes[0], nodes[1]);
  EXPECT_EQ(calls[0], nodes[0] / INTERRUPT_INTERVAL);
  EXPECT_EQ(calls[1], calls[0]);
}

// An odd board goes down the general path and gives its quirks: here side 1
// flips a cell of 3, and the undo gives it back as 2.
TEST_F(FastSearchTest, OddBoardsTakeTheGeneralPath) {
  const Board board = testing::board_from_rows({
      "13......",
      "........",
      "........",
      "...21...",
      "...12...",
      "........",
      "........",
      "........",
  });
  for (Side side : {1, 2, 0, 3}) {
    SCOPED_TRACE(::testing::Message() << "side " << side);
    clear_table();
    Board a = board;
    const SearchResult fast = minimax(a, side, 3, -kInf, kInf, root_hash(a, side));
    clear_table();
    Board b = board;
    const SearchResult general = minimax_general(b, side, 3, -kInf, kInf, root_hash(b, side));
    EXPECT_TRUE(same_bits(fast.value, general.value));
    EXPECT_EQ(fast.moves, general.moves);
    EXPECT_EQ(a, b);
  }
}

// --- The table ---------------------------------------------------------------------

std::optional<TableEntry> peek(PositionHash hash) {
  double alpha = kInf, beta = -kInf;
  return probe_table(hash, std::numeric_limits<std::int32_t>::min(), alpha, beta);
}

class FastTableTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_table(); }
  void TearDown() override { clear_table(); }
};

// Keys that agree in their low 40 bits, 0 among them, all stay findable
// through every growth, with their own values and lists.
TEST_F(FastTableTest, CollidingKeysSurviveGrowth) {
  constexpr int kCount = 5000;
  const auto key = [](int i) { return static_cast<PositionHash>(i) << 40; };
  const auto moves = [](int i) {
    MoveList m;
    for (int k = 0; k <= i % 6; ++k) m.push_back({(i + k) % 8, (i / 8 + k) % 8});
    return m;
  };
  for (int i = 0; i < kCount; ++i) {
    store_entry(key(i), i, -kInf, kInf, i * 0.5, moves(i));
    if (i % 997 == 0 || i == kCount - 1) {
      for (int j = 0; j <= i; ++j) {
        const auto e = peek(key(j));
        ASSERT_TRUE(e.has_value()) << "entry " << j << " lost after " << i + 1 << " stores";
        ASSERT_EQ(e->value, j * 0.5);
        ASSERT_EQ(e->depth, j);
        ASSERT_EQ(e->moves, moves(j));
      }
    }
  }
  EXPECT_EQ(table_size(), static_cast<std::size_t>(kCount));
  EXPECT_FALSE(peek(key(kCount)).has_value());
  EXPECT_FALSE(peek(1).has_value());
}

TEST_F(FastTableTest, LatestStoreReplacesTheWholeEntry) {
  const MoveList inline_list{{1, 2}};
  const MoveList long_list{{0, 0}, {7, 7}, {3, 4}, {4, 3}, {6, 1}};
  const MoveList odd_list{{9, -1}};  // off the board, kept as given
  struct Case {
    double alpha, beta, value;
    std::int32_t depth;
    MoveList moves;
    BoundFlag flag;
  };
  const std::vector<Case> cases{
      {0, 10, 5, 6, long_list, BoundFlag::Exact},
      {0, 10, 0, 2, inline_list, BoundFlag::Upper},
      {0, 10, 10, -3, {}, BoundFlag::Lower},
      {0, 10, 5, std::numeric_limits<std::int32_t>::max(), long_list, BoundFlag::Exact},
      {0, 10, 5, 1, odd_list, BoundFlag::Exact},
      {0, 10, 11, 4, inline_list, BoundFlag::Lower},
  };
  for (PositionHash hash : {PositionHash{0}, PositionHash{0xFEEDull}}) {
    for (const Case& c : cases) {
      store_entry(hash, c.depth, c.alpha, c.beta, c.value, c.moves);
      const auto e = peek(hash);
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->value, c.value);
      EXPECT_EQ(e->flag, c.flag);
      EXPECT_EQ(e->depth, c.depth);
      EXPECT_EQ(e->moves, c.moves);
    }
  }
  EXPECT_EQ(table_size(), 2u);
}

TEST_F(FastTableTest, SquareStoresReadBackAsSquares) {
  const std::uint8_t squares[] = {0, 63, 8, 7, 35};
  for (int count : {0, 1, 3, 5}) {
    store_entry_squares(42, 3, -kInf, kInf, 1.5, squares, count);
    MoveList expected;
    for (int i = 0; i < count; ++i) expected.push_back({squares[i] % 8, squares[i] / 8});
    EXPECT_EQ(peek(42)->moves, expected);
    double alpha = -kInf, beta = kInf, value = 0;
    EXPECT_TRUE(probe_table_value(42, 3, alpha, beta, value));
    EXPECT_EQ(value, 1.5);
    EXPECT_FALSE(probe_table_value(42, 4, alpha, beta, value));
  }
}

TEST_F(FastTableTest, ClearEmptiesAndBytesStayLean) {
  for (int n : {1000, 30000, 200000}) {
    clear_table();
    for (int i = 0; i < n; ++i) {
      store_entry(static_cast<PositionHash>(i) * 0x9E3779B97F4A7C15ull, 1, 0, 1, 0.5, {{0, 0}});
    }
    EXPECT_EQ(table_size(), static_cast<std::size_t>(n));
    EXPECT_LE(table_bytes(), static_cast<std::size_t>(n) * 48) << n << " entries";
  }
  clear_table();
  EXPECT_EQ(table_size(), 0u);
  EXPECT_EQ(table_bytes(), 0u);
  EXPECT_FALSE(peek(0).has_value());
  EXPECT_FALSE(peek(5 * 0x9E3779B97F4A7C15ull).has_value());
}

}  // namespace
}  // namespace flankmind
