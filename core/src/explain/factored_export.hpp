#pragma once
// The export form of factored effects: every stored box rewritten as a sum of
// threshold boxes that a reader evaluates from raw values alone (a border and
// the missing side per numeric axis, the low cells of a joint categorical axis).
#include <cstdint>
#include <optional>
#include <vector>

#include "error/error.hpp"
#include "explain/bank.hpp"

namespace vostrel {

// One exported box of an effect of order k, axes in the effect's axis order.
struct RatingBox {
  std::vector<float> thresholds;  // numeric axis: low at or below; 0.0 on a joint axis
  std::vector<bool> missing_left;  // whether a missing value is low on that axis
  std::vector<std::optional<std::vector<std::uint32_t>>> categorical_low_cells;  // joint axes only, ascending
  std::vector<double> octants;  // 2^k corner values, bit j set when axis j is low

  friend bool operator==(const RatingBox&, const RatingBox&) = default;
};

// One term of the expansion of a numeric mask: above the threshold the new
// high-side value is a·high + b·low, at or below it the new low-side value is
// c·high + d·low.
struct ThresholdPiece {
  double a = 1.0;
  double b = 0.0;
  double c = 0.0;
  double d = 1.0;
  float threshold = 0.0f;
  bool missing_left = false;

  friend bool operator==(const ThresholdPiece&, const ThresholdPiece&) = default;
};

// The pieces of a low mask over borders.size() + 2 merged cells (cell 0 missing),
// which sum to the mask on every cell.
Result<std::vector<ThresholdPiece>> threshold_pieces(const std::vector<bool>& mask, const std::vector<float>& borders);

// The exported boxes of all stored boxes, concatenated in stored-box order; on
// every merged cell tuple they sum to the effect's stored value.
Result<std::vector<RatingBox>> export_factored_effects(const FactoredEffect& effect);

}  // namespace vostrel
