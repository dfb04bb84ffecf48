#include "engine/boost/multiclass/mc_round.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "config/validate.hpp"
#include "engine/boost/round/early_stop.hpp"
#include "engine/boost/fit_checks.hpp"
#include "engine/boost/round/fit_profile.hpp"
#include "engine/boost/round/holdout.hpp"
#include "engine/boost/multiclass/softmax_loss.hpp"
#include "engine/boost/numeric.hpp"
#include "engine/boost/round/profile_report.hpp"
#include "engine/boost/round/round_loop.hpp"
#include "engine/boost/round/update_raw.hpp"
#include "engine/hist/binned_view.hpp"
#include "engine/profile/profile.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"
#include "util/float_key.hpp"

namespace vostrel {

bool grow_classes_serially(std::size_t n_classes, std::size_t width) { return n_classes >= width; }

Result<MvsResult> multiclass_mvs_sample(const std::optional<MvsConfig>& setting, std::span<const GradHess> classes,
                                        std::uint64_t seed, std::uint32_t t,
                                        std::span<const std::uint32_t> candidates) {
  const std::optional<std::uint64_t> k = mvs_sample_size(setting, candidates.size());
  if (!k || classes.empty()) return mvs_keep_all(candidates);
  std::vector<MvsScore> pairs;
  VOSTREL_CHECK(try_reserve(pairs, candidates.size(), "MVS scores"));
  for (std::uint32_t r : candidates) {
    double sq = 0.0;
    for (const GradHess& gh : classes) {
      if (r >= gh.g.size()) return fail(internal_error("multiclass MVS row escaped gradients"));
      if (r >= gh.h.size()) return fail(internal_error("multiclass MVS row escaped hessians"));
      const double g = static_cast<double>(gh.g[r]);
      const double h = static_cast<double>(gh.h[r]);
      sq += g * g + h * h;
    }
    pairs.push_back(VOSTREL_TRY(mvs_score(r, std::sqrt(sq))));
  }
  return mvs_draw(pairs, *k, seed, t);
}

namespace {

// The class trees of a round grow on the same rows with the same candidates
// at their roots, so one pass counts every class's root histogram (each cell
// summed as the tree's own pass would). None when the pass does not apply
// or fails: each tree then counts its own root and reports its own errors.
std::optional<std::vector<ReadyRoot>> shared_class_roots(const BinnedMatrix& design, std::span<const GradHess> gh,
                                                         const std::optional<std::vector<GradHess>>& reweighted,
                                                         std::span<const std::uint32_t> sample,
                                                         std::span<const std::uint32_t> axes,
                                                         std::span<const GrowParams> params,
                                                         std::optional<std::span<const float>> weights) {
  const std::size_t K = gh.size();
  if (K < 2 || params.empty() || params[0].hist_precision == 1) return std::nullopt;
  if (reweighted && reweighted->size() < K) return std::nullopt;
  const GradHess* grads = reweighted ? reweighted->data() : gh.data();
  const BinnedView view(design);
  std::vector<FeatureId> raw;
  if (!try_reserve(raw, design.provenance.size(), "axis provenance")) return std::nullopt;
  for (const AxisProvenance& p : design.provenance) raw.push_back(FeatureId{p.raw});
  std::vector<std::uint32_t> cand = root_candidates(view.design(), raw, axes, params[0]);
  if (cand.empty()) return std::nullopt;
  std::vector<std::span<const float>> g, h;
  if (!try_reserve(g, K, "class gradients") || !try_reserve(h, K, "class hessians")) return std::nullopt;
  for (std::size_t c = 0; c < K; ++c) {
    g.emplace_back(grads[c].g);
    h.emplace_back(grads[c].h);
  }
  auto hists = profile_scope("mc_root_hist", [&] {
    return assemble_root_histograms(view.design(), g, h, weights.value_or(std::span<const float>{}), sample, cand,
                                    wsum_from_counts(params[0]));
  });
  if (!hists) return std::nullopt;
  std::vector<ReadyRoot> out;
  if (!try_reserve(out, K, "class roots")) return std::nullopt;
  for (std::size_t c = 0; c < K; ++c) {
    ReadyRoot r;
    if (!try_resize(r.axes, cand.size(), "root axes")) return std::nullopt;
    std::copy(cand.begin(), cand.end(), r.axes.begin());
    r.hist = std::move((*hists)[c]);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

Result<std::vector<ClassGrowth>> multiclass_grow_parallel(const BinnedMatrix& design, std::span<const GradHess> gh,
                                                          const std::optional<std::vector<GradHess>>& reweighted,
                                                          std::span<const std::uint32_t> sample,
                                                          std::span<const std::uint32_t> train,
                                                          std::span<const std::uint32_t> axes,
                                                          std::span<const std::optional<double>> ceilings,
                                                          std::span<const GrowParams> params, HurdleMode hurdle_mode,
                                                          std::optional<std::span<const float>> weights) {
  if (params.size() < gh.size()) return fail(internal_error("multiclass grow settings class escaped"));
  std::optional<std::vector<ReadyRoot>> roots = shared_class_roots(design, gh, reweighted, sample, axes,
                                                                          params, weights);
  auto grow = [&](std::size_t c) -> Result<ClassGrowth> {
    const GradHess* grads = &gh[c];
    if (reweighted) {
      if (c >= reweighted->size()) return fail(internal_error("multiclass MVS reweighted class escaped"));
      grads = &(*reweighted)[c];
    }
    if (c >= ceilings.size()) return fail(internal_error("multiclass hurdle reference class escaped"));
    std::optional<ReadyRoot> root;
    if (roots && c < roots->size()) root = std::move((*roots)[c]);
    ClassGrowth out;
    out.grown = VOSTREL_TRY(grow_tree(design, *grads, sample, axes, params[c],
                                      HurdleReference{ceilings[c], hurdle_mode == HurdleMode::Adaptive}, weights,
                                      std::move(root)));
    if (out.grown && reweighted) VOSTREL_CHECK(refit_leaf_map(design, gh[c], train, out.grown->tree, params[c]));
    return out;
  };
  // Every tree's result is the same at any width, so only the schedule is
  // chosen here.
  if (!grow_classes_serially(gh.size(), parallel::current_num_threads())) return parallel::collect(gh.size(), grow);
  return parallel::collect(gh.size(), [&](std::size_t c) { return parallel::serially([&] { return grow(c); }); });
}

Result<std::vector<bool>> multiclass_update_raw_parallel(std::vector<ClassGrowth>& grown,
                                                         std::span<std::vector<float>> raw, ColumnViews columns,
                                                         std::span<const std::uint32_t> sample,
                                                         std::span<const std::uint32_t> train,
                                                         std::optional<std::span<const std::uint64_t>> es_rows,
                                                         std::span<std::vector<WeightedTree>> trees,
                                                         std::span<std::optional<double>> ceilings) {
  if (raw.size() < grown.size() || trees.size() < grown.size() || ceilings.size() < grown.size()) {
    return fail(internal_error("multiclass update class escaped"));
  }
  auto flags = VOSTREL_TRY(parallel::collect(grown.size(), [&](std::size_t c) -> Result<std::uint8_t> {
    if (!grown[c].grown) return std::uint8_t{0};
    GrownTree& g = *grown[c].grown;
    const std::span<float> col(raw[c]);
    const std::span<const std::uint8_t> map = g.leaf_of_row;
    // The map is meaningful only on the sample rows: it serves every row only
    // when the sample is every row.
    if (es_rows && sample.size() == train.size()) {
      VOSTREL_CHECK(update_raw_split(col, std::nullopt, columns, g.tree, map, sample, *es_rows));
    } else if (sample.size() == col.size()) {
      VOSTREL_CHECK(update_raw(col, std::nullopt, columns, g.tree, map));
    } else {
      VOSTREL_CHECK(update_raw(col, std::nullopt, columns, g.tree, std::nullopt));
    }
    VOSTREL_CHECK(try_reserve(trees[c], trees[c].size() + 1, "tree list"));
    trees[c].push_back(WeightedTree{1.0f, std::move(g.tree)});
    update_gain_ceiling(ceilings[c], g.first_split_gain);
    return std::uint8_t{1};
  }));
  std::vector<bool> out;
  out.reserve(flags.size());
  for (std::uint8_t f : flags) out.push_back(f != 0);
  return out;
}

Result<MultiClassFit> boost_rounds_multiclass(const BoostConfig& config, const BinnedMatrix& design,
                                              std::span<const float> y, std::uint32_t n_classes,
                                              std::span<const std::string> class_labels, const FitInputs& inputs,
                                              std::span<const CatEncoder> cat_encoders) {
  // 1-2.
  VOSTREL_CHECK(validate_booster_options(config));
  VOSTREL_CHECK(validate_interaction_config(config, inputs));
  VOSTREL_CHECK(validate_binned_matrix(design));
  clear_phase_table();
  // 3-5: sizes before any class-sized buffer.
  const std::size_t n = design.n_rows;
  if (y.size() != n) return fail(CoreError::shape_mismatch(str_cat("y len ", y.size(), " != n_rows ", n)));
  if (n_classes < 2) return fail(CoreError::invalid_input(str_cat("multiclass requires >= 2 classes, got ", n_classes)));
  if (class_labels.size() != n_classes) {
    return fail(CoreError::shape_mismatch(
        str_cat("class_labels len ", class_labels.size(), " != n_classes ", n_classes)));
  }
  const std::size_t K = n_classes;
  std::size_t nk = 0;
  if (__builtin_mul_overflow(n, K, &nk)) return fail(internal_error("multiclass softmax size overflows usize"));
  // 6-7.
  const std::vector<std::uint32_t> cls = VOSTREL_TRY(multiclass_class_indices(y, n_classes));
  std::vector<float> ones;
  const std::span<const float> w = VOSTREL_TRY(fit_row_weights(inputs, n, ones));
  // 8-9.
  const std::size_t n_axes = design.columns.size();
  std::vector<MonotoneSign> signs = VOSTREL_TRY(monotone_signs_by_axis(inputs.monotone, n_axes));
  if (n_axes > 0xFFFFFFFFull) return fail(internal_error("more than u32::MAX features"));
  std::vector<std::uint32_t> axes;
  VOSTREL_CHECK(try_reserve(axes, n_axes, "axis list"));
  for (std::size_t a = 0; a < n_axes; ++a) axes.push_back(static_cast<std::uint32_t>(a));
  // 10. Holdout stratified by class.
  HoldoutSplit split;
  if (inputs.fixed_holdout) {
    split = VOSTREL_TRY(fixed_holdout_split(design.n_rows, *inputs.fixed_holdout));
  } else {
    split = VOSTREL_TRY(validation_split(design.n_rows, config.validation_fraction.has_value(),
                                         config.validation_fraction.value_or(0.0f), inputs.seed,
                                         std::span<const std::uint32_t>(cls)));
  }
  VOSTREL_CHECK(check_training_partition(split, w, inputs.fixed_holdout.has_value()));
  const std::span<const std::uint32_t> train = split.train;
  const bool has_es = split.early_stop.has_value();
  const std::optional<std::span<const std::uint64_t>> es_rows =
      has_es ? std::optional<std::span<const std::uint64_t>>(*split.early_stop) : std::nullopt;
  // 11.
  std::vector<double> init;
  if (train.size() == n) {
    init = VOSTREL_TRY(multiclass_init_scores(cls, w, n_classes));
  } else {
    std::vector<std::uint32_t> tc;
    std::vector<float> tw;
    VOSTREL_CHECK(try_reserve(tc, train.size(), "initial score labels"));
    VOSTREL_CHECK(try_reserve(tw, train.size(), "initial score weight"));
    for (std::uint32_t r : train) {
      if (r >= cls.size()) return fail(internal_error("train row escaped multiclass labels"));
      if (r >= w.size()) return fail(internal_error("train row escaped multiclass weights"));
      tc.push_back(cls[r]);
      tw.push_back(w[r]);
    }
    init = VOSTREL_TRY(multiclass_init_scores(tc, tw, n_classes));
  }
  // 12.
  std::vector<std::vector<float>> raw;
  VOSTREL_CHECK(try_resize(raw, K, "multiclass raw columns"));
  for (std::size_t c = 0; c < K; ++c) VOSTREL_CHECK(try_resize(raw[c], n, "multiclass raw column", static_cast<float>(init[c])));
  std::vector<std::vector<WeightedTree>> trees;
  VOSTREL_CHECK(try_resize(trees, K, "multiclass tree lists"));
  std::vector<GradHess> gh;
  VOSTREL_CHECK(try_resize(gh, K, "multiclass gradients"));
  std::vector<std::optional<double>> ceilings;
  VOSTREL_CHECK(try_resize(ceilings, K, "multiclass gain ceilings"));
  std::vector<RealizedCuts> cuts;
  VOSTREL_CHECK(try_resize(cuts, K, "multiclass realized cuts"));
  for (RealizedCuts& c : cuts) c = init_realized_cuts(n_axes);
  // 13.
  std::vector<double> dev_scratch;
  std::vector<double> eval_history;
  double best = 0.0;
  std::uint32_t best_round = 0;
  std::vector<std::uint64_t> best_counts;
  VOSTREL_CHECK(try_resize(best_counts, K, "multiclass best counts", std::uint64_t{0}));
  std::uint32_t kept_rounds = 0;
  if (has_es) best = VOSTREL_TRY(multiclass_deviance(raw, cls, w, *es_rows, dev_scratch));

  // The fixed parts of the growth settings.
  GrowParams base = fit_grow_params(config, inputs, signs);
  base.max_delta_step = config.max_delta_step ? std::optional<double>(static_cast<double>(*config.max_delta_step))
                                              : std::nullopt;
  base.hessian_weighted_smoothing = false;
  std::vector<GrowParams> params;
  VOSTREL_CHECK(try_resize(params, K, "multiclass growth settings", base));
  for (std::size_t c = 0; c < K; ++c) params[c].realized_cuts = &cuts[c];

  std::vector<std::span<const std::uint8_t>> col_views;
  VOSTREL_CHECK(try_reserve(col_views, n_axes, "design column"));
  for (std::size_t a = 0; a < n_axes; ++a) col_views.emplace_back(design.columns[a]);
  const ColumnViews columns(col_views);
  const std::optional<std::span<const float>> grow_weights =
      inputs.weight ? std::optional<std::span<const float>>(w) : std::nullopt;

  std::uint32_t t = 0;
  StopReason reason = StopReason::MaxTrees;
  while (t < config.n_trees) {
    // 1.
    const double lr = static_cast<double>(config.learning_rate) /
                      (1.0 + static_cast<double>(config.learning_rate_decay) * static_cast<double>(t));
    for (GrowParams& p : params) {
      p.learning_rate = lr;
      p.round = t;
    }
    // 2-4.
    const std::vector<std::uint32_t> offered = axis_subsample(axes, config.colsample_bytree, inputs.seed, t);
    VOSTREL_CHECK(profile_scope("mc_grad", [&]() { return multiclass_grad_hess(raw, cls, w, n_classes, gh); }));
    // 5.
    MvsResult mvs = VOSTREL_TRY(multiclass_mvs_sample(config.mvs, gh, inputs.seed, t, train));
    std::optional<std::vector<GradHess>> reweighted;
    if (mvs.weights) {
      reweighted.emplace();
      VOSTREL_CHECK(try_reserve(*reweighted, K, "multiclass reweighted gradients"));
      for (std::size_t c = 0; c < K; ++c) reweighted->push_back(VOSTREL_TRY(mvs_reweight(gh[c], mvs.rows, *mvs.weights)));
    }
    const std::span<const std::uint32_t> sample = mvs.rows;
    // 6.
    std::vector<ClassGrowth> grown = VOSTREL_TRY(profile_scope("mc_grow", [&]() {
      return multiclass_grow_parallel(design, gh, reweighted, sample, train, offered, ceilings, params,
                                      config.interaction_gain_hurdle_mode, grow_weights);
    }));
    // 7. Cuts are recorded from the trees before they move into the lists.
    for (std::size_t c = 0; c < K; ++c) {
      if (grown[c].grown) VOSTREL_CHECK(record_realized_cuts(cuts[c], design.provenance, grown[c].grown->tree));
    }
    const std::vector<bool> added = VOSTREL_TRY(profile_scope("mc_update_raw", [&]() {
      return multiclass_update_raw_parallel(grown, raw, columns, sample, train, es_rows, trees, ceilings);
    }));
    // 8-10.
    if (std::none_of(added.begin(), added.end(), [](bool b) { return b; })) {
      reason = StopReason::NoSplit;
      break;
    }
    ++t;
    if (!has_es) {
      kept_rounds = t;
      continue;
    }
    // 11-13.
    const double dev = VOSTREL_TRY(profile_scope(
        "mc_earlystop_eval", [&]() { return multiclass_deviance(raw, cls, w, *es_rows, dev_scratch); }));
    VOSTREL_CHECK(try_reserve(eval_history, eval_history.size() + 1, "eval deviance history"));
    eval_history.push_back(2.0 * dev);
    if (dev < (1.0 - config.early_stopping_min_delta) * best) {
      best = dev;
      best_round = t - 1;
      kept_rounds = t;
      if (best_counts.size() < K) return fail(internal_error("multiclass best_counts class escaped"));
      for (std::size_t c = 0; c < K; ++c) best_counts[c] = trees[c].size();
    } else {
      const std::uint64_t patience =
          early_stop_patience(config.early_stopping_rounds, config.early_stopping_adaptive, best_round);
      const std::uint64_t since = t - 1 >= best_round ? std::uint64_t{t - 1 - best_round} : 0;
      if (since >= patience) {
        reason = StopReason::EarlyStopping;
        break;
      }
    }
  }

  // Tail.
  if (profile_enabled()) {
    write_stderr_line(str_cat("[mc-es] trained_rounds=", trees[0].size(), " best_round=",
                              static_cast<std::uint64_t>(best_round) + 1, " kept_rounds=", best_counts[0]));
  }
  if (has_es) {
    if (best_counts.size() < K) return fail(internal_error("multiclass best_counts read escaped"));
    for (std::size_t c = 0; c < K; ++c) {
      if (trees[c].size() > best_counts[c]) trees[c].resize(static_cast<std::size_t>(best_counts[c]));
    }
  }
  MultiClassFit out;
  try {
    out.model.classes.reserve(K);
    out.class_fit_reports.reserve(K);
    out.class_fit_categorical_bins.resize(K);
    for (std::size_t c = 0; c < K; ++c) {
      if (c >= init.size()) return fail(internal_error("multiclass f0 class escaped"));
      Model m;
      m.f0 = static_cast<float>(init[c]);
      m.trees = std::move(trees[c]);
      m.grids = design.grids;
      m.provenance = design.provenance;
      m.link = Link::Identity;
      m.mode = ExactnessMode{};
      m.schema.feature_names = default_feature_names(n_axes);
      m.schema.feature_kinds.reserve(design.provenance.size());
      for (const AxisProvenance& p : design.provenance) m.schema.feature_kinds.push_back(p.kind);
      m.schema.cat_encoders.encoders.assign(cat_encoders.begin(), cat_encoders.end());
      m.schema.class_labels = std::nullopt;
      m.schema.objective = ObjectiveTag{Link::Identity, Loss::Softmax, std::nullopt};
      m.correction = std::nullopt;
      m.schema_version = required_schema_version(m);
      VOSTREL_CHECK(validate(m));
      StopRecord stop;
      stop.eval_deviance_history = eval_history;
      stop.trees_kept = kept_rounds;
      stop.rounds_trained = t;
      stop.reason = reason;
      out.model.classes.push_back(std::move(m));
      out.class_fit_reports.push_back(std::vector<StopRecord>{std::move(stop)});
    }
    out.model.class_labels.assign(class_labels.begin(), class_labels.end());
  } catch (const std::bad_alloc&) {
    return fail(internal_error("multiclass model assembly allocation failed"));
  }
  out.model.schema_version = required_schema_version(out.model);
  VOSTREL_CHECK(validate(out.model));
  print_fit_profile();
  return out;
}

}  // namespace vostrel
