// Fit throughput of one single-output booster: a Poisson frequency design
// with exposure, fitted at several pool widths; checks that every width
// gives the same model bits.
//   boost_bench [rows] [features] [trees] [depth] [widths...]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "config/binning_config.hpp"
#include "data/grid/fit_design.hpp"
#include "engine/boost/fit.hpp"
#include "loss/loss.hpp"
#include "parallel/parallel.hpp"

using namespace vostrel;

namespace {

// Simulates claim-like counts, builds one binned design from them and refits the same ensemble on
// a new pool for each width. The design, targets and configuration are shared by the fits, so the
// pool is the one thing that changes between them. The first width supplies the reference trees,
// starting value and time that later widths are compared with. Exit code 1 means a step failed and
// 2 means the models differed.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t p = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8;
  const std::uint32_t n_trees = argc > 3 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 100;
  const std::uint8_t depth = argc > 4 ? static_cast<std::uint8_t>(std::strtoul(argv[4], nullptr, 10)) : 3;
  std::vector<std::size_t> widths;
  for (int i = 5; i < argc; ++i) widths.push_back(std::strtoull(argv[i], nullptr, 10));
  if (widths.empty()) widths = {1, 2, 4, 8};

  std::mt19937_64 gen(20261215);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> unif(0.1f, 1.0f);
  std::vector<std::vector<float>> x(p, std::vector<float>(n));
  std::vector<float> y(n), exposure(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t j = 0; j < p; ++j) x[j][r] = normal(gen);
    exposure[r] = unif(gen);
    // The rate reads columns 0 to 3, so the feature count must be at least four; a fifth column
    // adds a step at 0.5. With those features at zero and an exposure of 0.5, the Poisson mean is
    // 0.5 * exp(-1.5), about 0.11.
    double eta = -1.5 + 0.3 * x[0][r] - 0.2 * x[1][r] + 0.15 * x[2][r] * x[3][r];
    if (p > 4) eta += 0.1 * (x[4][r] > 0.5f ? 1.0 : 0.0);
    std::poisson_distribution<int> pois(exposure[r] * std::exp(eta));
    y[r] = static_cast<float>(pois(gen));
  }
  // These spans view the columns in x without copying, so x has to outlive the design build.
  std::vector<std::span<const float>> cols(x.begin(), x.end());
  auto t0 = std::chrono::steady_clock::now();
  auto design = build_fit_columns(cols, std::nullopt, BinningConfig{}, 0);
  const double t_design = seconds_since(t0);
  if (!design) {
    std::fprintf(stderr, "design: %s\n", to_string(design.error()).c_str());
    return 1;
  }
  std::printf("rows %zu, features %zu, trees %u, depth %u, Poisson with exposure\n", n, p, n_trees, depth);
  std::printf("design build (default pool): %.3f s\n", t_design);

  const ObjectiveTable table(1.5f);
  FitInputs in;
  in.objective = &table.select(SingleOutputLoss::Poisson);
  in.exposure = std::span<const float>(exposure);
  in.interaction.max_depth = depth;
  // The interaction order follows the depth up to a cap of 3: depth 2 gives 2, depth 6 gives 3.
  in.interaction.max_order = depth < 3 ? depth : 3;
  BoostConfig cfg;
  cfg.n_trees = n_trees;

  double t_one = 0.0;
  std::vector<WeightedTree> first;
  float first_f0 = 0.0f;
  bool identical = true;
  for (std::size_t w : widths) {
    auto pool = parallel::build_pool(w);
    if (!pool) return 1;
    // Placeholder error, overwritten inside the lambda; it lets the result be declared outside the
    // installed pool and read after timing ends.
    Result<FittedModel> fit = fail(internal_error("not run"));
    t0 = std::chrono::steady_clock::now();
    parallel::install(**pool, [&] { fit = fit_ensemble(cfg, *design, y, in, {}); });
    const double t = seconds_since(t0);
    if (!fit) {
      std::fprintf(stderr, "fit: %s\n", to_string(fit.error()).c_str());
      return 1;
    }
    if (first.empty()) {
      t_one = t;
      first = fit->model.trees;
      first_f0 = fit->model.f0;
    } else {
      // Once false this stays false, so one differing width decides the exit code, though the
      // remaining widths still run and print.
      identical = identical && fit->model.trees == first && std::memcmp(&first_f0, &fit->model.f0, 4) == 0;
    }
    std::printf("width %2zu: fit %7.3f s  %7.1f trees/s  speed-up %5.2f  (trees kept %zu)\n", w, t,
                static_cast<double>(fit->model.trees.size()) / t, t_one / t, fit->model.trees.size());
  }
  std::printf("models bit-identical across widths: %s\n", identical ? "yes" : "NO");
  return identical ? 0 : 2;
}
