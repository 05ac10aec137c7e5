#include "endgame/solver.h"

#include <algorithm>
#include <array>
#include <bit>
#include <exception>
#include <mutex>
#include <thread>

#include "endgame/last_flip.h"
#include "game/bitboard.h"

namespace flankmind::endgame {

namespace {

constexpr int SCORE_MAX = 64;

// Below this many empties a node has no table and no move sorting: the
// squares of odd quadrants first, then the rest, as they come. At 7 the set
// takes 23% more nodes and no less time; at 5, 20% fewer nodes but 15% more
// time.
constexpr int SHALLOW_EMPTIES = 6;

// Stable discs are counted only when alpha is at least this high: below it
// they hardly ever cut, and counting them costs a move generation's time.
// A bar rising with the empties (alpha >= empties, or 2 * empties - 8) saved
// no measurable time.
constexpr int STABILITY_ALPHA = 0;

// Children are looked up in the table before any is searched from this many
// empties up. From 8 it saves 2% of the nodes, from 12 it costs 2% more;
// neither changed the time beyond the noise.
constexpr int ETC_EMPTIES = 10;

constexpr Mask bit(int square) { return Mask{1} << square; }

constexpr Mask CORNERS = 0x8100000000000081ull;
// The squares next to the corners, which tend to give a corner away.
constexpr Mask X_AND_C = 0x42C300000000C342ull;

// The four 4x4 quadrants.
constexpr std::array<Mask, 4> QUADRANTS{0x000000000F0F0F0Full, 0x00000000F0F0F0F0ull,
                                        0x0F0F0F0F00000000ull, 0xF0F0F0F000000000ull};

// The empties lying in a quadrant with an odd number of empties: in the
// endgame a move there tends to keep the last move of that region.
inline Mask odd_empties(Mask empty) {
  Mask odd = 0;
  for (const Mask q : QUADRANTS) {
    if (std::popcount(empty & q) & 1) odd |= empty & q;
  }
  return odd;
}

constexpr Mask NOT_A = 0xFEFEFEFEFEFEFEFEull;  // every column but a
constexpr Mask NOT_H = 0x7F7F7F7F7F7F7F7Full;  // every column but h
constexpr Mask BORDER = 0xFF818181818181FFull;

// The squares next to `squares` (all eight directions) and `squares` itself.
constexpr Mask neighbours(Mask squares) {
  const Mask row = squares | ((squares & NOT_A) >> 1) | ((squares & NOT_H) << 1);
  return row | (row << 8) | (row >> 8);
}

constexpr std::array<Mask, 64> NEIGHBOURS = [] {
  std::array<Mask, 64> n{};
  for (int sq = 0; sq < 64; ++sq) n[sq] = neighbours(Mask{1} << sq) & ~(Mask{1} << sq);
  return n;
}();

// Squares whose row, column, diagonal or anti-diagonal is full: no move can
// ever flip along that line through them.
struct FullLines {
  Mask row, col, diag, anti;
};

// Each direction is folded by shifts: a square stays set only if every
// square of its line is filled. For the diagonals, the squares that shift
// off the board count as filled (the border mask fills them in), so a short
// diagonal folds in three steps like a long one. Fifteen mask tests per
// direction took longer than this (`./dev bench --solve`, 2% in total).
inline FullLines full_lines(Mask filled) {
  FullLines f;
  Mask r = filled & (filled >> 1);
  r &= r >> 2;
  r &= r >> 4;
  f.row = (r & 0x0101010101010101ull) * 0xFF;
  Mask c = filled & (filled >> 32);
  c &= c >> 16;
  c &= c >> 8;
  f.col = (c & 0xFF) * 0x0101010101010101ull;

  // Step 9 (a1-h8 direction): shifting left by 9 moves a square to the next
  // one up the diagonal; the border column and row make the fold stop.
  Mask d = filled;
  d &= (d >> 9) | 0xFF80808080808080ull;
  d &= (d << 9) | 0x01010101010101FFull;
  Mask e = d;
  e &= (e >> 18) | 0xFFFFC0C0C0C0C0C0ull;
  e &= (e << 18) | 0x030303030303FFFFull;
  e &= (e >> 36) | 0xFFFFFFFFF0F0F0F0ull;
  e &= (e << 36) | 0x0F0F0F0FFFFFFFFFull;
  f.diag = e;

  Mask a = filled;
  a &= (a >> 7) | 0xFF01010101010101ull;
  a &= (a << 7) | 0x80808080808080FFull;
  Mask g = a;
  g &= (g >> 14) | 0xFFFF030303030303ull;
  g &= (g << 14) | 0xC0C0C0C0C0C0FFFFull;
  g &= (g >> 28) | 0xFFFFFFFF0F0F0F0Full;
  g &= (g << 28) | 0xF0F0F0F0FFFFFFFFull;
  f.anti = g;
  return f;
}

// Discs of `own` that no sequence of moves can flip: on each of the four
// lines through it, the line is full, or it borders the edge or a stable
// disc of its own colour. Grown from nothing until it stops growing.
inline Mask stable_discs(Mask own, Mask opp) {
  const FullLines f = full_lines(own | opp);
  const Mask row_ok = f.row | ~NOT_A | ~NOT_H;
  const Mask col_ok = f.col | 0xFF000000000000FFull;
  const Mask diag_ok = f.diag | BORDER;
  const Mask anti_ok = f.anti | BORDER;
  Mask stable = 0;
  for (;;) {
    const Mask grown = own & (row_ok | ((stable << 1) & NOT_A) | ((stable >> 1) & NOT_H)) &
                       (col_ok | (stable << 8) | (stable >> 8)) &
                       (diag_ok | ((stable << 9) & NOT_A) | ((stable >> 9) & NOT_H)) &
                       (anti_ok | ((stable << 7) & NOT_H) | ((stable >> 7) & NOT_A));
    if (grown == stable) return stable;
    stable = grown;
  }
}

inline int hash_index(Mask own, Mask opp, int bits) {
  Mask h = (own ^ std::rotl(opp, 23)) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  return static_cast<int>(h >> (64 - bits));
}

// One table slot: the whole position as its key, so a hit is never a
// collision, and bounds on its exact score.
struct Entry {
  Mask own;
  Mask opp;
  std::uint32_t generation;
  std::int8_t lower;
  std::int8_t upper;
  std::uint8_t move;     // best or refuting move, 64 for none
  std::uint8_t empties;  // replacement priority: deeper work is worth more
};
static_assert(sizeof(Entry) == 24);

// 2^18 buckets of two slots (12 MB): the first keeps the deeper entry, the
// second takes whatever the first refused. A new generation invalidates the
// whole table at once, so the table never needs clearing between searches.
constexpr int TABLE_BITS = 18;

}  // namespace

class Searcher {
 public:
  std::uint64_t nodes = 0;
  const std::atomic<bool>* stop = nullptr;

