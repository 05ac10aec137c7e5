// One call at a time in an extension's process-wide state.
//
// Both extension modules keep state that one call uses at a time (the
// search's keys and table, the solver's tables). A CallLock holds a Gate for
// the length of a call: the GIL keeps calls apart, but a free-threaded
// interpreter can be told to run without it, and a signal handler can call
// back into the module in the middle of a call, which must fail rather than
// deadlock on its own thread.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace flankmind_module {

// Interpreter exit. Once the interpreter has begun to exit, a thread that
// let go of it must not take it back: finalization may have gone far enough
// that attaching aborts the process. A call still running on a daemon thread
// then stops its work and parks until the process ends. The thread running
// the exit (atexit hooks may call in) is never parked.
inline std::atomic<bool> exiting{false};
inline std::atomic<std::thread::id> exit_thread{};

// Once per module, at import.
inline void watch_interpreter_exit() {
  pybind11::module_::import("atexit").attr("register")(pybind11::cpp_function([] {
    exit_thread = std::this_thread::get_id();
    exiting = true;
  }));
}

inline bool must_not_attach() {
  return exiting.load() && exit_thread.load() != std::this_thread::get_id();
}

[[noreturn]] inline void park() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

inline void park_if_exiting() {
  if (must_not_attach()) park();
}

// A mutex and the message a re-entrant call gets. `inside` is the calling
// thread's flag: each Gate is declared with its own thread_local bool.
struct Gate {
  std::timed_mutex mutex;
  const char* reentry_message;
};

// How a call that finds the gate taken waits.
enum class Wait {
  // Detached from the interpreter until the holder lets go: the holder may
  // need the interpreter (signal handlers, a stop-the-world pause) first.
  plain,
  // The same, but every few milliseconds the interpreter is taken back to run
  // pending signal handlers; one that raises (Ctrl-C) ends the wait with its
  // exception. Only the main thread sees signals.
  interruptible,
};

class CallLock {
 public:
  CallLock(Gate& gate, bool& inside, Wait wait) : gate_(gate), inside_(inside) {
    if (inside_) throw std::runtime_error(gate_.reentry_message);
    if (!gate_.mutex.try_lock()) {
      if (wait == Wait::plain) {
        pybind11::gil_scoped_release detached;
        gate_.mutex.lock();
        park_if_exiting();
      } else {
        wait_interruptibly();
      }
    }
    inside_ = true;
  }
  ~CallLock() {
    inside_ = false;
    gate_.mutex.unlock();
  }
  CallLock(const CallLock&) = delete;
  CallLock& operator=(const CallLock&) = delete;

 private:
  void wait_interruptibly() {
    for (;;) {
      {
        pybind11::gil_scoped_release detached;
        const bool locked = gate_.mutex.try_lock_for(std::chrono::milliseconds(10));
        park_if_exiting();
        if (locked) return;
      }
      if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
    }
  }

  Gate& gate_;
  bool& inside_;
};

}  // namespace flankmind_module
