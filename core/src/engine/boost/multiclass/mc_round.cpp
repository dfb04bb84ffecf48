/*
 * Boosts a softmax model, growing at most one tree per class in each round on gradients, rows and
 * offered axes that the classes share. boost_rounds_multiclass turns the inputs into ClassRows,
 * fills ClassState, then loops over grow_class_trees, which goes from raw scores to gradients, row
 * sample, trees and back to raw scores. With held-out rows, their deviance ends the loop and sets
 * how many trees each class keeps, before assemble_class_models moves the trees into the result.
 * Set-up order matters: growth settings hold pointers into ClassState, so its cuts and scratch
 * vectors must be sized first and not resized later.
 */
#include "engine/boost/multiclass/mc_round.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <new>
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
#include "engine/mod/model.hpp"
#include "engine/profile/profile.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"
#include "util/float_key.hpp"

namespace vostrel {

// Chooses the schedule for multiclass_grow_parallel. With 8 classes on 8 threads each class is one
// task that grows its whole tree; with 3 classes on 8 threads the answer is false and the trees
// advance together, level by level.
bool grow_classes_serially(std::size_t n_classes, std::size_t width) { return n_classes >= width; }

// Drops lists left from an earlier call, then reserves each new one to the given capacity. The
// lists are empty but have room, so a borrower can fill one up to that capacity without
// allocating. n_lists_ is kept as the upper bound that give checks.
Result<void> RowListLender::make(std::size_t n_lists, std::size_t capacity) {
  const std::lock_guard<std::mutex> lock(mutex_);
  lists_.clear();
  n_lists_ = n_lists;
  VOSTREL_CHECK(try_resize(lists_, n_lists, "subtraction small_rows"));
  for (std::vector<std::uint32_t>& l : lists_) VOSTREL_CHECK(try_reserve(l, capacity, "subtraction small_rows"));
  return {};
}

// Hands out the list given back last. The move passes ownership to the caller, so no two borrowers
// can hold the same buffer.
std::vector<std::uint32_t> RowListLender::take() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Running out is not an error: the caller gets an empty list without reserved room, which still
  // works but has to allocate as it grows.
  if (lists_.empty()) return {};
  std::vector<std::uint32_t> out = std::move(lists_.back());
  lists_.pop_back();
  return out;
}

// Takes ownership back from a borrower. A list beyond the count set by make is not stored and is
// freed with the argument, so the pool cannot grow past n_lists_.
void RowListLender::give(std::vector<std::uint32_t> list) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Within the capacity made: giving back never allocates.
  if (lists_.size() < n_lists_) lists_.push_back(std::move(list));
}

namespace {

// The candidate's gradient norm over the classes.
Result<double> class_norm(std::span<const GradHess> classes, std::uint32_t r) {
  // The norm runs over both g and h of every class, summed in double. Two classes with (g, h) of
  // (3, 0) and (0, 4) give sqrt(9 + 16) = 5, so a row matters to the draw if any class has a large
  // gradient or hessian there.
  double sq = 0.0;
  for (const GradHess& gh : classes) {
    if (r >= gh.g.size()) return fail(internal_error("multiclass MVS row escaped gradients"));
    if (r >= gh.h.size()) return fail(internal_error("multiclass MVS row escaped hessians"));
    const double g = static_cast<double>(gh.g[r]);
    const double h = static_cast<double>(gh.h[r]);
    sq += g * g + h * h;
  }
  return std::sqrt(sq);
}

// Fills out[i] with the score of candidates[i], keeping the candidates' order. The sizes must
// match exactly, since the draw pairs scores with rows by position alone.
Result<void> class_scores(std::span<const GradHess> classes, std::span<const std::uint32_t> candidates,
                          std::span<double> out) {
  if (out.size() != candidates.size()) return fail(internal_error("multiclass MVS scores do not fit"));
  for (std::size_t i = 0; i < candidates.size(); ++i)
    out[i] = VOSTREL_TRY(mvs_score(candidates[i], VOSTREL_TRY(class_norm(classes, candidates[i])))).score;
  return {};
}

// Strictly ascending: an equal neighbour counts as a break, so 3, 5, 9 passes and 3, 5, 5 does
// not. Empty and one-row lists pass.
bool ascending(std::span<const std::uint32_t> rows) {
  return std::adjacent_find(rows.begin(), rows.end(), std::greater_equal<>{}) == rows.end();
}

}  // namespace

// The sampling path that allocates its own buffers, used by grow_class_trees when ClassState holds
// no SampleStore. One sample serves all classes, because a row's score comes from its norm over
// all of them.
Result<MvsResult> multiclass_mvs_sample(const std::optional<MvsConfig>& setting, std::span<const GradHess> classes,
                                        std::uint64_t seed, std::uint32_t t,
                                        std::span<const std::uint32_t> candidates) {
  // No sample size means sampling does not apply to these candidates, and without classes there is
  // nothing to score; both cases keep every candidate.
  const std::optional<std::uint64_t> k = mvs_sample_size(setting, candidates.size());
  if (!k || classes.empty()) return mvs_keep_all(candidates);
  // Ascending candidates (the training rows) are the draw's order: their
  // scores alone serve it, 8 bytes a row against the records' 24.
  if (ascending(candidates)) {
    std::vector<double> scores;
    VOSTREL_CHECK(try_resize(scores, candidates.size(), "MVS scores"));
    VOSTREL_CHECK(class_scores(classes, candidates, scores));
    return mvs_draw_in_order(candidates, scores, *k, seed, t);
  }
  // Candidates out of order, or with repeats, need the row number carried beside each score,
  // because position no longer stands for the draw's order.
  std::vector<MvsScore> pairs;
  VOSTREL_CHECK(try_reserve(pairs, candidates.size(), "MVS scores"));
  for (std::uint32_t r : candidates) pairs.push_back(VOSTREL_TRY(mvs_score(r, VOSTREL_TRY(class_norm(classes, r)))));
  return mvs_draw(pairs, *k, seed, t);
}

