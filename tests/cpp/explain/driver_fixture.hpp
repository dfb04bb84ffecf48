#pragma once
// Fitted models with real interactions for the decomposition driver and its
// gates: y holds a three-way product, so the trees reach order 3 and more.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "engine/boost/fit.hpp"
#include "explain/driver.hpp"
#include "explain/purify.hpp"
#include "support/fit_fixtures.hpp"

namespace vostrel::test {

struct Interacting {
  Data data;
  Model model;
  std::vector<float> mass;  // positive row masses
};

// n_rows x n_feat standard normals, y = x0 x1 x2 + x3 + noise, fitted with
// the given trees, depth and order.
inline Interacting interacting(std::size_t n_rows, std::size_t n_feat, std::uint32_t n_trees, std::uint8_t depth,
                               std::uint8_t order, std::uint8_t max_bin, std::uint64_t seed) {
  Interacting f;
  f.data = make_data(n_rows, n_feat, seed, max_bin);
  std::mt19937_64 gen(seed + 1);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::uniform_real_distribution<float> mass(0.25f, 2.0f);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const auto& x = f.data.x;
    f.data.y[r] = x[0][r] * x[1][r] * x[2][r] + (n_feat > 3 ? x[3][r] : 0.0f) + noise(gen);
    f.mass.push_back(mass(gen));
  }
  BoostConfig c;
  c.n_trees = n_trees;
  c.learning_rate = 0.3f;
  FitInputs in = inputs_for(SingleOutputLoss::SquaredError, seed);
  in.interaction.max_depth = depth;
  in.interaction.max_order = order;
  auto fit = fit_ensemble(c, f.data.design, f.data.y, in, {});
  EXPECT_TRUE(fit.has_value()) << (fit ? "" : to_string(fit.error()));
  if (fit) f.model = std::move(fit->model);
  return f;
}

// Every non-empty proper subset of every effect's support is a table or an effect.
inline bool bank_closed_downwards(const TableBank& bank) {
  std::set<FeatureSet> have;
  for (const EffectTable& t : bank.tables) have.insert(t.u);
  for (const FactoredEffect& e : bank.factored) have.insert(e.u);
  for (const FeatureSet& u : have)
    for (std::size_t b = 0; u.size() > 1 && b < u.size(); ++b)
      if (!have.contains(support_without_axis(u, b))) return false;
  return true;
}

}  // namespace vostrel::test
