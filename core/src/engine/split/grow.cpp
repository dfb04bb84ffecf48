#include "engine/split/grow.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "engine/hist/binned_view.hpp"
#include "engine/hist/fold.hpp"
#include "engine/hist/level.hpp"
#include "engine/hist/quant.hpp"
#include "engine/mod/model.hpp"
#include "engine/profile/profile.hpp"
#include "engine/split/partition.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"
#include "util/small_vector.hpp"

namespace vostrel {
namespace {

constexpr std::uint8_t kMinGrowDepth = 3;

std::atomic<bool> g_bound_on{true};
std::atomic<std::size_t> g_bound_skipped{0};
std::atomic<std::size_t> g_bound_counted{0};

void note_bounded(bool skipped) {
  (skipped ? g_bound_skipped : g_bound_counted).fetch_add(1, std::memory_order_relaxed);
}

bool contains(const FeatureSet& s, FeatureId f) { return std::find(s.begin(), s.end(), f) != s.end(); }

// The chosen level: its split, the histograms and the candidates they cover.
// A stand-in (`bound`) holds cells subtracted from a record that is not the
// level's parent, other floats than the counted ones, and in `split.score`
// an upper bound of the best score the counted cells could give.
struct LevelResult {
  SplitCandidate split;
  LevelHistogram hist;
  std::vector<std::uint32_t> candidates;
  bool bound = false;
};

// A stand-in's source: a record of the level before that covers the
// candidates, and each cell's largest distance from the counted cells.
struct BoundFrom {
  const LevelResult* from = nullptr;
  double err_g = 0.0;
  double err_h = 0.0;
};

// The growth state every level reads.
struct GrowState {
  std::vector<Split> splits;
  std::vector<MonotoneSign> signs;
  SmallVector<double, 8> gains;
  FeatureSet used_raw;
  SmallVector<std::uint32_t, 8> used_axes;
  std::optional<LevelResult> parent;
  // When the level before chose a feature already used: its new-feature
  // set's record (counted, or a stand-in), which covers this level's new
  // features and stands in for them where it can.
  std::optional<LevelResult> other;
};

struct GrowInputs {
  const HistDesign& design;
  std::span<const FeatureId> axis_raw;
  std::span<const float> g;
  std::span<const float> h;
  std::span<const float> weights;
  std::span<const std::uint32_t> rows;
  const GrowParams& params;
  const QuantGradHess* quant;
};

Result<std::optional<LevelResult>> grow_level(const GrowInputs& in, std::uint64_t k,
                                              std::vector<std::uint32_t> candidates,
                                              std::span<const std::uint8_t> leaf_of_row, const GrowState& st,
                                              Hurdle hurdle, std::optional<SiblingRows>& siblings,
                                              hist_fold::ScanShare& share, const ChunkLeafCounts* counts,
                                              std::optional<ReadyRoot>* ready = nullptr,
                                              const BoundFrom* bound = nullptr) {
  if (candidates.empty()) return std::optional<LevelResult>{};
  const GrowParams& p = in.params;
  std::vector<std::uint64_t> data_bins(candidates.size(), 0);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::uint32_t a = candidates[i];
    if (a < in.design.n_bins.size() && in.design.n_bins[a] >= 1) data_bins[i] = in.design.n_bins[a] - 1u;
  }
  std::optional<std::vector<std::pair<double, double>>> prior;
  if (p.budget_prior) {
    std::vector<std::uint32_t> used(st.used_axes.begin(), st.used_axes.end());
    prior = VOSTREL_TRY(budget_prior_candidates(in.design, in.axis_raw, candidates, used, p));
  }
  std::optional<std::vector<BinSet256>> realized;
  if (p.max_depth >= 4 && p.realized_cuts != nullptr) {
    realized.emplace();
    for (std::uint32_t a : candidates) {
      if (a >= in.axis_raw.size()) return fail(internal_error("realized-bin axis provenance"));
      const std::uint32_t r = in.axis_raw[a].value;
      realized->push_back(r < p.realized_cuts->per_raw.size() ? p.realized_cuts->per_raw[r] : BinSet256{});
    }
  }
  const SplitParams sp = split_params(p);
  const HistRows rows_in{in.g, in.h, in.weights, in.rows, leaf_of_row, 1, wsum_from_counts(p)};
  LevelBuild lb{k, candidates, std::nullopt, p.sibling_subtraction, in.quant, p.hist_precision == 1, &siblings, &share};
  if (p.scratch != nullptr) lb.spare_rows = &p.scratch->sibling_rows;
  if (st.parent) lb.parent = ParentLevel{&st.parent->hist, st.parent->candidates};
  lb.counts = counts;
  lb.gh_only = p.gh_only_levels && !split_reads_counts(sp);
  std::optional<std::span<const std::pair<double, double>>> prior_view;
  if (prior) prior_view = std::span<const std::pair<double, double>>(*prior);
  std::optional<std::span<const BinSet256>> realized_view;
  if (realized) realized_view = std::span<const BinSet256>(*realized);
  LevelHistogram hist;
  if (bound != nullptr) {
    lb.parent = ParentLevel{&bound->from->hist, bound->from->candidates};
    hist = VOSTREL_TRY(
        profile_scope("grow.hist_build", [&] { return build_level_histograms(in.design, rows_in, lb); }));
    SplitCandidate c;
    c.score = profile_scope("grow.split_find", [&] {
      return best_score_bound(hist, candidates, data_bins, sp, k, prior_view, realized_view,
                              bound->err_g, bound->err_h);
    });
    return std::optional<LevelResult>(LevelResult{c, std::move(hist), std::move(candidates), true});
  }
  if (k == 0 && ready != nullptr && *ready && p.hist_precision != 1 && (*ready)->axes == candidates) {
    hist = std::move((*ready)->hist);
    ready->reset();
  } else {
    hist = VOSTREL_TRY(
        profile_scope("grow.hist_build", [&] { return build_level_histograms(in.design, rows_in, lb); }));
  }

