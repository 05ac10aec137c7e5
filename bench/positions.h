// The benchmark positions: the start position and plies 10, 20, ... 50 of
// one seeded random game, the same on every build and standard library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "game/board.h"

namespace flankmind::bench {

inline Board start_position() {
  Board b;
  b.cells[3][3] = b.cells[4][4] = 2;
  b.cells[3][4] = b.cells[4][3] = 1;
  return b;
}

struct Sample {
  std::string label;
  Board board;
  Side side;  // to move in the game
};

// A small fixed generator, so the game does not depend on the library's
// distributions.
struct SplitMix64 {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

inline std::vector<Square> legal_squares(const Board& b, Side side) {
  std::vector<Square> legal;
  for (int row = 0; row < 8; ++row)
    for (int col = 0; col < 8; ++col)
      if (!collect_flips(b, side, col, row).empty()) legal.push_back({col, row});
  return legal;
}

// A side without a move passes.
inline std::vector<Sample> workload_positions() {
  std::vector<Sample> out{{"start", start_position(), 1}};
  SplitMix64 rng{20261218};
  Board b = start_position();
  Side side = 1;
  for (int ply = 1; ply <= 50; ++ply) {
    std::vector<Square> legal = legal_squares(b, side);
    if (legal.empty()) {
      side = opponent(side);
      legal = legal_squares(b, side);
      if (legal.empty()) {
        std::fprintf(stderr, "the seeded game ended before ply %d\n", ply);
        std::exit(1);
      }
    }
    const Square m = legal[rng.next() % legal.size()];
    apply_move(b, side, m.col, m.row, 0);
    side = opponent(side);
    if (ply % 10 == 0) out.push_back({"ply" + std::to_string(ply), b, side});
  }
  return out;
}

}  // namespace flankmind::bench
