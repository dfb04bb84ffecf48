#pragma once
// The validated request of the multiclass deploy pipeline behind
// `_Booster.fit_multiclass_pruned`, the argument checks that complete it, and
// the configuration rules of its selection fits. No Python dependency.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "explain/measure.hpp"
#include "lib/booster/py_booster.hpp"
#include "prune/prune_records.hpp"

namespace vostrel::py {

// Everything the pipeline reads, owned. The binding fills the arguments as
// converted; complete_deploy_job checks them and fills the derived fields
// (n_rows, class_codes, selection_mask, cv_mode) and clears the pool widths.
struct DeployJob {
  PyBooster config;  // the booster's state; pool widths cleared once complete
  std::vector<std::vector<float>> x;
  std::vector<float> y;
  std::vector<std::uint32_t> class_codes;  // derived: y as class indices
  std::uint64_t n_classes = 0;
  std::vector<std::string> class_labels;
  std::vector<std::uint64_t> sel_rows;        // in the caller's order
  std::vector<std::uint8_t> selection_mask;  // derived: 1 at the rows of sel_rows
  std::optional<std::vector<float>> weight;
  std::optional<std::vector<std::string>> feature_names;
  std::optional<std::vector<std::int8_t>> monotone;
  std::optional<std::vector<std::vector<std::string>>> cat_x;
  std::optional<std::vector<std::uint8_t>> deploy_es_holdout;  // per row
  std::optional<std::vector<std::uint8_t>> es_holdout;         // per complement row of sel_rows
  std::optional<std::vector<std::uint8_t>> fold_es_holdout;    // per row
  std::optional<std::vector<std::int64_t>> fold_of;
  std::optional<std::uint32_t> fold_es_patience;
  std::optional<std::vector<std::uint32_t>> bag_groups;
  RefMeasure reference;
  std::uint64_t n_rows = 0;  // derived: the length of y
  PruneParams prune_options{0.0, 0.0, 0.0, 3, false};
  std::uint64_t n_folds = 5;
  std::uint64_t k_folds = 0;
  double min_stability = 0.5;
  double min_mean_gain = 0.0;
  std::optional<double> drop_z;
  std::uint64_t keep_budget = 0;
  std::uint16_t sel_bags = 1;
  bool ranked_path = false;
  std::uint64_t path_steps = 32;
  double path_fraction = 1.0;
  double path_tolerance = 0.0;
  std::uint64_t prune_guard_min_rows = 500;
  double path_min_share = 0.0;
  bool rebalance = false;
  std::uint64_t box_budget = 0;  // 0 = off
  std::uint64_t table_budget = 0;
  std::optional<double> band_tolerance;  // banding runs only when given
  double band_deviance_cap = 0.001;
  bool cv_mode = false;  // derived: fold_of was given
};

// The class index of one label: finite, not negative, whole and, truncated
// to u64 (saturating), below n_classes; -0.0 is class 0. Indices above
// u32::MAX saturate. Refused: invalid input "multiclass label[{row}] must be
// an integer in 0..{n_classes}, got {value}".
Result<std::uint32_t> class_index_of_label(float value, std::uint64_t n_classes, std::size_t row);

// The checks of the marshalled arguments, in their fixed order (row counts,
// column lengths, folds or selection rows, labels); on success the derived
// fields are filled and the pool widths cleared. Nothing is changed on failure
// but what the checks fill on the way.
Result<void> complete_deploy_job(DeployJob& job);

// The configuration of every selection fit: the booster's with only the
// ensemble replaced: sel_bags < 2 a single booster; else sel_bags outer bags
// at the booster's own bag_subsample when it bags (1.0 otherwise), without
// cell refit.
PyBooster selection_fit_config(const PyBooster& config, std::uint16_t sel_bags);

// The configuration of the fold fits of the fold vote: the selection
// configuration with the rounds capped at max(64, 2 ceil(T / B)) (T the
// full fit's first class trees, B the booster's bags or 1) and the patience
// replaced when given.
PyBooster fold_fit_config(const PyBooster& config, std::uint16_t sel_bags, std::uint64_t full_fit_trees,
                          std::optional<std::uint32_t> fold_es_patience);

}  // namespace vostrel::py
