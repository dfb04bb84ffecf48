// Validation, row evaluation and the exact variance of factored effects.
#include <array>
#include <cmath>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include "explain/bank.hpp"
#include "parallel/interrupt.hpp"
#include "util/small_vector.hpp"

namespace vostrel {
namespace {

constexpr std::size_t kMinOrder = kMinFactoredOrder;
constexpr std::size_t kMaxOrder = kMaxFactoredOrder;

// Weight sums of one ordered pair of mask patterns, by (A side, B side):
// (false, false), (false, true), (true, false), (true, true).
using PairMatrix = std::array<double, 4>;

// Per axis: every box's pattern number, the pattern count and the km x km table
// of pair matrices, pair (A, B) at A * km + B.
struct AxisPatterns {
  std::vector<std::uint32_t> box_pattern;
  std::size_t count = 0;
  std::vector<PairMatrix> pairs;
};

// Gives boxes with equal masks on this axis one number, so weights are summed once per pair of
// distinct masks and not per pair of boxes. Masks 10, 01, 10 are numbered 0, 1, 0, giving a count
// of 2 and 4 pair matrices.
AxisPatterns number_patterns(const std::vector<FactoredBox>& boxes, std::size_t axis, std::span<const double> w) {
  // Never destroyed, for a decomposition still running while the process exits.
  static const std::vector<bool>& kNoMask = *new std::vector<bool>();
  AxisPatterns out;
  std::unordered_map<std::vector<bool>, std::uint32_t> ids;
  // Points at masks inside boxes or at kNoMask, so the boxes must stay unchanged while the table
  // is built.
  std::vector<const std::vector<bool>*> patterns;
  out.box_pattern.reserve(boxes.size());
  for (const FactoredBox& box : boxes) {
    const std::vector<bool>& mask = axis < box.low.size() ? box.low[axis] : kNoMask;
    // The next free number is the count of patterns so far; a mask seen before keeps its first
    // number.
    const auto [it, fresh] = ids.try_emplace(mask, static_cast<std::uint32_t>(patterns.size()));
    if (fresh) patterns.push_back(&mask);
    out.box_pattern.push_back(it->second);
  }
  const std::size_t km = patterns.size();
  out.count = km;
  out.pairs.assign(km * km, PairMatrix{0.0, 0.0, 0.0, 0.0});
  for (std::size_t a = 0; a < km; ++a) {
    for (std::size_t b = 0; b < km; ++b) {
      const std::vector<bool>& ma = *patterns[a];
      const std::vector<bool>& mb = *patterns[b];
      // Only cells present in both masks and in the weights count. A box without a mask on this
      // axis gets all-zero matrices and so contributes nothing to the variance.
      const std::size_t n = std::min({ma.size(), mb.size(), w.size()});
      PairMatrix& m = out.pairs[a * km + b];
      // With A = 10, B = 11 and weights 0.25 and 0.75, cell 0 adds 0.25 to entry 3 and cell 1 adds
      // 0.75 to entry 1.
      for (std::size_t c = 0; c < n; ++c) m[(ma[c] ? 2 : 0) + (mb[c] ? 1 : 0)] += w[c];
    }
  }
  return out;
}

// Sums pa[ka] * pb[kb] over all pairs of corners, each weighted by the product over the axes of
// the weight where box A and box B take those sides. Unpruned, order q has 4^q leaves, so skipping
// zero entries matters.
struct CornerWalk {
  std::span<const PairMatrix* const> matrices;  // one per axis
  std::span<const double> pa;
  std::span<const double> pb;
  double acc = 0.0;

