#pragma once
// Helpers for tests whose subject is process-wide state (the default pool, the
// serve-pool cache, the recorded process id): they run in a freshly executed
// copy of the test binary, or in a forked child, with a time limit so that a
// hang fails instead of blocking the run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace vostrel::parallel::testing_support {

// Ends the child: status 0 when `why` is empty, else prints it and exits 1.
[[noreturn]] inline void finish_child(const std::string& why) {
  if (!why.empty()) std::fputs(why.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(why.empty() ? 0 : 1);
}

// The threads of this process, or nothing when they cannot be listed.
inline std::optional<std::size_t> thread_count() {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  if (ec) return std::nullopt;
  return n;
}

// The threads this process runs on besides its pools': this thread and any a
// runtime starts with the first thread (ThreadSanitizer's own), counted once
// a thread has been started and joined, when the joined one is gone.
inline std::optional<std::size_t> thread_base() {
  std::thread([] {}).join();
  std::optional<std::size_t> n = thread_count();
  for (int k = 0; k < 400 && n; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::optional<std::size_t> now = thread_count();
    if (now == n) break;
    n = now;
  }
  return n;
}

// Waits (at most limit) until this process runs on exactly `target` threads;
// returns the last count seen. A finished pool's detached workers may still be
// exiting for a moment, and a new pool's may not all be listed yet.
inline std::optional<std::size_t> settle_to_threads(std::size_t target,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::optional<std::size_t> n = thread_count();
    if (!n || *n == target || std::chrono::steady_clock::now() >= end) return n;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Waits (at most limit) until this process runs on no more threads than
// `base` (thread_base's count). Forking while an exiting worker holds a
// runtime lock (the sanitizers' thread registry) can hang the child.
inline bool settle_to_base(std::optional<std::size_t> base,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  if (!base) return false;
  const std::optional<std::size_t> n = settle_to_threads(*base, limit);
  return n && *n <= *base;
}

// Forks; the child runs body (which returns "" on success or what failed) under
// an alarm. Returns "" when the child exited with status 0.
template <class F>
std::string run_in_forked_child(F&& body, unsigned time_limit_s = 60) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::alarm(time_limit_s);
    finish_child(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return "waitpid failed";
  if (WIFSIGNALED(status)) return "child killed by signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status)) return "child did not exit";
  if (WEXITSTATUS(status) != 0) return "child failed with status " + std::to_string(WEXITSTATUS(status));
  return "";
}

}  // namespace vostrel::parallel::testing_support

// Runs body (returning "" on success, else what failed) in a freshly executed
// copy of this test binary: nothing process-wide has been built there yet.
#define VOSTREL_EXPECT_IN_FRESH_PROCESS(...)                                                    \
  do {                                                                                          \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                             \
    EXPECT_EXIT(                                                                                \
        {                                                                                       \
          ::alarm(120);                                                                         \
          ::vostrel::parallel::testing_support::finish_child((__VA_ARGS__)());                       \
        },                                                                                      \
        ::testing::ExitedWithCode(0), "");                                                      \
  } while (0)
