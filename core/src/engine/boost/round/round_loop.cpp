#include "engine/boost/round/round_loop.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

#include "config/validate.hpp"
#include "engine/boost/ensemble/agbm.hpp"
#include "engine/boost/ensemble/dart.hpp"
#include "engine/boost/round/early_stop.hpp"
#include "engine/hist/binned_view.hpp"
#include "engine/boost/round/delta_step_gate.hpp"
#include "engine/boost/ensemble/ensemble_raw.hpp"
#include "engine/boost/fit_checks.hpp"
#include "engine/boost/round/fit_profile.hpp"
#include "engine/boost/round/holdout.hpp"
#include "engine/boost/sample_refine/leaf_refine.hpp"
#include "engine/boost/numeric.hpp"
#include "engine/boost/round/reanchor.hpp"
#include "engine/boost/ridge/ridge_refit.hpp"
#include "engine/boost/sample_refine/sampling.hpp"
#include "engine/boost/round/update_raw.hpp"
#include "engine/profile/profile.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "scoring/tree_scorer.hpp"
#include "util/alloc.hpp"

namespace vostrel {

Result<double> round_lambda(double lambda, bool scale_invariant, std::span<const float> h,
                            std::span<const std::uint32_t> rows) {
  if (!scale_invariant || rows.empty()) return lambda;
  double sum = 0.0;
  for (std::uint32_t r : rows) {
    if (r >= h.size()) return fail(internal_error("round_lambda: row escaped gh.h"));
    sum += static_cast<double>(h[r]);
  }
  return lambda * (sum / static_cast<double>(rows.size()));
}

std::optional<std::vector<std::uint32_t>> holdout_strata(Loss loss, std::span<const float> y) {
  std::vector<std::uint32_t> out;
  switch (loss) {
    case Loss::Logistic:
      out.reserve(y.size());
      for (float v : y) out.push_back(v >= 0.5f ? 1u : 0u);
      return out;
    case Loss::Poisson:
    case Loss::Tweedie:
      out.reserve(y.size());
      for (float v : y) out.push_back(v > 0.0f ? 1u : 0u);
      return out;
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

GrowParams fit_grow_params(const BoostConfig& config, const FitInputs& inputs, std::span<const MonotoneSign> signs) {
  GrowParams gp;
  const InteractionConfig& ic = inputs.interaction;
  gp.budget_prior = ic.table_budget_beta > 0.0f;
  gp.table_budget_beta = static_cast<double>(ic.table_budget_beta);
  gp.table_budget_cells = ic.table_budget_cells;
  gp.table_budget_order_shrink = 1.0;
  if (gp.budget_prior) {
    const double s = static_cast<double>(ic.table_budget_order_shrink);
    gp.table_budget_order_shrink = std::isfinite(s) && s >= 1.0 ? s : 1.0;
  }
  gp.lambda = static_cast<double>(config.lambda);
  gp.l1_leaf = static_cast<double>(config.l1_leaf);
  gp.min_split_gain = static_cast<double>(config.min_split_gain);
  gp.interaction_gain_hurdle = static_cast<double>(config.interaction_gain_hurdle);
  gp.seed = inputs.seed;
  gp.random_strength = static_cast<double>(config.pipeline.random_strength);
  gp.interaction_groups = ic.groups;
  if (std::any_of(signs.begin(), signs.end(), [](MonotoneSign m) { return m != MonotoneSign::NoSign; })) {
    gp.monotone.emplace(signs.begin(), signs.end());
  }
  gp.credibility = inputs.credibility;
  gp.hist_precision = config.hist_precision == HistPrecision::Quantized ? 1 : 0;
  gp.unit_weights = !inputs.weight.has_value();
  gp.sibling_subtraction = true;
  gp.max_interaction_order = ic.max_order;
  gp.max_depth = ic.max_depth;
  return gp;
}

RealizedCuts init_realized_cuts(std::size_t n_axes) {
  RealizedCuts cuts;
  cuts.per_raw.resize(n_axes);
  return cuts;
}

Result<void> record_realized_cuts(RealizedCuts& cuts, std::span<const AxisProvenance> provenance,
                                  const ObliviousTree& tree) {
  for (const Split& s : tree.splits) {
    if (s.axis >= provenance.size()) return fail(internal_error("realized-extent split axis provenance"));
    const std::uint32_t raw = provenance[s.axis].raw;
    if (raw >= cuts.per_raw.size()) return fail(internal_error("realized-extent raw feature index"));
    cuts.per_raw[raw].insert(s.bin_le);
  }
  return {};
}

namespace {

// The listed rows' targets, raw scores and weights, gathered into reused
// buffers, then the objective's weighted total deviance.
template <class Row>
Result<double> rows_deviance(const Objective& objective, std::span<const float> y, std::span<const float> raw,
                             std::span<const float> w, std::span<const Row> rows, EarlyStopBuffers& buf) {
  if constexpr (std::is_same_v<Row, std::uint64_t>) {
    return early_stop_buffers(objective, y, raw, w, rows, buf);
  } else {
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

Result<double> weight_sum(std::span<const float> w, auto rows) {
  double s = 0.0;
  for (auto r : rows) {
    if (r >= w.size()) return fail(internal_error("train row escaped fit input arrays"));
    s += static_cast<double>(w[r]);
  }
  return floored_weight_sum(s);
}

// Whether some raw score reached the exponent clamp; an order-free test, so
// the chunks run on the pool.
bool any_at_boundary(std::span<const float> raw) {
  const auto hits = parallel::map_chunks(raw.size(), kLossChunkRows, [&](std::size_t lo, std::size_t hi) {
    bool hit = false;
    for (std::size_t r = lo; r < hi; ++r) hit |= std::fabs(raw[r]) >= 30.0f;
    return static_cast<std::uint8_t>(hit);
  });
  return std::any_of(hits.begin(), hits.end(), [](std::uint8_t h) { return h != 0; });
}

}  // namespace

namespace {

// Step 8 of the set-up: the initial score over the training rows (all rows
// when none are held out).
Result<double> initial_score(const Objective& objective, std::span<const float> y, std::span<const float> w,
                             const std::optional<std::vector<float>>& offsets,
                             std::optional<std::span<const float>> offset_view, std::span<const std::uint32_t> train) {
  if (train.size() >= y.size()) return objective.init_score(y, w, offset_view);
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
  return objective.init_score(ty, tw, to_view);
}

// The starting raw scores: f0 plus each row's offset, in float32.
Result<std::vector<float>> starting_raw(float f0f, const std::optional<std::vector<float>>& offsets, std::size_t n) {
  std::vector<float> raw;
  VOSTREL_CHECK(try_resize(raw, n, "raw score", f0f));
  if (offsets) {
    const std::size_t m = std::min(raw.size(), offsets->size());
    for (std::size_t r = 0; r < m; ++r) raw[r] = raw[r] + (*offsets)[r];
  }
  return raw;
}

// The plain mode's float64 raw accumulator from the same start.
Result<std::vector<double>> starting_accumulator(float f0f, const std::optional<std::vector<float>>& offsets,
                                                 std::size_t n) {
  std::vector<double> acc;
  VOSTREL_CHECK(try_resize(acc, n, "raw accumulator", 0.0));
  for (std::size_t r = 0; r < n; ++r) {
    double v = static_cast<double>(f0f);
    if (offsets) {
      if (r >= offsets->size()) return fail(internal_error("refit offset row escaped"));
      v += static_cast<double>((*offsets)[r]);
    }
    acc[r] = v;
  }
  return acc;
}

// The design's columns, bin counts and raw features per axis, as the growth
// reads them.
struct DesignViews {
  std::vector<std::span<const std::uint8_t>> columns;
  std::vector<std::uint16_t> n_bins;
  std::vector<FeatureId> axis_raw;
};

Result<DesignViews> design_views(const BinnedMatrix& design) {
  const std::size_t n_axes = design.columns.size();
  DesignViews v;
  VOSTREL_CHECK(try_reserve(v.columns, n_axes, "design column"));
  VOSTREL_CHECK(try_reserve(v.n_bins, n_axes, "design column"));
  VOSTREL_CHECK(try_reserve(v.axis_raw, n_axes, "design column"));
  for (std::size_t a = 0; a < n_axes; ++a) {
    v.columns.emplace_back(design.columns[a]);
    v.n_bins.push_back(design.grids[a].n_bins);
    v.axis_raw.push_back(FeatureId{design.provenance[a].raw});
  }
  return v;
}

// Step 20 of a round: the training deviance into the history and to the
// observer; true when the observer asks the booster to stop.
bool report_progress(const ProgressHook& hook, const BoostConfig& config, double train_deviance, bool has_es,
                     StopRecord& stop) {
  stop.train_deviance_history.push_back(train_deviance);
  FitProgress ev;
  ev.bag = config.bag_index;
  ev.trees = stop.rounds_trained;
  ev.n_trees = config.n_trees;
  ev.train_deviance = train_deviance;
  if (has_es) ev.eval_deviance = stop.eval_deviance_history.back();
  return hook.on_progress ? hook.on_progress(ev) : false;
}

// What recomputing the ensemble's raw scores reads.
struct EnsembleBase {
  float f0f = 0.0f;
  std::optional<std::span<const float>> offsets;
  ColumnViews columns;
  std::size_t n = 0;

  Result<std::vector<float>> raw(std::span<const WeightedTree> trees,
                                 std::optional<std::span<const std::uint8_t>> drop_mask = std::nullopt) const {
    return ensemble_raw_f32(f0f, offsets, columns, n, trees, drop_mask);
  }
};

// Step 4 under dropout: this round's drop mask, and the raw scores without
// the dropped trees when any is dropped.
Result<void> dart_working_raw(const BoostConfig& config, std::uint64_t seed, std::uint32_t t,
                              const EnsembleBase& ensemble, std::span<const WeightedTree> trees,
                              std::vector<std::uint8_t>& drop_mask, std::vector<float>& raw) {
  drop_mask = VOSTREL_TRY(dart_drop_mask(config.pipeline.dart->drop_rate, seed, t, trees.size()));
  if (std::find(drop_mask.begin(), drop_mask.end(), std::uint8_t{1}) != drop_mask.end())
    raw = VOSTREL_TRY(ensemble.raw(trees, std::span<const std::uint8_t>(drop_mask)));
  return {};
}

// Step 4 under acceleration: the weights as they stand, their combination with
// the previous round's written into the trees, and the raw scores of that ensemble.
Result<void> agbm_working_raw(std::uint32_t t, const EnsembleBase& ensemble, std::span<WeightedTree> trees,
                              std::span<const float> previous, std::vector<float>& current,
                              std::vector<float>& raw) {
  current = VOSTREL_TRY(agbm_tree_alphas(trees));
  const std::vector<float> combined = VOSTREL_TRY(agbm_combined_alpha(current, previous, agbm_theta(t)));
  VOSTREL_CHECK(agbm_check_alphas(trees, combined));
  raw = VOSTREL_TRY(ensemble.raw(trees));
  return {};
}

// How a round's tree reaches the raw scores: the mode, the rows the tree was
// grown on and the leaf map of that growth.
struct RawUpdate {
  bool dart_on = false;
  bool agbm_on = false;
  bool use_mean = false;
  bool has_es = false;
  bool full_sample = false;
  std::size_t n = 0;
  ColumnViews columns;
  std::span<const std::uint8_t> map;
  std::span<const std::uint32_t> sample;
  std::span<const std::uint64_t> es_rows;
};

// Step 13: the tree added to the raw scores by the update rule of the mode; in
// the plain mode the float64 accumulator re-rounds every row's raw score.
// Answers the new tree's weight.
Result<float> add_tree_to_raw(const RawUpdate& u, const BoostConfig& config, const ObliviousTree& tree,
                              std::vector<WeightedTree>& trees, std::span<const std::uint8_t> drop_mask,
                              std::optional<std::span<double>> mean_view, std::vector<float>& raw,
                              std::vector<double>& acc) {
  const std::span<const std::uint8_t> map = u.map;
  const ColumnViews columns = u.columns;
  const std::size_t n = u.n;
  if (u.dart_on) {
    const float alpha = VOSTREL_TRY(dart_normalize(trees, drop_mask, config.pipeline.dart->normalize));
    VOSTREL_CHECK(dart_incremental_raw(raw, columns, trees, drop_mask, tree, alpha));
    return alpha;
  }
  if (u.agbm_on) {
    VOSTREL_CHECK(update_raw(raw, std::nullopt, columns, tree,
                             u.sample.size() == n ? std::optional<std::span<const std::uint8_t>>(map) : std::nullopt));
    return 1.0f;
  }
  // The float32 sum of the update only steps the mean buffer (when there is
  // one) before the float64 accumulator re-rounds the row, so the fused form
  // gives the same bits.
  const std::optional<std::span<double>> mean = u.use_mean ? mean_view : std::nullopt;
  if (u.has_es && u.full_sample) {
    VOSTREL_CHECK(accumulate_raw_split(raw, acc, mean, columns, tree, map, u.sample, u.es_rows));
  } else if (u.sample.size() == n) {
    VOSTREL_CHECK(accumulate_raw(raw, acc, mean, columns, tree, map));
  } else {
    VOSTREL_CHECK(accumulate_raw(raw, acc, mean, columns, tree, std::nullopt));
  }
  return 1.0f;
}

// What growing one tree and adding it to the ensemble reads: fixed for the
// whole booster.
struct TreeStep {
  const BoostConfig& config;
  const FitInputs& inputs;
  const Objective& objective;
  const BinnedMatrix& design;
  const HistDesign& hist_design;
  std::span<const FeatureId> axis_raw;
  std::span<const float> y;
  std::span<const float> w;
  std::span<const std::uint32_t> train;
  std::span<const std::uint64_t> es_rows;
  std::optional<std::span<const float>> grow_weights;
  const MonotoneView& monotone_view;
  const std::optional<RefineRowTargets>& refine_targets;
  const RefitContext& refit_ctx;
  ColumnViews columns;
  std::size_t n = 0;
  float f0f = 0.0f;
  std::optional<std::span<const float>> offset_view;
  std::uint32_t every_k = 0;
  HurdleMode hurdle_mode = HurdleMode::Fixed;
  bool dart_on = false;
  bool agbm_on = false;
  bool use_mean = false;
  bool has_es = false;
};

// What it changes: the growth settings and cuts, its reused buffers, the raw
// scores and their accumulators, and the ensemble.
struct TreeState {
  GrowParams& gp;
  RealizedCuts& cuts;
  MvsResult& mvs;
  GradHess& reweighted;
  std::optional<double>& gain_ceiling;
  std::vector<float>& raw;
  std::vector<double>& acc;
  std::vector<double>& mean;
  std::optional<std::span<double>> mean_view;
  std::vector<WeightedTree>& trees;
  std::vector<std::uint8_t>& drop_mask;
  std::uint32_t& updates_since_refresh;
  std::size_t& trees_at_last_refit;
  std::vector<std::uint8_t>& spare_map;  // the last growth's leaf map, reused by the next
};

// Steps 7 and 10-15: one tree from the current gradients: row sample, growth,
// leaf refit and refinement, then its addition to the raw scores and the
// ensemble, the gain ceiling and the periodic refit. Answers false when no
// admissible split exists; the ensemble and the raw scores are unchanged then.
Result<bool> grow_and_add_tree(const TreeStep& s, TreeState& st, std::uint32_t t, const GradHess& gh,
                               std::span<const std::uint32_t> offered, bool profiled_growth) {
  const BoostConfig& config = s.config;
  const Objective& objective = s.objective;
  GrowParams& gp = st.gp;
  std::vector<float>& raw = st.raw;
  std::vector<double>& acc = st.acc;
  std::vector<WeightedTree>& trees = st.trees;
  // 7. Row sample; the sampled rows' pairs reweighted into a copy. Without
  // sampling every training row is kept, read from the training list itself.
  const bool sampled = mvs_sample_size(config.mvs, s.train.size()).has_value();
  if (sampled) {
    st.mvs = VOSTREL_TRY(mvs_sample(config.mvs, gh, s.inputs.seed, t, s.train));
    if (!st.mvs.weights.has_value()) return fail(internal_error("MVS sample without weights"));
  }
  const std::span<const std::uint32_t> sample = sampled ? std::span<const std::uint32_t>(st.mvs.rows) : s.train;
  if (sampled) st.reweighted = VOSTREL_TRY(mvs_reweight(gh, st.mvs.rows, *st.mvs.weights));
  const GradHess& grow_gh = sampled ? st.reweighted : gh;
  gp.lambda =
      VOSTREL_TRY(round_lambda(static_cast<double>(config.lambda), config.lambda_scale_invariant, gh.h, s.train));
  // 10.
  auto grow = [&]() {
    return grow_tree(s.hist_design, s.axis_raw, grow_gh.g, grow_gh.h, sample, offered, gp,
                     HurdleReference{st.gain_ceiling, s.hurdle_mode == HurdleMode::Adaptive}, s.grow_weights,
                     std::move(st.spare_map));
  };
  std::optional<GrownTree> grown =
      profiled_growth ? VOSTREL_TRY(profile_scope("grow_tree", grow)) : VOSTREL_TRY(grow());
  if (!grown.has_value()) return false;
  // 11. Grown on a sample: leaf values over all training rows, unweighted.
  // The leaf map stays that of the sample rows.
  const bool full_sample = sample.size() == s.train.size();
  if (!full_sample)
    VOSTREL_CHECK(refit_leaf_map(s.hist_design, gh.g, gh.h, s.train, grown->tree, leaf_params(gp),
                                 gp.scratch != nullptr ? &gp.scratch->level : nullptr));
  // 12.
  VOSTREL_CHECK(profile_scope("leaf_refine", [&]() {
    const std::optional<std::span<const std::uint8_t>> map =
        full_sample ? std::optional<std::span<const std::uint8_t>>(grown->leaf_of_row) : std::nullopt;
    return refine_leaves(config, objective, s.y, s.w, raw, s.design, s.train, s.monotone_view, grown->tree, gp, map,
                         s.refine_targets);
  }));
  // 13. Add the tree: the update rule, then the float64 accumulator re-rounds
  // every row's raw score.
  const ObliviousTree& tree = grown->tree;
  float new_alpha = 1.0f;
  VOSTREL_CHECK(profile_scope("update_raw", [&]() -> Result<void> {
    const RawUpdate u{s.dart_on, s.agbm_on,  s.use_mean, s.has_es,  full_sample,
                      s.n,       s.columns,  grown->leaf_of_row,     sample, s.es_rows};
    new_alpha = VOSTREL_TRY(add_tree_to_raw(u, config, tree, trees, st.drop_mask, st.mean_view, raw, acc));
    return {};
  }));
  if (s.use_mean) ++st.updates_since_refresh;
  VOSTREL_CHECK(record_realized_cuts(st.cuts, s.design.provenance, tree));
  if (s.use_mean && any_at_boundary(raw)) VOSTREL_CHECK(objective.refresh_mu(raw, st.mean));
  // 14.
  update_gain_ceiling(st.gain_ceiling, grown->first_split_gain);
  VOSTREL_CHECK(try_reserve(trees, trees.size() + 1, "tree list"));
  trees.push_back(WeightedTree{new_alpha, std::move(grown->tree)});
  st.spare_map = std::move(grown->leaf_of_row);
  // 15. Periodic refit (no option sets a period).
  if (s.every_k > 0 && !trees.empty() && trees.size() % s.every_k == 0) {
    VOSTREL_CHECK(refit_leaves(config.pipeline.refit, s.refit_ctx, trees, raw));
    acc = VOSTREL_TRY(agbm_ensemble_raw(s.f0f, s.offset_view, s.columns, s.n, trees, std::nullopt));
    for (std::size_t r = 0; r < s.n; ++r) raw[r] = static_cast<float>(acc[r]);
    st.trees_at_last_refit = trees.size();
  }
  return true;
}

// What the end of every round reads.
struct RoundEnd {
  const BoostConfig& config;
  const Objective& objective;
  std::span<const float> y;
  std::span<const float> w;
  std::span<const std::uint32_t> train;
  std::span<const std::uint64_t> es_rows;
  const EarlyStopRule& es_rule;
  const ProgressHook* hook = nullptr;
  double es_wsum = 1.0;
  double train_wsum = 1.0;
  bool plain = true;
  bool has_es = false;
};

// Steps 17-20: the ensemble recomputed where weights were rewritten, the round
// counted, early stopping fed and the observer told. Answers why the booster
// stops after this round, if it does.
Result<std::optional<StopReason>> end_round(const RoundEnd& e, const EnsembleBase& ensemble,
                                            std::span<const WeightedTree> trees, std::vector<float>& raw,
                                            EarlyStopBuffers& es_buf, EarlyStopBuffers& train_buf,
                                            EarlyStopState& es_state, StopRecord& stop) {
  // 17.
  if (!e.plain) raw = VOSTREL_TRY(ensemble.raw(trees));
  // 18.
  stop.rounds_trained = saturating_increment(stop.rounds_trained);
  // 19.
  if (e.has_es) {
    const double d = VOSTREL_TRY(profile_scope(
        "earlystop_eval", [&]() { return early_stop_buffers(e.objective, e.y, raw, e.w, e.es_rows, es_buf); }));
    VOSTREL_CHECK(early_stop_update(es_state, e.es_rule, d, trees));
    stop.eval_deviance_history.push_back(d / e.es_wsum);
  }
  // 20.
  if (e.hook) {
    const double td = VOSTREL_TRY(rows_deviance(e.objective, e.y, raw, e.w, e.train, train_buf));
    if (report_progress(*e.hook, e.config, td / e.train_wsum, e.has_es, stop)) return StopReason::Callback;
  }
  if (es_state.stop) return StopReason::EarlyStopping;
  return std::optional<StopReason>{};
}

// The tail of a booster: cut back to the best round, the final refit, the
// reanchoring of the intercept, and the result.
Result<BoosterResult> finish_booster(const BoostConfig& config, const Objective& objective, std::span<const float> y,
                                     std::span<const float> w, std::optional<std::span<const float>> offset_view,
                                     const ColumnViews& columns, std::size_t n, float f0f,
                                     bool has_es, std::span<const std::uint64_t> es_rows, const RefitContext& refit_ctx,
                                     std::size_t trees_at_last_refit, EarlyStopState& es_state,
                                     const DeltaStepGateState& gate, std::vector<WeightedTree> trees,
                                     std::vector<float> raw, StopRecord stop) {
  const std::optional<RefitConfig>& refit = config.pipeline.refit;
  // Tail 1. Cut back to the best round and recompute the raw scores.
  if (has_es) {
    const bool cut = VOSTREL_TRY(early_stop_truncate(es_state, trees));
    if (cut) {
      raw = VOSTREL_TRY(ensemble_raw_f32(f0f, offset_view, columns, n, trees, std::nullopt));
      trees_at_last_refit = 0;
    }
  }
  // 2. Final refit.
  if (refit.has_value() && !trees.empty() && trees.size() != trees_at_last_refit) {
    VOSTREL_CHECK(refit_leaves(refit, refit_ctx, trees, raw));
  }
  // 3.
  double intercept = static_cast<double>(f0f);
  // 4. Affine reanchor on the early-stopping rows.
  if (config.pipeline.reanchor_slope && has_es) {
    const auto map = VOSTREL_TRY(affine_reanchor(objective, y, raw, w, offset_view, es_rows));
    if (map.has_value()) VOSTREL_CHECK(apply_affine_reanchor(*map, trees, raw, offset_view, intercept, es_rows.size()));
  }
  // 5. Link reanchor on every design row; the raw scores hold the offsets.
  if (config.pipeline.reanchor) {
    intercept += VOSTREL_TRY(link_reanchor(objective.link(), y, w, raw, std::nullopt));
  }
  // 6.
  if (!std::isfinite(intercept) || std::fabs(intercept) > 3.4028234663852886e38) {
    return fail(CoreError::invalid_input("reanchored intercept is not representable as f32"));
  }
  // 7.
  print_fit_profile();

  BoosterResult out;
  out.f0 = static_cast<float>(intercept);
  stop.trees_kept = saturating_u32(trees.size());
  out.trees = std::move(trees);
  out.stop = std::move(stop);
  out.gate = delta_step_gate_report(gate);
  out.raw = std::move(raw);
  return out;
}

// The checked row-aligned inputs and the split into training and
// early-stopping rows. Filled in place: the spans point into its own vectors.
struct BoosterRows {
  const Objective* objective = nullptr;
  std::size_t n = 0;
  std::vector<float> ones;
  std::span<const float> w;
  std::optional<std::vector<float>> offsets;
  std::optional<std::span<const float>> offset_view;
  std::vector<MonotoneSign> signs;
  bool any_sign = false;
  std::vector<std::uint32_t> axes;
  Loss loss = Loss::SquaredError;
  HoldoutSplit split;
  std::span<const std::uint32_t> train;
  bool has_es = false;
  std::span<const std::uint64_t> es_rows;
};

// Steps 1-7 of the set-up: the checks, then weights, offsets, monotone signs,
// the axis list and the holdout split, in the order their errors are reported.
Result<void> booster_rows(const BoostConfig& config, const BinnedMatrix& design, std::span<const float> y,
                          const FitInputs& inputs, BoosterRows& r) {
  // 1. Option, interaction and design checks, then the unbuilt stages.
  VOSTREL_CHECK(validate_booster_options(config));
  VOSTREL_CHECK(validate_interaction_config(config, inputs));
  VOSTREL_CHECK(validate_binned_matrix(design));
  if (inputs.objective == nullptr) return fail(internal_error("fit inputs carry no objective"));
  r.objective = inputs.objective;
  const Objective& objective = *r.objective;

  // 2-3. Row-aligned inputs.
  const std::size_t n = design.n_rows;
  r.n = n;
  if (y.size() != n) return fail(CoreError::shape_mismatch(str_cat("y len ", y.size(), " != n_rows ", n)));
  r.w = VOSTREL_TRY(fit_row_weights(inputs, n, r.ones));
  // 4. Offsets.
  if (inputs.exposure) r.offsets = VOSTREL_TRY(fit_exposure_offsets(objective.link(), *inputs.exposure, n));
  if (r.offsets) r.offset_view = std::span<const float>(*r.offsets);
  // 5. Monotone signs; none when no axis is constrained.
  const std::size_t n_axes = design.columns.size();
  r.signs = VOSTREL_TRY(monotone_signs_by_axis(inputs.monotone, n_axes));
  for (MonotoneSign s : r.signs) r.any_sign = r.any_sign || s != MonotoneSign::NoSign;
  // 6. Axis list.
  if (n_axes > 0xFFFFFFFFull) return fail(internal_error("more than u32::MAX features"));
  r.axes.resize(n_axes);
  for (std::size_t a = 0; a < n_axes; ++a) r.axes[a] = static_cast<std::uint32_t>(a);

  // 7. Training and early-stopping rows.
  r.loss = objective.objective_tag().loss;
  if (inputs.fixed_holdout) {
    r.split = VOSTREL_TRY(fixed_holdout_split(design.n_rows, *inputs.fixed_holdout));
  } else {
    const auto strata = holdout_strata(r.loss, y);
    std::optional<std::span<const std::uint32_t>> strata_view;
    if (strata) strata_view = std::span<const std::uint32_t>(*strata);
    r.split = VOSTREL_TRY(validation_split(design.n_rows, config.validation_fraction.has_value(),
                                           config.validation_fraction.value_or(0.0f), inputs.seed, strata_view));
  }
  VOSTREL_CHECK(check_training_partition(r.split, r.w, inputs.fixed_holdout.has_value()));
  r.train = r.split.train;
  r.has_es = r.split.early_stop.has_value();
  r.es_rows = r.has_es ? std::span<const std::uint64_t>(*r.split.early_stop) : std::span<const std::uint64_t>{};
  // Without early stopping no refit sees more trees than the rounds can add,
  // so a refit larger than the memory the process may use is refused before
  // the first round rather than after the whole fit. (With it, the refit
  // checks its size when the tree count is known.)
  if (config.pipeline.refit.has_value() && !r.has_es) {
    const bool two_per_round = config.pipeline.agbm.has_value() && config.pipeline.agbm->variant == 1;
    const std::size_t most_trees = static_cast<std::size_t>(config.n_trees) * (two_per_round ? 2 : 1);
    VOSTREL_CHECK(check_refit_size(n, most_trees, r.train.size()));
  }
  return {};
}

// Where the rounds start: the initial score and raw scores, the rate-collapse
// gate, the growth settings (they point at the realized cuts, so this is
// filled in place) and the mode.
struct BoosterStart {
  double f0 = 0.0;
  float f0f = 0.0f;
  std::vector<float> raw;
  DeltaStepGateState gate;
  RealizedCuts cuts;
  GrowParams gp;
  bool dart_on = false;
  bool agbm_on = false;
  bool plain = true;
  std::vector<double> acc;
};

// Steps 8-12 of the set-up.
Result<void> booster_start(const BoostConfig& config, const FitInputs& inputs, std::span<const float> y,
                           const BinnedMatrix& design, const BoosterRows& r, BoosterStart& s) {
  const Objective& objective = *r.objective;
  // 8. Initial score on the training rows, and the starting raw scores.
  s.f0 = VOSTREL_TRY(initial_score(objective, y, r.w, r.offsets, r.offset_view, r.train));
  s.f0f = static_cast<float>(s.f0);
  s.raw = VOSTREL_TRY(starting_raw(s.f0f, r.offsets, r.n));

  // 9. Effective max delta step.
  std::optional<double> default_step;
  if (const auto d = objective.default_max_delta_step()) default_step = static_cast<double>(*d);
  const std::optional<double> max_delta_step =
      config.max_delta_step ? std::optional<double>(static_cast<double>(*config.max_delta_step)) : default_step;
  // 10. The rate-collapse gate (an explicit step disarms it).
  s.gate = arm_delta_step_gate(config.delta_step_gate, config.max_delta_step, objective, default_step);

  // 11. The fixed parts of the growth settings and the realized cuts.
  s.cuts = init_realized_cuts(design.columns.size());
  s.gp = fit_grow_params(config, inputs, r.signs);
  s.gp.codes_checked = codes_below_bins(BinnedView(design).design());
  s.gp.max_delta_step = max_delta_step;
  s.gp.realized_cuts = &s.cuts;
  s.gp.hessian_weighted_smoothing = r.loss == Loss::Poisson || r.loss == Loss::Tweedie;

  // Dropout (a positive rate) and acceleration rewrite tree weights: no
  // float64 accumulator and no mean buffer, the whole ensemble is recomputed.
  s.dart_on = config.pipeline.dart.has_value() && config.pipeline.dart->drop_rate > 0.0f;
  s.agbm_on = config.pipeline.agbm.has_value();
  s.plain = !s.dart_on && !s.agbm_on;
  // 12. Plain mode (no dropout, no acceleration): the float64 raw accumulator.
  s.acc = VOSTREL_TRY(starting_accumulator(s.f0f, r.offsets, r.n));
  return {};
}

// Early stopping's rule and state, the mean buffer, the refinement targets and
// the refit's view of the fit: what the rounds read besides the start.
struct BoosterAids {
  EarlyStopBuffers es_buf;
  EarlyStopState es_state;
  std::uint32_t every_k = 0;  // 0: no period
  EarlyStopRule es_rule;
  std::size_t trees_at_last_refit = 0;
  bool use_mean = false;
  std::vector<double> mean;
  std::uint32_t updates_since_refresh = 0;
  std::vector<float> refine_y, refine_w;
  std::optional<RefineRowTargets> refine_targets;
  MonotoneView monotone_view;
  RefitContext refit_ctx;
};

// Steps 14-17 of the set-up (filled in place: the targets view its vectors).
Result<void> booster_aids(const BoostConfig& config, std::span<const float> y, const BinnedMatrix& design,
                          const BoosterRows& r, const BoosterStart& s, BoosterAids& a) {
  const Objective& objective = *r.objective;
  // 14. Early-stopping state from the initial raw scores.
  const std::optional<RefitConfig>& refit = config.pipeline.refit;
  a.every_k = refit && refit->every_k_trees ? *refit->every_k_trees : 0;
  // A periodic refit rewrites earlier trees, so the best round needs a full copy.
  a.es_rule = EarlyStopRule{1.0 - config.early_stopping_min_delta, config.early_stopping_rounds,
                            config.early_stopping_adaptive,
                            a.every_k > 0 ? SnapshotKind::FullCopy
                            : s.plain     ? SnapshotKind::None
                                          : SnapshotKind::Alphas};
  // 15.
  if (r.has_es) a.es_state.best = VOSTREL_TRY(early_stop_buffers(objective, y, s.raw, r.w, r.es_rows, a.es_buf));

  // 16. The mean buffer.
  a.use_mean = s.plain && config.incremental_mu && objective.supports_incremental_mu() && !refit.has_value();
  if (a.use_mean) {
    VOSTREL_CHECK(try_resize(a.mean, r.n, "incremental mu buffer", 0.0));
    VOSTREL_CHECK(objective.refresh_mu(s.raw, a.mean));
  }

  // 17. Targets and weights of the training rows for refinement, gathered once.
  if (config.leaf_refine_steps > 0 && !config.mvs.has_value()) {
    a.refine_y = VOSTREL_TRY(gather_refine_rows(y, r.train));
    a.refine_w = VOSTREL_TRY(gather_refine_rows(r.w, r.train));
    a.refine_targets = RefineRowTargets{a.refine_y, a.refine_w};
  }
  a.monotone_view = r.any_sign ? MonotoneView(std::span<const MonotoneSign>(r.signs)) : std::nullopt;
  a.refit_ctx.objective = &objective;
  a.refit_ctx.binned = &design;
  a.refit_ctx.y = y;
  a.refit_ctx.weight = r.w;
  a.refit_ctx.rows = r.train;
  a.refit_ctx.offsets = r.offset_view;
  a.refit_ctx.monotone = a.monotone_view;
  a.refit_ctx.f0 = s.f0f;
  return {};
}

// What every round reads besides one tree's step and the round end.
struct RoundFrame {
  const TreeStep& step;
  const RoundEnd& end;
  const EnsembleBase& ensemble;
  std::span<const std::uint32_t> axes;
  double f0 = 0.0;  // the gate compares rates against the unrounded score
};

// What the rounds change besides the tree state: the gate, the gradients, the
// acceleration weights, early stopping's buffers and state, and the record.
struct RoundState {
  TreeState& tree;
  DeltaStepGateState& gate;
  GradHess& gh;
  std::vector<float>& agbm_previous;
  std::vector<float>& agbm_current;
  EarlyStopBuffers& es_buf;
  EarlyStopBuffers& train_buf;
  EarlyStopState& es_state;
  StopRecord& stop;
};

// Steps 2-20 of round t: the gate, the mean refresh, the working raw scores,
// the gradients, the tree (two under the second accelerated variant) and the
// round's end. Answers why the booster stops after this round, if it does.
Result<std::optional<StopReason>> boost_round(const RoundFrame& f, RoundState& rs, std::uint32_t t) {
  const TreeStep& s = f.step;
  TreeState& st = rs.tree;
  const BoostConfig& config = s.config;
  const Objective& objective = s.objective;
  std::vector<float>& raw = st.raw;
  GradHess& gh = rs.gh;
  // 2. The rate-collapse check, before any other work of the round.
  if (delta_step_gate_observe(rs.gate, t, raw, s.offset_view, f.f0, s.train)) st.gp.max_delta_step = rs.gate.capped_step;
  // 5. Periodic mean refresh from the raw scores (the working raw in the plain mode).
  if (s.use_mean && st.updates_since_refresh >= 64) {
    VOSTREL_CHECK(objective.refresh_mu(raw, st.mean));
    st.updates_since_refresh = 0;
  }
  // 4. Dropout and acceleration set this round's working raw scores.
  if (s.dart_on) {
    VOSTREL_CHECK(dart_working_raw(config, s.inputs.seed, t, f.ensemble, st.trees, st.drop_mask, raw));
  } else if (s.agbm_on) {
    VOSTREL_CHECK(agbm_working_raw(t, f.ensemble, st.trees, rs.agbm_previous, rs.agbm_current, raw));
  }
  // 6.
  VOSTREL_CHECK(profile_scope("grad_hess", [&]() -> Result<void> {
    if (s.use_mean) return objective.grad_hess_from_mu(s.y, st.mean, s.w, gh);
    if (t == 0 || objective.hessian_varies()) return objective.grad_hess(s.y, raw, s.w, gh);
    return objective.grad_only(s.y, raw, s.w, gh);
  }));
  // 8. Axis sample, shared by both trees of an accelerated round.
  const std::vector<std::uint32_t> offered = axis_subsample(f.axes, config.colsample_bytree, s.inputs.seed, t);
  // 9.
  st.gp.learning_rate = static_cast<double>(config.learning_rate) /
                        (static_cast<double>(t) * static_cast<double>(config.learning_rate_decay) + 1.0);
  st.gp.round = t;
  if (!VOSTREL_TRY(grow_and_add_tree(s, st, t, gh, offered, true))) {
    if (s.agbm_on) VOSTREL_CHECK(agbm_check_alphas(st.trees, rs.agbm_current));
    return StopReason::NoSplit;
  }
  if (s.agbm_on) {
    rs.agbm_previous = rs.agbm_current;
    if (config.pipeline.agbm->variant == 1) {
      // 16. A second tree on the recomputed ensemble and fresh gradients;
      // finding no split ends only this growth, not the loop.
      raw = VOSTREL_TRY(f.ensemble.raw(st.trees));
      VOSTREL_CHECK(objective.grad_hess(s.y, raw, s.w, gh));
      (void)VOSTREL_TRY(grow_and_add_tree(s, st, t, gh, offered, false));
    }
  }
  // 17-20.
  return end_round(f.end, f.ensemble, st.trees, raw, rs.es_buf, rs.train_buf, rs.es_state, rs.stop);
}

}  // namespace

Result<BoosterResult> run_booster(const BoostConfig& config, const BinnedMatrix& design, std::span<const float> y,
                                  const FitInputs& inputs) {
  // 1-7. Checks and the rows.
  BoosterRows rows;
  VOSTREL_CHECK(booster_rows(config, design, y, inputs, rows));
  const Objective& objective = *rows.objective;
  const std::size_t n = rows.n;
  const std::span<const float> w = rows.w;
  const std::span<const std::uint32_t> train = rows.train;
  const bool has_es = rows.has_es;
  const std::span<const std::uint64_t> es_rows = rows.es_rows;
  const std::optional<std::span<const float>> offset_view = rows.offset_view;

  // 8-12. Initial scores, gate, growth settings, mode.
  BoosterStart start;
  VOSTREL_CHECK(booster_start(config, inputs, y, design, rows, start));
  std::vector<float>& raw = start.raw;
  const float f0f = start.f0f;

  // 13. Trees, gradients, histories.
  std::vector<WeightedTree> trees;
  GradHess gh;
  StopRecord stop;

  // 14-17. Early stopping, the mean buffer, refinement targets, the refit's view.
  BoosterAids aids;
  VOSTREL_CHECK(booster_aids(config, y, design, rows, start, aids));

  // 18. Weight sums that divide reported deviances.
  const ProgressHook* hook = config.progress_hook.get();
  double train_wsum = 1.0;
  double es_wsum = 1.0;
  if (hook) train_wsum = VOSTREL_TRY(weight_sum(w, train));
  if (has_es) es_wsum = VOSTREL_TRY(weight_sum(w, es_rows));
  EarlyStopBuffers train_buf;

  // 19. A fresh phase table for this booster.
  clear_phase_table();

  // The views and reused buffers of the rounds.
  const DesignViews views = VOSTREL_TRY(design_views(design));
  const HistDesign hist_design{views.columns, views.n_bins, n};
  const ColumnViews columns(views.columns);
  const std::optional<std::span<const float>> grow_weights =
      inputs.weight ? std::optional<std::span<const float>>(w) : std::nullopt;
  std::optional<double> gain_ceiling;
  MvsResult mvs;
  GradHess reweighted;
  const std::optional<std::span<double>> mean_view =
      aids.use_mean ? std::optional<std::span<double>>(std::span<double>(aids.mean)) : std::nullopt;
  std::vector<std::uint8_t> drop_mask;
  std::vector<float> agbm_previous;
  std::vector<float> agbm_current;
  std::vector<std::uint8_t> spare_map;
  // The growths' storage sized by rows: reused by every tree, freed with the booster.
  GrowScratch grow_scratch;
  start.gp.scratch = &grow_scratch;
  const EnsembleBase ensemble{f0f, offset_view, columns, n};
  const RoundEnd round_end{config,       objective, y,    w,       train,      es_rows,
                           aids.es_rule, hook,      es_wsum, train_wsum, start.plain, has_es};
  const TreeStep step{config,        inputs,         objective,        design,         hist_design,
                      views.axis_raw, y,             w,                train,          es_rows,
                      grow_weights,  aids.monotone_view, aids.refine_targets, aids.refit_ctx, columns,
                      n,             f0f,            offset_view,      aids.every_k,   config.interaction_gain_hurdle_mode,
                      start.dart_on, start.agbm_on,  aids.use_mean,    has_es};
  TreeState state{start.gp,  start.cuts, mvs,   reweighted, gain_ceiling, raw,
                  start.acc, aids.mean,  mean_view, trees,  drop_mask,    aids.updates_since_refresh,
                  aids.trees_at_last_refit, spare_map};
  const RoundFrame frame{step, round_end, ensemble, rows.axes, start.f0};
  RoundState rounds{state, start.gate, gh, agbm_previous, agbm_current, aids.es_buf, train_buf, aids.es_state, stop};

  for (std::uint32_t t = 0;; ++t) {
    // 1.
    if (t >= config.n_trees) {
      stop.reason = StopReason::MaxTrees;
      break;
    }
    VOSTREL_CHECK(parallel::check_interrupt());
    const std::optional<StopReason> end = VOSTREL_TRY(boost_round(frame, rounds, t));
    if (end) {
      stop.reason = *end;
      break;
    }
  }

  // The tail: truncation, final refit, reanchoring.
  return finish_booster(config, objective, y, w, offset_view, columns, n, f0f, has_es, es_rows, aids.refit_ctx,
                        aids.trees_at_last_refit, aids.es_state, start.gate, std::move(trees), std::move(raw),
                        std::move(stop));
}

}  // namespace vostrel
