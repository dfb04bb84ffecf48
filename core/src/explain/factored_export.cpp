/*
 * Rewrites stored boxes with arbitrary low masks as sums of boxes that have a single threshold per
 * numeric axis. threshold_pieces splits one mask into linear pieces, and export_factored_effects
 * applies the pieces of each axis in turn to the box's corner values. Since a piece is linear in
 * those values, the axes can be expanded independently, and a box becomes as many exported boxes
 * as the product of its piece counts. The export runs in two passes: the first plans the pieces
 * and counts the output with overflow checks, the second builds the boxes.
 */
#include "explain/factored_export.hpp"

#include <limits>

#include "util/alloc.hpp"

namespace vostrel {

namespace {

constexpr std::string_view kAllocLabel = "rating export";

// An identity piece skips the arithmetic in apply_piece, so the corner values pass through bit for
// bit; even 1.0 * h + 0.0 * l can turn -0.0 into 0.0.
bool is_identity(const ThresholdPiece& p) { return p.a == 1.0 && p.b == 0.0 && p.c == 0.0 && p.d == 1.0; }

// Border 0, or 0.0 on an axis without borders.
float first_border(const std::vector<float>& borders) { return borders.empty() ? 0.0f : borders[0]; }

// Cells 1..t low and t+1..n-1 high for some 1 <= t <= n-2; t, or none.
std::optional<std::size_t> single_step(const std::vector<bool>& mask) {
  const std::size_t n = mask.size();
  // Fewer than three cells means there is no border to step at. Cell 0 is not looked at, because a
  // piece carries the missing side separately.
  if (n < 3 || !mask[1]) return std::nullopt;
  std::size_t t = 1;
  while (t + 1 < n && mask[t + 1]) ++t;
  if (t + 1 >= n) return std::nullopt;  // every non-missing cell low
  for (std::size_t c = t + 1; c < n; ++c)
    if (mask[c]) return std::nullopt;
  return t;
}

Result<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  // Dividing first finds the overflow without causing it; b == 0 is let through to give 0 and
  // avoids the division by zero.
  if (b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b) {
    return fail(allocation_failed("rating export"));
  }
  return a * b;
}

// Applies one piece to axis `bit` of a box's corner values.
std::vector<double> apply_piece(const std::vector<double>& old, std::size_t bit, const ThresholdPiece& p) {
  std::vector<double> out = old;
  if (is_identity(p)) return out;
  for (std::size_t i = 0; i < old.size(); ++i) {
    // Visits each high and low pair once, from its high index. With bit 2 and four corners the
    // pairs are (0, 2) and (1, 3). Both results are computed from `old`, so the first write cannot
    // affect the second.
    if ((i & bit) != 0) continue;
    const double h = old[i];
    const double l = old[i | bit];
    out[i] = p.a * h + p.b * l;
    out[i | bit] = p.c * h + p.d * l;
  }
  return out;
}

}  // namespace

Result<std::vector<ThresholdPiece>> threshold_pieces(const std::vector<bool>& mask,
                                                     const std::vector<float>& borders) {
  if (mask.size() != borders.size() + 2) {
    return fail(CoreError::shape_mismatch("numeric factored mask disagrees with its border grid"));
  }
  std::vector<ThresholdPiece> pieces;
  // The common case needs one piece. For cells missing, low, low, high, high, t is 2 and the
  // threshold is borders[1], the upper end of cell 2.
  if (const auto t = single_step(mask)) {
    pieces.push_back(ThresholdPiece{1.0, 0.0, 0.0, 1.0, borders[*t - 1], mask[0]});
    return pieces;
  }
  const std::size_t n = mask.size();
  // The first general piece gives the state of the last cell to both sides, whatever the
  // threshold. The later pieces correct the cells that differ from it, adding multiples of low
  // minus high.
  const double e = mask[n - 1] ? 1.0 : 0.0;
  pieces.push_back(ThresholdPiece{1.0 - e, e, 1.0 - e, e, first_border(borders), false});
  // y is the correction the missing cell still needs: 1, 0 or -1.
  double y = (mask[0] ? 1.0 : 0.0) - e;
  for (std::size_t t = 1; t + 1 < n; ++t) {
    if (mask[t] == mask[t + 1]) continue;
    const double delta = (mask[t] ? 1.0 : 0.0) - (mask[t + 1] ? 1.0 : 0.0);
    // A step that adds just what the missing cell needs takes it along on its low side. For mask
    // 0, 1, 0, 1, y starts at -1; the step at borders[0] adds 1 without missing, the step at
    // borders[1] adds -1 with it, and the cells sum to 0, 1, 0, 1.
    const bool takes_missing = delta == y;
    if (takes_missing) y = 0.0;
    pieces.push_back(ThresholdPiece{0.0, 0.0, -delta, delta, borders[t - 1], takes_missing});
  }
  // No step could carry the missing cell, as with mask 1, 0, 0, 0. The two pieces cancel for every
  // present value and differ only in the missing side, so just the missing cell gains y.
  if (y != 0.0) {
    pieces.push_back(ThresholdPiece{0.0, 0.0, -y, y, first_border(borders), true});
    pieces.push_back(ThresholdPiece{0.0, 0.0, y, -y, first_border(borders), false});
  }
  return pieces;
}

