#include "parallel/signals.hpp"

#include <cxxabi.h>
#include <link.h>

#include <cstdint>
#include <cstdlib>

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

namespace {

// The size of the thread-local block of the library that holds the C++
// runtime's exception globals; 0 when it has none.
std::size_t cxx_runtime_tls_bytes() {
  struct Find {
    std::uintptr_t code;
    std::size_t bytes;
  } find{reinterpret_cast<std::uintptr_t>(&abi::__cxa_get_globals), 0};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* arg) -> int {
        auto* f = static_cast<Find*>(arg);
        bool holds = false;
        std::size_t tls = 0;
        for (ElfW(Half) k = 0; k < info->dlpi_phnum; ++k) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[k];
          const std::uintptr_t at = info->dlpi_addr + ph.p_vaddr;
          if (ph.p_type == PT_LOAD && f->code >= at && f->code - at < ph.p_memsz) holds = true;
          if (ph.p_type == PT_TLS) tls = ph.p_memsz;
        }
        if (!holds) return 0;
        f->bytes = tls;
        return 1;
      },
      &find);
  return find.bytes;
}

// Read while the module loads, before any thread of ours starts.
const std::size_t g_cxx_runtime_tls_bytes = cxx_runtime_tls_bytes();

// Whether this thread's state has been made (static TLS: no allocation).
thread_local bool t_thread_ready = false;

// A thread whose allocator has no cache of its own (its cache could not be
// had when memory ran out) frees the probe's blocks into lists every thread
// takes from: another thread starting at the same moment, a pool's workers
// most of all, could take them before the runtime's allocation. The probes
// take turns, and each leaves several blocks, so that one allocation of
// another thread's between cannot take them all.
constexpr int kProbeBlocks = 8;
pthread_mutex_t g_probe_mu = PTHREAD_MUTEX_INITIALIZER;

void probe_fork_prepare() { pthread_mutex_lock(&g_probe_mu); }
void probe_fork_parent() { pthread_mutex_unlock(&g_probe_mu); }
void probe_fork_child() { pthread_mutex_unlock(&g_probe_mu); }

// The probe itself, under g_probe_mu.
bool probe_thread_state() {
  if (g_cxx_runtime_tls_bytes != 0) {
    void* blocks[kProbeBlocks];
    int got = 0;
    while (got < kProbeBlocks && (blocks[got] = std::malloc(g_cxx_runtime_tls_bytes)) != nullptr) ++got;
    for (int k = got; k-- > 0;) std::free(blocks[k]);
    if (got < kProbeBlocks) return false;
  }
  // Declared without side effects: the volatile keeps the call.
  abi::__cxa_eh_globals* volatile globals = abi::__cxa_get_globals();
  static_cast<void>(globals);
  return true;
}

}  // namespace

void register_probe_fork_handlers() {
  static const bool registered =
      pthread_atfork(&probe_fork_prepare, &probe_fork_parent, &probe_fork_child) == 0;
  static_cast<void>(registered);
}

bool prepare_thread_state() {
  if (t_thread_ready) return true;
  pthread_mutex_lock(&g_probe_mu);
  const bool ready = probe_thread_state();
  pthread_mutex_unlock(&g_probe_mu);
  t_thread_ready = ready;
  return ready;
}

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
