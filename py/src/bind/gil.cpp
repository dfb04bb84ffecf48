#include "bind/gil.hpp"

#include <unistd.h>

namespace vostrel::py {

void park_thread() noexcept {
  for (;;) pause();
}

bool holds_thread_state() noexcept {
  // The process's first thread is the one that finalizes (in a forked child,
  // the thread that forked, whose id is then the process's).
  return Py_IsInitialized() != 0 || gettid() == getpid();
}

void restore_thread(PyThreadState* state) noexcept {
  run_caller_code([state] { PyEval_RestoreThread(state); });
}

}  // namespace vostrel::py