  // Depth-first over the axes, axis 0 outermost; branches in the order both
  // high, A high / B low, A low / B high, both low. An exactly zero running
  // product is pruned; a NaN one is followed.
  void walk(std::size_t m, double product, std::size_t ka, std::size_t kb) {
    // All axes are decided here, so ka and kb are complete corner indexes; an index beyond its
    // coefficient list adds nothing.
    if (m == matrices.size()) {
      if (ka < pa.size() && kb < pb.size()) acc += product * pa[ka] * pb[kb];
      return;
    }
    const PairMatrix& mat = *matrices[m];
    const std::size_t bit = std::size_t{1} << m;
    for (std::size_t entry = 0; entry < 4; ++entry) {
      const double next = mat[entry] * product;
      if (next == 0.0) continue;
      // Bit m is set for the low side, the same convention by which value_at_cells picks a corner.
      // Entry 2 means A low and B high, so only ka gains the bit.
      walk(m + 1, next, (entry & 2) != 0 ? ka | bit : ka, (entry & 1) != 0 ? kb | bit : kb);
    }
  }
};

// The weighted inner product of two boxes, with the axes weighted independently. The scratch span
// needs a slot per axis and is overwritten on each call, so concurrent calls must not share it.
double box_inner_product(const FactoredEffect& effect, std::size_t a, std::size_t b,
                         std::span<const AxisPatterns> axes, std::span<const PairMatrix*> scratch) {
  for (std::size_t m = 0; m < axes.size(); ++m) {
    const AxisPatterns& ax = axes[m];
    scratch[m] = &ax.pairs[ax.box_pattern[a] * ax.count + ax.box_pattern[b]];
  }
  CornerWalk walk{scratch, effect.boxes[a].p, effect.boxes[b].p};
  walk.walk(0, 1.0, 0, 0);
  return walk.acc;
}

}  // namespace

// Checks sizes before they are used as indexes. The order limit comes first because it bounds the
// shift for the corner count, and the mask count is confirmed before masks are read per axis.
Result<void> FactoredEffect::validate() const {
  const std::size_t order = u.size();
  if (order < kMinOrder || order > kMaxOrder) {
    return fail(internal_error(str_cat("a factored effect needs an order in ", kMinOrder, "..=", kMaxOrder, ", got ",
                                       order)));
  }
  if (axes.size() != order || per_axis_w.size() != order) {
    return fail(CoreError::shape_mismatch(str_cat("factored effect ", bare_list(u), ": ", axes.size(), " axes / ",
                                                  per_axis_w.size(), " weight vectors for order ", order)));
  }
  const std::size_t corners = std::size_t{1} << order;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const FactoredBox& box = boxes[i];
    for (const double p : box.p) {
      if (!std::isfinite(p)) {
        return fail(CoreError::invalid_input(str_cat("factored effect ", u, " box ", i, ": nonfinite coefficient")));
      }
    }
    if (box.p.size() != corners || box.low.size() != order) {
      return fail(CoreError::shape_mismatch(str_cat("factored effect ", bare_list(u), " box ", i, ": ", box.p.size(),
                                                    " corners / ", box.low.size(), " masks, expected ", corners,
                                                    " / ", order)));
    }
    for (std::size_t j = 0; j < order; ++j) {
      // A mask may be longer than the axis has cells, but not shorter, since each merged cell
      // needs a side.
      if (box.low[j].size() < axes[j].cells) {
        return fail(CoreError::shape_mismatch(str_cat("factored effect ", bare_list(u), " box ", i, " axis ", j,
                                                      ": mask of ", box.low[j].size(), " for ", axes[j].cells,
                                                      " merged cells")));
      }
    }
  }
  for (std::size_t j = 0; j < order; ++j) {
    const std::vector<double>& w = per_axis_w[j];
    bool ok = true;
    // Negative zero is the neutral start of a floating-point sum. Empty or all-zero weights leave
    // a sum that is not above zero and are rejected below; the weights need not add up to 1.
    double sum = -0.0;
    for (const double v : w) {
      if (!std::isfinite(v) || v < 0.0) ok = false;
      sum += v;
    }
    if (!ok || !std::isfinite(sum) || !(sum > 0.0)) {
      return fail(CoreError::invalid_input(str_cat("factored effect ", u, " axis ", j, ": invalid reference weights")));
    }
    if (w.size() < axes[j].cells) {
      return fail(CoreError::shape_mismatch(str_cat("factored effect ", bare_list(u), " axis ", j, ": ", w.size(),
                                                    " weights for ", axes[j].cells, " merged cells")));
    }
  }
  return {};
}

// Looks up the row's cell once per axis, then adds from each box the coefficient of the corner the
// row falls in. An effect without boxes gives 0, provided the row has every raw feature.
Result<double> FactoredEffect::value_at_cells(std::span<const std::uint32_t> x_cells) const {
  SmallVector<std::uint32_t, 8> position;
  for (const AxisId& axis : axes) {
    if (axis.raw >= x_cells.size()) {
      return fail(CoreError::shape_mismatch(str_cat("x_cells missing raw ", axis.raw, " for factored eval")));
    }
    position.push_back(x_cells[axis.raw]);
  }
  double sum = 0.0;
  for (const FactoredBox& box : boxes) {
    std::size_t k = 0;
    const std::size_t n = std::min(position.size(), box.low.size());
    for (std::size_t j = 0; j < n; ++j) {
      if (position[j] >= box.low[j].size()) return fail(internal_error("factored eval cell escaped low mask"));
      // A row on the low side of axes 1 and 2 only gets k = 2 + 4 = 6 and reads p[6].
      if (box.low[j][position[j]]) k |= std::size_t{1} << j;
    }
    if (k >= box.p.size()) return fail(internal_error("factored eval box index escaped the box's corner table"));
    sum += box.p[k];
  }
  return sum;
}

// Expands the weighted mean of the squared box sum into inner products of box pairs. No mean is
// subtracted, so the result is a variance when the effect has zero mean and each axis's weights
// add up to 1.
Result<double> FactoredEffect::compute_variance() const {
  if (boxes.empty()) return 0.0;
  // The containers below throw when memory runs out; the handlers turn that into the Result error
  // callers expect.
  try {
    std::vector<AxisPatterns> patterns;
    patterns.reserve(per_axis_w.size());
    for (std::size_t m = 0; m < per_axis_w.size(); ++m) patterns.push_back(number_patterns(boxes, m, per_axis_w[m]));
    std::vector<const PairMatrix*> scratch(patterns.size(), nullptr);
    double sum = 0.0;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      // Boxes squared: a large effect takes seconds, so an interrupted call
      // stops between its rows of box pairs.
      VOSTREL_CHECK(parallel::check_interrupt());
      sum += box_inner_product(*this, i, i, patterns, scratch);
      for (std::size_t j = i + 1; j < boxes.size(); ++j) {
        const double v = box_inner_product(*this, i, j, patterns, scratch);
        // The inner product is symmetric, so each unordered pair is computed once and counted
        // twice: three boxes need 6 products instead of 9.
        sum += v + v;
      }
    }
    return sum;
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed("factored variance"));
  } catch (const std::length_error&) {
    return fail(allocation_failed("factored variance"));
  }
}

}  // namespace vostrel
