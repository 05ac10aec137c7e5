// The pattern evaluation: the symmetries and pattern reads against
// square-by-square models, its invariance under the board's symmetries, and
// its sum against the feature list the trainer fits.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "eval/eval.h"
#include "eval/tying.h"
#include "game/bitboard.h"

namespace {

using namespace flankmind::eval;

struct Pos {
  Mask own, opp;
};

// Positions of seeded random games, each from the side to move's view.
std::vector<Pos> random_positions(std::uint64_t seed, int games) {
  std::mt19937_64 rng(seed);
  std::vector<Pos> out;
  for (int g = 0; g < games; ++g) {
    Mask own = 0x0000000810000000ull, opp = 0x0000001008000000ull;
    for (;;) {
      Mask moves = flankmind::bits::legal_moves(own, opp, ~(own | opp));
      if (!moves) {
        std::swap(own, opp);
        moves = flankmind::bits::legal_moves(own, opp, ~(own | opp));
        if (!moves) break;
      }
      out.push_back({own, opp});
      const int n = std::popcount(moves);
      int pick = static_cast<int>(rng() % n);
      while (pick-- > 0) moves &= moves - 1;
      const int sq = std::countr_zero(moves);
      const Mask f = flankmind::bits::flips(sq, own, opp);
      const Mask next_own = opp & ~f;
      opp = own | f | (Mask{1} << sq);
      own = next_own;
    }
  }
  return out;
}

// Square (col, row) under symmetry k, the same composition as symmetry().
int map_square(int k, int sq) {
  int col = sq % 8, row = sq / 8;
  if (k & 4) std::swap(col, row);
  if (k & 1) col = 7 - col;
  if (k & 2) row = 7 - row;
  return row * 8 + col;
}

Mask map_slow(int k, Mask m) {
  Mask out = 0;
  for (int sq = 0; sq < 64; ++sq) {
    if (m >> sq & 1) out |= Mask{1} << map_square(k, sq);
  }
  return out;
}

TEST(SymmetryTest, EachSymmetryMovesSquaresAsTheModel) {
  std::mt19937_64 rng(7);
  for (int k = 0; k < 8; ++k) {
    for (int sq = 0; sq < 64; ++sq) {
      EXPECT_EQ(symmetry(k, Mask{1} << sq), Mask{1} << map_square(k, sq)) << k << " " << sq;
    }
    for (int i = 0; i < 100; ++i) {
      const Mask m = rng();
      EXPECT_EQ(symmetry(k, m), map_slow(k, m));
    }
  }
}

TEST(PatternTest, FamiliesHaveTheirInstances) {
  // Family, instance count, and the squares all instances read together
  // (0: not checked).
  struct Case {
    Family family;
    int instances;
    Mask covered;
  };
  const Case cases[] = {
      {EDGE_2X, 4, 0xFFC381818181C3FFull},
      {CORNER_3X3, 4, 0xE7E7E70000E7E7E7ull},
      {CORNER_2X5, 8, 0},
      {LINE_2, 4, 0x00FF00000000FF00ull | 0x4242424242424242ull},
      {LINE_3, 4, 0x0000FF0000FF0000ull | 0x2424242424242424ull},
      {LINE_4, 4, 0x000000FFFF000000ull | 0x1818181818181818ull},
      {DIAGONAL_8, 2, 0x8142241818244281ull},
      {DIAGONAL_7, 4, 0},
      {DIAGONAL_4, 4, 0},
  };
  int total = 0;
  for (const Instances& in : INSTANCES) total += in.count;
  EXPECT_EQ(total, PATTERN_INSTANCE_COUNT);
  for (const Case& c : cases) {
    const Instances& in = INSTANCES[c.family];
    EXPECT_EQ(in.count, c.instances) << c.family;
    std::set<Mask> distinct;
    Mask covered = 0;
    for (int i = 0; i < in.count; ++i) {
      const Mask read = squares_read(in.symmetry[i], shape_mask(SHAPES[c.family]));
      EXPECT_EQ(std::popcount(read), SHAPES[c.family].size);
      distinct.insert(read);
      covered |= read;
    }
    EXPECT_EQ(int(distinct.size()), in.count) << c.family;
    if (c.covered) {
      EXPECT_EQ(covered, c.covered) << c.family;
    }
  }
  // Every diagonal of four or more squares in both directions, once each.
  Mask diagonals = 0;
  int diagonal_instances = 0;
  for (int f = DIAGONAL_8; f <= DIAGONAL_4; ++f) {
    for (int i = 0; i < INSTANCES[f].count; ++i) {
      diagonals |= squares_read(INSTANCES[f].symmetry[i], shape_mask(SHAPES[f]));
      ++diagonal_instances;
    }
  }
  EXPECT_EQ(diagonal_instances, 18);
  EXPECT_EQ(diagonals, ~Mask{0});
}

TEST(PatternTest, FastReadsMatchTheSquareBySquareRead) {
  for (const Pos& p : random_positions(11, 40)) {
    for (int k = 0; k < 8; ++k) {
      const Mask o = symmetry(k, p.own), x = symmetry(k, p.opp);
      EXPECT_EQ(read_base<EDGE_2X>(o, x), read_base_slow(EDGE_2X, o, x));
      EXPECT_EQ(read_base<CORNER_3X3>(o, x), read_base_slow(CORNER_3X3, o, x));
      EXPECT_EQ(read_base<CORNER_2X5>(o, x), read_base_slow(CORNER_2X5, o, x));
      EXPECT_EQ(read_base<LINE_2>(o, x), read_base_slow(LINE_2, o, x));
      EXPECT_EQ(read_base<LINE_3>(o, x), read_base_slow(LINE_3, o, x));
      EXPECT_EQ(read_base<LINE_4>(o, x), read_base_slow(LINE_4, o, x));
      EXPECT_EQ(read_base<DIAGONAL_8>(o, x), read_base_slow(DIAGONAL_8, o, x));
      EXPECT_EQ(read_base<DIAGONAL_7>(o, x), read_base_slow(DIAGONAL_7, o, x));
      EXPECT_EQ(read_base<DIAGONAL_6>(o, x), read_base_slow(DIAGONAL_6, o, x));
      EXPECT_EQ(read_base<DIAGONAL_5>(o, x), read_base_slow(DIAGONAL_5, o, x));
      EXPECT_EQ(read_base<DIAGONAL_4>(o, x), read_base_slow(DIAGONAL_4, o, x));
    }
  }
}

Weights random_tied_weights(std::uint64_t seed, int phases) {
  Weights w = zero_weights(phases);
  std::mt19937_64 rng(seed);
  for (auto& v : w.table) v = static_cast<std::int16_t>(static_cast<int>(rng() % 2001) - 1000);
  tie_weights(w);
  return w;
}

TEST(PatternEvalTest, InvariantUnderTheBoardSymmetries) {
  const Weights w = random_tied_weights(3, 7);
  for (const Pos& p : random_positions(5, 20)) {
    const int v = evaluate_scaled(w, p.own, p.opp);
    for (int k = 1; k < 8; ++k) {
      EXPECT_EQ(evaluate_scaled(w, symmetry(k, p.own), symmetry(k, p.opp)), v) << k;
    }
  }
}

TEST(PatternEvalTest, UntiedWeightsAreNotInvariant) {
  // The check above must be able to fail: without tying, mirror images differ.
  Weights w = zero_weights(1);
  std::mt19937_64 rng(4);
  for (auto& v : w.table) v = static_cast<std::int16_t>(static_cast<int>(rng() % 2001) - 1000);
  int differ = 0;
  for (const Pos& p : random_positions(6, 5)) {
    differ += evaluate_scaled(w, p.own, p.opp) !=
              evaluate_scaled(w, mirror_columns(p.own), mirror_columns(p.opp));
  }
  EXPECT_GT(differ, 0);
}

TEST(PatternEvalTest, SumsTheFeatureEntriesOfItsPhase) {
  const Weights w = random_tied_weights(9, 13);
  std::uint32_t features[FEATURE_COUNT];
  for (const Pos& p : random_positions(8, 20)) {
    feature_indices(p.own, p.opp, features);
    const int empties = 64 - std::popcount(p.own | p.opp);
    const std::int16_t* t = w.table.data() + std::size_t(w.phase_of_empties[empties]) * TABLE_SIZE;
    int sum = 0;
    for (const std::uint32_t f : features) {
      ASSERT_LT(f, std::uint32_t(TABLE_SIZE));
      sum += t[f];
    }
    EXPECT_EQ(evaluate_scaled(w, p.own, p.opp), sum);
  }
}

TEST(PatternEvalTest, ExtrasCountMovesAndFrontiers) {
  // Start position, Black to move: 4 moves each; every empty square next to
  // the centre is next to both colours' discs but the corners of the 4x4.
  Weights w = zero_weights(1);
  w.table[extra_offset(MOBILITY) + 4] = 64;
  w.table[extra_offset(OPPONENT_MOBILITY) + 4] = 128;
  w.table[extra_offset(POTENTIAL) + 10] = 256;
  w.table[extra_offset(PARITY) + 0] = 512;
  const Mask black = 0x0000000810000000ull, white = 0x0000001008000000ull;
  EXPECT_EQ(evaluate_scaled(w, black, white), 64 + 128 + 256 + 512);
  EXPECT_EQ(evaluate(w, black, white), 15);
}

TEST(PatternEvalTest, PositionsWithFewerDiscsThanTheStartUseTheLastPhase) {
  // Two or three discs: 61 or 62 empties, past the phase map.
  Weights w = zero_weights(61);
  for (std::size_t i = 0; i < w.table.size(); ++i) w.table[i] = std::int16_t(i / TABLE_SIZE);
  EXPECT_EQ(evaluate_scaled(w, 0x1, 0x2) / FEATURE_COUNT, 60);
  EXPECT_EQ(evaluate_scaled(w, 0x1, 0x6) / FEATURE_COUNT, 60);
  EXPECT_EQ(evaluate_scaled(w, 0x0000000810000000ull, 0x0000001008000000ull) / FEATURE_COUNT, 60);
}

// Positions of seeded random games whose side to move must pass while its
// opponent can move.
std::vector<Pos> must_pass_positions(std::uint64_t seed, int games) {
  std::vector<Pos> out;
  for (const Pos& p : random_positions(seed, games)) {
    const Mask moves = flankmind::bits::legal_moves(p.own, p.opp, ~(p.own | p.opp));
    for (Mask m = moves; m; m &= m - 1) {
      const int sq = std::countr_zero(m);
      const Mask f = flankmind::bits::flips(sq, p.own, p.opp);
      const Mask own = p.opp & ~f, opp = p.own | f | (Mask{1} << sq);
      if (!flankmind::bits::legal_moves(own, opp, ~(own | opp)) &&
          flankmind::bits::legal_moves(opp, own, ~(own | opp)))
        out.push_back({own, opp});
    }
  }
  return out;
}

TEST(PatternEvalTest, ASideThatMustPassIsItsOpponentToMoveNegated) {
  // The tables never see a side without a move: read as its own position,
  // its untrained no-move entries would value it.
  const Weights w = random_tied_weights(11, 13);
  const std::vector<Pos> passes = must_pass_positions(12, 200);
  ASSERT_GT(passes.size(), 20u);
  for (const Pos& p : passes) {
    const int theirs = evaluate_scaled(w, p.opp, p.own);
    ASSERT_NE(theirs, 0);
    EXPECT_EQ(evaluate_scaled(w, p.own, p.opp), -theirs);
    EXPECT_EQ(evaluate_or_final(w, p.own, p.opp), -evaluate(w, p.opp, p.own));
  }
}

TEST(PatternEvalTest, RoundsToWholeDiscsWithinTheBoard) {
  const std::pair<int, int> cases[] = {
      {0, 0},  {31, 0}, {32, 1},       {-32, -1},     {-31, 0},
      {95, 1}, {96, 2}, {64 * 64, 64}, {64 * 90, 64}, {-64 * 90, -64},
  };
  for (const auto& [scaled, discs] : cases) EXPECT_EQ(scaled_to_discs(scaled), discs) << scaled;
}

}  // namespace
