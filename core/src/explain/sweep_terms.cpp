/*
 * Turns the terms of a sum into index reads where possible and keeps a callable for the rest.
 * bank_sweep_terms adds the tables first and the factored effects after them, and SweepTerms
 * evaluates them in that order, because floating-point sums depend on it. A dense table is read in
 * place through per-cell offsets, while a factored effect is tabulated once over classes of cells
 * that its boxes treat alike. Lookups and callables refer back to the bank's tables and effects,
 * so those must stay alive and in place while the terms are used.
 */
#include "explain/sweep_terms.hpp"

#include <algorithm>
#include <map>

#include "explain/compiled_factored.hpp"
#include "parallel/interrupt.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

// Tabulation budgets of one effect: value entries, and entries x boxes.
constexpr std::uint64_t kMaxLookupEntries = std::uint64_t{1} << 20;
// A table of 2^20 entries reaches this limit at 64 boxes.
constexpr std::uint64_t kMaxLookupWork = std::uint64_t{1} << 26;
// Corner numbers use one bit per axis in a std::uint8_t, so eight axes is the most they can hold.
constexpr std::size_t kMaxEffectOrder = 8;

// Position of the raw feature in the swept list, which is also its position in a tuple; empty when
// it is not swept.
std::optional<std::uint32_t> slot_of(std::span<const std::uint32_t> feats, std::uint32_t raw) {
  const auto pos = std::find(feats.begin(), feats.end(), raw);
  if (pos == feats.end()) return std::nullopt;
  return static_cast<std::uint32_t>(pos - feats.begin());
}

}  // namespace

std::optional<SweepLookup> lookup_of_table(std::span<const std::uint32_t> raws, const Tensor& values,
                                           const MergedGrids& grids, std::span<const std::uint32_t> feats) {
  const auto* dense = std::get_if<Tensor::Dense>(&values.data);
  if (dense == nullptr || raws.size() != values.shape.size() || dense->values.size() != values.n_cells())
    return std::nullopt;
  // SweepLookup takes a null borrowed pointer to mean the owned values, and an empty vector may
  // return null from data().
  if (dense->values.empty()) return std::nullopt;
  SweepLookup out;
  std::uint64_t stride = 1;
  std::vector<std::uint64_t> strides(raws.size());
  // For shape {3, 4} the strides are {4, 1} and the offsets {0, 4, 8, 0, 1, 2, 3} with begin {0,
  // 3}; cells (2, 1) read 8 + 1 = 9.
  for (std::size_t j = raws.size(); j-- > 0;) {
    strides[j] = stride;
    stride *= values.shape[j];
  }
  for (std::size_t j = 0; j < raws.size(); ++j) {
    const auto slot = slot_of(feats, raws[j]);
    if (!slot || raws[j] >= grids.by_raw.size()) return std::nullopt;
    const std::uint64_t n = merged_cell_count(grids.by_raw[raws[j]]);
    // The offsets have one entry per merged cell and at() checks no bounds, so the extent has to
    // match exactly.
    if (n != values.shape[j]) return std::nullopt;
    out.slots.push_back(*slot);
    out.begin.push_back(out.offsets.size());
    for (std::uint64_t c = 0; c < n; ++c) out.offsets.push_back(c * strides[j]);
  }
  // No copy is made: the tensor must outlive the lookup and its buffer must not be reallocated.
  out.borrowed = dense->values.data();
  return out;
}