  std::optional<MonotoneContext> mono;
  if (p.monotone) {
    mono.emplace();
    mono->level_signs = st.signs;
    mono->splits = st.splits;
    for (std::uint32_t a : candidates)
      mono->candidate_signs.push_back(a < p.monotone->size() ? (*p.monotone)[a] : MonotoneSign::NoSign);
    mono->level = k;
    mono->learning_rate = p.learning_rate;
    mono->l1_leaf = p.l1_leaf;
    mono->max_delta_step = p.max_delta_step;
  }
  auto best = VOSTREL_TRY(profile_scope("grow.split_find", [&] {
    return find_best_split(hist, candidates, data_bins, sp, k, hurdle, mono ? &*mono : nullptr, prior_view,
                           realized_view);
  }));
  if (!best) return std::optional<LevelResult>{};
  return std::optional<LevelResult>(LevelResult{*best, std::move(hist), std::move(candidates)});
}

// Axes of at most 2 bins split only if some row is missing and some is not.
bool axis_splittable(const HistDesign& design, std::uint32_t a) {
  bool ok = design.n_bins[a] > 2;
  if (!ok && a < design.columns.size()) {
    bool zero = false, other = false;
    for (std::uint8_t b : design.columns[a]) {
      zero = zero || b == 0;
      other = other || b != 0;
      if (zero && other) break;
    }
    ok = zero && other;
  }
  return ok;
}

// The offered axes of raw features not yet used that the interaction groups
// admit beside the used ones.
template <class Splittable>
std::vector<std::uint32_t> new_feature_candidates(const HistDesign& design, std::span<const FeatureId> axis_raw,
                                                  std::span<const std::uint32_t> offered_axes, const GrowParams& p,
                                                  const FeatureSet& used_raw, Splittable&& is_splittable) {
  std::vector<std::uint32_t> cand;
  for (std::size_t i = 0; i < offered_axes.size(); ++i) {
    const std::uint32_t a = offered_axes[i];
    if (!(a < axis_raw.size() && a < design.n_bins.size()) || !is_splittable(i)) continue;
    const FeatureId r = axis_raw[a];
    if (contains(used_raw, r)) continue;
    if (p.interaction_groups) {
      bool admitted = false;
      for (const FeatureSet& grp : *p.interaction_groups) {
        bool all = contains(grp, r);
        for (FeatureId u : used_raw) all = all && contains(grp, u);
        if (all) {
          admitted = true;
          break;
        }
      }
      if (!admitted) continue;
    }
    cand.push_back(a);
  }
  return cand;
}

}  // namespace

