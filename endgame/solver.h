// The exact endgame solver: perfect play to the end of the game under the
// full rules (a side without a move passes, the game ends when neither side
// can move), scored by the World Othello Federation rule.
//
// It is separate from the heuristic search in search/: its own table and its
// own state, shared with it only through the bitboard kernels.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

namespace flankmind::endgame {

using Mask = std::uint64_t;

// Disc difference of the side `own` at the end of the game, with the empty
// squares counted for the winner; a draw stays 0.
inline int final_score(Mask own, Mask opp) {
  const int mine = __builtin_popcountll(own);
  const int theirs = __builtin_popcountll(opp);
  const int empties = 64 - mine - theirs;
  const int diff = mine - theirs;
  if (diff > 0) return diff + empties;
  if (diff < 0) return diff - empties;
  return 0;
}

struct MoveScore {
  int square;  // bit index, row * 8 + col
  int score;
};

struct Solution {
  int score = 0;                 // exact, from the side to move's point of view
  std::vector<int> best;         // every move reaching `score`, ascending squares
  std::vector<MoveScore> moves;  // every legal move, ascending squares (all_moves only)
  std::uint64_t nodes = 0;
};

// Thrown out of a solve when its stop flag is raised.
struct Stopped : std::exception {
  const char* what() const noexcept override { return "endgame solve stopped"; }
};

class Searcher;

// Owns the per-thread tables, kept from one solve to the next so that short
// solves do not pay for allocating them. One solve at a time per Solver.
class Solver {
 public:
  Solver();
  ~Solver();
  Solver(const Solver&) = delete;
  Solver& operator=(const Solver&) = delete;

  // `own` and `opp` are the discs of the side to move and of its opponent,
  // disjoint. With `all_moves`, every root move is solved exactly, on up to
  // `threads` threads; otherwise only enough to find every best move. Every
  // root move is searched on a fresh table, so scores and node counts do not
  // depend on the thread count or on earlier solves. `stop`, when given, is
  // polled at every node with at least a few empties.
  Solution solve(Mask own, Mask opp, bool all_moves, int threads = 1,
                 const std::atomic<bool>* stop = nullptr);

 private:
  Searcher& searcher(std::size_t i);
  std::vector<std::unique_ptr<Searcher>> searchers_;
};

}  // namespace flankmind::endgame