// Groups each axis's cells into classes, checks the table size against the budgets, then fills one
// value per class combination. An empty optional means the caller should evaluate the effect
// another way; an error means an allocation failed or the call was interrupted.
Result<std::optional<SweepLookup>> lookup_of_effect(const FactoredEffect& effect, const MergedGrids& grids,
                                                    std::span<const std::uint32_t> feats) {
  const std::size_t k = effect.axes.size();
  const std::size_t n_boxes = effect.boxes.size();
  if (k > kMaxEffectOrder) return std::optional<SweepLookup>{};
  // Each box needs a mask per axis and 2^k corner values, or the indexing below would leave its
  // arrays.
  for (const FactoredBox& box : effect.boxes)
    if (box.low.size() != k || box.p.size() != (std::size_t{1} << k)) return std::optional<SweepLookup>{};
  SweepLookup out;
  // Per axis: the class of every cell (cells alike on every box's mask share
  // one) and per class and box the corner bit it sets.
  std::vector<std::uint64_t> n_classes(k);
  // Flattened as class * n_boxes + box.
  std::vector<std::vector<std::uint8_t>> corner_bits(k);
  std::vector<std::vector<std::uint32_t>> class_of(k);
  for (std::size_t j = 0; j < k; ++j) {
    const std::uint32_t raw = effect.axes[j].raw;
    const auto slot = slot_of(feats, raw);
    if (!slot || raw >= grids.by_raw.size()) return std::optional<SweepLookup>{};
    const std::uint64_t n = merged_cell_count(grids.by_raw[raw]);
    for (const FactoredBox& box : effect.boxes)
      if (box.low[j].size() < n) return std::optional<SweepLookup>{};
    out.slots.push_back(*slot);
    // With masks 1100 and 1000 from two boxes, the four cells have signatures 11, 10, 00 and 00,
    // so they get classes 0, 1, 2 and 2 and the axis needs three entries, not four.
    std::map<std::vector<bool>, std::uint32_t> ids;
    std::vector<bool> signature(n_boxes);
    for (std::uint64_t c = 0; c < n; ++c) {
      for (std::size_t b = 0; b < n_boxes; ++b) signature[b] = effect.boxes[b].low[j][c];
      // Classes are numbered in the order they first appear, which keeps corner_bits in step as
      // its rows are appended.
      const auto [it, fresh] = ids.try_emplace(signature, static_cast<std::uint32_t>(ids.size()));
      if (fresh)
        for (std::size_t b = 0; b < n_boxes; ++b)
          corner_bits[j].push_back(signature[b] ? static_cast<std::uint8_t>(1u << j) : std::uint8_t{0});
      class_of[j].push_back(it->second);
    }
    n_classes[j] = ids.size();
  }
  std::uint64_t entries = 1;
  for (const std::uint64_t c : n_classes) {
    entries *= c;  // at most 2^20 x a 32-bit class count: no overflow
    if (entries == 0 || entries > kMaxLookupEntries) return std::optional<SweepLookup>{};
  }
  // With no boxes the entries still count once, and the table is a constant 0.0.
  if (entries * std::max<std::size_t>(n_boxes, 1) > kMaxLookupWork) return std::optional<SweepLookup>{};

  std::vector<std::uint64_t> strides(k);
  for (std::uint64_t stride = 1, j = k; j-- > 0;) {
    strides[j] = stride;
    stride *= n_classes[j];
  }
  for (std::size_t j = 0; j < k; ++j) {
    out.begin.push_back(out.offsets.size());
    // Offsets are stored per cell, not per class, so a reader never sees the classes: classes 0,
    // 1, 2, 2 with stride 5 give 0, 5, 10, 10.
    for (const std::uint32_t cls : class_of[j]) out.offsets.push_back(cls * strides[j]);
  }
  // Every entry sums the boxes in order from 0.0, as value_at_cells does. A
  // box's corners of all entries in row-major order, axis by axis.
  VOSTREL_CHECK(try_resize(out.owned, static_cast<std::size_t>(entries), "factored sweep lookup", 0.0));
  std::vector<std::uint8_t> corner, next;
  VOSTREL_CHECK(try_reserve(corner, static_cast<std::size_t>(entries), "factored sweep lookup"));
  VOSTREL_CHECK(try_reserve(next, static_cast<std::size_t>(entries), "factored sweep lookup"));
  for (std::size_t b = 0; b < n_boxes; ++b) {
    // Up to kMaxLookupWork sums per effect: an interrupted call stops between boxes.
    VOSTREL_CHECK(parallel::check_interrupt());
    // Starts from one empty prefix and extends it by an axis per pass. If axis 0 has class bits
    // {1, 0} and axis 1 has {0, 2}, the corners become {1, 3, 0, 2}, in the order the strides
    // expect. No pass outgrows the reserved size, as every axis has at least one class.
    corner.assign(1, 0);
    for (std::size_t j = 0; j < k; ++j) {
      next.clear();
      for (const std::uint8_t v : corner)
        for (std::uint64_t c = 0; c < n_classes[j]; ++c)
          next.push_back(static_cast<std::uint8_t>(v | corner_bits[j][c * n_boxes + b]));
      corner.swap(next);
    }
    const double* p = effect.boxes[b].p.data();
    for (std::uint64_t e = 0; e < entries; ++e) out.owned[e] += p[corner[e]];
  }
  return std::optional<SweepLookup>{std::move(out)};
}

// A term without a lookup needs a callable direct; with a lookup direct is not called and may be
// null.
void SweepTerms::add(std::optional<SweepLookup> lookup, Direct direct) {
  has_direct_ = has_direct_ || !lookup;
  terms_.push_back(Term{std::move(lookup), std::move(direct)});
}

