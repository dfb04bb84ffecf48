/*
 * Improves the leaf values of an already grown tree by repeated Newton steps, each tried at full
 * length and then halved until the training deviance falls. The entry point turns the training
 * rows into a leaf index per row, then picks a route by loss: squared error works on per-leaf
 * quadratic sums, while the other losses first try a per-leaf coefficient form and fall back to
 * row-by-row evaluation. The routes differ in how they produce gradients and deviance, and hand
 * these as callbacks to one shared loop. That loop alone writes the tree's leaves, and tells the
 * route after an acceptance so that its buffers can follow. Row-indexed buffers come in two
 * layouts, by design row or by position in the row list, and the two must not be mixed.
 */
#include "engine/boost/sample_refine/leaf_refine.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/profile/profile.hpp"
#include "engine/split/leaf.hpp"
#include "loss/gamma.hpp"
#include "loss/poisson.hpp"
#include "loss/tweedie.hpp"
#include "parallel/parallel.hpp"
#include "scoring/tree_scorer.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

// The largest finite float, held as a double so that sums can be tested before they are narrowed.
constexpr double kF32Max = 3.4028234663852886e38;
// Compared with the step after learning rate, cap and smoothing, so it is an absolute change in a
// leaf value, not a relative one.
constexpr float kSignificantStep = 1e-7f;

// Callers test the double result before casting to float, because converting an out-of-range
// double to float is undefined in C++. NaN and both infinities fail the first test.
bool representable(double x) { return std::isfinite(x) && std::fabs(x) <= kF32Max; }

// What the shared step loop needs to know of a call.
struct StepSettings {
  std::uint32_t steps = 0;
  std::uint32_t backtracks = 0;
  // Leaf tables hold 256 entries; a larger count makes propose fail when it reaches index 256.
  std::uint32_t n_leaves = 0;
  // Divides the Hessian total in propose, so it must not be zero when smoothing is on. The early
  // return for an empty row list in refine_leaves guarantees that.
  std::size_t n_train = 0;
  // Borrowed and dereferenced without a null check, so it has to be set before the settings reach
  // a route or the loop.
  const GrowParams* params = nullptr;
  MonotoneView monotone;
  const LeafCounts256* counts = nullptr;  // present when path_smooth > 0
  // Message for a leaf index beyond the 256-entry tables; each route sets its own text, so an
  // error shows which one was running.
  const char* lookup_error = "";
};

// Steps of a proposal; false when none is significant.
Result<bool> propose(const StepSettings& s, const LeafGradSums& gs, std::array<float, 256>& step) {
  // The array is reused between rounds, so entries past n_leaves are reset here instead of keeping
  // old steps.
  step.fill(0.0f);
  const GrowParams& p = *s.params;
  const float smooth = p.credibility.path_smooth;
  double hbar = 0.0;
  if (smooth > 0.0f) {
    double sum = 0.0;
    const std::uint32_t m = std::min<std::uint32_t>(s.n_leaves, 256);
    for (std::uint32_t l = 0; l < m; ++l) sum += gs.h[l];
    // Mean Hessian per training row. Dividing a leaf's Hessian by it expresses that leaf's size as
    // an equivalent number of rows.
    hbar = sum / static_cast<double>(s.n_train);
  }
  bool any = false;
  for (std::uint32_t l = 0; l < s.n_leaves; ++l) {
    if (l >= 256) return fail(internal_error(s.lookup_error));
    float v = VOSTREL_TRY(leaf_newton_step(gs.g[l], gs.h[l], p.lambda, p.l1_leaf, p.max_delta_step, p.learning_rate));
    // Smoothing shrinks the step by n / (n + path_smooth), so small leaves move less. With a leaf
    // Hessian of 6, hbar 0.5 and path_smooth 4, n is 12 and the step keeps 12/16 = 0.75 of its
    // length. The plain row count is used when Hessian weighting is off or hbar is zero, negative
    // or not finite. The counts pointer must be set in either case, or no smoothing happens.
    if (smooth > 0.0f && s.counts != nullptr) {
      const double n = p.hessian_weighted_smoothing && hbar > 0.0 && std::isfinite(hbar)
                           ? gs.h[l] / hbar
                           : static_cast<double>((*s.counts)[l]);
      v = static_cast<float>(static_cast<double>(v) * n / (n + static_cast<double>(smooth)));
    }
    step[l] = v;
    // Judged after smoothing, so a step that smoothing has shrunk to almost nothing does not keep
    // the loop going.
    any = any || std::fabs(v) > kSignificantStep;
  }
  return any;
}

