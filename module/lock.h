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

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>

namespace flankmind_module {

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
        if (gate_.mutex.try_lock_for(std::chrono::milliseconds(10))) return;
      }
      if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
    }
  }

  Gate& gate_;
  bool& inside_;
};

}  // namespace flankmind_module
