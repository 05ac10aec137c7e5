// The fixed benchmark workload: init, then full-window searches of the
// benchmark positions, both sides to move.
//
// Prints one line per search: label, seconds, nodes, table entries, table
// bytes, then the result (value with all 17 digits and the moves), so two
// builds can be checked for identical answers.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "bench/positions.h"
#include "game/board.h"
#include "search/search.h"
#include "search/table.h"
#include "search/zobrist.h"

using namespace flankmind;

int main(int argc, char** argv) {
  const int depth = argc > 1 ? std::atoi(argv[1]) : 9;
  const double inf = std::numeric_limits<double>::infinity();

  init_zobrist();
  clear_table();
  for (const bench::Sample& s : bench::workload_positions()) {
    for (Side side : {1, 2}) {
      Board b = s.board;
      reset_nodes_searched();
      const auto t0 = std::chrono::steady_clock::now();
      const SearchResult r = minimax(b, side, depth, -inf, inf, root_hash(b, side));
      const double secs =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::printf("%s/%d %.6f %llu %zu %zu %.17g", s.label.c_str(), side, secs,
                  static_cast<unsigned long long>(nodes_searched()), table_size(), table_bytes(),
                  r.value);
      for (const Square& m : r.moves) std::printf(" %c%d", 'a' + m.col, m.row + 1);
      std::printf("\n");
    }
  }
  return 0;
}