// The shared loop: grad(k) gives the leaf sums at the current table, eval(c)
// the float32-rounded deviance of candidate c, accept(c) updates the route's
// buffers. Ends at the step count, at a proposal without a significant step
// or at an exhausted line search.
template <class Grad, class Eval, class Accept>
Result<void> step_loop(const StepSettings& s, ObliviousTree& tree, double current, Grad&& grad, Eval&& eval,
                       Accept&& accept) {
  std::array<float, 256> step{};
  std::vector<float> cand;
  for (std::uint32_t k = 0; k < s.steps; ++k) {
    // Gradients must belong to the table now in the tree. This holds because a new round starts
    // only after an acceptance, and accept has by then brought the route's buffers up to date.
    const LeafGradSums gs = VOSTREL_TRY(grad(k));
    const bool any = VOSTREL_TRY(propose(s, gs, step));
    // Counts as success: the tree keeps the values accepted so far.
    if (!any) return {};
    bool accepted = false;
    // Each round starts again at the full step, whatever the previous one needed. Successive tries
    // use 1, 0.5, 0.25 and so on; with zero backtracks nothing is tried and the tree stays as it
    // is.
    float scale = 1.0f;
    for (std::uint32_t b = 0; b < s.backtracks; ++b) {
      VOSTREL_CHECK(try_resize(cand, tree.leaves.size(), "leaf refinement candidate"));
      // Every try starts from the accepted table, not from the previous candidate, which already
      // contains a longer step and the monotone clamp.
      std::copy(tree.leaves.begin(), tree.leaves.end(), cand.begin());
      // Spare slots are copied, not recomputed: 0 + (-0.0) would flip a sign
      // bit, and their values must survive bit for bit.
      const std::size_t m = std::min<std::size_t>(cand.size(), std::min<std::size_t>(s.n_leaves, 256));
      for (std::size_t i = 0; i < m; ++i) {
        const double x = static_cast<double>(step[i] * scale) + static_cast<double>(tree.leaves[i]);
        // An overflowing sum ends the refinement with an error; it is not treated as a failed try
        // and halved. The tree is untouched by this candidate.
        if (!representable(x)) {
          return fail(CoreError::invalid_input("leaf refinement value is not finite/representable"));
        }
        cand[i] = static_cast<float>(x);
      }
      // Clamping comes before evaluation, so the deviance that decides acceptance is that of the
      // very table that would be stored.
      VOSTREL_CHECK(clamp_monotone(cand, tree.splits, tree.depth, s.monotone));
      // Evaluation may overwrite a route's scratch buffers even when the candidate is then
      // rejected, so a route must not keep its only copy of the current gradients there.
      const float d = VOSTREL_TRY(profile_scope("refine.backtrack_eval", [&]() -> Result<float> { return eval(cand); }));
      // Both sides are float32-rounded values widened to double, so a gain too small to show in
      // float32 counts as no gain. A NaN deviance compares false and leads to another halving.
      if (static_cast<double>(d) < current) {
        // The tree is updated before accept runs, since accept is handed the tree's own leaves.
        std::copy(cand.begin(), cand.end(), tree.leaves.begin());
        current = static_cast<double>(d);
        VOSTREL_CHECK(accept(std::span<const float>(tree.leaves)));
        accepted = true;
        break;
      }
      scale = scale * 0.5f;
    }
    // With no acceptance the table and its gradients are unchanged, so another round would only
    // repeat the same candidates.
    if (!accepted) return {};
  }
  return {};
}

Result<LeafGradSums> from_bins(const BinGradHess& b) {
  LeafGradSums out;
  out.g = b.g;
  out.h = b.h;
  return out;
}

