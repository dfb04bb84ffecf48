/*
 * Corrects the main effects and pairs of a pruned table bank with one Newton step and keeps the
 * result only if held-out rows do not get worse. Gradients at the retained scores become weighted
 * least-squares targets, a cell refit turns them into correction tables, and those are purified,
 * scored and added to the retained scores. A fixed hash of the row index splits the rows, so the
 * refit targets and the deviance check agree on which are held out without passing a mask. Scoring
 * uses the training-time categorical bins where the fit recorded them.
 */
#include "prune/rebalance.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "cell_refit/cell_refit.hpp"
#include "error/format.hpp"
#include "explain/bank_arith.hpp"
#include "explain/bank_scoring.hpp"
#include "explain/reweight.hpp"
#include "prune/reanchor.hpp"
#include "util/alloc.hpp"

namespace vostrel {

namespace {

// Base penalty, power, pilot and final sweeps, tolerance, fit-row cap, coarse width.
const CellRefitSpec kRebalanceRefit{4000.0, 2.0, 30, 100, 0.0001, 1000000, 24};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

float offset_at(std::optional<std::span<const float>> offset, std::size_t i) {
  return offset && i < offset->size() ? (*offset)[i] : 0.0f;
}

Result<std::vector<double>> scores_over(const TableBank& bank, const Model& model, const BinnedMatrix& design) {
  std::vector<double> out;
  VOSTREL_CHECK(try_resize(out, design.n_rows, "rebalance scores", 0.0));
  VOSTREL_CHECK(score_bank_into(bank, model.schema.cat_encoders.encoders, design, out));
  return out;
}

}  // namespace

// Absent and empty bins differ: absent bins are an error if the model has a CategoricalTS axis,
// while an empty list means the design can be used as it is.
Result<std::optional<BinnedMatrix>> score_fit_rows(const Model& model, const BinnedMatrix& design, FitBins fit_bins) {
  if (!fit_bins) {
    for (const AxisProvenance& p : model.provenance)
      if (p.kind.tag == AxisKind::Tag::CategoricalTS)
        return fail(CoreError::invalid_input(
            "scoring the fit rows needs their training-time categorical bins, which only a fresh fit carries (a "
            "loaded model has none)"));
    return std::nullopt;
  }
  if (fit_bins->empty()) return std::nullopt;
  // The caller's design stays untouched because rebalance_bank still purifies over it after
  // scoring on the copy.
  BinnedMatrix copy = design;
  for (const FitCategoricalBins& b : *fit_bins) {
    if (b.bins.size() != design.n_rows)
      return fail(CoreError::shape_mismatch(str_cat("the fit rows' training-time bins cover ", b.bins.size(),
                                                    " rows but the design has ", design.n_rows,
                                                    ": score the fit design itself")));
    if (b.axis >= copy.columns.size())
      return fail(internal_error(str_cat("training-time bins name axis ", b.axis, ", outside the design")));
    copy.columns[b.axis] = b.bins;
  }
  return copy;
}

// Maps features to design axes through provenance. If axes 0 to 3 come from raw features 0, 1, 1
// and 2, the kept pair {0, 2} becomes axes {0, 3}, while {0, 1} is excluded because feature 1 has
// two axes.
RefitSupports refit_supports(std::span<const AxisProvenance> provenance, std::span<const FeatureSet> kept) {
  struct Axes {
    std::uint32_t count = 0;
    std::uint32_t first = 0;
  };
  std::map<std::uint32_t, Axes> by_raw;
  for (std::size_t a = 0; a < provenance.size(); ++a) {
    Axes& e = by_raw[provenance[a].raw];
    // The post-increment makes the test true only for the feature's first axis, so later axes
    // raise the count but leave `first` alone.
    if (e.count++ == 0) e.first = static_cast<std::uint32_t>(a);
  }
  RefitSupports out;
  for (const FeatureSet& u : kept) {
    if (u.size() >= 3) continue;
    std::vector<std::uint32_t> axes;
    bool single = true;
    for (const FeatureId id : u) {
      const auto it = by_raw.find(id.value);
      if (it == by_raw.end() || it->second.count != 1) {
        single = false;
        break;
      }
      axes.push_back(it->second.first);
    }
    if (!single) {
      out.excluded.push_back(u);
      continue;
    }
    // Axes follow the design's order, which need not match the order of feature ids, so the
    // ascending order has to be restored here.
    std::sort(axes.begin(), axes.end());
    out.refit.push_back(std::move(axes));
  }
  return out;
}

// The quadratic loss g*d + h*d*d/2 is lowest at d = -g/h, so a least-squares fit to that target
// with weight h takes the Newton step. For g = 0.5 and h = 0.25 the target is -2 with weight 0.25.
Result<NewtonTargets> newton_targets(const GradHess& gh, std::size_t n, std::string_view targets_label,
                                     std::string_view weights_label) {
  NewtonTargets out;
  VOSTREL_CHECK(try_resize(out.target, n, targets_label, 0.0));
  VOSTREL_CHECK(try_resize(out.weight, n, weights_label, 0.0));
  for (std::size_t i = 0; i < n && i < gh.g.size() && i < gh.h.size(); ++i) {
    if (is_heldout_row(i)) continue;
    const double h = static_cast<double>(gh.h[i]);
    // NaN compares false with everything, so it needs its own test to reach the floor; the floor
    // also keeps the division below from dividing by zero.
    const double hc = std::isnan(h) || h < 1e-12 ? 1e-12 : h;
    out.target[i] = -static_cast<double>(gh.g[i]) / hc;
    out.weight[i] = hc;
  }
  return out;
}

// Packs the listed rows into dense arrays for the objective. The result is a total, so two calls
// compare fairly only over the same rows and weights.
Result<double> heldout_deviance(std::span<const double> raw, std::span<const std::uint64_t> rows,
                                std::span<const float> y, std::span<const float> w,
                                std::optional<std::span<const float>> offset, const Objective& objective) {
  std::vector<float> ys, ws, rs;
  VOSTREL_CHECK(try_reserve(ys, rows.size(), "held-out rows"));
  VOSTREL_CHECK(try_reserve(ws, rows.size(), "held-out rows"));
  VOSTREL_CHECK(try_reserve(rs, rows.size(), "held-out rows"));
  for (const std::uint64_t r : rows) {
    if (r >= raw.size() || r >= y.size() || r >= w.size())
      return fail(internal_error(str_cat("held-out row ", r, " outside the rows")));
    ys.push_back(y[r]);
    ws.push_back(w[r]);
    rs.push_back(round_to_f32(raw[r]) + offset_at(offset, r));
  }
  const float total = VOSTREL_TRY(objective.deviance(ys, rs, ws));
  return static_cast<double>(total);
}

Result<Rebalanced> rebalance_bank(const Model& model, const BinnedMatrix& design, const Objective& objective,
                                  std::span<const FeatureSet> kept, const TableBank& retained,
                                  std::span<const double> scores, const RebalanceInputs& in) {
  const auto start = std::chrono::steady_clock::now();
  RefitSupports supports = refit_supports(model.provenance, kept);
  // Starts from a copy of the retained bank, so each early return hands back that bank unchanged
  // with `adopted` false.
  Rebalanced out{retained, RebalanceReport{}};
  out.report.excluded = std::move(supports.excluded);
  const auto total_line = [&] {
    if (in.profile) std::fprintf(stderr, "[prune] rebalance TOTAL %.2fs\n", seconds_since(start));
  };
  if (supports.refit.empty()) {
    total_line();
    return out;
  }
  out.report.supports = supports.refit.size();
  const bool slice_line = std::getenv("VOSTREL_PROFILE") != nullptr;
  const std::optional<std::vector<float>> mass = exposure_measure_weights(in.measure, in.w, in.offset);

  const std::optional<BinnedMatrix> fit_design = VOSTREL_TRY(score_fit_rows(model, design, in.fit_bins));
  const BinnedMatrix& f = fit_design ? *fit_design : design;
  std::vector<double> rescored;
  // The scores passed in were taken over the design as given; once training-time bins replace
  // columns, the retained bank must be scored again to match the rows being refit.
  if (fit_design) rescored = VOSTREL_TRY(scores_over(retained, model, f));
  const std::span<const double> s = fit_design ? std::span<const double>(rescored) : scores;

  const auto t0 = std::chrono::steady_clock::now();
  const std::size_t n = design.n_rows;
  std::vector<std::uint64_t> heldout;
  // The hash holds out 19/128 of the rows, about 14.8%, so a sixth leaves some headroom.
  VOSTREL_CHECK(try_reserve(heldout, n / 6 + 1, "held-out rows"));
  std::vector<float> base;
  VOSTREL_CHECK(try_resize(base, n, "rebalance base raw", 0.0f));
  for (std::size_t i = 0; i < n; ++i) {
    if (is_heldout_row(i)) heldout.push_back(i);
    base[i] = (i < s.size() ? round_to_f32(s[i]) : 0.0f) + offset_at(in.offset, i);
  }
  GradHess gh;
  // Gradients are taken at the retained scores plus offsets, so the refit learns only what the
  // retained bank still misses.
  VOSTREL_CHECK(objective.grad_hess(in.y, base, in.w, gh));
  const NewtonTargets step = VOSTREL_TRY(newton_targets(gh, n, "rebalance targets", "rebalance weights"));
  const CorrectionBank corrections =
      VOSTREL_TRY(cell_refit(model, f.columns, step.target, step.weight, supports.refit, kRebalanceRefit));
  const std::optional<std::span<const float>> mass_view =
      mass ? std::optional<std::span<const float>>(*mass) : std::nullopt;
  // Purification runs over the design as given, with the exposure masses when the measure uses
  // them, whereas the scoring below uses the fit-row design.
  const TableBank delta =
      VOSTREL_TRY(purify_bank_under_measure(model, design, in.measure, mass_view, corrections.tables));
  std::vector<double> combined = VOSTREL_TRY(scores_over(delta, model, f));
  const std::size_t m = std::min(combined.size(), s.size());
  combined.resize(m);
  // Scores add across banks, so the sum stands for the merged bank without building it before the
  // check has passed.
  for (std::size_t i = 0; i < m; ++i) combined[i] += s[i];
  double shift2 = 0.0;
  if (in.reanchored) {
    // The corrections can move the predicted total, so a bank that was re-anchored is anchored
    // again before its deviance is compared.
    shift2 = VOSTREL_TRY(link_shift(combined, in.y, in.w, in.offset, objective));
    for (double& c : combined) c += shift2;
  }

  out.report.holdout_rows = heldout.size();
  if (!heldout.empty()) {
    const double before = VOSTREL_TRY(heldout_deviance(s, heldout, in.y, in.w, in.offset, objective));
    const double after = VOSTREL_TRY(heldout_deviance(combined, heldout, in.y, in.w, in.offset, objective));
    if (slice_line)
      std::fprintf(stderr, "[rebalance]  slice check %.2fs (before=%.5f after=%.5f)\n", seconds_since(t0), before,
                   after);
    out.report.holdout_deviance_before = before;
    out.report.holdout_deviance_after = after;
    // A tie is adopted: 120.0 before and after passes, while 120.1 after is rejected. Row 0 is
    // always held out, so the check is skipped only for a design with no rows.
    if (after > before) {
      total_line();
      return out;
    }
  }
  // The bank receives the same purified corrections and the same shift that the combined scores
  // were checked with, so both must be applied together.
  VOSTREL_CHECK(add_bank_assign(out.bank, delta));
  out.bank.f0 += shift2;
  out.report.adopted = true;
  out.report.step = 1.0;
  total_line();
  return out;
}

}  // namespace vostrel
