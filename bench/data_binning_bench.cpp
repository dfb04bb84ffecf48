// Border-grid building, fit designs and serve binding over millions of rows.
// Prints rows*columns per second per pool width, the speed-up against width 1,
// peak memory and a checksum of all borders and codes, which must not change
// with the width (the program exits non-zero when it does).
#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "data/grid/fit_design.hpp"
#include "data/grid/serve_design.hpp"
#include "parallel/parallel.hpp"
#include "util/float_key.hpp"
#include "util/rng.hpp"

using namespace vostrel;
using Clock = std::chrono::steady_clock;

namespace {

// The shapes differ mainly in how many distinct finite values a column holds, since that count
// picks the midpoint or the quantile path in bench_phases. FewDistinct and LongRuns stay under a
// max_bin of 254 but can exceed 32, so the two settings exercise both paths.
enum class Shape { Continuous, FewDistinct, HeavyTies, LongRuns };

const char* shape_name(Shape s) {
  switch (s) {
    case Shape::Continuous: return "continuous";
    case Shape::FewDistinct: return "<=254 distinct";
    case Shape::HeavyTies: return "heavy ties";
    case Shape::LongRuns: return "long runs";
  }
  return "?";
}

// 5 % NaN in every shape.
std::vector<float> make_column(std::size_t n, std::uint64_t seed, Shape shape) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Each value depends only on the seed, shape and row index, so a column is the same on every
    // run.
    const std::uint64_t h = rng::mix(seed * rng::kPhi ^ (i * rng::kC2));
    // The shapes below reuse h, and multiples of 20 have already left as NaN, so h % 200 can take
    // 190 values rather than 200.
    if (h % 20 == 0) {
      v[i] = std::numeric_limits<float>::quiet_NaN();
      continue;
    }
    const double u = rng::unit_open53(rng::mix(h));
    switch (shape) {
      case Shape::Continuous: v[i] = static_cast<float>((u - 0.5) * 1e4); break;
      case Shape::FewDistinct: v[i] = static_cast<float>(h % 200) * 0.25f; break;
      case Shape::HeavyTies: v[i] = u < 0.6 ? 0.0f : static_cast<float>(h % 5000); break;
      // Cubing crowds the values towards zero. The cast truncates, so 0 covers u below about 0.29,
      // while 39 needs u above about 0.99.
      case Shape::LongRuns: v[i] = static_cast<float>(static_cast<int>(u * u * u * 40.0)); break;
    }
  }
  return v;
}

// FNV-1a over the eight bytes of x, lowest first. Taking the bytes by shifts keeps the result
// independent of the machine's byte order.
std::uint64_t fnv(std::uint64_t h, std::uint64_t x) {
  for (int k = 0; k < 8; ++k) {
    h ^= (x >> (8 * k)) & 0xFF;
    h *= 0x100000001B3ULL;
  }
  return h;
}

// Borders enter by bit pattern, so even a change from 0.0 to -0.0 alters the result. Each column's
// codes are first reduced to one order-sensitive 64-bit word, at one multiply per code instead of
// the eight fnv would need.
std::uint64_t checksum(const BinnedMatrix& m) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (const auto& g : m.grids) {
    for (float b : g.borders) h = fnv(h, std::bit_cast<std::uint32_t>(b));
    h = fnv(h, g.n_bins);
  }
  for (const auto& c : m.columns) {
    std::uint64_t s = 0;
    for (std::size_t i = 0; i < c.size(); ++i) s = s * 31 + c[i];
    h = fnv(h, s);
  }
  return h;
}

// ru_maxrss is in kilobytes on Linux, hence the division. It is the high-water mark of the whole
// process and never falls, so a small case after a large one still shows the large one's peak.
double peak_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

