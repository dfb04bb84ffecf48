#pragma once
// Fitting one categorical channel: row terms, level grouping with rare
// pooling, level numbering, the base statistic, shrinkage, the full-data level
// encodings, the count channel and the direct encoders.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "cat/records.hpp"
#include "error/error.hpp"

namespace vostrel {

// One training row's (numerator, denominator) of its target statistic.
struct RowTerm {
  double num = 0.0;
  double den = 0.0;
};

// Labels of a column numbered by first appearance; every later step works on ids.
struct InternedLabels {
  std::vector<std::uint32_t> ids;      // per row
  std::vector<std::string_view> texts; // per id, borrowed from the column
};

Result<InternedLabels> intern_labels(std::span<const std::string_view> labels);

// Rows grouped into levels. Level ids follow each level label's first row.
struct LevelGrouping {
  std::vector<std::uint32_t> row_level;                 // level id per row
  std::vector<std::string_view> level_labels;           // per level id
  std::vector<std::vector<std::string_view>> members;   // per level id
};

// Level labels numbered by first appearance among the rows.
struct LevelIds {
  std::vector<std::uint32_t> ids;
  std::vector<std::string_view> labels;
};

// Row numbers named in per-row messages: the caller's index of kept row r.
struct RowNames {
  std::optional<std::span<const std::uint64_t>> numbers;
  std::uint64_t operator()(std::size_t r) const { return numbers ? (*numbers)[r] : r; }
};

Result<std::vector<RowTerm>> categorical_row_terms(std::span<const float> y,
                                                   std::optional<std::span<const float>> weight,
                                                   std::optional<std::span<const float>> exposure,
                                                   CatTarget target, RowNames names = {});

Result<LevelGrouping> group_levels(std::span<const std::string_view> labels,
                                   std::span<const RowTerm> terms, float min_data_per_group);
// The same over labels already interned (texts may hold labels no row uses).
Result<LevelGrouping> group_levels_interned(std::span<const std::uint32_t> label_ids,
                                            std::span<const std::string_view> texts,
                                            std::span<const RowTerm> terms,
                                            float min_data_per_group);

Result<LevelIds> assign_level_ids(std::span<const std::string_view> row_level_labels);

Result<float> base_statistic(std::span<const RowTerm> terms, CatTarget target);

Result<float> shrink_statistic(double sum_wy, double sum_w, float base, Smooth smooth);

// members: per level id; an empty entry stands for the level's label alone.
Result<CatEncoder> full_data_encodings(FeatureId raw, TsEncodingId id,
                                       std::span<const std::uint32_t> level_ids,
                                       std::span<const std::string_view> level_labels,
                                       std::span<const RowTerm> terms, float base,
                                       const TsConfig& config,
                                       std::span<const std::vector<std::string_view>> members);

struct CatFitResult {
  CatEncoder encoder;
  std::vector<float> train_encodings;  // one per training row, in row order
};

Result<CatFitResult> fit_cat_encoder(std::span<const std::string_view> labels,
                                     std::span<const float> y, const CatFitInput& input);
// The same over labels already interned.
Result<CatFitResult> fit_cat_encoder_interned(std::span<const std::uint32_t> label_ids,
                                              std::span<const std::string_view> texts,
                                              std::span<const float> y, const CatFitInput& input);

}  // namespace vostrel
