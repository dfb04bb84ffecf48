// Fit times of the ensemble modes: outer bags (n_bags 1, 4, 8 at
// bag_subsample 0.7), dropout boosting at two tree budgets and a greedy
// selection over a 16-member library, at pool width 1 and a wider pool; each
// figure checks that both widths give the same model bits.
//   ensemble_bench [rows] [features] [trees] [dart_rows] [wide_width] [only] [dart_max_trees]
// where only (bags, dart or greedy) runs one group of figures and
// dart_max_trees (default 300) skips the larger dropout budgets.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "config/binning_config.hpp"
#include "data/grid/fit_design.hpp"
#include "engine/boost/ensemble/ensemble_raw.hpp"
#include "engine/boost/fit.hpp"
#include "loss/loss.hpp"
#include "parallel/parallel.hpp"

using namespace vostrel;

namespace {

// y holds one target per design row. A default-constructed Data stands for an input that the
// chosen group does not need.
struct Data {
  std::vector<float> y;
  BinnedMatrix design;
};

// The generator seed is fixed, so equal n and p give the same data. Numbers are drawn row by row,
// features first and then the noise, so a different p changes the values of every column after the
// first row.
Data make(std::size_t n, std::size_t p) {
  std::mt19937_64 gen(20261215);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> x(p, std::vector<float>(n));
  Data d;
  d.y.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t j = 0; j < p; ++j) x[j][r] = normal(gen);
    // Two linear terms, one interaction and noise. p must be at least 3 because x[2] is read; at p
    // = 3 the interaction partner wraps round to column 0.
    d.y[r] = x[0][r] - 0.5f * x[1][r] + 0.3f * x[2][r] * x[3 % p][r] + 0.5f * normal(gen);
  }
  std::vector<std::span<const float>> cols(x.begin(), x.end());
  auto m = build_fit_columns(cols, std::nullopt, BinningConfig{}, 0);
  if (!m) {
    std::fprintf(stderr, "design: %s\n", to_string(m.error()).c_str());
    std::exit(1);
  }
  d.design = std::move(*m);
  return d;
}

struct Run {
  double secs = 0.0;
  FittedModel fit;
};

Run timed(const Data& d, const BoostConfig& c, std::size_t width) {
  // Static, so the table is built on the first call and the objective pointer taken from it stays
  // usable in later runs.
  static const ObjectiveTable table(1.5f);
  FitInputs in;
  in.objective = &table.select(SingleOutputLoss::SquaredError);
  // The same seed at each width is what makes the two models comparable bit for bit.
  in.seed = 7;
  auto pool = parallel::build_pool(width);
  if (!pool) std::exit(1);
  Run out;
  parallel::install(**pool, [&] {
    // The clock starts inside install, so neither creating the pool nor entering it counts towards
    // the fit time.
    const auto t0 = std::chrono::steady_clock::now();
    auto fit = fit_ensemble(c, d.design, d.y, in, {});
    out.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!fit) {
      std::fprintf(stderr, "fit: %s\n", to_string(fit.error()).c_str());
      std::exit(1);
    }
    out.fit = std::move(*fit);
  });
  return out;
}

// Fits once at width 1 and once at the wide width, then compares the two models. A difference is
// printed as NO and the run goes on. The wide model is returned so that the caller can time its
// rescoring.
Model report(const char* label, const Data& d, const BoostConfig& c, std::size_t wide) {
  const Run one = timed(d, c, 1);
  const Run many = timed(d, c, wide);
  const bool same = one.fit.model.trees == many.fit.model.trees &&
                    std::memcmp(&one.fit.model.f0, &many.fit.model.f0, sizeof(float)) == 0;
  std::printf("%-34s width 1: %8.2f s   width %zu: %8.2f s   trees %zu   identical %s\n", label, one.secs, wide,
              many.secs, one.fit.model.trees.size(), same ? "yes" : "NO");
  std::fflush(stdout);
  return many.fit.model;
}