Result<void> squared_error_route(const BoostConfig& config, const Objective& objective, std::span<const float> y,
                                 std::span<const float> weight, std::span<const float> raw,
                                 std::span<const std::uint32_t> rows, std::span<const std::uint8_t> membership,
                                 StepSettings s, ObliviousTree& tree) {
  (void)config;
  // Per-leaf coefficients of a quadratic in the leaf value x. With d = raw - y, a row's loss
  // 0.5*w*(d + x)^2 expands to 0.5*w*d*d + w*d*x + 0.5*w*x*x, and Z, O and W sum these parts. For
  // raw 1, y 3, w 2 they are 4, -4 and 2; at x = 1 that gives 4 - 4 + 1 = 1, equal to
  // 0.5*2*(-1)^2. A candidate can therefore be scored without visiting the rows.
  LeafSums256 W{}, O{}, Z{};
  const std::size_t m = std::min(membership.size(), rows.size());
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint32_t r = rows[i];
    if (r >= weight.size()) return fail(internal_error("se refine weight row escaped"));
    if (r >= raw.size()) return fail(internal_error("se refine base row escaped"));
    if (r >= y.size()) return fail(internal_error("se refine y row escaped"));
    const std::uint8_t l = membership[i];
    const double d = static_cast<double>(raw[r]) - static_cast<double>(y[r]);
    const double w = static_cast<double>(weight[r]);
    // An 8-bit leaf index cannot pass the end of a 256-entry array, so no bounds check is needed.
    W[l] += w;
    O[l] += d * w;
    Z[l] += 0.5 * w * d * d;
  }
  // Indexed by design row like raw, because the gradient call reads it through rows. Training rows
  // hold raw plus their current leaf value; the others keep plain raw.
  std::vector<float> refined;
  VOSTREL_CHECK(try_reserve(refined, raw.size(), "leaf refinement raw copy"));
  refined.assign(raw.begin(), raw.end());
  VOSTREL_CHECK(scatter_leaf_raw(refined, raw, rows, membership, tree.leaves));
  // Rounds to float so that the starting value and the candidates are compared at the same
  // precision. A leaf missing from the given table counts as 0.
  auto dev = [&](std::span<const float> v) -> float {
    double sum = 0.0;
    for (std::uint32_t l = 0; l < s.n_leaves && l < 256; ++l) {
      const double x = l < v.size() ? static_cast<double>(v[l]) : 0.0;
      sum += Z[l] + O[l] * x + 0.5 * W[l] * x * x;
    }
    return static_cast<float>(sum);
  };
  const double current = profile_scope("refine.init_dev", [&]() { return static_cast<double>(dev(tree.leaves)); });
  // Declared at this level because the settings keep a pointer to it while the loop runs.
  LeafCounts256 counts{};
  if (s.params->credibility.path_smooth > 0.0f) {
    counts = VOSTREL_TRY(leaf_row_counts(membership, s.n_leaves));
    s.counts = &counts;
  }
  s.lookup_error = "se refine h lookup escaped";
  // Shared by the gradient calls of all rounds.
  GradHess scratch;
  // On acceptance the raw values are rebuilt from the untouched raw plus the new leaves. Adding to
  // refined instead would count the earlier leaf values twice.
  return step_loop(
      s, tree, current,
      [&](std::uint32_t) -> Result<LeafGradSums> {
        const BinGradHess b = VOSTREL_TRY(profile_scope("refine.grad_hess", [&]() {
          return objective.grad_hess_aggregate(y, refined, weight, rows, membership, scratch);
        }));
        return from_bins(b);
      },
      [&](std::span<const float> cand) -> Result<float> { return dev(cand); },
      [&](std::span<const float> leaves) -> Result<void> {
        return scatter_leaf_raw(refined, raw, rows, membership, leaves);
      });
}

