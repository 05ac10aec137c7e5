// The two-sided alpha-beta search.
//
// minimax scores a position to a fixed depth from side 1's point of view
// (side 1 maximises, every other side minimises; nothing is negated) and
// names every move that reaches that value, in search order. Each node
// probes the table, generates its moves in row-major order, orders them
// stably by a one-ply evaluation, searches them fail-soft with a cut-off
// test after each child, and stores its result against the window it was
// called with. A side without a legal move ends the line: there is no pass.
// Ordinary positions (cells 0, 1 and 2, side 1 or 2) are searched on two
// 64-bit masks; anything else on the int board itself. The two paths take
// the same steps, count the same nodes and store the same entries.
#pragma once

#include <cstdint>

#include "game/board.h"

namespace flankmind {

struct SearchResult {
  double value;  // side 1's point of view, not clamped to the window
  MoveList moves;
};

// Searches boards of 0, 1 and 2 with side 1 or 2 on bitboards, everything
// else with minimax_general. `hash` must be the hash of board and side.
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
// Runs the interrupt check now, if one is set; for long steps that count no
// nodes, such as table growth.
void check_interrupt();

// The bitboard search is built for x86-64-v2 (the portable baseline), v3
// and v4; the widest one the CPU runs is chosen when the library loads. All
// give the same results bit for bit. Tests and the benchmark may pick one.
enum class SearchVariant : int { V2 = 2, V3 = 3, V4 = 4 };
bool variant_supported(SearchVariant variant);
SearchVariant search_variant();
// Throws std::invalid_argument for a build this CPU cannot run.
void set_search_variant(SearchVariant variant);
const char* variant_name(SearchVariant variant);

// Nodes (search calls) since the last reset; for tests and the benchmark.
std::uint64_t nodes_searched();
void reset_nodes_searched();

}  // namespace flankmind
