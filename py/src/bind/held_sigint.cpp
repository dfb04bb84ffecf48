#include "bind/held_sigint.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "bind/gil.hpp"
#include "bind/ref.hpp"

namespace vostrel::py {
namespace {

// Read by the holding action, which runs on whichever thread the signal
// lands on; the rest is written under the interpreter lock, or in a forked
// child's only thread.
std::atomic<bool> g_in_force{false};    // a SIGINT now is held
std::atomic<bool> g_held{false};        // one came while a hold was in force
std::atomic<bool> g_forwarding{false};  // one is being passed on
struct sigaction g_replaced {};         // the action the holding one replaced
int g_installs = 0;                     // holders sharing the installed action (nested ones)
pthread_t g_owner{};                    // the thread that installed it
// The action that took the holding one's place while a hold was in force (a
// handler registry's, registered from another thread), if any: it may pass
// signals on to the holding action as the one it replaced, so none is
// installed over it (which would pass them back to it).
struct sigaction g_displacer {};
bool g_displaced = false;

extern "C" void hold_sigint(int signum, siginfo_t* info, void* context) {
  if (g_in_force.load()) {
    g_held.store(true);
    return;
  }
  // While the handlers run between items, or put back by whoever saved it
  // as the action it replaced: the signal goes on to the one it replaced.
  // Once only: an action that passes signals on to the one it saved, when
  // that is this one, would otherwise bring it back here without end.
  if (g_forwarding.exchange(true)) return;
  if ((g_replaced.sa_flags & SA_SIGINFO) != 0) {
    g_replaced.sa_sigaction(signum, info, context);
  } else if (g_replaced.sa_handler != SIG_DFL && g_replaced.sa_handler != SIG_IGN) {
    g_replaced.sa_handler(signum);
  }
  g_forwarding.store(false);
}

bool is_holding(const struct sigaction& a) {
  return (a.sa_flags & SA_SIGINFO) != 0 && a.sa_sigaction == hold_sigint;
}

bool has_handler(const struct sigaction& a) {
  return (a.sa_flags & SA_SIGINFO) != 0 || (a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN);
}

bool same_handler(const struct sigaction& a, const struct sigaction& b) {
  const bool info = (a.sa_flags & SA_SIGINFO) != 0;
  if (info != ((b.sa_flags & SA_SIGINFO) != 0)) return false;
  return info ? a.sa_sigaction == b.sa_sigaction : a.sa_handler == b.sa_handler;
}

// A child forked while the action was installed: unless the forking thread
// is the one holding (its read goes on in the child), nothing holds there,
// so the replaced action is put back. A signal held was the parent's.
void after_fork_in_child() {
  g_held.store(false);
  if (g_installs > 0 && pthread_equal(g_owner, pthread_self()) != 0) return;
  g_installs = 0;
  g_in_force.store(false);
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) == 0 && is_holding(current)) sigaction(SIGINT, &g_replaced, nullptr);
}

// The holding action installed, not yet in force. False, nothing changed,
// when SIGINT has no handler to hold a signal for, or has the one that took
// the holding action's place.
bool install() {
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) != 0) return false;
  // The holding action already there was put back by whoever saved it, and
  // g_replaced still holds what it replaced.
  if (!is_holding(current)) {
    if (!has_handler(current) || (g_displaced && same_handler(current, g_displacer))) return false;
    g_replaced = current;
  }
  static const bool forks_watched = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
  (void)forks_watched;
  struct sigaction hold = g_replaced;
  hold.sa_flags = (g_replaced.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
  hold.sa_sigaction = hold_sigint;
  g_owner = pthread_self();
  return sigaction(SIGINT, &hold, nullptr) == 0;
}

void uninstall() {
  struct sigaction previous {};
  if (sigaction(SIGINT, &g_replaced, &previous) != 0 || is_holding(previous)) return;
  // Another action set while the hold was in force is kept.
  sigaction(SIGINT, &previous, nullptr);
  g_displacer = previous;
  g_displaced = true;
}

// A held signal raised again, the handlers run with nothing held (a signal
// meanwhile goes on to the replaced action, for them to answer), then the
// hold in force again; one more check answers a signal that came between
// the first and that.
bool check_signals() {
  g_in_force.store(false);
  if (g_held.exchange(false)) raise(SIGINT);
  if (run_caller_code([] { return PyErr_CheckSignals(); }) != 0) return false;
  g_in_force.store(true);
  return run_caller_code([] { return PyErr_CheckSignals(); }) == 0;
}

// 1 on the thread that runs the signal handlers (the main thread of the
// main interpreter), 0 elsewhere, -1 with the exception pending.
int runs_signal_handlers() {
  if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) return 0;
  return run_caller_code([] {
    Ref threading = Ref::steal(PyImport_ImportModule("threading"));
    Ref main = threading ? Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : Ref();
    Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
    if (!ident) return -1;
    const unsigned long id = PyLong_AsUnsignedLong(ident.get());
    if (id == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
    return id == PyThread_get_thread_ident() ? 1 : 0;
  });
}

// Where SIGINT is blocked, one raised again would stay pending there: no
// hold is installed.
bool sigint_blocked_here() {
  sigset_t mask;
  return pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0 || sigismember(&mask, SIGINT) == 1;
}

}  // namespace

HeldSigint::~HeldSigint() { release(); }

bool HeldSigint::hold() {
  if (where_ == Where::Unknown) {
    const int runs = runs_signal_handlers();
    if (runs < 0) return false;
    where_ = runs == 1 && !sigint_blocked_here() ? Where::Holds : Where::Not;
  }
  if (where_ == Where::Not || installed_) return true;
  if (g_installs == 0 && !install()) {
    where_ = Where::Not;
    return true;
  }
  ++g_installs;
  installed_ = true;
  return check_signals();
}

bool HeldSigint::answer() {
  if (!installed_ || !g_held.load()) return true;
  return check_signals();
}

void HeldSigint::release() {
  if (!installed_) return;
  installed_ = false;
  if (--g_installs > 0) return;
  g_in_force.store(false);
  uninstall();
  if (g_held.exchange(false)) raise(SIGINT);
}

}  // namespace vostrel::py