bool wsum_from_counts(const GrowParams& p) { return p.unit_weights || !split_reads_counts(split_params(p)); }

std::vector<std::uint32_t> root_candidates(const HistDesign& design, std::span<const FeatureId> axis_raw,
                                           std::span<const std::uint32_t> offered_axes, const GrowParams& p) {
  if (std::min<std::size_t>(p.max_interaction_order, 8) == 0) return {};
  return new_feature_candidates(design, axis_raw, offered_axes, p, FeatureSet{},
                                [&](std::size_t i) { return axis_splittable(design, offered_axes[i]); });
}

Hurdle interaction_hurdle(const GrowParams& p, std::span<const double> gains, std::size_t n_used_raw, std::uint64_t k,
                          HurdleReference ref) {
  const double hf = p.interaction_gain_hurdle;
  if (k == 0 || !(hf > 0.0) || gains.empty()) return {};
  const double g1 = gains[0];
  if (!ref.adaptive) return Hurdle{true, hf * g1};
  const std::size_t t = n_used_raw;
  if (t < 1) return {};
  const double r = (ref.reference_gain && std::isfinite(*ref.reference_gain) && *ref.reference_gain > 0.0)
                       ? *ref.reference_gain
                       : g1;
  double s = 1.0;
  if (r > 0.0 && std::isfinite(g1)) s = 0.75 * std::sqrt(std::min(std::max(g1 / r, 0.0), 1.0)) + 0.25;
  const double A = std::ldexp(1.0, static_cast<int>(t) - 1) * hf * s * g1;
  const double g_last = gains.back();
  if (t == 1 || !(std::isfinite(g_last) && g_last > 0.0)) return Hurdle{true, A};
  const double other = hf * s * g_last;
  const double m = std::isnan(A) || std::isnan(other) ? NAN : std::max(A, other);
  return Hurdle{true, std::isnan(m) ? A : m};
}

SplitParams split_params(const GrowParams& p) {
  SplitParams s;
  s.lambda = p.lambda;
  s.l1_leaf = p.l1_leaf;
  s.max_delta_step = p.max_delta_step;
  s.learning_rate = p.learning_rate;
  s.min_split_gain = p.min_split_gain;
  s.random_strength = p.random_strength;
  s.seed = p.seed;
  s.round = p.round;
  s.min_data_in_leaf = p.credibility.min_data_in_leaf;
  s.min_sum_hessian_in_leaf = p.credibility.min_sum_hessian_in_leaf;
  s.min_weight_sum_in_leaf = p.credibility.min_weight_sum_in_leaf;
  s.max_depth = p.max_depth;
  return s;
}

LeafParams leaf_params(const GrowParams& p) {
  LeafParams l;
  l.lambda = p.lambda;
  l.l1_leaf = p.l1_leaf;
  l.learning_rate = p.learning_rate;
  l.max_delta_step = p.max_delta_step;
  if (p.monotone) l.monotone = std::span<const MonotoneSign>(*p.monotone);
  l.path_smooth = p.credibility.path_smooth;
  l.hessian_weighted_smoothing = p.hessian_weighted_smoothing;
  return l;
}

