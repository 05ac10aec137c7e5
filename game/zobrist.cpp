#include "game/zobrist.h"

#include <random>

namespace flankmind {

namespace {

// Zeros until the first init_zobrist(); only ever overwritten, never freed
// (see search/state.h).
ZobristKeys g_keys{};

}  // namespace

const ZobristKeys& zobrist_keys() { return g_keys; }

void init_zobrist() {
  // Drawn before anything is written, so a failing device leaves the keys.
  std::random_device device;
  const std::uint32_t seed = static_cast<std::uint32_t>(device());
  init_zobrist_from_seed(seed);
}

void init_zobrist_from_seed(std::uint32_t seed) {
  std::mt19937_64 generator(static_cast<std::uint64_t>(seed));
  // The two disc tables are filled alternately, square by square.
  for (int i = 0; i < 64; ++i) {
    g_keys.side1_disc_keys[i] = generator();
    g_keys.side2_disc_keys[i] = generator();
  }
  g_keys.side1_to_move_key = generator();
  g_keys.side2_to_move_key = generator();
}

PositionHash root_hash(const Board& board, Side side) {
  PositionHash hash = side == 1 ? g_keys.side1_to_move_key : g_keys.side2_to_move_key;
  for (int row = 0; row < 8; ++row) {
    for (int col = 0; col < 8; ++col) {
      const std::int32_t cell = board.cells[row][col];
      if (cell == 1) {
        hash ^= g_keys.side1_disc_keys[row * 8 + col];
      } else if (cell == 2) {
        hash ^= g_keys.side2_disc_keys[row * 8 + col];
      }
    }
  }
  return hash;
}

PositionHash move_hash(PositionHash hash, Side side, int col, int row, const MoveList& flips) {
  if (flips.empty()) return hash;
  const std::uint64_t* mine = side == 1 ? g_keys.side1_disc_keys : g_keys.side2_disc_keys;
  const std::uint64_t* theirs = side == 1 ? g_keys.side2_disc_keys : g_keys.side1_disc_keys;
  hash ^= mine[row * 8 + col];
  // Each flipped disc is assumed to have been the opponent's.
  for (const Square& sq : flips) {
    const int index = sq.row * 8 + sq.col;
    hash ^= theirs[index] ^ mine[index];
  }
  return hash ^ g_keys.side1_to_move_key ^ g_keys.side2_to_move_key;
}

}  // namespace flankmind
