/*
 * Fits an additive ensemble of oblivious trees: each round turns the current scores into gradients
 * and hessians, grows one tree from them, adds its leaf values to the rows and decides whether to
 * go on. run_booster owns the state for the whole fit and hands it to the helpers above it. Scores
 * are kept twice, as a float64 sum in acc and as the float32 raw that the objective reads; an
 * optional mean buffer follows raw. Within a round the order is fixed: gradients, lambda, growth,
 * score update, then evaluation, since each step reads what the one before it wrote. Errors leave
 * through Result, so a failed round returns no partial ensemble.
 */
#include "engine/boost/round_loop.hpp"

#include <cfloat>
#include <cmath>
#include <utility>

#include "config/validate.hpp"
#include "engine/boost/early_stop.hpp"
#include "engine/boost/ensemble_raw.hpp"
#include "engine/boost/fit_checks.hpp"
#include "engine/boost/fit_profile.hpp"
#include "engine/boost/holdout.hpp"
#include "engine/boost/numeric.hpp"
#include "engine/boost/update_raw.hpp"
#include "engine/profile/profile.hpp"
#include "parallel/parallel.hpp"
#include "scoring/tree_scorer.hpp"
#include "util/alloc.hpp"

namespace vostrel {

// Scaling by the mean hessian makes lambda follow the hessians when they all grow or shrink by one
// factor. With lambda 2 and hessians 0.1, 0.2 and 0.3, the mean is 0.2 and the result 0.4.
Result<double> round_lambda(double lambda, bool scale_invariant, std::span<const float> h,
                            std::span<const std::uint32_t> rows) {
  // An empty row list would divide zero by zero below, so lambda comes back unscaled.
  if (!scale_invariant || rows.empty()) return lambda;
  double sum = 0.0;
  for (std::uint32_t r : rows) {
    if (r >= h.size()) return fail(internal_error("round_lambda: row escaped gh.h"));
    sum += static_cast<double>(h[r]);
  }
  return lambda * (sum / static_cast<double>(rows.size()));
}

// The labels have one entry per target, in row order. An empty optional means that the loss has no
// strata, which differs from a present but empty vector for zero targets.
std::optional<std::vector<std::uint32_t>> holdout_strata(Loss loss, std::span<const float> y) {
  std::vector<std::uint32_t> out;
  switch (loss) {
    case Loss::Logistic:
      out.reserve(y.size());
      // A target of exactly 0.5 gets label 1; a NaN compares false and gets 0.
      for (float v : y) out.push_back(v >= 0.5f ? 1u : 0u);
      return out;
    case Loss::Poisson:
    case Loss::Tweedie:
      out.reserve(y.size());
      // Zeros are kept apart from positive targets: 0, 0, 3.5 gives labels 0, 0, 1.
      for (float v : y) out.push_back(v > 0.0f ? 1u : 0u);
      return out;
    // The remaining losses are listed without a default label, so a compiler that checks enum
    // switches can point here when a loss is added.
    case Loss::SquaredError:
    case Loss::Gamma:
    case Loss::Softmax:
      break;
  }
  return std::nullopt;
}

std::vector<std::string> default_feature_names(std::size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(str_cat("f", i));
  return out;
}

// The sets are sized up front because record_realized_cuts only indexes them: a raw feature id at
// or above n_axes is an error there, not a reason to grow.
RealizedCuts init_realized_cuts(std::size_t n_axes) {
  RealizedCuts cuts;
  cuts.per_raw.resize(n_axes);
  return cuts;
}

// Runs once after each grown tree, so that the next round's growth sees the cuts through
// gp.realized_cuts. A split on axis 5 with raw id 2 and bin_le 7 adds 7 to per_raw[2]. On an error
// the earlier splits of the tree stay recorded, and the caller gives up the fit.
Result<void> record_realized_cuts(RealizedCuts& cuts, std::span<const AxisProvenance> provenance,
                                  const ObliviousTree& tree) {
  for (const Split& s : tree.splits) {
    if (s.axis >= provenance.size()) return fail(internal_error("realized-extent split axis provenance"));
    // Axes that share a raw id put their cuts into the same set.
    const std::uint32_t raw = provenance[s.axis].raw;
    if (raw >= cuts.per_raw.size()) return fail(internal_error("realized-extent raw feature index"));
    cuts.per_raw[raw].insert(s.bin_le);
  }
  return {};
}

namespace {

// Settings whose stages are not built yet are refused rather than ignored.
Result<void> refuse_unbuilt_settings(const BoostConfig& c, const Objective& objective) {
  // The checks run in order and the first match returns, so with several such options set the
  // error names only one. Neutral values pass: a rate of 1.0, zero refine steps or a drop rate of
  // 0.
  auto refuse = [](const char* option) {
    return fail(CoreError::invalid_config(str_cat(option, " is not implemented yet")));
  };
  if (c.mvs.has_value() && c.mvs->rate < 1.0f) return refuse("subsample");
  if (c.colsample_bytree < 1.0f) return refuse("colsample_bytree");
  if (c.leaf_refine_steps > 0) return refuse("leaf_refine_steps");
  if (c.pipeline.refit.has_value()) return refuse("ridge_refit_l2");
  if (c.pipeline.reanchor) return refuse("reanchor");
  if (c.pipeline.reanchor_slope) return refuse("reanchor_slope");
  if (!c.max_delta_step.has_value()) {
    // The gate counts only when no explicit max_delta_step is given. Explicit arms it outright,
    // Auto only if the objective has a default gate. Refusing it here is what lets run_booster
    // choose the step cap without consulting a gate.
    const bool armed = c.delta_step_gate.tag == DeltaStepGateSetting::Tag::Explicit ||
                       (c.delta_step_gate.tag == DeltaStepGateSetting::Tag::Auto &&
                        objective.default_delta_step_gate().has_value());
    if (armed) return refuse("max_delta_step_gated");
  }
  if (c.pipeline.dart.has_value() && c.pipeline.dart->drop_rate > 0.0f) return refuse("dart_drop_rate");
  if (c.pipeline.agbm.has_value()) return refuse("nesterov");
  return {};
}

// The listed rows' targets, raw scores and weights, gathered into reused
// buffers, then the objective's weighted total deviance.
template <class Row>
Result<double> rows_deviance(const Objective& objective, std::span<const float> y, std::span<const float> raw,
                             std::span<const float> w, std::span<const Row> rows, EarlyStopBuffers& buf) {
  // 64-bit row lists are the early-stopping rows and go to the shared helper; the 32-bit training
  // rows are gathered here.
  if constexpr (std::is_same_v<Row, std::uint64_t>) {
    return early_stop_buffers(objective, y, raw, w, rows, buf);
  } else {
    // Clearing keeps the capacity, so later rounds with the same rows reuse the memory.
    buf.y.clear();
    buf.raw.clear();
    buf.weight.clear();
    VOSTREL_CHECK(try_reserve(buf.y, rows.size(), "training y eval"));
    VOSTREL_CHECK(try_reserve(buf.raw, rows.size(), "training raw eval"));
    VOSTREL_CHECK(try_reserve(buf.weight, rows.size(), "training weight eval"));
    for (Row r : rows) {
      if (r >= y.size() || r >= raw.size() || r >= w.size()) {
        return fail(internal_error("train row escaped fit input arrays"));
      }
      buf.y.push_back(y[r]);
      buf.raw.push_back(raw[r]);
      buf.weight.push_back(w[r]);
    }
    const float d = VOSTREL_TRY(objective.deviance(buf.y, buf.raw, buf.weight));
    return static_cast<double>(d);
  }
}

// Takes 32-bit training rows and 64-bit early-stopping rows alike. The result is the divisor that
// turns total deviances into the reported averages, hence the pass through floored_weight_sum at
// the end.
Result<double> weight_sum(std::span<const float> w, auto rows) {
  double s = 0.0;
  for (auto r : rows) {
    if (r >= w.size()) return fail(internal_error("train row escaped fit input arrays"));
    s += static_cast<double>(w[r]);
  }
  return floored_weight_sum(s);
}

// The limit of 30 must match the one in step_mean, which stops multiplying the mean there and
// takes exp of a clamped score. A NaN score does not count as being at the boundary.
bool any_at_boundary(std::span<const float> raw) {
  for (float v : raw)
    if (std::fabs(v) >= 30.0f) return true;
  return false;
}

}  // namespace

// The result may hold no trees, when n_trees is 0 or the first round finds no split; the scores
// are then the intercept plus offsets. Several locals here are only viewed or pointed to by others
// (ones, offsets, signs, split, cuts, mean, col_views), so they must outlive the rounds and must
// not be reallocated during them.
Result<BoosterResult> run_booster(const BoostConfig& config, const BinnedMatrix& design, std::span<const float> y,
                                  const FitInputs& inputs) {
  // 1. Option, interaction and design checks, then the unbuilt stages.
  VOSTREL_CHECK(validate_booster_options(config));
  VOSTREL_CHECK(validate_interaction_config(config, inputs));
  // Has to precede the set-up, which indexes the grids and provenance by column number without a
  // bounds test.
  VOSTREL_CHECK(validate_binned_matrix(design));
  if (inputs.objective == nullptr) return fail(internal_error("fit inputs carry no objective"));
  const Objective& objective = *inputs.objective;
  VOSTREL_CHECK(refuse_unbuilt_settings(config, objective));

  // 2-3. Row-aligned inputs.
  const std::size_t n = design.n_rows;
  if (y.size() != n) return fail(CoreError::shape_mismatch(str_cat("y len ", y.size(), " != n_rows ", n)));
  std::vector<float> ones;
  std::span<const float> w;
  if (inputs.weight) {
    w = *inputs.weight;
    if (w.size() != n) return fail(CoreError::shape_mismatch(str_cat("weight len ", w.size(), " != n_rows ", n)));
  } else {
    // Unit weights let the later code read w without a special case. gp.unit_weights and
    // grow_weights still record that the caller gave none.
    VOSTREL_CHECK(try_resize(ones, n, "unit weight", 1.0f));
    w = ones;
  }
  // 4. Offsets.
  std::optional<std::vector<float>> offsets;
  if (inputs.exposure) offsets = VOSTREL_TRY(log_exposure_offsets(*inputs.exposure, n));
  std::optional<std::span<const float>> offset_view;
  if (offsets) offset_view = std::span<const float>(*offsets);
  // 5. Monotone signs; none when no axis is constrained.
  const std::size_t n_axes = design.columns.size();
  std::vector<MonotoneSign> signs = VOSTREL_TRY(monotone_signs_by_axis(inputs.monotone, n_axes));
  bool any_sign = false;
  for (MonotoneSign s : signs) any_sign = any_sign || s != MonotoneSign::NoSign;
  // 6. Axis list.
  if (n_axes > 0xFFFFFFFFull) return fail(internal_error("more than u32::MAX features"));
  // The size check above guarantees that each axis number fits in 32 bits.
  std::vector<std::uint32_t> axes(n_axes);
  for (std::size_t a = 0; a < n_axes; ++a) axes[a] = static_cast<std::uint32_t>(a);

  // 7. Training and early-stopping rows.
  const ObjectiveTag tag = objective.objective_tag();
  HoldoutSplit split;
  // A fixed holdout takes precedence: the validation fraction, the seed and the strata then play
  // no part in the split.
  if (inputs.fixed_holdout) {
    split = VOSTREL_TRY(fixed_holdout_split(design.n_rows, *inputs.fixed_holdout));
  } else {
    const auto strata = holdout_strata(tag.loss, y);
    std::optional<std::span<const std::uint32_t>> strata_view;
    if (strata) strata_view = std::span<const std::uint32_t>(*strata);
    split = VOSTREL_TRY(validation_split(design.n_rows, config.validation_fraction.has_value(),
                                         config.validation_fraction.value_or(0.0f), inputs.seed, strata_view));
  }
  VOSTREL_CHECK(check_training_partition(split, w, inputs.fixed_holdout.has_value()));
  const std::span<const std::uint32_t> train = split.train;
  const bool has_es = split.early_stop.has_value();
  const std::span<const std::uint64_t> es_rows =
      has_es ? std::span<const std::uint64_t>(*split.early_stop) : std::span<const std::uint64_t>{};

  // 8. Initial score on the training rows, and the starting raw scores.
  double f0 = 0.0;
  // Held-out rows must not influence the intercept, so the training rows are copied into compact
  // arrays first. With 10 rows and 2 held out, init_score sees 8 entries.
  if (train.size() < n) {
    std::vector<float> ty, tw, to;
    VOSTREL_CHECK(try_reserve(ty, train.size(), "initial score y"));
    VOSTREL_CHECK(try_reserve(tw, train.size(), "initial score weight"));
    if (offsets) VOSTREL_CHECK(try_reserve(to, train.size(), "initial score offset"));
    for (std::uint32_t r : train) {
      if (r >= y.size() || r >= w.size() || (offsets && r >= offsets->size())) {
        return fail(internal_error("train row escaped fit input arrays"));
      }
      ty.push_back(y[r]);
      tw.push_back(w[r]);
      if (offsets) to.push_back((*offsets)[r]);
    }
    std::optional<FloatSpan> to_view;
    if (offsets) to_view = FloatSpan(to);
    f0 = VOSTREL_TRY(objective.init_score(ty, tw, to_view));
  } else {
    f0 = VOSTREL_TRY(objective.init_score(y, w, offset_view));
  }
  // Rounded once, and this float32 value then starts both raw and acc and becomes the returned
  // intercept. Starting acc from the float64 f0 would make the scores disagree with the model.
  const float f0f = static_cast<float>(f0);
  std::vector<float> raw;
  VOSTREL_CHECK(try_resize(raw, n, "raw score", f0f));
  if (offsets) {
    const std::size_t m = std::min(raw.size(), offsets->size());
    for (std::size_t r = 0; r < m; ++r) raw[r] = raw[r] + (*offsets)[r];
  }

  // 9. Effective max delta step (the gate is not armed: see the refusals).
  std::optional<double> max_delta_step;
  // An explicit setting wins over the objective's default; with neither, the cap stays unset.
  if (config.max_delta_step) {
    max_delta_step = static_cast<double>(*config.max_delta_step);
  } else if (const auto d = objective.default_max_delta_step()) {
    max_delta_step = static_cast<double>(*d);
  }

  // 11. The fixed parts of the growth settings and the realized cuts.
  RealizedCuts cuts = init_realized_cuts(n_axes);
  GrowParams gp;
  gp.max_delta_step = max_delta_step;
  const InteractionConfig& ic = inputs.interaction;
  gp.budget_prior = ic.table_budget_beta > 0.0f;
  gp.table_budget_beta = static_cast<double>(ic.table_budget_beta);
  gp.table_budget_cells = ic.table_budget_cells;
  gp.table_budget_order_shrink = 1.0;
  if (gp.budget_prior) {
    const double s = static_cast<double>(ic.table_budget_order_shrink);
    // Values below 1, infinities and NaN fall back to 1.0: a setting of 1.5 is kept, 0.5 becomes
    // 1.0.
    gp.table_budget_order_shrink = std::isfinite(s) && s >= 1.0 ? s : 1.0;
  }
  gp.l1_leaf = static_cast<double>(config.l1_leaf);
  gp.min_split_gain = static_cast<double>(config.min_split_gain);
  gp.interaction_gain_hurdle = static_cast<double>(config.interaction_gain_hurdle);
  gp.seed = inputs.seed;
  gp.random_strength = static_cast<double>(config.pipeline.random_strength);
  gp.interaction_groups = ic.groups;
  // Left unset when no axis is constrained, although signs then still has an entry per axis.
  if (any_sign) gp.monotone = signs;
  // A pointer, not a copy: record_realized_cuts fills the same object between rounds.
  gp.realized_cuts = &cuts;
  gp.credibility = inputs.credibility;
  gp.hist_precision = config.hist_precision == HistPrecision::Quantized ? 1 : 0;
  gp.hessian_weighted_smoothing = tag.loss == Loss::Poisson || tag.loss == Loss::Tweedie;
  gp.unit_weights = !inputs.weight.has_value();
  gp.sibling_subtraction = true;
  gp.max_interaction_order = ic.max_order;
  gp.max_depth = ic.max_depth;

  // 12. Plain mode (no dropout, no acceleration): the float64 raw accumulator.
  std::vector<double> acc;
  // Float64 keeps small leaves that float32 would lose. Near 30 float32 values lie about 1.9e-6
  // apart, so adding 5e-7 to raw alone would change nothing, however often it was repeated.
  VOSTREL_CHECK(try_resize(acc, n, "raw accumulator", 0.0));
  for (std::size_t r = 0; r < n; ++r) {
    double v = static_cast<double>(f0f);
    if (offsets) {
      if (r >= offsets->size()) return fail(internal_error("refit offset row escaped"));
      v += static_cast<double>((*offsets)[r]);
    }
    acc[r] = v;
  }

  // 13. Trees, gradients, histories.
  std::vector<WeightedTree> trees;
  GradHess gh;
  StopRecord stop;

  // 14. Early-stopping state from the initial raw scores.
  EarlyStopBuffers es_buf;
  EarlyStopState es_state;
  const EarlyStopRule es_rule{1.0 - config.early_stopping_min_delta, config.early_stopping_rounds,
                              config.early_stopping_adaptive, SnapshotKind::None};
  // The starting best is the deviance before any tree. It is a total, not divided by es_wsum, and
  // so comparable with the d passed in each round.
  if (has_es) es_state.best = VOSTREL_TRY(early_stop_buffers(objective, y, raw, w, es_rows, es_buf));

  // 16. The mean buffer.
  std::vector<double> mean;
  const bool use_mean = config.incremental_mu && objective.supports_incremental_mu();
  if (use_mean) {
    VOSTREL_CHECK(try_resize(mean, n, "incremental mu buffer", 0.0));
    // Needed before the first round: the buffer starts at zero, and the multiplicative steps would
    // leave a zero at zero.
    VOSTREL_CHECK(objective.refresh_mu(raw, mean));
  }
  std::uint32_t updates_since_refresh = 0;

  // 18. Weight sums that divide reported deviances.
  const ProgressHook* hook = config.progress_hook.get();
  double train_wsum = 1.0;
  double es_wsum = 1.0;
  // Training deviance is computed only for the progress hook, so without one this sum is skipped.
  if (hook) train_wsum = VOSTREL_TRY(weight_sum(w, train));
  if (has_es) es_wsum = VOSTREL_TRY(weight_sum(w, es_rows));
  EarlyStopBuffers train_buf;

  // 19. A fresh phase table for this booster.
  clear_phase_table();

  std::vector<std::span<const std::uint8_t>> col_views;
  VOSTREL_CHECK(try_reserve(col_views, n_axes, "design column"));
  std::vector<std::uint16_t> n_bins;
  VOSTREL_CHECK(try_reserve(n_bins, n_axes, "design column"));
  std::vector<FeatureId> axis_raw;
  VOSTREL_CHECK(try_reserve(axis_raw, n_axes, "design column"));
  for (std::size_t a = 0; a < n_axes; ++a) {
    col_views.emplace_back(design.columns[a]);
    n_bins.push_back(design.grids[a].n_bins);
    axis_raw.push_back(FeatureId{design.provenance[a].raw});
  }
  // Built only after the column loop, since it views the finished vectors.
  const HistDesign hist_design{col_views, n_bins, n};
  const ColumnViews columns(col_views);
  const std::optional<std::span<const float>> grow_weights =
      inputs.weight ? std::optional<std::span<const float>>(w) : std::nullopt;
  const HurdleMode hurdle_mode = config.interaction_gain_hurdle_mode;
  std::optional<double> gain_ceiling;
  const std::span<const std::uint32_t> sample = train;  // no row sampling
  const std::optional<std::span<double>> mean_view =
      use_mean ? std::optional<std::span<double>>(std::span<double>(mean)) : std::nullopt;

  // The loop ends only through a break, and each break sets stop.reason first.
  for (std::uint32_t t = 0;; ++t) {
    // 1.
    if (t >= config.n_trees) {
      stop.reason = StopReason::MaxTrees;
      break;
    }
    // 5. Periodic mean refresh from the raw scores (the working raw in the plain mode).
    if (use_mean && updates_since_refresh >= 64) {
      // Rounding errors of the repeated multiplications build up in the mean, so it is recomputed
      // after 64 updates, first at the start of round t = 64.
      VOSTREL_CHECK(objective.refresh_mu(raw, mean));
      updates_since_refresh = 0;
    }
    // 6.
    VOSTREL_CHECK(profile_scope("grad_hess", [&]() -> Result<void> {
      if (use_mean) return objective.grad_hess_from_mu(y, mean, w, gh);
      // Round 0 must fill the hessians. If they do not vary, later rounds compute gradients alone
      // and reuse gh.h, which is why gh lives outside the loop.
      if (t == 0 || objective.hessian_varies()) return objective.grad_hess(y, raw, w, gh);
      return objective.grad_only(y, raw, w, gh);
    }));
    // 9.
    gp.learning_rate = static_cast<double>(config.learning_rate) /
                       (static_cast<double>(t) * static_cast<double>(config.learning_rate_decay) + 1.0);
    // Must follow the gradient step, because it averages this round's hessians; held-out rows are
    // left out.
    gp.lambda = VOSTREL_TRY(round_lambda(static_cast<double>(config.lambda), config.lambda_scale_invariant, gh.h, train));
    gp.round = t;
    // 10.
    std::optional<GrownTree> grown = VOSTREL_TRY(profile_scope("grow_tree", [&]() {
      return grow_tree(hist_design, axis_raw, gh.g, gh.h, sample, axes, gp,
                       HurdleReference{gain_ceiling, hurdle_mode == HurdleMode::Adaptive}, grow_weights);
    }));
    // Nothing has been changed yet in this round, so the scores and trees stay those of the
    // previous one.
    if (!grown.has_value()) {
      stop.reason = StopReason::NoSplit;
      break;
    }
    // 13. Add the tree: the update rule, then the float64 accumulator re-rounds
    // every row's raw score.
    const ObliviousTree& tree = grown->tree;
    VOSTREL_CHECK(profile_scope("update_raw", [&]() -> Result<void> {
      const std::span<const std::uint8_t> map = grown->leaf_of_row;
      const bool full_sample = sample.size() == train.size();
      if (!use_mean) {
        // Without a mean buffer the float32 sum of the update is overwritten by
        // the re-rounded accumulator, so the fused form gives the same bits.
        if (has_es && full_sample) return accumulate_raw_split(raw, acc, columns, tree, map, sample, es_rows);
        if (sample.size() == n) return accumulate_raw(raw, acc, columns, tree, map);
        return accumulate_raw(raw, acc, columns, tree, std::nullopt);
      }
      if (has_es && full_sample) {
        // The mean steps from the float32 scores before and after this update, so this call must
        // come before acc overwrites raw below. Early-stopping rows took no part in growth and are
        // walked through the tree.
        VOSTREL_CHECK(update_raw_split(raw, mean_view, columns, tree, map, sample, es_rows));
      } else if (sample.size() == n) {
        VOSTREL_CHECK(update_raw(raw, mean_view, columns, tree, map));
      } else {
        // The leaf map can serve all n rows only when all of them were in the sample; otherwise
        // each row is walked.
        VOSTREL_CHECK(update_raw(raw, mean_view, columns, tree, std::nullopt));
      }
      // Each row's leaf from the same source the update used.
      if (has_es && full_sample) {
        for (std::uint32_t r : sample) acc[r] += static_cast<double>(tree.leaves[map[r]]);
        const SplitColumns cols = VOSTREL_TRY(gather_split_columns(tree.splits, columns));
        for (std::uint64_t r : es_rows) {
          const std::uint32_t l = VOSTREL_TRY(tree_leaf_index(tree.splits, cols, static_cast<std::size_t>(r)));
          acc[r] += static_cast<double>(tree.leaves[l]);
        }
      } else if (sample.size() == n) {
        for (std::size_t r = 0; r < n; ++r) acc[r] += static_cast<double>(tree.leaves[map[r]]);
      } else {
        const SplitColumns cols = VOSTREL_TRY(gather_split_columns(tree.splits, columns));
        for (std::size_t r = 0; r < n; ++r) {
          const std::uint32_t l = VOSTREL_TRY(tree_leaf_index(tree.splits, cols, r));
          acc[r] += static_cast<double>(tree.leaves[l]);
        }
      }
      // Replaces the float32 sums with the rounded accumulator, so rounding errors in raw do not
      // carry over from round to round.
      for (std::size_t r = 0; r < n; ++r) raw[r] = static_cast<float>(acc[r]);
      return {};
    }));
    if (use_mean) ++updates_since_refresh;
    VOSTREL_CHECK(record_realized_cuts(cuts, design.provenance, tree));
    // Has to come after the re-rounding, since both the test and the refresh read raw. It does not
    // reset the counter of the periodic refresh.
    if (use_mean && any_at_boundary(raw)) VOSTREL_CHECK(objective.refresh_mu(raw, mean));
    // 14.
    update_gain_ceiling(gain_ceiling, grown->first_split_gain);
    // Reserving first reports a failed allocation as an error, and push_back then needs no new
    // memory.
    VOSTREL_CHECK(try_reserve(trees, trees.size() + 1, "tree list"));
    // The update added the leaves unscaled, so a weight of 1 makes the ensemble's sum match the
    // scores. The move empties what tree refers to, so every use of tree must stay above this
    // line.
    trees.push_back(WeightedTree{1.0f, std::move(grown->tree)});
    // 18.
    stop.rounds_trained = saturating_increment(stop.rounds_trained);
    // 19.
    if (has_es) {
      const double d = VOSTREL_TRY(profile_scope(
          "earlystop_eval", [&]() { return early_stop_buffers(objective, y, raw, w, es_rows, es_buf); }));
      // Receives the list with this round's tree already in it, so it must come after push_back.
      VOSTREL_CHECK(early_stop_update(es_state, es_rule, d, trees));
      stop.eval_deviance_history.push_back(d / es_wsum);
    }
    // 20.
    if (hook) {
      const double td = VOSTREL_TRY(rows_deviance(objective, y, raw, w, train, train_buf));
      stop.train_deviance_history.push_back(td / train_wsum);
      FitProgress ev;
      ev.bag = config.bag_index;
      ev.trees = stop.rounds_trained;
      ev.n_trees = config.n_trees;
      ev.train_deviance = td / train_wsum;
      // The last history entry belongs to this round, having been pushed just above.
      if (has_es) ev.eval_deviance = stop.eval_deviance_history.back();
      const bool asked = hook->on_progress ? hook->on_progress(ev) : false;
      // Tested before early stopping, so when both apply in one round the recorded reason is
      // Callback. The round's tree is kept.
      if (asked) {
        stop.reason = StopReason::Callback;
        break;
      }
    }
    if (es_state.stop) {
      stop.reason = StopReason::EarlyStopping;
      break;
    }
  }

  // Tail 1. Cut back to the best round and recompute the raw scores.
  if (has_es) {
    // Runs whatever ended the loop, so a fit that reached n_trees or was stopped by the callback
    // can be cut back too.
    const bool cut = VOSTREL_TRY(early_stop_truncate(es_state, trees));
    // raw still contains the removed trees' leaves, so it is rebuilt from the intercept, the
    // offsets and the kept trees.
    if (cut) raw = VOSTREL_TRY(ensemble_raw_f32(f0f, offset_view, columns, n, trees, std::nullopt));
  }
  // 3, 6. The intercept (no reanchoring stage runs here).
  const double intercept = static_cast<double>(f0f);
  // NaN needs the separate isfinite test, because it compares false with the limit.
  if (!std::isfinite(intercept) || std::fabs(intercept) > 3.4028234663852886e38) {
    return fail(CoreError::invalid_input("reanchored intercept is not representable as f32"));
  }
  // 7.
  print_fit_profile();

  BoosterResult out;
  out.f0 = static_cast<float>(intercept);
  // Must be read before trees is moved out. It can be below rounds_trained: 120 rounds cut back to
  // 100 give 120 and 100.
  stop.trees_kept = saturating_u32(trees.size());
  out.trees = std::move(trees);
  out.stop = std::move(stop);
  out.raw = std::move(raw);
  return out;
}

}  // namespace vostrel