Result<std::vector<std::pair<double, double>>> budget_prior_candidates(const HistDesign& design,
                                                                      std::span<const FeatureId> axis_raw,
                                                                      std::span<const std::uint32_t> candidates,
                                                                      std::span<const std::uint32_t> used_axes,
                                                                      const GrowParams& p) {
  const bool use_realized = p.realized_cuts != nullptr && p.max_depth >= 4;
  std::vector<std::pair<double, double>> out;
  out.reserve(candidates.size());
  for (std::uint32_t a : candidates) {
    if (a >= axis_raw.size()) return fail(internal_error("budget-prior candidate axis provenance"));
    const FeatureId rc = axis_raw[a];
    FeatureSet seen;
    std::uint64_t total = 1, others = 1;
    std::optional<std::uint64_t> c_cand;
    auto visit = [&](std::uint32_t ax) -> Result<void> {
      if (ax >= axis_raw.size()) return fail(internal_error("budget-prior axis provenance"));
      const FeatureId r = axis_raw[ax];
      if (contains(seen, r)) return {};
      seen.push_back(r);
      std::uint64_t c = 0;
      if (use_realized) {
        c = (r.value < p.realized_cuts->per_raw.size() ? p.realized_cuts->per_raw[r.value].size() : 0) + 2;
      } else {
        if (ax >= design.n_bins.size()) return fail(internal_error("budget-prior axis grid"));
        c = design.n_bins[ax];
      }
      if (__builtin_mul_overflow(total, c, &total))
        return fail(internal_error("budget-prior projected cell count overflowed u64"));
      if (r == rc && !c_cand) {
        c_cand = c;
      } else if (__builtin_mul_overflow(others, c, &others)) {
        return fail(internal_error("budget-prior projected cell count overflowed u64"));
      }
      return {};
    };
    for (std::uint32_t ax : used_axes) VOSTREL_CHECK(visit(ax));
    VOSTREL_CHECK(visit(a));
    const std::size_t o = seen.size();
    std::uint64_t E = p.table_budget_cells;
    if (o >= 4 && p.table_budget_order_shrink > 1.0) {
      const double e = static_cast<double>(p.table_budget_cells) /
                       std::pow(p.table_budget_order_shrink, static_cast<double>(o - 3));
      E = e >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(e);
      E = std::max<std::uint64_t>(E, 1);
    }
    const double beta = p.table_budget_beta;
    const double w1 = total > E ? std::pow(static_cast<double>(E) / static_cast<double>(total), beta) : 1.0;
    double w2 = w1;
    if (p.max_depth > 3) {
      if (!c_cand) return fail(internal_error("budget-prior candidate raw"));
      std::uint64_t total2 = 0;
      if (__builtin_mul_overflow(others, *c_cand + 1, &total2))
        return fail(internal_error("budget-prior projected cell count overflowed u64"));
      w2 = total2 > E ? std::pow(static_cast<double>(E) / static_cast<double>(total2), beta) : 1.0;
    }
    out.emplace_back(w1, w2);
  }
  return out;
}

Result<ObliviousTree> assemble_grown_tree(std::vector<Split> splits, std::vector<float> leaves,
                                          std::span<const FeatureId> axis_raw) {
  const std::size_t d = splits.size();
  if (d < 1 || d > kMaxTreeDepth) return fail(CoreError::invariant_violated(Invariant::FeatureBudget));
  FeatureSet raws;
  for (const Split& s : splits) {
    if (s.axis >= axis_raw.size())
      return fail(internal_error(str_cat("split axis ", s.axis, " absent from provenance")));
    if (!contains(raws, axis_raw[s.axis]) && raws.size() < 8) raws.push_back(axis_raw[s.axis]);
  }
  if (raws.size() < 1 || raws.size() > d) return fail(CoreError::invariant_violated(Invariant::FeatureBudget));
  const std::size_t need = leaf_slots(static_cast<std::uint32_t>(d));
  if (leaves.size() != need)
    return fail(CoreError::shape_mismatch(
        str_cat("tree at depth ", d, " needs ", need, " leaf slots, got ", leaves.size())));
  return ObliviousTree{std::move(splits), std::move(leaves), static_cast<std::uint8_t>(d)};
}

