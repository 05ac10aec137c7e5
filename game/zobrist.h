// Zobrist keys and the position hash.
//
// A position is known to the table by its 64-bit hash alone: the XOR of one
// key per disc (chosen by its owner and square) and one key for the side to
// move. The root hash is computed once per request; below it each move
// updates the hash with a few XORs and an undo costs nothing, since the
// search passes hashes down by value. Keys come from MT19937-64 seeded with
// one 32-bit value, so a seed reproduces a whole key set (tests and the
// benchmark rely on that). The hash belongs with the position: the move
// rules update it, and the search and its table only read it.
#pragma once

#include <cstdint>

#include "game/board.h"

namespace flankmind {

struct ZobristKeys {
  std::uint64_t side1_disc_keys[64];  // by square index row * 8 + col
  std::uint64_t side2_disc_keys[64];
  std::uint64_t side1_to_move_key;
  std::uint64_t side2_to_move_key;  // any side but 1
};

// The one process-wide key set; zeros until the first init_zobrist().
const ZobristKeys& zobrist_keys();

// Draws a seed from std::random_device and replaces all 130 keys.
void init_zobrist();
// The deterministic half of init_zobrist, for tests and the benchmark.
void init_zobrist_from_seed(std::uint32_t seed);

// Cells other than 1 and 2 add nothing; any side but 1 takes side 2's key.
PositionHash root_hash(const Board& board, Side side);
// Hash after `side` played (col, row) and turned `flips`; the input hash when
// `flips` is empty. Each flipped disc is taken to have been the opponent's.
PositionHash move_hash(PositionHash hash, Side side, int col, int row, const MoveList& flips);

}  // namespace flankmind