// Lays the weighted pairs out class by class in one flat buffer, g before h. With 2 classes and 4
// rows, class 0 has g at 0 and h at 4, class 1 has g at 8 and h at 12, and 16 floats are used. The
// returned view points into the caller's buffer, which must outlive it.
Result<ClassPairs> multiclass_reweight(std::span<const GradHess> gh, std::span<const std::uint32_t> rows,
                                       std::span<const double> weights, std::span<float> into) {
  const std::size_t n_rows = gh.empty() ? 0 : gh[0].g.size();
  // All classes must have the same length, since every offset below is a multiple of the one
  // n_rows taken from class 0.
  for (const GradHess& p : gh)
    if (p.g.size() != n_rows || p.h.size() != n_rows)
      return fail(internal_error("multiclass reweight classes of unequal lengths"));
  // A larger buffer is accepted; the returned view covers just the part in use.
  if (into.size() < 2 * gh.size() * n_rows) return fail(internal_error("multiclass reweighted gradients do not fit"));
  for (std::size_t c = 0; c < gh.size(); ++c) {
    const std::span<float> g = into.subspan(2 * c * n_rows, n_rows);
    const std::span<float> h = into.subspan((2 * c + 1) * n_rows, n_rows);
    VOSTREL_CHECK(mvs_reweight_into(gh[c], rows, weights, g, h));
  }
  return ClassPairs{into.first(2 * gh.size() * n_rows), n_rows};
}

namespace {

// n objects of T begun over raw storage at p (suitably aligned), left unset.
template <class T>
std::span<T> begin_as(std::byte* p, std::size_t n) {
  // Placement new starts the objects' lifetime, which lets draw use the same bytes first as
  // doubles and later as floats. Starting the new objects ends the old ones, so earlier spans over
  // those bytes must not be read again.
  return {::new (static_cast<void*>(p)) T[n], n};
}

// Rounds a byte count up to a multiple of 8, the alignment the doubles need: 20 becomes 24, and 24
// stays 24.
constexpr std::size_t round_up8(std::size_t b) { return (b + 7) / 8 * 8; }

}  // namespace

// One allocation holds the drawn rows, their weights and a work region, so the rounds can draw
// again without allocating. The sizes are fixed here, and draw refuses candidates or classes of
// another count.
Result<SampleStore> SampleStore::make(std::size_t n_rows, std::size_t n_candidates, std::uint64_t k,
                                      std::size_t n_classes) {
  SampleStore s;
  s.n_rows_ = n_rows;
  s.n_candidates_ = n_candidates;
  s.n_classes_ = n_classes;
  s.k_ = k;
  const std::size_t kk = static_cast<std::size_t>(k);
  // With k = 5 the rows take 20 bytes, the weights start at 24 and the work region at 24 + 40 =
  // 64. Both later parts therefore start on a multiple of 8.
  s.weights_at_ = round_up8(kk * sizeof(std::uint32_t));
  s.region_at_ = s.weights_at_ + kk * sizeof(double);
  // The draw's scores, their sorted copy and the sort's scratch, then the pairs.
  const std::size_t region =
      std::max(3 * n_candidates * sizeof(double), 2 * n_classes * n_rows * sizeof(float));
  // The region is as large as the bigger of its two uses, not their sum, because draw needs them
  // one after the other. With every row a candidate they come to 24 bytes against 8K bytes a row,
  // so from 4 classes on the pairs decide the size.
  s.bytes_.reset(new (std::nothrow) std::byte[s.region_at_ + region]);
  if (!s.bytes_) return fail(allocation_failed("multiclass row sample"));
  return s;
}

// Scores the candidates, draws k_ rows with weights, then writes the reweighted pairs. The result
// holds views into this store, so the next draw overwrites them and they must not outlive the
// store. Candidates must be ascending, which class_grow_params establishes before it makes a
// store.
Result<SampleStore::Drawn> SampleStore::draw(std::span<const GradHess> classes, std::uint64_t seed,
                                             std::uint32_t t, std::span<const std::uint32_t> candidates) {
  if (candidates.size() != n_candidates_ || classes.size() != n_classes_)
    return fail(internal_error("multiclass row sample storage does not fit"));
  const std::size_t n = n_candidates_;
  const std::size_t kk = static_cast<std::size_t>(k_);
  std::byte* const base = bytes_.get();
  const std::span<std::uint32_t> rows = begin_as<std::uint32_t>(base, kk);
  const std::span<double> weights = begin_as<double>(base + weights_at_, kk);
  // Three runs of n doubles: the first takes the scores and the other two go to the draw as
  // scratch.
  const std::span<double> scores = begin_as<double>(base + region_at_, 3 * n);
  VOSTREL_CHECK(class_scores(classes, candidates, scores.first(n)));
  VOSTREL_CHECK(mvs_draw_in_order_into(candidates, scores.first(n), k_, seed, t, scores.subspan(n), rows, weights));
  // The draw's region is done with: the pairs take it over.
  const std::span<float> pairs = begin_as<float>(base + region_at_, 2 * n_classes_ * n_rows_);
  // Reading rows and weights here is still valid, because both lie before region_at_ and the pairs
  // do not touch them.
  return Drawn{rows, VOSTREL_TRY(multiclass_reweight(classes, rows, weights, pairs))};
}

