#include <unordered_map>
#include <utility>

#include "search/search.h"

namespace flankmind {

namespace {

using TranspositionTable = std::unordered_map<PositionHash, TableEntry>;

// Built during static initialisation, i.e. when the library is loaded, and
// destroyed at unload. No lock: callers take turns under the interpreter lock.
TranspositionTable g_table;

}  // namespace

std::optional<TableEntry> probe_table(PositionHash hash, std::int32_t depth, double& alpha,
                                      double& beta) {
  const auto it = g_table.find(hash);
  if (it == g_table.end()) return std::nullopt;
  const TableEntry& entry = it->second;
  // A shallower entry is not even used as a bound.
  if (entry.depth < depth) return std::nullopt;
  if (entry.flag == BoundFlag::Exact) return entry;
  if (entry.flag == BoundFlag::Upper) {
    if (entry.value < beta) beta = entry.value;
  } else if (entry.flag == BoundFlag::Lower) {
    if (entry.value > alpha) alpha = entry.value;
  }
  if (alpha >= beta) return entry;
  return std::nullopt;
}

void store_entry(PositionHash hash, std::int32_t depth, double alpha, double beta, double value,
                 const MoveList& moves) {
  // Upper is tested first, so a closed window never stores Exact.
  BoundFlag flag = BoundFlag::Exact;
  if (value <= alpha) {
    flag = BoundFlag::Upper;
  } else if (value >= beta) {
    flag = BoundFlag::Lower;
  }
  // Copy before touching the map: an allocation failure leaves it unchanged.
  TableEntry entry{value, flag, depth, moves};
  g_table.insert_or_assign(hash, std::move(entry));
}

void clear_table() { g_table.clear(); }

std::size_t table_size() { return g_table.size(); }

std::size_t table_bytes() {
  // Estimate for a node-based map: one allocation per entry holding the next
  // pointer and the key/value pair, the bucket array, and each move list's buffer.
  constexpr std::size_t node_bytes = sizeof(void*) + sizeof(TranspositionTable::value_type);
  std::size_t bytes = g_table.size() * node_bytes + g_table.bucket_count() * sizeof(void*);
  for (const auto& [hash, entry] : g_table) bytes += entry.moves.capacity() * sizeof(Square);
  return bytes;
}

}  // namespace flankmind
