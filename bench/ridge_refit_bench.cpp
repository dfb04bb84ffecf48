// Cost of the ridge refit: a Poisson fit of depth-3 trees, then the final
// refit of all its leaves (ridge_refit_l2 = 1, up to max_iter Newton iterations)
// timed whole and by step, at pool width 1 and at the given width; the two
// results are compared bit for bit.
//   ridge_refit_bench [rows] [trees] [features] [width] [max_iter]
//   (defaults 10,000 / 1,000 / 6 / CPU count / 5; with a sixth argument "wide" the width-1 run is skipped)
#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "config/binning_config.hpp"
#include "data/grid/fit_design.hpp"
#include "engine/boost/fit.hpp"
#include "engine/boost/ridge/ridge_refit.hpp"
#include "loss/loss.hpp"
#include "parallel/parallel.hpp"

using namespace vostrel;

namespace {

// Draws Poisson data, boosts depth-3 trees on it once, and then refits copies of that one fit at
// different pool widths. Fitted is the common starting point; refit turns it into a Refitted that
// carries the new leaves, the raw scores, the step times and the clocks. Since each refit works on
// its own copy, same_bits can compare the two outcomes, and the exit status tells whether they
// agree.
struct Data {
  BinnedMatrix design;
  std::vector<float> y;
};

// p standard-normal features, column by column, then Poisson counts of
// rate exp(0.4 x0 - 0.3 x1 + 0.2 x0 x2 - 1).
Data make(std::size_t n, std::size_t p) {
  std::mt19937_64 gen(20261215);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> x(p);
  for (auto& col : x) {
    col.resize(n);
    std::generate(col.begin(), col.end(), [&] { return normal(gen); });
  }
  // Features past p read as 0, so the rate formula holds for fewer than three: with p = 1 it is
  // exp(0.4 x0 - 1).
  auto at = [&](std::size_t j, std::size_t r) { return j < p ? static_cast<double>(x[j][r]) : 0.0; };
  Data d;
  for (std::size_t r = 0; r < n; ++r) {
    std::poisson_distribution<int> pois(std::exp(0.4 * at(0, r) - 0.3 * at(1, r) + 0.2 * at(0, r) * at(2, r) - 1.0));
    d.y.push_back(static_cast<float>(pois(gen)));
  }
  std::vector<std::span<const float>> cols(x.begin(), x.end());
  d.design = bench::must(build_fit_columns(cols, std::nullopt, BinningConfig{}, 0), "binning");
  return d;
}

// Ends the process when the pool can't be built, so callers use the result unchecked.
std::shared_ptr<parallel::Pool> pool_of(std::size_t width) {
  auto pool = parallel::build_pool(width);
  if (!pool) {
    std::fprintf(stderr, "pool failed: %s\n", pool.error().c_str());
    std::exit(1);
  }
  return *pool;
}

struct Fitted {
  std::vector<WeightedTree> trees;
  std::vector<float> raw;
  float f0 = 0.0f;
};

struct Refitted {
  std::vector<WeightedTree> trees;
  std::vector<float> raw;
  RefitTrace trace;
  double seconds = 0.0;
  double cpu_seconds = 0.0;  // of the whole process
};

// User plus system time summed over all threads. Set against wall time it shows how busy the pool
// was: 8 CPU seconds in 1 wall second means about eight threads at work.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Copies the fitted trees and scores into the result and lets refit_leaves rewrite them in place,
// so f can serve again at another width. The pool is built before either clock is read, which
// keeps thread start-up out of the figures.
Refitted refit(const Fitted& f, const RefitContext& base, std::size_t width, std::uint8_t max_iter) {
  auto pool = pool_of(width);
  Refitted out{f.trees, f.raw, {}, 0.0, 0.0};
  RefitContext ctx = base;
  // base is shared by all runs and has no f0 set by main; the copy takes it from the fit.
  ctx.f0 = f.f0;
  const RefitConfig cfg{std::nullopt, 1.0f, max_iter};
  const double c0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  bench::must(parallel::install(*pool, [&] { return refit_leaves(cfg, ctx, out.trees, out.raw, &out.trace); }),
              "refit");
  out.seconds = bench::seconds_since(t0);
  out.cpu_seconds = cpu_seconds() - c0;
  return out;
}

// The high-water mark of the whole process, so it covers data, boosting and every refit so far.
// Linux gives ru_maxrss in KiB, hence the division by 1024.
long max_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

void report(const char* label, const Refitted& r) {
  const RefitTrace& t = r.trace;
  std::printf("  %-8s %8.3f s, cpu %.3f s  (%u iterations, %u accepted; fill %.3f s, factor %.3f s in %u attempts, "
              "solves %.3f s, line search %.3f s)\n",
              label, r.seconds, r.cpu_seconds, t.iterations, t.accepted, t.fill_seconds, t.factor_seconds,
              t.factor_attempts, t.solve_seconds, t.line_search_seconds);
}

// Compares bit patterns, not values: 0.0 and -0.0 count as different, and equal NaN patterns as
// the same. Only raw scores and leaves are compared, and the leaf count is taken from a, so both
// sides must come from the same fit.
bool same_bits(const Refitted& a, const Refitted& b) {
  if (a.raw.size() != b.raw.size() || a.trees.size() != b.trees.size()) return false;
  for (std::size_t i = 0; i < a.raw.size(); ++i)
    if (std::bit_cast<std::uint32_t>(a.raw[i]) != std::bit_cast<std::uint32_t>(b.raw[i])) return false;
  for (std::size_t j = 0; j < a.trees.size(); ++j)
    for (std::size_t l = 0; l < a.trees[j].tree.leaves.size(); ++l)
      if (std::bit_cast<std::uint32_t>(a.trees[j].tree.leaves[l]) !=
          std::bit_cast<std::uint32_t>(b.trees[j].tree.leaves[l]))
        return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  const auto trees = static_cast<std::uint32_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000);
  const std::size_t features = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 6;
  const std::size_t width = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : std::thread::hardware_concurrency();
  // Kept in 8 bits, so the argument should stay within 0..255; 256 would become 0.
  const auto max_iter = static_cast<std::uint8_t>(argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 5);
  const bool wide_only = argc > 6 && std::string(argv[6]) == "wide";
  const ObjectiveTable table(1.5f);
  const Objective& poisson = table.select(SingleOutputLoss::Poisson);
  const Data d = make(rows, features);

