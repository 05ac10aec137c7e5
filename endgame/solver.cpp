#include "endgame/solver.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "endgame/last_flip.h"
#include "eval/eval.h"
#include "game/bitboard.h"

namespace flankmind::endgame {

namespace {

constexpr int SCORE_MAX = 64;

// Below this many empties a node has no table and no move sorting: the
// squares of odd quadrants first, then the rest, as they come. With the
// guessed score and the pattern order, 5 took 25% fewer nodes on the set
// than 6 in about the same time (6 without a table: 5% more nodes); before
// them, 20% fewer but 15% more time; 7, 23% more nodes and no less time.
constexpr int SHALLOW_EMPTIES = 5;

// Positions from this many empties up are shared out among the threads.
// Below, a solve takes a few tenths of a second on one thread, and 16
// threads on the shared machine took longer (14-19 empties of the benchmark
// set: 1.1 to 4 times the one thread's time; 20-22: 0.3 to 0.95 times).
constexpr int PARALLEL_EMPTIES = 20;

// Children are looked up in the table before any is searched from this many
// empties up. From 8 it saves 2% of the nodes, from 12 it costs 2% more;
// neither changed the time beyond the noise.
constexpr int ETC_EMPTIES = 10;

// Moves are ordered by a shallow search from this many empties up: on the
// pattern evaluation from EVAL_ORDER_EMPTIES when its weights are given,
// else on a rough value from SEARCH_ORDER_EMPTIES. With the weights, the
// rough search at 12 empties saved 1.3% of the nodes on the benchmark set
// for 9% of its instructions, and was dropped.
constexpr int SEARCH_ORDER_EMPTIES = 12;
constexpr int EVAL_ORDER_EMPTIES = 13;
constexpr int PROBE_MAX = 1 << 20;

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

// An upper bound on the score of the side to move from the opponent's
// stable discs, or SCORE_MAX where it cannot refute `alpha`: it can only if
// the opponent has discs enough, and only then are the stable ones counted.
// Tried at every node down to three empties: below the table's search, at
// five, four and three empties, it took the benchmark set from 71.3 M nodes
// to 53.5 M and 13% fewer instructions (at five alone, 67.6 M).
inline int stability_bound(Mask own, Mask opp, int alpha) {
  if (alpha < SCORE_MAX - 2 * std::popcount(opp)) return SCORE_MAX;
  return SCORE_MAX - 2 * std::popcount(stable_discs(opp, own));
}

inline std::uint64_t mix(Mask own, Mask opp) {
  Mask h = (own ^ std::rotl(opp, 23)) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  return h;
}

// A table entry's data word: bounds on the exact score, the best or
// refuting move, the empties of the search that made it (its depth) and
// the generation (the solve) it belongs to.
struct Data {
  std::int8_t lower;
  std::int8_t upper;
  std::uint8_t move;     // 64 for none
  std::uint8_t empties;  // replacement priority: deeper work is worth more
  std::uint16_t generation;

  static Data unpack(std::uint64_t w) {
    return {static_cast<std::int8_t>(w & 0xFF), static_cast<std::int8_t>((w >> 8) & 0xFF),
            static_cast<std::uint8_t>((w >> 16) & 0xFF),
            static_cast<std::uint8_t>((w >> 24) & 0xFF),
            static_cast<std::uint16_t>((w >> 32) & 0xFFFF)};
  }
  std::uint64_t pack() const {
    return std::uint64_t(std::uint8_t(lower)) | std::uint64_t(std::uint8_t(upper)) << 8 |
           std::uint64_t(move) << 16 | std::uint64_t(empties) << 24 |
           std::uint64_t(generation) << 32;
  }
};

// Zeroed pages from the system, touched only as the solve reaches them:
// a short solve does not pay for clearing a large table. On Linux a
// table of a huge page or more is mapped on huge-page bounds and asks for
// huge pages: probes land all over it, and with small pages nearly every
// one also missed the TLB (on the benchmark set, 7% less time).
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
struct FreeTable {
  std::size_t mapped = 0;  // the mapping's length, or 0 for calloc's memory
  void operator()(void* p) const {
#if defined(__linux__)
    if (mapped) {
      munmap(p, mapped);
      return;
    }
#endif
    std::free(p);
  }
};
std::unique_ptr<void, FreeTable> allocate_table(std::size_t bytes) {
#if defined(__linux__)
  if (bytes >= HUGE_PAGE) {
    const std::size_t length = (bytes + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    void* area = mmap(nullptr, length + HUGE_PAGE, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) throw std::bad_alloc();
    // The slack before and after the aligned part goes back at once.
    const auto start = reinterpret_cast<std::uintptr_t>(area);
    const std::uintptr_t aligned = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    if (aligned > start) munmap(area, aligned - start);
    munmap(reinterpret_cast<void*>(aligned + length), start + HUGE_PAGE - aligned);
    madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    return {reinterpret_cast<void*>(aligned), FreeTable{length}};
  }
#endif
  void* memory = std::calloc(bytes, 1);
  if (!memory) throw std::bad_alloc();
  return {memory, FreeTable{}};
}

}  // namespace

// The shared table: buckets of four slots, each slot the two masks XORed
// with the data word, and the data word. Read and written with relaxed
// atomics and no lock; a slot whose words come from two different writes
// fails the XOR check and is a miss. A store replaces the same position,
// else the bucket's entry of an older generation (or an empty slot), else
// its shallowest, the lower own mask first between equals.
// Against the former scheme at the same size (two slots per bucket, the
// deeper kept, the other always replaced) it took as many nodes within 0.6%,
// from a 1 MB table to 64 MB, on the benchmark set and at 24 empties; a
// bucket of four keeps a probe within two cache lines all the same.
class Table {
 public:
  static constexpr int WAYS = 4;

  explicit Table(std::size_t megabytes) {
    const std::size_t bytes = megabytes << 20;
    std::size_t buckets = 1;
    while (buckets * 2 * WAYS * sizeof(Slot) <= bytes) buckets *= 2;
    bits_ = std::countr_zero(buckets);
    memory_ = allocate_table(buckets * WAYS * sizeof(Slot));
    slots_ = static_cast<Slot*>(memory_.get());
    megabytes_ = megabytes;
  }

  std::size_t megabytes() const { return megabytes_; }

  // A new solve: every entry of an earlier one reads as a miss. After 2^16
  // solves an old entry may read as current; it still holds true bounds.
  void new_generation() {
    if (++generation_ == 0) ++generation_;
  }

  // Brings the position's bucket towards the cache ahead of a probe.
  void prefetch(Mask own, Mask opp) const {
    const char* bucket = reinterpret_cast<const char*>(slots_ + index(own, opp));
    __builtin_prefetch(bucket);
    __builtin_prefetch(bucket + WAYS * sizeof(Slot) - 1);
  }

  bool probe(Mask own, Mask opp, Data& out) const {
    const Slot* bucket = slots_ + index(own, opp);
    for (int k = 0; k < WAYS; ++k) {
      const std::uint64_t d = bucket[k].data.load(std::memory_order_relaxed);
      if ((bucket[k].own.load(std::memory_order_relaxed) ^ d) != own) continue;
      if ((bucket[k].opp.load(std::memory_order_relaxed) ^ d) != opp) continue;
      out = Data::unpack(d);
      if (out.generation == generation_) return true;
    }
    return false;
  }