  // A search from `empties` down needs a table only above the shallow
  // levels; it is allocated on first need and then kept.
  void new_generation(int empties) {
    if (empties > SHALLOW_EMPTIES && table_.empty()) {
      table_.assign(std::size_t{2} << TABLE_BITS, Entry{});
    }
    ++generation_;
  }

  int search(Mask own, Mask opp, int alpha, int beta, int empties) {
    if (empties == 0) {
      ++nodes;
      return final_score(own, opp);
    }
    const Mask empty = ~(own | opp);
    if (empties == 1) return last1(own, opp, std::countr_zero(empty));
    if (empties == 2) {
      return last2(own, opp, alpha, beta, std::countr_zero(empty),
                   std::countr_zero(empty & (empty - 1)));
    }
    if (empties <= SHALLOW_EMPTIES) return shallow(own, opp, alpha, beta, empties, false);
    return deep(own, opp, alpha, beta, empties, false);
  }

  // Root moves in the order the deep search would try them.
  int ordered_moves(Mask own, Mask opp, std::array<int, 32>& squares) {
    std::array<Move, 32> moves;
    const int n = order_moves(own, opp, 0, moves);
    for (int i = 0; i < n; ++i) squares[i] = moves[i].square;
    return n;
  }

 private:
  struct Move {
    int square;
    int key;
    Mask flipped;
  };

  std::vector<Entry> table_;
  std::uint32_t generation_ = 0;

  // The last empty square: whoever can, plays it; no branching left.
  int last1(Mask own, Mask opp, int square) {
    ++nodes;
    const int mine = std::popcount(own);
    if (NEIGHBOURS[square] & opp) {
      if (const int n = last_flip_count(square, own)) return 2 * (mine + n + 1) - 64;
    }
    if (NEIGHBOURS[square] & own) {
      if (const int n = last_flip_count(square, opp)) return 2 * (mine - n) - 64;
    }
    // Neither can: the game ends with the square empty and an odd disc count.
    return mine > 31 ? 2 * mine - 62 : 2 * mine - 64;
  }

