// The endgame solver against a plain negamax without pruning, on endgames
// from seeded random games.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <vector>

#include "endgame/last_flip.h"
#include "endgame/solver.h"
#include "game/bitboard.h"

namespace {

using flankmind::endgame::final_score;
using flankmind::endgame::Mask;
using flankmind::endgame::Mode;
using flankmind::endgame::Solver;

Mask legal(Mask own, Mask opp) { return flankmind::bits::legal_moves(own, opp, ~(own | opp)); }

int brute_force(Mask own, Mask opp) {
  const Mask moves = legal(own, opp);
  if (!moves) {
    if (!legal(opp, own)) return final_score(own, opp);
    return -brute_force(opp, own);
  }
  int best = -100;
  for (Mask set = moves; set; set &= set - 1) {
    const int sq = __builtin_ctzll(set);
    const Mask f = flankmind::bits::flips(sq, own, opp);
    best = std::max(best, -brute_force(opp & ~f, own | f | (Mask{1} << sq)));
  }
  return best;
}

struct Position {
  Mask own;
  Mask opp;
};

// Random play from the start until at most `empties` are left or the game ends.
Position random_endgame(std::mt19937_64& rng, int empties) {
  Mask own = 0x0000000810000000ull, opp = 0x0000001008000000ull;
  while (64 - __builtin_popcountll(own | opp) > empties) {
    Mask moves = legal(own, opp);
    if (!moves) {
      if (!legal(opp, own)) break;
      std::swap(own, opp);
      continue;
    }
    std::vector<int> squares;
    for (; moves; moves &= moves - 1) squares.push_back(__builtin_ctzll(moves));
    const int sq = squares[rng() % squares.size()];
    const Mask f = flankmind::bits::flips(sq, own, opp);
    const Mask next_own = opp & ~f;
    opp = own | f | (Mask{1} << sq);
    own = next_own;
  }
  return {own, opp};
}

TEST(EndgameTest, FinalScoreGivesTheEmptiesToTheWinner) {
  EXPECT_EQ(final_score(0b111, 0), 64);
  EXPECT_EQ(final_score(0b1, 0b110), -62);
  EXPECT_EQ(final_score(0b1, 0b10), 0);
  EXPECT_EQ(final_score(~Mask{0} >> 24, Mask{0xFFFFFF} << 40), 16);
}

TEST(EndgameTest, MatchesPlainNegamaxOnRandomEndgames) {
  std::mt19937_64 rng(7);
  Solver solver;
  for (int empties = 0; empties <= 9; ++empties) {
    for (int k = 0; k < 20; ++k) {
      const Position p = random_endgame(rng, empties);
      const auto all = solver.solve(p.own, p.opp, {Mode::all_moves, 1 + k % 3});
      const auto ties = solver.solve(p.own, p.opp, {Mode::all_best, 1 + k % 2});
      const auto one = solver.solve(p.own, p.opp, {});
      EXPECT_EQ(all.score, brute_force(p.own, p.opp));
      EXPECT_EQ(ties.score, all.score);
      EXPECT_EQ(ties.best, all.best);
      EXPECT_EQ(one.score, all.score);
      // One move reaching the score, or none when the side must pass.
      EXPECT_EQ(one.best.size(), std::min<std::size_t>(1, all.best.size()));
      if (!one.best.empty()) {
        EXPECT_NE(std::find(all.best.begin(), all.best.end(), one.best[0]), all.best.end());
      }
      for (const auto& m : all.moves) {
        const Mask f = flankmind::bits::flips(m.square, p.own, p.opp);
        EXPECT_EQ(m.score, -brute_force(p.opp & ~f, p.own | f | (Mask{1} << m.square)));
      }
    }
  }
}

TEST(EndgameTest, ARaisedStopFlagStopsADeepSolve) {
  std::mt19937_64 rng(3);
  const Position p = random_endgame(rng, 20);
  const std::atomic<bool> stop{true};
  Solver solver;
  EXPECT_THROW(solver.solve(p.own, p.opp, {Mode::all_moves, 4, 8, &stop}),
               flankmind::endgame::Stopped);
  EXPECT_THROW(solver.solve(p.own, p.opp, {Mode::best, 1, 8, &stop}), flankmind::endgame::Stopped);
  // The solver is still good for the next solve.
  const std::atomic<bool> go{false};
  const Position q = random_endgame(rng, 10);
  EXPECT_EQ(solver.solve(q.own, q.opp, {Mode::best, 1, 8, &go}).score, brute_force(q.own, q.opp));
}

TEST(EndgameTest, LastFlipCountMatchesTheFlipMasks) {
  std::mt19937_64 rng(11);
  for (int k = 0; k < 20000; ++k) {
    const int square = static_cast<int>(rng() % 64);
    const Mask b = Mask{1} << square;
    // Sparse and dense boards both, so that long runs occur.
    Mask mover = rng();
    if (k % 3 == 1) mover &= rng() & rng();
    if (k % 3 == 2) mover |= rng() | rng();
    mover &= ~b;
    const Mask opp = ~mover & ~b;
    ASSERT_EQ(flankmind::endgame::last_flip_count(square, mover),
              __builtin_popcountll(flankmind::bits::flips(square, mover, opp)))
        << square << " " << mover;
  }
}

}  // namespace
