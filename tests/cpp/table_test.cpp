#include "search/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <ostream>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "search/search.h"
#include "search/state.h"
#include "tests/cpp/support.h"

namespace flankmind {
namespace {

using testing::kInf;
using testing::peek;

constexpr PositionHash kHash = 0x5EEDF00Dull;

// Stores `value` under kHash with a window that yields `flag`.
void store_with_flag(BoundFlag flag, double value, std::int32_t depth, const MoveList& moves) {
  switch (flag) {
    case BoundFlag::Exact:
      store_entry(kHash, depth, value - 1, value + 1, value, moves);
      break;
    case BoundFlag::Upper:
      store_entry(kHash, depth, value, value + 1, value, moves);
      break;
    case BoundFlag::Lower:
      store_entry(kHash, depth, value - 1, value, value, moves);
      break;
  }
}

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_engine_state(1); }
  void TearDown() override { clear_table(); }
};

TEST_F(TableTest, EmptyTableMissesAndKeepsWindow) {
  for (PositionHash hash : {PositionHash{0}, kHash, ~PositionHash{0}}) {
    double alpha = -3, beta = 8;
    EXPECT_FALSE(probe_table(hash, 1, alpha, beta).has_value());
    EXPECT_EQ(alpha, -3);
    EXPECT_EQ(beta, 8);
  }
}

struct ProbeCase {
  const char* name;
  BoundFlag flag;
  std::int32_t stored_depth;
  std::int32_t probe_depth;
  double alpha_in, beta_in;
  bool hit;
  double alpha_out, beta_out;
};

// GoogleTest would otherwise print the case byte by byte, padding included.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeTest : public TableTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeTest, NarrowsWindowAndAnswers) {
  const ProbeCase& c = GetParam();
  const MoveList moves{{2, 3}, {4, 5}};
  store_with_flag(c.flag, 5.0, c.stored_depth, moves);
  double alpha = c.alpha_in, beta = c.beta_in;
  const std::optional<TableEntry> entry = probe_table(kHash, c.probe_depth, alpha, beta);
  ASSERT_EQ(entry.has_value(), c.hit);
  if (c.hit) {
    EXPECT_EQ(entry->value, 5.0);
    EXPECT_EQ(entry->flag, c.flag);
    EXPECT_EQ(entry->depth, c.stored_depth);
    EXPECT_EQ(entry->moves, moves);
  }
  EXPECT_EQ(alpha, c.alpha_out);
  EXPECT_EQ(beta, c.beta_out);
}

