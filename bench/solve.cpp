// Times the endgame solver on the positions of an OBF file (default
// bench/endgames.obf).
//
//   flankmind_solve_bench [FILE] [--threads N] [--hash MB] [--all-best]
//
// Prints one line per position: line number, empties, seconds, nodes, the
// score and the best moves in the file's form (C8:-10), so the runner can
// check them against the file. One best move unless --all-best.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "endgame/solver.h"
#include "eval/eval.h"

using flankmind::endgame::Mask;

int main(int argc, char** argv) {
  std::string path = "bench/endgames.obf";
  std::string weights_path = "eval/flankmind.weights";
  flankmind::endgame::Options options;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--threads" && a + 1 < argc) {
      options.threads = std::atoi(argv[++a]);
    } else if (arg == "--hash" && a + 1 < argc) {
      options.table_mb = std::strtoull(argv[++a], nullptr, 10);
    } else if (arg == "--weights" && a + 1 < argc) {
      weights_path = argv[++a];
    } else if (arg == "--all-best") {
      options.mode = flankmind::endgame::Mode::all_best;
    } else if (!arg.empty() && arg[0] != '-') {
      path = arg;
    } else {
      std::fprintf(stderr, "usage: %s [FILE] [--threads N] [--hash MB] [--all-best]\n", argv[0]);
      return 2;
    }
  }
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 2;
  }
  flankmind::eval::Weights weights;
  if (!weights_path.empty()) {
    weights = flankmind::eval::load_weights(weights_path);
    options.weights = &weights;
  }
  flankmind::endgame::Solver solver;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '%' || line[0] == '#') continue;
    Mask black = 0, white = 0;
    int square = 0;
    std::size_t i = 0;
    for (; i < line.size() && square < 64; ++i) {
      const char c = line[i];
      if (c == 'X' || c == '*')
        black |= Mask{1} << square++;
      else if (c == 'O')
        white |= Mask{1} << square++;
      else if (c == '-' || c == '.')
        ++square;
    }
    while (i < line.size() && line[i] == ' ') ++i;
    if (square != 64 || i >= line.size() || (line[i] != 'X' && line[i] != 'O')) {
      std::fprintf(stderr, "%s:%d: not a position\n", path.c_str(), number);
      return 2;
    }
    const bool black_to_move = line[i] == 'X';
    const Mask own = black_to_move ? black : white;
    const Mask opp = black_to_move ? white : black;
    const auto t0 = std::chrono::steady_clock::now();
    const auto s = solver.solve(own, opp, options);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%d %d %.6f %llu", number, 64 - __builtin_popcountll(own | opp), secs,
                static_cast<unsigned long long>(s.nodes));
    for (const int m : s.best) std::printf(" %c%d:%+d", 'A' + m % 8, m / 8 + 1, s.score);
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}
