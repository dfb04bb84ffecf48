#pragma once
// The records every step of a banding run reads: the row sets, the per-table
// sources, the shared read-only context of band evaluation with its set-once
// prefix-cache cells, the band-count ladder and banding's one index-error form.
// The records carry no behaviour beyond bounded lookups and the checked
// block-count product.
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "error/ids.hpp"
#include "explain/bank.hpp"
#include "parallel/write_once.hpp"

namespace vostrel::banding {

// "banding: {name} index out of range": internal data that do not fit together.
inline CoreError banding_index_error(std::string_view name) {
  return internal_error(str_cat("banding: ", name, " index out of range"));
}

// The fixed names of the bounded lookups; the distillation's weight, prior and
// anchor lists take their names from the caller.
inline constexpr std::string_view kDistilValueName = "distil value";
inline constexpr std::string_view kCellCountName = "cell count";
inline constexpr std::string_view kFrontierName = "frontier";
inline constexpr std::string_view kAxisTemplateName = "axis template";
inline constexpr std::string_view kFrontierDoneName = "frontier done";
inline constexpr std::string_view kDistilWeightName = "distil weight";
inline constexpr std::string_view kDistilPriorName = "distil prior";
inline constexpr std::string_view kDistilAnchorName = "distil anchor";
inline constexpr std::string_view kDistilIndexName = "distil index";
inline constexpr std::string_view kDistilKeyName = "distil key";

// Bounded lookup of one element, failing with the banding index error `name`.
template <class T>
Result<std::reference_wrapper<const T>> banding_index(std::span<const T> list, std::uint64_t index,
                                                      std::string_view name) {
  if (index >= list.size()) return fail(banding_index_error(name));
  return std::cref(list[static_cast<std::size_t>(index)]);
}
template <class T>
Result<std::reference_wrapper<const T>> banding_index(const std::vector<T>& list, std::uint64_t index,
                                                      std::string_view name) {
  return banding_index(std::span<const T>(list), index, name);
}

// The number of blocks of a band grid: the product of the band counts, 1 for a
// table without axes. A product beyond 64 bits is an internal error, never a wrap.
Result<std::uint64_t> checked_block_count(std::span<const std::uint64_t> band_counts);

// Fifteen band-cut counts by ladder state; the last means every cut.
inline constexpr std::array<std::uint64_t, 15> kBandLadder = {
    1, 2, 3, 5, 7, 11, 15, 23, 31, 47, 63, 95, 127, 191, UINT64_MAX};

// The caller's rows, borrowed for one banding run; every column and vector
// has one entry per training row.
struct BandingInputs {
  std::span<const std::vector<std::uint32_t>> cells;  // merged cell per row, one column per raw feature
  std::span<const double> h;       // loss curvature at the model's score
  std::span<const double> mass;    // weight times exposure
  std::span<const double> target;  // the model's raw score
  double sigma = 0.0;              // noise scale of the predictions
  double mse_cap = std::numeric_limits<double>::infinity();
};

struct BandingOptions {
  double tolerance = 0.75;
  std::uint64_t max_select_rows = 60000;
  double pseudo_share = 0.01;
  std::uint64_t pseudo_rows = 20000;
  std::uint64_t distil_sweeps = 40;
  double unit_factor = 1.0;
  std::uint64_t seed = 0;
};

// A set of rows: one merged-cell column per raw feature and one weight per row;
// the row count is the number of weights.
struct BandRows {
  std::vector<std::vector<std::uint32_t>> cells;
  std::vector<double> weights;

  std::uint64_t n_rows() const { return weights.size(); }
};

// What banding reads of one table. It borrows the bank's values: exactly one of
// `dense` (an effect table) and `boxes` (a factored effect's boxes) is set.
struct BandSource {
  std::vector<std::uint64_t> raw_ids;  // per axis, in axis order
  std::vector<std::uint64_t> cells;    // merged cells of each axis's raw feature
  std::vector<AxisId> axes;
  const EffectTable* dense = nullptr;
  const std::vector<FactoredBox>* boxes = nullptr;
  FeatureSet u;

  bool factored() const { return boxes != nullptr; }
};

// Prefix sums of the prior measure along the axis order of a factored table:
// per axis P[0] = 0, P[p + 1] = P[p] + m(cell at p); per box and axis the same
// sums split by the low flag (side 1 the low cells, side 0 the others).
struct PrefixCache {
  std::vector<std::vector<double>> totals;
  std::vector<std::vector<std::array<std::vector<double>, 2>>> box_sides;  // [box][axis][side]
};

// A per-table cell filled at most once per run, by whichever worker first
// needs it, while the others that need it wait. A dense table stores the
// empty value.
using PrefixCacheCell = parallel::WriteOnce<std::optional<PrefixCache>>;

// The read-only inputs of one banding run, shared by every worker; only the
// prefix-cache cells change after it is built, each at most once. Per-table
// lists hold one entry per banded table, in table order.
struct BandingContext {
  std::vector<std::unique_ptr<PrefixCacheCell>> prefix_caches;
  std::vector<BandSource> sources;
  std::vector<std::vector<float>> selection_values;
  std::vector<std::vector<float>> pseudo_values;
  BandRows selection_set;
  BandRows pseudo_set;
  std::vector<std::uint8_t> half_of;
  std::array<std::vector<std::vector<std::uint32_t>>, 2> master_cuts;  // [half][raw]
  std::vector<std::vector<std::uint32_t>> axis_orders;                 // [raw][cell] -> position
  std::vector<std::vector<double>> measures;                           // [raw][cell]
  std::array<double, 2> pseudo_weight = {0.0, 0.0};
  double total_weight = 0.0;
};

}  // namespace vostrel::banding
