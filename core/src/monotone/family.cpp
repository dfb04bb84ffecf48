// Family projection: the signed steps of every family table of a constrained
// feature, per configuration of the table's other axes.
#include <cmath>
#include <limits>

#include "monotone/monotone.hpp"
#include "monotone/monotone_internal.hpp"
#include "parallel/interrupt.hpp"
#include "util/alloc.hpp"

namespace vostrel {

using monotone_detail::mul_u64;
using monotone_detail::place_of;
using monotone_detail::repair_error;

namespace {

// Each family table becomes a record of the constrained feature's signed steps, one per step and
// configuration of the other axes, together with the smallest step over those configurations.
// project_family sends dense tables through dense_steps, which differences stored cells along the
// lines given by line_starts, and factored effects through factored_steps, which evaluates them
// exactly when the work fits the budget below and otherwise bounds them box by box. axis_cell_map
// links the merged cells by which steps are numbered to the cells a table stores. A failure on one
// table ends the whole projection.
constexpr std::uint64_t kFactoredEnumerationBudget = 25'000'000;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The product of the extents after `axis`.
std::optional<std::uint64_t> stride_after(std::span<const std::uint64_t> shape, std::size_t axis) {
  // In a row-major shape this is the flat distance between neighbours on the axis: shape {3, 4, 5}
  // gives 20 for axis 0, while the last axis keeps the initial 1. Overflow comes back as nullopt.
  std::uint64_t stride = 1;
  for (std::size_t k = axis + 1; k < shape.size(); ++k) {
    const auto next = mul_u64(stride, shape[k]);
    if (!next) return std::nullopt;
    stride = *next;
  }
  return stride;
}

// Running minima start at infinity, so a step that no configuration lowered, as in a table without
// lines, would keep it; 0 keeps later sums of floors finite.
void finish_floor(std::vector<double>& floor) {
  for (double& f : floor) {
    if (!std::isfinite(f)) f = 0.0;
  }
}

Result<std::uint64_t> merged_count(const TableBank& bank, std::uint32_t raw) {
  if (raw >= bank.merged_grids.size()) return fail(repair_error("raw feature outside the merged grids"));
  return std::uint64_t{bank.merged_grids[raw].n_bins};
}

// Reads the steps straight from the stored cells. The feature's place in table.u serves as its
// index into both the shape and the axes, so it is checked against each before use.
Result<FamilyTableSteps> dense_steps(const FeatureFamily& family, const TableBank& bank, std::uint64_t index) {
  if (index >= bank.tables.size()) return fail(repair_error("dense family table"));
  const EffectTable& table = bank.tables[index];
  const auto place = place_of(table.u, family.raw);
  if (!place) return fail(repair_error("family table without its feature"));
  const std::size_t m = *place;
  const DenseValues values = VOSTREL_TRY(table.values.try_dense_values());
  const std::vector<std::uint64_t> shape = widen_u32_to_u64(table.values.shape);
  if (m >= shape.size()) return fail(repair_error("step axis"));
  if (m >= table.axes.size()) return fail(repair_error("step axis id"));
  const std::uint64_t n_raw = VOSTREL_TRY(merged_count(bank, family.raw));
  const auto stride = stride_after(shape, m);
  if (!stride) return fail(repair_error("step axis"));
  const std::vector<std::uint64_t> map = VOSTREL_TRY(axis_cell_map(table.axes[m], n_raw));
  const std::vector<std::uint64_t> starts = VOSTREL_TRY(line_starts(shape, m));
  const std::uint64_t n_lines = starts.size();

  FamilyTableSteps rec;
  // The step matrix has one row per step and one column per line; its size is checked for overflow
  // before anything is allocated.
  const auto n_slots = mul_u64(n_lines, family.n_steps);
  if (!n_slots) return fail(allocation_failed("family steps"));
  std::vector<double> steps;
  VOSTREL_CHECK(try_resize(steps, *n_slots, "family steps", 0.0));
  VOSTREL_CHECK(try_resize(rec.floor, family.n_steps, "family floor", kInf));
  for (std::uint64_t j = 0; j < family.n_steps; ++j) {
    // Cell 0 is the missing cell, so step 0 compares cells 1 and 2. With five merged cells there
    // are three steps, and the last, j = 2, reads map[3] and map[4].
    if (j + 1 >= map.size()) return fail(repair_error("step low cell"));
    if (j + 2 >= map.size()) return fail(repair_error("step high cell"));
    const std::uint64_t low = map[j + 1];
    const std::uint64_t high = map[j + 2];
    if (j >= rec.floor.size()) return fail(repair_error("step floor"));
    double& floor = rec.floor[j];
    // Both merged cells fall in one band and share one stored value, so the step is 0 in every
    // configuration. The row of zeros from try_resize already says so; only the floor needs
    // setting.
    if (low == high) {
      floor = std::min(floor, 0.0);
      continue;
    }
    // A cell beyond the axis would read another line's value.
    if (n_lines > 0 && high >= shape[m]) return fail(repair_error("step high value"));
    if (n_lines > 0 && low >= shape[m]) return fail(repair_error("step low value"));
    for (std::uint64_t l = 0; l < n_lines; ++l) {
      // A line start has coordinate 0 on the step axis, so adding cell * stride moves along that
      // axis and leaves the other coordinates alone.
      const std::uint64_t hi_at = starts[l] + high * *stride;
      const std::uint64_t lo_at = starts[l] + low * *stride;
      if (hi_at >= values.size()) return fail(repair_error("step high value"));
      if (lo_at >= values.size()) return fail(repair_error("step low value"));
      const double step = family.sign * (values[hi_at] - values[lo_at]);
      const std::uint64_t slot = j * n_lines + l;
      if (slot >= steps.size()) return fail(repair_error("step slot"));
      steps[slot] = step;
      if (step < floor) floor = step;
    }
  }
  const std::size_t n_axes = std::min(shape.size(), table.axes.size());
  // Partners are listed in axis order to match the column order of the steps. Their maps go
  // through the bands, and their extents count stored cells, not merged ones.
  for (std::size_t k = 0; k < n_axes; ++k) {
    if (k == m) continue;
    const std::uint32_t partner = table.axes[k].raw;
    const std::uint64_t n_partner = VOSTREL_TRY(merged_count(bank, partner));
    rec.partners.push_back(partner);
    rec.partner_maps.push_back(VOSTREL_TRY(axis_cell_map(table.axes[k], n_partner)));
    rec.partner_extents.push_back(shape[k]);
  }
  finish_floor(rec.floor);
  rec.steps = std::move(steps);
  rec.cost = 1;
  return rec;
}

// Exact steps of a factored effect: two evaluations per configuration and step.
Result<void> enumerate_factored(const FeatureFamily& family, const TableBank& bank, const FactoredEffect& effect,
                                std::uint64_t n_configs, FamilyTableSteps& rec) {
  // The row is indexed by raw feature and holds merged cells. Features outside the effect stay at
  // cell 0.
  std::vector<std::uint32_t> row;
  VOSTREL_CHECK(try_resize(row, bank.merged_grids.size(), "factored cell row", 0u));
  std::vector<double> steps;
  // This product cannot wrap: factored_steps has already multiplied the same two numbers with an
  // overflow check and held the result to the budget.
  VOSTREL_CHECK(try_resize(steps, family.n_steps * n_configs, "family steps", 0.0));
  VOSTREL_CHECK(try_resize(rec.floor, family.n_steps, "family floor", kInf));
  const std::vector<std::uint64_t>& counts = rec.partner_extents;
  std::vector<std::uint64_t> strides(counts.size(), 1);
  // Row-major strides over the partners: counts {3, 4} give {4, 1}, so configuration 7 decodes
  // below to cells 1 and 3. An extent of 0 makes n_configs 0, and the division is never reached.
  for (std::size_t k = counts.size(); k-- > 1;) strides[k - 1] = strides[k] * counts[k];
  if (family.raw >= row.size()) return fail(repair_error("factored j"));
  for (std::uint64_t h = 0; h < n_configs; ++h) {
    // Up to millions of evaluations: an interrupted call stops every 1024 configurations.
    if (h % 1024 == 0) VOSTREL_CHECK(parallel::check_interrupt());
    for (std::size_t k = 0; k < rec.partners.size(); ++k) {
      const std::uint32_t partner = rec.partners[k];
      if (partner >= row.size()) return fail(repair_error("factored partner"));
      row[partner] = static_cast<std::uint32_t>((h / strides[k]) % counts[k]);
    }
    for (std::uint64_t j = 0; j < family.n_steps; ++j) {
      // Only the constrained feature's entry changes between the two evaluations, so their
      // difference is the step with all partners held fixed.
      row[family.raw] = static_cast<std::uint32_t>(j + 1);
      const double first = VOSTREL_TRY(effect.value_at_cells(row));
      row[family.raw] = static_cast<std::uint32_t>(j + 2);
      const double second = VOSTREL_TRY(effect.value_at_cells(row));
      const double step = family.sign * (second - first);
      const std::uint64_t slot = j * n_configs + h;
      if (slot >= steps.size()) return fail(repair_error("factored slot"));
      steps[slot] = step;
      if (step < rec.floor[j]) rec.floor[j] = step;
    }
  }
  finish_floor(rec.floor);
  rec.steps = std::move(steps);
  rec.cost = 1;
  return {};
}

// A lower bound of a factored effect's smallest step: per box, the smallest
// step over the corners its other axes can reach, summed over boxes.
Result<void> bound_factored(const FeatureFamily& family, const FactoredEffect& effect, std::size_t m,
                            FamilyTableSteps& rec) {
  // Floors start at 0 here, not infinity, because each box adds its own minimum to them.
  VOSTREL_CHECK(try_resize(rec.floor, family.n_steps, "family floor", 0.0));
  const std::size_t n_axes = effect.axes.size();
  std::vector<std::size_t> others;
  for (std::size_t k = 0; k < n_axes; ++k) {
    if (k != m) others.push_back(k);
  }
  std::vector<std::vector<std::uint64_t>> sides(others.size());
  std::vector<std::size_t> choice(others.size());
  for (const FactoredBox& box : effect.boxes) {
    if (m >= box.low.size()) return fail(repair_error("box constrained axis"));
    // The flags say, per merged cell, which side of the box the cell lies on; a true flag becomes
    // bit 1 in the corner index.
    const std::vector<bool>& low_m = box.low[m];
    for (std::size_t i = 0; i < others.size(); ++i) {
      const std::size_t k = others[i];
      if (k >= box.low.size()) return fail(repair_error("side"));
      bool any_false = false;
      bool any_true = false;
      for (const bool b : box.low[k]) (b ? any_true : any_false) = true;
      // Lists the sides that some cell of this axis takes, so corners no configuration can reach
      // do not loosen the bound.
      sides[i].clear();
      if (any_false) sides[i].push_back(0);
      if (any_true) sides[i].push_back(1);
    }
    for (std::uint64_t j = 0; j < family.n_steps; ++j) {
      if (j + 1 >= low_m.size()) return fail(repair_error("box low side"));
      if (j + 2 >= low_m.size()) return fail(repair_error("box high side"));
      const std::uint64_t a = low_m[j + 1] ? 1 : 0;
      const std::uint64_t b = low_m[j + 2] ? 1 : 0;
      // The step stays on one side of the box, so this box contributes nothing to it.
      if (a == b) continue;
      bool reachable = true;
      // An axis without cells has no reachable side; the search is then skipped, best stays
      // infinite and the box adds nothing.
      for (const auto& s : sides) reachable = reachable && !s.empty();
      double best = kInf;
      std::fill(choice.begin(), choice.end(), 0);
      while (reachable) {
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < others.size(); ++i) {
          if (choice[i] >= sides[i].size()) return fail(repair_error("side"));
          // Each axis owns the bit of its own position. With m = 1, axis 0 on side 1 and axis 2 on
          // side 0, bits is 1; a step from side 0 to side 1 then compares corner 3 with corner 1.
          bits |= sides[i][choice[i]] << others[i];
        }
        const std::uint64_t hi_corner = bits | (b << m);
        const std::uint64_t lo_corner = bits | (a << m);
        if (hi_corner >= box.p.size() || lo_corner >= box.p.size()) return fail(repair_error("box corner"));
        const double step = family.sign * (box.p[hi_corner] - box.p[lo_corner]);
        if (step < best) best = step;
        // Next combination, the first other axis fastest.
        std::size_t i = 0;
        // Works like an odometer: two axes with two sides each run through (0,0), (1,0), (0,1),
        // (1,1). When every position has wrapped, i reaches the end and the search stops; without
        // other axes that happens after a single corner.
        for (; i < others.size(); ++i) {
          if (++choice[i] < sides[i].size()) break;
          choice[i] = 0;
        }
        if (i == others.size()) break;
      }
      // Each box picks its worst corner independently, so the sum can lie below the true minimum
      // but not above it. If two boxes step by 1 and -1 in one configuration and by -2 and 3 in
      // another, the true minimum is 0 and the bound is -3.
      if (std::isfinite(best)) rec.floor[j] += best;
    }
  }
  // Absent steps mark the floors as bounds rather than enumerated minima.
  rec.steps.reset();
  rec.cost = std::max<std::uint64_t>(effect.boxes.size(), 1);
  return {};
}

// Collects the partners first, since enumerate_factored takes its configuration layout from them,
// then chooses between exact steps and a bound.
Result<FamilyTableSteps> factored_steps(const FeatureFamily& family, const TableBank& bank, std::uint64_t index) {
  if (index >= bank.factored.size()) return fail(repair_error("factored family table"));
  const FactoredEffect& effect = bank.factored[index];
  const auto place = place_of(effect.u, family.raw);
  if (!place) return fail(repair_error("factored family table without its feature"));
  const std::size_t m = *place;
  if (m >= effect.axes.size()) return fail(repair_error("box constrained axis"));
  FamilyTableSteps rec;
  for (std::size_t k = 0; k < effect.axes.size(); ++k) {
    if (k == m) continue;
    const std::uint32_t partner = effect.axes[k].raw;
    const std::uint64_t n = VOSTREL_TRY(merged_count(bank, partner));
    // A factored effect is evaluated at merged cells directly, so each configuration cell is the
    // merged cell itself and no band map applies.
    std::vector<std::uint64_t> identity;
    VOSTREL_CHECK(try_reserve(identity, n, "partner map"));
    for (std::uint64_t c = 0; c < n; ++c) identity.push_back(c);
    rec.partners.push_back(partner);
    rec.partner_maps.push_back(std::move(identity));
    rec.partner_extents.push_back(n);
  }
  // Starts at 1, so an effect without partners has one configuration. Once a product overflows,
  // the count stays absent and the bound is used.
  std::optional<std::uint64_t> n_configs = 1;
  for (const std::uint64_t n : rec.partner_extents) {
    if (n_configs) n_configs = mul_u64(*n_configs, n);
  }
  std::optional<std::uint64_t> work;
  if (n_configs) {
    work = mul_u64(family.n_steps, *n_configs);
    if (work) work = mul_u64(*work, std::max<std::uint64_t>(effect.boxes.size(), 1));
  }
  // Work is steps times configurations times boxes. With 30 steps and 10,000 configurations, 50
  // boxes make 15,000,000 and are enumerated, while 100 boxes make 30,000,000 and are bounded.
  if (work && *work <= kFactoredEnumerationBudget) {
    VOSTREL_CHECK(enumerate_factored(family, bank, effect, *n_configs, rec));
  } else {
    VOSTREL_CHECK(bound_factored(family, effect, m, rec));
  }
  return rec;
}

}  // namespace