// Seconds per whole-ensemble recomputation (the step every dropout round runs
// twice), the mean of `reps` calls, and the raw scores of the last call.
double rescore_secs(const Data& d, const Model& m, std::size_t width, int reps, std::vector<float>& raw) {
  // These are views into the design's code columns, so d must outlive the calls below.
  std::vector<std::span<const std::uint8_t>> cols(d.design.columns.begin(), d.design.columns.end());
  auto pool = parallel::build_pool(width);
  if (!pool) std::exit(1);
  double secs = 0.0;
  parallel::install(**pool, [&] {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) {
      auto r = ensemble_raw_f32(m.f0, std::nullopt, ColumnViews(cols), d.y.size(), m.trees, std::nullopt);
      if (!r) {
        std::fprintf(stderr, "rescore: %s\n", to_string(r.error()).c_str());
        std::exit(1);
      }
      raw = std::move(*r);
    }
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
  });
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t p = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20;
  const std::uint32_t n_trees = argc > 3 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 100;
  const std::size_t dart_rows = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : n;
  const std::size_t wide = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : parallel::current_num_threads();
  const std::string only = argc > 6 ? argv[6] : "";
  const std::uint32_t dart_max = argc > 7 ? static_cast<std::uint32_t>(std::strtoul(argv[7], nullptr, 10)) : 300;
  // An empty name selects every group.
  auto runs = [&](const char* group) { return only.empty() || only == group; };
  // The n-row data serves bags and greedy, and also dropout when its row count is the same. A
  // dart-only run with another row count skips building it.
  const bool need_main = runs("bags") || runs("greedy") || dart_rows == n;
  const Data d = need_main ? make(n, p) : Data{};
  std::printf("rows %zu, features %zu, trees %u, squared error, wide pool %zu\n", n, p, n_trees, wide);
  for (std::uint16_t bags : {1, 4, 8}) {
    if (!runs("bags")) break;
    BoostConfig c;
    c.n_trees = n_trees;
    c.learning_rate = 0.1f;
    c.pipeline.ensemble = EnsembleMode::outer(OuterBag{bags, 0.7f, std::nullopt});
    report(("n_bags " + std::to_string(bags) + ", bag_subsample 0.7").c_str(), d, c, wide);
  }
  const Data dd = dart_rows == n || !runs("dart") ? Data{} : make(dart_rows, p);
  // Binding a reference shares the n-row design instead of copying it when the row counts match.
  const Data& dart_data = dart_rows == n ? d : dd;
  for (std::uint32_t trees : {100u, 300u}) {
    if (!runs("dart")) break;
    if (trees > dart_max) continue;
    BoostConfig c;
    c.n_trees = trees;
    c.learning_rate = 0.1f;
    c.pipeline.dart = DartConfig{0.1f, true};
    const Model m =
        report(("DART rate 0.1, " + std::to_string(trees) + " trees, " + std::to_string(dart_rows) + " rows").c_str(),
               dart_data, c, wide);
    // Rescoring is timed only for the largest budget allowed: the 300-tree model by default, or
    // the 100-tree one when dart_max_trees is 100.
    if (trees != std::min(dart_max, 300u)) continue;
    std::vector<float> raw_one, raw_many;
    const double one = rescore_secs(dart_data, m, 1, 5, raw_one);
    // The wide pool gets 20 calls against 5 at width 1; both results are means per call, so they
    // remain comparable.
    const double many = rescore_secs(dart_data, m, wide, 20, raw_many);
    // Dividing by rows times trees makes runs of different sizes comparable: 0.3 s for 1,000,000
    // rows and 300 trees is 1 ns per row-tree.
    const double row_trees = static_cast<double>(dart_rows) * static_cast<double>(m.trees.size());
    std::printf("%-34s width 1: %8.4f s   width %zu: %8.4f s   %.2f / %.2f ns per row-tree   identical %s\n",
                "  one recomputation of those trees", one, wide, many, one / row_trees * 1e9, many / row_trees * 1e9,
                raw_one == raw_many ? "yes" : "NO");
  }
  if (!runs("greedy")) return 0;
  GreedySelect g;
  g.library_size = 16;
  g.selection_bags = 8;
  g.seed_top_n = 3;
  // The candidate lists multiply to 2 * 2 * 2 * 2 * 1 * 1 = 16 combinations, which equals
  // library_size; changing a list breaks that match.
  g.grid.max_bin = {64, 254};
  g.grid.lambda = {0.5f, 2.0f};
  g.grid.learning_rate = {0.05f, 0.1f};
  // Integer division: the default of 100 trees gives budgets of 25 and 50.
  g.grid.n_trees = {n_trees / 4, n_trees / 2};
  g.grid.max_interaction_order = {2};
  g.grid.random_strength = {0.0f};
  BoostConfig c;
  c.pipeline.ensemble = EnsembleMode::greedy(g);
  report("GreedySelect, 16 members", d, c, wide);
  return 0;
}
