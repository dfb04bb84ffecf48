#pragma once
// The boosters of an outer-bag ensemble: one complete booster per bag, all
// bags in one parallel loop, outputs in bag-index order.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cat/records.hpp"
#include "config/boost_config.hpp"
#include "data/grid/binned_matrix.hpp"
#include "engine/boost/fit.hpp"
#include "engine/boost/fit_inputs.hpp"
#include "error/error.hpp"

namespace vostrel {

// What every bag reads; no bag writes any of it except the atomic counter.
struct BagInputs {
  const BoostConfig* config = nullptr;  // the fit's (validation_fraction)
  const BoostConfig* base = nullptr;    // the fit's with the ensemble off
  const BinnedMatrix* design = nullptr;
  std::span<const float> y;
  const FitInputs* inputs = nullptr;
  std::span<const CatEncoder> cat_encoders;
  std::uint64_t n_rows = 0;
  std::uint64_t bag_rows = 0;  // target of subagging and group draws, 1..n_rows
  std::optional<std::span<const std::uint32_t>> strata;
  bool subagging = false;
  bool cell_refit = false;
  bool profiling = false;
  std::atomic<std::uint64_t>* oob_nanos = nullptr;
  double member_weight = 1.0;
  std::uint16_t n_bags = 0;
};

struct BagOob {
  std::vector<std::uint8_t> membership;
  std::vector<float> scores;  // 0 except at the bag's out-of-bag rows
};

struct BagOutput {
  FittedModel fitted;
  double weight = 0.0;
  std::vector<std::uint8_t> membership;  // one byte per fit row
  std::optional<BagOob> oob;             // only with a cell refit
};

// A bag's fit rows in bag order and its early-stopping mask (one byte per
// entry), before the training-mass repair.
struct BagRows {
  std::vector<std::uint32_t> rows;
  std::optional<std::vector<std::uint8_t>> mask;
};

Result<BagRows> draw_bag_rows(const BagInputs& in, std::uint32_t bag);

// Steps of one bag: draw, training mass, subset, booster, membership and
// out-of-bag scores.
Result<BagOutput> fit_one_bag(const BagInputs& in, std::uint64_t bag);

Result<std::vector<BagOutput>> outer_bag_loop(const BagInputs& in);

}  // namespace vostrel