template <class F>
double seconds(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Width 1 must come first because the callers take their base time and reference checksum from it.
// hardware_concurrency may return 0, which the max turns into 1. With 12 threads the list is 1, 2,
// 4, 8, 12; with 4 it stays 1, 2, 4, 8.
std::vector<std::size_t> widths() {
  const std::size_t all = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  std::vector<std::size_t> w = {1, 2, 4, 8};
  if (std::find(w.begin(), w.end(), all) == w.end()) w.push_back(all);
  return w;
}

// Set by bench_fit and bench_serve but read only at the end of main, so the remaining cases still
// print after a mismatch.
bool g_mismatch = false;

void bench_fit(std::size_t n, std::size_t n_cols, bool weighted, std::uint8_t max_bin) {
  std::vector<std::vector<float>> data;
  const Shape shapes[] = {Shape::Continuous, Shape::FewDistinct, Shape::HeavyTies, Shape::Continuous};
  for (std::size_t j = 0; j < n_cols; ++j) data.push_back(make_column(n, 1000 + j, shapes[j % 4]));
  const std::vector<std::span<const float>> cols(data.begin(), data.end());
  std::vector<float> w;
  if (weighted) {
    w.resize(n);
    for (std::size_t i = 0; i < n; ++i) w[i] = static_cast<float>(rng::unit_open53(rng::mix(i)) * 2.0);
  }
  const BinningConfig cfg{200000, 0, max_bin, BorderFamily::EqualCount};
  std::printf("build_fit_columns %zu rows x %zu cols, %s, max_bin %u\n", n, n_cols,
              weighted ? "weighted" : "unweighted", max_bin);
  double base = 0;
  std::uint64_t ref = 0;
  for (std::size_t width : widths()) {
    auto pool = parallel::build_pool(width);
    if (!pool) std::abort();
    std::uint64_t sum = 0;
    // The time covers the build and the checksum, which runs on the calling thread after install
    // returns; creating the pool stays outside.
    const double t = seconds([&] {
      auto m = parallel::install(**pool, [&] {
        return build_fit_columns(cols, weighted ? std::optional<std::span<const float>>(w) : std::nullopt, cfg, 7);
      });
      if (!m) std::abort();
      sum = checksum(*m);
    });
    if (width == 1) {
      base = t;
      ref = sum;
    }
    if (sum != ref) g_mismatch = true;
    std::printf("  width %2zu: %7.3f s  %9.3e rows*cols/s  speed-up %5.2f  peak %7.0f MB  checksum %016llx%s\n",
                width, t, static_cast<double>(n * n_cols) / t, base / t, peak_mb(),
                static_cast<unsigned long long>(sum), sum == ref ? "" : "  MISMATCH");
  }
}

// One column on the calling thread, split into its stages. The sort is the
// remainder of the whole build after the timed stages.
void bench_phases(std::size_t n, Shape shape, std::uint8_t max_bin) {
  const auto v = make_column(n, 77, shape);
  const BinningConfig cfg{200000, 0, max_bin, BorderFamily::EqualCount};
  BorderGrid grid;
  // This whole build gives the total and the grid used for the binning figure; the code below
  // repeats its stages one at a time to split that total.
  const double total = seconds([&] { grid = *build_border_grid(v, std::nullopt, cfg, 1, 0); });
  std::vector<BinPair> pairs;
  for (float x : v) {
    if (std::isfinite(x)) pairs.push_back({x, 1.0f});
  }
  std::sort(pairs.begin(), pairs.end(), [](const BinPair& a, const BinPair& b) { return total_less(a.value, b.value); });
  // Neighbours are compared with != on sorted pairs, so -0.0 and 0.0 count as one value. An
  // all-NaN column gives 0.
  std::size_t distinct = pairs.empty() ? 0 : 1;
  for (std::size_t i = 1; i < pairs.size(); ++i) distinct += pairs[i].value != pairs[i - 1].value;
  const bool quantile_path = distinct > max_bin;
  std::vector<BinPair> sample;
  // Subsampling applies only on the quantile path with more pairs than the limit. Otherwise sample
  // stays empty and the quantile step falls back to all pairs.
  const double t_sub = quantile_path && pairs.size() > cfg.subsample_for_binning
                           ? seconds([&] { sample = binning_subsample(pairs, cfg.subsample_for_binning, 1, 0); })
                           : 0.0;
  std::vector<float> borders;
  const double t_q = quantile_path ? seconds([&] {
    borders = *weighted_quantile_borders(sample.empty() ? pairs : sample, max_bin);
  }) : 0.0;
  // One border goes between each two neighbouring distinct values, so 190 values give 189 borders.
  // This loop is not timed, so the matching work inside the build counts towards the pairs+sort
  // remainder.
  if (!quantile_path) {
    for (std::size_t i = 1; i < pairs.size(); ++i) {
      if (pairs[i].value != pairs[i - 1].value) borders.push_back(midpoint_border(pairs[i - 1].value, pairs[i].value));
    }
  }
  // Takes the full pairs even when the quantiles came from the sample.
  const double t_fill = seconds([&] { split_heaviest_bins(pairs, borders, max_bin); });
  std::vector<std::uint8_t> codes;
  const double t_bin = seconds([&] { codes = *bin_column(v, grid); });
  std::printf("  phases %zu rows, %-15s max_bin %3u: build %.3f s = pairs+sort ~%.3f, subsample %.4f, "
              "quantiles %.4f, second pass %.4f; binning %.4f s (%.0f MB/s in)\n",
              n, shape_name(shape), max_bin, total, total - t_sub - t_q - t_fill, t_sub, t_q, t_fill, t_bin,
              static_cast<double>(n) * 4 / 1e6 / t_bin);
}

void bench_serve(std::size_t n, std::size_t n_cols) {
  std::vector<std::vector<float>> data;
  for (std::size_t j = 0; j < n_cols; ++j) data.push_back(make_column(n, 500 + j, Shape::Continuous));
  std::vector<BorderGrid> grids;
  std::vector<AxisProvenance> prov;
  std::vector<NumericColumn> num;
  const BinningConfig cfg{200000, 0, 254, BorderFamily::EqualCount};
  for (std::uint32_t j = 0; j < n_cols; ++j) {
    // Grids come from at most the first 100,000 rows and are built before the clock starts, so the
    // figures cover binding alone.
    grids.push_back(*build_border_grid(std::span<const float>(data[j]).first(std::min<std::size_t>(n, 100000)),
                                       std::nullopt, cfg, 0, j));
    prov.push_back({j, AxisKind::numeric()});
    num.push_back({data[j], FeatureId{j}});
  }
  CatEncoderStore store;
  std::printf("build_serve_columns %zu rows x %zu numeric axes\n", n, n_cols);
  double base = 0;
  std::uint64_t ref = 0;
  for (std::size_t width : widths()) {
    auto pool = parallel::build_pool(width);
    if (!pool) std::abort();
    std::uint64_t sum = 0;
    // Small inputs finish too quickly for one reading, so they run 50 times and the total is
    // divided by reps.
    const int reps = n < 100000 ? 50 : 1;
    const double t = seconds([&] {
                       for (int r = 0; r < reps; ++r) {
                         auto m = parallel::install(**pool, [&] {
                           return build_serve_columns(num, CatServeColumns::of_labels({}), grids, prov, store, nullptr);
                         });
                         if (!m) std::abort();
                         sum = checksum(*m);
                       }
                     }) /
                     reps;
    if (width == 1) {
      base = t;
      ref = sum;
    }
    if (sum != ref) g_mismatch = true;
    std::printf("  width %2zu: %9.5f s  %9.3e rows*cols/s  speed-up %5.2f  checksum %016llx%s\n", width, t,
                static_cast<double>(n * n_cols) / t, base / t, static_cast<unsigned long long>(sum),
                sum == ref ? "" : "  MISMATCH");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // "full" adds the 10M x 64 design (about 4 GB of inputs and codes).
  const bool full = argc > 1 && std::string(argv[1]) == "full";
  std::printf("phase split (one column, one thread):\n");
  for (std::size_t n : {std::size_t{1000000}, std::size_t{10000000}}) {
    for (Shape s : {Shape::Continuous, Shape::FewDistinct, Shape::HeavyTies, Shape::LongRuns}) {
      for (std::uint8_t mb : {std::uint8_t{254}, std::uint8_t{32}}) bench_phases(n, s, mb);
    }
  }
  bench_fit(1000000, 8, false, 254);
  bench_fit(1000000, 8, true, 254);
  bench_fit(1000000, 8, false, 32);
  bench_fit(1000000, 64, false, 254);
  bench_fit(10000000, 8, false, 254);
  bench_fit(10000000, 8, true, 32);
  if (full) bench_fit(10000000, 64, false, 254);
  // 16383 and 16384 lie on either side of 2^14 rows, so a change of behaviour at that size shows
  // between the two reports.
  for (std::size_t n : {std::size_t{16383}, std::size_t{16384}, std::size_t{1000000}, std::size_t{10000000}}) {
    bench_serve(n, 8);
  }
  if (g_mismatch) {
    std::printf("CHECKSUM MISMATCH ACROSS WIDTHS\n");
    return 1;
  }
  std::printf("checksums identical across widths\n");
  return 0;
}
