// The flankmind._endgame extension: argument conversion, registration, and
// a wait for the solver that Ctrl-C (or a cancel event) can break.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "endgame/solver.h"
#include "eval/eval.h"
#include "module/lock.h"

namespace py = pybind11;

namespace {

using flankmind::endgame::Mask;
namespace endgame = flankmind::endgame;

// The solver's table is reused from call to call, so calls take turns;
// waiting is done detached from the interpreter, and the solve itself runs
// without it.
flankmind_module::Gate solver_gate{
    {},
    "flankmind._endgame: re-entrant call while a solve is running on this thread "
    "(from a signal handler?)"};
thread_local bool inside_solver = false;

// Never destroyed: a daemon thread may still be solving when the process
// exits and runs the destructors of statics.
endgame::Solver& solver() {
  static endgame::Solver* const instance = new endgame::Solver;
  return *instance;
}

// The pattern evaluation's weights that guess each score, kept with the
// file they came from; read again only for another file. Used and replaced
// under the solver gate.
struct LoadedWeights {
  std::string path;
  std::unique_ptr<flankmind::eval::Weights> weights;
};
LoadedWeights& loaded_weights() {
  static LoadedWeights* const instance = new LoadedWeights;  // outlives a solve at exit
  return *instance;
}

const flankmind::eval::Weights* weights_for(const std::string& path) {
  LoadedWeights& loaded = loaded_weights();
  if (!loaded.weights || loaded.path != path) {
    try {
      loaded.weights =
          std::make_unique<flankmind::eval::Weights>(flankmind::eval::load_weights(path));
    } catch (const flankmind::eval::WeightFileError& e) {
      loaded.weights.reset();
      throw py::value_error(e.what());
    }
    loaded.path = path;
  }
  return loaded.weights.get();
}

// The running solve's stop flag (one solve at a time, under the gate) and
// how many solve threads are still running.
std::atomic<bool> stop_flag{false};
std::atomic<int> running{0};

// At process exit a solve still in flight (on a daemon thread, which the
// interpreter leaves parked) is stopped and given a moment to end, so no
// solver thread outlives the exit's clean-up.
struct StopAtExit {
  ~StopAtExit() {
    stop_flag = true;
    for (int k = 0; k < 200 && running.load() > 0; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
} stop_at_exit;

PyObject* cancelled_error = nullptr;

// A Python int in [low, high], or ValueError naming the argument.
long long ranged(const py::handle& value, const char* name, long long low, long long high) {
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
    throw py::type_error(std::string(name) + " must be an int");
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow == 0 && v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || v < low || v > high) {
    throw py::value_error(std::string(name) + " must be from " + std::to_string(low) + " to " +
                          std::to_string(high) + ", got " + py::str(value).cast<std::string>());
  }
  return v;
}

py::tuple solve(Mask own, Mask opp, bool all_moves, const py::int_& threads_arg, bool all_best,
                const py::int_& hash_mb_arg, const py::object& cancel,
                const std::optional<std::string>& weights) {
  if (own & opp) throw py::value_error("own and opp discs overlap");
  endgame::Options options;
  options.threads = static_cast<int>(ranged(threads_arg, "threads", 1, endgame::MAX_THREADS));
  options.table_mb = static_cast<std::size_t>(
      ranged(hash_mb_arg, "hash_mb", 1, static_cast<long long>(endgame::MAX_TABLE_MB)));
  options.mode = all_moves  ? endgame::Mode::all_moves
                 : all_best ? endgame::Mode::all_best
                            : endgame::Mode::best;
  options.stop = &stop_flag;
  const bool polls_cancel = !cancel.is_none();

  endgame::Solution result;
  {
    const flankmind_module::CallLock lock(solver_gate, inside_solver,
                                          flankmind_module::Wait::interruptible);
    if (weights) options.weights = weights_for(*weights);
    stop_flag = false;
    // The solve runs on its own thread while this one watches for signals
    // (and the cancel event) every few milliseconds: either raises the stop
    // flag, which the solver polls at every deep node.
    ++running;
    std::future<endgame::Solution> task;
    try {
      task = std::async(std::launch::async, [&options, own, opp] {
        struct Done {
          ~Done() { --running; }
        } done;
        return solver().solve(own, opp, options);
      });
    } catch (...) {
      --running;
      throw;
    }
    // A signal's exception, or whatever the cancel object raised.
    std::exception_ptr raised;
    bool cancelled = false;
    {
      py::gil_scoped_release released;
      while (task.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        if (flankmind_module::must_not_attach()) {
          stop_flag = true;
          task.wait();
          flankmind_module::park();
        }
        py::gil_scoped_acquire held;
        try {
          if (PyErr_CheckSignals() != 0) throw py::error_already_set();
          cancelled = polls_cancel && cancel.attr("is_set")().cast<bool>();
        } catch (...) {
          raised = std::current_exception();
        }
        if (raised || cancelled) {
          stop_flag = true;
          break;
        }
      }
      task.wait();
      flankmind_module::park_if_exiting();
    }
    if (raised || cancelled) {
      try {
        task.get();
      } catch (...) {
        // Stopped, most likely: the reason it was stopped is what to raise.
      }
      if (raised) std::rethrow_exception(raised);
      PyErr_SetString(cancelled_error, "endgame solve cancelled");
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
  flankmind_module::watch_interpreter_exit();
  cancelled_error = PyErr_NewException("flankmind._endgame.Cancelled", nullptr, nullptr);
  if (!cancelled_error) throw py::error_already_set();
  m.add_object("Cancelled", py::handle(cancelled_error));
  m.attr("MAX_THREADS") = endgame::MAX_THREADS;
  m.attr("DEFAULT_HASH_MB") = endgame::DEFAULT_TABLE_MB;
  m.def("solve", &solve, py::arg("own"), py::arg("opp"), py::arg("all_moves"), py::arg("threads"),
        py::kw_only(), py::arg("all_best") = true,
        py::arg("hash_mb") = py::int_(endgame::DEFAULT_TABLE_MB), py::arg("cancel") = py::none(),
        py::arg("weights") = py::none(),
        "Solve a position exactly. Returns (score, best squares, [(square, score), ...], nodes).\n"
        "all_best: every best move rather than one; hash_mb: the table's size; cancel: an\n"
        "object whose is_set() is polled, true ending the solve with Cancelled; weights: a\n"
        "pattern weight file whose evaluation guesses the score first (ValueError if it is\n"
        "bad); the results do not depend on it, the node count does.");
}