Result<void> objective_route(const BoostConfig& config, const Objective& objective, std::span<const float> y,
                             std::span<const float> weight, std::span<const float> raw,
                             std::span<const std::uint32_t> rows, std::span<const std::uint8_t> membership,
                             StepSettings s, ObliviousTree& tree, std::optional<RefineRowTargets> row_targets) {
  // Storage behind the ty and tw views when the caller supplies no gathered targets; it must live
  // as long as they do. From here on, data is indexed by position in rows, not by design row.
  std::vector<float> gy, gw;
  std::span<const float> ty, tw;
  if (row_targets.has_value()) {
    ty = row_targets->y;
    tw = row_targets->weight;
  } else {
    gy = VOSTREL_TRY(gather_refine_rows(y, rows));
    gw = VOSTREL_TRY(gather_refine_rows(weight, rows));
    ty = gy;
    tw = gw;
  }
  const std::vector<float> base = VOSTREL_TRY(gather_refine_rows(raw, rows));
  const bool handled = VOSTREL_TRY(refine_leaf_coefficients(config, objective, ty, tw, base, membership,
                                                            s.monotone, tree, *s.params, s.n_leaves));
  // A false result means the tree was not changed, so the row-based path below starts from the
  // same leaves.
  if (handled) return {};

  std::vector<float> cand_raw;
  VOSTREL_CHECK(try_resize(cand_raw, base.size(), "leaf refinement candidate raw", 0.0f));
  VOSTREL_CHECK(fill_leaf_raw(cand_raw, base, membership, tree.leaves));
  // A holds the gradients at the accepted table, B those of the latest candidate. Keeping them
  // apart lets a rejected candidate leave A intact.
  GradHess A, B;
  // Fills A along with the starting deviance, which is why the first round needs no separate
  // gradient call for any loss.
  const float d0 = VOSTREL_TRY(profile_scope(
      "refine.init_dev", [&]() { return objective.grad_hess_and_deviance(ty, cand_raw, tw, A); }));
  LeafCounts256 counts{};
  if (s.params->credibility.path_smooth > 0.0f) {
    counts = VOSTREL_TRY(leaf_row_counts(membership, s.n_leaves));
    s.counts = &counts;
  }
  const Loss loss = objective.objective_tag().loss;
  // For these losses a candidate's gradients are computed together with its deviance, so
  // acceptance only has to swap B into A. The other losses compute the deviance alone and derive
  // gradients once a candidate has been accepted.
  const bool fused = loss == Loss::Logistic || loss == Loss::Poisson || loss == Loss::Tweedie;
  s.lookup_error = "leaf refinement g lookup escaped";
  // For losses outside the fused set, later rounds take gradients straight from cand_raw without
  // refilling it. That works because the last evaluation before a new round was the accepted
  // candidate's, so the buffer still holds its raw values.
  return step_loop(
      s, tree, static_cast<double>(d0),
      [&](std::uint32_t k) -> Result<LeafGradSums> {
        if (!fused && k > 0) {
          VOSTREL_CHECK(profile_scope("refine.grad_hess", [&]() { return objective.grad_hess(ty, cand_raw, tw, A); }));
        }
        return profile_scope("refine.aggregate", [&]() { return aggregate_leaf_grad_hess(membership, A); });
      },
      [&](std::span<const float> cand) -> Result<float> {
        VOSTREL_CHECK(fill_leaf_raw(cand_raw, base, membership, cand));
        if (fused) return objective.grad_hess_and_deviance(ty, cand_raw, tw, B);
        return objective.deviance(ty, cand_raw, tw);
      },
      [&](std::span<const float>) -> Result<void> {
        if (fused) std::swap(A, B);
        return {};
      });
}

Result<ClosedFormRecord> fold_range(const ObjectiveTag& tag, std::span<const float> y, std::span<const float> w,
                                    std::span<const float> b, std::span<const std::uint8_t> m) {
  // The Tweedie case dereferences rho, so the caller has to check that it is present;
  // refine_leaves_closed_form does so first.
  switch (tag.loss) {
    case Loss::Poisson: return ClosedFormRecord(VOSTREL_TRY(Poisson::closed_form_coeff(y, w, b, m)));
    case Loss::Gamma: return ClosedFormRecord(VOSTREL_TRY(Gamma::closed_form_coeff(y, w, b, m)));
    case Loss::Tweedie:
      return ClosedFormRecord(VOSTREL_TRY(Tweedie::closed_form_coeff(*tag.tweedie_rho, y, w, b, m)));
    default: break;
  }
  return fail(internal_error("closed-form fold reached for a loss without coefficients"));
}

}  // namespace