  void store(Mask own, Mask opp, int lower, int upper, int move, int empties) {
    Slot* bucket = slots_ + index(own, opp);
    Slot* victim = nullptr;
    Slot* older = nullptr;  // a slot of an earlier solve, or an empty one
    Mask victim_own = 0;
    int victim_empties = 0;
    for (int k = 0; k < WAYS; ++k) {
      const std::uint64_t d = bucket[k].data.load(std::memory_order_relaxed);
      const Data e = Data::unpack(d);
      const Mask slot_own = bucket[k].own.load(std::memory_order_relaxed) ^ d;
      if (slot_own == own && (bucket[k].opp.load(std::memory_order_relaxed) ^ d) == opp) {
        older = victim = &bucket[k];
        break;
      }
      if (e.generation != generation_) {
        if (!older) older = &bucket[k];
        continue;
      }
      // Between entries as shallow, the lower own mask: where entries lie
      // in a bucket depends on earlier solves, and must not decide which
      // stays, or the node count of a solve would depend on them too.
      if (!victim || e.empties < victim_empties ||
          (e.empties == victim_empties && slot_own < victim_own)) {
        victim = &bucket[k];
        victim_empties = e.empties;
        victim_own = slot_own;
      }
    }
    if (older) victim = older;
    const std::uint64_t d =
        Data{static_cast<std::int8_t>(lower), static_cast<std::int8_t>(upper),
             static_cast<std::uint8_t>(move), static_cast<std::uint8_t>(empties), generation_}
            .pack();
    victim->own.store(own ^ d, std::memory_order_relaxed);
    victim->opp.store(opp ^ d, std::memory_order_relaxed);
    victim->data.store(d, std::memory_order_relaxed);
  }

 private:
  struct Slot {
    std::atomic<std::uint64_t> own{0};
    std::atomic<std::uint64_t> opp{0};
    std::atomic<std::uint64_t> data{0};
  };
  static_assert(sizeof(Slot) == 24);

  std::size_t index(Mask own, Mask opp) const {
    return std::size_t(mix(own, opp) >> (64 - bits_)) * WAYS;
  }

  // All-zero slots are empty ones (no position has no disc).
  static_assert(std::is_trivially_destructible_v<Slot>);
  std::unique_ptr<void, FreeTable> memory_;
  Slot* slots_ = nullptr;
  int bits_ = 0;
  std::size_t megabytes_ = 0;
  std::uint16_t generation_ = 0;
};

// A move with its flips and its ordering key.
struct Move {
  int square;
  int key;
  Mask flipped;
};

// Thrown out of a subtree whose split point (or one above it) was cut off
// by another thread: its result is no longer needed.
struct Cutoff {};

// A child of a node of the score's guess.
struct GuessChild {
  Mask own, opp;
  int key;
  int square;
};

// The children of a node of the guess with the moves `set`, in the order
// they are searched: from two plies up, the opponent's worst static value
// first.
inline int expand(const eval::Weights& w, Mask own, Mask opp, Mask set, int depth,
                  std::array<GuessChild, 32>& children) {
  int n = 0;
  for (; set; set &= set - 1) {
    const int sq = std::countr_zero(set);
    const Mask f = bits::flips(sq, own, opp);
    GuessChild c{opp & ~f, own | f | (Mask{1} << sq), 0, sq};
    if (depth >= 2) c.key = eval::evaluate_scaled(w, c.own, c.opp);
    int i = n++;
    while (i > 0 && children[i - 1].key > c.key) {
      children[i] = children[i - 1];
      --i;
    }
    children[i] = c;
  }
  return n;
}

// A node whose remaining moves are shared out: its owner searched the first
// moves alone (young brothers wait), then every thread at the split point
// takes the next move until none is left or one refutes the window. Split
// points live in their owner's stack of them for the whole solve, so a
// thread looking for work can read any of them without a lock; it joins
// one by raising its helper count and then checking it is still open.
struct SplitPoint {
  // Read by threads looking for work before they join.
  std::atomic<bool> open{false};
  std::atomic<int> empties{0};
  std::atomic<int> next{0};
  std::atomic<int> n{0};
  std::atomic<int> helpers{0};
  std::atomic<int> done{0};
  std::atomic<bool> cutoff{false};
  std::atomic<SplitPoint*> parent{nullptr};  // the split point the owner works under
  // Every move is searched whatever the others give: no limit on helpers.
  std::atomic<bool> wide{false};
  // Written before it opens, read by the threads that joined it.
  Mask own = 0, opp = 0;
  int beta = 0;
  const Move* moves = nullptr;
  // A node of the score's guess: its plies left (0 for the exact search),
  // its children, and whether a tie goes to the earlier child (the root).
  int depth = 0;
  const GuessChild* children = nullptr;
  bool ties_to_earlier = false;
  std::mutex mutex;  // guards the three below
  int alpha = 0, best = 0, best_move = 0;

  // Whether this split point or one above it was cut off.
  bool cut() const {
    for (const SplitPoint* p = this; p; p = p->parent.load(std::memory_order_relaxed)) {
      if (p->cutoff.load(std::memory_order_relaxed)) return true;
    }
    return false;
  }
};

// A thread's split points, innermost last: one thread's are nested, so
// each has fewer empties than the one before it. Deeper than this the
// search never nests them (each is at SPLIT_EMPTIES or more and below the
// one before).
struct SplitStack {
  static constexpr int DEPTH = 64;
  std::atomic<int> top{0};
  std::array<SplitPoint, DEPTH> points;
};

// The threads of one solve, as seen by one looking for work.
class Pool {
 public:
  explicit Pool(std::vector<SplitStack*> stacks) : stacks_(std::move(stacks)) {}

  // The open split point with the most empties and a move left, with its
  // helper count raised; with `within`, only one below it.
  SplitPoint* join(const SplitPoint* within) const {
    SplitPoint* chosen = nullptr;
    int most = 0;
    for (SplitStack* stack : stacks_) {
      const int top = std::min(stack->top.load(std::memory_order_acquire), SplitStack::DEPTH);
      for (int k = 0; k < top; ++k) {
        SplitPoint& sp = stack->points[std::size_t(k)];
        const int e = sp.empties.load(std::memory_order_relaxed);
        if (e <= most) break;  // the rest of this stack has fewer
        if (sp.open.load(std::memory_order_relaxed) && joinable(sp) &&
            (!within || below(&sp, within))) {
          chosen = &sp;
          most = e;
          break;
        }
      }
    }
    if (!chosen) return nullptr;
    // Raised first, then checked: an owner closing the split point either
    // sees the helper and waits for it, or the helper sees it closed.
    chosen->helpers.fetch_add(1);
    if (!chosen->open.load() ||
        chosen->next.load(std::memory_order_relaxed) >= chosen->n.load(std::memory_order_relaxed) ||
        (within && !below(chosen, within)) || chosen->cut()) {
      chosen->helpers.fetch_sub(1, std::memory_order_release);
      return nullptr;
    }
    return chosen;
  }

 private:
  // A move left, and no more threads on it than moves searched there and
  // not refuting it: the more have failed low, the surer the node needs
  // every move searched. On 22-25 empties at 8 threads, 5% fewer nodes
  // than any number of helpers.
  static bool joinable(const SplitPoint& sp) {
    return sp.next.load(std::memory_order_relaxed) < sp.n.load(std::memory_order_relaxed) &&
           (sp.wide.load(std::memory_order_relaxed) ||
            sp.helpers.load(std::memory_order_relaxed) < sp.done.load(std::memory_order_relaxed));
  }

