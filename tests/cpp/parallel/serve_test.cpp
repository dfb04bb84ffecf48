#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parallel/parallel.hpp"
#include "parallel/pool.hpp"
#include "parallel/serve.hpp"
#include "failing_new.hpp"
#include "fresh_process.hpp"

namespace vostrel::parallel {
namespace VOSTREL_TEST_SCOPE {

using testing_support::run_in_forked_child;

const char* const kForkText =
    "invalid input: native worker state was inherited through fork; use multiprocessing's spawn or forkserver "
    "start method";

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// A real parallel loop: a chunked reduction over 40 chunks, merged in order.
std::uint64_t loop_checksum() {
  auto parts = chunked_collect(40 * 8192, 8192, [](std::size_t lo, std::size_t hi) -> Result<std::uint64_t> {
    std::uint64_t s = 0;
    for (std::size_t i = lo; i < hi; ++i) s += mix(i);
    return s;
  });
  std::uint64_t total = 0;
  for (std::uint64_t p : *parts) total = total * 31 + p;
  return total;
}

std::uint64_t serial_checksum() {
  std::uint64_t total = 0;
  for (std::size_t c = 0; c < 40; ++c) {
    std::uint64_t s = 0;
    for (std::size_t i = c * 8192; i < (c + 1) * 8192; ++i) s += mix(i);
    total = total * 31 + s;
  }
  return total;
}

// Work for the call shapes: runs a loop and reports the width it ran on.
Result<std::size_t> width_work() {
  if (loop_checksum() != serial_checksum()) return fail(internal_error("loop result differs"));
  return current_num_threads();
}

std::string describe(const Result<std::size_t>& r) {
  return r ? "width " + std::to_string(*r) : to_string(r.error());
}

std::string widths_text(const std::vector<std::size_t>& w) {
  std::string s = "{";
  for (std::size_t k = 0; k < w.size(); ++k) s += (k ? "," : "") + std::to_string(w[k]);
  return s + "}";
}

std::string opt_text(std::optional<std::size_t> w) { return w ? std::to_string(*w) : "none"; }

// Restricts the process to its first k allowed CPUs; returns how many it kept.
std::size_t restrict_affinity(std::size_t k) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  cpu_set_t keep;
  CPU_ZERO(&keep);
  std::size_t kept = 0;
  for (int c = 0; c < CPU_SETSIZE && kept < k; ++c)
    if (CPU_ISSET(c, &set)) {
      CPU_SET(c, &keep);
      ++kept;
    }
  if (sched_setaffinity(0, sizeof(keep), &keep) != 0) return 0;
  return kept;
}

// Sets or clears an environment variable for this scope (and the children
// started in it).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// ---------------------------------------------------------------- poisoning

enum class Exit { Normal, Exception, NormalDuringUnwinding };

struct PoisonCase {
  Exit exit;
  bool poisoned;
};

class PoisonMutexTest : public ::testing::TestWithParam<PoisonCase> {};

struct LocksInDestructor {
  PoisonMutex& m;
  ~LocksInDestructor() { PoisonMutex::Guard g(m); }
};

TEST_P(PoisonMutexTest, MarksOnlyAScopeLeftByAnException) {
  PoisonMutex m;
  switch (GetParam().exit) {
    case Exit::Normal: {
      auto g = m.lock();
      EXPECT_FALSE(g.poisoned());
      break;
    }
    case Exit::Exception:
      try {
        auto g = m.lock();
        throw std::runtime_error("holder failed");
      } catch (const std::runtime_error&) {
      }
      break;
    case Exit::NormalDuringUnwinding:
      // A guard taken and released normally while another exception unwinds
      // is no failure of its holder.
      try {
        LocksInDestructor l{m};
        throw std::runtime_error("unrelated");
      } catch (const std::runtime_error&) {
      }
      break;
  }
  PoisonMutex::Guard later(m);
  EXPECT_EQ(later.poisoned(), GetParam().poisoned);
  EXPECT_EQ(m.poisoned(), GetParam().poisoned);
}

INSTANTIATE_TEST_SUITE_P(Exits, PoisonMutexTest,
                         ::testing::Values(PoisonCase{Exit::Normal, false}, PoisonCase{Exit::Exception, true},
                                           PoisonCase{Exit::NormalDuringUnwinding, false}));

TEST(ServePoolCache, PoisonedCacheMutexIsAnInternalError) {
  VOSTREL_EXPECT_IN_FRESH_PROCESS([]() -> std::string {
    try {
      PoisonMutex::Guard g(serve_pool_cache_mutex_for_testing());
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    auto p = serve_pool_for(2);
    if (p) return "built a pool under a poisoned lock";
    if (to_string(p.error()) != "internal bug: serve pool cache mutex poisoned") return to_string(p.error());
    auto r = run_serving(std::size_t{2}, width_work);
    if (r || to_string(r.error()) != "internal bug: serve pool cache mutex poisoned") return describe(r);
    return "";
  });
}

// ---------------------------------------------------------------- widths from text

struct WidthTextCase {
  const char* text;
  std::optional<std::size_t> width;
};

class WidthFromText : public ::testing::TestWithParam<WidthTextCase> {};

TEST_P(WidthFromText, AcceptsOnlyPositiveDecimals) {
  EXPECT_EQ(width_from_text(GetParam().text), GetParam().width);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, WidthFromText,
    ::testing::Values(WidthTextCase{nullptr, std::nullopt}, WidthTextCase{"", std::nullopt},
                      WidthTextCase{"3", 3}, WidthTextCase{"007", 7}, WidthTextCase{"0", std::nullopt},
                      WidthTextCase{"00", std::nullopt}, WidthTextCase{"-2", std::nullopt},
                      WidthTextCase{"+2", std::nullopt}, WidthTextCase{" 2", std::nullopt},
                      WidthTextCase{"2 ", std::nullopt}, WidthTextCase{"3x", std::nullopt},
                      WidthTextCase{"2.0", std::nullopt}, WidthTextCase{"18446744073709551615", SIZE_MAX},
                      WidthTextCase{"18446744073709551616", std::nullopt},
                      WidthTextCase{"99999999999999999999999", std::nullopt}));

// ---------------------------------------------------------------- default width

struct EnvCase {
  const char* value;  // null: unset
  std::size_t width;  // 0: the CPUs of the affinity mask
};

class DefaultWidth : public ::testing::TestWithParam<EnvCase> {};

// The first loop outside any pool builds the default with the width read once
// from VOSTREL_NUM_THREADS, else from the affinity mask.
TEST_P(DefaultWidth, ComesFromTheEnvironmentReadOnce) {
  const EnvCase c = GetParam();
  ScopedEnv env("VOSTREL_NUM_THREADS", c.value);
  VOSTREL_EXPECT_IN_FRESH_PROCESS([&]() -> std::string {
    std::size_t expected = c.width;
    if (expected == 0) {
      expected = restrict_affinity(2);
      if (expected == 0) return "cannot set the affinity mask";
    }
    if (default_pool_width_if_built()) return "default built before any loop";
    if (loop_checksum() != serial_checksum()) return "loop result differs";
    if (default_pool_width_if_built() != expected)
      return "default width " + opt_text(default_pool_width_if_built()) + ", expected " + std::to_string(expected);
    if (current_num_threads() != expected) return "current_num_threads differs outside any pool";
    // Read once: later changes to the environment or the mask do not matter.
    ::setenv("VOSTREL_NUM_THREADS", "5", 1);
    restrict_affinity(1);
    std::size_t inside = 0;
    for_range(0, 1000, 1, [&](std::size_t lo, std::size_t) {
      if (lo == 0) inside = current_num_threads();
    });
    if (inside != expected) return "width changed to " + std::to_string(inside);
    if (default_pool_width_if_built() != expected) return "default rebuilt";
    return "";
  });
}

INSTANTIATE_TEST_SUITE_P(Values, DefaultWidth,
                         ::testing::Values(EnvCase{"3", 3}, EnvCase{"1", 1}, EnvCase{"12", 12},
                                           EnvCase{nullptr, 0}, EnvCase{"", 0}, EnvCase{"abc", 0},
                                           EnvCase{"0", 0}, EnvCase{"-4", 0}, EnvCase{"4 ", 0}));

// ---------------------------------------------------------------- init_global_pool_once

TEST(InitGlobalPoolOnce, FirstWidthWinsAndLaterCallsDoNothing) {
  ScopedEnv env("VOSTREL_NUM_THREADS", "6");
  VOSTREL_EXPECT_IN_FRESH_PROCESS([]() -> std::string {
    init_global_pool_once(3);
    if (default_pool_width_if_built() != 3u) return "default " + opt_text(default_pool_width_if_built());
    init_global_pool_once(8);
    if (default_pool_width_if_built() != 3u) return "changed to " + opt_text(default_pool_width_if_built());
    if (auto r = width_work(); !r || *r != 3) return "loop ran on " + describe(r);
    return "";
  });
}

TEST(InitGlobalPoolOnce, IsDroppedWhenALoopBuiltTheDefaultFirst) {
  ScopedEnv env("VOSTREL_NUM_THREADS", "5");
  VOSTREL_EXPECT_IN_FRESH_PROCESS([]() -> std::string {
    if (auto r = width_work(); !r || *r != 5) return "loop ran on " + describe(r);
    init_global_pool_once(2);
    if (default_pool_width_if_built() != 5u) return "default " + opt_text(default_pool_width_if_built());
    init_global_pool_once(3);
    if (default_pool_width_if_built() != 5u) return "default " + opt_text(default_pool_width_if_built());
    return "";
  });
}

// ---------------------------------------------------------------- call shapes

TEST(ServingShape, ZeroNJobsIsRefusedAndBuildsNoPool) {
  VOSTREL_EXPECT_IN_FRESH_PROCESS([]() -> std::string {
    bool ran = false;
    auto work = [&]() -> Result<std::size_t> {
      ran = true;
      return 1;
    };
    for (auto r : {run_serving(std::size_t{0}, work), run_serving(std::size_t{0}, work, true),
                   run_one_off(std::size_t{0}, work), run_in_fit_pool(std::nullopt, std::size_t{0}, work)}) {
      if (r || to_string(r.error()) != "invalid config: n_jobs must be >= 1 when set") return describe(r);
    }
    if (ran) return "work ran";
    if (default_pool_width_if_built()) return "default built";
    if (!serve_pool_widths_for_testing().empty()) return "serve pool built";
    return "";
  });
}

TEST(ServingShape, CachesOnePoolPerWidth) {
  VOSTREL_EXPECT_IN_FRESH_PROCESS([]() -> std::string {
    for (std::size_t n : {4, 4, 2}) {
      auto r = run_serving(n, width_work);
      if (!r || *r != n) return "n_jobs " + std::to_string(n) + " ran on " + describe(r);
    }
    if (serve_pool_widths_for_testing() != std::vector<std::size_t>{2, 4})
      return "cached " + widths_text(serve_pool_widths_for_testing());
    auto a = serve_pool_for(4);
    auto b = serve_pool_for(4);
    if (!a || !b || a->get() != b->get()) return "width 4 not shared";
    if (serve_pool_widths_for_testing().size() != 2) return "cache grew";
    return "";
  });
}

// Callers racing for the same widths share one pool per width.
TEST(ServingShape, ConcurrentCallersShareOnePoolPerWidth) {
  VOSTREL_EXPECT_IN_FRESH_PROCESS([]() -> std::string {
    constexpr std::size_t kCallers = 8;
    std::vector<const Pool*> seen(kCallers * 4, nullptr);
    std::vector<std::string> errors(kCallers);
    std::vector<std::thread> callers;
    for (std::size_t t = 0; t < kCallers; ++t)
      callers.emplace_back([&, t] {
        for (std::size_t k = 0; k < 4; ++k) {
          const std::size_t n = 1 + (t + k) % 3;
          auto r = run_serving(n, width_work);
          if (!r || *r != n) errors[t] = describe(r);
          auto p = serve_pool_for(n);
          if (!p) errors[t] = to_string(p.error());
          seen[t * 4 + k] = p ? p->get() : nullptr;
        }
      });
    for (auto& c : callers) c.join();
    for (const auto& e : errors)
      if (!e.empty()) return e;
    if (serve_pool_widths_for_testing() != std::vector<std::size_t>{1, 2, 3})
      return "cached " + widths_text(serve_pool_widths_for_testing());
    for (std::size_t n = 1; n <= 3; ++n) {
      const Pool* expected = serve_pool_for(n)->get();
      for (std::size_t t = 0; t < kCallers; ++t)
        for (std::size_t k = 0; k < 4; ++k)
          if (1 + (t + k) % 3 == n && seen[t * 4 + k] != expected) return "two pools of one width";
    }
    return "";
  });
}

// Requests (widths in order) and the widths cached after the last one: the
// cache keeps the most recently requested widths, a hit counts as a use.
struct EvictionCase {
  const char* name;
  std::vector<std::size_t> requests;
  std::vector<std::size_t> cached;
};

class ServePoolEviction : public ::testing::TestWithParam<EvictionCase> {};

TEST_P(ServePoolEviction, KeepsTheMostRecentlyRequestedWidths) {
  const EvictionCase c = GetParam();
  VOSTREL_EXPECT_IN_FRESH_PROCESS([&]() -> std::string {
    const auto base = testing_support::thread_base();
    if (!base) return "threads cannot be listed";
    for (std::size_t n : c.requests) {
      auto p = serve_pool_for(n);
      if (!p) return to_string(p.error());
      if (auto r = install(**p, width_work); !r || *r != n) return "width " + std::to_string(n) + ": " + describe(r);
    }
    if (serve_pool_widths_for_testing() != c.cached) return "cached " + widths_text(serve_pool_widths_for_testing());
    // Only the cached pools (and this thread) are left once evicted workers end.
    std::size_t expected = *base;
    for (std::size_t n : c.cached) expected += n;
    const auto threads = testing_support::settle_to_threads(expected);
    if (threads != expected) return "threads " + opt_text(threads) + ", expected " + std::to_string(expected);
    return "";
  });
}

static_assert(kServePoolCacheSize == 4, "the eviction cases assume four cached pools");

INSTANTIATE_TEST_SUITE_P(
    Orders, ServePoolEviction,
    ::testing::Values(EvictionCase{"fills", {2, 3, 4, 5}, {2, 3, 4, 5}},
                      EvictionCase{"oldest_leaves", {2, 3, 4, 5, 6}, {3, 4, 5, 6}},
                      EvictionCase{"hit_renews", {2, 3, 4, 5, 2, 6}, {2, 4, 5, 6}},
                      EvictionCase{"evicted_width_comes_back", {2, 3, 4, 5, 6, 2}, {2, 4, 5, 6}},
                      EvictionCase{"many_widths", {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
                                   {14, 15, 16, 17}}),
    [](const auto& info) { return std::string(info.param.name); });

// A pool that leaves the cache while a caller holds it keeps serving that
// caller at its width; its workers end with the last handle.
TEST(ServingShape, AnEvictedPoolServesItsHolderAndEndsWithIt) {
  VOSTREL_EXPECT_IN_FRESH_PROCESS([]() -> std::string {
    const auto base = testing_support::thread_base();
    if (!base) return "threads cannot be listed";
    auto held = serve_pool_for(7);
    if (!held) return to_string(held.error());
    for (std::size_t n : {2, 3, 4, 5}) {
      auto p = serve_pool_for(n);
      if (!p) return to_string(p.error());
    }
    if (serve_pool_widths_for_testing() != std::vector<std::size_t>{2, 3, 4, 5})
      return "cached " + widths_text(serve_pool_widths_for_testing());
    if (auto r = install(**held, width_work); !r || *r != 7) return "held pool: " + describe(r);
    auto again = serve_pool_for(7);
    if (!again) return to_string(again.error());
    if (again->get() == held->get()) return "an evicted pool came back from the cache";
    again = PoolHandle{};  // width 7 is cached anew; drop this caller's share of it
    if (serve_pool_widths_for_testing() != std::vector<std::size_t>{3, 4, 5, 7})
      return "cached " + widths_text(serve_pool_widths_for_testing());
    // Cached 3 + 4 + 5 + 7, the held pool 7, this thread.
    if (auto t = testing_support::settle_to_threads(*base + 19 + 7); t != *base + 19 + 7)
      return "held: threads " + opt_text(t);
    held = PoolHandle{};
    if (auto t = testing_support::settle_to_threads(*base + 19); t != *base + 19) return "dropped: threads " + opt_text(t);
    return "";
  });
}

// Callers cycling through more widths than the cache holds evict pools that
// other callers are still running on; every call still runs at its width and
// computes the same result.
TEST(ServingShape, ConcurrentCallersOverManyWidthsStayCorrect) {
  VOSTREL_EXPECT_IN_FRESH_PROCESS([]() -> std::string {
    const auto base = testing_support::thread_base();
    if (!base) return "threads cannot be listed";
    constexpr std::size_t kCallers = 6;
    constexpr std::size_t kWidths = 9;
    std::vector<std::string> errors(kCallers);
    std::vector<std::thread> callers;
    for (std::size_t t = 0; t < kCallers; ++t)
      callers.emplace_back([&, t] {
        for (std::size_t k = 0; k < 40 && errors[t].empty(); ++k) {
          const std::size_t n = 1 + (t * 5 + k) % kWidths;
          auto r = run_serving(n, width_work);
          if (!r || *r != n) errors[t] = "n_jobs " + std::to_string(n) + ": " + describe(r);
        }
      });
    for (auto& c : callers) c.join();
    for (const auto& e : errors)
      if (!e.empty()) return e;
    const auto cached = serve_pool_widths_for_testing();
    if (cached.size() != kServePoolCacheSize) return "cached " + widths_text(cached);
    // The cached pools, the default (the first width served), this thread.
    std::size_t expected = *base + default_pool_width_if_built().value_or(0);
    for (std::size_t n : cached) expected += n;
    if (auto t = testing_support::settle_to_threads(expected); t != expected) return "threads " + opt_text(t);
    return "";
  });
}

TEST(ServingShape, FirstNJobsMakesTheDefaultAndLaterOnesDoNot) {
  ScopedEnv env("VOSTREL_NUM_THREADS", "6");
  VOSTREL_EXPECT_IN_FRESH_PROCESS([]() -> std::string {
    auto r3 = run_serving(std::size_t{3}, width_work);
    if (!r3 || *r3 != 3) return "first call ran on " + describe(r3);
    if (default_pool_width_if_built() != 3u) return "default " + opt_text(default_pool_width_if_built());
    auto r8 = run_serving(std::size_t{8}, width_work);
    if (!r8 || *r8 != 8) return "second call ran on " + describe(r8);
    if (default_pool_width_if_built() != 3u) return "default " + opt_text(default_pool_width_if_built());
    // Without n_jobs the work runs on the calling thread; its loops use the default.
    auto none = run_serving(std::nullopt, width_work);
    if (!none || *none != 3) return "no n_jobs ran on " + describe(none);
    return "";
  });
}

TEST(ServingShape, WithoutNJobsFirstTheDefaultKeepsTheEnvironmentWidth) {
  ScopedEnv env("VOSTREL_NUM_THREADS", "5");
  VOSTREL_EXPECT_IN_FRESH_PROCESS([]() -> std::string {
    const auto caller = std::this_thread::get_id();
    auto first = run_serving(std::nullopt, [&]() -> Result<std::size_t> {
      if (std::this_thread::get_id() != caller) return fail(internal_error("not on the calling thread"));
      return width_work();
    });
    if (!first || *first != 5) return "first ran on " + describe(first);
    auto second = run_serving(std::size_t{2}, width_work);
    if (!second || *second != 2) return "second ran on " + describe(second);
    if (default_pool_width_if_built() != 5u) return "default " + opt_text(default_pool_width_if_built());
    if (serve_pool_widths_for_testing() != std::vector<std::size_t>{2})
      return "cached " + widths_text(serve_pool_widths_for_testing());
    return "";
  });
}

// A quote while another call holds the only worker of the width-n pool: the
// inline shape runs it on the calling thread, loops in order at width 1, and
// still sets up the pools as the serving shape does. The long call waits (at
// most 30 s) for the quote to end; queued behind it, the quote would end only
// after that wait, which the long call reports.
TEST(InlineServingShape, RunsOnTheCallingThreadWhileItsPoolIsBusy) {
  VOSTREL_EXPECT_IN_FRESH_PROCESS([]() -> std::string {
    std::atomic<bool> long_started{false};
    std::atomic<bool> quote_done{false};
    std::atomic<bool> long_saw_quote{false};
    std::thread long_call([&] {
      auto r = run_serving(std::size_t{1}, [&]() -> Result<int> {
        long_started = true;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!quote_done && std::chrono::steady_clock::now() < give_up)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        long_saw_quote = quote_done.load();
        return 0;
      });
      (void)r;
    });
    while (!long_started) std::this_thread::yield();
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id ran_on;
    auto quote = run_serving(
        std::size_t{1},
        [&]() -> Result<std::size_t> {
          ran_on = std::this_thread::get_id();
          auto width = width_work();
          quote_done = true;
          return width;
        },
        true);
    long_call.join();
    if (!quote || *quote != 1) return "quote: " + describe(quote);
    if (ran_on != caller) return "the quote ran on another thread";
    if (!long_saw_quote) return "the quote waited for the long call";
    if (serve_pool_widths_for_testing() != std::vector<std::size_t>{1})
      return "cached " + widths_text(serve_pool_widths_for_testing());
    if (default_pool_width_if_built() != std::optional<std::size_t>{1}) return "the default is not the first n_jobs";
    return "";
  });
}

TEST(OneOffShape, BuildsAPoolOfExactlyNAndTouchesNoProcessState) {
  VOSTREL_EXPECT_IN_FRESH_PROCESS([]() -> std::string {
    const auto base = testing_support::thread_base();
    for (std::size_t n : {1, 3, 7}) {
      auto r = run_one_off(n, width_work);
      if (!r || *r != n) return "n_jobs " + std::to_string(n) + " ran on " + describe(r);
    }
    if (!serve_pool_widths_for_testing().empty()) return "serve pool cached";
    if (default_pool_width_if_built()) return "default built by one-off calls";
    // No process id was recorded: a child forked now records its own and serves.
    if (!testing_support::settle_to_base(base)) return "one-off workers still running";
    return run_in_forked_child([]() -> std::string {
      auto r = run_serving(std::size_t{2}, width_work);
      return r && *r == 2 ? "" : "child serving: " + describe(r);
    });
  });
}

TEST(FitShape, RecordsTheProcessIdAndMakesNJobsTheDefaultOnce) {
  ScopedEnv env("VOSTREL_NUM_THREADS", "6");
  VOSTREL_EXPECT_IN_FRESH_PROCESS([]() -> std::string {
    prepare_fit(std::size_t{4});
    if (record_process_id() != static_cast<std::uint32_t>(::getpid())) return "pid not recorded";
    if (default_pool_width_if_built() != 4u) return "default " + opt_text(default_pool_width_if_built());
    struct Case {
      std::optional<std::size_t> fit_pool_width, n_jobs;
      std::size_t seen;
    };
    for (const Case& c : {Case{2, 4, 2}, Case{std::nullopt, 3, 3}, Case{5, std::nullopt, 5},
                          Case{std::nullopt, std::nullopt, 4}}) {
      auto r = run_in_fit_pool(c.fit_pool_width, c.n_jobs, width_work);
      if (!r || *r != c.seen) return "fit ran on " + describe(r) + ", expected " + std::to_string(c.seen);
    }
    prepare_fit(std::size_t{7});
    if (default_pool_width_if_built() != 4u) return "default changed";
    if (!serve_pool_widths_for_testing().empty()) return "fits cached a serving pool";
    // The recorded id makes serving in a forked child refuse.
    return run_in_forked_child([]() -> std::string {
      auto r = run_serving(std::nullopt, width_work);
      return !r && to_string(r.error()) == kForkText ? "" : "child serving: " + describe(r);
    });
  });
}

// ---------------------------------------------------------------- build failures

std::string build_fail_text(std::size_t n) {
  return "invalid config: worker pool of " + std::to_string(n) +
         " threads could not be built: Resource temporarily unavailable";
}

// A refused build is the invalid configuration with the builder's text, and
// the threads it had started are gone (joined) by the time it returns.
TEST(PoolBuildFailure, IsInvalidConfigWithTheBuilderTextAndLeavesNoThread) {
  VOSTREL_EXPECT_IN_FRESH_PROCESS([]() -> std::string {
    const auto before = testing_support::thread_base();
    if (!before) return "threads cannot be listed";
    detail::fail_thread_starts_for_testing(2);
    auto one_off = run_one_off(std::size_t{4}, width_work);
    if (one_off || to_string(one_off.error()) != build_fail_text(4)) return "one-off: " + describe(one_off);
    if (testing_support::thread_count() != before) return "the started threads outlive the refusal";
    detail::fail_thread_starts_for_testing(0);
    auto served = run_serving(std::size_t{3}, width_work);
    if (served || to_string(served.error()) != build_fail_text(3)) return "serving: " + describe(served);
    if (!serve_pool_widths_for_testing().empty()) return "a failed build was cached";
    // The run-once default step failed silently and is spent.
    if (default_pool_width_if_built()) return "default built";
    detail::fail_thread_starts_for_testing(std::nullopt);
    auto again = run_serving(std::size_t{3}, width_work);
    if (!again || *again != 3) return "serving after recovery: " + describe(again);
    init_global_pool_once(2);
    if (default_pool_width_if_built()) return "the run-once step ran twice";
    return "";
  });
}

// The bytes this process maps now (VmSize), or 0 when they cannot be read.
std::size_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) << 10;
  return 0;
}

