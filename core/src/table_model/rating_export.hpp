#pragma once
// The rating export: a table bank as rating tables an analyst or a rating
// engine reads (intercept, readable axes, row-major values, relativities under
// the log link, supports, variances and Sobol shares), with factored high-order
// effects as threshold boxes. An optional rating basis rebases chosen tables on
// a reference cell, the intercept absorbing the shift.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/mod/model.hpp"
#include "error/error.hpp"
#include "explain/bank.hpp"
#include "explain/factored_export.hpp"
#include "loss/objective.hpp"
#include "table_model/rating_levels.hpp"

namespace vostrel {

struct RatingReference {
  std::vector<std::uint32_t> feature_set;  // ascending raw ids: the table it rebases
  std::vector<std::uint32_t> coord;        // merged cells, one per axis, before any band map

  friend bool operator==(const RatingReference&, const RatingReference&) = default;
};

struct RatingBasis {
  std::vector<RatingReference> reference;

  friend bool operator==(const RatingBasis&, const RatingBasis&) = default;
};

struct RatingTable {
  FeatureSet feature_set;
  std::vector<std::string> feature_names;
  std::vector<RatingAxis> axes;
  std::vector<std::uint32_t> shape;
  std::vector<double> values;  // rebased, dense, row-major
  std::optional<std::vector<double>> relativities;  // Log link only
  std::vector<double> support;                      // dense, row-major
  std::optional<std::vector<double>> se_band;       // when the table has a band
  double variance = 0.0;  // as stored, not recomputed after rebasing
  double sobol = 0.0;

  friend bool operator==(const RatingTable&, const RatingTable&) = default;
};

struct RatingFactored {
  FeatureSet feature_set;
  std::vector<std::string> feature_names;
  std::vector<RatingBox> boxes;
  double variance = 0.0;
  double sobol = 0.0;

  friend bool operator==(const RatingFactored&, const RatingFactored&) = default;
};

struct RatingExport {
  std::uint32_t format_version = 1;
  std::uint32_t schema_version = 2;
  ExactnessMode mode;  // always exact
  Link link = Link::Identity;
  ObjectiveTag objective;
  double f0 = 0.0;
  RefMeasure reference_measure;
  std::vector<RatingTable> tables;  // by Sobol share, largest first, ties by feature set
  std::vector<RatingFactored> factored;  // bank order

  friend bool operator==(const RatingExport&, const RatingExport&) = default;
};

// exp(value) when it is a positive finite number (a subnormal counts), else the
// relativity error.
Result<double> next_rating_relativity(double value);

// The bank is read only: rebasing works on copies.
Result<RatingExport> build_rating_export(const TableBank& bank, Link link, const ExactnessMode& mode,
                                         const ModelSchema& schema, std::span<const AxisProvenance> provenance,
                                         const CatEncoderStore& encoders, const std::optional<RatingBasis>& basis);

}  // namespace vostrel
