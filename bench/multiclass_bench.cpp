// Fit time of one softmax booster: K classes from a latent linear score on
// standard-normal features, fitted at several pool widths; checks that every
// width gives the same class models.
//   multiclass_bench [rows] [features] [rounds] [depth] [K] [widths...]
// With VOSTREL_PROFILE set the booster prints its phase table.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "config/binning_config.hpp"
#include "data/grid/fit_design.hpp"
#include "engine/boost/multiclass/mc_fit.hpp"
#include "parallel/parallel.hpp"

using namespace vostrel;

// Arguments are positional, so a later one can only be given together with those before it. Exit
// code 1 means that the design, a pool or a fit failed, and 2 means that the class trees differed
// between widths.
int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t p = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20;
  const std::uint32_t rounds = argc > 3 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 100;
  const std::uint8_t depth = argc > 4 ? static_cast<std::uint8_t>(std::strtoul(argv[4], nullptr, 10)) : 3;
  const std::uint32_t k = argc > 5 ? static_cast<std::uint32_t>(std::strtoul(argv[5], nullptr, 10)) : 3;
  std::vector<std::size_t> widths;
  for (int i = 6; i < argc; ++i) widths.push_back(std::strtoull(argv[i], nullptr, 10));
  if (widths.empty()) widths = {1, 8};

  // The fixed seed makes the data depend only on n, p and K, so runs with the same arguments fit
  // the same rows.
  std::mt19937_64 gen(20261215);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> x(p, std::vector<float>(n));
  std::vector<float> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t j = 0; j < p; ++j) x[j][r] = normal(gen);
    // The score reads columns 0 to 2, so p must be at least 3, and further columns are pure noise.
    // Its variance is 1 + 0.25 + 0.09 + 0.25 = 1.59, the constant that the next step uses to turn
    // s into a uniform value. Changing a coefficient here means changing 1.59 too, or the classes
    // lose their balance.
    const float s = x[0][r] + 0.5f * x[1][r] - 0.3f * x[2][r] + 0.5f * normal(gen);
    // K equal-probability bands of the latent score.
    const float u = 0.5f * (1.0f + std::erf(s / std::sqrt(2.0f * 1.59f)));
    // Truncation picks the band: with k = 3 a score of 0 gives u = 0.5, then 1.5, so class 1.
    std::uint32_t c = static_cast<std::uint32_t>(u * static_cast<float>(k));
    // For a large s, erf rounds to 1 and u becomes exactly 1, which would give class k. The clamp
    // keeps labels in 0 to k - 1.
    y[r] = static_cast<float>(c >= k ? k - 1 : c);
  }
  // The spans view the vectors in x without copying, so x must not be resized or destroyed while
  // cols is in use.
  std::vector<std::span<const float>> cols(x.begin(), x.end());
  auto design = build_fit_columns(cols, std::nullopt, BinningConfig{}, 0);
  if (!design) {
    std::fprintf(stderr, "design: %s\n", to_string(design.error()).c_str());
    return 1;
  }
  std::vector<std::string> labels;
  for (std::uint32_t c = 0; c < k; ++c) labels.push_back("c" + std::to_string(c));
  FitInputs in;
  in.interaction.max_depth = depth;
  // A path of depth d can split on at most d different features, so the order is capped by the
  // depth: depth 2 gives 2, depth 6 gives 3.
  in.interaction.max_order = depth < 3 ? depth : 3;
  BoostConfig cfg;
  cfg.n_trees = rounds;
  cfg.learning_rate = 0.1f;

  std::printf("rows %zu, features %zu, rounds %u, depth %u, K %u\n", n, p, rounds, depth, k);
  double t_one = 0.0;
  std::vector<Model> first;
  bool identical = true;
  for (std::size_t w : widths) {
    auto pool = parallel::build_pool(w);
    if (!pool) return 1;
    // Starting from an error means that a fit which was never assigned is reported as a failure
    // below.
    Result<MultiClassFit> fit = fail(internal_error("not run"));
    // The clock starts after the pool is built, so thread start-up is not counted.
    const auto t0 = std::chrono::steady_clock::now();
    parallel::install(**pool, [&] { fit = fit_multiclass_model(cfg, *design, y, k, labels, in, {}); });
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!fit) {
      std::fprintf(stderr, "fit: %s\n", to_string(fit.error()).c_str());
      return 1;
    }
    // The first width listed is the reference for both the speed-up and the comparison. With
    // widths 4 8, the figure for 8 is relative to 4.
    if (first.empty()) {
      t_one = t;
      first = fit->model.classes;
    } else {
      // The flag never returns to true, so one differing class at one width decides the exit code.
      for (std::size_t c = 0; c < k; ++c) identical = identical && fit->model.classes[c].trees == first[c].trees;
    }
    std::printf("width %2zu: fit %8.3f s  speed-up %5.2f  (class-0 trees %zu)\n", w, t, t_one / t,
                fit->model.classes[0].trees.size());
  }
  std::printf("models bit-identical across widths: %s\n", identical ? "yes" : "NO");
  return identical ? 0 : 2;
}