namespace {

// The class trees of a round grow on the same rows with the same candidates
// at their roots, so one pass counts every class's root histogram (each cell
// summed as the tree's own pass would). None when the pass does not apply
// or fails: each tree then counts its own root and reports its own errors.
std::optional<std::vector<ReadyRoot>> shared_class_roots(const HistDesign& design, std::span<const FeatureId> raw,
                                                         std::span<const GradHess> gh,
                                                         const std::optional<ClassPairs>& reweighted,
                                                         std::span<const std::uint32_t> sample,
                                                         std::span<const std::uint32_t> axes,
                                                         std::span<const GrowParams> params,
                                                         std::optional<std::span<const float>> weights) {
  const std::size_t K = gh.size();
  // A single class has nothing to share, and growth with hist_precision 1 does not use this pass.
  // The settings of class 0 stand for all classes below.
  if (K < 2 || params.empty() || params[0].hist_precision == 1) return std::nullopt;
  if (reweighted && reweighted->size() < K) return std::nullopt;
  std::vector<std::uint32_t> cand = root_candidates(design, raw, axes, params[0]);
  if (cand.empty()) return std::nullopt;
  std::vector<std::span<const float>> g, h;
  if (!try_reserve(g, K, "class gradients") || !try_reserve(h, K, "class hessians")) return std::nullopt;
  // The histograms must be built from the same pairs the trees grow on, so the reweighted ones
  // replace the plain gradients whenever there are any.
  for (std::size_t c = 0; c < K; ++c) {
    g.push_back(reweighted ? reweighted->g(c) : std::span<const float>(gh[c].g));
    h.push_back(reweighted ? reweighted->h(c) : std::span<const float>(gh[c].h));
  }
  auto hists = profile_scope("mc_root_hist", [&] {
    return assemble_root_histograms(design, g, h, weights.value_or(std::span<const float>{}), sample, cand,
                                    wsum_from_counts(params[0]));
  });
  // The error is dropped on purpose: returning no roots sends each tree back to counting its own.
  if (!hists) return std::nullopt;
  std::vector<ReadyRoot> out;
  if (!try_reserve(out, K, "class roots")) return std::nullopt;
  // Every class gets its own copy of the candidate axes and takes over its own histogram, so a
  // tree can own its root without sharing state with the others.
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

// Grows one tree per class and returns the results in class order. A class may come back without a
// tree, which is not an error. The trees take the leaf maps out of the scratch; grow_class_trees
// puts them back from leaf_of_row after the raw scores are updated.
Result<std::vector<ClassGrowth>> multiclass_grow_parallel(const BinnedMatrix& design, std::span<const GradHess> gh,
                                                          const std::optional<ClassPairs>& reweighted,
                                                          std::span<const std::uint32_t> sample,
                                                          std::span<const std::uint32_t> train,
                                                          std::span<const std::uint32_t> axes,
                                                          std::span<const std::optional<double>> ceilings,
                                                          std::span<const GrowParams> params, HurdleMode hurdle_mode,
                                                          std::optional<std::span<const float>> weights,
                                                          RowListLender& row_lists) {
  // Checked once up front, because the helpers below index params by class without a check of
  // their own.
  if (params.size() < gh.size()) return fail(internal_error("multiclass grow settings class escaped"));
  const BinnedView view(design);
  const std::vector<FeatureId> raw = axis_raw_ids(design.provenance);
  std::optional<std::vector<ReadyRoot>> roots =
      shared_class_roots(view.design(), raw, gh, reweighted, sample, axes, params, weights);
  struct Pairs {
    std::span<const float> g, h;
  };
  // The pairs a class's tree is grown on: the reweighted ones when a sample was drawn, otherwise
  // the plain gradients.
  auto class_grads = [&](std::size_t c) -> Result<Pairs> {
    if (!reweighted) return Pairs{gh[c].g, gh[c].h};
    if (c >= reweighted->size()) return fail(internal_error("multiclass MVS reweighted class escaped"));
    return Pairs{reweighted->g(c), reweighted->h(c)};
  };
  // Moves the prepared root out, so it may be asked for once per class. An empty answer makes the
  // tree count its own root.
  auto class_root = [&](std::size_t c) {
    std::optional<ReadyRoot> root;
    if (roots && c < roots->size()) root = std::move((*roots)[c]);
    return root;
  };
  // The class's leaf map, lent by its storage (the caller takes it back).
  auto spare_map = [&](std::size_t c) {
    return params[c].scratch != nullptr ? std::move(params[c].scratch->leaf_map) : std::vector<std::uint8_t>{};
  };
  // Each take_rows needs a matching give_rows once the tree no longer uses the list; otherwise
  // later trees find the pool empty and must allocate.
  auto take_rows = [&](std::size_t c) {
    if (params[c].scratch != nullptr) params[c].scratch->sibling_rows = row_lists.take();
  };
  auto give_rows = [&](std::size_t c) {
    if (params[c].scratch != nullptr) row_lists.give(std::move(params[c].scratch->sibling_rows));
  };
  // Trees grown on a reweighted sample have their leaves refit from the unweighted gradients over
  // all training rows. Without reweighting this step does nothing.
  auto refit = [&](std::size_t c, ClassGrowth& out) -> Result<void> {
    if (out.grown && reweighted) VOSTREL_CHECK(refit_leaf_map(design, gh[c], train, out.grown->tree, params[c]));
    return {};
  };
  const std::size_t K = gh.size();
  // Every tree's result is the same at any width and under either schedule,
  // so only the schedule is chosen here.
  if (grow_classes_serially(K, parallel::current_num_threads())) {
    return parallel::collect(K, [&](std::size_t c) {
      return parallel::serially([&]() -> Result<ClassGrowth> {
        const Pairs grads = VOSTREL_TRY(class_grads(c));
        if (c >= ceilings.size()) return fail(internal_error("multiclass hurdle reference class escaped"));
        ClassGrowth out;
        take_rows(c);
        auto grown = grow_tree(view.design(), raw, grads.g, grads.h, sample, axes, params[c],
                               HurdleReference{ceilings[c], hurdle_mode == HurdleMode::Adaptive}, weights,
                               spare_map(c), class_root(c));
        // The list goes back before the growth result is unpacked, so a failed tree returns it
        // too.
        give_rows(c);
        out.grown = VOSTREL_TRY(std::move(grown));
        VOSTREL_CHECK(refit(c, out));
        return out;
      });
    });
  }
  // Fewer classes than pool threads: the trees grow level by level side by
  // side, each level of every tree in one pass over the classes, so no tree's
  // level waits behind another whole tree that a waiting thread took up.
  std::vector<std::unique_ptr<TreeGrowth>> trees;
  VOSTREL_CHECK(try_reserve(trees, K, "class growths"));
  for (std::size_t c = 0; c < K; ++c) {
    const Pairs grads = VOSTREL_TRY(class_grads(c));
    if (c >= ceilings.size()) return fail(internal_error("multiclass hurdle reference class escaped"));
    // In this schedule all K trees hold a list at the same time. That fits the pool, because K is
    // below the thread count here and class_grow_params makes min(K, threads) lists.
    take_rows(c);
    trees.push_back(std::make_unique<TreeGrowth>(
        view.design(), raw, grads.g, grads.h, sample, axes, params[c],
        HurdleReference{ceilings[c], hurdle_mode == HurdleMode::Adaptive}, weights, spare_map(c), class_root(c)));
  }
  // All roots are started in one pass before any level is stepped. A tree that is done after its
  // start is never put on the live list.
  VOSTREL_CHECK(profile_scope("mc_grow.start", [&] {
    return parallel::try_for_each(K, [&](std::size_t c) { return trees[c]->start(); });
  }));
  static constexpr std::string_view kLevelSpans[] = {"mc_grow.level0", "mc_grow.level1", "mc_grow.level2",
                                                     "mc_grow.level3", "mc_grow.level4", "mc_grow.level5",
                                                     "mc_grow.level6", "mc_grow.level7", "mc_grow.level8"};
  std::vector<std::size_t> live;
  VOSTREL_CHECK(try_reserve(live, K, "growing classes"));
  // There is no depth limit here: the loop ends when every tree reports done. Trees finish at
  // different depths, so the live list is rebuilt for each level and finished trees take no more
  // tasks.
  for (std::size_t level = 0;; ++level) {
    live.clear();
    for (std::size_t c = 0; c < K; ++c) {
      if (!trees[c]->done()) live.push_back(c);
    }
    if (live.empty()) break;
    // Levels from 8 on share the last span name, so level 11 is timed under mc_grow.level8 and the
    // index stays within the array.
    VOSTREL_CHECK(profile_scope(kLevelSpans[std::min<std::size_t>(level, 8)], [&] {
      return parallel::try_for_each(live.size(), [&](std::size_t i) { return trees[live[i]]->step(live.size()); });
    }));
  }
  auto out = profile_scope("mc_grow.finish", [&] {
    return parallel::collect(K, [&](std::size_t c) -> Result<ClassGrowth> {
      ClassGrowth out;
      out.grown = VOSTREL_TRY(trees[c]->finish());
      VOSTREL_CHECK(refit(c, out));
      return out;
    });
  });
  // The lists go back only after every tree has finished, on the calling thread.
  for (std::size_t c = 0; c < K; ++c) give_rows(c);
  return out;
}

// Adds each class's new tree to its raw scores, stores the tree with weight 1 and updates the
// class's gain ceiling. The flags tell, per class, whether a tree was added. Each task touches
// only its own class's entries, which is what lets the classes run at once.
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
  // The tasks answer with bytes, not bools: std::vector<bool> packs neighbouring flags into one
  // word, which tasks could not write independently.
  auto flags = VOSTREL_TRY(parallel::collect(grown.size(), [&](std::size_t c) -> Result<std::uint8_t> {
    // A class without a tree leaves its raw scores, tree list and ceiling as they were.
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
    // The tree is moved out only after the raw update has read it. The leaf map stays in grown,
    // where the caller collects it.
    trees[c].push_back(WeightedTree{1.0f, std::move(g.tree)});
    update_gain_ceiling(ceilings[c], g.first_split_gain);
    return std::uint8_t{1};
  }));
  std::vector<bool> out;
  out.reserve(flags.size());
  for (std::uint8_t f : flags) out.push_back(f != 0);
  return out;
}

namespace {

// The checked inputs of a softmax fit and its split into training and
// early-stopping rows. Filled in place: the spans point into its own vectors.
struct ClassRows {
  // K and n are the sizes every later buffer is built from. Because of the spans below, a filled
  // ClassRows must stay where it is: a copy's spans would still point into the original.
  std::size_t n = 0;
  std::size_t K = 0;
  std::vector<std::uint32_t> cls;
  std::vector<float> ones;
  std::span<const float> w;
  std::size_t n_axes = 0;
  std::vector<MonotoneSign> signs;
  std::vector<std::uint32_t> axes;
  HoldoutSplit split;
  std::span<const std::uint32_t> train;
  bool has_es = false;
  // Set exactly when has_es is true, so code that has checked has_es may dereference it.
  std::optional<std::span<const std::uint64_t>> es_rows;
};

// Steps 1-10 of the set-up: the checks and sizes before any class-sized
// buffer, then labels, weights, signs, axes and the holdout stratified by class.
Result<void> class_rows(const BoostConfig& config, const BinnedMatrix& design, std::span<const float> y,
                        std::uint32_t n_classes, std::span<const std::string> class_labels, const FitInputs& inputs,
                        ClassRows& r) {
  // 1-2.
  VOSTREL_CHECK(validate_booster_options(config));
  VOSTREL_CHECK(validate_interaction_config(config, inputs));
  VOSTREL_CHECK(validate_binned_matrix(design));
  // Comes after the validations, so a refused configuration or matrix leaves the phase table
  // alone.
  clear_phase_table();
  // 3-5: sizes before any class-sized buffer.
  const std::size_t n = design.n_rows;
  r.n = n;
  if (y.size() != n) return fail(CoreError::shape_mismatch(str_cat("y len ", y.size(), " != n_rows ", n)));
  if (n_classes < 2) return fail(CoreError::invalid_input(str_cat("multiclass requires >= 2 classes, got ", n_classes)));
  if (class_labels.size() != n_classes) {
    return fail(CoreError::shape_mismatch(
        str_cat("class_labels len ", class_labels.size(), " != n_classes ", n_classes)));
  }
  r.K = n_classes;
  std::size_t nk = 0;
  // The product itself is not used; it is computed only to refuse sizes whose rows times classes
  // would wrap around.
  if (__builtin_mul_overflow(n, r.K, &nk)) return fail(internal_error("multiclass softmax size overflows usize"));
  // 6-7.
  r.cls = VOSTREL_TRY(multiclass_class_indices(y, n_classes));
  r.w = VOSTREL_TRY(fit_row_weights(inputs, n, r.ones));
  // 8-9.
  r.n_axes = design.columns.size();
  r.signs = VOSTREL_TRY(monotone_signs_by_axis(inputs.monotone, r.n_axes));
  // Axis numbers are stored in 32 bits, so a larger count would make the cast below wrap to wrong
  // axes.
  if (r.n_axes > 0xFFFFFFFFull) return fail(internal_error("more than u32::MAX features"));
  VOSTREL_CHECK(try_reserve(r.axes, r.n_axes, "axis list"));
  for (std::size_t a = 0; a < r.n_axes; ++a) r.axes.push_back(static_cast<std::uint32_t>(a));
  // 10. Holdout stratified by class.
  if (inputs.fixed_holdout) {
    r.split = VOSTREL_TRY(fixed_holdout_split(design.n_rows, *inputs.fixed_holdout));
  } else {
    r.split = VOSTREL_TRY(validation_split(design.n_rows, config.validation_fraction.has_value(),
                                           config.validation_fraction.value_or(0.0f), inputs.seed,
                                           std::span<const std::uint32_t>(r.cls)));
  }
  VOSTREL_CHECK(check_training_partition(r.split, r.w, inputs.fixed_holdout.has_value()));
  r.train = r.split.train;
  r.has_es = r.split.early_stop.has_value();
  r.es_rows = r.has_es ? std::optional<std::span<const std::uint64_t>>(*r.split.early_stop) : std::nullopt;
  return {};
}

// Step 11: each class's initial score over the training rows (all rows when
// none are held out).
Result<std::vector<double>> class_init_scores(const ClassRows& r, std::uint32_t n_classes) {
  // Without held-out rows the labels and weights are passed as they are, with no copy. Otherwise
  // they are gathered in training order, so the held-out rows have no influence on the starting
  // scores.
  if (r.train.size() == r.n) return multiclass_init_scores(r.cls, r.w, n_classes);
  std::vector<std::uint32_t> tc;
  std::vector<float> tw;
  VOSTREL_CHECK(try_reserve(tc, r.train.size(), "initial score labels"));
  VOSTREL_CHECK(try_reserve(tw, r.train.size(), "initial score weight"));
  for (std::uint32_t row : r.train) {
    if (row >= r.cls.size()) return fail(internal_error("train row escaped multiclass labels"));
    if (row >= r.w.size()) return fail(internal_error("train row escaped multiclass weights"));
    tc.push_back(r.cls[row]);
    tw.push_back(r.w[row]);
  }
  return multiclass_init_scores(tc, tw, n_classes);
}

// Per class: raw scores, trees, gradients, gain ceilings, realized cuts, the
// growth's reused storage (a class's own: the classes of a round may grow at
// once) and growth settings (which point at the cuts and the storage, so this
// is filled in place).
struct ClassState {
  // The outer vectors have one entry per class, and the same index c selects a class in all of
  // them.
  std::vector<std::vector<float>> raw;
  std::vector<std::vector<WeightedTree>> trees;
  std::vector<GradHess> gh;
  std::vector<std::optional<double>> ceilings;
  std::vector<RealizedCuts> cuts;
  std::vector<GrowScratch> scratch;
  RowListLender row_lists;
  std::vector<GrowParams> params;
  // A row sample's storage when every round draws one from ascending rows.
  std::optional<SampleStore> samples;
};

// Step 12: the class-sized buffers, raw scores starting at the initial scores.
Result<void> class_buffers(const ClassRows& r, std::span<const double> init, ClassState& s) {
  const std::size_t K = r.K;
  VOSTREL_CHECK(try_resize(s.raw, K, "multiclass raw columns"));
  // The initial score is narrowed to float just as assemble_class_models does for f0, so training
  // starts from the very value the model stores.
  for (std::size_t c = 0; c < K; ++c) VOSTREL_CHECK(try_resize(s.raw[c], r.n, "multiclass raw column", static_cast<float>(init[c])));
  VOSTREL_CHECK(try_resize(s.trees, K, "multiclass tree lists"));
  VOSTREL_CHECK(try_resize(s.gh, K, "multiclass gradients"));
  VOSTREL_CHECK(try_resize(s.ceilings, K, "multiclass gain ceilings"));
  VOSTREL_CHECK(try_resize(s.cuts, K, "multiclass realized cuts"));
  for (RealizedCuts& c : s.cuts) c = init_realized_cuts(r.n_axes);
  VOSTREL_CHECK(try_resize(s.scratch, K, "multiclass growth storage"));
  return {};
}

// A class's growth storage that is sized by rows, made here on the calling
// thread: the class trees grow as pool tasks, and a buffer made in one would
// stay in that worker's allocator arena. Reserved pages take no memory until
// a pass writes them. `refits`: the class trees grow on a row sample and
// their leaves are refit over the training rows.
Result<void> reserve_class_storage(GrowScratch& g, std::size_t n_rows, std::size_t n_sample, bool quantized,
                                   bool refits) {
  // Rounds up to whole chunks and keeps at least one: with chunks of 4 rows, 9 rows need 3 chunks
  // and 0 rows still get 1. n_sample is the full training count, an upper bound for any sample
  // drawn from those rows.
  const std::size_t n_chunks = std::max<std::size_t>((n_sample + kHistChunkRows - 1) / kHistChunkRows, 1);
  VOSTREL_CHECK(try_resize(g.leaf_map, n_rows, "leaf assignment", std::uint8_t{0}));
  VOSTREL_CHECK(try_reserve(g.leaf_counts, n_chunks * hist_fold::kLeafIds, "subtraction counts"));
  VOSTREL_CHECK(try_reserve(g.level.grouped, n_sample, "histogram leaf rows"));
  // One entry more than the leaf ids in each chunk, so every leaf has both a start and an end.
  VOSTREL_CHECK(try_reserve(g.level.bounds, n_chunks * (hist_fold::kLeafIds + 1), "histogram leaf rows"));
  if (quantized) {
    VOSTREL_CHECK(try_reserve(g.quant.g, n_rows, "quantized gradients"));
    VOSTREL_CHECK(try_reserve(g.quant.h, n_rows, "quantized hessians"));
  }
  if (refits) VOSTREL_CHECK(try_reserve(g.refit_map, n_rows, "refit leaf map"));
  return {};
}

// The fixed parts of the growth settings, one copy per class with its own cuts.
Result<void> class_grow_params(const BoostConfig& config, const FitInputs& inputs, const ClassRows& r,
                               ClassState& s) {
  // Builds one set of settings and copies it to every class; only the two pointers differ between
  // the copies. class_buffers must have run, since the pointers are taken into cuts and scratch.
  GrowParams base = fit_grow_params(config, inputs, r.signs);
  base.max_delta_step = config.max_delta_step ? std::optional<double>(static_cast<double>(*config.max_delta_step))
                                              : std::nullopt;
  base.hessian_weighted_smoothing = false;
  VOSTREL_CHECK(try_resize(s.params, r.K, "multiclass growth settings", base));
  for (std::size_t c = 0; c < r.K; ++c) {
    s.params[c].realized_cuts = &s.cuts[c];
    s.params[c].scratch = &s.scratch[c];
    s.params[c].gh_only_levels = true;
    VOSTREL_CHECK(reserve_class_storage(s.scratch[c], r.n, r.train.size(), base.hist_precision == 1,
                                        config.mvs.has_value()));
  }
  const std::optional<std::uint64_t> k = mvs_sample_size(config.mvs, r.train.size());
  // The size depends only on the setting and the number of training rows, both fixed for the fit,
  // so one store serves every round.
  if (k && r.K > 0 && ascending(r.train)) s.samples = VOSTREL_TRY(SampleStore::make(r.n, r.train.size(), *k, r.K));
  // The smaller children of a level hold at most half its rows.
  const std::size_t at_once = std::min(r.K, parallel::current_num_threads());
  return s.row_lists.make(std::max<std::size_t>(at_once, 1), r.train.size() / 2 + 1);
}

// Early stopping on the summed softmax deviance: the best round and each
// class's tree count then.
struct ClassEarlyStop {
  std::vector<double> dev_scratch;
  std::vector<double> eval_history;
  // The deviance to beat, on the scale multiclass_deviance returns; eval_history holds twice that
  // value.
  double best = 0.0;
  std::uint32_t best_round = 0;
  // Kept per class because a class can go without a tree in a round: after 10 kept rounds one
  // class may have 10 trees and another 7.
  std::vector<std::uint64_t> best_counts;
  std::uint32_t kept_rounds = 0;
};

// Step 13: the early-stopping state from the initial raw scores.
Result<void> class_early_stop_start(const ClassRows& r, const ClassState& s, ClassEarlyStop& es) {
  // The counts start at zero and the first deviance is that of the initial scores alone. If no
  // round improves on it, every class is cut back to no trees.
  VOSTREL_CHECK(try_resize(es.best_counts, r.K, "multiclass best counts", std::uint64_t{0}));
  if (r.has_es) es.best = VOSTREL_TRY(multiclass_deviance(s.raw, r.cls, r.w, *r.es_rows, es.dev_scratch));
  return {};
}

// What every round reads.
struct ClassRound {
  // These references and views point at the caller's data and at locals of
  // boost_rounds_multiclass, so the frame is valid only during that call.
  const BoostConfig& config;
  const BinnedMatrix& design;
  const FitInputs& inputs;
  const ClassRows& rows;
  std::uint32_t n_classes = 0;
  ColumnViews columns;
  std::optional<std::span<const float>> grow_weights;
};

// Steps 1-7 of round t: the learning rate, the axis sample, the gradients, the
// shared row sample, every class's tree grown and added. Answers whether any
// class found a split.
Result<bool> grow_class_trees(const ClassRound& f, ClassState& s, std::uint32_t t) {
  const BoostConfig& config = f.config;
  const ClassRows& r = f.rows;
  const std::size_t K = r.K;
  // 1.
  const double lr = static_cast<double>(config.learning_rate) /
                    (1.0 + static_cast<double>(config.learning_rate_decay) * static_cast<double>(t));
  // The rate falls with the round: 0.1 with a decay of 0.05 gives 0.1 / (1 + 0.05 * 20) = 0.05 at
  // t = 20, and the full 0.1 at t = 0.
  for (GrowParams& p : s.params) {
    p.learning_rate = lr;
    p.round = t;
  }
  // 2-4.
  const std::vector<std::uint32_t> offered = axis_subsample(r.axes, config.colsample_bytree, f.inputs.seed, t);
  // All gradients are computed before any class's raw scores change. Softmax ties the classes
  // together, so updating one class first would give the others gradients from a different state.
  VOSTREL_CHECK(profile_scope("mc_grad", [&]() { return multiclass_grad_hess(s.raw, r.cls, r.w, f.n_classes, s.gh); }));
  // 5.
  MvsResult mvs;
  std::vector<float> own_pairs;
  std::optional<ClassPairs> reweighted;
  std::span<const std::uint32_t> sample;
  if (s.samples) {
    SampleStore::Drawn drawn = VOSTREL_TRY(s.samples->draw(s.gh, f.inputs.seed, t, r.train));
    sample = drawn.rows;
    reweighted = drawn.pairs;
  } else {
    mvs = VOSTREL_TRY(multiclass_mvs_sample(config.mvs, s.gh, f.inputs.seed, t, r.train));
    // When every row is kept there are no weights. reweighted then stays empty, so the trees grow
    // on the plain gradients and skip the refit.
    if (mvs.weights) {
      VOSTREL_CHECK(try_resize(own_pairs, 2 * K * r.n, "multiclass reweighted gradients"));
      reweighted = VOSTREL_TRY(multiclass_reweight(s.gh, mvs.rows, *mvs.weights, own_pairs));
    }
    sample = mvs.rows;
  }
  // 6.
  std::vector<ClassGrowth> grown = VOSTREL_TRY(profile_scope("mc_grow", [&]() {
    return multiclass_grow_parallel(f.design, s.gh, reweighted, sample, r.train, offered, s.ceilings, s.params,
                                    config.interaction_gain_hurdle_mode, f.grow_weights, s.row_lists);
  }));
  // 7. Cuts are recorded from the trees before they move into the lists.
  for (std::size_t c = 0; c < K; ++c) {
    if (grown[c].grown) VOSTREL_CHECK(record_realized_cuts(s.cuts[c], f.design.provenance, grown[c].grown->tree));
  }
  const std::vector<bool> added = VOSTREL_TRY(profile_scope("mc_update_raw", [&]() {
    return multiclass_update_raw_parallel(grown, s.raw, f.columns, sample, r.train, r.es_rows, s.trees, s.ceilings);
  }));
  // The leaf maps return to the scratch only now, because the raw update still reads them. The
  // next round's trees borrow them again.
  for (std::size_t c = 0; c < K; ++c) {
    if (grown[c].grown) s.scratch[c].leaf_map = std::move(grown[c].grown->leaf_of_row);
  }
  // One class with a tree is enough for the round to count; the fit stops for lack of splits only
  // when every class came back empty.
  return !std::none_of(added.begin(), added.end(), [](bool b) { return b; });
}

// Steps 11-13 after t rounds: the held-out deviance into the history, the best
// round moved or the patience checked. Answers true when the patience ran out.
Result<bool> class_early_stop_step(const BoostConfig& config, const ClassRows& r, const ClassState& s,
                                   ClassEarlyStop& es, std::uint32_t t) {
  // t counts the finished rounds, so the round just trained has index t - 1. It must be at least
  // 1, or that subtraction would wrap.
  const std::size_t K = r.K;
  const double dev = VOSTREL_TRY(profile_scope(
      "mc_earlystop_eval", [&]() { return multiclass_deviance(s.raw, r.cls, r.w, *r.es_rows, es.dev_scratch); }));
  VOSTREL_CHECK(try_reserve(es.eval_history, es.eval_history.size() + 1, "eval deviance history"));
  es.eval_history.push_back(2.0 * dev);
  // The gain must exceed a fraction of the best value: with a min_delta of 0.01 and a best of 100,
  // 98.9 is an improvement and 99.5 is not. Small gains do not move the best value, so they can
  // add up until together they pass the bar.
  if (dev < (1.0 - config.early_stopping_min_delta) * es.best) {
    es.best = dev;
    es.best_round = t - 1;
    es.kept_rounds = t;
    if (es.best_counts.size() < K) return fail(internal_error("multiclass best_counts class escaped"));
    // Taken while the lists end with this round's trees, so cutting to these sizes later restores
    // this exact state.
    for (std::size_t c = 0; c < K; ++c) es.best_counts[c] = s.trees[c].size();
    return false;
  }
  const std::uint64_t patience =
      early_stop_patience(config.early_stopping_rounds, config.early_stopping_adaptive, es.best_round);
  // With t = 8 and best_round = 2, 7 - 2 = 5 rounds have passed without improvement, which stops
  // the fit at a patience of 5 or less.
  const std::uint64_t since = t - 1 >= es.best_round ? std::uint64_t{t - 1 - es.best_round} : 0;
  return since >= patience;
}

// The tail's model assembly: one identity-link model per class from its
// initial score and trees, each with the same stop record.
Result<MultiClassFit> assemble_class_models(const BinnedMatrix& design, const ClassRows& r,
                                            std::span<const double> init, ClassState& s, const ClassEarlyStop& es,
                                            std::uint32_t t, StopReason reason,
                                            std::span<const std::string> class_labels,
                                            std::span<const CatEncoder> cat_encoders) {
  const std::size_t K = r.K;
  MultiClassFit out;
  // The standard containers and copies below report lack of memory by throwing; the catch turns
  // that into the error result used elsewhere here.
  try {
    out.model.classes.reserve(K);
    out.class_fit_reports.reserve(K);
    out.class_fit_categorical_bins.resize(K);
    for (std::size_t c = 0; c < K; ++c) {
      if (c >= init.size()) return fail(internal_error("multiclass f0 class escaped"));
      Model m;
      m.f0 = static_cast<float>(init[c]);
      // Moves the trees out, so the class lists in the state are empty afterwards. Any cutting
      // back or counting of trees has to come before this call.
      m.trees = std::move(s.trees[c]);
      m.grids = design.grids;
      m.provenance = design.provenance;
      m.link = Link::Identity;
      m.mode = ExactnessMode{};
      m.schema.feature_names = default_feature_names(r.n_axes);
      m.schema.feature_kinds.reserve(design.provenance.size());
      for (const AxisProvenance& p : design.provenance) m.schema.feature_kinds.push_back(p.kind);
      m.schema.cat_encoders.encoders.assign(cat_encoders.begin(), cat_encoders.end());
      m.schema.class_labels = std::nullopt;
      m.schema.objective = ObjectiveTag{Link::Identity, Loss::Softmax, std::nullopt};
      m.correction = std::nullopt;
      // The version is worked out from the model's contents, so it comes after the other fields
      // are set and before validate sees the model.
      m.schema_version = required_schema_version(m);
      VOSTREL_CHECK(validate(m));
      StopRecord stop;
      stop.eval_deviance_history = es.eval_history;
      // The two counts differ after early stopping: a fit that ran 8 rounds and was best after 3
      // records 3 kept and 8 trained.
      stop.trees_kept = es.kept_rounds;
      stop.rounds_trained = t;
      stop.reason = reason;
      out.model.classes.push_back(std::move(m));
      out.class_fit_reports.push_back(std::vector<StopRecord>{std::move(stop)});
    }
    // The labels belong to the combined model; each class model leaves its own class_labels empty.
    out.model.class_labels.assign(class_labels.begin(), class_labels.end());
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed("multiclass model assembly"));
  }
  return out;
}

}  // namespace

