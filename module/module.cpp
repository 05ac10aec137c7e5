// The _flankmind extension: argument conversion and registration only; the
// engine does the work.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "game/board.h"
#include "search/search.h"

namespace py = pybind11;

namespace {

using Rows = std::vector<std::vector<std::int32_t>>;

// Only the upper-left 8x8 block is used; anything shorter would be read past
// its end, so it is refused outright.
flankmind::Board copy_board(const Rows& rows) {
  if (rows.size() < 8) {
    throw py::value_error("board must have at least 8 rows, got " + std::to_string(rows.size()));
  }
  for (std::size_t r = 0; r < 8; ++r) {
    if (rows[r].size() < 8) {
      throw py::value_error("board row " + std::to_string(r) + " must have at least 8 cells, got " +
                            std::to_string(rows[r].size()));
    }
  }
  flankmind::Board board;
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) board.cells[r][c] = rows[r][c];
  }
  return board;
}

py::dict minimax_moves(const Rows& rows, std::int32_t player, std::int32_t depth, double alpha,
                       double beta) {
  flankmind::Board board = copy_board(rows);
  // A negative depth never reaches the leaf test and would search to the end
  // of the game.
  if (depth < 0) throw py::value_error("depth must be >= 0, got " + std::to_string(depth));

  const flankmind::PositionHash hash = flankmind::root_hash(board, player);
  const flankmind::SearchResult result = flankmind::minimax(board, player, depth, alpha, beta, hash);

  py::list moves(result.moves.size());
  for (std::size_t i = 0; i < result.moves.size(); ++i) {
    moves[i] = py::make_tuple(result.moves[i].col, result.moves[i].row);
  }
  py::dict out;
  out["moves"] = std::move(moves);
  out["val"] = py::float_(result.value);
  return out;
}

}  // namespace

PYBIND11_MODULE(_flankmind, m) {
  // Keys first, so no function can ever see the zeroed key storage.
  flankmind::init_zobrist();
  m.def(
      "init",
      [] {
        flankmind::init_zobrist();
        flankmind::clear_table();
      },
      "Initialize Zobrist hash keys and clear the transposition table");
  m.def("minimax_moves", &minimax_moves,
        "Run minimax. Returns {\"moves\": [(col, row), ...], \"val\": score}");
}
