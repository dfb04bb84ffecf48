#include "bind/gil.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "bind/ref.hpp"

namespace vostrel::py {
namespace {

// The process and thread that ran the interpreter's exit functions, packed
// (pid << 32 | tid); 0 until they run. The pid tells a record made before a
// fork, whose thread the child does not have.
std::atomic<std::uint64_t> g_finalizing{0};

std::uint64_t this_thread_record() {
  return std::uint64_t{static_cast<std::uint32_t>(getpid())} << 32 | static_cast<std::uint32_t>(gettid());
}

PyObject* note_finalizing_thread(PyObject*, PyObject*) {
  g_finalizing.store(this_thread_record(), std::memory_order_release);
  Py_RETURN_NONE;
}

PyMethodDef note_finalizing_def = {"_note_finalizing_thread", note_finalizing_thread, METH_NOARGS, nullptr};

}  // namespace

void park_thread() noexcept {
  for (;;) pause();
}

int watch_finalizing_thread() {
  // An interpreter initialized again finalizes anew.
  g_finalizing.store(0, std::memory_order_relaxed);
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  Ref note = Ref::steal(PyCFunction_New(&note_finalizing_def, nullptr));
  if (!atexit || !note) return -1;
  Ref registered = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", note.get()));
  return registered ? 0 : -1;
}

bool holds_thread_state() noexcept {
  if (Py_IsInitialized() != 0) return true;
  const std::uint64_t finalizing = g_finalizing.load(std::memory_order_acquire);
  const std::uint64_t here = this_thread_record();
  if (finalizing >> 32 == here >> 32) return finalizing == here;
  // No exit functions run in this process (finalized without them, or they
  // ran in the parent before a fork): the process's first thread, which in a
  // forked child is the thread that forked.
  return gettid() == getpid();
}

void restore_thread(PyThreadState* state) noexcept {
  run_caller_code([state] { PyEval_RestoreThread(state); });
}

}  // namespace vostrel::py
