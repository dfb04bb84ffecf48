/*
 * Decides which encoded columns each categorical feature adds to a fit and keeps ids, constraints
 * and names in step with that choice. A plan holds one feature's channel codes; the collect
 * functions build the plans, and flatten_channel_plans, monotone_by_axis and walk_feature_names
 * then walk them in the same order. Those three must receive the same plans and the same
 * n_numeric, or columns, monotone directions and names no longer line up. Raw ids count the
 * numeric features and then one per categorical feature, while axes count one per planned channel.
 */
#include "lib/common/feature_schema.hpp"

#include <algorithm>
#include <limits>

#include "cat/level_bins.hpp"
#include "config/validate.hpp"
#include "error/format.hpp"
#include "table_model/rating_levels.hpp"
#include "util/alloc.hpp"

namespace vostrel::py {

Result<std::vector<std::uint8_t>> plan_categorical_channels(const PyBooster& b, std::span<const std::string_view> labels,
                                                            std::optional<std::span<const float>> weight,
                                                            std::optional<std::span<const float>> exposure,
                                                            bool class_freq_possible, std::uint64_t n_classes) {
  const bool m = b.channels.mean, c = b.channels.count, f = b.channels.class_freq;
  // With no count channel and no possible class-frequency channel, the plan is the mean code even
  // when the mean channel is off, and the levels are not counted at all.
  if (!c && !(f && class_freq_possible)) return std::vector<std::uint8_t>{0};
  const std::uint64_t levels =
      VOSTREL_TRY(post_pooling_level_count(labels, weight, exposure, b.ts.target, b.ts.min_data_per_group));
  // One level count serves both thresholds, so count and class-frequency channels are admitted
  // independently of each other.
  const bool a = f && class_freq_possible && levels >= b.cat_class_freq_min_levels;
  std::vector<std::uint8_t> plan;
  // The mean code is left out only when the mean channel is off and class frequencies are
  // admitted. With mean off and just the count admitted, the plan is still {0, 1}.
  if (!(a && !m)) plan.push_back(0);
  if (c && levels >= b.cat_count_min_levels) plan.push_back(1);
  if (a) {
    // Class k takes code 2 + k, so 254 classes end at code 255. Class index 254 would need 256,
    // which wraps to 0 in a byte and would read as the mean code. The limit applies only once the
    // channel is admitted; a feature with too few levels passes with more classes.
    if (n_classes > 254)
      return fail(CoreError::invalid_config(str_cat(
          "cat_channels=['class_freq'] supports at most ", 254, " classes (encoder ids are u8), got ", n_classes)));
    for (std::uint32_t k = 0; k < n_classes; ++k) plan.push_back(static_cast<std::uint8_t>(2 + k));
  }
  // Reached with zero classes when class frequencies displaced the mean and no count was admitted.
  // The fallback keeps one axis per feature, which monotone_by_axis insists on.
  if (plan.empty()) plan.push_back(0);
  return plan;
}

Result<std::vector<std::vector<std::uint8_t>>> collect_channel_plans(
    const PyBooster& b, std::span<const std::vector<std::string_view>> labels,
    std::optional<std::span<const float>> weight, std::optional<std::span<const float>> exposure) {
  std::vector<std::vector<std::uint8_t>> plans;
  plans.reserve(labels.size());
  for (const auto& column : labels)
    plans.push_back(VOSTREL_TRY(plan_categorical_channels(b, column, weight, exposure, false, 0)));
  return plans;
}

Result<std::vector<std::vector<std::uint8_t>>> collect_channel_plans_multiclass(
    const PyBooster& b, std::span<const std::vector<std::string_view>> labels,
    std::optional<std::span<const float>> weight, std::optional<std::span<const std::uint8_t>> holdout,
    std::uint64_t n_classes) {
  std::vector<std::vector<std::uint8_t>> plans;
  plans.reserve(labels.size());
  for (const auto& column : labels) {
    std::vector<std::string_view> rows;
    std::vector<float> w;
    rows.reserve(column.size());
    w.reserve(column.size());
    for (std::size_t r = 0; r < column.size(); ++r) {
      // Labels and weights are filtered in the same pass, so w[i] stays the weight of rows[i]. A
      // row beyond the end of the holdout counts as not held out, just as a row beyond the end of
      // the weights gets 1.
      if (holdout && r < holdout->size() && (*holdout)[r] != 0) continue;
      rows.push_back(column[r]);
      w.push_back(weight && r < weight->size() ? (*weight)[r] : 1.0f);
    }
    plans.push_back(VOSTREL_TRY(plan_categorical_channels(b, rows, std::span<const float>(w), std::nullopt, true,
                                                          n_classes)));
  }
  return plans;
}

Result<std::vector<CatColumn>> flatten_channel_plans(const PyBooster& b,
                                                     std::span<const std::vector<std::string_view>> labels,
                                                     std::span<const std::vector<std::uint8_t>> plans,
                                                     std::size_t n_numeric, std::span<const TsConfig> class_settings) {
  std::vector<CatColumn> cats;
  for (std::size_t k = 0; k < plans.size(); ++k) {
    for (std::uint8_t code : plans[k]) {
      CatColumn col;
      col.labels = labels[k];
      // The channels of one feature share its raw id. With 3 numeric features and plans {0, 1} and
      // {0}, the columns carry raw ids 3, 3 and 4.
      col.raw = FeatureId{static_cast<std::uint32_t>(n_numeric + k)};
      col.id = TsEncodingId{code};
      if (code == 0) {
        col.config = b.ts;
      } else if (code == 1) {
        if (!b.count_ts) return fail(CoreError::internal("count channel admitted without a count config"));
        col.config = *b.count_ts;
      } else {
        // The code is at least 2 here, so the subtraction cannot wrap. With empty class_settings
        // every class code ends in this error.
        if (code - 2u >= class_settings.size())
          return fail(CoreError::internal(str_cat("class-frequency channel ", code, " has no config")));
        col.config = class_settings[code - 2u];
      }
      cats.push_back(col);
    }
  }
  return cats;
}

Result<MonotoneMap> monotone_by_axis(const MonotoneMap& by_raw, std::size_t n_numeric,
                                     std::span<const std::vector<std::uint8_t>> plans) {
  MonotoneMap out;
  for (std::size_t j = 0; j < n_numeric; ++j) {
    // Keys are "f" plus a zero-based index. A feature without a key stays without one in the
    // result, which leaves it unconstrained.
    auto it = by_raw.find(str_cat("f", j));
    if (it != by_raw.end()) out.emplace(it->first, it->second);
  }
  // Raw keys and axis keys share one spelling but differ in meaning, hence the separate output
  // map. With n_numeric 2 and plans {0, 1} and {0}, raw f2 becomes axes f2 and f3, and raw f3
  // becomes axis f4.
  std::size_t axis = n_numeric;
  for (std::size_t k = 0; k < plans.size(); ++k) {
    if (plans[k].empty()) return fail(CoreError::internal("categorical raw feature emitted no channel axis"));
    auto it = by_raw.find(str_cat("f", n_numeric + k));
    if (it != by_raw.end())
      for (std::size_t c = 0; c < plans[k].size(); ++c) out.emplace(str_cat("f", axis + c), it->second);
    // Advances for unconstrained features too, since their channels still occupy axes.
    axis += plans[k].size();
  }
  return out;
}

Result<std::vector<std::string>> walk_feature_names(std::span<const std::string> names, std::size_t n_numeric,
                                                    std::span<const std::vector<std::uint8_t>> plans) {
  // Names come one per raw feature, not per axis. This check also keeps the iterator range and the
  // names[n_numeric + k] lookups below in bounds.
  if (names.size() != n_numeric + plans.size())
    return fail(CoreError::shape_mismatch(str_cat("feature_names len ", names.size(), " != n_input_features ",
                                                  n_numeric + plans.size(), " (", n_numeric, " numeric + ",
                                                  plans.size(), " categorical)")));
  std::vector<std::string> out(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(n_numeric));
  for (std::size_t k = 0; k < plans.size(); ++k) {
    const std::string& base = names[n_numeric + k];
    for (std::size_t c = 0; c < plans[k].size(); ++c) {
      const std::uint8_t code = plans[k][c];
      // Position is tested before the code, so the first channel gets the bare name whatever it
      // encodes. For a feature "region", plan {0, 1} gives "region" and "region#count", while plan
      // {2, 3} gives "region" and "region#cls1".
      if (c == 0)
        out.push_back(base);
      else if (code == 0)
        out.push_back(base + "#mean");
      else if (code == 1)
        out.push_back(base + "#count");
      else
        out.push_back(str_cat(base, "#cls", code - 2));
    }
  }
  return out;
}

Result<std::vector<TsConfig>> class_ts_config(const TsConfig& class_freq, std::uint64_t n_classes) {
  constexpr std::uint64_t kMaxClassChannels = 254;  // codes 2..255 of one byte
  std::vector<TsConfig> out;
  // The last class built is 253, whose code is 255. More classes are no error here;
  // plan_categorical_channels refuses them if a feature is really given class channels.
  for (std::uint64_t k = 0; k < std::min(n_classes, kMaxClassChannels); ++k) {
    TsConfig t = class_freq;
    t.target = CatTarget::class_freq(static_cast<std::uint32_t>(k));
    // Validation runs after the target is set, so it sees the settings exactly as the class
    // channel will use them.
    VOSTREL_CHECK(validate_ts_config(t));
    out.push_back(std::move(t));
  }
  return out;
}

Result<MonotoneMap> parse_monotone(const std::optional<std::vector<std::int8_t>>& monotone, std::size_t n_features) {
  MonotoneMap out;
  if (!monotone) return out;
  if (monotone->size() != n_features)
    return fail(CoreError::shape_mismatch(str_cat("monotone len ", monotone->size(), " != n_features ", n_features)));
  for (std::size_t i = 0; i < monotone->size(); ++i) {
    const int v = (*monotone)[i];
    // Zero stores nothing: a missing key is how the map expresses "no constraint".
    if (v == 0) continue;
    if (v == 1)
      out.emplace(str_cat("f", i), MonotoneDirection::Increasing);
    else if (v == -1)
      out.emplace(str_cat("f", i), MonotoneDirection::Decreasing);
    else
      return fail(CoreError::invalid_config(str_cat("monotone[", i, "] must be -1, 0, or 1, got ", v)));
  }
  return out;
}

Result<std::vector<std::string>> raw_feature_display_names(const TableModel& model) {
  const std::size_t n = model.bank.merged_grids.size();
  std::vector<std::string> names;
  VOSTREL_CHECK(try_reserve(names, n, "raw feature names"));
  for (std::size_t r = 0; r < n; ++r) {
    // Checked before the narrowing cast, which would otherwise wrap and return the name of a
    // lower-numbered feature.
    if (r > std::numeric_limits<std::uint32_t>::max()) return fail(internal_error("raw feature index exceeded u32"));
    names.push_back(VOSTREL_TRY(
        feature_name_of_raw(model.schema.feature_names, model.provenance, static_cast<std::uint32_t>(r))));
  }
  return names;
}

}  // namespace vostrel::py
