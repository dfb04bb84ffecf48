// Chunked reduction over ~8M rows at pool widths 1, 2, 4, 8: per-chunk float64
// sums of a deviance-like row term, merged in chunk order. Prints the median
// time of several runs per width and checks that every width gives the same
// bits. Also times the parallel stable sort. Build and run: bench/parallel_bench.sh
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "parallel/parallel.hpp"

namespace {

using vostrel::Result;
namespace par = vostrel::parallel;

// 8 x 2^20 = 8,388,608 rows, which is exactly 1024 chunks of 8192.
constexpr std::size_t kRows = std::size_t{8} << 20;
constexpr std::size_t kChunk = 8192;
// An odd count gives the median a true middle element.
constexpr int kRuns = 9;

// The finishing steps of the SplitMix64 generator, used as a stateless hash. Each row's data
// depends only on its index, so the inputs are the same on every run and need no seed.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Rounding makes floating-point addition depend on order. Rows are therefore added in index order
// inside a chunk, with chunk size independent of the pool width, and the chunk sums are added
// serially afterwards. Adding into one shared total from several threads would make the last bits
// depend on scheduling.
double reduce(const std::vector<float>& y, const std::vector<float>& mu, const std::vector<float>& w) {
  auto parts = par::chunked_collect(y.size(), kChunk, [&](std::size_t lo, std::size_t hi) -> Result<double> {
    double s = 0.0;
    for (std::size_t i = lo; i < hi; ++i) {
      const double yi = y[i];
      const double mi = mu[i];
      // y log(y / mu) tends to 0 as y goes to 0, but computing it at 0 would give NaN, hence the
      // branch. With y = 0, mu = 0.5 and w = 1 the row adds 2 x (0 - (0 - 0.5)) = 1.
      const double t = yi > 0.0 ? yi * std::log(yi / mi) : 0.0;
      s += static_cast<double>(w[i]) * 2.0 * (t - (yi - mi));
    }
    return s;
  });
  double total = 0.0;
  for (double p : *parts) total += p;
  return total;
}

// Forks two halves until depth reaches 0, so depth d makes 2^d empty leaves and 2^d - 1 joins.
// Nearly all the time is therefore the cost of join itself.
void join_tree(int depth) {
  if (depth == 0) return;
  par::join([&] { join_tree(depth - 1); }, [&] { join_tree(depth - 1); });
}

// Calls f kRuns times and returns the median in milliseconds. Whatever f writes to captured
// variables is left as the last run set it.
template <class F>
double median_ms(F&& f) {
  std::vector<double> t;
  for (int r = 0; r < kRuns; ++r) {
    const auto a = std::chrono::steady_clock::now();
    f();
    const auto b = std::chrono::steady_clock::now();
    t.push_back(std::chrono::duration<double, std::milli>(b - a).count());
  }
  std::sort(t.begin(), t.end());
  // With 9 runs this is index 4, the fifth smallest time, so a few slow outliers do not move it.
  return t[t.size() / 2];
}

}  // namespace

int main() {
  std::vector<float> y(kRows), mu(kRows), w(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    const std::uint64_t h = mix(i);
    // The three columns use separate bits of one hash. y takes 0 to 3 with equal weight, since 256
    // is a multiple of 4.
    y[i] = static_cast<float>((h & 0xFF) % 4);
    // mu lies in [0.25, 3.25), so the division and the logarithm in reduce stay finite.
    mu[i] = 0.25f + static_cast<float>((h >> 8) & 0xFFFF) / 65536.0f * 3.0f;
    w[i] = 0.5f + static_cast<float>((h >> 24) & 0xFF) / 256.0f;
  }
  std::printf("chunked reduction, %zu rows, chunks of %zu, median of %d runs\n", kRows, kChunk, kRuns);
  double base_ms = 0.0;
  std::uint64_t base_bits = 0;
  bool identical = true;
  // Width 1 must come first, because its time and bits are the base for the later widths.
  for (std::size_t width : {1, 2, 4, 8}) {
    auto pool = *par::build_pool(width);
    double total = 0.0;
    const double ms = median_ms([&] { total = par::install(*pool, [&] { return reduce(y, mu, w); }); });
    // Comparing bit patterns is stricter than comparing doubles: it tells 0.0 from -0.0 and does
    // not reject equal NaN patterns.
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(total);
    if (width == 1) {
      base_ms = ms;
      base_bits = bits;
    }
    identical = identical && bits == base_bits;
    std::printf("  width %zu: %8.2f ms  speed-up %5.2fx  total %.17g\n", width, ms, base_ms / ms, total);
  }
  std::printf("  totals bit-identical across widths: %s\n", identical ? "yes" : "NO");

  std::vector<std::uint32_t> keys(std::size_t{4} << 20);
  // About 4.2 million keys share 100,000 values, so each value occurs some 42 times on average and
  // the sort meets many ties.
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<std::uint32_t>(mix(i) % 100000);
  std::printf("stable sort, %zu u32 keys, median of %d runs\n", keys.size(), kRuns);
  for (std::size_t width : {1, 2, 4, 8}) {
    auto pool = *par::build_pool(width);
    std::vector<std::uint32_t> v;
    const double ms = median_ms([&] {
      // Each run starts again from the unsorted keys; without the copy, runs after the first would
      // sort sorted data.
      v = keys;
      par::install(*pool, [&] { par::stable_sort(std::span<std::uint32_t>(v), std::less<>{}); });
    });
    std::printf("  width %zu: %8.2f ms (includes the copy)%s\n", width, ms,
                std::is_sorted(v.begin(), v.end()) ? "" : "  NOT SORTED");
  }

  // Scheduling overhead: 2^16 leaves of empty fork-join, and a loop of 4M
  // one-index tasks (adaptive splitting keeps the task count near the width).
  std::printf("fork-join overhead, median of %d runs\n", kRuns);
  for (std::size_t width : {1, 2, 4, 8}) {
    auto pool = *par::build_pool(width);
    // One byte per index lets tasks write neighbouring elements without a data race, which a
    // packed vector of bool would not allow.
    std::vector<std::uint8_t> touched(std::size_t{4} << 20);
    const double tree_ms = median_ms([&] { par::install(*pool, [&] { join_tree(16); }); });
    const double loop_ms = median_ms([&] {
      par::install(*pool, [&] { par::for_each_index(touched.size(), [&](std::size_t i) { touched[i] = 1; }); });
    });
    std::printf("  width %zu: join tree of 65536 leaves %7.2f ms, 4M-index loop %7.2f ms\n", width, tree_ms,
                loop_ms);
  }
  return identical ? 0 : 1;
}
