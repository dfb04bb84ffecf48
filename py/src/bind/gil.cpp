#include "bind/gil.hpp"

#include <cxxabi.h>
#include <unistd.h>

namespace vostrel::py {

void restore_thread(PyThreadState* state) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    // The interpreter is ending this thread: its lock is already given up and
    // nothing of the call may be freed while its workers may still use it.
    for (;;) pause();
  }
}

}  // namespace vostrel::py
