#pragma once
// Fuzz targets: one entry point per target, fed arbitrary bytes.
//
//   VOSTREL_FUZZ_TARGET(bin_reader) { ...use data, size...; return 0; }
//
// The ordinary test build links every target into test_fuzz (tests/cpp/fuzz/),
// which replays tests/fuzz/corpus/<name>/ and runs a bounded mutation loop. With
// VOSTREL_LIBFUZZER defined (the clang-only VOSTREL_BUILD_FUZZERS build) the same
// body becomes the binary's LLVMFuzzerTestOneInput.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vostrel::fuzz {

using TargetFn = int (*)(const std::uint8_t* data, std::size_t size);

struct Target {
  const char* name;
  TargetFn fn;
};

inline std::vector<Target>& registry() {
  static std::vector<Target> targets;
  return targets;
}

struct Register {
  Register(const char* name, TargetFn fn) { registry().push_back({name, fn}); }
};

// Called when a target's check fails. The test driver installs a handler that
// reports the input; libFuzzer runs keep the default, which aborts.
using FailureHandler = void (*)(const char* expr, const char* file, int line);

inline FailureHandler& failure_handler() {
  static FailureHandler handler = nullptr;
  return handler;
}

[[noreturn]] inline void check_failed(const char* expr, const char* file, int line) {
  if (FailureHandler h = failure_handler()) h(expr, file, line);
  std::fprintf(stderr, "fuzz check failed: %s at %s:%d\n", expr, file, line);
  std::abort();
}

}  // namespace vostrel::fuzz

#define VOSTREL_FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::vostrel::fuzz::check_failed(#cond, __FILE__, __LINE__))

#ifdef VOSTREL_LIBFUZZER
#define VOSTREL_FUZZ_ENTRY_(name)                                                      \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    return vostrel_fuzz_##name(data, size);                                            \
  }
#else
#define VOSTREL_FUZZ_ENTRY_(name)
#endif

#define VOSTREL_FUZZ_TARGET(name)                                                                 \
  static int vostrel_fuzz_##name(const std::uint8_t* data, std::size_t size);                     \
  [[maybe_unused]] static const ::vostrel::fuzz::Register vostrel_fuzz_register_##name{#name,     \
                                                                                     vostrel_fuzz_##name}; \
  VOSTREL_FUZZ_ENTRY_(name)                                                                       \
  static int vostrel_fuzz_##name(const std::uint8_t* data, std::size_t size)