  // Two empty squares: both orders written out, the pass included.
  int last2(Mask own, Mask opp, int alpha, int beta, int x1, int x2) {
    ++nodes;
    int best = -SCORE_MAX - 1;
    if (NEIGHBOURS[x1] & opp) {
      if (const Mask f = bits::flips(x1, own, opp)) {
        best = -last1(opp & ~f, own | f | bit(x1), x2);
        if (best >= beta) return best;
      }
    }
    if (NEIGHBOURS[x2] & opp) {
      if (const Mask f = bits::flips(x2, own, opp)) {
        best = std::max(best, -last1(opp & ~f, own | f | bit(x2), x1));
      }
    }
    if (best > -SCORE_MAX - 1) return best;

    // A pass: the opponent moves, minimising our score.
    ++nodes;
    int worst = SCORE_MAX + 1;
    if (NEIGHBOURS[x1] & own) {
      if (const Mask f = bits::flips(x1, opp, own)) {
        worst = last1(own & ~f, opp | f | bit(x1), x2);
        if (worst <= alpha) return worst;
      }
    }
    if (NEIGHBOURS[x2] & own) {
      if (const Mask f = bits::flips(x2, opp, own)) {
        worst = std::min(worst, last1(own & ~f, opp | f | bit(x2), x1));
      }
    }
    if (worst < SCORE_MAX + 1) return worst;
    return final_score(own, opp);
  }

  // Few empties: trying each empty square is cheaper than generating and
  // sorting moves, and a table would cost more than it saves. Squares of
  // odd quadrants come first, and within each group the squares next to a
  // corner last.
  int shallow(Mask own, Mask opp, int alpha, int beta, int empties, bool passed) {
    ++nodes;
    const Mask empty = ~(own | opp);
    const Mask odd = odd_empties(empty);
    // Only a square next to an opponent's disc can flip anything.
    const Mask candidates = empty & neighbours(opp);
    int best = -SCORE_MAX - 1;
    const Mask first = candidates & odd;
    const Mask second = candidates & ~odd;
    for (Mask set : {first & ~X_AND_C, first & X_AND_C, second & ~X_AND_C, second & X_AND_C}) {
      for (; set; set &= set - 1) {
        const int square = std::countr_zero(set);
        const Mask f = bits::flips(square, own, opp);
        if (!f) continue;
        const Mask next_own = opp & ~f;
        const Mask next_opp = own | f | bit(square);
        int v;
        if (empties == 3) {
          const Mask rest = empty & ~bit(square);
          v = -last2(next_own, next_opp, -beta, -alpha, std::countr_zero(rest),
                     std::countr_zero(rest & (rest - 1)));
        } else {
          v = -shallow(next_own, next_opp, -beta, -alpha, empties - 1, false);
        }
        if (v > best) {
          best = v;
          if (v > alpha) {
            if (v >= beta) return v;
            alpha = v;
          }
        }
      }
    }
    if (best > -SCORE_MAX - 1) return best;
    if (passed) return final_score(own, opp);
    return -shallow(opp, own, -beta, -alpha, empties, true);
  }

  // Sorts the moves but `exclude` best first: fewest replies for the
  // opponent (fastest first), then corners and odd quadrants.
  int order_moves(Mask own, Mask opp, Mask exclude, std::array<Move, 32>& out) {
    const Mask empty = ~(own | opp);
    const Mask odd = odd_empties(empty);
    int n = 0;
    for (Mask set = bits::legal_moves(own, opp, empty) & ~exclude; set; set &= set - 1) {
      const int square = std::countr_zero(set);
      const Mask f = bits::flips(square, own, opp);
      const Mask b = bit(square);
      int key;
      {
        // Flipping discs next to empty squares opens new moves for the
        // opponent; interior flips are cheap. On the benchmark set the flip
        // terms save a fifth of the nodes.
        const Mask left = empty & ~b;
        const Mask frontier = neighbours(left);
        const Mask replies = bits::legal_moves(opp & ~f, own | f | b, left);
        key = -std::popcount(replies) * 16 - std::popcount(replies & CORNERS) * 8 -
              std::popcount(f & ~frontier) - std::popcount(f & frontier) * 3;
        if (b & CORNERS) key += 6;
        if (b & odd) key += 3;
      }
      Move m{square, key, f};
      int i = n++;
      while (i > 0 && out[i - 1].key < key) {
        out[i] = out[i - 1];
        --i;
      }
      out[i] = m;
    }
    return n;
  }

