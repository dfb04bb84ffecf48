/*
 * Smooths the factored effects of a copied bank and reports what happened to each one.
 * smooth_high_order goes through the effects in order: it picks the eligible axes, checks the
 * weights, counts the boxes and mask entries the smoothing would add and, if the budgets allow,
 * lets diffuse append them to a copy of the effect. The copy replaces the effect only after its
 * coefficients and variance prove finite. Box and mask budgets are shared by all effects, so
 * earlier effects can use up what later ones need.
 */
#include "table_model/smooth_high_order.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "error/format.hpp"
#include "parallel/interrupt.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

// These texts go into the report's `skipped` field; an effect skipped for one of these reasons
// stays in the output bank unchanged.
constexpr const char* kNoAxis = "no numeric axis with two finite cells";
constexpr const char* kNoBoundary = "no finite numeric mask boundaries";
constexpr const char* kBudget = "factored smoothing expansion budget";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // The limit is tested before adding, because a wrapped count could look small and pass the
  // budget tests.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// A boundary (k, k + 1) of a box on axis a: its low mask differs there. Cell 0
// is the missing cell and never takes part.
bool is_boundary(const FactoredBox& box, std::size_t a, std::size_t k) {
  return box.low[a][k] != box.low[a][k + 1];
}

bool normalised_positive(const std::vector<double>& w, std::uint32_t cells) {
  if (w.size() != cells) return false;
  double sum = 0.0;
  for (const double v : w) {
    // diffuse divides by these weights, so zero is refused as well as negative and non-finite
    // values.
    if (!std::isfinite(v) || !(v > 0.0)) return false;
    sum += v;
  }
  return std::fabs(sum - 1.0) <= 1e-10;
}

GraduationBoxReport report_of(const FactoredEffect& e, std::size_t t, double alpha) {
  GraduationBoxReport r;
  r.features.reserve(e.u.size());
  for (const FeatureId f : e.u) r.features.push_back(f.value);
  r.factored_idx = t;
  r.alpha = alpha;
  r.boxes_before = e.boxes.size();
  // Before and after start out equal, so the report of a skipped effect shows no growth.
  r.boxes_after = e.boxes.size();
  return r;
}

// Appends the two boxes of every boundary of every box, corner values read
// from the boxes as they stood.
void diffuse(FactoredEffect& e, std::span<const std::size_t> axes, double alpha) {
  // Alpha is split evenly over the diffused axes: 0.6 over three axes moves with 0.2 on each.
  const double step = alpha / static_cast<double>(axes.size());
  // The old count is fixed before the loop, so appended boxes are not diffused in turn.
  const std::size_t n_old = e.boxes.size();
  const std::size_t corners = e.boxes.empty() ? 0 : e.boxes[0].p.size();
  for (std::size_t b = 0; b < n_old; ++b) {
    for (const std::size_t a : axes) {
      const std::vector<double>& w = e.per_axis_w[a];
      // Corners are indexed by bit pattern: a set bit a selects the value for cells on the low
      // side of axis a.
      const std::size_t bit = std::size_t{1} << a;
      const std::uint32_t cells = e.axes[a].cells;
      for (std::size_t k = 1; k + 1 < cells; ++k) {
        if (!is_boundary(e.boxes[b], a, k)) continue;
        // Copies first: appending may move the boxes.
        FactoredBox first;
        first.low = e.boxes[b].low;
        first.p.assign(corners, 0.0);
        FactoredBox second = first;
        const std::vector<double>& p = e.boxes[b].p;
        const bool low_k = e.boxes[b].low[a][k];
        const bool low_k1 = e.boxes[b].low[a][k + 1];
        // Half the lesser weight limits the move, so neither cell's value changes by more than
        // step / 2 of the jump between them.
        const double q = std::min(w[k], w[k + 1]) / 2.0;
        for (std::size_t i = 0; i < corners; ++i) {
          // Each pass fills the pair i and i | bit, so corners with the bit set are reached
          // through their partner.
          if (i & bit) continue;
          const double f_k = p[low_k ? (i | bit) : i];
          const double f_k1 = p[low_k1 ? (i | bit) : i];
          // Together the two boxes add moved / w[k] to cell k, subtract moved / w[k + 1] from cell
          // k + 1 and cancel elsewhere. With weights 0.2 and 0.4, step 0.5 and values 1 and 4, q
          // is 0.1 and moved 0.15: cell k rises by 0.75 and cell k + 1 falls by 0.375, and both
          // weighted changes are 0.15. The s terms give each box a zero weighted mean of its own.
          const double moved = step * q * (f_k1 - f_k);
          const double s = moved;
          first.p[i] = -s;
          first.p[i | bit] = moved / w[k] - s;
          second.p[i] = s;
          second.p[i | bit] = -moved / w[k + 1] + s;
        }
        std::fill(first.low[a].begin(), first.low[a].end(), false);
        first.low[a][k] = true;
        std::fill(second.low[a].begin(), second.low[a].end(), false);
        second.low[a][k + 1] = true;
        e.boxes.push_back(std::move(first));
        e.boxes.push_back(std::move(second));
      }
    }
  }
}

}  // namespace