// Returns one leaf index per entry of rows, in list order. A supplied leaf_map is indexed by
// design row and merely looked up; without it each row is routed through the tree's splits on the
// binned columns.
Result<std::vector<std::uint8_t>> gather_leaf_membership(std::optional<std::span<const std::uint8_t>> leaf_map,
                                                         std::span<const std::uint32_t> rows,
                                                         std::uint32_t n_leaves, const ObliviousTree& tree,
                                                         const BinnedMatrix& binned) {
  std::vector<std::uint8_t> out;
  if (leaf_map.has_value()) {
    VOSTREL_CHECK(try_reserve(out, rows.size(), "leaf refinement membership gather"));
    for (std::uint32_t r : rows) {
      if (r >= leaf_map->size()) return fail(internal_error("leaf refinement precomputed membership row escaped"));
      const std::uint8_t l = (*leaf_map)[r];
      // Later code indexes tables sized by n_leaves, so an index from a map that does not fit this
      // tree is stopped here.
      if (l >= n_leaves) return fail(internal_error("leaf refinement precomputed membership escaped depth"));
      out.push_back(l);
    }
    return out;
  }
  // Views only; the column data stays in binned.
  std::vector<std::span<const std::uint8_t>> views;
  VOSTREL_CHECK(try_reserve(views, binned.columns.size(), "leaf refinement membership gather"));
  for (const auto& c : binned.columns) views.emplace_back(c);
  const SplitColumns cols = VOSTREL_TRY(gather_split_columns(tree.splits, views));
  VOSTREL_CHECK(try_reserve(out, rows.size(), "leaf refinement membership gather"));
  for (std::uint32_t r : rows) {
    const std::uint32_t l = VOSTREL_TRY(tree_leaf_index(tree.splits, cols, r));
    if (l >= n_leaves) return fail(internal_error("leaf refinement membership escaped depth"));
    // Guards the narrowing below: leaf 256 would otherwise wrap to 0 and be credited to the wrong
    // leaf.
    if (l > 255) return fail(internal_error("leaf refinement membership exceeded u8"));
    out.push_back(static_cast<std::uint8_t>(l));
  }
  return out;
}

// Element i of the result belongs to rows[i], so the output lines up with the membership list. A
// row listed twice is copied twice.
Result<std::vector<float>> gather_refine_rows(std::span<const float> source, std::span<const std::uint32_t> rows) {
  std::vector<float> out;
  VOSTREL_CHECK(try_reserve(out, rows.size(), "leaf refinement subset gather"));
  for (std::uint32_t r : rows) {
    if (r >= source.size()) return fail(internal_error("leaf refinement subset gather row escaped"));
    out.push_back(source[r]);
  }
  return out;
}

// Counts rows without regard to their weights. A leaf that no row reaches stays at 0, which makes
// count-based smoothing reduce its step to 0.
Result<LeafCounts256> leaf_row_counts(std::span<const std::uint8_t> membership, std::uint32_t n_leaves) {
  LeafCounts256 c{};
  for (std::uint8_t l : membership) {
    if (l >= n_leaves) {
      return fail(internal_error(
          str_cat("leaf membership ", static_cast<unsigned>(l), " outside 0..", n_leaves, " in leaf_row_counts")));
    }
    ++c[l];
  }
  return c;
}

// The growth's own leaf rule, so that a NaN gradient sum behaves identically
// in growth and refinement: under a step cap it becomes the lower cap.
Result<float> leaf_newton_step(double G, double H, double lambda, double l1_leaf,
                               std::optional<double> max_delta_step, double learning_rate) {
  // The learning rate comes before the cap in this call, the reverse of this function's own
  // parameter order.
  const double d = newton_leaf_value(G, H, lambda, l1_leaf, learning_rate, max_delta_step);
  if (!representable(d)) return fail(CoreError::invalid_input("leaf refinement step is not finite/representable"));
  return static_cast<float>(d);
}

