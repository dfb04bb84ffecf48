// Runs every fuzz target of tests/fuzz/ in the ordinary test build: the committed
// seed corpus first, then a bounded mutation loop with a fixed seed (bit flips,
// truncations, inserted, repeated and overwritten bytes), so every push exercises
// every target, also under the sanitizers. VOSTREL_FUZZ_ITERATIONS overrides the
// number of mutants per target, VOSTREL_FUZZ_SEED the mutation loop's seed and
// VOSTREL_FUZZ_CORPUS the corpus directory (one sub-directory per target), for
// longer campaigns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

namespace vostrel::fuzz {
namespace VOSTREL_TEST_SCOPE {

using Bytes = std::vector<std::uint8_t>;

struct CheckFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void throw_failure(const char* expr, const char* file, int line) {
  throw CheckFailure(std::string(expr) + " at " + file + ":" + std::to_string(line));
}

std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::vector<Bytes> load_corpus(const std::string& target) {
  std::vector<Bytes> seeds;
  const char* root = std::getenv("VOSTREL_FUZZ_CORPUS");
  const std::filesystem::path dir = std::filesystem::path(root ? root : VOSTREL_FUZZ_CORPUS_DIR) / target;
  if (!std::filesystem::is_directory(dir)) return seeds;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());  // a fixed order keeps the mutation loop reproducible
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

void mutate(Bytes& b, std::mt19937_64& rng) {
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  static constexpr std::uint8_t kInteresting[] = {0, 1, 2, 127, 128, 250, 251, 252, 253, 254, 255};
  switch (rng() % 6) {
    case 0:  // bit flip
      if (!b.empty()) b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
      break;
    case 1:  // truncation
      if (!b.empty()) b.resize(pick(b.size()));
      break;
    case 2:  // inserted byte
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), static_cast<std::uint8_t>(rng()));
      break;
    case 3: {  // repeated run
      if (b.empty()) break;
      const std::size_t at = pick(b.size());
      const std::size_t len = 1 + pick(std::min<std::size_t>(16, b.size() - at));
      const Bytes run(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
      const std::size_t times = 1 + pick(8);
      for (std::size_t i = 0; i < times && b.size() < 1 << 16; ++i) {
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), run.begin(), run.end());
      }
      break;
    }
    case 4:  // a marker, tag or boundary byte
      if (!b.empty()) b[pick(b.size())] = kInteresting[pick(std::size(kInteresting))];
      break;
    default:  // a random byte
      if (!b.empty()) b[pick(b.size())] = static_cast<std::uint8_t>(rng());
      break;
  }
}

std::uint64_t mutation_seed() {
  if (const char* env = std::getenv("VOSTREL_FUZZ_SEED")) return std::strtoull(env, nullptr, 10);
  return 0x5eed2026;
}

std::size_t iterations() {
  if (const char* env = std::getenv("VOSTREL_FUZZ_ITERATIONS")) return std::strtoull(env, nullptr, 10);
  return 20000;
}

class FuzzTargets : public ::testing::TestWithParam<Target> {
 protected:
  void SetUp() override { failure_handler() = throw_failure; }
  void TearDown() override { failure_handler() = nullptr; }

  // Runs one input; false (with the input reported) when a check failed.
  bool run(const Bytes& input) {
    try {
      GetParam().fn(input.data(), input.size());
      return true;
    } catch (const CheckFailure& f) {
      ADD_FAILURE() << GetParam().name << ": " << f.what() << "\n  input (hex): " << hex(input);
      return false;
    }
  }
};

TEST_P(FuzzTargets, ReplaysTheCorpusThenMutatesIt) {
  std::vector<Bytes> seeds = load_corpus(GetParam().name);
  ASSERT_FALSE(seeds.empty()) << "no seed corpus for " << GetParam().name;
  // A long run reports several failing inputs, not only the first.
  constexpr std::size_t kMaxReported = 10;
  std::size_t failed = 0;
  for (const Bytes& s : seeds)
    if (!run(s) && ++failed == kMaxReported) return;

  std::mt19937_64 rng(mutation_seed());
  const std::size_t n = iterations();
  Bytes current;
  for (std::size_t i = 0; i < n && failed < kMaxReported; ++i) {
    // Mostly stack mutations on the last mutant, now and then restart from a seed.
    if (i % 16 == 0) current = seeds[rng() % seeds.size()];
    mutate(current, rng);
    if (!run(current)) {
      ++failed;
      current = seeds[rng() % seeds.size()];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllTargets, FuzzTargets, ::testing::ValuesIn(registry()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vostrel::fuzz