// Splits the shape into outer blocks before the axis and inner cells after it. Shape {2, 3, 4}
// with axis 1 has inner 4 and block 12, giving starts 0 to 3 and 12 to 15.
Result<std::vector<std::uint64_t>> line_starts(std::span<const std::uint64_t> shape, std::uint64_t axis) {
  if (axis >= shape.size()) return fail(repair_error("line axis"));
  std::vector<std::uint64_t> starts;
  for (const std::uint64_t e : shape) {
    // A shape with an empty axis has no cells, hence no lines; callers see an empty list, not an
    // error.
    if (e == 0) return starts;
  }
  const auto inner = stride_after(shape, axis);
  if (!inner) return fail(allocation_failed("line starts"));
  const auto block = mul_u64(*inner, shape[axis]);
  std::uint64_t outer = 1;
  for (std::uint64_t k = 0; k < axis && block; ++k) {
    const auto next = mul_u64(outer, shape[k]);
    if (!next) return fail(allocation_failed("line starts"));
    outer = *next;
  }
  const auto count = mul_u64(outer, *inner);
  // outer * block is the total cell count. Once it is known to fit, no start computed in the loop
  // below can wrap.
  if (!block || !count || !mul_u64(outer, *block)) return fail(allocation_failed("line starts"));
  VOSTREL_CHECK(try_reserve(starts, *count, "line starts"));
  for (std::uint64_t o = 0; o < outer; ++o) {
    for (std::uint64_t i = 0; i < *inner; ++i) starts.push_back(o * *block + i);
  }
  return starts;
}