  Fitted f;
  {
    // The block drops this pool before the refits build their own.
    auto pool = pool_of(width);
    BoostConfig c;
    c.n_trees = trees;
    c.learning_rate = 0.1f;
    FitInputs in;
    in.objective = &poisson;
    in.interaction.max_depth = 3;
    BoosterResult r = bench::must(parallel::install(*pool, [&] { return run_booster(c, d.design, d.y, in); }), "fit");
    f = Fitted{std::move(r.trees), std::move(r.raw), r.f0};
  }
  // The identity list and unit weights make every row count once in the refit.
  std::vector<std::uint32_t> list(rows);
  for (std::size_t i = 0; i < rows; ++i) list[i] = static_cast<std::uint32_t>(i);
  const std::vector<float> w(rows, 1.0f);
  RefitContext ctx;
  ctx.objective = &poisson;
  // ctx keeps pointers to the design and the objective, so both must outlive the refits.
  ctx.binned = &d.design;
  ctx.y = d.y;
  ctx.weight = w;
  ctx.rows = list;

  // A depth-3 tree has 2^3 = 8 leaves, each an unknown of the system: 1000 trees give 8000 x 8000.
  const std::size_t T = f.trees.size();
  std::printf("ridge refit: %zu rows x %zu features, %zu depth-3 trees (system %zu x %zu), Poisson, l2 1, "
              "max_iter %u\n", rows, features, T, 8 * T, 8 * T, static_cast<unsigned>(max_iter));
  // The wide run goes first so that "wide" can return before the slow single-thread run; in that
  // case nothing is compared.
  const Refitted wide = refit(f, ctx, width, max_iter);
  char label[32];
  std::snprintf(label, sizeof label, "width %zu", width);
  report(label, wide);
  if (wide_only) return 0;
  const Refitted one = refit(f, ctx, 1, max_iter);
  report("width 1", one);
  std::printf("  peak rss %ld MB; results %s\n", max_rss_mb(), same_bits(one, wide) ? "bit-identical" : "DIFFER");
  return same_bits(one, wide) ? 0 : 1;
}