// Sets out to base plus leaf value for the listed rows only, with out and base both indexed by
// design row. Since it always starts from base, repeating the call with new leaves replaces the
// old contribution. If it fails partway, rows already handled keep their new values.
Result<void> scatter_leaf_raw(std::span<float> out, std::span<const float> base, std::span<const std::uint32_t> rows,
                              std::span<const std::uint8_t> membership, std::span<const float> leaves) {
  const std::size_t m = std::min(rows.size(), membership.size());
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint32_t r = rows[i];
    if (r >= base.size()) return fail(internal_error("leaf refinement base_raw row escaped"));
    const std::uint8_t l = membership[i];
    if (l >= leaves.size()) return fail(internal_error("leaf refinement membership leaf escaped"));
    const double x = static_cast<double>(leaves[l]) + static_cast<double>(base[r]);
    if (!representable(x)) return fail(CoreError::invalid_input("leaf refinement raw is not finite/representable"));
    if (r >= out.size()) return fail(internal_error("leaf refinement out row escaped"));
    out[r] = static_cast<float>(x);
  }
  return {};
}

// Counterpart of scatter_leaf_raw for data in list order: position i of out, base and membership
// is the same row. The three lengths must match, and every element of out is overwritten on
// success, so its former content does not matter.
Result<void> fill_leaf_raw(std::span<float> out, std::span<const float> base, std::span<const std::uint8_t> membership,
                           std::span<const float> leaves) {
  if (out.size() != base.size() || base.size() != membership.size()) {
    return fail(internal_error("leaf refinement contiguous fill length mismatch"));
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t l = membership[i];
    if (l >= leaves.size()) return fail(internal_error("leaf refinement membership leaf escaped"));
    const double x = static_cast<double>(leaves[l]) + static_cast<double>(base[i]);
    if (!representable(x)) return fail(CoreError::invalid_input("leaf refinement raw is not finite/representable"));
    out[i] = static_cast<float>(x);
  }
  return {};
}

// Sums in double, in row order, so that many float terms lose little precision. The gradient
// arrays may be longer than membership but not shorter.
Result<LeafGradSums> aggregate_leaf_grad_hess(std::span<const std::uint8_t> membership, const GradHess& gh) {
  LeafGradSums s;
  for (std::size_t i = 0; i < membership.size(); ++i) {
    const std::uint8_t l = membership[i];
    if (i >= gh.g.size()) return fail(internal_error("leaf refinement gradient row escaped"));
    s.g[l] += static_cast<double>(gh.g[i]);
    if (i >= gh.h.size()) return fail(internal_error("leaf refinement hessian row escaped"));
    s.h[l] += static_cast<double>(gh.h[i]);
  }
  return s;
}

Result<ClosedFormRecord> refine_leaves_closed_form(const ObjectiveTag& tag, std::span<const float> y,
                                                   std::span<const float> weight, std::span<const float> base,
                                                   std::span<const std::uint8_t> membership) {
  if (tag.loss == Loss::Tweedie && !tag.tweedie_rho.has_value()) {
    return fail(internal_error("tweedie closed refine reached without rho"));
  }
  if (tag.loss != Loss::Tweedie) {
    if (y.size() != weight.size() || y.size() != base.size() || y.size() != membership.size()) {
      return fail(internal_error("closed-form coeff length mismatch"));
    }
  }
  const std::size_t n = y.size();
  // Small inputs take a single call; larger ones are folded in chunks whose partial sums are then
  // added.
  if (n < kClosedFormParallelRows) return fold_range(tag, y, weight, base, membership);
  // Taking a subspan past the end is undefined, and Tweedie input skipped the length check above,
  // so lengths are tested again before cutting chunks.
  if (weight.size() < n || base.size() < n || membership.size() < n) {
    return fail(internal_error("closed-form coeff length mismatch"));
  }
  auto parts = VOSTREL_TRY(parallel::chunked_collect(n, kLossChunkRows, [&](std::size_t lo, std::size_t hi) {
    return fold_range(tag, y.subspan(lo, hi - lo), weight.subspan(lo, hi - lo), base.subspan(lo, hi - lo),
                      membership.subspan(lo, hi - lo));
  }));
  // The total starts from a fresh record, so its exponents are set from rho after the sums are
  // added. A rho of 1.5 gives -0.5 and 0.5.
  if (tag.loss == Loss::Tweedie) {
    TweedieClosedFormCoeffs acc;
    for (const ClosedFormRecord& p : parts) add_coeffs(acc, std::get<TweedieClosedFormCoeffs>(p));
    const double rho = static_cast<double>(*tag.tweedie_rho);
    acc.low_power = 1.0 - rho;
    acc.high_power = 2.0 - rho;
    return ClosedFormRecord(acc);
  }
  ClosedFormCoeffs acc;
  for (const ClosedFormRecord& p : parts) add_coeffs(acc, std::get<ClosedFormCoeffs>(p));
  return ClosedFormRecord(acc);
}

