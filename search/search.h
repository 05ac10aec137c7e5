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

// Nodes (search calls) since the last reset; for tests and the benchmark.
std::uint64_t nodes_searched();
void reset_nodes_searched();

}  // namespace flankmind