  // Read before joining, a parent may be stale (the slots are reused), but
  // it is always a split point or null; the walk is bounded, and repeated
  // once joined, when the chain holds still.
  static bool below(const SplitPoint* sp, const SplitPoint* within) {
    const SplitPoint* p = sp->parent.load(std::memory_order_relaxed);
    for (int k = 0; p && k < SplitStack::DEPTH; ++k) {
      if (p == within) return true;
      p = p->parent.load(std::memory_order_relaxed);
    }
    return false;
  }

  std::vector<SplitStack*> stacks_;
};

namespace {

// Below this many empties a node's moves are not shared out: the subtree
// is too small to pay for the split (10 to 16 took about as many nodes).
constexpr int SPLIT_EMPTIES = 12;
// Moves searched at a node before the rest are shared out, the table's
// move counted. At 24 empties on 8 threads, one took 1.85 times the nodes
// of one thread, two 1.5 times, three 1.27 times but left threads waiting.
// Three in the top four plies (22 and 23 empties on 8 threads: 1.22 times
// the nodes against 1.46) took as many nodes as two once the guess and the
// root were shared out (24 to 28 empties on 8 threads), while the threads
// waited twice as long, each top node searched alone for longer: at 26 and
// 27 empties 5 to 6% more time. One everywhere left nearly no thread
// waiting, for 1 to 3% more nodes and no time seen.
constexpr int SPLIT_AFTER = 2;
// The score's guess shares its nodes out like the exact search, from this
// many plies left and after this many children (on its first line, whose
// nodes are searched on the full window and never cut, after the first).
// At 24 and 26 empties on 15 threads of the shared machine it took 0.53 to
// 0.65 s against 1.24 to 1.34 s with only the first line shared, for 1.2 to
// 1.3 times its nodes; after one child 0.68 to 1.14 s (1.5 times the nodes),
// after three as long as after two; from 3, 5, 6 or 7 plies about as long.
constexpr int GUESS_SPLIT_DEPTH = 4;
constexpr int GUESS_SPLIT_AFTER = 2;

// The guess leaves the move it found best (the one that raised its alpha)
// at its nodes with this many plies left or more in the table, without a
// bound, for the exact search to try first; stored as of 0 empties, any
// exact entry replaces it. On one thread: the benchmark set 53.5 M nodes to
// 49.0 M (from 7 plies 49.1 M, 6 49.7 M, 4 51.4 M, 2 55.7 M, 1 78.9 M: near
// its leaves the guess orders worse than the solver), 25 and 26 empties of
// the hard set 27% and 8% fewer; on 7 threads at 26 and 27 empties 7 to 8%
// fewer.
constexpr int GUESS_STORE_DEPTH = 8;
inline void remember_guess(Table* table, Mask own, Mask opp, int square, int depth) {
  if (table && depth >= GUESS_STORE_DEPTH) table->store(own, opp, -SCORE_MAX, SCORE_MAX, square, 0);
}

// The order of a few squares for the unrolled solvers: odd quadrants first.
inline int parity_order(Mask empty, std::array<int, 4>& squares) {
  const Mask odd = odd_empties(empty);
  int n = 0;
  for (Mask set = empty & odd; set; set &= set - 1) squares[n++] = std::countr_zero(set);
  for (Mask set = empty & ~odd; set; set &= set - 1) squares[n++] = std::countr_zero(set);
  return n;
}

}  // namespace

class Searcher {
 public:
  std::uint64_t nodes = 0;

  void start(Table* table, const Pool* pool, const std::atomic<bool>* stop,
             const eval::Weights* weights) {
    nodes = 0;
    weights_ = weights;
    table_ = table;
    pool_ = pool;
    stop_ = stop;
    split_ = nullptr;
    depth_ = 0;
    stack_.top.store(0, std::memory_order_relaxed);
  }

  SplitStack* split_stack() { return &stack_; }

  int search(Mask own, Mask opp, int alpha, int beta, int empties) {
    assert((own & opp) == 0);
    assert(-SCORE_MAX <= alpha && alpha < beta && beta <= SCORE_MAX);
    assert(empties == 64 - std::popcount(own | opp));
    const Mask empty = ~(own | opp);
    switch (empties) {
      case 0:
        ++nodes;
        return final_score(own, opp);
      case 1:
        return last1(own, opp, std::countr_zero(empty));
      case 2:
        return last2(own, opp, alpha, beta, std::countr_zero(empty),
                     std::countr_zero(empty & (empty - 1)));
      case 3:
      case 4: {
        std::array<int, 4> x;
        parity_order(empty, x);
        if (empties == 3) return last3(own, opp, alpha, beta, x[0], x[1], x[2]);
        return last4(own, opp, alpha, beta, x);
      }
      default:
        if (empties <= SHALLOW_EMPTIES) return shallow(own, opp, alpha, beta, empties, false);
        return deep(own, opp, alpha, beta, empties, false);
    }
  }

  // Root moves in the order the deep search would try them at as many
  // empties (the shallow searches of the order included: 9% fewer nodes on
  // the benchmark set than the counts alone).
  int ordered_moves(Mask own, Mask opp, std::array<int, 32>& squares) {
    std::array<Move, 32> moves;
    const int n = order_moves(own, opp, 0, moves, 64 - std::popcount(own | opp));
    for (int i = 0; i < n; ++i) squares[i] = moves[i].square;
    return n;
  }

  // Whether this thread shares its work with others.
  bool shared() const { return pool_ != nullptr; }

  // The root's moves order[from..n) shared out as an inner node's are once
  // its first moves are searched; `alpha`, `best` and `best_move` (a square)
  // come back as the search left them.
  void split_root(Mask own, Mask opp, int empties, int& alpha, int beta, int& best, int& best_move,
                  const std::array<int, 32>& order, int from, int n) {
    std::array<Move, 32> moves;
    for (int i = from; i < n; ++i)
      moves[std::size_t(i)] = {order[i], 0, bits::flips(order[i], own, opp)};
    split(own, opp, empties, alpha, beta, best, best_move, moves, from, n);
  }

  // The score's guess on the threads of the solve: Guess::root's value and
  // move, the root's moves reordered alike; only the nodes differ. Its
  // nodes are shared out at split points as the exact search's are, to
  // the same helper threads (before, each node of its first line started
  // threads of its own, and only that line was shared).
  int guess_root(Mask own, Mask opp, int depth, std::array<int, 32>& order, int n) {
    ++nodes;
    std::array<GuessChild, 32> children{};
    for (int i = 0; i < n; ++i) {
      const Mask f = bits::flips(order[i], own, opp);
      children[std::size_t(i)] = {opp & ~f, own | f | bit(order[i]), 0, order[i]};
    }
    int best = -guess_search(children[0].own, children[0].opp, depth - 1, -PROBE_MAX, PROBE_MAX);
    int at = 0;
    if (n > 1) {
      SplitPoint& sp =
          new_split(own, opp, 64 - std::popcount(own | opp), best, PROBE_MAX, best, 0, 1, n);
      share_guess(sp, children, depth, true);
      best = sp.best;
      at = sp.best_move;
    }
    std::rotate(order.begin(), order.begin() + at, order.begin() + at + 1);
    return 2 * eval::scaled_to_discs(best / 2);
  }

