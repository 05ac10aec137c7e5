// The _flankmind extension: argument conversion, registration, and keeping
// calls apart; the engine does the work.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "game/board.h"
#include "game/zobrist.h"
#include "module/board_arg.h"
#include "module/lock.h"
#include "search/search.h"
#include "search/table.h"

namespace py = pybind11;

namespace {

using flankmind_module::BoardArg;

// The engine lock: the keys and the table are process-wide (see
// search/state.h), and every call holds this lock while it uses them.
flankmind_module::Gate engine_gate{
    {},
    "_flankmind: re-entrant call while a search or init is running on this thread "
    "(from a signal handler?)"};
thread_local bool inside_engine = false;

class EngineLock : flankmind_module::CallLock {
 public:
  EngineLock() : CallLock(engine_gate, inside_engine, flankmind_module::Wait::plain) {}
};

// Lets Ctrl-C stop a long search: a pending KeyboardInterrupt (or whatever a
// signal handler raised) unwinds the search as a C++ exception.
void check_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

py::dict minimax_moves(const BoardArg& arg, std::int32_t player, std::int32_t depth, double alpha,
                       double beta) {
  flankmind::Board board = flankmind_module::checked_board(arg);
  // A negative depth never reaches the leaf test and would search to the end
  // of the game.
  if (depth < 0) throw py::value_error("depth must be >= 0, got " + std::to_string(depth));

  flankmind::SearchResult result;
  {
    EngineLock lock;
    // A depth-0 search reads no table, so it needs no hash: a tenth of
    // such a call.
    const flankmind::PositionHash hash = depth == 0 ? 0 : flankmind::root_hash(board, player);
    result = flankmind::minimax(board, player, depth, alpha, beta, hash);
  }

  py::list moves(result.moves.size());
  for (std::size_t i = 0; i < result.moves.size(); ++i) {
    moves[i] = py::make_tuple(result.moves[i].col, result.moves[i].row);
  }
  py::dict out;
  out["moves"] = std::move(moves);
  out["val"] = py::float_(result.value);
  return out;
}

void init() {
  EngineLock lock;
  flankmind::init_zobrist();
  flankmind::clear_table();
}

}  // namespace

PYBIND11_MODULE(_flankmind, m) {
  // Keys first, so no function can ever see the zeroed key storage.
  flankmind::init_zobrist();
  flankmind::set_interrupt_check(&check_signals);
  m.def("init", &init, "Initialize Zobrist hash keys and clear the transposition table");
  m.def("minimax_moves", &minimax_moves,
        "Run minimax. Returns {\"moves\": [(col, row), ...], \"val\": score}");
}
