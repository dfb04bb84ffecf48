// The per-tree steps outside the histogram build, on 1,000,000 synthetic rows
// (or argv[1]): the partition of a level and the leaf values of a depth-3 and
// a depth-6 tree, over all rows and over a list of 80% of them, at pool
// width 1 and at the CPU count. Aborts when the widths differ in any bit.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "engine/split/leaf.hpp"
#include "engine/split/partition.hpp"
#include "engine/split/split.hpp"
#include "parallel/parallel.hpp"

using namespace vostrel;
using vostrel::bench::must;

namespace {

template <class F>
double best_of(F&& f, int reps) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Leaves drawn with halving odds (about 1/2, 1/4, ...), as the leaves of a
// fitted tree are uneven.
std::vector<std::uint8_t> skewed_leaves(std::size_t n, std::uint32_t depth, std::mt19937_64& rng) {
  std::vector<std::uint8_t> out(n);
  const std::uint32_t n_leaves = 1u << depth;
  for (auto& v : out) {
    std::uint32_t l = static_cast<std::uint32_t>(__builtin_ctzll(rng() | (1ull << 63)));
    v = static_cast<std::uint8_t>(l % n_leaves);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t wide = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  std::mt19937_64 rng(7);
  std::vector<std::uint8_t> col(n);
  for (auto& v : col) v = static_cast<std::uint8_t>(rng() % 255);
  std::uniform_real_distribution<float> u(-1, 1), p(0.01f, 1);
  std::vector<float> g(n), h(n);
  for (std::size_t r = 0; r < n; ++r) {
    g[r] = u(rng);
    h[r] = p(rng);
  }
  std::vector<std::uint32_t> all(n), most;
  for (std::size_t r = 0; r < n; ++r) {
    all[r] = static_cast<std::uint32_t>(r);
    if (r % 5 != 0) most.push_back(static_cast<std::uint32_t>(r));
  }
  const std::vector<std::uint8_t> leaf3 = skewed_leaves(n, 3, rng), leaf6 = skewed_leaves(n, 6, rng);
  std::printf("rows %zu, widths 1 and %zu (best of 9 ms)\n", n, wide);
  std::printf("%-44s %10s %10s %8s\n", "item", "w=1 ms", "w=N ms", "speedup");

  // run() does the step; result() answers what it wrote, read after the first run.
  auto report = [&](const char* name, auto&& run, auto&& result) {
    double secs[2];
    decltype(result()) out[2];
    const std::size_t widths[2] = {1, wide};
    for (int i = 0; i < 2; ++i) {
      auto pool = parallel::build_pool(widths[i]);
      if (!pool) std::abort();
      parallel::install(**pool, [&] {
        run();
        out[i] = result();
        secs[i] = best_of(run, 9);
        return 0;
      });
    }
    if (out[0] != out[1]) {
      std::fprintf(stderr, "BIT DIFFERENCE between widths in %s\n", name);
      std::abort();
    }
    std::printf("%-44s %10.3f %10.3f %8.2f\n", name, secs[0] * 1e3, secs[1] * 1e3, secs[0] / secs[1]);
  };

  for (const auto* rows : {&all, &most}) {
    const char* tag = rows == &all ? "all rows" : "80% rows";
    char name[96];
    std::snprintf(name, sizeof name, "partition, %s", tag);
    // Setting a bit twice changes nothing, so every run starts from the map
    // of the one before.
    std::vector<std::uint8_t> leaf(leaf3);
    report(
        name, [&] { must(partition_rows(col, Split{0, 100, true}, 8, *rows, leaf), "partition"); },
        [&] { return leaf; });
    for (std::uint32_t depth : {3u, 6u}) {
      std::snprintf(name, sizeof name, "leaf values depth %u, %s", depth, tag);
      const auto& leaf = depth == 3 ? leaf3 : leaf6;
      std::vector<float> v;
      report(
          name, [&] { v = must(leaf_values(g, h, *rows, leaf, depth, 1.0, 0.0, 0.05, std::nullopt), "leaves"); },
          [&] {
            std::vector<std::uint32_t> bits(v.size());
            std::memcpy(bits.data(), v.data(), v.size() * 4);
            return bits;
          });
    }
  }
  // The split search of a level over 20 axes of 255 bins.
  for (std::uint64_t n_leaves : {1u, 8u, 64u}) {
    LevelHistogram hist;
    hist.n_leaves = n_leaves;
    hist.n_axes = 20;
    hist.n_bins = 255;
    const std::size_t cells = n_leaves * 20 * 255;
    hist.g.resize(cells);
    hist.h.resize(cells);
    hist.wsum.resize(cells);
    hist.count.resize(cells);
    for (std::size_t c = 0; c < cells; ++c) {
      hist.g[c] = u(rng);
      hist.h[c] = 1.0 + p(rng);
      hist.count[c] = 1 + static_cast<std::uint32_t>(rng() % 16);
      hist.wsum[c] = hist.count[c];
    }
    std::vector<std::uint32_t> axes(20);
    std::vector<std::uint64_t> data_bins(20, 254);
    for (std::uint32_t a = 0; a < 20; ++a) axes[a] = a;
    SplitParams sp;
    sp.lambda = 1.0;
    std::optional<SplitCandidate> best;
    char name[96];
    std::snprintf(name, sizeof name, "split search, %llu leaves", static_cast<unsigned long long>(n_leaves));
    report(
        name,
        [&] {
          best = must(find_best_split(hist, axes, data_bins, sp, 0, Hurdle{}, nullptr, std::nullopt, std::nullopt),
                      "split");
        },
        [&] { return best; });
  }
  return 0;
}
