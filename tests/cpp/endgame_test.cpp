// The endgame solver against a plain negamax without pruning, on endgames
// from seeded random games.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <vector>

#include "endgame/last_flip.h"
#include "endgame/solver.h"
#include "eval/eval.h"
#include "game/bitboard.h"

namespace {

using flankmind::endgame::final_score;
using flankmind::endgame::Mask;
using flankmind::endgame::Mode;
using flankmind::endgame::Solver;
namespace eval = flankmind::eval;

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

// Threads change the order of the work, never an answer: the same score
// and best moves in every mode, the one best move among the tied ones.
TEST(EndgameTest, ThreadsGiveTheSameAnswers) {
  std::mt19937_64 rng(5);
  Solver solver;
  for (int k = 0; k < 2; ++k) {
    const Position p = random_endgame(rng, 20);
    const auto ties = solver.solve(p.own, p.opp, {Mode::all_best, 1});
    for (const int threads : {3, 16}) {
      const auto many = solver.solve(p.own, p.opp, {Mode::all_best, threads, 4});
      EXPECT_EQ(many.score, ties.score);
      EXPECT_EQ(many.best, ties.best);
      const auto one = solver.solve(p.own, p.opp, {Mode::best, threads, 1});
      EXPECT_EQ(one.score, ties.score);
      ASSERT_EQ(one.best.size(), 1u);
      EXPECT_NE(std::find(ties.best.begin(), ties.best.end(), one.best[0]), ties.best.end());
    }
    if (k > 0) continue;  // every move's score: the slow part, once
    const auto all = solver.solve(p.own, p.opp, {Mode::all_moves, 1});
    const auto many = solver.solve(p.own, p.opp, {Mode::all_moves, 16});
    EXPECT_EQ(all.best, ties.best);
    ASSERT_EQ(many.moves.size(), all.moves.size());
    for (std::size_t i = 0; i < all.moves.size(); ++i) {
      EXPECT_EQ(many.moves[i].square, all.moves[i].square);
      EXPECT_EQ(many.moves[i].score, all.moves[i].score);
    }
  }
}

// Weights that value every position at `discs` for the side to move: a
// guess that far off, or one that swings from ply to ply.
eval::Weights constant_weights(int discs) {
  eval::Weights w = eval::zero_weights(1);
  const int at = eval::extra_offset(eval::PARITY);
  w.table[std::size_t(at)] = w.table[std::size_t(at) + 1] = std::int16_t(discs * eval::SCALE);
  return w;
}

eval::Weights random_weights(std::uint64_t seed) {
  eval::Weights w = eval::zero_weights(4);
  std::mt19937_64 rng(seed);
  for (auto& x : w.table) x = std::int16_t(int(rng() % 1201) - 600);
  return w;
}

// Random boards: `empties` empty squares, one disc of one side and the rest
// of the other's, so that many end in a wipeout (+-64).
Position lopsided(std::mt19937_64& rng, int empties, bool few_to_move) {
  for (;;) {
    Mask empty = 0;
    while (__builtin_popcountll(empty) < empties) empty |= Mask{1} << (rng() % 64);
    const Mask few = (Mask{1} << (rng() % 64)) & ~empty;
    const Mask many = ~empty & ~few;
    const Position p = few_to_move ? Position{few, many} : Position{many, few};
    if (__builtin_popcountll(legal(p.own, p.opp)) >= 2) return p;
  }
}

// The score's guess, from the pattern evaluation, only sets where the proof
// starts: guesses far above, far below, noisy or none give the same score
// and best moves as every move solved on the full window.
TEST(EndgameTest, AGuessOfTheScoreNeverChangesTheAnswer) {
  const std::vector<eval::Weights> guides{constant_weights(60), constant_weights(-60),
                                          constant_weights(5), random_weights(3)};
  std::mt19937_64 rng(13);
  std::vector<Position> positions;
  for (int empties = 13; empties <= 15; ++empties) {
    for (int k = 0; k < 3; ++k) positions.push_back(random_endgame(rng, empties));
  }
  Solver solver;
  for (const Position& p : positions) {
    const auto all = solver.solve(p.own, p.opp, {Mode::all_moves});
    for (const eval::Weights& w : guides) {
      const auto ties = solver.solve(p.own, p.opp, {.mode = Mode::all_best, .weights = &w});
      EXPECT_EQ(ties.score, all.score);
      EXPECT_EQ(ties.best, all.best);
      const auto one = solver.solve(p.own, p.opp, {.weights = &w});
      EXPECT_EQ(one.score, all.score);
      ASSERT_EQ(one.best.size(), std::min<std::size_t>(1, all.best.size()));
      if (!one.best.empty()) {
        EXPECT_NE(std::find(all.best.begin(), all.best.end(), one.best[0]), all.best.end());
      }
    }
  }
}

// On several threads the root's later moves and the guess's nodes are
// shared out too. Under weights far off or noisy the guess is wrong and the
// move order poor, so the best root move is often one a helper took, found
// in a later window: the score and the best moves must still be those of
// one thread.
TEST(EndgameTest, ThreadsGiveTheSameAnswersWhateverTheGuess) {
  const std::vector<eval::Weights> guides{constant_weights(60), constant_weights(-60),
                                          random_weights(7)};
  std::mt19937_64 rng(31);
  Solver solver;
  for (int k = 0; k < 2; ++k) {
    const Position p = random_endgame(rng, 20);
    const auto ties = solver.solve(p.own, p.opp, {Mode::all_best, 1, 4});
    for (const eval::Weights& w : guides) {
      const auto one = solver.solve(p.own, p.opp, {.threads = 6, .table_mb = 4, .weights = &w});
      EXPECT_EQ(one.score, ties.score) << k;
      ASSERT_EQ(one.best.size(), 1u);
      EXPECT_NE(std::find(ties.best.begin(), ties.best.end(), one.best[0]), ties.best.end()) << k;
    }
  }
}

// Weights of three values a disc apart, so that root moves often tie.
eval::Weights coarse_weights(std::uint64_t seed) {
  eval::Weights w = eval::zero_weights(4);
  std::mt19937_64 rng(seed);
  for (auto& x : w.table) x = std::int16_t((int(rng() % 3) - 1) * eval::SCALE);
  return w;
}

// The guess with its root moves shared out among threads gives the score
// and the move of one thread. Under weights that value every position alike
// every move ties, and the first in the order must be the one chosen
// whichever thread finishes first; coarse weights give ties between some.
TEST(EndgameTest, AGuessOnThreadsIsTheGuessOfOneThread) {
  const std::vector<eval::Weights> guides{constant_weights(0), coarse_weights(7), coarse_weights(8),
                                          random_weights(3)};
  std::mt19937_64 rng(23);
  int searched = 0;
  for (int k = 0; k < 8; ++k) {
    const Position p = random_endgame(rng, 17 + k % 4);
    for (const eval::Weights& w : guides) {
      const auto one = flankmind::endgame::guess(p.own, p.opp, w, 1);
      if (one.move == 64) continue;  // the game ended, or a pass
      ++searched;
      for (const int threads : {2, 5, 16}) {
        const auto many = flankmind::endgame::guess(p.own, p.opp, w, threads);
        EXPECT_EQ(many.score, one.score) << k << " " << threads;
        EXPECT_EQ(many.move, one.move) << k << " " << threads;
      }
    }
  }
  EXPECT_GT(searched, 20);
  // A raised stop flag stops every thread of it.
  const std::atomic<bool> stop{true};
  const Position p = random_endgame(rng, 24);
  EXPECT_THROW(flankmind::endgame::guess(p.own, p.opp, guides[3], 4, &stop),
               flankmind::endgame::Stopped);
}

// From 21 empties the guess leaves the moves it found best in the table,
// without a bound, for the proof to try first; they are often not the best
// ones. With the committed weights (bad weights would make these solves
// take minutes), the score and the best moves must be those of a solve
// without weights, on one thread and on several.
TEST(EndgameTest, TheGuessMovesLeftInTheTableNeverChangeTheAnswer) {
  const eval::Weights w = eval::load_weights(FLANKMIND_SOURCE_DIR "/eval/flankmind.weights");
  std::mt19937_64 rng(47);
  random_endgame(rng, 21);  // the seed's first takes seconds without weights
  Solver solver;
  for (const int empties : {21, 21, 22}) {
    const Position p = random_endgame(rng, empties);
    const auto ties = solver.solve(p.own, p.opp, {Mode::all_best, 4});
    const auto tied = solver.solve(p.own, p.opp, {.mode = Mode::all_best, .weights = &w});
    EXPECT_EQ(tied.score, ties.score) << empties;
    EXPECT_EQ(tied.best, ties.best) << empties;
    for (const int threads : {1, 4}) {
      const auto one = solver.solve(p.own, p.opp, {.threads = threads, .weights = &w});
      EXPECT_EQ(one.score, ties.score) << empties << " " << threads;
      ASSERT_EQ(one.best.size(), 1u);
      EXPECT_NE(std::find(ties.best.begin(), ties.best.end(), one.best[0]), ties.best.end());
    }
  }
}

// A wipeout either way is the end of the score range: the proof's window
// there holds no score beyond it, and at -64 every move is a best one.
TEST(EndgameTest, WipeoutsAreSolvedAtTheEndsOfTheRange) {
  std::mt19937_64 rng(17);
  Solver solver;
  int wins = 0, losses = 0;
  for (int k = 0; k < 300; ++k) {
    const Position p = lopsided(rng, 8, k % 3 != 0);
    const int exact = brute_force(p.own, p.opp);
    const auto ties = solver.solve(p.own, p.opp, {Mode::all_best});
    const auto one = solver.solve(p.own, p.opp, {});
    ASSERT_EQ(ties.score, exact);
    ASSERT_EQ(one.score, exact);
    std::vector<int> best;
    for (Mask set = legal(p.own, p.opp); set; set &= set - 1) {
      const int sq = __builtin_ctzll(set);
      const Mask f = flankmind::bits::flips(sq, p.own, p.opp);
      if (-brute_force(p.opp & ~f, p.own | f | (Mask{1} << sq)) == exact) best.push_back(sq);
    }
    EXPECT_EQ(ties.best, best);
    ASSERT_EQ(one.best.size(), 1u);
    EXPECT_NE(std::find(best.begin(), best.end(), one.best[0]), best.end());
    wins += exact == 64;
    losses += exact == -64;
  }
  // The boards reach both ends of the range, more than once each.
  EXPECT_GT(wins, 2);
  EXPECT_GT(losses, 2);
}

// At one thread a solve's nodes depend on the position alone: a table
// full of earlier solves' entries (a small one, full from the first solve)
// holds them where a fresh table holds nothing, and that must not change
// what the solve keeps.
TEST(EndgameTest, TheNodeCountDoesNotDependOnEarlierSolves) {
  std::mt19937_64 rng(19);
  std::vector<Position> positions;
  for (int k = 0; k < 4; ++k) positions.push_back(random_endgame(rng, 16 + k % 2));
  Solver used;
  for (const Position& p : positions) {
    Solver fresh;
    const auto first = fresh.solve(p.own, p.opp, {Mode::all_best, 1, 1});
    const auto again = used.solve(p.own, p.opp, {Mode::all_best, 1, 1});
    EXPECT_EQ(again.score, first.score);
    EXPECT_EQ(again.nodes, first.nodes);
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
