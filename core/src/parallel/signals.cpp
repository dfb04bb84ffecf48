#include "parallel/signals.hpp"

namespace vostrel::parallel {

int start_thread(pthread_t& thread, void* (*body)(void*), void* arg, std::size_t stack) {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return rc;
  const sigset_t blocked = process_signals();
  int rc = stack != 0 ? pthread_attr_setstacksize(&attr, stack) : 0;
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 32)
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
