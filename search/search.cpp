#include "search/search.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "game/bitboard.h"
#include "game/zobrist.h"
#include "search/children.h"
#include "search/table.h"

namespace flankmind {

namespace {

// Process-wide, like the keys and the table (see search/state.h).
std::uint64_t g_nodes = 0;
InterruptCheck g_interrupt_check = nullptr;

constexpr double INF = std::numeric_limits<double>::infinity();

// Counts a node and runs the interrupt hook on entry, before the node
// changes anything, so an interrupt leaves only finished entries behind.
inline void enter_node() {
  if (++g_nodes % INTERRUPT_INTERVAL == 0 && g_interrupt_check) g_interrupt_check();
}

// Steps 7.4 and 7.5 for either side: a better value starts the tie list
// anew, an equal one joins it; then the mover's edge of the window moves.
template <typename Moves, typename Move>
inline void take_child(bool maximizing, double v, Move move, double& best, Moves& best_moves,
                       double& alpha, double& beta) {
  if (maximizing ? v > best : v < best) {
    best = v;
    best_moves.clear();
    best_moves.push_back(move);
  } else if (v == best) {
    best_moves.push_back(move);
  }
  if (maximizing) {
    alpha = std::max(alpha, v);
  } else {
    beta = std::min(beta, v);
  }
}

// The bitboard search, built once per instruction set (see "Variants").
using SearchBits = double (*)(bits::Mask own, bits::Mask opp, Side side, std::int32_t depth,
                              double alpha, double beta, PositionHash hash, int weights,
                              MoveList* root_moves);
SearchBits search_bits_of(SearchVariant variant);
double search_bits_v2(bits::Mask own, bits::Mask opp, Side side, std::int32_t depth, double alpha,
                      double beta, PositionHash hash, int weights, MoveList* root_moves);
// The baseline from the start (constant initialisation), the widest build the
// CPU runs once the library's initialisers have run.
SearchBits g_search_bits = &search_bits_v2;

}  // namespace

// --- Entry --------------------------------------------------------------------

std::uint64_t nodes_searched() { return g_nodes; }
void reset_nodes_searched() { g_nodes = 0; }
void set_interrupt_check(InterruptCheck check) { g_interrupt_check = check; }
void check_interrupt() {
  if (g_interrupt_check) g_interrupt_check();
}

SearchResult minimax(Board& board, Side side, std::int32_t depth, double alpha, double beta,
                     PositionHash hash) {
  if (side == 1 || side == 2) {
    const bits::BoardMasks masks = bits::board_masks(board);
    if (masks.ordinary()) {
      const bits::Mask own = side == 1 ? masks.one : masks.two;
      const bits::Mask opp = side == 1 ? masks.two : masks.one;
      SearchResult result{0.0, {}};
      result.value = g_search_bits(own, opp, side, depth, alpha, beta, hash,
                                   bits::weight_difference(masks.one, masks.two), &result.moves);
      return result;
    }
  }
  return minimax_general(board, side, depth, alpha, beta, hash);
}

// --- The bitboard search ------------------------------------------------------

namespace {

// The best moves of a bitboard node, as square indices.
struct SquareList {
  std::uint8_t squares[64];
  int count = 0;
  void clear() { count = 0; }
  void push_back(std::uint8_t square) {
    assert(count < 64);
    squares[count++] = square;
  }
};

// `weights` is w1 - w2 of the position, kept up to date move by move.
inline double evaluate_bits(bits::Mask own, bits::Mask opp, Side own_side, Side to_move,
                            int weights) {
  const bits::Mask empty = ~(own | opp);
  return own_side == 1 ? bits::evaluate(own, opp, empty, to_move, weights)
                       : bits::evaluate(opp, own, empty, to_move, weights);
}

// The search for positions of 0, 1 and 2 with side 1 or 2. It takes the
// same steps as minimax_general, in the same order, with the same node
// count, probes and stores; only the representation differs. `own` holds
// the discs of `side`, `opp` those of its opponent; the masks are passed by
// value, so nothing is made or unmade. At the root `root_moves` receives the
// best moves; below it the moves are only stored. `Self` is the build of
// this function that the children are searched with; `vector_children`
// picks the child generation kernel.
template <SearchBits Self, bool vector_children>
[[gnu::always_inline]] inline double search_bits(bits::Mask own, bits::Mask opp, Side side,
                                                 std::int32_t depth, double alpha, double beta,
                                                 PositionHash hash, int weights,
                                                 MoveList* root_moves) {
  assert((own & opp) == 0);
  enter_node();
  const bool maximizing = side == 1;
  const Side other = opponent(side);

  // Step 1. Leaf by depth: only exactly 0 ends the line here.
  if (depth == 0) return evaluate_bits(own, opp, side, side, weights);

  // Step 2. Table probe; may answer, or narrow the working window. Only the
  // root needs the stored moves.
  const double entry_alpha = alpha;
  const double entry_beta = beta;
  if (root_moves != nullptr) {
    if (std::optional<TableEntry> entry = probe_table(hash, depth, alpha, beta)) {
      *root_moves = std::move(entry->moves);
      return entry->value;
    }
  } else {
    double value;
    if (probe_table_value(hash, depth, alpha, beta, value)) return value;
  }

  // Step 3. Child generation in row-major order (ascending bits), each
  // scored one ply deep. Children of a depth-1 node are leaves and are
  // never probed, so they get no hash.
  children::Child children[64];
  int count;
  if constexpr (vector_children) {
    count = depth != 1 ? children::generate_vector<true>(own, opp, side, hash, weights, children)
                       : children::generate_vector<false>(own, opp, side, hash, weights, children);
  } else {
    count = depth != 1 ? children::generate_scalar<true>(own, opp, side, hash, weights, children)
                       : children::generate_scalar<false>(own, opp, side, hash, weights, children);
  }
  assert(count <= 64 - std::popcount(own | opp));

  // Step 4. No legal move: no pass, the line ends and nothing is stored.
  if (count == 0) return evaluate_bits(own, opp, side, side, weights);

  // Step 5. Ordering, best first for the side to move; an insertion sort
  // moves a child only past strictly worse ones, so equal scores keep
  // generation order, as std::stable_sort does. Leaf children need no order
  // (step 7).
  const bool leaf_children = depth == 1;
  std::uint8_t order[64];
  if (!leaf_children) {
    // The children probe the table soon: start loading their slots.
    for (int i = 0; i < count; ++i) prefetch_entry(children[i].hash);
    for (int i = 0; i < count; ++i) {
      const double score = children[i].score;
      int j = i;
      while (j > 0 && (maximizing ? score > children[order[j - 1]].score
                                  : score < children[order[j - 1]].score)) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = static_cast<std::uint8_t>(i);
    }
  }

  // Step 6. Start values.
  double best = maximizing ? -INF : INF;
  SquareList best_moves;

  // Step 7. Child search, fail-soft, with a cut-off test after each child.
  if (leaf_children) {
    // A leaf's value is its ordering score (the same evaluation of the same
    // position), so the children are taken without sorting. The first child
    // in sorted order is the first with the best score; after it the window
    // cannot move again, so either it cuts off alone or every child is
    // searched and only later equal scores join the list, in generation
    // order. Takes about 14% off the depth-9 bench time.
    int first = 0;
    for (int i = 1; i < count; ++i) {
      if (maximizing ? children[i].score > children[first].score
                     : children[i].score < children[first].score) {
        first = i;
      }
    }
    const auto square_of = [&](int i) { return static_cast<std::uint8_t>(children[i].square); };
    enter_node();
    take_child(maximizing, children[first].score, square_of(first), best, best_moves, alpha, beta);
    if (!(alpha >= beta)) {
      for (int i = 0; i < count; ++i) {
        if (i == first) continue;
        enter_node();
        take_child(maximizing, children[i].score, square_of(i), best, best_moves, alpha, beta);
      }
    }
  } else {
    for (int k = 0; k < count; ++k) {
      const children::Child& child = children[order[k]];
      const bits::Mask mover = own | child.flips | (bits::Mask{1} << child.square);
      const double v = Self(opp & ~child.flips, mover, other, depth - 1, alpha, beta, child.hash,
                            child.weights, nullptr);
      take_child(maximizing, v, static_cast<std::uint8_t>(child.square), best, best_moves, alpha,
                 beta);
      if (alpha >= beta) break;
    }
  }
  assert(best_moves.count <= count);

  // Step 8. Table store against the window the node was called with.
  store_entry_squares(hash, depth, entry_alpha, entry_beta, best, best_moves.squares,
                      best_moves.count);

  // Step 9. Return.
  if (root_moves != nullptr) {
    root_moves->clear();
    for (int i = 0; i < best_moves.count; ++i) {
      const int square = best_moves.squares[i];
      root_moves->push_back(Square{square & 7, square >> 3});
    }
  }
  return best;
}

// --- Variants -------------------------------------------------------------------
//
// The bitboard search built for x86-64-v2 (the portable baseline, with the
// scalar kernels), v3 (AVX2, BMI2) and v4 (AVX-512), each with the vector
// kernels. The whole search is one function per build, with every kernel
// inlined into it, so no code of a wider build can run on a narrower CPU.
// Contraction stays off in every build (-ffp-contract=off applies to target
// functions too), so all three return the same doubles.

double search_bits_v2(bits::Mask own, bits::Mask opp, Side side, std::int32_t depth, double alpha,
                      double beta, PositionHash hash, int weights, MoveList* root_moves) {
  return search_bits<&search_bits_v2, false>(own, opp, side, depth, alpha, beta, hash, weights,
                                             root_moves);
}

#if defined(__x86_64__)
__attribute__((target("arch=x86-64-v3"))) double search_bits_v3(bits::Mask own, bits::Mask opp,
                                                                Side side, std::int32_t depth,
                                                                double alpha, double beta,
                                                                PositionHash hash, int weights,
                                                                MoveList* root_moves) {
  return search_bits<&search_bits_v3, true>(own, opp, side, depth, alpha, beta, hash, weights,
                                            root_moves);
}

__attribute__((target("arch=x86-64-v4"))) double search_bits_v4(bits::Mask own, bits::Mask opp,
                                                                Side side, std::int32_t depth,
                                                                double alpha, double beta,
                                                                PositionHash hash, int weights,
                                                                MoveList* root_moves) {
  return search_bits<&search_bits_v4, true>(own, opp, side, depth, alpha, beta, hash, weights,
                                            root_moves);
}
#endif

SearchBits search_bits_of(SearchVariant variant) {
  switch (variant) {
#if defined(__x86_64__)
    case SearchVariant::V4:
      return &search_bits_v4;
    case SearchVariant::V3:
      return &search_bits_v3;
#endif
    default:
      return &search_bits_v2;
  }
}

// The widest build the CPU runs, chosen once when the library loads.
SearchVariant widest_variant() {
#if defined(__x86_64__)
  __builtin_cpu_init();  // static initialisation may come before the compiler's own
  if (__builtin_cpu_supports("x86-64-v4")) return SearchVariant::V4;
  if (__builtin_cpu_supports("x86-64-v3")) return SearchVariant::V3;
#endif
  return SearchVariant::V2;
}

const SearchVariant g_widest = widest_variant();
SearchVariant g_variant = g_widest;
const bool g_search_bits_set = (g_search_bits = search_bits_of(g_widest), true);

}  // namespace

bool variant_supported(SearchVariant variant) {
  return static_cast<int>(variant) >= static_cast<int>(SearchVariant::V2) &&
         static_cast<int>(variant) <= static_cast<int>(g_widest);
}

SearchVariant search_variant() { return g_variant; }

void set_search_variant(SearchVariant variant) {
  if (!variant_supported(variant)) {
    throw std::invalid_argument(std::string("this CPU cannot run the ") + variant_name(variant) +
                                " build of the search");
  }
  g_variant = variant;
  g_search_bits = search_bits_of(variant);
}

const char* variant_name(SearchVariant variant) {
  switch (variant) {
    case SearchVariant::V2:
      return "x86-64-v2";
    case SearchVariant::V3:
      return "x86-64-v3";
    case SearchVariant::V4:
      return "x86-64-v4";
  }
  return "unknown";
}

// --- The general search -------------------------------------------------------

namespace {

// One legal move of a general node; the flip list moves in from apply_move.
struct ChildRecord {
  double score;  // evaluate() after the move, opponent to move
  int col;
  int row;
  PositionHash hash;  // child's hash as apply_move returned it
  MoveList flips;
};

}  // namespace

SearchResult minimax_general(Board& board, Side side, std::int32_t depth, double alpha, double beta,
                             PositionHash hash) {
  enter_node();
  const bool maximizing = side == 1;
  const Side other = opponent(side);

  // Step 1. Leaf by depth: only exactly 0 ends the line here.
  if (depth == 0) return SearchResult{evaluate(board, side), {}};

  // Step 2. Table probe; may answer, or narrow the working window.
  const double entry_alpha = alpha;
  const double entry_beta = beta;
  if (std::optional<TableEntry> entry = probe_table(hash, depth, alpha, beta)) {
    return SearchResult{entry->value, std::move(entry->moves)};
  }

  // Step 3. Child generation in row-major order, each scored one ply deep.
  std::vector<ChildRecord> children;
  children.reserve(20);
  for (int row = 0; row < 8; ++row) {
    for (int col = 0; col < 8; ++col) {
      MoveOutcome outcome = apply_move(board, side, col, row, hash);
      if (!outcome.legal) continue;
      const double score = evaluate(board, other);
      undo_move(board, side, col, row, outcome.flips);
      children.push_back(ChildRecord{score, col, row, outcome.hash, std::move(outcome.flips)});
    }
  }
  assert(children.size() <= 64);

  // Step 4. No legal move: no pass, the line ends and nothing is stored.
  if (children.empty()) return SearchResult{evaluate(board, side), {}};

  // Step 5. Ordering, best first for the side to move; stable keeps
  // row-major order among equal scores.
  if (maximizing) {
    std::stable_sort(children.begin(), children.end(),
                     [](const ChildRecord& a, const ChildRecord& b) { return a.score > b.score; });
  } else {
    std::stable_sort(children.begin(), children.end(),
                     [](const ChildRecord& a, const ChildRecord& b) { return a.score < b.score; });
  }

  // Step 6. Start values.
  double best = maximizing ? -INF : INF;
  MoveList best_moves;

  // Step 7. Child search, fail-soft, with a cut-off test after each child.
  for (const ChildRecord& child : children) {
    replay_move(board, side, child.col, child.row, child.flips);
    const double v = minimax_general(board, other, depth - 1, alpha, beta, child.hash).value;
    undo_move(board, side, child.col, child.row, child.flips);
    take_child(maximizing, v, Square{child.col, child.row}, best, best_moves, alpha, beta);
    if (alpha >= beta) break;
  }
  assert(best_moves.size() <= children.size());

  // Step 8. Table store against the window the node was called with.
  store_entry(hash, depth, entry_alpha, entry_beta, best, best_moves);

  // Step 9. Return.
  return SearchResult{best, std::move(best_moves)};
}

}  // namespace flankmind
