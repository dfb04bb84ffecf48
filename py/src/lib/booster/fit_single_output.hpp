#pragma once
// The single-output fit on a marshalled design, shared by
// `_Booster.fit` and the fold fits of the prune-fold methods.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/boost/fit.hpp"
#include "engine/boost/fit_inputs.hpp"
#include "error/error.hpp"
#include "lib/booster/py_booster.hpp"
#include "lib/common/serve_design.hpp"

namespace vostrel::py {

// Everything one fit reads, owned; the engine never sees a Python object.
struct FitJob {
  PyBooster booster;  // the configuration copy
  std::vector<std::vector<float>> x;
  // Or, for a fit without categorical columns, the caller's matrix itself
  // (then `x` is empty), read once while the design is binned.
  std::optional<XBlock> x_in_place;
  std::vector<float> y;
  std::optional<std::vector<float>> weight;
  std::optional<std::vector<float>> exposure;
  std::optional<std::vector<std::string>> feature_names;
  std::optional<std::vector<std::string>> class_labels;
  std::optional<std::vector<std::int8_t>> monotone;
  std::optional<std::vector<std::vector<std::string>>> cat_x;
  std::optional<std::vector<std::uint8_t>> es_holdout;
  std::optional<std::vector<std::uint32_t>> bag_groups;
  bool observed = false;
};

inline std::optional<std::span<const float>> view(const std::optional<std::vector<float>>& v) {
  if (!v) return std::nullopt;
  return std::span<const float>(*v);
}

// Frees a fit's copy of `x` once the binned design holds its codes: the rounds
// read only the design, and the copy is as large as the design four times over.
void release_fit_columns(std::vector<std::vector<float>>& x);

// The number of numeric features of a job's `x`, copied or in place.
std::size_t numeric_count(const std::vector<std::vector<float>>& x, const std::optional<XBlock>& x_in_place);

// The binned design of numeric features only, from the copied columns or
// from the caller's matrix in place.
Result<BinnedMatrix> bin_numeric_design(const std::vector<std::vector<float>>& x,
                                        const std::optional<XBlock>& x_in_place,
                                        std::optional<std::span<const float>> weight, const BinningConfig& binning,
                                        std::uint64_t seed);

// The fit on a marshalled design; runs on whichever pool carries it.
Result<FittedModel> fit_single_output(FitJob& job, const MonotoneMap& monotone);

}  // namespace vostrel::py