  // A helper's turn at a split point it joined: its moves until none is
  // left, then the helper count goes down. Whatever ends the turn early
  // (a cutoff, a stop) the owner sees too.
  void help(SplitPoint* sp) {
    SplitPoint* const outer = split_;
    split_ = sp;
    try {
      share_moves(sp);
    } catch (...) {
    }
    split_ = outer;
    sp->helpers.fetch_sub(1, std::memory_order_release);
  }

 private:
  Table* table_ = nullptr;
  const Pool* pool_ = nullptr;  // null on one thread
  const std::atomic<bool>* stop_ = nullptr;
  const eval::Weights* weights_ = nullptr;  // the pattern evaluation's, or null
  SplitPoint* split_ = nullptr;             // the split point this thread works under
  SplitStack stack_;                        // the split points this thread owns
  int depth_ = 0;                           // how many of them are open

  // Guess::search, its nodes shared out among the threads.
  int guess_search(Mask own, Mask opp, int depth, int alpha, int beta) {
    ++nodes;
    check_stop();
    const Mask empty = ~(own | opp);
    Mask set = bits::legal_moves(own, opp, empty);
    if (!set) {
      if (!bits::legal_moves(opp, own, empty)) return final_score(own, opp) * eval::SCALE;
      return -guess_search(opp, own, depth, -beta, -alpha);
    }
    if (depth == 0) return eval::evaluate_scaled(*weights_, own, opp);
    std::array<GuessChild, 32> children;
    const int n = expand(*weights_, own, opp, set, depth, children);
    const int alpha0 = alpha;
    int best = -PROBE_MAX, best_i = 0;
    for (int i = 0; i < n; ++i) {
      const bool first_line = beta >= PROBE_MAX;
      if (pool_ && i >= (first_line ? 1 : GUESS_SPLIT_AFTER) && depth >= GUESS_SPLIT_DEPTH &&
          n - i >= 2 && depth_ < SplitStack::DEPTH) {
        SplitPoint& sp =
            new_split(own, opp, 64 - std::popcount(own | opp), alpha, beta, best, best_i, i, n);
        share_guess(sp, children, depth, false);
        best = sp.best;
        best_i = sp.best_move;
        break;
      }
      const int v = -guess_search(children[i].own, children[i].opp, depth - 1, -beta, -alpha);
      if (v > best) {
        best = v;
        best_i = i;
        if (v > alpha) {
          alpha = v;
          if (v >= beta) break;
        }
      }
    }
    if (best > alpha0) remember_guess(table_, own, opp, children[best_i].square, depth);
    return best;
  }

  // Shares out a node of the guess whose first children are searched.
  void share_guess(SplitPoint& sp, const std::array<GuessChild, 32>& children, int depth,
                   bool ties_to_earlier) {
    sp.children = children.data();
    sp.depth = depth;
    sp.ties_to_earlier = ties_to_earlier;
    // On the first line nothing can cut: every child is searched, and any
    // number of threads may take them.
    sp.wide.store(sp.beta >= PROBE_MAX, std::memory_order_relaxed);
    run_split(sp);
  }

  void check_stop() const {
    if (stop_ && stop_->load(std::memory_order_relaxed)) throw Stopped{};
    if (split_ && split_->cut()) throw Cutoff{};
  }

  void share_moves(SplitPoint* sp) {
    if (sp->depth > 0) {
      share_children(sp);
    } else {
      share_exact(sp);
    }
  }

  // The children of a split point of the guess, taken one at a time by
  // every thread there, each on the window of the moment.
  void share_children(SplitPoint* sp) {
    for (int i; !sp->cutoff.load(std::memory_order_relaxed) &&
                (i = sp->next.fetch_add(1, std::memory_order_relaxed)) < sp->n;) {
      const GuessChild& c = sp->children[i];
      int alpha;
      {
        const std::lock_guard<std::mutex> lock(sp->mutex);
        // One unit lower before the best so far: a tie there is exact and
        // goes to the earlier child, as on one thread.
        alpha = sp->ties_to_earlier && i < sp->best_move ? sp->alpha - 1 : sp->alpha;
      }
      if (alpha >= sp->beta) return;
      const int v = -guess_search(c.own, c.opp, sp->depth - 1, -sp->beta, -alpha);
      sp->done.fetch_add(1, std::memory_order_relaxed);
      const std::lock_guard<std::mutex> lock(sp->mutex);
      if (v > sp->best || (sp->ties_to_earlier && v == sp->best && i < sp->best_move)) {
        sp->best = v;
        sp->best_move = i;
        if (v > sp->alpha) {
          sp->alpha = v;
          if (v >= sp->beta) sp->cutoff = true;
        }
      }
    }
  }

  // The moves of a split point, taken one at a time by every thread there,
  // each on a null window at the split point's alpha of the moment.
  void share_exact(SplitPoint* sp) {
    const int empties = sp->empties.load(std::memory_order_relaxed);
    for (int i; !sp->cutoff.load(std::memory_order_relaxed) &&
                (i = sp->next.fetch_add(1, std::memory_order_relaxed)) < sp->n;) {
      const Move& m = sp->moves[i];
      const Mask next_own = sp->opp & ~m.flipped;
      const Mask next_opp = sp->own | m.flipped | bit(m.square);
      int alpha;
      {
        const std::lock_guard<std::mutex> lock(sp->mutex);
        alpha = sp->alpha;
      }
      if (alpha >= sp->beta) return;  // refuted since the last look
      int v = -search(next_own, next_opp, -alpha - 1, -alpha, empties - 1);
      if (v > alpha && v < sp->beta) {
        v = -search(next_own, next_opp, -sp->beta, -alpha, empties - 1);
      }
      sp->done.fetch_add(1, std::memory_order_relaxed);
      const std::lock_guard<std::mutex> lock(sp->mutex);
      if (v > sp->best) {
        sp->best = v;
        sp->best_move = m.square;
        if (v > sp->alpha) {
          sp->alpha = v;
          if (v >= sp->beta) sp->cutoff = true;
        }
      }
    }
  }

  // Shares out moves[from..n) of a node whose first moves did not refute
  // the window, and waits for the helpers, working below it meanwhile.
  void split(Mask own, Mask opp, int empties, int& alpha, int beta, int& best, int& best_move,
             const std::array<Move, 32>& moves, int from, int n) {
    SplitPoint& sp = new_split(own, opp, empties, alpha, beta, best, best_move, from, n);
    sp.moves = moves.data();
    sp.depth = 0;
    run_split(sp);
    alpha = sp.alpha;
    best = sp.best;
    best_move = sp.best_move;
  }

  // This thread's next split point, its fields but the moves set.
  SplitPoint& new_split(Mask own, Mask opp, int empties, int alpha, int beta, int best,
                        int best_move, int from, int n) {
    // No helper is left on a slot above the top: its owner waited for them.
    SplitPoint& sp = stack_.points[std::size_t(depth_)];
    sp.own = own;
    sp.opp = opp;
    sp.beta = beta;
    sp.alpha = alpha;
    sp.best = best;
    sp.best_move = best_move;
    sp.ties_to_earlier = false;
    sp.wide.store(false, std::memory_order_relaxed);
    sp.parent.store(split_, std::memory_order_relaxed);
    sp.empties.store(empties, std::memory_order_relaxed);
    sp.n.store(n, std::memory_order_relaxed);
    sp.next.store(from, std::memory_order_relaxed);
    sp.done.store(from, std::memory_order_relaxed);
    sp.cutoff.store(false, std::memory_order_relaxed);
    return sp;
  }

