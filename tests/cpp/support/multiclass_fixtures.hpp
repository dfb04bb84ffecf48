#pragma once
// Small softmax fits for the multiclass pruning tests: 3 classes, a few
// hundred rows, depth 3, fitted once per process with the real multiclass fit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "config/binning_config.hpp"
#include "data/grid/fit_design.hpp"
#include "engine/boost/multiclass/mc_fit.hpp"
#include "explain/bank.hpp"
#include "explain/measure.hpp"
#include "error/ids.hpp"
#include "support/feature_sets.hpp"

namespace vostrel::test {

struct MultiClassFixture {
  std::vector<std::vector<float>> x;
  std::vector<std::uint32_t> labels;
  std::vector<float> weights;  // 0.5 to 2, row-varying
  BinnedMatrix design;
  MultiClassFit fit;
  std::span<const FitCategoricalBins> bins() const { return fit.class_fit_categorical_bins[0]; }
};

// Labels from x0, the product x1 * x2 and noise; x3 is pure noise.
inline MultiClassFixture make_multiclass_fixture(std::size_t n, std::uint32_t n_trees, std::uint64_t seed) {
  MultiClassFixture f;
  std::mt19937_64 gen(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  f.x.assign(4, std::vector<float>(n));
  for (std::size_t r = 0; r < n; ++r)
    for (auto& col : f.x) col[r] = normal(gen);
  std::vector<float> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    const float s = f.x[0][r] + f.x[1][r] * f.x[2][r] + 0.5f * normal(gen);
    f.labels.push_back(s < -0.5f ? 0u : (s < 0.6f ? 1u : 2u));
    y[r] = static_cast<float>(f.labels.back());
    f.weights.push_back(0.5f + 1.5f * static_cast<float>((r * 7) % 11) / 10.0f);
  }
  std::vector<std::span<const float>> cols(f.x.begin(), f.x.end());
  BinningConfig bc;
  bc.max_bin = 16;
  auto m = build_fit_columns(cols, std::nullopt, bc, 0);
  EXPECT_TRUE(m.has_value());
  if (m) f.design = std::move(*m);
  BoostConfig c;
  c.n_trees = n_trees;
  c.learning_rate = 0.3f;
  FitInputs in;
  in.seed = seed;
  in.interaction.max_depth = 3;
  in.weight = std::span<const float>(f.weights);
  const std::vector<std::string> labels{"low", "mid", "high"};
  auto fit = fit_multiclass_model(c, f.design, y, 3, labels, in, {});
  EXPECT_TRUE(fit.has_value()) << (fit ? "" : to_string(fit.error()));
  if (fit) f.fit = std::move(*fit);
  return f;
}

inline const MultiClassFixture& multiclass_fixture() {
  static const MultiClassFixture f = make_multiclass_fixture(400, 30, 44);
  return f;
}

inline const RefMeasure kProduct = RefMeasure::product_marginals(1.0f);

// The supports of a bank's dense tables and factored effects.
inline std::set<FeatureSet> bank_supports(const TableBank& b) {
  std::set<FeatureSet> out;
  for (const EffectTable& t : b.tables) out.insert(t.u);
  for (const FactoredEffect& e : b.factored) out.insert(e.u);
  return out;
}

}  // namespace vostrel::test