  const Entry* find(const Entry* bucket, Mask own, Mask opp) const {
    for (int k = 0; k < 2; ++k) {
      const Entry& e = bucket[k];
      if (e.generation == generation_ && e.own == own && e.opp == opp) return &e;
    }
    return nullptr;
  }

  int deep(Mask own, Mask opp, int alpha, int beta, int empties, bool passed) {
    ++nodes;
    if (stop && stop->load(std::memory_order_relaxed)) throw Stopped{};

    // Step 0. The opponent's stable discs bound the score from above.
    if (alpha >= STABILITY_ALPHA) {
      const int upper = 64 - 2 * std::popcount(stable_discs(opp, own));
      if (upper <= alpha) return upper;
      beta = std::min(beta, upper);
    }

    // Step 1. The table: a bound may settle the node or narrow the window.
    Entry* bucket = &table_[std::size_t(hash_index(own, opp, TABLE_BITS)) * 2];
    int hash_move = 64;
    if (const Entry* e = find(bucket, own, opp)) {
      if (e->lower >= beta) return e->lower;
      if (e->upper <= alpha) return e->upper;
      if (e->lower == e->upper) return e->lower;
      alpha = std::max(alpha, int(e->lower));
      beta = std::min(beta, int(e->upper));
      hash_move = e->move;
    }

    const int alpha0 = alpha;
    int best = -SCORE_MAX - 1;
    int best_move = 64;

    // Step 2. The table's move before any other is generated: it refutes
    // most nodes that have one.
    Mask tried = 0;
    if (hash_move < 64) {
      const Mask f = bits::flips(hash_move, own, opp);
      tried = bit(hash_move);
      best = -search(opp & ~f, own | f | tried, -beta, -alpha, empties - 1);
      best_move = hash_move;
      if (best >= beta) return store(bucket, own, opp, alpha0, beta, best, best_move, empties);
      alpha = std::max(alpha, best);
    }

    // Step 3. The other moves, or a pass, or the end of the game.
    std::array<Move, 32> moves;
    const int n = order_moves(own, opp, tried, moves);
    if (n == 0 && !tried) {
      if (passed) return final_score(own, opp);
      return -deep(opp, own, -beta, -alpha, empties, true);
    }

    // Step 4. Enhanced transposition cutoff: a child whose stored upper
    // bound already refutes the window settles the node without a search.
    if (empties >= ETC_EMPTIES) {
      for (int i = 0; i < n; ++i) {
        const Mask next_own = opp & ~moves[i].flipped;
        const Mask next_opp = own | moves[i].flipped | bit(moves[i].square);
        const Entry* e = find(&table_[std::size_t(hash_index(next_own, next_opp, TABLE_BITS)) * 2],
                              next_own, next_opp);
        if (e && -e->upper >= beta) return -e->upper;
      }
    }

    // Step 5. Principal variation search: the first move on the full
    // window, the others on a null window, searched again if they beat it.
    for (int i = 0; i < n; ++i) {
      const Move& m = moves[i];
      const Mask next_own = opp & ~m.flipped;
      const Mask next_opp = own | m.flipped | bit(m.square);
      int v;
      if (i == 0 && !tried) {
        v = -search(next_own, next_opp, -beta, -alpha, empties - 1);
      } else {
        v = -search(next_own, next_opp, -alpha - 1, -alpha, empties - 1);
        if (v > alpha && v < beta) v = -search(next_own, next_opp, -beta, -alpha, empties - 1);
      }
      if (v > best) {
        best = v;
        best_move = m.square;
        if (v > alpha) {
          alpha = v;
          if (v >= beta) break;
        }
      }
    }
    return store(bucket, own, opp, alpha0, beta, best, best_move, empties);
  }

