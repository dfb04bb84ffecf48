/*
 * Builds one synthetic count-regression data set and its boosted model on first use, then hands
 * the same constant object to later callers, so the tests pay for a single fit and must copy
 * whatever they want to change. Targets are drawn from a known rate first, the model is fitted to
 * them, and its table supports are computed last.
 */
#pragma once
// A Poisson fit with interactions up to order 3 over four features, weighted,
// shared by the pruning tests.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/boost/fit.hpp"
#include "explain/driver.hpp"
#include "support/fit_fixtures.hpp"

namespace vostrel::test {

struct PoissonFit {
  Data data;
  Model model;
  std::vector<float> w;
  std::vector<FeatureSet> supports;
};

inline const PoissonFit& poisson_fit() {
  static const PoissonFit f = [] {
    PoissonFit out;
    out.data = make_data(3000, 4, 31);
    std::mt19937_64 gen(7);
    for (std::size_t r = 0; r < 3000; ++r) {
      const auto& x = out.data.x;
      std::poisson_distribution<int> pois(std::exp(0.3 * x[0][r] + 0.2 * x[1][r] * x[2][r] - 0.1 * x[3][r]));
      out.data.yp[r] = static_cast<float>(pois(gen));
      // Weights cycle through 0.5, 0.75, 1.0 and 1.25 with the row index.
      out.w.push_back(0.5f + static_cast<float>(r % 4) * 0.25f);
    }
    BoostConfig c;
    c.n_trees = 40;
    c.learning_rate = 0.2f;
    FitInputs in = inputs_for(SingleOutputLoss::Poisson, 3);
    in.interaction.max_depth = 3;
    in.interaction.max_order = 3;
    in.weight = out.w;
    auto fit = fit_ensemble(c, out.data.design, out.data.yp, in, {});
    EXPECT_TRUE(fit.has_value()) << (fit ? "" : to_string(fit.error()));
    out.model = std::move(fit->model);
    out.supports =
        model_table_supports(out.model, out.data.design, RefMeasure::product_marginals(1.0f), OverflowPolicy{}).value();
    return out;
  }();
  return f;
}

inline const Objective& poisson() { return objective(SingleOutputLoss::Poisson); }

}  // namespace vostrel::test