// Once the coefficients are folded, a candidate's deviance depends on the leaf values alone and
// needs no pass over the rows. The decision to decline is made before the loop starts, so the tree
// is still unchanged when false is returned.
Result<bool> refine_leaf_coefficients(const BoostConfig& config, const Objective& objective,
                                      std::span<const float> y, std::span<const float> weight,
                                      std::span<const float> base, std::span<const std::uint8_t> membership,
                                      MonotoneView monotone, ObliviousTree& tree, const GrowParams& params,
                                      std::uint32_t n_leaves) {
  const ObjectiveTag tag = objective.objective_tag();
  const bool log_loss = tag.loss == Loss::Poisson || tag.loss == Loss::Gamma ||
                        (tag.loss == Loss::Tweedie && tag.tweedie_rho.has_value());
  // The step cap is required because the range estimate below relies on it to limit how far a leaf
  // can travel.
  if (!log_loss || !params.max_delta_step.has_value()) return false;
  float largest = 0.0f;
  const std::size_t m = std::min<std::size_t>(tree.leaves.size(), n_leaves);
  for (std::size_t i = 0; i < m; ++i) {
    const float a = std::fabs(tree.leaves[i]);
    if (a > largest) largest = a;  // NaN never compares above
  }
  // Folded before the range test because that test needs the largest absolute base value from the
  // record.
  const ClosedFormRecord coeffs = VOSTREL_TRY(profile_scope(
      "refine.coeff_fold", [&]() { return refine_leaves_closed_form(tag, y, weight, base, membership); }));
  double w_total = 0.0;
  float max_base = 0.0f;
  std::visit(
      [&](const auto& c) {
        w_total = c.weight_total;
        max_base = c.max_abs_base;
      },
      coeffs);
  // Written as a negation so that a NaN total is rejected as well as zero. It precedes the range
  // test, so such input is an error even where this route would have declined.
  if (!(w_total > 0.0)) {
    const char* name = tag.loss == Loss::Poisson ? "poisson" : (tag.loss == Loss::Gamma ? "gamma" : "tweedie");
    return fail(CoreError::invalid_input(str_cat(name, " deviance: all-zero weights")));
  }
  // Upper estimate of the absolute raw value during refinement: largest base, plus largest leaf,
  // plus the capped, learning-rate-scaled step times the number of steps. Base 2, leaf 1, cap 0.7,
  // rate 0.1 and 10 steps give 2 + 1 + 0.7 = 3.7, well under the limit of 30 that keeps the
  // exponentials moderate.
  const double bound =
      static_cast<double>(max_base) +
      (static_cast<double>(largest) + std::fabs(*params.max_delta_step) *
                                          (std::fabs(params.learning_rate) * static_cast<double>(config.leaf_refine_steps)));
  if (bound > 30.0) return false;

  // With this on, gradients too come from the coefficients and the per-row buffer is not needed.
  // Tweedie is excluded because its record is a different variant type, and the std::get in the
  // gradient callback would throw.
  const bool tier2 = config.refine_closed_form_tier2 && (tag.loss == Loss::Poisson || tag.loss == Loss::Gamma);
  std::vector<float> row_raw;
  if (!tier2) VOSTREL_CHECK(try_resize(row_raw, base.size(), "leaf refinement closed-form raw", 0.0f));
  const double current = profile_scope("refine.init_dev", [&]() {
    return static_cast<double>(closed_form_deviance(coeffs, tree.leaves, n_leaves));
  });
  StepSettings s;
  s.steps = config.leaf_refine_steps;
  s.backtracks = config.leaf_refine_backtracks;
  s.n_leaves = n_leaves;
  s.n_train = membership.size();
  s.params = &params;
  s.monotone = monotone;
  s.lookup_error = "leaf refinement h lookup escaped";
  LeafCounts256 counts{};
  if (params.credibility.path_smooth > 0.0f) {
    counts = VOSTREL_TRY(leaf_row_counts(membership, n_leaves));
    s.counts = &counts;
  }
  GradHess gh;
  // The accept callback has nothing to do, since both ways of getting gradients read the leaves
  // from the tree afresh in each round.
  VOSTREL_CHECK(step_loop(
      s, tree, current,
      [&](std::uint32_t) -> Result<LeafGradSums> {
        if (tier2) {
          const ClosedFormCoeffs& c = std::get<ClosedFormCoeffs>(coeffs);
          LeafGradSums out;
          for (std::uint32_t l = 0; l < n_leaves; ++l) {
            if (l >= tree.leaves.size()) return fail(internal_error("closed-form leaf value escaped"));
            if (l >= 256) return fail(internal_error("closed-form g leaf escaped"));
            // Hessian and gradient of one leaf from its two coefficients. With scale 1, exp_coeff
            // 4, lin_coeff 6 and leaf value 0, e is 1, h is 2 and g is 2 - 3 = -1.
            const double e = std::exp(c.scale * static_cast<double>(tree.leaves[l]));
            out.h[l] = 0.5 * c.exp_coeff[l] * e;
            out.g[l] = c.scale * out.h[l] - 0.5 * c.lin_coeff[l];
          }
          return out;
        }
        VOSTREL_CHECK(fill_leaf_raw(row_raw, base, membership, tree.leaves));
        VOSTREL_CHECK(profile_scope("refine.grad_hess", [&]() { return objective.grad_hess(y, row_raw, weight, gh); }));
        return profile_scope("refine.aggregate", [&]() { return aggregate_leaf_grad_hess(membership, gh); });
      },
      [&](std::span<const float> cand) -> Result<float> { return closed_form_deviance(coeffs, cand, n_leaves); },
      [&](std::span<const float>) -> Result<void> { return {}; }));
  // Also true when no candidate was accepted, so the caller does not run the row-based path on
  // top.
  return true;
}

