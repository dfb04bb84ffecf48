#pragma once
// Raising a call's interrupt flag part-way through its work: an observer of
// the checks (parallel/interrupt.hpp) raises the flag at a chosen check that
// found it down, so the step after that check runs with the flag up, and keeps
// every check it is told of, so a test sees which check stopped the work and
// how much work was let through after the flag went up.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "parallel/interrupt.hpp"

namespace vostrel::test {

struct Check {
  std::size_t row;  // parallel::kStepCheck at a step boundary
  bool raised;
  friend bool operator==(const Check&, const Check&) = default;
};

// Where a check that found the flag down stands: its row (kStepCheck at a step
// boundary), how many row passes began before it (a row pass's first check is
// at row 0) and how many step checks came before it.
struct CheckPlace {
  std::size_t row;
  std::size_t pass;
  std::size_t step;
};

// Raises `flag` at the first check found down for which `when` holds; safe on
// the pool's threads. Each check is told under a lock, so a thread told of a
// check after the raise finds the flag up at its next one: after the raise each
// other thread passes at most the check it had already read.
class RaiseAtCheck final : public parallel::CheckObserver {
 public:
  RaiseAtCheck(std::atomic<bool>& flag, std::function<bool(const CheckPlace&)> when)
      : flag_(flag), when_(std::move(when)) {}

  void checked(std::size_t row, bool raised) override {
    const std::lock_guard lock(mu_);
    const bool step = row == parallel::kStepCheck;
    if (row == 0) ++passes_begun_;
    checks_.push_back(Check{row, raised});
    if (!raised && !raised_at_ && when_(CheckPlace{row, passes_begun_ == 0 ? 0 : passes_begun_ - 1, steps_})) {
      raised_at_ = checks_.size() - 1;
      flag_.store(true, std::memory_order_relaxed);
    }
    if (step) ++steps_;
  }

  std::vector<Check> checks() const {
    const std::lock_guard lock(mu_);
    return checks_;
  }
  // The first check after the raise (on any thread), which found the flag up
  // unless another thread had read it just before the raise.
  std::optional<Check> next_after_raise() const {
    const std::lock_guard lock(mu_);
    if (!raised_at_ || *raised_at_ + 1 >= checks_.size()) return std::nullopt;
    return checks_[*raised_at_ + 1];
  }
  // Checks after the raise that still found the flag down: the steps that
  // other threads had begun as it went up.
  std::size_t passed_after_raise() const {
    const std::lock_guard lock(mu_);
    std::size_t n = 0;
    if (raised_at_)
      for (std::size_t i = *raised_at_ + 1; i < checks_.size(); ++i) n += checks_[i].raised ? 0 : 1;
    return n;
  }

 private:
  std::atomic<bool>& flag_;
  std::function<bool(const CheckPlace&)> when_;
  mutable std::mutex mu_;
  std::vector<Check> checks_;
  std::optional<std::size_t> raised_at_;
  std::size_t passes_begun_ = 0;
  std::size_t steps_ = 0;
};

// At the step check with `steps` step checks before it: the flag goes up while
// the work's step number `steps` (from 0) runs.
inline std::function<bool(const CheckPlace&)> at_step(std::size_t steps) {
  return [steps](const CheckPlace& c) { return c.row == parallel::kStepCheck && c.step == steps; };
}

// At the row check at `row` of row pass number `pass` (from 0): the flag goes
// up while the rows from `row` on are read.
inline std::function<bool(const CheckPlace&)> at_row(std::size_t pass, std::size_t row) {
  return [pass, row](const CheckPlace& c) { return c.row == row && c.pass == pass; };
}

// At no check: the flag stays down.
inline std::function<bool(const CheckPlace&)> never() {
  return [](const CheckPlace&) { return false; };
}

template <class R>
struct Raised {
  std::unique_ptr<std::atomic<bool>> flag;
  std::unique_ptr<RaiseAtCheck> observer;
  R result;
};

// Runs call() under a fresh flag with the observer installed (the pool's jobs
// made inside carry the flag) and returns its result with the observer.
template <class F>
auto raising(std::function<bool(const CheckPlace&)> when, F&& call) -> Raised<decltype(call())> {
  auto flag = std::make_unique<std::atomic<bool>>(false);
  auto observer = std::make_unique<RaiseAtCheck>(*flag, std::move(when));
  const parallel::InterruptScope scope(flag.get());
  const parallel::CheckObserverScope watch(observer.get());
  auto result = call();
  return {std::move(flag), std::move(observer), std::move(result)};
}

inline std::string interrupted_text() { return "internal bug: the call was interrupted"; }

}  // namespace vostrel::test