// What a growth keeps from level to level.
struct TreeGrowth::State {
  HistDesign design;
  std::span<const FeatureId> axis_raw;
  std::span<const float> g;
  std::span<const float> h;
  std::span<const std::uint32_t> rows;
  std::span<const std::uint32_t> offered_axes;
  const GrowParams& p;
  HurdleReference hurdle_ref;
  std::optional<std::span<const float>> weights;
  std::optional<ReadyRoot> root;
  std::vector<std::uint8_t> leaf_of_row;
  std::optional<QuantGradHess> quant;
  std::optional<GrowInputs> in;
  std::vector<std::int8_t> splittable;
  std::size_t order = 0;
  GrowState st;
  // What each partition hands the pass after it: the next level's leaf counts,
  // or after the last level the rows grouped by leaf for the leaf sums.
  ChunkLeafCounts next_counts;
  bool counts_fresh = false;
  hist_fold::PassBufferSlot leaf_slot;
  std::optional<LeafGrouping> grouping;
  std::uint64_t k = 0;
  bool done = false;

  State(const HistDesign& design_, std::span<const FeatureId> axis_raw_, std::span<const float> g_,
        std::span<const float> h_, std::span<const std::uint32_t> rows_, std::span<const std::uint32_t> offered_,
        const GrowParams& p_, HurdleReference ref_, std::optional<std::span<const float>> weights_,
        std::vector<std::uint8_t> spare_map, std::optional<ReadyRoot> root_)
      : design(design_), axis_raw(axis_raw_), g(g_), h(h_), rows(rows_), offered_axes(offered_), p(p_),
        hurdle_ref(ref_), weights(weights_), root(std::move(root_)), leaf_of_row(std::move(spare_map)),
        leaf_slot(p_.scratch != nullptr ? &p_.scratch->level : nullptr) {
    design.codes_checked = design.codes_checked || p_.codes_checked;
    if (p_.scratch != nullptr) next_counts.counts = std::move(p_.scratch->leaf_counts);
  }
  // On every way out the pairs' and counts' storage goes back to the fit for
  // the next tree, and so does a leaf map no grown tree took.
  ~State() {
    if (p.scratch == nullptr) return;
    if (quant) p.scratch->quant = std::move(*quant);
    p.scratch->leaf_counts = std::move(next_counts.counts);
    if (leaf_of_row.capacity() != 0) p.scratch->leaf_map = std::move(leaf_of_row);
  }

  bool is_splittable(std::size_t i) {
    if (splittable[i] < 0) splittable[i] = axis_splittable(design, offered_axes[i]) ? 1 : 0;
    return splittable[i] == 1;
  }

  // Whether this level's new features can be stood in for: full precision
  // with subtraction, a record of the level before that covers them, a
  // parent that does not (else they are subtracted anyway).
  bool can_bound(std::span<const std::uint32_t> cand) const {
    if (!g_bound_on.load(std::memory_order_relaxed)) return false;
    if (p.hist_precision == 1 || !p.sibling_subtraction || k == 0 || !st.other || !st.parent) return false;
    auto covers = [&](const LevelResult& r) {
      for (std::uint32_t a : cand)
        if (std::find(r.candidates.begin(), r.candidates.end(), a) == r.candidates.end()) return false;
      return true;
    };
    return covers(*st.other) && !covers(*st.parent);
  }

  // Each cell of a record at level j lies within (j + 1) (gamma_n + 2u) of
  // the exact sum, in units of the sum of |g| (|h|) over the rows: a count
  // of n terms in any order within gamma_n, a subtraction adding its
  // operands' errors and one rounding. So a stand-in at level k and the
  // counted cells lie within (k + 3) 2 (n + 1) u of each other (gamma_n <=
  // 2 n u); one more level is kept in hand.
  BoundFrom bound_from() {
    if (!abs_sums) {
      // Chunk by chunk on the pool, the chunks' sums added in chunk order: the
      // same at every width, and any order's rounding is covered below.
      const auto parts = parallel::map_chunks(rows.size(), kHistChunkRows, [&](std::size_t lo, std::size_t hi) {
        double cg = 0.0, ch = 0.0;
        for (std::uint32_t r : rows.subspan(lo, hi - lo)) {
          if (r < g.size()) cg += std::fabs(static_cast<double>(g[r]));
          if (r < h.size()) ch += std::fabs(static_cast<double>(h[r]));
        }
        return std::pair<double, double>(cg, ch);
      });
      double ag = 0.0, ah = 0.0;
      for (const auto& [cg, ch] : parts) {
        ag += cg;
        ah += ch;
      }
      // The sums' own rounding, upward.
      const double n = static_cast<double>(rows.size());
      const double up = 1.0 + 2.0 * (n + 1.0) * 0x1p-53;
      abs_sums = std::pair<double, double>(ag * up, ah * up);
    }
    const double n = static_cast<double>(rows.size());
    const double scale = (static_cast<double>(k) + 4.0) * 2.0 * (n + 1.0) * 0x1p-53;
    // The floor covers the absolute rounding of results that underflow.
    return BoundFrom{&*st.other, scale * abs_sums->first + 1e-300, scale * abs_sums->second + 1e-300};
  }
  std::optional<std::pair<double, double>> abs_sums;
};