// Under an address-space limit far below a 4096-wide pool's stacks but enough
// for two threads: each build of that width is refused as invalid config with
// every thread it started joined, and a narrow pool is built after.
TEST(PoolBuildFailure, AWidthWhoseThreadsCannotBeHadIsRefused) {
  VOSTREL_EXPECT_IN_FRESH_PROCESS([]() -> std::string {
    const auto before = testing_support::thread_base();
    const std::size_t mapped = mapped_bytes();
    if (!before || mapped == 0) return "threads or mappings cannot be read";
    const rlimit limit{mapped + (std::size_t{256} << 20), mapped + (std::size_t{256} << 20)};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return "setrlimit failed";
    const std::string prefix = "worker pool of 4096 threads could not be built: ";
    for (int round = 0; round < 4; ++round) {
      auto r = run_one_off(std::size_t{4096}, width_work);
      if (r) continue;  // stacks small enough to fit after all
      if (r.error().kind != ErrorKind::InvalidConfig || r.error().message.rfind(prefix, 0) != 0)
        return "4096: " + describe(r);
      if (testing_support::thread_count() != before) return "the started threads outlive the refusal";
    }
    if (auto r = run_one_off(std::size_t{2}, width_work); !r || *r != 2) return "after: " + describe(r);
    return "";
  });
}

