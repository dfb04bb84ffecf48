#include "parallel/signals.hpp"

// glibc 2.32 sets a new thread's mask from its attributes. __GLIBC_PREREQ is
// tested inside a group only glibc enters: elsewhere the preprocessor skips
// that line unevaluated, where on one line with the defined() test it would
// reject the call of a macro it does not know.
#if defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 32)
#define VOSTREL_THREAD_SIGMASK_ATTR 1
#endif
#endif

namespace vostrel::parallel {

int start_thread(pthread_t& thread, void* (*body)(void*), void* arg, std::size_t stack) {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return rc;
  const sigset_t blocked = process_signals();
  int rc = stack != 0 ? pthread_attr_setstacksize(&attr, stack) : 0;
#if defined(VOSTREL_THREAD_SIGMASK_ATTR)
  if (rc == 0) rc = pthread_attr_setsigmask_np(&attr, &blocked);
  if (rc == 0) rc = pthread_create(&thread, &attr, body, arg);
#else
  // A new thread starts with its maker's mask: blocked here for that moment
  // and put back as it was (no handler runs between, every signal blocked).
  sigset_t mask;
  if (rc == 0) rc = pthread_sigmask(SIG_BLOCK, &blocked, &mask);
  if (rc == 0) {
    rc = pthread_create(&thread, &attr, body, arg);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  }
#endif
  pthread_attr_destroy(&attr);
  return rc;
}

}  // namespace vostrel::parallel