TreeGrowth::TreeGrowth(const HistDesign& design, std::span<const FeatureId> axis_raw, std::span<const float> g,
                       std::span<const float> h, std::span<const std::uint32_t> rows,
                       std::span<const std::uint32_t> offered_axes, const GrowParams& params,
                       HurdleReference hurdle_ref, std::optional<std::span<const float>> weights,
                       std::vector<std::uint8_t> spare_map, std::optional<ReadyRoot> root)
    : s_(std::make_unique<State>(design, axis_raw, g, h, rows, offered_axes, params, hurdle_ref, weights,
                                 std::move(spare_map), std::move(root))) {}

TreeGrowth::~TreeGrowth() = default;

bool TreeGrowth::done() const { return s_->done; }

Result<void> TreeGrowth::start() {
  State& s = *s_;
  const GrowParams& p = s.p;
  // Refilling reused storage costs less than faulting in fresh pages.
  s.leaf_of_row.clear();
  VOSTREL_CHECK(try_resize(s.leaf_of_row, s.design.n_rows, "leaf assignment", std::uint8_t{0}));
  GrowScratch* const scratch = p.scratch;
  if (p.hist_precision == 1)
    s.quant = VOSTREL_TRY(quantize_grad_hess(s.g, s.h, p.seed, p.round,
                                             scratch != nullptr ? std::move(scratch->quant) : QuantGradHess{}));
  if (p.max_depth < kMinGrowDepth || p.max_depth > kMaxTreeDepth)
    return fail(CoreError::invalid_config(
        str_cat("max_depth must be in ", kMinGrowDepth, "..=", kMaxTreeDepth, ", got ", p.max_depth)));
  s.order = std::min<std::size_t>(p.max_interaction_order, 8);
  s.in.emplace(GrowInputs{s.design, s.axis_raw, s.g, s.h, s.weights.value_or(std::span<const float>{}), s.rows, p,
                          s.quant ? &*s.quant : nullptr});
  s.splittable.assign(s.offered_axes.size(), -1);
  s.done = p.max_depth == 0;
  return {};
}

