// Small helpers for building positions in tests.
#pragma once

#include <array>
#include <string_view>

#include "game/board.h"

namespace flankmind::testing {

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

}  // namespace flankmind::testing
