#pragma once
// Small fit fixtures: standard-normal designs binned by the real builder, and
// fit inputs around one objective.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "config/binning_config.hpp"
#include "data/grid/fit_design.hpp"
#include "engine/boost/fit_inputs.hpp"
#include "loss/loss.hpp"

namespace vostrel::test {

struct Data {
  std::vector<std::vector<float>> x;  // columns
  std::vector<float> y;               // X[:,0] + 0.3 noise
  std::vector<float> yp;              // Poisson(exp(0.3 X[:,0]))
  std::vector<float> yn;              // noise only
  BinnedMatrix design;
};

inline Data make_data(std::size_t n, std::size_t n_feat, std::uint64_t seed, std::uint8_t max_bin = 254) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Data d;
  d.x.assign(n_feat, std::vector<float>(n));
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t j = 0; j < n_feat; ++j) d.x[j][r] = normal(gen);
  d.y.resize(n);
  d.yp.resize(n);
  d.yn.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    d.y[r] = d.x[0][r] + 0.3f * normal(gen);
    std::poisson_distribution<int> pois(std::exp(0.3 * d.x[0][r]));
    d.yp[r] = static_cast<float>(pois(gen));
    d.yn[r] = normal(gen);
  }
  std::vector<std::span<const float>> cols(d.x.begin(), d.x.end());
  BinningConfig bc;
  bc.max_bin = max_bin;
  auto m = build_fit_columns(cols, std::nullopt, bc, 0);
  EXPECT_TRUE(m.has_value());
  if (m) d.design = std::move(*m);
  return d;
}

inline const Objective& objective(SingleOutputLoss loss) {
  static const ObjectiveTable table(1.5f);
  return table.select(loss);
}

// An objective that passes every call to `inner`: a test overrides the calls
// it watches or bends and leaves the rest to the real loss.
class ForwardingObjective : public Objective {
 public:
  explicit ForwardingObjective(SingleOutputLoss loss) : inner(objective(loss)) {}
  Result<void> grad_hess(FloatSpan y, FloatSpan raw, FloatSpan w, GradHess& out) const override {
    return inner.grad_hess(y, raw, w, out);
  }
  Result<double> init_score(FloatSpan y, FloatSpan w, std::optional<FloatSpan> o) const override {
    return inner.init_score(y, w, o);
  }
  Link link() const override { return inner.link(); }
  float inverse_link(float r) const override { return inner.inverse_link(r); }
  Result<float> deviance(FloatSpan y, FloatSpan r, FloatSpan w) const override { return inner.deviance(y, r, w); }
  bool hessian_varies() const override { return inner.hessian_varies(); }
  LossKind loss_kind() const override { return inner.loss_kind(); }
  ObjectiveTag objective_tag() const override { return inner.objective_tag(); }
  std::optional<float> default_max_delta_step() const override { return inner.default_max_delta_step(); }

  const Objective& inner;
};

inline FitInputs inputs_for(SingleOutputLoss loss, std::uint64_t seed = 0) {
  FitInputs in;
  in.objective = &objective(loss);
  in.seed = seed;
  return in;
}

// The 1000-row, 3-feature fit data most engine tests share.
inline const Data& data1000() {
  static const Data d = make_data(1000, 3, 20261215);
  return d;
}

}  // namespace vostrel::test
