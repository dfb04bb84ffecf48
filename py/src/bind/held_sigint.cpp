#include "bind/held_sigint.hpp"

#include <signal.h>

#include <atomic>

#include "bind/gil.hpp"

namespace vostrel::py {
namespace {

// Set by the holding action, taken by the holders; the rest is read and
// written under the interpreter lock only.
std::atomic<bool> g_held{false};
int g_holders = 0;
struct sigaction g_saved {};  // the action the outermost holder replaced

extern "C" void hold_sigint(int) { g_held.store(true, std::memory_order_relaxed); }

bool has_handler(const struct sigaction& a) {
  return (a.sa_flags & SA_SIGINFO) != 0 || (a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN);
}

// Whether the holding action is still the process's: Python code run
// meanwhile may have set another, which is then left as it is.
bool holding() {
  struct sigaction current {};
  return sigaction(SIGINT, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == hold_sigint;
}

void install_hold() {
  struct sigaction hold = g_saved;
  hold.sa_flags &= ~(SA_SIGINFO | SA_RESETHAND);
  hold.sa_handler = hold_sigint;
  sigaction(SIGINT, &hold, nullptr);
}

// The held signal sent again, to this thread, under the action it was meant
// for: the interpreter's marks it for its next signal check.
void deliver_held() {
  if (!g_held.exchange(false, std::memory_order_relaxed)) return;
  const bool hold = holding();
  if (hold) sigaction(SIGINT, &g_saved, nullptr);
  raise(SIGINT);
  if (hold) install_hold();
}

}  // namespace

HeldSigint::HeldSigint() {
  if (g_holders == 0) {
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) != 0 || !has_handler(current)) return;
    g_saved = current;
    g_held.store(false, std::memory_order_relaxed);
    install_hold();
  }
  ++g_holders;
  installed_ = true;
}

HeldSigint::~HeldSigint() {
  if (!installed_ || --g_holders > 0) return;
  if (holding()) sigaction(SIGINT, &g_saved, nullptr);
  if (g_held.exchange(false, std::memory_order_relaxed)) raise(SIGINT);
}

bool HeldSigint::answer() {
  if (!installed_) return true;
  // The first time also for a signal marked before the hold began, which the
  // next item's making would otherwise answer and clear.
  const bool held = g_held.load(std::memory_order_relaxed);
  if (!held && checked_) return true;
  checked_ = true;
  if (held) deliver_held();
  return run_caller_code([] { return PyErr_CheckSignals(); }) == 0;
}

}  // namespace vostrel::py
