/*
 * Accepts or refuses option records before they are used, without changing them. Small predicates
 * decide which range a number falls in, and each validator turns a failed predicate into an
 * InvalidConfig error carrying the option name and often the value. Booster validation covers its
 * own fields first, then hands the nested record to pipeline validation, which in turn hands a
 * greedy ensemble to its own helper. An error found at an inner level travels back out unchanged.
 * No state is kept between calls, so the validators can run in whatever order the caller likes.
 */
#include "config/validate.hpp"

#include <cmath>

namespace vostrel {

namespace option_class {
// NaN and negative infinity already fail the comparison; isfinite is what keeps positive infinity
// out.
bool positive(float v) { return std::isfinite(v) && v > 0.0f; }
bool positive(double v) { return std::isfinite(v) && v > 0.0; }
bool non_negative(float v) { return std::isfinite(v) && v >= 0.0f; }
bool non_negative(double v) { return std::isfinite(v) && v >= 0.0; }
bool unit_closed(float v) { return positive(v) && v <= 1.0f; }
bool unit_open(float v) { return positive(v) && v < 1.0f; }
bool unit_half_open(float v) { return non_negative(v) && v < 1.0f; }
bool unit_half_open(double v) { return non_negative(v) && v < 1.0; }
}  // namespace option_class

namespace {

using namespace option_class;

// The returned unexpected value converts to Result<void> and Result<float> alike, so one helper
// serves validators with different success types.
std::unexpected<CoreError> refuse(std::string text) { return fail(CoreError::invalid_config(std::move(text))); }

}  // namespace

// The threshold excludes both ends, so 1.0 is refused, while capped_step has no upper limit beyond
// being finite.
Result<void> validate_delta_step_gate(const DeltaStepGate& g) {
  if (!unit_open(g.collapse_threshold)) {
    return refuse(str_cat("max_delta_step_gated collapse_threshold must be finite and in (0, 1), got ",
                          g.collapse_threshold));
  }
  if (!positive(g.capped_step)) {
    return refuse(str_cat("max_delta_step_gated capped_step must be finite and > 0, got ", g.capped_step));
  }
  return {};
}

// The order of checks decides which message a caller sees: with n_trees and learning_rate both 0,
// only n_trees is reported. Limits that matter only to an optional feature are tested only when
// that feature is switched on.
Result<void> validate_booster_options(const BoostConfig& c) {
  if (c.n_trees == 0) return refuse("n_trees must be > 0");
  if (!positive(c.learning_rate)) return refuse(str_cat("learning_rate must be finite and > 0, got ", c.learning_rate));
  if (!non_negative(c.lambda)) return refuse(str_cat("lambda must be finite and >= 0, got ", c.lambda));
  if (!non_negative(c.l1_leaf)) return refuse(str_cat("l1_leaf must be finite and >= 0, got ", c.l1_leaf));
  if (!non_negative(c.min_split_gain)) {
    return refuse(str_cat("min_split_gain must be finite and >= 0, got ", c.min_split_gain));
  }
  // The presence test must come first, since reading an empty optional is undefined; unset is
  // accepted.
  if (c.max_delta_step && !positive(*c.max_delta_step)) {
    return refuse(str_cat("max_delta_step must be finite and > 0 when set, got ", *c.max_delta_step));
  }
  // Under Auto and Off the gate record carries no meaning, so its contents are not examined, just
  // as equality ignores them.
  if (c.delta_step_gate.tag == DeltaStepGateSetting::Tag::Explicit) {
    VOSTREL_CHECK(validate_delta_step_gate(c.delta_step_gate.gate));
  }
  if (c.mvs) {
    if (!unit_closed(c.mvs->rate)) return refuse(str_cat("MVS rate must be finite and in (0, 1], got ", c.mvs->rate));
    if (c.mvs->min_rows == 0) return refuse("MVS min_rows must be > 0");
  }
  if (!unit_closed(c.colsample_bytree)) {
    return refuse(str_cat("colsample_bytree must be finite and in (0, 1], got ", c.colsample_bytree));
  }
  if (!non_negative(c.learning_rate_decay)) {
    return refuse(str_cat("learning_rate_decay must be finite and >= 0, got ", c.learning_rate_decay));
  }
  if (c.validation_fraction) {
    if (!unit_open(*c.validation_fraction)) {
      return refuse(str_cat("validation_fraction must be finite and in (0, 1), got ", *c.validation_fraction));
    }
    // Zero rounds pass when no validation fraction is set, because the two settings are tied
    // together only here.
    if (c.early_stopping_rounds == 0) return refuse("early_stopping_rounds must be > 0 when validation_fraction is set");
  }
  if (c.early_stopping_adaptive && !positive(*c.early_stopping_adaptive)) {
    return refuse(str_cat("early_stopping_adaptive must be finite and > 0 when set, got ", *c.early_stopping_adaptive));
  }
  if (!unit_half_open(c.early_stopping_min_delta)) {
    return refuse(
        str_cat("early_stopping_min_delta must be finite and in [0.0, 1.0), got ", c.early_stopping_min_delta));
  }
  if (!non_negative(c.interaction_gain_hurdle)) {
    return refuse(str_cat("interaction_gain_hurdle must be finite and >= 0, got ", c.interaction_gain_hurdle));
  }
  // Zero backtracks are refused only with refinement on: steps 0 with backtracks 0 passes, steps 1
  // with backtracks 0 does not.
  if (c.leaf_refine_steps != 0 && c.leaf_refine_backtracks == 0) {
    return refuse("leaf_refine_backtracks must be > 0 when leaf_refine_steps is enabled");
  }
  return validate_pipeline_options(c.pipeline);
}

namespace {

// Expects the greedy variant to be active; a default GreedySelect fails at once because its
// library_size is 0.
Result<void> validate_greedy(const GreedySelect& g) {
  if (g.library_size == 0) return refuse("GreedySelect library_size must be > 0");
  if (g.selection_bags == 0) return refuse("GreedySelect selection_bags must be > 0");
  // The upper limit depends on another field: with library_size 3, seed_top_n may be 1, 2 or 3,
  // and 4 is refused.
  if (g.seed_top_n < 1 || g.seed_top_n > g.library_size) return refuse("GreedySelect seed_top_n must be in 1..=library_size");
  const HpGrid& h = g.grid;
  // One empty list is enough to refuse the grid, and testing this first matters because the loops
  // below would silently accept an empty list.
  if (h.max_bin.empty() || h.lambda.empty() || h.learning_rate.empty() || h.n_trees.empty() ||
      h.max_interaction_order.empty() || h.random_strength.empty()) {
    return refuse("HpGrid candidate lists must be non-empty");
  }
  for (const auto v : h.max_bin) {
    // Candidates are 16-bit, unlike the 8-bit max_bin of BinningConfig, so a value such as 300 can
    // arrive here and has to be refused rather than narrowed.
    if (v < 2 || v > 254) return refuse(str_cat("HpGrid max_bin must be in 2..=254, got ", v));
  }
  for (const float v : h.lambda) {
    if (!non_negative(v)) return refuse(str_cat("HpGrid lambda must be finite and >= 0, got ", v));
  }
  for (const float v : h.learning_rate) {
    if (!positive(v)) return refuse(str_cat("HpGrid learning_rate must be finite and > 0, got ", v));
  }
  for (const auto v : h.n_trees) {
    if (v == 0) return refuse("HpGrid n_trees must be > 0");
  }
  constexpr unsigned kMaxOrder = 8;
  for (const auto v : h.max_interaction_order) {
    if (v < 1 || v > kMaxOrder) {
      return refuse(str_cat("HpGrid max_interaction_order must be in 1..=", kMaxOrder, ", got ", v));
    }
  }
  for (const float v : h.random_strength) {
    if (!non_negative(v)) return refuse(str_cat("HpGrid random_strength must be finite and >= 0, got ", v));
  }
  return {};
}

}  // namespace

// Only the active ensemble variant is checked; values left in the inactive one are ignored.
Result<void> validate_pipeline_options(const PipelineConfig& p) {
  if (p.refit) {
    if (!non_negative(p.refit->l2)) return refuse(str_cat("refit l2 must be finite and >= 0, got ", p.refit->l2));
    if (p.refit->max_iter == 0) return refuse("refit max_iter must be > 0");
    // An unset period is valid, but an explicit 0 is not.
    if (p.refit->every_k_trees && *p.refit->every_k_trees == 0) {
      return refuse("refit every_k_trees must be > 0 when set");
    }
  }
  switch (p.ensemble.tag) {
    case EnsembleMode::Tag::Off: break;
    case EnsembleMode::Tag::OuterBag: {
      const OuterBag& b = p.ensemble.outer_bag;
      if (b.n_bags == 0) return refuse("OuterBag n_bags must be > 0");
      // There is no upper limit of 1 here, unlike colsample_bytree, so 1.5 is accepted.
      if (!positive(b.bag_subsample)) return refuse("OuterBag bag_subsample must be finite and > 0");
      if (b.cell_refit) {
        // CellRefit starts with base 0.0, which fails this test, so switching the refit on
        // requires setting base explicitly.
        if (!positive(b.cell_refit->base)) return refuse("OuterBag cell_refit base must be finite and > 0");
        if (!non_negative(b.cell_refit->gamma)) return refuse("OuterBag cell_refit gamma must be finite and >= 0");
        // A single bag is valid by itself but not together with a cell refit.
        if (b.n_bags < 2) return refuse("OuterBag cell_refit requires n_bags >= 2 (needs an OOB residual)");
      }
      break;
    }
    case EnsembleMode::Tag::GreedySelect: VOSTREL_CHECK(validate_greedy(p.ensemble.greedy_select)); break;
  }
  if (p.dart) {
    if (!unit_half_open(p.dart->drop_rate)) {
      return refuse(str_cat("DART drop_rate must be finite and in [0, 1), got ", p.dart->drop_rate));
    }
    // The conflict depends on both records being present, so a DART record with drop_rate 0 still
    // clashes with AGBM.
    if (p.agbm) return refuse("DART and Nesterov/AGBM cannot be combined in the v1.5 booster pipeline");
  }
  if (!non_negative(p.random_strength)) {
    return refuse(str_cat("random_strength must be finite and >= 0, got ", p.random_strength));
  }
  return {};
}

// min_data_in_leaf is absent from the table because it is unsigned and 0 is allowed. Table order
// decides which bad field is named first.
Result<void> validate_credibility_floor(const CredibilityFloor& f) {
  const std::pair<const char*, float> fields[] = {
      {"min_sum_hessian_in_leaf", f.min_sum_hessian_in_leaf},
      {"min_weight_sum_in_leaf", f.min_weight_sum_in_leaf},
      {"path_smooth", f.path_smooth},
  };
  for (const auto& [name, v] : fields) {
    if (!non_negative(v)) return refuse(str_cat("CredibilityFloor.", name, " must be finite and >= 0, got ", v));
  }
  return {};
}

// Each leakage scheme brings its own parameter, so n_perms is read only for Ordered and k only for
// KFold; a KFold with k = 1 is refused.
Result<void> validate_ts_config(const TsConfig& t) {
  switch (t.leakage.tag) {
    case LeakageScheme::Tag::Ordered:
      if (t.leakage.n_perms == 0) return refuse("Ordered target statistics require n_perms > 0");
      break;
    case LeakageScheme::Tag::KFold:
      if (t.leakage.k < 2) return refuse(str_cat("KFold target statistics require k >= 2, got ", t.leakage.k));
      break;
    case LeakageScheme::Tag::LeaveOneOut: break;
  }
  if (t.target_borders == 0) return refuse("target_borders must be > 0");
  if (!non_negative(t.min_data_per_group)) {
    return refuse(str_cat("min_data_per_group must be finite and >= 0, got ", t.min_data_per_group));
  }
  // The m value counts only under the Fixed tag, so other smoothing modes pass whatever it holds.
  if (t.smooth.tag == Smooth::Tag::Fixed && !non_negative(t.smooth.m)) {
    return refuse(str_cat("Smooth::Fixed m must be finite and >= 0, got ", t.smooth.m));
  }
  return {};
}

Result<float> validate_tweedie_rho(float rho) {
  // Negating the whole conjunction makes NaN fall into the refusal; 1.0 and 2.0 are refused too,
  // while 1.5 is returned unchanged.
  if (!(std::isfinite(rho) && rho > 1.0f && rho < 2.0f)) {
    return refuse(str_cat("Tweedie rho must be in (1, 2) exclusive, got ", rho));
  }
  return rho;
}

}  // namespace vostrel