// Stops at the first direct term that fails. The tuple follows the order of the swept features and
// must hold cells in range, since lookups do not check them.
Result<double> SweepTerms::sum(double start, std::span<const std::uint32_t> tuple,
                               std::span<const std::uint32_t> x_cells) const {
  double s = start;
  for (const Term& t : terms_) s += t.lookup ? t.lookup->at(tuple) : VOSTREL_TRY(t.direct(x_cells));
  return s;
}

// The output needs room for size() values; after a failure the earlier ones are already written.
Result<void> SweepTerms::values(std::span<const std::uint32_t> tuple, std::span<const std::uint32_t> x_cells,
                                std::span<double> out) const {
  for (std::size_t i = 0; i < terms_.size(); ++i)
    out[i] = terms_[i].lookup ? terms_[i].lookup->at(tuple) : VOSTREL_TRY(terms_[i].direct(x_cells));
  return {};
}

// Lookup terms process all kSweepBlock lanes whatever n is, so cells and acc must be full blocks
// and the lanes from n on must still hold valid cell numbers. Direct terms touch just the first n
// lanes.
Result<void> SweepTerms::add_block(std::span<const std::uint32_t> cells, std::size_t n,
                                   std::span<const std::span<const std::uint32_t>> x_cells,
                                   std::span<double> acc) const {
  for (const Term& t : terms_) {
    if (t.lookup) {
      t.lookup->add_block(cells.data(), acc.data());
      continue;
    }
    for (std::size_t b = 0; b < n; ++b) acc[b] += VOSTREL_TRY(t.direct(x_cells[b]));
  }
  return {};
}

Result<void> SweepTerms::values_block(std::span<const std::uint32_t> cells, std::size_t n,
                                      std::span<const std::span<const std::uint32_t>> x_cells,
                                      std::span<double> out) const {
  for (std::size_t i = 0; i < terms_.size(); ++i) {
    // Rows keep the full block width even for a short block: term 2 at lane 5 is at 2 * 16 + 5 =
    // 37.
    double* v = out.data() + i * kSweepBlock;
    if (terms_[i].lookup) {
      terms_[i].lookup->at_block(cells.data(), v);
      continue;
    }
    for (std::size_t b = 0; b < n; ++b) v[b] = VOSTREL_TRY(terms_[i].direct(x_cells[b]));
  }
  return {};
}

Result<SweepTerms> bank_sweep_terms(const TableBank& bank, const MergedGrids& grids,
                                    std::span<const std::uint32_t> feats) {
  SweepTerms terms;
  for (const EffectTable& t : bank.tables) {
    VOSTREL_CHECK(parallel::check_interrupt());
    std::optional<SweepLookup> lookup;
    // A lookup uses the merged cell itself as the tensor index, so a table with band_of on some
    // axis is left to value_at_cells.
    const bool banded = std::any_of(t.axes.begin(), t.axes.end(), [](const AxisId& a) { return a.band_of.has_value(); });
    std::vector<std::uint32_t> raws;
    for (const AxisId& a : t.axes) raws.push_back(a.raw);
    if (!banded) lookup = lookup_of_table(raws, t.values, grids, feats);
    terms.add(std::move(lookup), [&t](std::span<const std::uint32_t> x) { return t.value_at_cells(x); });
  }
  VOSTREL_CHECK(add_effect_terms(terms, bank.factored, grids, feats));
  return terms;
}

// Tries tabulation, then compilation, then plain evaluation. An error from either of the first two
// ends the call and does not move on to the next form.
Result<void> add_effect_terms(SweepTerms& terms, std::span<const FactoredEffect> effects, const MergedGrids& grids,
                              std::span<const std::uint32_t> feats) {
  for (const FactoredEffect& e : effects) {
    VOSTREL_CHECK(parallel::check_interrupt());
    std::optional<SweepLookup> lookup = VOSTREL_TRY(lookup_of_effect(e, grids, feats));
    if (lookup) {
      terms.add(std::move(lookup), nullptr);
      continue;
    }
    std::optional<CompiledFactored> compiled = VOSTREL_TRY(compile_factored_effect(e));
    if (compiled) {
      // The compiled form moves into the callable, but the effect is held by reference because
      // evaluation still reads it.
      terms.add(std::nullopt, [&e, c = std::move(*compiled)](std::span<const std::uint32_t> x) {
        return compiled_value_at_cells(c, e, x);
      });
    } else {
      terms.add(std::nullopt, [&e](std::span<const std::uint32_t> x) { return e.value_at_cells(x); });
    }
  }
  return {};
}

}  // namespace vostrel
