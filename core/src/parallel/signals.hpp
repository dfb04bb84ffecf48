#pragma once
// The signals a thread of ours leaves to the program's own threads, and the
// one way such a thread is started.
#include <pthread.h>
#include <signal.h>

#include <cstddef>
#include <initializer_list>

namespace vostrel::parallel {

// Every signal but those a fault raises on the thread that made it: blocked
// on a thread of ours, so it takes none meant for the process (whose action,
// run there, may walk the frames of a thread that is changing them:
// faulthandler's), while a crash in it is still reported there.
inline sigset_t process_signals() {
  sigset_t set;
  sigfillset(&set);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&set, s);
  return set;
}

// Starts body(arg) on a new joinable thread of ours, process_signals()
// blocked on it from its first instruction and the caller's own mask left as
// it is; with `stack` bytes of stack unless 0. 0 with `thread` set, else the
// error number (nothing started).
int start_thread(pthread_t& thread, void* (*body)(void*), void* arg, std::size_t stack = 0);

// The first step of a thread of ours, before it runs any work, and of every
// entry into the module on a caller's thread, before anything there can
// fail; false when the thread could not have its memory (it then runs none).
// The C++ runtime's thread-local block (its exception globals, touched by a
// throw, a catch and std::uncaught_exceptions) lives in a library loaded with
// the module, so the C library allocates it on a thread's first use and ends
// the process when that fails. It is made here, from memory of its size just
// freed on this thread, which the allocator hands back from this thread's own
// cache (or, where the thread has none, from blocks the threads' probes, taking
// turns, leave several of). Once made, a call costs a test of a flag.
bool prepare_thread_state();

// Registers the fork handlers of prepare_thread_state's lock. Called by the
// pool layer before it registers its own, so that at a fork this lock is
// taken last: a build holding the pool or cache locks waits for its workers,
// which take it.
void register_probe_fork_handlers();

}  // namespace vostrel::parallel
