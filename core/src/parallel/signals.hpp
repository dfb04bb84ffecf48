#pragma once
// The signals a thread of ours leaves to the program's own threads.
#include <signal.h>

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

}  // namespace vostrel::parallel
