// Zobrist keys and position hash, the transposition table, and the
// two-sided alpha-beta search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "game/board.h"

namespace flankmind {

// --- Zobrist keys --------------------------------------------------------

struct ZobristKeys {
  std::uint64_t side1_disc_keys[64];
  std::uint64_t side2_disc_keys[64];
  std::uint64_t side1_to_move_key;
  std::uint64_t side2_to_move_key;
};

// The one process-wide key set; zeros until the first init_zobrist().
const ZobristKeys& zobrist_keys();

// Draws a seed from std::random_device and replaces all 130 keys.
void init_zobrist();
// The deterministic half of init_zobrist, for tests.
void init_zobrist_from_seed(std::uint32_t seed);

PositionHash root_hash(const Board& board, Side side);
// Hash after `side` played (col, row) and turned `flips` (non-empty).
PositionHash move_hash(PositionHash hash, Side side, int col, int row, const MoveList& flips);

// --- Transposition table -------------------------------------------------

enum class BoundFlag : char { Exact = 'E', Lower = 'L', Upper = 'U' };

struct TableEntry {
  double value;
  BoundFlag flag;
  std::int32_t depth;
  MoveList moves;
};

// Narrows alpha/beta in place; returns the entry when the caller may answer
// with it. The copy is the caller's, so later stores cannot disturb it.
std::optional<TableEntry> probe_table(PositionHash hash, std::int32_t depth, double& alpha,
                                      double& beta);
void store_entry(PositionHash hash, std::int32_t depth, double alpha, double beta, double value,
                 const MoveList& moves);
void clear_table();

// The same probe and store for the bitboard search: squares as indices
// row * 8 + col, and a hit yields only the value, so nothing is allocated.
bool probe_table_value(PositionHash hash, std::int32_t depth, double& alpha, double& beta,
                       double& value);
void store_entry_squares(PositionHash hash, std::int32_t depth, double alpha, double beta,
                         double value, const std::uint8_t* squares, int count);

// Where the table's slots are, for prefetch_entry; changed only by growth and
// clearing.
struct TableSlots {
  const void* slots = nullptr;
  std::size_t capacity = 0;
};
extern TableSlots table_slots;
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
  if (table_slots.capacity != 0) {
    __builtin_prefetch(static_cast<const char*>(table_slots.slots) +
                       table_home(hash, table_slots.capacity) * TABLE_SLOT_BYTES);
  }
}

// Observability for tests and the benchmark.
std::size_t table_size();
std::size_t table_bytes();  // heap bytes held by the table: slots and spilled move lists
// A copy of every entry, in no particular order.
std::vector<std::pair<PositionHash, TableEntry>> table_entries();

// --- Search --------------------------------------------------------------

struct SearchResult {
  double value;  // side 1's point of view, not clamped to the window
  MoveList moves;
};

// Searches boards of 0, 1 and 2 with side 1 or 2 on bitboards, everything
// else with minimax_general; both give the same results and share the table.
SearchResult minimax(Board& board, Side side, std::int32_t depth, double alpha, double beta,
                     PositionHash hash);
// The search on the int board itself, valid for any cells and side.
SearchResult minimax_general(Board& board, Side side, std::int32_t depth, double alpha, double beta,
                             PositionHash hash);

// Called every INTERRUPT_INTERVAL nodes, on entry to a node. An exception
// thrown from it unwinds the search; the table then holds only entries of
// nodes that finished. Null (the default) checks nothing.
using InterruptCheck = void (*)();
inline constexpr std::uint64_t INTERRUPT_INTERVAL = 4096;
void set_interrupt_check(InterruptCheck check);
// Runs the interrupt check now, if one is set; for long steps outside the
// node count, such as table growth.
void check_interrupt();

// One search or clear at a time: the keys and the table have no lock of
// their own, so callers that may overlap hold this around every use.
std::mutex& engine_mutex();

// Nodes (minimax calls) since the last reset; for the benchmark.
std::uint64_t nodes_searched();
void reset_nodes_searched();

}  // namespace flankmind
