// A test-only extension (built with the tests, never installed) that reads a
// board argument two ways: with pybind11's vector of rows and the length
// checks minimax_moves used to apply to it, and with the board argument
// minimax_moves reads now. The two must agree on every object, accepted or
// not.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "module/board_arg.h"

namespace py = pybind11;

namespace {

using Rows = std::vector<std::vector<std::int32_t>>;

py::list as_list(const flankmind::Board& board) {
  py::list rows;
  for (const auto& row : board.cells) {
    py::list cells;
    for (std::int32_t cell : row) cells.append(cell);
    rows.append(cells);
  }
  return rows;
}

py::list vector_rows(const Rows& rows) {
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
  return as_list(board);
}

py::list board_arg(const flankmind_module::BoardArg& arg) {
  return as_list(flankmind_module::checked_board(arg));
}

}  // namespace

PYBIND11_MODULE(_flankmind_conversion, m) {
  m.def("vector_rows", &vector_rows);
  m.def("board_arg", &board_arg);
}
