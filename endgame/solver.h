// The exact endgame solver: perfect play to the end of the game under the
// full rules (a side without a move passes, the game ends when neither side
// can move), scored by the World Othello Federation rule.
//
// It is separate from the heuristic search in search/: its own table and its
// own state, shared with it only through the bitboard kernels. Given the
// pattern evaluation's weights (eval/), a short search on them guesses the
// score, and the proof starts there, trying the guess's moves first.
//
// Design. One transposition table, sized by the caller and shared by every
// thread of a solve: each slot is three 64-bit words written and read
// without a lock, the position's masks stored XORed with the data word, so a
// slot torn by two writers fails its check and reads as a miss. Threads
// share the tree by young brothers wait: at a node with enough empties,
// once its first moves are searched and did not refute the window, the
// node is open to the others, and a thread without work joins the open
// node with the most empties and takes its other moves one at a time; a
// refutation found by any of them stops the others below that node. The
// search is exact alpha-beta whatever the threads do; only the order of
// the work, and so the node count, depends on them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

namespace flankmind::eval {
struct Weights;
}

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

// What a solve proves.
enum class Mode {
  best,       // the score and one move reaching it
  all_best,   // the score and every move reaching it
  all_moves,  // every legal move's exact score
};

struct Solution {
  int score = 0;                 // exact, from the side to move's point of view
  std::vector<int> best;         // moves reaching `score`, ascending squares: one in Mode::best
  std::vector<MoveScore> moves;  // every legal move, ascending squares (Mode::all_moves only)
  std::uint64_t nodes = 0;
};

// Thrown out of a solve when its stop flag is raised.
struct Stopped : std::exception {
  const char* what() const noexcept override { return "endgame solve stopped"; }
};

// The default table size: a 30-empties solve fills it, a 20-empties one
// hardly notices it.
inline constexpr std::size_t DEFAULT_TABLE_MB = 64;
// The most threads one solve takes, and the largest table.
inline constexpr int MAX_THREADS = 256;
inline constexpr std::size_t MAX_TABLE_MB = std::size_t{1} << 20;

struct Options {
  Mode mode = Mode::best;
  int threads = 1;  // 1 to MAX_THREADS
  // The table's size, from 1 MB up; it is allocated at the first solve that
  // needs it and kept until a solve asks for another size.
  std::size_t table_mb = DEFAULT_TABLE_MB;
  // Polled at every node with a few empties; raised, the solve throws Stopped.
  const std::atomic<bool>* stop = nullptr;
  // The pattern evaluation's weights, or null: with them a short search
  // guesses the score first, and the exact search proves it from there.
  const eval::Weights* weights = nullptr;
};

// The score's guess a solve with `weights` proves from: the pattern search's
// value rounded to an even score, and the root move that search prefers.
// On several threads the root moves are shared out; the score and the move
// are those of one thread, the nodes are not. Without a move, or at 12
// empties or fewer, no search: a score of 0 and no move (64).
struct Guessed {
  int score = 0;
  int move = 64;
  std::uint64_t nodes = 0;
};
Guessed guess(Mask own, Mask opp, const eval::Weights& weights, int threads = 1,
              const std::atomic<bool>* stop = nullptr);

class Table;
class Searcher;

// Owns the table and the per-thread state, kept from one solve to the next
// so that short solves do not pay for allocating them. One solve at a time
// per Solver. Every solve starts on an empty table (a new generation), so at
// one thread the node count does not depend on earlier solves.
class Solver {
 public:
  Solver();
  ~Solver();
  Solver(const Solver&) = delete;
  Solver& operator=(const Solver&) = delete;

  // `own` and `opp` are the discs of the side to move and of its opponent,
  // disjoint. A failure to allocate the table or to start a thread leaves
  // no thread running and throws (std::bad_alloc, std::system_error).
  Solution solve(Mask own, Mask opp, const Options& options);

 private:
  void prepare(int empties, const Options& options);

  std::unique_ptr<Table> table_;
  std::vector<std::unique_ptr<Searcher>> searchers_;
};

}  // namespace flankmind::endgame
