// The transposition table.
//
// One process-wide map from position hash to the result of the last search
// of that position: value, bound flag, remaining depth and best moves. There
// is no eviction and no replacement policy: the latest store for a hash
// replaces its entry whole, and only clear_table() gives memory back. The
// table is open addressing with Robin Hood linear probing over 24-byte slots
// that hold up to three best moves inline as square indices; longer lists
// spill to a side map. That keeps it near 30 bytes per entry against about
// 75 for a node-based map with a heap list per entry, at the price of moving
// slots when it grows. The hash is the only identity: equal hashes share an
// entry, whatever the positions behind them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "game/board.h"

namespace flankmind {

enum class BoundFlag : char { Exact = 'E', Lower = 'L', Upper = 'U' };

struct TableEntry {
  double value;
  BoundFlag flag;
  std::int32_t depth;
  MoveList moves;
};

// --- For the general search: moves as squares ----------------------------

// Narrows alpha/beta in place; returns the entry when the caller may answer
// with it. The copy is the caller's, so later stores cannot disturb it.
std::optional<TableEntry> probe_table(PositionHash hash, std::int32_t depth, double& alpha,
                                      double& beta);
// The flag comes from the window the node was called with: Upper when
// value <= alpha, else Lower when value >= beta, else Exact.
void store_entry(PositionHash hash, std::int32_t depth, double alpha, double beta, double value,
                 const MoveList& moves);
void clear_table();

// --- For the bitboard search: moves as indices row * 8 + col -------------

// A hit yields only the value, so nothing is allocated.
bool probe_table_value(PositionHash hash, std::int32_t depth, double& alpha, double& beta,
                       double& value);
void store_entry_squares(PositionHash hash, std::int32_t depth, double alpha, double beta,
                         double value, const std::uint8_t* squares, int count);
// Starts loading the slot where `hash` would be probed first.
void prefetch_entry(PositionHash hash);

// --- Observability, for tests and the benchmark --------------------------

std::size_t table_size();
std::size_t table_bytes();  // heap bytes held by the table: slots and spilled move lists
// A copy of every entry, in no particular order.
std::vector<std::pair<PositionHash, TableEntry>> table_entries();

}  // namespace flankmind
