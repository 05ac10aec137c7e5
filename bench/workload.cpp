// The fixed benchmark workload: init, then full-window searches of the start
// position and of positions from one seeded game, both sides to move.
//
// Prints one line per search: label, seconds, nodes, table entries, table
// bytes, then the result (value with all 17 digits and the moves), so two
// builds can be checked for identical answers.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "game/board.h"
#include "search/search.h"

using namespace flankmind;

namespace {

Board start_position() {
  Board b;
  b.cells[3][3] = b.cells[4][4] = 2;
  b.cells[3][4] = b.cells[4][3] = 1;
  return b;
}

struct Sample {
  std::string label;
  Board board;
};

// A small fixed generator, so the game is the same on every build and library.
struct SplitMix64 {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// Positions after 10, 20, ... 50 plies of a random game; a side without a
// move passes.
std::vector<Sample> workload_positions() {
  std::vector<Sample> out{{"start", start_position()}};
  SplitMix64 rng{20261218};
  Board b = start_position();
  Side side = 1;
  for (int ply = 1; ply <= 50; ++ply) {
    std::vector<Square> legal;
    for (int row = 0; row < 8; ++row)
      for (int col = 0; col < 8; ++col)
        if (!collect_flips(b, side, col, row).empty()) legal.push_back({col, row});
    if (legal.empty()) {
      side = opponent(side);
      for (int row = 0; row < 8; ++row)
        for (int col = 0; col < 8; ++col)
          if (!collect_flips(b, side, col, row).empty()) legal.push_back({col, row});
      if (legal.empty()) {
        std::fprintf(stderr, "the seeded game ended before ply %d\n", ply);
        std::exit(1);
      }
    }
    const Square m = legal[rng.next() % legal.size()];
    apply_move(b, side, m.col, m.row, 0);
    side = opponent(side);
    if (ply % 10 == 0) out.push_back({"ply" + std::to_string(ply), b});
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int depth = argc > 1 ? std::atoi(argv[1]) : 9;
  const double inf = std::numeric_limits<double>::infinity();

  init_zobrist();
  clear_table();
  for (const Sample& s : workload_positions()) {
    for (Side side : {1, 2}) {
      Board b = s.board;
      reset_nodes_searched();
      const auto t0 = std::chrono::steady_clock::now();
      const SearchResult r = minimax(b, side, depth, -inf, inf, root_hash(b, side));
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::printf("%s/%d %.6f %llu %zu %zu %.17g", s.label.c_str(), side, secs,
                  static_cast<unsigned long long>(nodes_searched()), table_size(), table_bytes(),
                  r.value);
      for (const Square& m : r.moves) std::printf(" %c%d", 'a' + m.col, m.row + 1);
      std::printf("\n");
    }
  }
  return 0;
}
