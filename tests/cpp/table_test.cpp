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

namespace flankmind {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr PositionHash kHash = 0x5EEDF00Dull;

// A closed window and the lowest depth make any stored entry come back.
std::optional<TableEntry> peek(PositionHash hash) {
  double alpha = kInf, beta = -kInf;
  return probe_table(hash, std::numeric_limits<std::int32_t>::min(), alpha, beta);
}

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
  void SetUp() override { clear_table(); }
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

TEST_F(TableTest, LatestStoreReplacesWhole) {
  store_entry(kHash, 6, 0, 10, 5, {{1, 1}, {2, 2}});
  store_entry(kHash, 2, 0, 10, 20, {{7, 0}});
  const auto entry = peek(kHash);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->depth, 2);
  EXPECT_EQ(entry->flag, L);
  EXPECT_EQ(entry->value, 20);
  EXPECT_EQ(entry->moves, (MoveList{{7, 0}}));
  EXPECT_EQ(table_size(), 1u);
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

TEST_F(TableTest, ClearEmptiesAndBytesTrackContents) {
  const std::size_t empty_bytes = table_bytes();
  for (PositionHash h = 0; h < 100; ++h) store_entry(h, 1, 0, 1, 0.5, {{0, 0}, {1, 1}, {2, 2}});
  EXPECT_EQ(table_size(), 100u);
  // Each entry holds at least its key and value.
  const std::size_t per_entry = sizeof(PositionHash) + sizeof(double);
  const std::size_t full_bytes = table_bytes();
  EXPECT_GE(full_bytes, empty_bytes + 100 * per_entry);

  clear_table();
  EXPECT_EQ(table_size(), 0u);
  for (PositionHash h = 0; h < 100; ++h) EXPECT_FALSE(peek(h).has_value());
  // At most the retained slot storage is left.
  EXPECT_LE(table_bytes() + 100 * per_entry, full_bytes);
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