Result<void> refine_leaves(const BoostConfig& config, const Objective& objective, std::span<const float> y,
                           std::span<const float> weight, std::span<const float> raw, const BinnedMatrix& binned,
                           std::span<const std::uint32_t> rows, MonotoneView monotone, ObliviousTree& tree,
                           const GrowParams& params, std::optional<std::span<const std::uint8_t>> leaf_map,
                           std::optional<RefineRowTargets> row_targets) {
  // Nothing to refine is a success, and this comes before the shape checks.
  if (rows.empty() || config.leaf_refine_steps == 0) return {};
  if (raw.size() != binned.n_rows) {
    return fail(CoreError::shape_mismatch(
        str_cat("leaf refinement base_raw len ", raw.size(), " != n_rows ", binned.n_rows)));
  }
  // Checked before the shift, which turns the depth into the leaf count: depth 3 gives 8 leaves.
  if (tree.depth < 1 || tree.depth > kMaxTreeDepth) {
    return fail(internal_error(str_cat("leaf refinement tree depth ", static_cast<unsigned>(tree.depth))));
  }
  const std::uint32_t n_leaves = 1u << tree.depth;
  // Computed once for the whole refinement, which is enough because only leaf values change and no
  // row can move to another leaf.
  const std::vector<std::uint8_t> membership = VOSTREL_TRY(profile_scope(
      "refine.members", [&]() { return gather_leaf_membership(leaf_map, rows, n_leaves, tree, binned); }));
  StepSettings s;
  s.steps = config.leaf_refine_steps;
  s.backtracks = config.leaf_refine_backtracks;
  s.n_leaves = n_leaves;
  s.n_train = rows.size();
  s.params = &params;
  s.monotone = monotone;
  // This route reads targets by design row, so the list-ordered row_targets are passed only to the
  // other one.
  if (objective.objective_tag().loss == Loss::SquaredError) {
    return squared_error_route(config, objective, y, weight, raw, rows, membership, s, tree);
  }
  return objective_route(config, objective, y, weight, raw, rows, membership, s, tree, row_targets);
}

}  // namespace vostrel
