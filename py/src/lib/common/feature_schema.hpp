#pragma once
// The feature layout of a fit: raw ids, the channel axes of categorical
// features, the monotone map by axis and the display names.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/boost/fit_inputs.hpp"
#include "error/error.hpp"
#include "lib/booster/py_booster.hpp"
#include "table_model/table_model.hpp"

namespace vostrel::py {

// The channel codes of one categorical feature (0 mean, 1 count, 2 + k class k).
// `class_freq_possible` and `n_classes` only matter for multiclass fits.
Result<std::vector<std::uint8_t>> plan_categorical_channels(const PyBooster& b, std::span<const std::string_view> labels,
                                                            std::optional<std::span<const float>> weight,
                                                            std::optional<std::span<const float>> exposure,
                                                            bool class_freq_possible, std::uint64_t n_classes);

// The channel plan of every categorical feature of a single-output fit:
// every row, with its weight and exposure as given.
Result<std::vector<std::vector<std::uint8_t>>> collect_channel_plans(
    const PyBooster& b, std::span<const std::vector<std::string_view>> labels,
    std::optional<std::span<const float>> weight, std::optional<std::span<const float>> exposure);

// The same for a multiclass fit of n_classes: only the rows outside the
// early-stopping holdout count, with their weights (or unit weights), never
// exposures; class-frequency channels are possible.
Result<std::vector<std::vector<std::uint8_t>>> collect_channel_plans_multiclass(
    const PyBooster& b, std::span<const std::vector<std::string_view>> labels,
    std::optional<std::span<const float>> weight, std::optional<std::span<const std::uint8_t>> holdout,
    std::uint64_t n_classes);

// One design column per planned channel, in feature then channel order; raw
// ids start at n_numeric. Each column borrows its feature's whole label list.
// Class channel 2 + k takes class_settings[k] (empty in a single-output fit).
Result<std::vector<CatColumn>> flatten_channel_plans(const PyBooster& b,
                                                     std::span<const std::vector<std::string_view>> labels,
                                                     std::span<const std::vector<std::uint8_t>> plans,
                                                     std::size_t n_numeric, std::span<const TsConfig> class_settings);

// The numeric keys unchanged; a categorical raw feature's key fans out to
// each of its channel axes.
Result<MonotoneMap> monotone_by_axis(const MonotoneMap& by_raw, std::size_t n_numeric,
                                     std::span<const std::vector<std::uint8_t>> plans);

// Display names: numeric names unchanged, then per categorical feature its
// bare name for the first channel and name + suffix for the others.
Result<std::vector<std::string>> walk_feature_names(std::span<const std::string> names, std::size_t n_numeric,
                                                    std::span<const std::vector<std::uint8_t>> plans);

// One display name per raw feature of a tables-only model (one per merged
// grid of its bank), in raw order: the schema name of the feature's first axis.
Result<std::vector<std::string>> raw_feature_display_names(const TableModel& model);

// The class-frequency settings of classes 0, 1, ...: the booster's setting
// with the class as target. Only the first 254 classes can own a channel, so
// no more are built whatever n_classes is.
Result<std::vector<TsConfig>> class_ts_config(const TsConfig& class_freq, std::uint64_t n_classes);

// Parses the monotone argument over n_features raw features.
Result<MonotoneMap> parse_monotone(const std::optional<std::vector<std::int8_t>>& monotone, std::size_t n_features);

}  // namespace vostrel::py
