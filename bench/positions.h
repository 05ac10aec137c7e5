// The benchmark positions: the start position and plies 10, 20, ... 50 of
// one seeded random game, the same on every build and standard library.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "game/board.h"
#include "tests/cpp/support.h"

namespace flankmind::bench {

struct Sample {
  std::string label;
  Board board;
  Side side;  // to move in the game
};

inline std::vector<Sample> workload_positions() {
  const std::vector<testing::Position> game = testing::seeded_game(20261218, 50);
  if (game.size() != 51) {
    std::fprintf(stderr, "the seeded game ended after %zu moves, before move 50\n",
                 game.size() - 1);
    std::exit(1);
  }
  std::vector<Sample> out{{"start", game[0].board, game[0].side}};
  for (int ply = 10; ply <= 50; ply += 10) {
    out.push_back({"ply" + std::to_string(ply), game[ply].board, game[ply].side});
  }
  return out;
}

}  // namespace flankmind::bench