Result<void> TreeGrowth::step(std::size_t alongside) {
  State& s = *s_;
  if (s.done) return {};
  const GrowParams& p = s.p;
  const HistDesign& design = s.design;
  const std::span<const FeatureId> axis_raw = s.axis_raw;
  const std::span<const std::uint32_t> offered_axes = s.offered_axes;
  GrowState& st = s.st;
  const std::uint64_t k = s.k;
  GrowScratch* const scratch = p.scratch;
  auto in_range = [&](std::uint32_t a) { return a < axis_raw.size() && a < design.n_bins.size(); };
  auto is_splittable = [&](std::size_t i) { return s.is_splittable(i); };
  // A level is a step of the fit: an interrupted one grows no further. A
  // softmax round grows a tree per class, each a few tenths of a second on a
  // million rows.
  VOSTREL_CHECK(parallel::check_interrupt());
  const ChunkLeafCounts* counts = s.counts_fresh ? &s.next_counts : nullptr;
  const std::size_t t = st.used_raw.size();
  const Hurdle hurdle =
      interaction_hurdle(p, std::span<const double>(st.gains.data(), st.gains.size()), t, k, s.hurdle_ref);
  std::optional<LevelResult> A, B;
  // Both candidate sets of the level count the same smaller children, and
  // group them by leaf once.
  std::optional<SiblingRows> siblings;
  hist_fold::ScanShare share(scratch != nullptr ? &scratch->level : nullptr, alongside);
  std::vector<std::uint32_t> cand_a;
  if (t < s.order) cand_a = new_feature_candidates(design, axis_raw, offered_axes, p, st.used_raw, is_splittable);
  if (t > 0) {
    std::vector<std::uint32_t> cand;
    for (std::size_t i = 0; i < offered_axes.size(); ++i) {
      const std::uint32_t a = offered_axes[i];
      if (!in_range(a) || !is_splittable(i)) continue;
      if (contains(st.used_raw, axis_raw[a])) cand.push_back(a);
    }
    if (!cand.empty())
      B = VOSTREL_TRY(grow_level(*s.in, k, std::move(cand), s.leaf_of_row, st, Hurdle{}, siblings, share, counts));
  }
  // After a split on a used feature the new features are not in the parent,
  // so their cells are counted over every row. Subtracted from the record
  // of the level before, they bound the score the counted cells could give:
  // where that bound cannot pass the used features' best, the new features
  // would lose anyway and their rows are not counted.
  if (!cand_a.empty() && B && s.can_bound(cand_a)) {
    const BoundFrom from = s.bound_from();
    std::optional<LevelResult> stand_in = VOSTREL_TRY(
        grow_level(*s.in, k, cand_a, s.leaf_of_row, st, hurdle, siblings, share, counts, nullptr, &from));
    if (stand_in && stand_in->split.score <= B->split.score) {
      note_bounded(true);
      A = std::move(stand_in);
      cand_a.clear();
    } else {
      note_bounded(false);
    }
  }
  if (!cand_a.empty())
    A = VOSTREL_TRY(
        grow_level(*s.in, k, std::move(cand_a), s.leaf_of_row, st, hurdle, siblings, share, counts, &s.root));
  if (scratch != nullptr && siblings) scratch->sibling_rows = std::move(siblings->rows);
  std::optional<LevelResult> chosen;
  st.other.reset();
  if (A && B) {
    // A stand-in's score bounds the counted one, which would not pass B's.
    if (!A->bound && A->split.score > B->split.score) {
      chosen = std::move(A);
    } else {
      chosen = std::move(B);
      st.other = std::move(A);
    }
  } else if (A && !A->bound) {
    chosen = std::move(A);
  } else if (B) {
    chosen = std::move(B);
  } else {
    s.done = true;
    return {};
  }
  if (k + 1 >= p.max_depth) st.other.reset();
  const SplitCandidate& c = chosen->split;
  st.gains.push_back(c.gain);
  const Split split{c.axis, c.bin_le, c.missing_left};
  st.splits.push_back(split);
  st.signs.push_back(p.monotone && c.axis < p.monotone->size() ? (*p.monotone)[c.axis] : MonotoneSign::NoSign);
  if (c.axis >= axis_raw.size()) return fail(internal_error("split axis provenance"));
  if (!contains(st.used_raw, axis_raw[c.axis])) st.used_raw.push_back(axis_raw[c.axis]);
  st.used_axes.push_back(c.axis);
  if (c.axis >= design.columns.size()) return fail(internal_error("split col"));
  const std::uint8_t bit = static_cast<std::uint8_t>(1u << k);
  PartitionFollow follow;
  s.counts_fresh = false;
  if (k + 1 < p.max_depth && p.sibling_subtraction) {
    s.next_counts.n_ids = std::min<std::size_t>(std::size_t{1} << (k + 1), hist_fold::kLeafIds);
    follow.counts = &s.next_counts;
  } else if (k + 1 == p.max_depth && leaf_sums_pooled(s.rows.size())) {
    s.grouping.emplace();
    s.grouping->buf = follow.group = VOSTREL_TRY(s.leaf_slot.get());
    s.grouping->n_ids = follow.group_ids = std::size_t{1} << (k + 1);
    follow.scan = &s.grouping->scan;
  }
  VOSTREL_CHECK(profile_scope("grow.partition", [&] {
    return partition_rows(design.columns[c.axis], split, bit, s.rows, s.leaf_of_row, follow);
  }));
  s.counts_fresh = follow.counts != nullptr;
  st.parent = std::move(chosen);
  s.k = k + 1;
  s.done = s.k >= p.max_depth;
  return {};
}

