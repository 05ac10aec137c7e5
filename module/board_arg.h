// The board argument of minimax_moves, read straight into an 8x8 grid.
//
// The rules are those of pybind11's caster for a vector of rows of 32-bit
// ints, step for step: the same objects are accepted and rejected, their
// length, iteration and number methods are called in the same order, and the
// same errors come through. Only the storage differs: nothing is allocated,
// and exact lists and tuples of exact ints are read without the iterator
// protocol. With it a depth-0 call of the start position takes 0.55 to 0.7
// us on the bench machine, against 1.9 to 2.4 us through the vector of
// vectors (./dev bench --against c0b72e4).
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "game/board.h"

namespace flankmind_module {

struct BoardArg {
  flankmind::Board board{};
  std::size_t rows = 0;        // rows read, extra ones included
  std::size_t row_cells[8]{};  // cells read in each of the first 8 rows
};

namespace detail {

namespace py = pybind11;

// Calls `visit(item, index)` for each item of `seq` in iteration order, and
// stops at the first false. Exact lists and tuples are read by index: their
// length cannot lie and reading them runs no Python code, so this is what
// their iterators do. A list is measured afresh before each read, as its
// iterator does, since converting an odd cell may run code that changes it.
template <typename Element, typename Visit>
bool for_each_item(py::handle seq, Visit&& visit) {
  PyObject* p = seq.ptr();
  if (PyList_CheckExact(p)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(p); ++i) {
#if !defined(Py_GIL_DISABLED)
      // Under the GIL an exact int cannot go away while it is read (no
      // Python code runs); anything else is held, as the iterator holds it.
      PyObject* borrowed = PyList_GET_ITEM(p, i);
      if (PyLong_CheckExact(borrowed)) {
        if (!visit(py::handle(borrowed), static_cast<std::size_t>(i))) return false;
        continue;
      }
#endif
      py::object item = py::reinterpret_steal<py::object>(PyList_GetItemRef(p, i));
      if (!item) {
        // Shrunk by another thread since the length was read: the end.
        PyErr_Clear();
        return true;
      }
      if (!visit(py::handle(item), static_cast<std::size_t>(i))) return false;
    }
    return true;
  }
  if (PyTuple_CheckExact(p)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(p); ++i) {
      if (!visit(py::handle(PyTuple_GET_ITEM(p, i)), static_cast<std::size_t>(i))) return false;
    }
    return true;
  }
  // Any other sequence: its length is asked for and reserved (a lying length
  // can fail there, as it does for the vector), then it is iterated.
  std::vector<Element>().reserve(py::reinterpret_borrow<py::sequence>(seq).size());
  std::size_t i = 0;
  for (py::handle item : seq) {
    if (!visit(item, i++)) return false;
  }
  return true;
}

// The caster's gate and its gathering of iterables that are not sequences.
template <typename Element, typename Visit>
bool for_each_element(py::handle src, bool convert, Visit&& visit) {
  if (!py::detail::object_is_convertible_to_std_vector(src)) return false;
  if (py::isinstance<py::sequence>(src)) return for_each_item<Element>(src, visit);
  if (!convert) return false;
  // Exhausts a generator first, as tuple(src) would.
  const py::tuple gathered(py::reinterpret_borrow<py::iterable>(src));
  return for_each_item<Element>(gathered, visit);
}

inline bool load_cell(py::handle src, bool convert, std::int32_t& out) {
  if (PyLong_CheckExact(src.ptr())) {
    // A small int's value is read in place, without a call.
    if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(src.ptr()))) {
      const Py_ssize_t v = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(src.ptr()));
      if (v < INT32_MIN || v > INT32_MAX) return false;
      out = static_cast<std::int32_t>(v);
      return true;
    }
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(src.ptr(), &overflow);
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<std::int32_t>(v);
    return true;
  }
  py::detail::make_caster<std::int32_t> cell;
  if (!cell.load(src, convert)) return false;
  out = static_cast<std::int32_t>(cell);
  return true;
}

inline bool load_board(py::handle src, bool convert, BoardArg& out) {
  out.rows = 0;
  return for_each_element<std::vector<std::int32_t>>(
      src, convert, [&](py::handle row, std::size_t r) {
        std::size_t cells = 0;
        const bool ok =
            for_each_element<std::int32_t>(row, convert, [&](py::handle cell, std::size_t c) {
              std::int32_t v = 0;
              if (!load_cell(cell, convert, v)) return false;
              if (r < 8 && c < 8) out.board.cells[r][c] = v;
              ++cells;
              return true;
            });
        if (!ok) return false;
        if (r < 8) out.row_cells[r] = cells;
        ++out.rows;
        return true;
      });
}

}  // namespace detail

// Only the upper-left 8x8 block is used; anything shorter is refused
// outright, once every argument has converted.
inline const flankmind::Board& checked_board(const BoardArg& arg) {
  if (arg.rows < 8) {
    throw pybind11::value_error("board must have at least 8 rows, got " + std::to_string(arg.rows));
  }
  for (std::size_t r = 0; r < 8; ++r) {
    if (arg.row_cells[r] < 8) {
      throw pybind11::value_error("board row " + std::to_string(r) +
                                  " must have at least 8 cells, got " +
                                  std::to_string(arg.row_cells[r]));
    }
  }
  return arg.board;
}

}  // namespace flankmind_module

namespace pybind11::detail {

template <>
struct type_caster<flankmind_module::BoardArg> {
  // The vector's own name, so signatures and error messages stay the same.
  PYBIND11_TYPE_CASTER(flankmind_module::BoardArg,
                       make_caster<std::vector<std::vector<std::int32_t>>>::name);

  bool load(handle src, bool convert) {
    return flankmind_module::detail::load_board(src, convert, value);
  }
};

}  // namespace pybind11::detail
