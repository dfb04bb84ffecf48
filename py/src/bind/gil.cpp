#include "bind/gil.hpp"

#include <unistd.h>

namespace vostrel::py {

void park_thread() noexcept {
  for (;;) pause();
}

void restore_thread(PyThreadState* state) noexcept {
  run_caller_code([state] { PyEval_RestoreThread(state); });
}

}  // namespace vostrel::py
