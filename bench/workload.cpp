// The fixed benchmark workload: seeded keys, an empty table, then
// full-window searches of the benchmark positions, both sides to move.
//
//   flankmind_bench [DEPTH]          one line per search: label, seconds,
//                                    nodes, table entries, table bytes, value
//                                    (all 17 digits) and moves
//   flankmind_bench --signature [DEPTH]
//                                    the signature: nodes, value and moves
//                                    per search, nothing that varies by run
//   flankmind_bench --check FILE     the signature at FILE's depth against
//                                    FILE; exit 1 with the differences
//   flankmind_bench --variant         the build of the search this CPU runs
//   --variant=v2|v3|v4 first          any of the above with that build
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "bench/positions.h"
#include "game/board.h"
#include "game/zobrist.h"
#include "search/search.h"
#include "search/state.h"
#include "search/table.h"

using namespace flankmind;

namespace {

constexpr std::uint32_t kKeySeed = 20261218;
constexpr int kSignatureDepth = 7;

struct Search {
  std::string label;
  double seconds;
  unsigned long long nodes;
  std::size_t entries;
  std::size_t bytes;
  std::string result;  // value and moves
};

std::vector<Search> run(int depth) {
  const double inf = std::numeric_limits<double>::infinity();
  reset_engine_state(kKeySeed);
  std::vector<Search> out;
  for (const bench::Sample& s : bench::workload_positions()) {
    for (Side side : {1, 2}) {
      Board b = s.board;
      reset_nodes_searched();
      const auto t0 = std::chrono::steady_clock::now();
      const SearchResult r = minimax(b, side, depth, -inf, inf, root_hash(b, side));
      const double secs =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      char value[32];
      std::snprintf(value, sizeof value, "%.17g", r.value);
      std::string result = value;
      for (const Square& m : r.moves) {
        result += ' ';
        result += static_cast<char>('a' + m.col);
        result += std::to_string(m.row + 1);
      }
      out.push_back(Search{s.label + "/" + std::to_string(side), secs, nodes_searched(),
                           table_size(), table_bytes(), result});
    }
  }
  return out;
}

std::string signature(int depth) {
  std::ostringstream out;
  out << "depth " << depth << "\n";
  unsigned long long total = 0;
  for (const Search& s : run(depth)) {
    out << s.label << " " << s.nodes << " " << s.result << "\n";
    total += s.nodes;
  }
  out << "total " << total << "\n";
  return out.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int check(const char* path) {
  std::ifstream file(path);
  if (!file) {
    std::fprintf(stderr, "flankmind_bench: cannot read %s\n", path);
    return 2;
  }
  std::stringstream text;
  text << file.rdbuf();
  const std::vector<std::string> want = lines_of(text.str());
  int depth = 0;
  if (want.empty() || std::sscanf(want[0].c_str(), "depth %d", &depth) != 1) {
    std::fprintf(stderr, "flankmind_bench: %s does not start with a depth line\n", path);
    return 2;
  }
  const std::vector<std::string> got = lines_of(signature(depth));
  if (got == want) {
    std::printf("bench signature matches %s (depth %d, %s)\n", path, depth, got.back().c_str());
    return 0;
  }
  std::fprintf(stderr, "The search's behaviour changed: its bench signature differs from %s.\n",
               path);
  for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    const std::string g = i < got.size() ? got[i] : "(none)";
    const std::string w = i < want.size() ? want[i] : "(none)";
    if (g != w) std::fprintf(stderr, "  expected: %s\n  got:      %s\n", w.c_str(), g.c_str());
  }
  std::fprintf(stderr,
               "If the change is intended (it alters node counts, values or moves on purpose), "
               "regenerate the signature with ./dev bench --signature and commit "
               "bench/signature.txt with the change.\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--variant") == 0) {
    std::printf("%s\n", variant_name(search_variant()));
    return 0;
  }
  if (argc > 1 && std::strncmp(argv[1], "--variant=v", 11) == 0) {
    const int level = std::atoi(argv[1] + 11);
    const auto variant = static_cast<SearchVariant>(level);
    if (level < 2 || level > 4 || !variant_supported(variant)) {
      std::fprintf(stderr, "flankmind_bench: this CPU cannot run %s\n", argv[1] + 10);
      return 77;  // ctest's skip code for the per-build signature tests
    }
    set_search_variant(variant);
    --argc;
    ++argv;
  }
  if (argc > 1 && std::strcmp(argv[1], "--check") == 0) {
    if (argc != 3) {
      std::fprintf(stderr, "usage: flankmind_bench --check FILE\n");
      return 2;
    }
    return check(argv[2]);
  }
  if (argc > 1 && std::strcmp(argv[1], "--signature") == 0) {
    std::fputs(signature(argc > 2 ? std::atoi(argv[2]) : kSignatureDepth).c_str(), stdout);
    return 0;
  }
  const int depth = argc > 1 ? std::atoi(argv[1]) : 9;
  for (const Search& s : run(depth)) {
    std::printf("%s %.6f %llu %zu %zu %s\n", s.label.c_str(), s.seconds, s.nodes, s.entries,
                s.bytes, s.result.c_str());
  }
  return 0;
}
