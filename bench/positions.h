// The benchmark positions: the start position and plies 10, 20, ... 50 of
// one seeded random game, written out square by square (a1..h8, X side 1,
// O side 2), so that no change to the tests' helpers can move the
// benchmark or its signature.
#pragma once

#include <string>
#include <vector>

#include "game/board.h"

namespace flankmind::bench {

struct Sample {
  std::string label;
  Board board;
  Side side;  // to move in the game
};

struct Literal {
  const char* label;
  const char* squares;  // 64 characters, a1..h1, a2..h8
  Side side;
};

inline constexpr Literal WORKLOAD[] = {
    {"start", "---------------------------OX------XO---------------------------", 1},
    {"ply10", "-------------------XO-----XXO-----OOO-----OX------OXO------X----", 1},
    {"ply20", "----------OX-------XO----XXOO----XOXO----OXXX---OOOOO-----OOO---", 1},
    {"ply30", "--------OOOOOO--O--XX---OOXOXX---OOXO---XXOXXO--OXXOO----XOOO---", 1},
    {"ply40", "--X--XX-OOOXXXXXOO-XX-X-OOOOXX--OOOOX---OOOXOO--OOOOOOO--XOOO---", 1},
    {"ply50", "X-XXXXX-OXOXXXXXOOXOX-X-OOOOOX--OOOOOOOXOOOXOOO-OOOOXOO--XXXXXO-", 1},
};

inline Board board_of(const char* squares) {
  Board board;
  for (int i = 0; i < 64; ++i) {
    board.cells[i / 8][i % 8] = squares[i] == 'X' ? 1 : squares[i] == 'O' ? 2 : 0;
  }
  return board;
}

inline std::vector<Sample> workload_positions() {
  std::vector<Sample> out;
  for (const Literal& position : WORKLOAD) {
    out.push_back({position.label, board_of(position.squares), position.side});
  }
  return out;
}

// The legal squares of `side`, in a1..h8 order.
inline std::vector<Square> legal_squares(const Board& board, Side side) {
  std::vector<Square> legal;
  for (int row = 0; row < 8; ++row) {
    for (int col = 0; col < 8; ++col) {
      if (!collect_flips(board, side, col, row).empty()) legal.push_back({col, row});
    }
  }
  return legal;
}

}  // namespace flankmind::bench