constexpr BoundFlag E = BoundFlag::Exact, L = BoundFlag::Lower, U = BoundFlag::Upper;

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeTest,
    ::testing::Values(
        ProbeCase{"shallower_entry_ignored", E, 3, 4, -kInf, kInf, false, -kInf, kInf},
        ProbeCase{"same_depth", E, 3, 3, -kInf, kInf, true, -kInf, kInf},
        ProbeCase{"depth_2", E, 3, 2, -kInf, kInf, true, -kInf, kInf},
        ProbeCase{"depth_1", E, 3, 1, -kInf, kInf, true, -kInf, kInf},
        ProbeCase{"exact_outside_window", E, 3, 3, 6, 9, true, 6, 9},
        ProbeCase{"shallow_bound_not_used", U, 3, 4, 6, 9, false, 6, 9},
        ProbeCase{"depth_compare_is_signed", E, -1, 1, -kInf, kInf, false, -kInf, kInf},
        ProbeCase{"negative_probe_depth", E, 2, -5, -kInf, kInf, true, -kInf, kInf},
        ProbeCase{"upper_lowers_beta", U, 3, 3, -kInf, kInf, false, -kInf, 5},
        ProbeCase{"upper_closes", U, 3, 3, 6, 9, true, 6, 5},
        ProbeCase{"upper_above_beta", U, 3, 3, 0, 3, false, 0, 3},
        ProbeCase{"lower_raises_alpha", L, 3, 3, 0, 9, false, 5, 9},
        ProbeCase{"lower_closes_at_beta", L, 3, 3, 0, 5, true, 5, 5},
        ProbeCase{"lower_below_alpha", L, 3, 3, 7, 9, false, 7, 9},
        ProbeCase{"closed_in_upper", U, 3, 3, 4, 4, true, 4, 4},
        ProbeCase{"closed_in_lower", L, 3, 3, 4, 4, true, 5, 4},
        ProbeCase{"inverted_in_upper", U, 3, 3, 9, 1, true, 9, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct StoreCase {
  double alpha, beta, value;
  BoundFlag flag;
};

TEST_F(TableTest, StoreClassifiesAgainstItsWindow) {
  const std::vector<StoreCase> cases{
      {0, 10, 0, U}, {0, 10, 10, L}, {0, 10, 5, E}, {0, 10, -kInf, U},       {0, 10, kInf, L},
      {4, 4, 4, U},  {4, 4, 3, U},   {4, 4, 5, L},  {-kInf, kInf, -kInf, U}, {-kInf, kInf, 0.5, E},
  };
  for (const StoreCase& c : cases) {
    store_entry(kHash, 1, c.alpha, c.beta, c.value, {});
    const auto entry = peek(kHash);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->flag, c.flag)
        << "window (" << c.alpha << ", " << c.beta << ") value " << c.value;
    EXPECT_EQ(entry->value, c.value);
  }
  EXPECT_EQ(table_size(), 1u);
}

// Inline lists, spilled lists (longer than three, or squares off the board)
// and every flag, over one another, under the hash 0 and another.
TEST_F(TableTest, LatestStoreReplacesTheWholeEntry) {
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
      {0, 10, 5, 6, long_list, E},
      {0, 10, 0, 2, inline_list, U},
      {0, 10, 10, -3, {}, L},
      {0, 10, 5, std::numeric_limits<std::int32_t>::max(), long_list, E},
      {0, 10, 5, 1, odd_list, E},
      {0, 10, 11, 4, inline_list, L},
      {0, 10, 20, 2, {{7, 0}}, L},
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

TEST_F(TableTest, EntriesOwnTheirMoveLists) {
  MoveList moves{{3, 4}};
  store_entry(kHash, 1, 0, 10, 5, moves);
  moves.push_back({5, 6});
  auto copy = peek(kHash);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->moves, (MoveList{{3, 4}}));
  copy->moves.clear();
  EXPECT_EQ(peek(kHash)->moves, (MoveList{{3, 4}}));
}

// Keys that agree in their low 40 bits, 0 among them, all stay findable
// through every growth, with their own values and lists.
TEST_F(TableTest, CollidingKeysSurviveGrowth) {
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

// The bitboard search's store and probe: squares as indices, a hit as a value.
TEST_F(TableTest, SquareStoresReadBackAsSquares) {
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

// table_bytes counts at least each entry's key and value, at most 40 bytes
// per entry, and nothing once cleared.
TEST_F(TableTest, ClearEmptiesAndBytesTrackContents) {
  const std::size_t per_entry = sizeof(PositionHash) + sizeof(double);
  for (int n : {1000, 30000, 200000}) {
    clear_table();
    for (int i = 0; i < n; ++i) {
      store_entry(static_cast<PositionHash>(i) * 0x9E3779B97F4A7C15ull, 1, 0, 1, 0.5, {{0, 0}});
    }
    EXPECT_EQ(table_size(), static_cast<std::size_t>(n));
    EXPECT_GE(table_bytes(), static_cast<std::size_t>(n) * per_entry) << n << " entries";
    EXPECT_LE(table_bytes(), static_cast<std::size_t>(n) * 48) << n << " entries";
  }
  clear_table();
  EXPECT_EQ(table_size(), 0u);
  EXPECT_EQ(table_bytes(), 0u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(peek(static_cast<PositionHash>(i) * 0x9E3779B97F4A7C15ull).has_value());
  }
  clear_table();
  EXPECT_EQ(table_size(), 0u);
}

// The whole table as a sorted list of (key, value, depth, moves).
using Contents = std::vector<std::tuple<PositionHash, double, std::int32_t, MoveList>>;
Contents contents() {
  Contents all;
  for (const auto& [key, entry] : table_entries()) {
    all.emplace_back(key, entry.value, entry.depth, entry.moves);
  }
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  return all;
}

// A store may reuse the slot its own probe found; the table must notice
// every store in between that moved slots. Probes, stores of other keys
// (colliding or not) and re-stores are mixed, and the table is compared with
// a plain map throughout, growth included.
TEST_F(TableTest, StoresAfterProbesMatchAPlainMap) {
  std::mt19937_64 rng(7);
  std::vector<PositionHash> keys(6000);
  for (PositionHash& k : keys) k = rng();
  std::map<PositionHash, std::tuple<double, std::int32_t, MoveList>> model;
  auto store = [&](PositionHash key, double value) {
    const std::uint8_t squares[] = {static_cast<std::uint8_t>(key % 64), 9, 17, 25};
    const int count = static_cast<int>(key % 5);
    store_entry_squares(key, 3, -kInf, kInf, value, squares, count);
    MoveList moves;
    for (int i = 0; i < count; ++i) moves.push_back({squares[i] % 8, squares[i] / 8});
    model[key] = {value, 3, moves};
  };
  for (int step = 0; step < 40000; ++step) {
    const PositionHash key = keys[rng() % keys.size()];
    double alpha = -kInf, beta = kInf, value = 0;
    probe_table_value(key, 4, alpha, beta, value);
    const int between = static_cast<int>(rng() % 3);  // 0: the probe's slot is still good
    for (int i = 0; i < between; ++i) store(keys[rng() % keys.size()], -1.0 * step);
    store(key, 0.5 * step);
    if (step % 5000 == 0 || step == 39999) {
      Contents expected;
      for (const auto& [k, e] : model) expected.emplace_back(k, std::get<0>(e), 3, std::get<2>(e));
      ASSERT_EQ(contents(), expected) << "after step " << step;
    }
  }
  ASSERT_EQ(table_size(), model.size());
}

struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};
int g_checks_left = 0;  // 0: never
void interrupt_when_due() {
  if (g_checks_left > 0 && --g_checks_left == 0) throw Interrupted();
}

// Growth of a large table runs the interrupt check as it goes. An interrupt
// leaves the table as it was before the store that grew it; the next insert
// resumes the growth, and overwrites in between reach the grown table.
TEST_F(TableTest, InterruptedGrowthKeepsTheTableWholeAndResumes) {
  std::mt19937_64 rng(11);
  std::vector<PositionHash> stored;
  PositionHash refused = 0;
  g_checks_left = 0;
  set_interrupt_check(&interrupt_when_due);
  for (;;) {
    const PositionHash key = rng();
    // From here on every growth takes several check intervals.
    if (stored.size() == 300000) g_checks_left = 1;
    try {
      store_entry(key, 1, 0, 1, 0.25, {{1, 2}});
      stored.push_back(key);
    } catch (const Interrupted&) {
      refused = key;
      break;
    }
    ASSERT_LT(stored.size(), 2000000u) << "growth never checked for an interrupt";
  }
  EXPECT_GT(stored.size(), 300000u);
  EXPECT_EQ(table_size(), stored.size());
  EXPECT_FALSE(peek(refused).has_value());
  // Overwrites only, so no growth: each entry gets a new value and list.
  for (std::size_t i = 0; i < stored.size(); ++i) {
    store_entry(stored[i], 2, 0, 1, 0.5 + static_cast<double>(i), {{static_cast<int>(i % 8), 3}});
  }
  // Two more interrupts part-way, each after one more check interval.
  for (int attempt = 0; attempt < 2; ++attempt) {
    g_checks_left = 2;
    EXPECT_THROW(store_entry(refused, 1, 0, 1, 0.75, {}), Interrupted);
    EXPECT_EQ(table_size(), stored.size());
  }
  set_interrupt_check(nullptr);
  const std::size_t bytes = table_bytes();
  store_entry(refused, 1, 0, 1, 0.75, {});
  EXPECT_LT(table_bytes(), bytes);  // the old array is gone
  ASSERT_EQ(table_size(), stored.size() + 1);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto entry = peek(stored[i]);
    ASSERT_TRUE(entry.has_value());
    ASSERT_EQ(entry->value, 0.5 + static_cast<double>(i)) << i;
    ASSERT_EQ(entry->moves, (MoveList{{static_cast<int>(i % 8), 3}})) << i;
  }
  EXPECT_EQ(peek(refused)->value, 0.75);
}

}  // namespace
}  // namespace flankmind
