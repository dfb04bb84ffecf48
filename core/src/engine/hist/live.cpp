#include "engine/hist/live.hpp"

#include <time.h>

#include <chrono>
#include <new>
#include <thread>

#include "engine/hist/histogram.hpp"
#include "util/alloc.hpp"

namespace vostrel::hist_fold {
namespace {

constexpr std::uint64_t kIdle = ~std::uint64_t{0};
constexpr std::uint64_t live_state(std::uint64_t chunk, std::uint64_t end) { return (chunk << 32) | end; }
constexpr std::uint32_t live_chunk(std::uint64_t st) { return static_cast<std::uint32_t>(st >> 32); }
constexpr std::uint32_t live_end(std::uint64_t st) { return static_cast<std::uint32_t>(st); }

// Rows a split must hand to the new piece, at the least: below this the
// hand-over costs more than it spreads. Tests lower it to force splits.
constexpr std::uint64_t kMinSplitRows = 2 * kHistChunkRows;
std::atomic<std::uint64_t> g_min_split_rows{kMinSplitRows};

std::atomic<int> g_pause{0};
std::atomic<std::size_t> g_leaf_splits{0};
std::atomic<std::size_t> g_chunk_splits{0};
std::atomic<std::size_t> g_failed{0};
std::atomic<std::size_t> g_refused{0};
std::atomic<std::size_t> g_paused{0};
std::atomic<std::size_t> g_held_waits{0};
std::atomic<std::uint64_t> g_most_held_wait_cpu_ns{0};

// Tests: how long an owner holds the step a leaf split waits for.
constexpr auto kOwnerHold = std::chrono::milliseconds(20);

// Tests: this thread's CPU time, in nanoseconds.
std::uint64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Tests: a leaf split that waited for a held owner from `cpu0` / `wall0` on:
// its wait is counted when it lasted the hold, with the CPU time it took.
void record_held_wait(std::uint64_t cpu0, std::chrono::steady_clock::time_point wall0) {
  const std::uint64_t cpu = thread_cpu_ns() - cpu0;
  if (std::chrono::steady_clock::now() - wall0 < kOwnerHold) return;
  g_held_waits.fetch_add(1, std::memory_order_relaxed);
  for (std::uint64_t most = g_most_held_wait_cpu_ns.load(std::memory_order_relaxed);
       cpu > most && !g_most_held_wait_cpu_ns.compare_exchange_weak(most, cpu, std::memory_order_relaxed);) {
  }
}

// Tests: holds the calling thread until `done` or `most` has passed (a few
// seconds for a pause that waits for an event, so a broken one cannot hang a
// run).
template <class F>
void hold_until(F done, std::chrono::steady_clock::duration most = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + most;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

}  // namespace

LiveTasks::LiveTasks(const RunIndex& ix, std::span<const FoldTask> plan, TaskGroups& groups, bool by_chunks,
                     std::uint32_t step)
    : ix_(ix), plan_(plan), groups_(groups), by_chunks_(by_chunks), step_(step),
      min_split_rows_(g_min_split_rows.load(std::memory_order_relaxed)),
      pause_(static_cast<HistSplitPause>(g_pause.load(std::memory_order_relaxed))) {}

Result<void> LiveTasks::start(std::size_t n_leaves) {
  const std::size_t n_chunks = ix_.n_chunks;
  if (by_chunks_) {
    VOSTREL_CHECK(try_resize(rows_, plan_.size() * (n_chunks + 1), "histogram tasks", std::uint64_t{0}));
    for (std::size_t i = 0; i < plan_.size(); ++i) {
      std::uint64_t* r = rows_.data() + i * (n_chunks + 1);
      for (std::size_t c = 0; c < n_chunks; ++c) {
        const std::uint32_t* b = ix_.bounds.data() + c * ix_.stride;
        r[c + 1] = r[c] + (b[plan_[i].l1] - b[plan_[i].l0]);
      }
    }
  } else {
    VOSTREL_CHECK(try_resize(rows_, n_leaves + 1, "histogram tasks", std::uint64_t{0}));
    for (std::size_t c = 0; c < n_chunks; ++c) {
      const std::uint32_t* b = ix_.bounds.data() + c * ix_.stride;
      for (std::size_t l = 0; l < n_leaves; ++l) rows_[l + 1] += b[l + 1] - b[l];
    }
    for (std::size_t l = 0; l < n_leaves; ++l) rows_[l + 1] += rows_[l];
  }
  // As many slots as the pieces can use (the count is argued in
  // engine/hist/README.md).
  cap_ = parallel::current_num_threads() + groups_.size();
  for (const FoldTask& t : plan_) cap_ += by_chunks_ ? t.c1 - t.c0 : t.l1 - t.l0;
  tasks_.reset(new (std::nothrow) LiveTask[cap_]);
  if (!tasks_) return fail(allocation_failed("histogram tasks"));
  // The ranges from chunk 0 first: they write the level record and are not
  // split, so the ones left to split run last.
  VOSTREL_CHECK(try_reserve(order_, plan_.size(), "histogram tasks"));
  for (std::size_t i = 0; i < plan_.size(); ++i)
    if (plan_[i].c0 == 0) order_.push_back(static_cast<std::uint32_t>(i));
  for (std::size_t i = 0; i < plan_.size(); ++i)
    if (plan_[i].c0 != 0) order_.push_back(static_cast<std::uint32_t>(i));
  for (std::size_t i = 0; i < plan_.size(); ++i) {
    const FoldTask& t = plan_[i];
    tasks_[i].plan.store(static_cast<std::uint32_t>(i), std::memory_order_relaxed);
    tasks_[i].l0.store(t.l0, std::memory_order_relaxed);
    tasks_[i].at.store(t.c0, std::memory_order_relaxed);
    const bool whole = by_chunks_ && t.c0 == 0;
    tasks_[i].state.store(whole ? kIdle : live_state(t.c0, first_end(t)), std::memory_order_relaxed);
  }
  made_.store(plan_.size(), std::memory_order_relaxed);
  return {};
}

std::optional<LivePiece> LiveTasks::next() noexcept {
  const std::size_t k = next_.fetch_add(1, std::memory_order_relaxed);
  if (k >= order_.size()) return split();
  // A task taken but not yet started may be split already: its first step
  // runs with the plan's end (engine/hist/README.md).
  const std::size_t i = order_[k];
  const FoldTask& t = plan_[i];
  LivePiece p;
  p.slot = i;
  p.plan = static_cast<std::uint32_t>(i);
  p.l0 = t.l0;
  p.chunk = t.c0;
  p.end = first_end(t);
  p.whole = by_chunks_ && t.c0 == 0;
  return p;
}

std::uint32_t LiveTasks::step(const LivePiece& p, std::uint32_t to) noexcept {
  LiveTask& t = tasks_[p.slot];
  std::uint64_t st = t.state.load(std::memory_order_relaxed);
  while (!t.state.compare_exchange_weak(st, live_state(to, live_end(st)), std::memory_order_acq_rel,
                                        std::memory_order_relaxed)) {
  }
  if (pause_ == HistSplitPause::OwnerStep && t.hold.load(std::memory_order_relaxed) == to) {
    g_paused.fetch_add(1, std::memory_order_relaxed);
    hold_until([] { return false; }, kOwnerHold);
  }
  // A leaf split waits for this: the cells of the chunks before `to` are
  // written. The store releases them: a new piece whose acquire load reads
  // `to` has the owner's adds happen before its own. No wake-up is lost
  // ([atomics.wait]): a wait that blocked after reading an earlier value is
  // eligible to be unblocked by this notify, since that value precedes the
  // store in the word's modification order and the store is sequenced
  // before the notify; a wait that reads `to` does not block. The rule holds
  // for a release store; this one is sequentially consistent because g++
  // 12's library keeps the rule only for a store its notify cannot pass.
  t.at.store(to, std::memory_order_seq_cst);
  t.at.notify_all();
  return live_end(st);
}

bool LiveTasks::finish(const LivePiece& p, bool bad) noexcept {
  if (bad) tasks_[p.slot].bad.store(true, std::memory_order_relaxed);
  return by_chunks_ && groups_.finish(p.plan);
}

bool LiveTasks::bad() const {
  const std::size_t n = std::min(made_.load(std::memory_order_acquire), cap_);
  for (std::size_t i = 0; i < n; ++i)
    if (tasks_[i].bad.load(std::memory_order_relaxed)) return true;
  return false;
}

// The leaf that starts the upper part of [l0, end) in a split: near half the
// rows, with rows on both sides; or end when the leaves cannot be split.
std::uint32_t LiveTasks::split_leaf(std::uint32_t l0, std::uint32_t end) const {
  std::uint32_t first = l0;  // first leaf holding rows
  while (first < end && rows_[first + 1] == rows_[first]) ++first;
  std::uint32_t last = end;  // one past the last leaf holding rows
  while (last > first && rows_[last] == rows_[last - 1]) --last;
  if (last <= first + 1) return end;
  const std::uint64_t half = (rows_[l0] + rows_[end]) / 2;
  std::uint32_t m = first + 1;
  while (m + 1 < last && rows_[m] < half) ++m;
  return m;
}

// The running piece with the most rows to hand over, and where its split
// would start the new piece: the owner keeps the step it counts.
std::optional<LiveTasks::Candidate> LiveTasks::best_split() const {
  std::optional<Candidate> best;
  const std::size_t made = std::min(made_.load(std::memory_order_acquire), cap_);
  const std::uint32_t n_chunks = this->n_chunks();
  for (std::size_t i = 0; i < made; ++i) {
    const std::uint64_t st = tasks_[i].state.load(std::memory_order_acquire);
    if (st == kIdle) continue;
    const std::uint32_t c = live_chunk(st);
    const std::uint32_t end = live_end(st);
    Candidate cand{i, st, 0, 0};
    if (by_chunks_) {
      // The owner keeps its step and half the chunks after it.
      if (end < c + step_ + 2) continue;
      cand.at = c + step_ + (end - c - step_) / 2;
      const std::uint64_t* r = rows_.data() + tasks_[i].plan.load(std::memory_order_relaxed) * (ix_.n_chunks + 1);
      cand.rows = r[end] - r[cand.at];
    } else {
      if (c + step_ >= n_chunks) continue;
      cand.at = split_leaf(tasks_[i].l0.load(std::memory_order_relaxed), end);
      if (cand.at >= end) continue;
      cand.rows = (rows_[end] - rows_[cand.at]) * (n_chunks - c - step_) / n_chunks;
    }
    if (!best || cand.rows > best->rows) best = cand;
  }
  if (!best || best->rows < min_split_rows_) return std::nullopt;
  return best;
}

std::optional<LivePiece> LiveTasks::split() {
  std::size_t slot = cap_;
  for (;;) {
    const std::optional<Candidate> c = best_split();
    if (!c) return std::nullopt;
    if (slot == cap_) {
      slot = made_.fetch_add(1, std::memory_order_acq_rel);
      if (slot >= cap_) return std::nullopt;
    }
    LivePiece p;
    switch (by_chunks_ ? split_chunks(*c, slot, p) : split_leaves(*c, slot, p)) {
      case Try::Split:
      case Try::Close:
        return p;
      case Try::Retry:
        break;
    }
  }
}

// The owner of a piece split by leaves still adds its current step into the
// upper leaves' cells, so the new piece starts at the next step and first
// waits for the owner to get there; no other ordering is needed, as no count
// is kept for pieces that fold into the record.
LiveTasks::Try LiveTasks::split_leaves(const Candidate& cand, std::size_t slot, LivePiece& out) {
  LiveTask& t = tasks_[cand.task];
  const std::uint32_t c = live_chunk(cand.state);
  const std::uint32_t end = live_end(cand.state);
  if (pause_ != HistSplitPause::None && pause_ != HistSplitPause::OwnerStep &&
      !paused_.exchange(true, std::memory_order_relaxed)) {
    g_paused.fetch_add(1, std::memory_order_relaxed);
    hold_until([&] { return t.at.load(std::memory_order_acquire) >= n_chunks(); });
  }
  std::uint64_t expect = cand.state;
  if (!t.state.compare_exchange_strong(expect, live_state(c, cand.at), std::memory_order_acq_rel,
                                       std::memory_order_relaxed)) {
    g_failed.fetch_add(1, std::memory_order_relaxed);
    return Try::Retry;
  }
  g_leaf_splits.fetch_add(1, std::memory_order_relaxed);
  const std::uint32_t pi = t.plan.load(std::memory_order_relaxed);
  const std::uint32_t from = c + step_;
  LiveTask& u = tasks_[slot];
  u.plan.store(pi, std::memory_order_relaxed);
  u.l0.store(cand.at, std::memory_order_relaxed);
  u.at.store(from, std::memory_order_relaxed);
  u.state.store(live_state(from, end), std::memory_order_release);
  // Tests: the split whose owner is held measures the CPU time it takes
  // from here until it returns, which a blocked wait keeps near nothing.
  const bool held = pause_ == HistSplitPause::OwnerStep && !paused_.exchange(true, std::memory_order_relaxed);
  const std::uint64_t cpu0 = held ? thread_cpu_ns() : 0;
  const auto wall0 = held ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  if (held) t.hold.store(from, std::memory_order_relaxed);
  // Blocks rather than spins: the owner's thread may be waiting for a CPU.
  for (std::uint32_t seen = t.at.load(std::memory_order_acquire); seen < from;
       seen = t.at.load(std::memory_order_acquire))
    t.at.wait(seen, std::memory_order_acquire);
  if (held) record_held_wait(cpu0, wall0);
  out = LivePiece{slot, pi, cand.at, from, end, false, false};
  return Try::Split;
}

// In a chunk cut the new piece keeps its chunks' sums in their own partial
// cells, so it can start at once; the group's count must hold it before it
// can run. The count is taken only while the group is open, and before the
// swap, so the owner cannot close the group between them; a failed swap
// finishes the piece it counted, and closes the group when that was the last.
LiveTasks::Try LiveTasks::split_chunks(const Candidate& cand, std::size_t slot, LivePiece& out) {
  LiveTask& t = tasks_[cand.task];
  const std::uint32_t pi = t.plan.load(std::memory_order_relaxed);
  const std::uint32_t c = live_chunk(cand.state);
  const std::uint32_t end = live_end(cand.state);
  auto ended = [&] {
    const std::uint64_t st = t.state.load(std::memory_order_acquire);
    return live_chunk(st) >= live_end(st);
  };
  const bool hold = (pause_ == HistSplitPause::BeforeCount || pause_ == HistSplitPause::BeforeSwap) &&
                    !paused_.exchange(true, std::memory_order_relaxed);
  if (hold) g_paused.fetch_add(1, std::memory_order_relaxed);
  if (hold && pause_ == HistSplitPause::BeforeCount) hold_until([&] { return ended() && !groups_.open(pi); });
  if (!groups_.try_add(pi)) {
    g_refused.fetch_add(1, std::memory_order_relaxed);
    return Try::Retry;
  }
  if (hold && pause_ == HistSplitPause::BeforeSwap) hold_until(ended);
  std::uint64_t expect = cand.state;
  if (!t.state.compare_exchange_strong(expect, live_state(c, cand.at), std::memory_order_acq_rel,
                                       std::memory_order_relaxed)) {
    g_failed.fetch_add(1, std::memory_order_relaxed);
    if (!groups_.finish(pi)) return Try::Retry;
    out = LivePiece{slot, pi, 0, 0, 0, false, true};
    return Try::Close;
  }
  g_chunk_splits.fetch_add(1, std::memory_order_relaxed);
  LiveTask& u = tasks_[slot];
  u.plan.store(pi, std::memory_order_relaxed);
  u.l0.store(plan_[pi].l0, std::memory_order_relaxed);
  u.at.store(cand.at, std::memory_order_relaxed);
  u.state.store(live_state(cand.at, end), std::memory_order_release);
  out = LivePiece{slot, pi, plan_[pi].l0, cand.at, end, false, false};
  return Try::Split;
}

}  // namespace vostrel::hist_fold

namespace vostrel {

void hist_split_rows_for_testing(std::size_t rows) {
  hist_fold::g_min_split_rows.store(rows == 0 ? hist_fold::kMinSplitRows : rows, std::memory_order_relaxed);
}

void hist_split_pause_for_testing(HistSplitPause at) {
  hist_fold::g_pause.store(static_cast<int>(at), std::memory_order_relaxed);
}

HistSplitCounts hist_split_counts_for_testing() {
  using namespace hist_fold;
  return HistSplitCounts{g_leaf_splits.load(), g_chunk_splits.load(), g_failed.load(),
                         g_refused.load(),     g_paused.load(),       g_held_waits.load(),
                         g_most_held_wait_cpu_ns.load()};
}

}  // namespace vostrel
