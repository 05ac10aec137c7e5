// Several threads sharing the engine under one lock, as the rule of
// search/state.h asks of overlapping callers: searches, key redraws and
// table clears interleaved at random; and the endgame solver's own threads,
// which share its table and split points without a lock. Built as its own
// executable so it can run under ThreadSanitizer (FLANKMIND_SANITIZE=thread),
// which reports any access to the keys or the table outside the lock, and
// any unordered access between the solver's threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "endgame/solver.h"
#include "eval/eval.h"
#include "game/bitboard.h"
#include "game/zobrist.h"
#include "search/search.h"
#include "search/state.h"
#include "search/table.h"
#include "tests/cpp/support.h"

namespace flankmind {
namespace {

using testing::kInf;

// The lock every thread holds around each use of the engine.
std::mutex engine_mutex;

struct Root {
  Board board;
  Side side;
  std::int32_t depth;
};

// Every position reachable by playing `plies` moves from the start, with
// `side` to move, searched to `depth`.
//
// Within one group every root has the same disc count, the same side to
// move and the same depth, so a position with k discs is only ever searched
// with one remaining depth: whatever another thread left in the table is then
// a sound bound for this search, and a full-window search returns the same
// value as on an empty table. The two groups never share a (position, side)
// pair: in the first the side to move is 1 exactly when the disc count is
// even, in the second exactly when it is odd.
void collect(Board& board, Side mover, int plies, Side side, std::int32_t depth,
             std::vector<Root>& out) {
  if (plies == 0) {
    out.push_back({board, side, depth});
    return;
  }
  for (int row = 0; row < 8; ++row) {
    for (int col = 0; col < 8; ++col) {
      MoveOutcome outcome = apply_move(board, mover, col, row, 0);
      if (!outcome.legal) continue;
      collect(board, opponent(mover), plies - 1, side, depth, out);
      undo_move(board, mover, col, row, outcome.flips);
    }
  }
}

std::vector<Root> roots() {
  std::vector<Root> out;
  Board board = testing::start_position();
  collect(board, 1, 2, /*side=*/1, /*depth=*/4, out);  // 6 discs, side 1
  collect(board, 1, 1, /*side=*/1, /*depth=*/3, out);  // 5 discs, side 1 again
  return out;
}

SearchResult search(Root root) {
  return minimax(root.board, root.side, root.depth, -kInf, kInf, root_hash(root.board, root.side));
}

bool is_legal(const Root& root, Square move) {
  return !collect_flips(root.board, root.side, move.col, move.row).empty();
}

TEST(Concurrency, ThreadsTakingTheEngineLockAgreeWithOneThread) {
  reset_engine_state(1);
  const std::vector<Root> all = roots();
  ASSERT_GT(all.size(), 12u);

  // Single-threaded answers, each on an empty table.
  std::vector<SearchResult> expected;
  for (const Root& root : all) {
    clear_table();
    expected.push_back(search(root));
    ASSERT_FALSE(expected.back().moves.empty());
  }

  constexpr int kThreads = 4;
  constexpr int kOpsPerThread = 60;
  std::atomic<int> fresh_mismatches{0}, shared_mismatches{0}, illegal_moves{0}, redraws{0};
  std::atomic<int> shared_searches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      for (int op = 0; op < kOpsPerThread; ++op) {
        const std::size_t i = rng() % all.size();
        const unsigned kind = rng() % 10;
        if (kind < 2) {
          // init(): new keys, then an empty table, as one step.
          std::lock_guard<std::mutex> lock(engine_mutex);
          init_zobrist();
          clear_table();
          ++redraws;
        } else if (kind < 5) {
          // On an empty table the whole result is determined.
          SearchResult got;
          {
            std::lock_guard<std::mutex> lock(engine_mutex);
            clear_table();
            got = search(all[i]);
          }
          if (got.value != expected[i].value || got.moves != expected[i].moves) ++fresh_mismatches;
        } else {
          // On whatever the other threads left: the value is still the same,
          // and the moves are legal, distinct root moves.
          SearchResult got;
          {
            std::lock_guard<std::mutex> lock(engine_mutex);
            got = search(all[i]);
          }
          ++shared_searches;
          if (got.value != expected[i].value) ++shared_mismatches;
          MoveList sorted = got.moves;
          std::sort(sorted.begin(), sorted.end(), [](Square a, Square b) {
            return a.row != b.row ? a.row < b.row : a.col < b.col;
          });
          const bool distinct = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
          if (got.moves.empty() || !distinct ||
              !std::all_of(got.moves.begin(), got.moves.end(),
                           [&](Square m) { return is_legal(all[i], m); })) {
            ++illegal_moves;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(fresh_mismatches.load(), 0);
  EXPECT_EQ(shared_mismatches.load(), 0);
  EXPECT_EQ(illegal_moves.load(), 0);
  // The mix really happened.
  EXPECT_GT(redraws.load(), 0);
  EXPECT_GT(shared_searches.load(), 0);
}

// The interrupt hook runs on the searching thread, under the lock. A search
// it unwinds may leave only finished nodes in the table, so later searches
// of the same root, by any thread, still find the same value.
thread_local bool t_armed = false;
void interrupt_when_armed() {
  if (t_armed) throw std::runtime_error("interrupted");
}

TEST(Concurrency, InterruptedSearchesLeaveTheTableSoundForOtherThreads) {
  // Deep enough to pass the interrupt check several times.
  const Root deep{testing::start_position(), 1, 10};
  reset_engine_state(2);
  const SearchResult expected = search(deep);
  clear_table();

  set_interrupt_check(&interrupt_when_armed);
  std::atomic<int> mismatches{0}, interrupted{0}, finished{0};
  int ops = 0;  // guarded by the engine lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int op = 0; op < 8; ++op) {
        std::lock_guard<std::mutex> lock(engine_mutex);
        // In turn: a search interrupted at its first check (the table is
        // empty, so it is long enough to get there), a search that finishes
        // among the entries the interrupted one left, a repeat answered from
        // the root entry, and init().
        const int n = ops++;
        if (n % 4 == 3) {
          init_zobrist();
          clear_table();
          continue;
        }
        t_armed = n % 4 == 0;
        try {
          const SearchResult got = search(deep);
          if (got.value != expected.value) ++mismatches;
          ++finished;
        } catch (const std::runtime_error&) {
          ++interrupted;
        }
        t_armed = false;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  set_interrupt_check(nullptr);

  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(interrupted.load(), 6);
  EXPECT_EQ(finished.load(), 12);
  clear_table();
}

// Random play from the start down to `empties` empty squares.
std::pair<std::uint64_t, std::uint64_t> random_endgame(std::mt19937_64& rng, int empties) {
  std::uint64_t own = 0x0000000810000000ull, opp = 0x0000001008000000ull;
  while (64 - __builtin_popcountll(own | opp) > empties) {
    std::uint64_t moves = bits::legal_moves(own, opp, ~(own | opp));
    if (!moves) {
      if (!bits::legal_moves(opp, own, ~(own | opp))) break;
      std::swap(own, opp);
      continue;
    }
    for (std::uint64_t k = rng() % std::uint64_t(__builtin_popcountll(moves)); k; --k) {
      moves &= moves - 1;
    }
    const int sq = __builtin_ctzll(moves);
    const std::uint64_t f = bits::flips(sq, own, opp);
    const std::uint64_t next_own = opp & ~f;
    opp = own | f | (std::uint64_t{1} << sq);
    own = next_own;
  }
  return {own, opp};
}

// The solver's threads (split points, helpers joining them, the shared
// table, the guess's shared root) give the answer of one thread, in each
// mode, with every access between them ordered.
TEST(Concurrency, EndgameThreadsAgreeWithOneThread) {
  eval::Weights weights = eval::zero_weights(4);
  std::mt19937_64 rng(29);
  for (auto& x : weights.table) x = std::int16_t(int(rng() % 1201) - 600);
  using endgame::Mode;
  endgame::Solver solver;
  for (int k = 0; k < 2; ++k) {
    const auto [own, opp] = random_endgame(rng, 20);
    const endgame::Options one{.mode = Mode::all_best, .threads = 1, .table_mb = 4};
    endgame::Options many = one;
    many.threads = 6;
    const auto ties = solver.solve(own, opp, one);
    const auto got = solver.solve(own, opp, many);
    EXPECT_EQ(got.score, ties.score);
    EXPECT_EQ(got.best, ties.best);
    many.mode = k == 0 ? Mode::all_moves : Mode::best;
    const auto other = solver.solve(own, opp, many);
    EXPECT_EQ(other.score, ties.score);
    if (k == 0) {
      // Every move's score, as one thread gives them.
      const auto all = solver.solve(own, opp, {.mode = Mode::all_moves, .table_mb = 4});
      ASSERT_EQ(other.moves.size(), all.moves.size());
      for (std::size_t i = 0; i < all.moves.size(); ++i) {
        EXPECT_EQ(other.moves[i].score, all.moves[i].score);
      }
    } else {
      ASSERT_EQ(other.best.size(), 1u);
      EXPECT_NE(std::find(ties.best.begin(), ties.best.end(), other.best[0]), ties.best.end());
    }
    const auto guessed = endgame::guess(own, opp, weights, 1);
    const auto shared = endgame::guess(own, opp, weights, 6);
    EXPECT_EQ(shared.score, guessed.score);
    EXPECT_EQ(shared.move, guessed.move);
  }
}

}  // namespace
}  // namespace flankmind