Result<std::optional<GrownTree>> TreeGrowth::finish() {
  State& s = *s_;
  GrowState& st = s.st;
  if (st.splits.empty()) return std::optional<GrownTree>{};
  st.parent.reset();
  const std::uint32_t d = static_cast<std::uint32_t>(st.splits.size());
  // A tree that stopped short of its depth has no grouping from its last
  // partition: the leaf sums group the rows themselves, in the fit's buffers
  // (sized for the rows on the fit's thread), not in buffers of their own
  // made on whichever pool thread finishes the tree.
  if (!s.grouping && s.p.scratch != nullptr) s.grouping.emplace(LeafGrouping{&s.p.scratch->level, {}, 0});
  std::vector<float> leaves = VOSTREL_TRY(profile_scope("grow.leaf_values", [&] {
    return leaf_pipeline(s.g, s.h, s.rows, s.leaf_of_row, st.splits, d, leaf_params(s.p),
                         s.grouping ? &*s.grouping : nullptr);
  }));
  if (st.gains.empty()) return fail(internal_error("grown tree missing first split gain"));
  const double first = st.gains[0];
  ObliviousTree tree = VOSTREL_TRY(assemble_grown_tree(std::move(st.splits), std::move(leaves), s.axis_raw));
  return std::optional<GrownTree>(GrownTree{std::move(tree), std::move(s.leaf_of_row), first});
}

Result<std::optional<GrownTree>> grow_tree(const HistDesign& design, std::span<const FeatureId> axis_raw,
                                           std::span<const float> g, std::span<const float> h,
                                           std::span<const std::uint32_t> rows,
                                           std::span<const std::uint32_t> offered_axes, const GrowParams& p,
                                           HurdleReference hurdle_ref,
                                           std::optional<std::span<const float>> weights,
                                           std::vector<std::uint8_t> spare_map, std::optional<ReadyRoot> root) {
  TreeGrowth growth(design, axis_raw, g, h, rows, offered_axes, p, hurdle_ref, weights, std::move(spare_map),
                    std::move(root));
  VOSTREL_CHECK(growth.start());
  while (!growth.done()) VOSTREL_CHECK(growth.step());
  return growth.finish();
}

Result<std::optional<GrownTree>> grow_tree(const BinnedMatrix& x, const GradHess& gh,
                                           std::span<const std::uint32_t> rows,
                                           std::span<const std::uint32_t> offered_axes, const GrowParams& params,
                                           HurdleReference hurdle_ref,
                                           std::optional<std::span<const float>> weights,
                                           std::optional<ReadyRoot> root) {
  const BinnedView view(x);
  const std::vector<FeatureId> raw = axis_raw_ids(x.provenance);
  return grow_tree(view.design(), raw, gh.g, gh.h, rows, offered_axes, params, hurdle_ref, weights, {},
                   std::move(root));
}

Result<void> refit_leaf_map(const BinnedMatrix& x, const GradHess& gh, std::span<const std::uint32_t> rows,
                            ObliviousTree& tree, const GrowParams& params) {
  const BinnedView view(x);
  GrowScratch* const scratch = params.scratch;
  return refit_leaf_map(view.design(), gh.g, gh.h, rows, tree, leaf_params(params),
                        scratch != nullptr ? &scratch->level : nullptr,
                        scratch != nullptr ? &scratch->refit_map : nullptr);
}

void level_bound_for_testing(bool on) { g_bound_on.store(on, std::memory_order_relaxed); }

LevelBoundCounts level_bound_counts_for_testing() {
  return LevelBoundCounts{g_bound_skipped.load(), g_bound_counted.load()};
}

}  // namespace vostrel
