// The flankmind._endgame extension: argument conversion, registration, and
// a wait for the solver that Ctrl-C can break.
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>

#include "endgame/solver.h"

namespace py = pybind11;

namespace {

using flankmind::endgame::Mask;

// The solver's tables are reused from call to call, so calls take turns;
// waiting is done detached from the interpreter, and the solve itself runs
// without it.
std::mutex solver_mutex;
thread_local bool inside_solver = false;

flankmind::endgame::Solver& solver() {
  static flankmind::endgame::Solver instance;
  return instance;
}

class SolverLock {
 public:
  SolverLock() {
    if (inside_solver) {
      throw std::runtime_error(
          "flankmind._endgame: re-entrant call while a solve is running on this thread "
          "(from a signal handler?)");
    }
    if (!solver_mutex.try_lock()) {
      py::gil_scoped_release detached;
      solver_mutex.lock();
    }
    inside_solver = true;
  }
  ~SolverLock() {
    inside_solver = false;
    solver_mutex.unlock();
  }
  SolverLock(const SolverLock&) = delete;
  SolverLock& operator=(const SolverLock&) = delete;
};

py::tuple solve(Mask own, Mask opp, bool all_moves, int threads) {
  if (own & opp) throw py::value_error("own and opp discs overlap");
  if (threads < 1) throw py::value_error("threads must be >= 1, got " + std::to_string(threads));

  flankmind::endgame::Solution result;
  {
    SolverLock lock;
    std::atomic<bool> stop{false};
    // The solve runs on its own thread while this one watches for signals
    // every few milliseconds: a pending KeyboardInterrupt raises the stop
    // flag, which the solver polls at every deep node.
    std::future<flankmind::endgame::Solution> task = std::async(
        std::launch::async, [&] { return solver().solve(own, opp, all_moves, threads, &stop); });
    bool interrupted = false;
    {
      py::gil_scoped_release released;
      while (task.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        py::gil_scoped_acquire held;
        if (PyErr_CheckSignals() != 0) {
          interrupted = true;
          stop = true;
          break;
        }
      }
      task.wait();
    }
    if (interrupted) {
      try {
        task.get();
      } catch (...) {
        // Stopped, most likely; the signal's exception is the one to raise.
      }
      throw py::error_already_set();
    }
    result = task.get();
  }

  py::list best;
  for (const int square : result.best) best.append(square);
  py::list moves;
  for (const auto& m : result.moves) moves.append(py::make_tuple(m.square, m.score));
  return py::make_tuple(result.score, std::move(best), std::move(moves), result.nodes);
}

}  // namespace

PYBIND11_MODULE(_endgame, m, py::mod_gil_not_used()) {
  m.doc() = "Exact endgame solver: perfect play to the end of the game.";
  m.def("solve", &solve, py::arg("own"), py::arg("opp"), py::arg("all_moves"), py::arg("threads"),
        "Solve a position exactly. Returns (score, best squares, [(square, score), ...], nodes)");
}
