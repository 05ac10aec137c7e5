// The transposition table.
//
// One process-wide map from position hash to the result of the last search
// of that position: value, bound flag, remaining depth and best moves. There
// is no eviction and no replacement policy: the latest store for a hash
// replaces its entry whole, and only clear_table() gives memory back. The
// table is open addressing with Robin Hood linear probing over 24-byte slots
// that hold up to three best moves inline as square indices; longer lists
// spill to a side map. That keeps it at 30 to 48 bytes per entry against
// about 75 for a node-based map with a heap list per entry, at the price of
// moving slots when it grows; growth runs the interrupt check as it goes
// and resumes where an interrupt stopped it. The hash is the only identity: equal hashes share an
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

// Where the table's slots are, for prefetch_entry. Read through
// table_slots(); only the table's growth and clearing (table.cpp) change it,
// through the one friend.
class TableSlots {
 public:
  TableSlots() = default;
  TableSlots(const TableSlots&) = delete;
  TableSlots& operator=(const TableSlots&) = delete;

  const void* slots() const { return slots_; }
  std::size_t capacity() const { return capacity_; }

 private:
  friend void publish_table_slots(const void* slots, std::size_t capacity);
  const void* slots_ = nullptr;
  std::size_t capacity_ = 0;
};

namespace detail {
extern TableSlots table_slots;
}  // namespace detail

// Inline, as prefetch_entry runs for every child of every inner node.
inline const TableSlots& table_slots() { return detail::table_slots; }
inline constexpr std::size_t TABLE_SLOT_BYTES = 24;

// The slot where `key` is probed first, in a table of `capacity` slots.
inline std::size_t table_home(PositionHash key, std::size_t capacity) {
  std::uint64_t h = key * 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  return static_cast<std::size_t>((static_cast<unsigned __int128>(h) * capacity) >> 64);
}

// Starts loading the slot where `hash` would be probed first; inline, as it
// runs for every child of every inner node.
inline void prefetch_entry(PositionHash hash) {
  const TableSlots& where = table_slots();
  if (where.capacity() != 0) {
    __builtin_prefetch(static_cast<const char*>(where.slots()) +
                       table_home(hash, where.capacity()) * TABLE_SLOT_BYTES);
  }
}

// --- Observability, for tests and the benchmark --------------------------

std::size_t table_size();
std::size_t table_bytes();  // heap bytes held by the table: slots and spilled move lists
// A copy of every entry, in no particular order.
std::vector<std::pair<PositionHash, TableEntry>> table_entries();

}  // namespace flankmind