Result<std::vector<RatingBox>> export_factored_effects(const FactoredEffect& effect) {
  VOSTREL_CHECK(effect.validate());
  const std::size_t order = effect.axes.size();

  // Per stored box and numeric axis its pieces; per joint axis its low cells.
  struct AxisForm {
    std::vector<ThresholdPiece> pieces;                       // numeric axis
    std::optional<std::vector<std::uint32_t>> low_cells;      // joint axis
    bool missing_low = false;                                 // joint axis
  };
  std::vector<std::vector<AxisForm>> forms;
  VOSTREL_CHECK(try_resize(forms, effect.boxes.size(), kAllocLabel));
  // Counted before any exported box is built, so an output too large to count or address fails
  // early.
  std::uint64_t total = 0;
  for (std::size_t b = 0; b < effect.boxes.size(); ++b) {
    const FactoredBox& box = effect.boxes[b];
    VOSTREL_CHECK(try_resize(forms[b], order, kAllocLabel));
    std::uint64_t count = 1;
    for (std::size_t j = 0; j < order; ++j) {
      const AxisId& axis = effect.axes[j];
      const std::vector<bool>& mask = box.low[j];
      AxisForm& form = forms[b][j];
      if (axis.joint_channels) {
        std::vector<std::uint32_t> cells;
        for (std::size_t c = 0; c < mask.size(); ++c) {
          if (!mask[c]) continue;
          if (c > std::numeric_limits<std::uint32_t>::max()) {
            return fail(internal_error("factored box joint cell id exceeded u32"));
          }
          VOSTREL_CHECK(try_reserve(cells, cells.size() + 1, kAllocLabel));
          cells.push_back(static_cast<std::uint32_t>(c));
        }
        form.low_cells = std::move(cells);
        // Merged cell 0 is the missing cell, so its mask bit also decides the missing side.
        form.missing_low = !mask.empty() && mask[0];
      } else {
        form.pieces = VOSTREL_TRY(threshold_pieces(mask, axis.borders));
        // Only numeric axes multiply the count: axes with 2 and 3 pieces turn one stored box into
        // 6, while a joint axis keeps its cell list in the same box.
        count = VOSTREL_TRY(checked_mul(count, form.pieces.size()));
      }
    }
    if (count > std::numeric_limits<std::uint64_t>::max() - total) {
      return fail(allocation_failed("rating export"));
    }
    total += count;
  }
  if (total > std::numeric_limits<std::size_t>::max() / sizeof(RatingBox)) {
    return fail(allocation_failed("rating export"));
  }

  std::vector<RatingBox> out;
  VOSTREL_CHECK(try_reserve(out, static_cast<std::size_t>(total), kAllocLabel));
  for (std::size_t b = 0; b < effect.boxes.size(); ++b) {
    // Starts from the stored corner values with neutral axis fields; the loop over the axes fills
    // in position j of each field.
    RatingBox start;
    start.thresholds.assign(order, 0.0f);
    start.missing_left.assign(order, false);
    start.categorical_low_cells.assign(order, std::nullopt);
    start.octants = effect.boxes[b].p;
    std::vector<RatingBox> list;
    list.push_back(std::move(start));
    for (std::size_t j = 0; j < order; ++j) {
      const AxisForm& form = forms[b][j];
      const std::size_t bit = std::size_t{1} << j;
      if (form.low_cells) {
        for (RatingBox& box : list) {
          box.missing_left[j] = form.missing_low;
          box.categorical_low_cells[j] = form.low_cells;
        }
        continue;
      }
      std::vector<RatingBox> next;
      VOSTREL_CHECK(try_reserve(next, list.size() * form.pieces.size(), kAllocLabel));
      for (const RatingBox& box : list) {
        for (const ThresholdPiece& p : form.pieces) {
          RatingBox copy = box;
          copy.thresholds[j] = p.threshold;
          copy.missing_left[j] = p.missing_left;
          // Bit j of a corner index is axis j, so this piece mixes only corners that differ in
          // axis j and leaves the expansions of earlier axes valid.
          copy.octants = apply_piece(box.octants, bit, p);
          next.push_back(std::move(copy));
        }
      }
      list = std::move(next);
    }
    for (RatingBox& box : list) out.push_back(std::move(box));
  }
  return out;
}

}  // namespace vostrel