  // Opens `sp` to the other threads, takes its moves with them, and waits
  // for its helpers, working below it meanwhile; its result is left in it.
  void run_split(SplitPoint& sp) {
    stack_.top.store(++depth_, std::memory_order_release);
    sp.open.store(true);
    SplitPoint* const outer = split_;
    split_ = &sp;
    std::exception_ptr error;
    try {
      share_moves(&sp);
    } catch (const Cutoff&) {
      // This split point's own cutoff ends the loop like a refutation; one
      // above it is passed on.
      if (!sp.cutoff.load() || (outer && outer->cut())) error = std::current_exception();
    } catch (...) {
      error = std::current_exception();
    }
    if (error) sp.cutoff = true;
    sp.open.store(false);
    while (sp.helpers.load() > 0) {
      if (SplitPoint* below = pool_->join(&sp)) {
        help(below);
      } else {
        std::this_thread::yield();
      }
    }
    stack_.top.store(--depth_, std::memory_order_release);
    split_ = outer;
    if (error) std::rethrow_exception(error);
    // A helper drops its move when a split point above this one is cut or
    // the solve stops: what is gathered here then misses moves, and stored
    // as this node's bound it would be wrong in later searches.
    check_stop();
  }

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

  // Three empty squares, in parity order, the pass written out: no masks to
  // walk and no move list.
  int last3(Mask own, Mask opp, int alpha, int beta, int x1, int x2, int x3) {
    ++nodes;
    if (const int upper = stability_bound(own, opp, alpha); upper < beta) {
      if (upper <= alpha) return upper;
      beta = upper;
    }
    int best = -SCORE_MAX - 1;
    const auto mine = [&](int x, int y, int z) {
      if (!(NEIGHBOURS[x] & opp)) return false;
      const Mask f = bits::flips(x, own, opp);
      if (!f) return false;
      const int v = -last2(opp & ~f, own | f | bit(x), -beta, -alpha, y, z);
      if (v > best) {
        best = v;
        if (v >= beta) return true;
        alpha = std::max(alpha, v);
      }
      return false;
    };
    if (mine(x1, x2, x3) || mine(x2, x1, x3) || mine(x3, x1, x2)) return best;
    if (best > -SCORE_MAX - 1) return best;

    ++nodes;
    int worst = SCORE_MAX + 1;
    const auto theirs = [&](int x, int y, int z) {
      if (!(NEIGHBOURS[x] & own)) return false;
      const Mask f = bits::flips(x, opp, own);
      if (!f) return false;
      const int v = last2(own & ~f, opp | f | bit(x), alpha, beta, y, z);
      if (v < worst) {
        worst = v;
        if (v <= alpha) return true;
        beta = std::min(beta, v);
      }
      return false;
    };
    if (theirs(x1, x2, x3) || theirs(x2, x1, x3) || theirs(x3, x1, x2)) return worst;
    if (worst < SCORE_MAX + 1) return worst;
    return final_score(own, opp);
  }