Result<SmoothedBank> smooth_high_order(const TableBank& bank, std::span<const std::uint32_t> eligible, double alpha,
                                       const SmoothingBudgets& budgets) {
  if (!std::isfinite(alpha) || alpha < 0.0 || alpha > 1.0) {
    return fail(CoreError::invalid_input("higher-order smoothing alpha must be finite and in [0,1]"));
  }
  SmoothedBank out;
  out.bank = bank;
  // Alpha 0 returns the copied bank before the measure is looked at, so it succeeds on a joint
  // measure too.
  if (alpha == 0.0) return out;
  if (bank.w.tag == RefMeasure::Tag::Joint) {
    return fail(CoreError::invalid_input("higher-order smoothing requires a product reference measure"));
  }
  std::uint64_t headroom = budgets.box_headroom;
  std::uint64_t mask_budget = budgets.mask_entries;
  VOSTREL_CHECK(try_reserve(out.reports, bank.factored.size(), "smoothing reports"));
  for (std::size_t t = 0; t < bank.factored.size(); ++t) {
    VOSTREL_CHECK(parallel::check_interrupt());
    const FactoredEffect& e = bank.factored[t];
    if (e.u.size() < 3 || e.u.size() > 8) {
      return fail(CoreError::invalid_input("higher-order smoothing expects factored order 3 through 8"));
    }
    VOSTREL_CHECK(e.validate());
    GraduationBoxReport report = report_of(e, t, alpha);
    std::vector<std::size_t> axes;
    for (std::size_t a = 0; a < e.axes.size(); ++a) {
      const AxisId& axis = e.axes[a];
      // Three cells are the missing cell and two others, the fewest that contain a boundary.
      if (axis.cells >= 3 && std::find(eligible.begin(), eligible.end(), axis.raw) != eligible.end()) {
        axes.push_back(a);
      }
    }
    if (axes.empty()) {
      report.skipped = kNoAxis;
      out.reports.push_back(std::move(report));
      continue;
    }
    // The weights of every axis are checked, not only those of the diffused ones.
    for (std::size_t a = 0; a < e.axes.size(); ++a) {
      if (!normalised_positive(e.per_axis_w[a], e.axes[a].cells)) {
        return fail(CoreError::invalid_input("higher-order smoothing requires normalized positive product weights"));
      }
    }
    std::uint64_t n_new = 0;
    std::uint64_t m_new = 0;
    // Counts the growth before building anything. A boundary adds two boxes, each with a full set
    // of masks: on three axes of five cells that is 2 boxes and 30 mask entries.
    for (const FactoredBox& box : e.boxes) {
      std::uint64_t mask_len = 0;
      for (const std::vector<bool>& low : box.low) mask_len = saturating_add(mask_len, low.size());
      for (const std::size_t a : axes) {
        for (std::size_t k = 1; k + 1 < e.axes[a].cells; ++k) {
          if (!is_boundary(box, a, k)) continue;
          n_new = saturating_add(n_new, 2);
          m_new = saturating_add(m_new, saturating_mul(mask_len, 2));
        }
      }
    }
    if (n_new == 0) {
      report.skipped = kNoBoundary;
      out.reports.push_back(std::move(report));
      continue;
    }
    // A skipped effect leaves both budgets untouched, so a smaller one later in the bank may still
    // fit.
    if (saturating_add(e.boxes.size(), n_new) > budgets.max_effect_boxes || n_new > headroom || m_new > mask_budget) {
      report.skipped = kBudget;
      out.reports.push_back(std::move(report));
      continue;
    }
    FactoredEffect smoothed = e;
    VOSTREL_CHECK(try_reserve(smoothed.boxes, e.boxes.size() + n_new, "smoothed boxes"));
    diffuse(smoothed, axes, alpha);
    for (const FactoredBox& box : smoothed.boxes) {
      for (const double p : box.p) {
        if (!std::isfinite(p)) return fail(CoreError::invalid_input("nonfinite higher-order smoothing coefficient"));
      }
    }
    const double variance = VOSTREL_TRY(smoothed.compute_variance());
    if (!std::isfinite(variance)) return fail(CoreError::invalid_input("nonfinite smoothed variance"));
    smoothed.variance = variance;
    // The subtractions cannot wrap, since both amounts were compared with what is left above.
    headroom -= n_new;
    mask_budget -= m_new;
    report.applied = true;
    report.boxes_after = e.boxes.size() + n_new;
    out.bank.factored[t] = std::move(smoothed);
    // A measured joint variance no longer describes the effects.
    out.bank.joint_total_variance.reset();
    out.reports.push_back(std::move(report));
  }
  return out;
}

}  // namespace vostrel