// Runs a whole fit for one booster. An error at any step returns at once, and no partly trained
// model is handed out.
Result<MultiClassFit> boost_rounds_multiclass(const BoostConfig& config, const BinnedMatrix& design,
                                              std::span<const float> y, std::uint32_t n_classes,
                                              std::span<const std::string> class_labels, const FitInputs& inputs,
                                              std::span<const CatEncoder> cat_encoders) {
  // 1-10. Checks, sizes, labels, weights, axes and the split.
  ClassRows rows;
  VOSTREL_CHECK(class_rows(config, design, y, n_classes, class_labels, inputs, rows));
  const std::size_t K = rows.K;
  // 11.
  const std::vector<double> init = VOSTREL_TRY(class_init_scores(rows, n_classes));
  // 12.
  ClassState state;
  VOSTREL_CHECK(class_buffers(rows, init, state));
  // 13.
  ClassEarlyStop es;
  // Needs the raw scores at their initial values, so it follows class_buffers and precedes the
  // first round.
  VOSTREL_CHECK(class_early_stop_start(rows, state, es));
  VOSTREL_CHECK(class_grow_params(config, inputs, rows, state));
  // The design does not change during the fit, so a single check serves every class and round. It
  // is stored after class_grow_params, which creates the settings it is written to.
  const bool codes_checked = codes_below_bins(BinnedView(design).design());
  for (GrowParams& p : state.params) p.codes_checked = codes_checked;

  std::vector<std::span<const std::uint8_t>> col_views;
  VOSTREL_CHECK(try_reserve(col_views, rows.n_axes, "design column"));
  for (std::size_t a = 0; a < rows.n_axes; ++a) col_views.emplace_back(design.columns[a]);
  // Growth gets weights only when the caller supplied some, while the gradients and the deviance
  // read rows.w in either case.
  const std::optional<std::span<const float>> grow_weights =
      inputs.weight ? std::optional<std::span<const float>>(rows.w) : std::nullopt;
  const ClassRound frame{config, design, inputs, rows, n_classes, ColumnViews(col_views), grow_weights};

  std::uint32_t t = 0;
  StopReason reason = StopReason::MaxTrees;
  while (t < config.n_trees) {
    // Asked once before each round, so an interrupt seen here ends the fit between rounds and not
    // with some classes updated.
    VOSTREL_CHECK(parallel::check_interrupt());
    // 1-7.
    const bool any_added = VOSTREL_TRY(grow_class_trees(frame, state, t));
    // 8-10.
    if (!any_added) {
      reason = StopReason::NoSplit;
      break;
    }
    ++t;
    if (!rows.has_es) {
      // Without held-out rows nothing is cut back, so every trained round is kept.
      es.kept_rounds = t;
      continue;
    }
    // 11-13.
    if (VOSTREL_TRY(class_early_stop_step(config, rows, state, es, t))) {
      reason = StopReason::EarlyStopping;
      break;
    }
  }

  // No sample is read after the loop, so the row storage is released before the models are built
  // and need memory of their own.
  state.samples.reset();
  // Tail: cut back to the best round, then the models.
  if (profile_enabled()) {
    write_stderr_line(str_cat("[mc-es] trained_rounds=", state.trees[0].size(), " best_round=",
                              static_cast<std::uint64_t>(es.best_round) + 1, " kept_rounds=", es.best_counts[0]));
  }
  if (rows.has_es) {
    if (es.best_counts.size() < K) return fail(internal_error("multiclass best_counts read escaped"));
    // Each class is cut to its own count: with best counts of 10 and 7, lists of 15 and 11 trees
    // lose 5 and 4. A class that gained no tree since the best round is left alone.
    for (std::size_t c = 0; c < K; ++c) {
      if (state.trees[c].size() > es.best_counts[c]) state.trees[c].resize(static_cast<std::size_t>(es.best_counts[c]));
    }
  }
  MultiClassFit out =
      VOSTREL_TRY(assemble_class_models(design, rows, init, state, es, t, reason, class_labels, cat_encoders));
  // The combined model gets its version and its check once all class models are in place; each of
  // those was already checked on its own.
  out.model.schema_version = required_schema_version(out.model);
  VOSTREL_CHECK(validate(out.model));
  print_fit_profile();
  return out;
}

}  // namespace vostrel