  // Step 6. Store: a fail-low is an upper bound, a fail-high a lower one.
  int store(Entry* bucket, Mask own, Mask opp, int alpha, int beta, int best, int best_move,
            int empties) {
    const Entry fresh{own,
                      opp,
                      generation_,
                      static_cast<std::int8_t>(best > alpha ? best : -SCORE_MAX),
                      static_cast<std::int8_t>(best < beta ? best : SCORE_MAX),
                      static_cast<std::uint8_t>(best_move),
                      static_cast<std::uint8_t>(empties)};
    Entry& first = bucket[0];
    const bool same = first.generation == generation_ && first.own == own && first.opp == opp;
    if (same || first.generation != generation_ || first.empties <= empties) {
      if (!same && first.generation == generation_) bucket[1] = first;
      first = fresh;
    } else {
      bucket[1] = fresh;
    }
    return best;
  }
};

Solver::Solver() = default;
Solver::~Solver() = default;

Searcher& Solver::searcher(std::size_t i) {
  while (searchers_.size() <= i) searchers_.push_back(std::make_unique<Searcher>());
  return *searchers_[i];
}

Solution Solver::solve(Mask own, Mask opp, bool all_moves, int threads,
                       const std::atomic<bool>* stop) {
  Solution out;
  const int empties = 64 - std::popcount(own | opp);
  Searcher& main = searcher(0);
  main.nodes = 0;
  main.stop = stop;
  main.new_generation(empties);
  ++main.nodes;  // the root

  std::array<int, 32> order;
  const int n = main.ordered_moves(own, opp, order);
  if (n == 0) {
    // A pass, or the end of the game: the score goes through the pass and
    // there is no move to name.
    if (bits::legal_moves(opp, own, ~(own | opp)) == 0) {
      out.score = final_score(own, opp);
    } else {
      out.score = -main.search(opp, own, -SCORE_MAX, SCORE_MAX, empties);
    }
    out.nodes = main.nodes;
    return out;
  }

  const auto child = [&](int square, Mask& next_own, Mask& next_opp) {
    const Mask f = bits::flips(square, own, opp);
    next_own = opp & ~f;
    next_opp = own | f | bit(square);
  };

  if (!all_moves) {
    // The first move exactly, then each other one against the best score so
    // far: a null window below it tells whether the move reaches it.
    int best = -SCORE_MAX - 1;
    for (int i = 0; i < n; ++i) {
      Mask next_own, next_opp;
      child(order[i], next_own, next_opp);
      int v;
      if (i == 0) {
        v = -main.search(next_own, next_opp, -SCORE_MAX, SCORE_MAX, empties - 1);
      } else {
        v = -main.search(next_own, next_opp, -best, -best + 1, empties - 1);
        // A fail-high is only a bound: the move may beat the best so far.
        if (v >= best) v = -main.search(next_own, next_opp, -SCORE_MAX, -best + 1, empties - 1);
      }
      if (v > best) {
        best = v;
        out.best.assign(1, order[i]);
      } else if (v == best) {
        out.best.push_back(order[i]);
      }
    }
    std::sort(out.best.begin(), out.best.end());
    out.score = best;
    out.nodes = main.nodes;
    return out;
  }

  // Every root move exactly, each on a fresh table, handed out to workers
  // in ascending square order.
  std::sort(order.begin(), order.begin() + n);
  out.moves.resize(n);
  const int workers = std::clamp(threads, 1, n);
  for (int w = 0; w < workers; ++w) {
    Searcher& s = searcher(w);
    if (w > 0) s.nodes = 0;
    s.stop = stop;
  }
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_mutex;
  const auto work = [&](Searcher& s) {
    try {
      for (int i; !failed.load() && (i = next.fetch_add(1)) < n;) {
        Mask next_own, next_opp;
        child(order[i], next_own, next_opp);
        s.new_generation(empties - 1);
        out.moves[i] = {order[i],
                        -s.search(next_own, next_opp, -SCORE_MAX, SCORE_MAX, empties - 1)};
      }
    } catch (...) {
      const std::lock_guard<std::mutex> lock(error_mutex);
      if (!error) error = std::current_exception();
      failed = true;
    }
  };
  std::vector<std::thread> pool;
  for (int w = 1; w < workers; ++w) pool.emplace_back(work, std::ref(searcher(w)));
  work(main);
  for (std::thread& t : pool) t.join();
  if (error) std::rethrow_exception(error);

  out.score = -SCORE_MAX - 1;
  for (const MoveScore& m : out.moves) out.score = std::max(out.score, m.score);
  for (const MoveScore& m : out.moves) {
    if (m.score == out.score) out.best.push_back(m.square);
  }
  for (int w = 0; w < workers; ++w) {
    if (w > 0) out.nodes += searcher(w).nodes;
  }
  out.nodes += main.nodes;
  return out;
}

}  // namespace flankmind::endgame
