// The ranked path of the multiclass deploy pipeline on a K-class outer-bag
// fit: the deploy supports (one ungated bank per class) and
// `multiclass_ranked_path` (one out-of-bag evidence pass per class for every
// path size, then the deviance path), at several pool widths, checking that
// every width gives the same keep-set and report.
//   mc_ranked_path_bench [rows] [features] [rounds] [depth] [K] [bags] [steps] [widths...]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "config/binning_config.hpp"
#include "data/grid/fit_design.hpp"
#include "engine/boost/multiclass/mc_fit.hpp"
#include "parallel/parallel.hpp"
#include "prune/deploy_supports.hpp"
#include "prune/ranked_path.hpp"

using namespace vostrel;
using bench::must;
using bench::seconds_since;

// Builds a pool or ends the process with the builder's error text. The handle is moved out to the
// caller, who owns the pool.
static parallel::PoolHandle pool_of(std::size_t width) {
  auto pool = parallel::build_pool(width);
  if (!pool) {
    std::fprintf(stderr, "pool: %s\n", pool.error().c_str());
    std::exit(1);
  }
  return std::move(*pool);
}

// Fits one outer-bag model at width 8, then times supports, ranked path and evidence pass on it
// for each width. The exit status is 1 when a width's keep-set or report differs from the first
// one's, so a script can use it as a check.
int main(int argc, char** argv) {
  // Positional argument i as a number, or the default d when the command line is shorter. To set a
  // later argument, all earlier ones must be given; pool widths start at position 8.
  auto arg = [&](int i, std::size_t d) { return argc > i ? std::strtoull(argv[i], nullptr, 10) : d; };
  const std::size_t n = arg(1, 200000);
  const std::size_t p = arg(2, 8);
  const auto rounds = static_cast<std::uint32_t>(arg(3, 200));
  const auto depth = static_cast<std::uint8_t>(arg(4, 3));
  const auto k = static_cast<std::uint32_t>(arg(5, 5));
  const auto n_bags = static_cast<std::uint16_t>(arg(6, 4));
  const std::uint64_t steps = arg(7, 32);
  std::vector<std::size_t> widths;
  for (int i = 8; i < argc; ++i) widths.push_back(std::strtoull(argv[i], nullptr, 10));
  if (widths.empty()) widths = {1, 8};

  std::mt19937_64 gen(20261215);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> x(p, std::vector<float>(n));
  std::vector<float> y(n);
  std::vector<std::uint32_t> labels(n);
  const std::vector<float> w(n, 1.0f);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t j = 0; j < p; ++j) x[j][r] = normal(gen);
    // Reads features 0 to 3, so the feature count must be at least 4.
    const float s = x[0][r] + 0.5f * x[1][r] * x[2][r] - 0.3f * x[3][r] + 0.5f * normal(gen);
    const float u = 0.5f * (1.0f + std::erf(s / std::sqrt(2.0f * 1.6f)));
    const auto c = static_cast<std::uint32_t>(u * static_cast<float>(k));
    // Guards the top end: with k = 5, u = 0.9 gives 4.5 and class 4, while u = 1 would give 5, one
    // past the last class, and is lowered to 4.
    labels[r] = c >= k ? k - 1 : c;
    // The same class twice: the fit takes it as float, the ranked path as an integer label.
    y[r] = static_cast<float>(labels[r]);
  }
  std::vector<std::span<const float>> cols(x.begin(), x.end());
  const BinnedMatrix design = must(build_fit_columns(cols, std::nullopt, BinningConfig{}, 0), "design");
  std::vector<std::string> names;
  for (std::uint32_t c = 0; c < k; ++c) names.push_back("c" + std::to_string(c));
  FitInputs in;
  in.interaction.max_depth = depth;
  in.seed = 1;
  BoostConfig cfg;
  cfg.n_trees = rounds;
  cfg.learning_rate = 0.1f;
  // Outer bagging is what provides the per-bag states read after the fit, on which the out-of-bag
  // evidence rests.
  cfg.pipeline.ensemble = EnsembleMode::outer(OuterBag{n_bags, 1.0f, std::nullopt});

  std::printf("rows %zu, features %zu, rounds %u, depth %u, K %u, bags %u, path_steps %llu; load %s\n", n, p, rounds,
              depth, k, n_bags, static_cast<unsigned long long>(steps), std::getenv("LOAD") ? std::getenv("LOAD") : "?");
  auto pool8 = pool_of(8);
  // Starts as an error because the real result is assigned inside the install lambda. Until that
  // assignment the variable holds a failure, not an empty model.
  Result<MultiClassFit> fitted = fail(internal_error("not run"));
  const auto t_fit = std::chrono::steady_clock::now();
  parallel::install(*pool8, [&] { fitted = fit_multiclass_model(cfg, design, y, k, names, in, {}); });
  const MultiClassFit fit = must(std::move(fitted), "fit");
  std::printf("fit (width 8): %.2f s\n", seconds_since(t_fit));
  const std::vector<OuterBagState> states = must(multiclass_bag_states(fit), "bag states");
  std::vector<const OuterBagState*> bags;
  // Pointers into states, which therefore must not be resized or destroyed while bags is in use.
  for (const OuterBagState& s : states) bags.push_back(&s);
  const RefMeasure measure = RefMeasure::product_marginals(1.0f);
  RankedPathOptions options;
  options.path_steps = steps;

  std::optional<RankedPath> first;
  bool identical = true;
  // Each width gets a fresh pool that is released at the end of its iteration; the model, bags and
  // design are shared by all widths.
  for (const std::size_t width : widths) {
    auto pool = pool_of(width);
    std::vector<SupportVariance> supports;
    std::optional<RankedPath> path;
    // The supports left by the last run are the input of the path below, so this step must come
    // first at each width.
    const double t_sup = bench::best_of_three([&] {
      parallel::install(*pool, [&] { supports = must(mc_supports(fit.model, design, measure, std::nullopt), "supports"); });
      return true;
    });
    const double t_path = bench::best_of_three([&] {
      parallel::install(*pool, [&] {
        path = must(multiclass_ranked_path(fit.model, bags, design, labels, w, measure, supports, options), "path");
      });
      return path.has_value();
    });
    // The evidence pass alone, on the path's groups: the base, then the
    // admissions between consecutive sizes.
    const RankedAdmissions adm = ranked_path_admissions(supports, steps, false);
    std::vector<KeepSet> groups{adm.base};
    // Cuts the admission list at consecutive sizes. If sizes were {0, 3, 7}, the groups would be
    // the base, admissions 0 to 2 and admissions 3 to 6. That makes one group per size, and it
    // relies on the sizes not decreasing.
    for (std::size_t g = 1; g < adm.sizes.size(); ++g)
      groups.emplace_back(adm.admissions.begin() + adm.sizes[g - 1], adm.admissions.begin() + adm.sizes[g]);
    const double t_jury = bench::best_of_three([&] {
      // Carries success out of the install lambda to the timing helper, whose callback returns a
      // bool.
      bool ok = false;
      parallel::install(*pool, [&] {
        ok = multiclass_oob_jury(fit.model, bags, design, measure, std::nullopt, groups, false).has_value();
      });
      return ok;
    });
    std::printf("width %zu: mc_supports %.3f s (%zu supports) | ranked path %.3f s, of which evidence %.3f s (%zu "
                "sizes, best %u, keep %zu, oob rows %llu)\n",
                width, t_sup, supports.size(), t_path, t_jury, path->report.sizes.size(), path->report.best,
                path->keep.size(), static_cast<unsigned long long>(path->report.oob_rows));
    // Pushes the line out before the next width starts, which matters when output goes to a file
    // or pipe and runs are long.
    std::fflush(stdout);
    if (!first) first = path;
    else identical = identical && first->keep == path->keep && first->report == path->report;
  }
  std::printf("identical across widths: %s\n", identical ? "yes" : "NO");
  return identical ? 0 : 1;
}
