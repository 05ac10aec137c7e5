#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "search/search.h"

namespace flankmind {

namespace {

struct ChildRecord {
  double score;  // evaluate() after the move, opponent to move
  int col;
  int row;
  PositionHash hash;  // child's hash as apply_move returned it
  MoveList flips;
};

std::uint64_t g_nodes = 0;
InterruptCheck g_interrupt_check = nullptr;

}  // namespace

std::uint64_t nodes_searched() { return g_nodes; }
void reset_nodes_searched() { g_nodes = 0; }
void set_interrupt_check(InterruptCheck check) { g_interrupt_check = check; }

std::mutex& engine_mutex() {
  static std::mutex mutex;
  return mutex;
}

SearchResult minimax(Board& board, Side side, std::int32_t depth, double alpha, double beta,
                     PositionHash hash) {
  return minimax_general(board, side, depth, alpha, beta, hash);
}

SearchResult minimax_general(Board& board, Side side, std::int32_t depth, double alpha,
                             double beta, PositionHash hash) {
  // On entry, before the node changes anything, so an interrupt leaves only
  // finished entries behind.
  if (++g_nodes % INTERRUPT_INTERVAL == 0 && g_interrupt_check) g_interrupt_check();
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
  constexpr double inf = std::numeric_limits<double>::infinity();
  double best = maximizing ? -inf : inf;
  MoveList best_moves;

  // Step 7. Child search, fail-soft, with a cut-off test after each child.
  for (const ChildRecord& child : children) {
    replay_move(board, side, child.col, child.row, child.flips);
    const double v = minimax_general(board, other, depth - 1, alpha, beta, child.hash).value;
    undo_move(board, side, child.col, child.row, child.flips);

    const Square square{child.col, child.row};
    if (maximizing) {
      if (v > best) {
        best = v;
        best_moves.assign(1, square);
      } else if (v == best) {
        best_moves.push_back(square);
      }
      alpha = std::max(alpha, v);
    } else {
      if (v < best) {
        best = v;
        best_moves.assign(1, square);
      } else if (v == best) {
        best_moves.push_back(square);
      }
      beta = std::min(beta, v);
    }
    if (alpha >= beta) break;
  }

  // Step 8. Table store against the window the node was called with.
  store_entry(hash, depth, entry_alpha, entry_beta, best, best_moves);

  // Step 9. Return.
  return SearchResult{best, std::move(best_moves)};
}

}  // namespace flankmind