// Allocations on the calling thread that fail at the k-th: that one alone, or
// that one and every later one (so the refusal's own text cannot be had
// either), and the text the refusal then gives.
struct AllocationFailureCase {
  const char* name;
  bool every_later;
  const char* reason;
};

class AllocationFailure : public ::testing::TestWithParam<AllocationFailureCase> {};

INSTANTIATE_TEST_SUITE_P(Modes, AllocationFailure,
                         ::testing::Values(AllocationFailureCase{"only_one", false, "memory allocation failed"},
                                           AllocationFailureCase{"every_later", true, "out of memory"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A build whose k-th allocation fails, for every k up to the build's whole
// count: a refusal, never an exception, made only once every thread it had
// started is joined; the width builds and runs once allocations work again.
TEST_P(AllocationFailure, InABuildIsARefusalAfterItsThreadsAreJoined) {
  const AllocationFailureCase c = GetParam();
  VOSTREL_EXPECT_IN_FRESH_PROCESS([&]() -> std::string {
    const auto base = testing_support::thread_base();
    if (!base) return "threads cannot be listed";
    for (std::size_t k = 0; k < 1000; ++k) {
      const std::string at = " at allocation " + std::to_string(k);
      std::expected<PoolHandle, std::string> built = std::unexpected(std::string());
      bool failed = false;
      try {
        testing_support::FailingAllocations arm(k, c.every_later);
        built = build_pool(4);
        failed = testing_support::allocation_failed_since_armed();
      } catch (const std::bad_alloc&) {
        return "build_pool threw" + at;
      }
      if (built) {
        if (failed) return "built although an allocation failed" + at;
        if (auto r = install(**built, width_work); !r || *r != 4) return "built" + at + ": " + describe(r);
        return k > 4 ? "" : "built with only " + std::to_string(k) + " allocations";
      }
      if (!failed) return "refused without a failed allocation" + at + ": " + built.error();
      if (built.error() != c.reason) return "refusal" + at + ": " + built.error();
      if (!testing_support::settle_to_base(base)) return "threads left" + at;
      auto again = build_pool(4);
      if (!again) return "after the refusal" + at + ": " + again.error();
      if (auto r = install(**again, width_work); !r || *r != 4) return "after the refusal" + at + ": " + describe(r);
    }
    return "never built";
  });
}

// A serving-pool request whose k-th allocation fails, for every k up to the
// request's whole count, over more widths than the cache holds (so that
// requests miss it and evict): an error or a failed allocation thrown to the
// caller, never a poisoned cache; the cache as it was before the request;
// the width served once allocations work again.
TEST_P(AllocationFailure, InAServingRequestLeavesTheCacheAsItWas) {
  const AllocationFailureCase c = GetParam();
  VOSTREL_EXPECT_IN_FRESH_PROCESS([&]() -> std::string {
    for (std::size_t k = 0; k < 1000; ++k) {
      const std::size_t n = 1 + k % (kServePoolCacheSize + 2);
      const std::string at = "width " + std::to_string(n) + " at allocation " + std::to_string(k);
      const std::vector<std::size_t> before = serve_pool_widths_for_testing();
      Result<PoolHandle> got = fail(internal_error(""));
      bool threw = false, failed = false;
      {
        testing_support::FailingAllocations arm(k, c.every_later);
        try {
          got = serve_pool_for(n);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        failed = testing_support::allocation_failed_since_armed();
      }
      if (serve_pool_cache_mutex_for_testing().poisoned()) return "cache poisoned, " + at;
      if (!threw && got) {
        if (failed) return "served although an allocation failed, " + at;
        return k > kServePoolCacheSize + 2 ? "" : "served with only " + std::to_string(k) + " allocations";
      }
      if (!failed) return "failed without a failed allocation, " + at;
      if (serve_pool_widths_for_testing() != before)
        return "cache " + widths_text(before) + " became " + widths_text(serve_pool_widths_for_testing()) + ", " + at;
      auto again = serve_pool_for(n);
      if (!again) return "after the failure, " + at + ": " + to_string(again.error());
      if (auto r = install(**again, width_work); !r || *r != n) return "after the failure, " + at + ": " + describe(r);
    }
    return "never served";
  });
}

// A worker that reports it could not have its memory stops the builder's
// starts at once: it starts no thread after that worker's, refuses with the
// builder's text and leaves no thread; the width builds once workers start.
TEST(PoolBuildFailure, AnUnreadyWorkerStopsTheStarts) {
  VOSTREL_EXPECT_IN_FRESH_PROCESS([]() -> std::string {
    const auto base = testing_support::thread_base();
    if (!base) return "threads cannot be listed";
    for (const std::size_t ready : {0, 3}) {
      const std::size_t starts = detail::worker_starts_for_testing();
      detail::fail_worker_memory_for_testing(ready);
      auto built = build_pool(64);
      detail::fail_worker_memory_for_testing(std::nullopt);
      if (built) return "built with an unready worker";
      if (built.error() != "memory allocation failed") return "refusal: " + built.error();
      const std::size_t started = detail::worker_starts_for_testing() - starts;
      if (started != ready + 1)
        return std::to_string(started) + " threads started, the worker " + std::to_string(ready + 1) + " unready";
      if (!testing_support::settle_to_base(base)) return "threads left";
    }
    auto again = run_one_off(std::size_t{64}, width_work);
    if (!again || *again != 64) return "after: " + describe(again);
    return "";
  });
}

// When no default pool can be built, loops run on the calling thread with the
// same results.
TEST(PoolBuildFailure, LoopsFallBackToTheCallingThread) {
  ScopedEnv env("VOSTREL_NUM_THREADS", "4");
  VOSTREL_EXPECT_IN_FRESH_PROCESS([]() -> std::string {
    detail::fail_thread_starts_for_testing(1);
    if (auto r = width_work(); !r || *r != 1) return "loop: " + describe(r);
    if (default_pool_width_if_built()) return "default built";
    std::vector<int> v(5000);
    const auto caller = std::this_thread::get_id();
    bool elsewhere = false;
    for_each_index(v.size(), [&](std::size_t i) {
      v[i] = static_cast<int>(i);
      elsewhere = elsewhere || std::this_thread::get_id() != caller;
    });
    if (elsewhere) return "ran off the calling thread";
    for (std::size_t i = 0; i < v.size(); ++i)
      if (v[i] != static_cast<int>(i)) return "loop result differs";
    // Pools of the call shapes still work once threads start again.
    detail::fail_thread_starts_for_testing(std::nullopt);
    if (auto r = run_one_off(std::size_t{2}, width_work); !r || *r != 2) return "one-off: " + describe(r);
    return "";
  });
}

// ---------------------------------------------------------------- fork

// A child forked after the parent used the default pool and a cached serving
// pool: its loops run on a rebuilt default of the parent's width and on
// one-off pools, and it exits; the serving shape refuses.
TEST(ForkGuard, ChildRebuildsItsPoolsAndServingRefuses) {
  ASSERT_EQ(loop_checksum(), serial_checksum());
  auto served = run_serving(std::size_t{3}, width_work);
  ASSERT_TRUE(served) << describe(served);
  ASSERT_EQ(*served, 3u);
  const auto parent_default = default_pool_width_if_built();
  ASSERT_TRUE(parent_default);
  const auto parent_cache = serve_pool_widths_for_testing();

  const std::string child = run_in_forked_child([&]() -> std::string {
    if (default_pool_width_if_built()) return "inherited default still marked built";
    if (!serve_pool_widths_for_testing().empty()) return "inherited serve cache not emptied";
    if (auto r = width_work(); !r || *r != *parent_default) return "default loop: " + describe(r);
    if (default_pool_width_if_built() != parent_default) return "rebuilt default has another width";
    if (auto r = run_one_off(std::size_t{2}, width_work); !r || *r != 2) return "one-off: " + describe(r);
    prepare_fit(std::size_t{7});  // the run-once step is spent in the parent
    if (default_pool_width_if_built() != parent_default) return "fit changed the default";
    if (auto r = run_in_fit_pool(std::nullopt, std::size_t{4}, width_work); !r || *r != 4)
      return "fit pool: " + describe(r);
    for (auto n : {std::optional<std::size_t>{3}, std::optional<std::size_t>{}}) {
      auto r = run_serving(n, width_work);
      if (r || to_string(r.error()) != kForkText) return "serving " + opt_text(n) + ": " + describe(r);
      r = run_serving(n, width_work, true);
      if (r || to_string(r.error()) != kForkText) return "inline serving " + opt_text(n) + ": " + describe(r);
    }
    // n_jobs 0 is checked before the fork guard.
    for (auto zero : {run_serving(std::size_t{0}, width_work), run_serving(std::size_t{0}, width_work, true)}) {
      if (zero || to_string(zero.error()) != "invalid config: n_jobs must be >= 1 when set") return describe(zero);
    }
    // A grandchild forked from the child works the same way.
    return run_in_forked_child([&]() -> std::string {
      auto r = width_work();
      return r && *r == *parent_default ? "" : "grandchild: " + describe(r);
    });
  });
  EXPECT_EQ(child, "");

  // The parent's pools are untouched by the fork.
  auto again = run_serving(std::size_t{3}, width_work);
  ASSERT_TRUE(again) << describe(again);
  EXPECT_EQ(*again, 3u);
  EXPECT_EQ(serve_pool_widths_for_testing(), parent_cache);
  EXPECT_EQ(default_pool_width_if_built(), parent_default);
  EXPECT_EQ(loop_checksum(), serial_checksum());
}

// Forking while other threads keep the pools busy: the locks and queues the
// child inherits mid-update must not hang it.
TEST(ForkGuard, ChildForkedWhileParentPoolsAreBusyExits) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own allocator takes no locks around fork: a child forked
  // while other threads allocate can inherit one of its locks held and hang
  // inside malloc, whatever the pools do.
  GTEST_SKIP() << "fork while other threads allocate is unsafe under AddressSanitizer's allocator";
#endif
#if defined(__SANITIZE_THREAD__)
  // Its registry of threads, inherited mid-update from threads that start
  // and end while the parent forks, makes the child's next start fail ("dup
  // thread with used id"), whatever the pools do.
  GTEST_SKIP() << "fork while other threads start and end is unsupported under ThreadSanitizer";
#endif
  (void)record_process_id();
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (std::size_t t = 0; t < 3; ++t)
    busy.emplace_back([&, t] {
      while (!stop.load()) {
        (void)run_serving(std::size_t{2 + t}, width_work);
        (void)run_one_off(std::size_t{2}, width_work);
        (void)loop_checksum();
      }
    });
  std::string failure;
  for (int k = 0; k < 10 && failure.empty(); ++k) {
    failure = run_in_forked_child([]() -> std::string {
      if (auto r = width_work(); !r) return "default loop: " + describe(r);
      if (auto r = run_one_off(std::size_t{3}, width_work); !r || *r != 3) return "one-off: " + describe(r);
      auto s = run_serving(std::size_t{2}, width_work);
      return !s && to_string(s.error()) == kForkText ? "" : "serving: " + describe(s);
    });
  }
  stop.store(true);
  for (auto& b : busy) b.join();
  EXPECT_EQ(failure, "");
}

TEST(ProcessId, IsRecordedOnceAndIsThisProcess) {
  const std::uint32_t a = record_process_id();
  EXPECT_EQ(a, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(record_process_id(), a);
  EXPECT_EQ(current_process_id(), a);
}

}  // namespace
}  // namespace vostrel::parallel
