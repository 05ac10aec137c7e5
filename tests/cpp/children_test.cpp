// The child generation kernels of the bitboard search, in each build that
// uses them, against the move rules and evaluate(): every child's square,
// flips, hash, weights and score, bit for bit.
#include "search/children.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "game/bitboard.h"
#include "game/board.h"
#include "game/zobrist.h"
#include "search/search.h"
#include "search/state.h"
#include "tests/cpp/support.h"

namespace flankmind {
namespace {

using children::Child;
using Generate = int (*)(bits::Mask, bits::Mask, Side, PositionHash, int, Child*);

template <bool with_hash>
int scalar_v2(bits::Mask own, bits::Mask opp, Side side, PositionHash hash, int weights,
              Child* out) {
  return children::generate_scalar<with_hash>(own, opp, side, hash, weights, out);
}
template <bool with_hash>
int vector_v2(bits::Mask own, bits::Mask opp, Side side, PositionHash hash, int weights,
              Child* out) {
  return children::generate_vector<with_hash>(own, opp, side, hash, weights, out);
}
#if defined(__x86_64__)
template <bool with_hash>
__attribute__((target("arch=x86-64-v3"))) int vector_v3(bits::Mask own, bits::Mask opp, Side side,
                                                        PositionHash hash, int weights,
                                                        Child* out) {
  return children::generate_vector<with_hash>(own, opp, side, hash, weights, out);
}
template <bool with_hash>
__attribute__((target("arch=x86-64-v4"))) int vector_v4(bits::Mask own, bits::Mask opp, Side side,
                                                        PositionHash hash, int weights,
                                                        Child* out) {
  return children::generate_vector<with_hash>(own, opp, side, hash, weights, out);
}
#endif

struct Kernel {
  const char* name;
  SearchVariant needs;
  Generate with_hash;
  Generate without_hash;
};

// GoogleTest would otherwise print the case byte by byte, padding included.
void PrintTo(const Kernel& k, std::ostream* os) { *os << k.name; }

const std::vector<Kernel>& kernels() {
  static const std::vector<Kernel> all{
      {"scalar_v2", SearchVariant::V2, &scalar_v2<true>, &scalar_v2<false>},
      {"vector_v2", SearchVariant::V2, &vector_v2<true>, &vector_v2<false>},
#if defined(__x86_64__)
      {"vector_v3", SearchVariant::V3, &vector_v3<true>, &vector_v3<false>},
      {"vector_v4", SearchVariant::V4, &vector_v4<true>, &vector_v4<false>},
#endif
  };
  return all;
}

class ChildrenTest : public ::testing::TestWithParam<Kernel> {
 protected:
  void SetUp() override {
    reset_engine_state(5);
    if (!variant_supported(GetParam().needs)) {
      GTEST_SKIP() << "this CPU cannot run " << variant_name(GetParam().needs);
    }
  }
  void TearDown() override { reset_engine_state(5); }
};

std::uint64_t bits_of(double x) { return std::bit_cast<std::uint64_t>(x); }

// Played positions (passes included) and each side to move in them.
TEST_P(ChildrenTest, MatchTheMoveRulesAndEvaluate) {
  const Kernel& kernel = GetParam();
  int children_seen = 0;
  for (const testing::Position& p : testing::seeded_games(12, 6)) {
    for (Side side : {1, 2}) {
      const bits::BoardMasks masks = bits::board_masks(p.board);
      const bits::Mask own = side == 1 ? masks.one : masks.two;
      const bits::Mask opp = side == 1 ? masks.two : masks.one;
      const PositionHash hash = root_hash(p.board, side);
      const int weights = bits::weight_difference(masks.one, masks.two);
      Child with[64], without[64];
      const int count = kernel.with_hash(own, opp, side, hash, weights, with);
      ASSERT_EQ(kernel.without_hash(own, opp, side, hash, weights, without), count);
      const std::vector<Square> legal = testing::legal_squares(p.board, side);
      ASSERT_EQ(count, static_cast<int>(legal.size()));
      for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(::testing::Message() << "side " << side << " move " << i);
        const Square m = legal[i];
        ASSERT_EQ(with[i].square, m.row * 8 + m.col);
        Board after = p.board;
        const MoveOutcome outcome = apply_move(after, side, m.col, m.row, hash);
        ASSERT_TRUE(outcome.legal);
        bits::Mask flips = 0;
        for (const Square& f : outcome.flips) flips |= bits::Mask{1} << (f.row * 8 + f.col);
        EXPECT_EQ(with[i].flips, flips);
        EXPECT_EQ(with[i].hash, outcome.hash);
        const bits::BoardMasks next = bits::board_masks(after);
        EXPECT_EQ(with[i].weights, bits::weight_difference(next.one, next.two));
        EXPECT_EQ(bits_of(with[i].score), bits_of(evaluate(after, opponent(side))));
        // Without the hash, everything else is the same.
        EXPECT_EQ(without[i].hash, 0u);
        EXPECT_EQ(without[i].square, with[i].square);
        EXPECT_EQ(without[i].flips, with[i].flips);
        EXPECT_EQ(without[i].weights, with[i].weights);
        EXPECT_EQ(bits_of(without[i].score), bits_of(with[i].score));
        ++children_seen;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(children_seen, 1000);
}

INSTANTIATE_TEST_SUITE_P(Kernels, ChildrenTest, ::testing::ValuesIn(kernels()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace flankmind
