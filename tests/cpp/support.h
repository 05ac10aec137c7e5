// Shared helpers of the C++ tests, the benchmark and the fuzzer: board
// builders, seeded games, plain models of the rules and a table peek.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "game/board.h"
#include "search/table.h"

namespace flankmind::testing {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// --- Boards --------------------------------------------------------------------

// Eight strings, one per row from row 0; '.' is 0, a digit is that value.
inline Board board_from_rows(const std::array<std::string_view, 8>& rows) {
  Board board;
  for (int row = 0; row < 8; ++row) {
    for (int col = 0; col < 8; ++col) {
      const char c = rows[row][col];
      board.cells[row][col] = c == '.' ? 0 : c - '0';
    }
  }
  return board;
}

inline Board start_position() {
  return board_from_rows({
      "........",
      "........",
      "........",
      "...21...",
      "...12...",
      "........",
      "........",
      "........",
  });
}

inline Board filled_board(std::int32_t value) {
  Board board;
  for (auto& row : board.cells) row.fill(value);
  return board;
}

// Side 2 has no move (side 1 has two): a pass position. Discs 2 to 1.
inline Board side2_blocked() {
  return board_from_rows({
      "12......",
      "........",
      "........",
      "........",
      "........",
      ".....1..",
      "........",
      "........",
  });
}

// --- Seeded games ----------------------------------------------------------------

// A small fixed generator, so that games do not depend on the standard
// library's distributions.
struct SplitMix64 {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int below(std::size_t n) { return static_cast<int>(next() % n); }
};

// The legal squares of `side` in row-major order.
inline std::vector<Square> legal_squares(const Board& board, Side side) {
  std::vector<Square> legal;
  for (int row = 0; row < 8; ++row)
    for (int col = 0; col < 8; ++col)
      if (!collect_flips(board, side, col, row).empty()) legal.push_back({col, row});
  return legal;
}

struct Position {
  Board board;
  Side side;  // to move; a side without a move passes
};

// One game of uniformly random moves from the start, as the start position
// and the position after each move. A side without a move passes; the game
// ends when neither side can move or after `max_moves` moves.
inline std::vector<Position> seeded_game(std::uint64_t seed, int max_moves = 60) {
  SplitMix64 rng{seed};
  std::vector<Position> game{{start_position(), 1}};
  Board board = game.front().board;
  Side side = 1;
  for (int move = 0; move < max_moves; ++move) {
    std::vector<Square> legal = legal_squares(board, side);
    if (legal.empty()) {
      side = opponent(side);
      legal = legal_squares(board, side);
      if (legal.empty()) break;
      game.back().side = side;
    }
    const Square m = legal[rng.below(legal.size())];
    apply_move(board, side, m.col, m.row, 0);
    side = opponent(side);
    game.push_back({board, side});
  }
  return game;
}

// Every position of `games` seeded games, one after the other.
inline std::vector<Position> seeded_games(std::uint64_t seed, int games) {
  std::vector<Position> out;
  for (int g = 0; g < games; ++g) {
    const std::vector<Position> game = seeded_game(seed + static_cast<std::uint64_t>(g));
    out.insert(out.end(), game.begin(), game.end());
  }
  return out;
}

// Random cells, odd values (3 and -7) included.
inline Board odd_board(SplitMix64& rng) {
  Board board;
  for (auto& row : board.cells) {
    for (auto& c : row) {
      const int r = rng.below(10);
      c = r < 4 ? 0 : r < 6 ? 1 : r < 8 ? 2 : r == 8 ? 3 : -7;
    }
  }
  return board;
}

// --- Plain models of the rules, cell by cell -------------------------------------

inline bool inside(int x, int y) { return x >= 0 && x <= 7 && y >= 0 && y <= 7; }

inline MoveList model_flips(const Board& b, Side side, int col, int row) {
  MoveList flips;
  if (b.cells[row][col] != 0) return flips;
  for (const Direction& d : DIRECTIONS) {
    MoveList run;
    int x = col + d.dx, y = row + d.dy;
    while (inside(x, y) && b.cells[y][x] != 0 && b.cells[y][x] != side) {
      run.push_back({x, y});
      x += d.dx;
      y += d.dy;
    }
    if (!run.empty() && inside(x, y) && b.cells[y][x] == side) {
      flips.insert(flips.end(), run.begin(), run.end());
    }
  }
  return flips;
}

inline int model_count(const Board& b, Side side) {
  int n = 0;
  for (int row = 0; row < 8; ++row)
    for (int col = 0; col < 8; ++col) n += model_flips(b, side, col, row).empty() ? 0 : 1;
  return n;
}

inline double model_evaluate(const Board& b, Side side) {
  int d1 = 0, d2 = 0, w1 = 0, w2 = 0;
  for (int row = 0; row < 8; ++row) {
    for (int col = 0; col < 8; ++col) {
      if (b.cells[row][col] == 1) ++d1, w1 += SQUARE_WEIGHTS[row][col];
      if (b.cells[row][col] == 2) ++d2, w2 += SQUARE_WEIGHTS[row][col];
    }
  }
  const int m1 = model_count(b, 1), m2 = model_count(b, 2);
  if (side != 0 && (side == 1 ? m1 : m2) == 0) {
    if (d1 > d2) return (d1 - d2) + 100000.0;
    if (d1 < d2) return (d1 - d2) - 100000.0;
    return 0.0;
  }
  double t = (static_cast<double>(d1 + d2) - 4.0) / 60.0;
  t = t < 0.0 ? 0.0 : t > 1.0 ? 1.0 : t;
  const double a = (15.0 - t * 13.0) * (m1 - m2);
  const double bb = (10.0 - t * 9.0) * (w1 - w2);
  const double c = ((t * 17.0) * t - 2.0) * (d1 - d2);
  return a + (bb + c);
}

// --- The table -------------------------------------------------------------------

// Any stored entry, whatever its flag and depth: a closed window and the
// lowest depth make every entry answer.
inline std::optional<TableEntry> peek(PositionHash hash) {
  double alpha = kInf, beta = -kInf;
  return probe_table(hash, std::numeric_limits<std::int32_t>::min(), alpha, beta);
}

}  // namespace flankmind::testing
