// The flip count of the move on the last empty square, from tables.
//
// With one empty square left, every other square holds a disc, so the
// flips of a move there depend only on the mover's discs along the four
// lines through it. Each line is gathered into one byte (a shift or a
// multiply) and a table gives the flips along it: about a third of the
// work of the general flip masks, at the node that is a third of all nodes.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace flankmind::endgame {

namespace last_flip_detail {

using Mask = std::uint64_t;

// FLIPS[k][line]: discs turned along a line of up to eight squares by a
// move on square k of it, `line` holding the mover's discs (the rest hold
// the opponent's, or lie off a short line as zeros, which never close a run).
inline constexpr std::array<std::array<std::uint8_t, 256>, 8> FLIPS = [] {
  std::array<std::array<std::uint8_t, 256>, 8> t{};
  for (int k = 0; k < 8; ++k) {
    for (int line = 0; line < 256; ++line) {
      int total = 0;
      for (const int d : {-1, 1}) {
        int run = 0;
        int j = k + d;
        while (j >= 0 && j < 8 && !((line >> j) & 1)) {
          ++run;
          j += d;
        }
        if (j >= 0 && j < 8) total += run;
      }
      t[k][line] = static_cast<std::uint8_t>(total);
    }
  }
  return t;
}();

inline constexpr Mask COLUMN_A = 0x0101010101010101ull;
// Gathers column a's eight bits into the top byte, one bit per row.
inline constexpr Mask COLUMN_GATHER = 0x0102040810204080ull;

inline constexpr std::uint32_t gather_column(Mask discs, int col) {
  return static_cast<std::uint32_t>((((discs >> col) & COLUMN_A) * COLUMN_GATHER) >> 56);
}

// A diagonal holds one square per column: a multiply folds its bytes into
// the top byte, column by column.
inline constexpr std::uint32_t gather_diagonal(Mask discs, Mask line) {
  return static_cast<std::uint32_t>(((discs & line) * COLUMN_A) >> 56);
}

inline constexpr Mask diagonal_through(int square, int step) {
  Mask line = 0;
  for (int sq = 0; sq < 64; ++sq) {
    const int a = square % 8 - square / 8, b = sq % 8 - sq / 8;
    const int c = square % 8 + square / 8, e = sq % 8 + sq / 8;
    if (step == 9 ? a == b : c == e) line |= Mask{1} << sq;
  }
  return line;
}

struct Lines {
  Mask diagonal;
  Mask anti;
  std::uint8_t row_k, col_k, diagonal_k, anti_k;
};

inline constexpr std::array<Lines, 64> LINES = [] {
  std::array<Lines, 64> out{};
  for (int sq = 0; sq < 64; ++sq) {
    const Mask b = Mask{1} << sq;
    Lines& l = out[sq];
    l.diagonal = diagonal_through(sq, 9);
    l.anti = diagonal_through(sq, 7);
    l.row_k = static_cast<std::uint8_t>(sq % 8);
    l.col_k = static_cast<std::uint8_t>(std::countr_zero(gather_column(b, sq % 8)));
    l.diagonal_k = static_cast<std::uint8_t>(std::countr_zero(gather_diagonal(b, l.diagonal)));
    l.anti_k = static_cast<std::uint8_t>(std::countr_zero(gather_diagonal(b, l.anti)));
  }
  return out;
}();

}  // namespace last_flip_detail

// Discs turned by `mover` playing `square` when every other square is
// filled; `mover` holds the mover's discs (the rest are the opponent's).
inline int last_flip_count(int square, std::uint64_t mover) {
  using namespace last_flip_detail;
  const Lines& l = LINES[square];
  const auto row = static_cast<std::uint32_t>((mover >> (square & ~7)) & 0xFF);
  return FLIPS[l.row_k][row] + FLIPS[l.col_k][gather_column(mover, square % 8)] +
         FLIPS[l.diagonal_k][gather_diagonal(mover, l.diagonal)] +
         FLIPS[l.anti_k][gather_diagonal(mover, l.anti)];
}

}  // namespace flankmind::endgame