// Steps and rows are numbered by merged cells while tables may store bands, so callers look up
// cells here. Repeated entries, as in {0, 1, 1, 2}, mean that merged cells 1 and 2 share a stored
// value.
Result<std::vector<std::uint64_t>> axis_cell_map(const AxisId& axis, std::uint64_t n_merged) {
  std::vector<std::uint64_t> map;
  VOSTREL_CHECK(try_reserve(map, n_merged, "axis cell map"));
  for (std::uint64_t c = 0; c < n_merged; ++c) {
    if (c > std::numeric_limits<std::uint32_t>::max()) return fail(repair_error("merged cell exceeds u32"));
    if (!axis.band_of) {
      map.push_back(c);
      continue;
    }
    if (c >= axis.band_of->size()) return fail(repair_error("merged cell outside the band map"));
    map.push_back((*axis.band_of)[c]);
  }
  return map;
}

Result<std::vector<FamilyTableSteps>> project_family(const FeatureFamily& family, const TableBank& bank) {
  std::vector<FamilyTableSteps> out;
  VOSTREL_CHECK(try_reserve(out, family.dense.size() + family.factored.size(), "family records"));
  for (const std::uint64_t index : family.dense) out.push_back(VOSTREL_TRY(dense_steps(family, bank, index)));
  for (const std::uint64_t index : family.factored) out.push_back(VOSTREL_TRY(factored_steps(family, bank, index)));
  return out;
}

}  // namespace vostrel