  // Four empty squares, in parity order; the children keep that order.
  int last4(Mask own, Mask opp, int alpha, int beta, const std::array<int, 4>& x) {
    ++nodes;
    if (const int upper = stability_bound(own, opp, alpha); upper < beta) {
      if (upper <= alpha) return upper;
      beta = upper;
    }
    int best = -SCORE_MAX - 1;
    const auto mine = [&](int a, int b, int c, int d) {
      if (!(NEIGHBOURS[a] & opp)) return false;
      const Mask f = bits::flips(a, own, opp);
      if (!f) return false;
      const int v = -last3(opp & ~f, own | f | bit(a), -beta, -alpha, b, c, d);
      if (v > best) {
        best = v;
        if (v >= beta) return true;
        alpha = std::max(alpha, v);
      }
      return false;
    };
    if (mine(x[0], x[1], x[2], x[3]) || mine(x[1], x[0], x[2], x[3]) ||
        mine(x[2], x[0], x[1], x[3]) || mine(x[3], x[0], x[1], x[2])) {
      return best;
    }
    if (best > -SCORE_MAX - 1) return best;

    ++nodes;
    int worst = SCORE_MAX + 1;
    const auto theirs = [&](int a, int b, int c, int d) {
      if (!(NEIGHBOURS[a] & own)) return false;
      const Mask f = bits::flips(a, opp, own);
      if (!f) return false;
      const int v = last3(own & ~f, opp | f | bit(a), alpha, beta, b, c, d);
      if (v < worst) {
        worst = v;
        if (v <= alpha) return true;
        beta = std::min(beta, v);
      }
      return false;
    };
    if (theirs(x[0], x[1], x[2], x[3]) || theirs(x[1], x[0], x[2], x[3]) ||
        theirs(x[2], x[0], x[1], x[3]) || theirs(x[3], x[0], x[1], x[2])) {
      return worst;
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
    if (const int upper = stability_bound(own, opp, alpha); upper < beta) {
      if (upper <= alpha) return upper;
      beta = upper;
    }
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
        const int v = -search(opp & ~f, own | f | bit(square), -beta, -alpha, empties - 1);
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

  // A rough value of a position for ordering moves, from the side to move:
  // mobility, potential mobility (empty squares next to the opponent) and
  // corners. On the benchmark set the weights 4, 4 and 2 took 8% fewer
  // nodes than mobility alone; heavier corners (8 to 40) took more.
  static int rough(Mask own, Mask opp) {
    const Mask empty = ~(own | opp);
    const int mobility = std::popcount(bits::legal_moves(own, opp, empty)) -
                         std::popcount(bits::legal_moves(opp, own, empty));
    const int potential =
        std::popcount(empty & neighbours(opp)) - std::popcount(empty & neighbours(own));
    const int corners = std::popcount(own & CORNERS) - std::popcount(opp & CORNERS);
    return 4 * mobility + 4 * potential + 2 * corners;
  }

  // A shallow alpha-beta search on the rough value, without table.
  int probe(Mask own, Mask opp, int depth, int alpha, int beta) {
    if (depth == 0) return rough(own, opp);
    const Mask empty = ~(own | opp);
    Mask set = bits::legal_moves(own, opp, empty);
    if (!set) {
      if (!bits::legal_moves(opp, own, empty)) return final_score(own, opp) * 64;
      return -probe(opp, own, depth - 1, -beta, -alpha);
    }
    int best = -PROBE_MAX;
    for (; set; set &= set - 1) {
      const int sq = std::countr_zero(set);
      const Mask f = bits::flips(sq, own, opp);
      const int v = -probe(opp & ~f, own | f | bit(sq), depth - 1, -beta, -alpha);
      if (v > best) {
        best = v;
        if (v > alpha) {
          alpha = v;
          if (v >= beta) break;
        }
      }
    }
    return best;
  }

  // The pattern evaluation of a leaf, in 1/SCALE discs, through a pass;
  // both sides' moves are found once, for the pass and the evaluation.
  int eval_leaf(Mask own, Mask opp) const {
    const bits::MaskPair moves = eval::detail::both_moves(own, opp);
    if (moves[0] | moves[1]) return eval::evaluate_scaled(*weights_, own, opp, moves);
    return final_score(own, opp) * eval::SCALE;
  }

  // The value after the best reply of the side to move, whose moves are
  // `replies`, on the pattern evaluation.
  int eval_reply(Mask own, Mask opp, Mask replies) const {
    if (!replies) {
      const Mask empty = ~(own | opp);
      const Mask theirs = bits::legal_moves(opp, own, empty);
      if (!theirs) return final_score(own, opp) * eval::SCALE;
      return -eval_reply(opp, own, theirs);
    }
    int best = -PROBE_MAX;
    for (Mask set = replies; set; set &= set - 1) {
      const int sq = std::countr_zero(set);
      const Mask f = bits::flips(sq, own, opp);
      best = std::max(best, -eval_leaf(opp & ~f, own | f | bit(sq)));
    }
    return best;
  }

  // Sorts the moves but `exclude` best first: fewest replies for the
  // opponent (fastest first), then corners and odd quadrants.
  int order_moves(Mask own, Mask opp, Mask exclude, std::array<Move, 32>& out, int empties = 0) {
    const Mask empty = ~(own | opp);
    const Mask moves = bits::legal_moves(own, opp, empty) & ~exclude;
    // A lone move needs no key.
    if (std::has_single_bit(moves)) {
      const int square = std::countr_zero(moves);
      out[0] = {square, 0, bits::flips(square, own, opp)};
      return 1;
    }
    const Mask odd = odd_empties(empty);
    int n = 0;
    for (Mask set = moves; set; set &= set - 1) {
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
        // High in the tree, a two-ply search on the rough value adds what
        // the reply count misses: 39% fewer nodes on the benchmark set than
        // the counts alone (from 10 empties up: as many nodes, more time;
        // from 16: 20% more nodes; three plies: as many nodes, more time).
        // With the pattern evaluation, its value after the opponent's best
        // reply in place of that from 13 empties up: 122 M nodes on the set
        // to 81 M, in less time (from 12 or 11: 79 and 75 M, in more time;
        // from 16: 92 M; beside the rough search: 89 M at 16, in more time;
        // the static value of the move alone, 107 M; the static value at
        // 13 and the look from 14 up, 1.5% more nodes than from 13).
        if (weights_ && empties >= EVAL_ORDER_EMPTIES) {
          key -= 4 * eval_reply(opp & ~f, own | f | b, replies) / eval::SCALE;
        } else if (!weights_ && empties >= SEARCH_ORDER_EMPTIES) {
          key -= 4 * probe(opp & ~f, own | f | b, 2, -PROBE_MAX, PROBE_MAX);
        }
      }
      // The child's bucket is fetched while the other keys are worked out:
      // the enhanced transposition cutoff and the child's own probe find it
      // in the cache (on the benchmark set, 7% less time).
      if (empties - 1 > SHALLOW_EMPTIES) table_->prefetch(opp & ~f, own | f | b);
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

  int deep(Mask own, Mask opp, int alpha, int beta, int empties, bool passed) {
    assert((own & opp) == 0);
    assert(-SCORE_MAX <= alpha && alpha < beta && beta <= SCORE_MAX);
    assert(empties == 64 - std::popcount(own | opp) && empties > SHALLOW_EMPTIES);
    ++nodes;
    check_stop();

    // Step 0. The opponent's stable discs bound the score from above. They
    // can cut only if the opponent has discs enough: the bar rises with the
    // empties (about 8 at 8 empties, 26 at 16 on the benchmark sets). Bars
    // of 2 * empties - 8 or empties + 4 cut no node fewer and saved no
    // measurable time over alpha >= 0, this one neither: it is the one
    // that can never miss a cut.
    if (const int upper = stability_bound(own, opp, alpha); upper < beta) {
      if (upper <= alpha) return upper;
      beta = upper;
    }

    // Step 1. The table: a bound may settle the node or narrow the window.
    int hash_move = 64;
    Data e;
    if (table_->probe(own, opp, e)) {
      if (e.lower >= beta) return e.lower;
      if (e.upper <= alpha) return e.upper;
      if (e.lower == e.upper) return e.lower;
      alpha = std::max(alpha, int(e.lower));
      beta = std::min(beta, int(e.upper));
      hash_move = e.move;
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
      if (best >= beta) return store(own, opp, alpha0, beta, best, best_move, empties);
      alpha = std::max(alpha, best);
    }

    // Step 3. The other moves, or a pass, or the end of the game.
    std::array<Move, 32> moves;
    const int n = order_moves(own, opp, tried, moves, empties);
    if (n == 0 && !tried) {
      if (passed) return final_score(own, opp);
      return -deep(opp, own, -beta, -alpha, empties, true);
    }

    // Step 4. Enhanced transposition cutoff: a child whose stored upper
    // bound already refutes the window settles the node without a search.
    if (empties >= ETC_EMPTIES) {
      for (int i = 0; i < n; ++i) {
        Data c;
        if (table_->probe(opp & ~moves[i].flipped, own | moves[i].flipped | bit(moves[i].square),
                          c) &&
            -c.upper >= beta) {
          return -c.upper;
        }
      }
    }

    // Step 5. Principal variation search: the first move on the full
    // window, the others on a null window, searched again if they beat it.
    // Once the first moves are searched, the rest may be shared out with
    // threads waiting for work.
    for (int i = 0; i < n; ++i) {
      if (pool_ && empties >= SPLIT_EMPTIES && n - i >= 2 && depth_ < SplitStack::DEPTH &&
          i + (tried ? 1 : 0) >= SPLIT_AFTER) {
        split(own, opp, empties, alpha, beta, best, best_move, moves, i, n);
        break;
      }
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
    return store(own, opp, alpha0, beta, best, best_move, empties);
  }

  // Step 6. Store: a fail-low is an upper bound, a fail-high a lower one.
  int store(Mask own, Mask opp, int alpha, int beta, int best, int best_move, int empties) {
    table_->store(own, opp, best > alpha ? best : -SCORE_MAX, best < beta ? best : SCORE_MAX,
                  best_move, empties);
    return best;
  }
};

namespace {

// The score's guess: a short alpha-beta search on the pattern evaluation,
// without table, in 1/SCALE discs, on the root's empties less
// GUESS_SHALLOWER plies (at most GUESS_DEPTH_MAX). Children are tried in
// the order of their static values from two plies up. Empties less 12 took
// 122 M nodes on the benchmark set, less 14 125 M, less 10 125 M (the
// guess's own nodes counted: at 22 empties, about 140 thousand).
constexpr int GUESS_SHALLOWER = 12;
constexpr int GUESS_DEPTH_MAX = 12;

class Guess {
 public:
  Guess(const eval::Weights& weights, const std::atomic<bool>* stop, Table* table)
      : w_(weights), stop_(stop), table_(table) {}
  std::uint64_t nodes = 0;

  // The root moves `order[0..n)` searched to `depth`; the best is moved to
  // the front. Returns the value rounded to the nearest even score (every
  // final score is even).
  int root(Mask own, Mask opp, int depth, std::array<int, 32>& order, int n) {
    ++nodes;
    int best = -PROBE_MAX, at = 0;
    for (int i = 0; i < n; ++i) {
      const Mask f = bits::flips(order[i], own, opp);
      const int v = -search(opp & ~f, own | f | bit(order[i]), depth - 1, -PROBE_MAX, -best);
      if (v > best) {
        best = v;
        at = i;
      }
    }
    std::rotate(order.begin(), order.begin() + at, order.begin() + at + 1);
    return 2 * eval::scaled_to_discs(best / 2);
  }

  int search(Mask own, Mask opp, int depth, int alpha, int beta) {
    if ((++nodes & 1023) == 0 && stop_ && stop_->load(std::memory_order_relaxed)) throw Stopped{};
    const Mask empty = ~(own | opp);
    Mask set = bits::legal_moves(own, opp, empty);
    if (!set) {
      if (!bits::legal_moves(opp, own, empty)) return final_score(own, opp) * eval::SCALE;
      return -search(opp, own, depth, -beta, -alpha);
    }
    if (depth == 0) return eval::evaluate_scaled(w_, own, opp);
    std::array<GuessChild, 32> children;
    const int n = expand(w_, own, opp, set, depth, children);
    const int alpha0 = alpha;
    int best = -PROBE_MAX, best_i = 0;
    for (int i = 0; i < n; ++i) {
      const int v = -search(children[i].own, children[i].opp, depth - 1, -beta, -alpha);
      if (v > best) {
        best = v;
        best_i = i;
        if (v > alpha) {
          alpha = v;
          if (v >= beta) break;
        }
      }
    }
    if (best > alpha0) remember_guess(table_, own, opp, children[best_i].square, depth);
    return best;
  }

 private:
  const eval::Weights& w_;
  const std::atomic<bool>* stop_;
  Table* table_;  // where the moves go, or null
};

// The guess at `empties` (above GUESS_SHALLOWER) on one thread, the root
// moves reordered.
int guess_score(const eval::Weights& weights, const std::atomic<bool>* stop, Table* table, Mask own,
                Mask opp, int empties, std::array<int, 32>& order, int n, std::uint64_t& nodes) {
  Guess g(weights, stop, table);
  const int score =
      g.root(own, opp, std::min(empties - GUESS_SHALLOWER, GUESS_DEPTH_MAX), order, n);
  nodes = g.nodes;
  return score;
}

// The same on the threads of `s`'s solve, each a helper of the others.
int guess_shared(Searcher& s, Mask own, Mask opp, int empties, std::array<int, 32>& order, int n) {
  return s.guess_root(own, opp, std::min(empties - GUESS_SHALLOWER, GUESS_DEPTH_MAX), order, n);
}

// A position without a move: a pass, or the end of the game. The score goes
// through the pass and there is no move to name.
Solution solve_without_move(Searcher& s, Mask own, Mask opp, int empties) {
  Solution out;
  if (bits::legal_moves(opp, own, ~(own | opp)) == 0) {
    out.score = final_score(own, opp);
  } else {
    out.score = -s.search(opp, own, -SCORE_MAX, SCORE_MAX, empties);
  }
  return out;
}

struct Child {
  Mask own, opp;
};

Child play(Mask own, Mask opp, int square) {
  const Mask f = bits::flips(square, own, opp);
  return {opp & ~f, own | f | bit(square)};
}

// Visits the root moves in order.
template <typename Visit>
void each_root_move(Mask own, Mask opp, const std::array<int, 32>& order, int n, Visit&& visit) {
  for (int i = 0; i < n; ++i) visit(order[i], play(own, opp, order[i]));
}

// The root on (alpha, beta): the first move on the window, the others on a
// null window, searched again if they beat it. Fail-soft; the move that
// gave the value goes to the front of `order`. On several threads, the
// moves after the first ROOT_SPLIT_AFTER are shared out: searched one after
// another, each started alone at the top of its tree, and on 15 threads at
// 26 empties the last window's root moves after the third kept 7 threads
// busy on average for 1.0 to 1.1 s; shared, 11 for 0.6 to 0.7 s. After the
// second rather than the third, with two moves first in the top plies too:
// as many nodes at 24 to 28 empties on 8 threads and 1.5 to 3% less time;
// after the first, as fast within the noise.
constexpr int ROOT_SPLIT_AFTER = 2;

int search_root(Searcher& s, Mask own, Mask opp, int empties, std::array<int, 32>& order, int n,
                int alpha, int beta) {
  int best = -SCORE_MAX - 1;
  int at = 0;
  for (int i = 0; i < n; ++i) {
    if (i >= ROOT_SPLIT_AFTER && n - i >= 2 && s.shared()) {
      int best_move = order[at];
      s.split_root(own, opp, empties, alpha, beta, best, best_move, order, i, n);
      at = int(std::find(order.begin(), order.begin() + n, best_move) - order.begin());
      break;
    }
    const Child c = play(own, opp, order[i]);
    int v;
    if (i == 0) {
      v = -s.search(c.own, c.opp, -beta, -alpha, empties - 1);
    } else {
      v = -s.search(c.own, c.opp, -alpha - 1, -alpha, empties - 1);
      if (v > alpha && v < beta) v = -s.search(c.own, c.opp, -beta, -alpha, empties - 1);
    }
    if (v > best) {
      best = v;
      at = i;
      if (v > alpha) {
        alpha = v;
        if (v >= beta) break;
      }
    }
  }
  std::rotate(order.begin(), order.begin() + at, order.begin() + at + 1);
  return best;
}

// The score, proved by windows holding one score each, the first at
// `guess`: every final score is even, so (g - 1, g + 1) prunes like a null
// window, and its result is the score or a bound on it. A failed window
// moves to the bound it gave (fail-soft: often more than one step). From a
// guess of 0 this took 18% fewer nodes on the benchmark set than the first
// move on the full window; from the exact score, 34%. With `all_best`,
// every other move is then tested for reaching the score.
//
// With `leap` (on several threads), a failed window that did not turn back
// from the last one moves `leap` past its bound: the bound is then already
// proved, and the window beyond it either holds the score or fails back to
// that bound, which ends the proof as the window at the bound would have.
// At 27 empties of the hard set (guess -4, score +6) this took four windows
// instead of six and 11 to 15% fewer nodes on 15 threads; at one thread it
// took 2% more nodes on the benchmark set, so there the windows stay.
constexpr int THREADS_LEAP = 2;
Solution solve_best(Searcher& s, Mask own, Mask opp, int empties, std::array<int, 32> order, int n,
                    int guess, bool all_best, int leap) {
  int lower = -SCORE_MAX, upper = SCORE_MAX;
  int best = order[0];  // when nothing beats -64, every move is -64
  int last = 0;         // the direction of the last failed window
  for (int g = guess; lower < upper;) {
    g = std::clamp(g, lower, upper);
    const int alpha = std::max(g - 1, -SCORE_MAX), beta = std::min(g + 1, SCORE_MAX);
    const int v = search_root(s, own, opp, empties, order, n, alpha, beta);
    int dir;
    if (v <= alpha) {
      upper = g = v;
      dir = -1;
    } else {
      lower = g = v;
      best = order[0];
      if (v < beta) upper = v;
      dir = 1;
    }
    if (last != -dir) g += dir * leap;
    last = dir;
  }
  Solution out;
  out.score = lower;
  out.best.assign(1, best);
  if (all_best) {
    for (int i = 0; i < n; ++i) {
      if (order[i] == best) continue;
      const Child c = play(own, opp, order[i]);
      // Nothing is below -64: then every move reaches the score.
      if (out.score == -SCORE_MAX ||
          -s.search(c.own, c.opp, -out.score, -out.score + 1, empties - 1) >= out.score) {
        out.best.push_back(order[i]);
      }
    }
    std::sort(out.best.begin(), out.best.end());
  }
  return out;
}

// Every root move on the full window, in the search's order; the table
// carries what one move's search learnt to the next.
Solution solve_every_move(Searcher& s, Mask own, Mask opp, int empties,
                          const std::array<int, 32>& order, int n) {
  Solution out;
  each_root_move(own, opp, order, n, [&](int square, const Child& c) {
    out.moves.push_back({square, -s.search(c.own, c.opp, -SCORE_MAX, SCORE_MAX, empties - 1)});
  });
  std::sort(out.moves.begin(), out.moves.end(),
            [](const MoveScore& a, const MoveScore& b) { return a.square < b.square; });
  out.score = -SCORE_MAX - 1;
  for (const MoveScore& m : out.moves) out.score = std::max(out.score, m.score);
  for (const MoveScore& m : out.moves) {
    if (m.score == out.score) out.best.push_back(m.square);
  }
  return out;
}

// Runs `work` on the calling thread with `threads - 1` helpers waiting for
// split points to join. A thread that cannot be started stops the ones
// already running, and the failure is thrown once they are joined.
template <typename Work>
auto on_threads(std::vector<std::unique_ptr<Searcher>>& searchers, int threads, const Pool& pool,
                Work&& work) {
  if (threads == 1) return work(*searchers[0]);
  std::atomic<bool> halt{false};
  std::vector<std::thread> helpers;
  const auto join = [&] {
    halt = true;
    for (std::thread& t : helpers) t.join();
    helpers.clear();
  };
  std::invoke_result_t<Work, Searcher&> out;
  try {
    helpers.reserve(std::size_t(threads - 1));
    for (int w = 1; w < threads; ++w) {
      Searcher& s = *searchers[std::size_t(w)];
      helpers.emplace_back([&s, &pool, &halt] {
        using Clock = std::chrono::steady_clock;
        Clock::time_point quiet_since{};
        for (bool quiet = false; !halt.load(std::memory_order_relaxed);) {
          if (SplitPoint* sp = pool.join(nullptr)) {
            s.help(sp);
            quiet = false;
            continue;
          }
          const Clock::time_point now = Clock::now();
          if (!quiet) {
            quiet = true;
            quiet_since = now;
          }
          // Work comes back within a fraction of a millisecond in the
          // middle of a solve, and a thread asleep would miss it. Long
          // without any (a small solve, or its last moves), it sleeps, so
          // as not to take a core from the other threads of the machine.
          if (now - quiet_since < std::chrono::milliseconds(2)) {
            std::this_thread::yield();
          } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
        }
      });
    }
    out = work(*searchers[0]);
  } catch (...) {
    join();
    throw;
  }
  join();
  return out;
}

}  // namespace

Guessed guess(Mask own, Mask opp, const eval::Weights& weights, int threads,
              const std::atomic<bool>* stop) {
  if (threads < 1 || threads > MAX_THREADS) {
    throw std::invalid_argument("threads must be from 1 to " + std::to_string(MAX_THREADS));
  }
  const int empties = 64 - std::popcount(own | opp);
  // The move order prefetches the children's table entries: a small table.
  Table table(1);
  std::vector<std::unique_ptr<Searcher>> searchers;
  std::vector<SplitStack*> stacks;
  for (int w = 0; w < threads; ++w) {
    searchers.push_back(std::make_unique<Searcher>());
    if (threads > 1) stacks.push_back(searchers.back()->split_stack());
  }
  const Pool pool(std::move(stacks));
  for (auto& s : searchers) s->start(&table, threads > 1 ? &pool : nullptr, stop, &weights);
  std::array<int, 32> order;
  const int n = searchers[0]->ordered_moves(own, opp, order);
  Guessed out;
  if (n == 0 || empties <= GUESS_SHALLOWER) return out;
  if (threads == 1) {
    out.score = guess_score(weights, stop, nullptr, own, opp, empties, order, n, out.nodes);
  } else {
    searchers[0]->nodes = 0;  // the move order's count is not the guess's
    out.score = on_threads(searchers, threads, pool, [&](Searcher& s) {
      return guess_shared(s, own, opp, empties, order, n);
    });
    for (auto& s : searchers) out.nodes += s->nodes;
  }
  out.move = order[0];
  return out;
}

Solver::Solver() = default;
Solver::~Solver() = default;

void Solver::prepare(int empties, const Options& options) {
  if (options.threads < 1 || options.threads > MAX_THREADS) {
    throw std::invalid_argument("threads must be from 1 to " + std::to_string(MAX_THREADS));
  }
  if (options.table_mb < 1 || options.table_mb > MAX_TABLE_MB) {
    throw std::invalid_argument("the table size must be from 1 to " + std::to_string(MAX_TABLE_MB) +
                                " MB");
  }
  if (empties > SHALLOW_EMPTIES && (!table_ || table_->megabytes() != options.table_mb)) {
    table_.reset();  // the old one goes first: never both at once
    table_ = std::make_unique<Table>(options.table_mb);
  }
  if (table_) table_->new_generation();
  while (searchers_.size() < std::size_t(options.threads)) {
    searchers_.push_back(std::make_unique<Searcher>());
  }
}

Solution Solver::solve(Mask own, Mask opp, const Options& options) {
  assert((own & opp) == 0);
  const int empties = 64 - std::popcount(own | opp);
  prepare(empties, options);
  // Small solves end before a thread would start.
  const int threads = empties >= PARALLEL_EMPTIES ? options.threads : 1;
  std::vector<SplitStack*> stacks;
  for (int w = 0; w < threads && threads > 1; ++w) {
    stacks.push_back(searchers_[std::size_t(w)]->split_stack());
  }
  const Pool pool(std::move(stacks));
  for (int w = 0; w < threads; ++w) {
    searchers_[std::size_t(w)]->start(table_.get(), threads > 1 ? &pool : nullptr, options.stop,
                                      options.weights);
  }
  Searcher& main = *searchers_[0];
  Solution out;
  std::array<int, 32> order;
  std::uint64_t guess_nodes = 0;
  const int n = main.ordered_moves(own, opp, order);
  if (n == 0) {
    out = solve_without_move(main, own, opp, empties);
  } else if (options.mode == Mode::all_moves) {
    out = on_threads(searchers_, threads, pool,
                     [&](Searcher& s) { return solve_every_move(s, own, opp, empties, order, n); });
  } else {
    const bool guessed = options.weights && empties > GUESS_SHALLOWER;
    int guess = 0;
    if (guessed && threads == 1) {
      guess = guess_score(*options.weights, options.stop, table_.get(), own, opp, empties, order, n,
                          guess_nodes);
    }
    const bool all_best = options.mode == Mode::all_best;
    out = on_threads(searchers_, threads, pool, [&](Searcher& s) {
      // On several threads the guess is shared out among the same threads.
      if (guessed && threads > 1) guess = guess_shared(s, own, opp, empties, order, n);
      return solve_best(s, own, opp, empties, order, n, guess, all_best,
                        threads > 1 ? THREADS_LEAP : 0);
    });
  }
  out.nodes = 1 + guess_nodes;  // the root
  for (int w = 0; w < threads; ++w) out.nodes += searchers_[std::size_t(w)]->nodes;
  return out;
}

}  // namespace flankmind::endgame
