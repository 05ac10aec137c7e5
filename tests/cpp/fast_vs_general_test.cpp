// The bitboard search against the int-board search: the same values, moves,
// node counts and table entries, on played and odd positions, and one table
// shared between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "game/zobrist.h"
#include "search/search.h"
#include "search/state.h"
#include "search/table.h"
#include "tests/cpp/support.h"

namespace flankmind {
namespace {

using testing::kInf;
using testing::Position;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compares the bit patterns, not the numbers: a NaN matches a NaN with the same bits, where ==
// would say false, and 0.0 differs from -0.0, where == would say true. The NaN windows below make
// the first case possible.
bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

struct SearchRun {
  // The table is a snapshot sorted by hash, so two runs can be compared entry by entry.
  SearchResult result;
  std::uint64_t nodes;
  std::vector<std::pair<PositionHash, TableEntry>> table;
};

std::vector<std::pair<PositionHash, TableEntry>> sorted_table() {
  auto entries = table_entries();
  // Sorting by hash alone removes any dependence on the order in which the table hands out its
  // entries, which may differ between two runs that stored the same things.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

template <typename Search>
SearchRun run_fresh(Search search, const Position& p, int depth, double alpha, double beta) {
  // Both resets come before the search. Entries left by an earlier run could answer nodes at once
  // and change the node count and the final table, so the two paths would no longer start alike.
  clear_table();
  reset_nodes_searched();
  // The search plays and undoes moves on this copy, so comparing it with p.board afterwards shows
  // whether each move was taken back.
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
  // Asserted, not expected: the loop indexes both tables by the size of the first and would read
  // past the end of a shorter second one.
  ASSERT_EQ(fast.table.size(), general.table.size());
  for (std::size_t i = 0; i < fast.table.size(); ++i) {
    const auto& [fh, fe] = fast.table[i];
    const auto& [gh, ge] = general.table[i];
    // Once one hash is missing on either side, the later pairs no longer line up, so the
    // comparison ends here. The assertion leaves this helper but not the test that called it.
    ASSERT_EQ(fh, gh);
    EXPECT_TRUE(same_bits(fe.value, ge.value));
    EXPECT_EQ(fe.flag, ge.flag);
    EXPECT_EQ(fe.depth, ge.depth);
    EXPECT_EQ(fe.moves, ge.moves);
  }
}

// Every test runs once per build of the bitboard search (v2, v3, v4) that
// this CPU can run; the others are skipped.
class FastVsGeneralTest : public ::testing::TestWithParam<SearchVariant> {
 protected:
  // The skip keeps the test body from running, but TearDown still runs, so the state is put back
  // for an unsupported build too.
  void SetUp() override {
    reset_engine_state(99);
    if (!variant_supported(GetParam())) {
      GTEST_SKIP() << "this CPU cannot run " << variant_name(GetParam());
    }
    set_search_variant(GetParam());
  }
  void TearDown() override {
    reset_engine_state(99);
    set_search_variant(default_variant);
  }
  // Initialised when the fixture is constructed, before SetUp selects the variant under test, so
  // it holds the setting that TearDown must restore.
  const SearchVariant default_variant = search_variant();
};

TEST_P(FastVsGeneralTest, MatchesTheGeneralSearchOnPlayedPositions) {
  std::mt19937 rng(3);
  const std::vector<Position> positions = testing::seeded_games(21, 2);
  std::uniform_real_distribution<double> bound(-150.0, 150.0);
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const Position& p = positions[i];
    const double score = evaluate(p.board, p.side);
    const double a = bound(rng), b = bound(rng);
    // The swapped random pair and the window at the static score leave no room between the bounds,
    // and any ordered comparison with a NaN bound is false. Both paths must treat such windows
    // alike, down to node counts and stored entries.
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
        // Assertions inside expect_same_run return from that helper alone, so the test has to look
        // for a failure itself to avoid repeating it over the remaining windows, depths and
        // positions.
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// A negative depth never reaches 0: both paths search to the end of the game
// and store negative depths. Late positions keep that small.
TEST_P(FastVsGeneralTest, NegativeDepthSearchesToTheEndAlike) {
  int searched = 0;
  for (const Position& p : testing::seeded_games(31, 3)) {
    int empties = 0;
    for (const auto& row : p.board.cells)
      empties += static_cast<int>(std::count(row.begin(), row.end(), 0));
    if (empties > 8) continue;
    for (int depth : {-1, -5, 0}) {
      SCOPED_TRACE(::testing::Message() << empties << " empties, depth " << depth);
      // The two calls are arguments, so either may run first. That does no harm, because run_fresh
      // clears the table and the counter each time.
      expect_same_run(run_fresh(minimax, p, depth, -kInf, kInf),
                      run_fresh(minimax_general, p, depth, -kInf, kInf));
      ++searched;
    }
  }
  // Fails if the filter on empties let no position through, when the loop would otherwise pass
  // without comparing anything.
  EXPECT_GT(searched, 0);
}

// Entries from one path answer the other: the hashes and move encodings agree.
TEST_P(FastVsGeneralTest, PathsShareTheTable) {
  const std::vector<Position> positions = testing::seeded_games(8, 1);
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
      // Taken after the first search. The second one must leave the size unchanged, so it may not
      // file the same position under another hash.
      const std::size_t size = table_size();
      reset_nodes_searched();
      const SearchResult b = second(work, p.side, 4, -kInf, kInf, hash);
      // Roots without a move are left out of the node count check, but their value, moves and
      // table size are still compared.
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
TEST_P(FastVsGeneralTest, DeeperSearchOverSharedEntriesMatches) {
  const std::vector<Position> positions = testing::seeded_games(17, 1);
  for (std::size_t i = 0; i < positions.size(); i += 5) {
    const Position& p = positions[i];
    SCOPED_TRACE(::testing::Message() << "position " << i);
    std::vector<SearchRun> runs;
    // Both rounds prepare the table identically, with a narrow general search and then a
    // full-window fast one. Only the depth 5 search differs, so a difference in the runs comes
    // from how it uses the mixed entries.
    for (auto deeper : {minimax, minimax_general}) {
      clear_table();
      Board work = p.board;
      const PositionHash hash = root_hash(work, p.side);
      minimax_general(work, p.side, 2, -50.0, 50.0, hash);
      minimax(work, p.side, 3, -kInf, kInf, hash);
      // Drops the nodes of the two preparing searches, so the count covers the depth 5 search
      // alone.
      reset_nodes_searched();
      SearchResult r = deeper(work, p.side, 5, -kInf, kInf, hash);
      runs.push_back(SearchRun{std::move(r), nodes_searched(), sorted_table()});
    }
    expect_same_run(runs[0], runs[1]);
  }
}

// A global, because the hook is a plain function without arguments and has nowhere else to keep
// its count.
std::uint64_t g_hook_calls = 0;
void count_hook() { ++g_hook_calls; }

TEST_P(FastVsGeneralTest, InterruptHookRunsEveryIntervalOnBothPaths) {
  const Position p{testing::start_position(), 1};
  std::vector<std::uint64_t> calls, nodes;
  for (auto search : {minimax, minimax_general}) {
    set_interrupt_check(&count_hook);
    g_hook_calls = 0;
    const SearchRun run = run_fresh(search, p, 9, -kInf, kInf);
    calls.push_back(g_hook_calls);
    nodes.push_back(run.nodes);
  }
  // Without enough nodes the checks below would prove little: under one interval, zero calls would
  // match zero expected.
  ASSERT_GE(nodes[0], 2 * INTERRUPT_INTERVAL);
  EXPECT_EQ(nodes[0], nodes[1]);
  // Integer division drops the unfinished interval: a search of two and a half intervals must call
  // the hook twice.
  EXPECT_EQ(calls[0], nodes[0] / INTERRUPT_INTERVAL);
  EXPECT_EQ(calls[1], calls[0]);
}

// An odd board goes down the general path and gives its quirks: here side 1
// flips a cell of 3, and the undo gives it back as 2.
TEST_P(FastVsGeneralTest, OddBoardsTakeTheGeneralPath) {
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
    // Cleared again so that the general search cannot be answered from entries the first call
    // stored.
    clear_table();
    Board b = board;
    const SearchResult general = minimax_general(b, side, 3, -kInf, kInf, root_hash(b, side));
    EXPECT_TRUE(same_bits(fast.value, general.value));
    EXPECT_EQ(fast.moves, general.moves);
    // The boards are compared with each other and not with the original, since the undo may leave
    // a 2 where the 3 stood.
    EXPECT_EQ(a, b);
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, FastVsGeneralTest,
                         ::testing::Values(SearchVariant::V2, SearchVariant::V3, SearchVariant::V4),
                         [](const auto& info) {
                           // The suffix has to be unique for each parameter and made of characters
                           // GoogleTest accepts in a test name, hence a letter and the
                           // enumerator's number.
                           return "v" + std::to_string(static_cast<int>(info.param));
                         });

}  // namespace
}  // namespace flankmind
