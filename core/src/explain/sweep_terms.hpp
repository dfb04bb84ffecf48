#pragma once
// The terms of a swept sum (tables, raw tables, factored effects) laid out
// once for a sweep over a list of raw features, so that a term's value at a
// tuple is a few index reads: a dense table through its strides, a factored
// effect through the table of its values over the classes of cells its boxes
// cannot tell apart. Every value is bit for bit the one the term's own
// evaluation gives; a term that cannot be laid out is read by that evaluation.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "explain/bank.hpp"
#include "explain/merged_grid.hpp"
#include "explain/tensor.hpp"

namespace vostrel {

// Tuples a blocked sweep evaluates side by side, so that their sums (each in
// its own fixed order) overlap: position j of lane b at cells[j * kSweepBlock + b].
inline constexpr std::size_t kSweepBlock = 16;

// value = values[sum over axes j of offsets[begin[j] + tuple[slots[j]]]].
struct SweepLookup {
  std::vector<std::uint32_t> slots;  // per axis: position in the swept features
  std::vector<std::uint64_t> begin;  // per axis: its first entry of offsets
  std::vector<std::uint64_t> offsets;
  std::vector<double> owned;          // tabulated values of a factored effect, else empty
  const double* borrowed = nullptr;  // a dense table's own values

  double at(std::span<const std::uint32_t> tuple) const {
    std::uint64_t i = 0;
    for (std::size_t j = 0; j < slots.size(); ++j) i += offsets[begin[j] + tuple[slots[j]]];
    return borrowed != nullptr ? borrowed[i] : owned[i];
  }

  // acc[b] += at(lane b) for every lane of a block.
  void add_block(const std::uint32_t* cells, double* acc) const {
    std::uint64_t i[kSweepBlock];
    index_block(cells, i);
    const double* v = borrowed != nullptr ? borrowed : owned.data();
    for (std::size_t b = 0; b < kSweepBlock; ++b) acc[b] += v[i[b]];
  }
  // out[b] = at(lane b) for every lane of a block.
  void at_block(const std::uint32_t* cells, double* out) const {
    std::uint64_t i[kSweepBlock];
    index_block(cells, i);
    const double* v = borrowed != nullptr ? borrowed : owned.data();
    for (std::size_t b = 0; b < kSweepBlock; ++b) out[b] = v[i[b]];
  }

 private:
  void index_block(const std::uint32_t* cells, std::uint64_t* i) const {
    for (std::size_t b = 0; b < kSweepBlock; ++b) i[b] = 0;
    for (std::size_t j = 0; j < slots.size(); ++j) {
      const std::uint64_t* off = offsets.data() + begin[j];
      const std::uint32_t* c = cells + std::size_t{slots[j]} * kSweepBlock;
      for (std::size_t b = 0; b < kSweepBlock; ++b) i[b] += off[c[b]];
    }
  }
};

// A dense tensor on the raw features `raws` (axis order) read at merged cells.
// None unless every raw is swept and every extent is its merged cell count.
// The lookup borrows the tensor's values.
std::optional<SweepLookup> lookup_of_table(std::span<const std::uint32_t> raws, const Tensor& values,
                                           const MergedGrids& grids, std::span<const std::uint32_t> feats);

// The effect tabulated over its cell classes. None when it has a shape its
// evaluation reads otherwise, or when the table would be too large to build.
Result<std::optional<SweepLookup>> lookup_of_effect(const FactoredEffect& effect, const MergedGrids& grids,
                                                    std::span<const std::uint32_t> feats);

// The terms of a sum, in order.
class SweepTerms {
 public:
  // Reads a term from the tuple's merged cells (x_cells) when it has no lookup.
  using Direct = std::function<Result<double>(std::span<const std::uint32_t> x_cells)>;

  void add(std::optional<SweepLookup> lookup, Direct direct);
  std::size_t size() const { return terms_.size(); }

  // start + each term in order.
  Result<double> sum(double start, std::span<const std::uint32_t> tuple, std::span<const std::uint32_t> x_cells) const;
  // Each term's value, in order.
  Result<void> values(std::span<const std::uint32_t> tuple, std::span<const std::uint32_t> x_cells,
                      std::span<double> out) const;

  // Whether some term has no lookup (the blocked forms then read x_cells).
  bool has_direct() const { return has_direct_; }
  // acc[b] += each term in order at lane b of a block (cells as kSweepBlock
  // lays them; x_cells[b] the lane's written cells, read only by terms without
  // a lookup), for b < n; lanes from n on are left unspecified.
  Result<void> add_block(std::span<const std::uint32_t> cells, std::size_t n,
                         std::span<const std::span<const std::uint32_t>> x_cells, std::span<double> acc) const;
  // out[i * kSweepBlock + b] = term i at lane b < n, as add_block reads it.
  Result<void> values_block(std::span<const std::uint32_t> cells, std::size_t n,
                            std::span<const std::span<const std::uint32_t>> x_cells, std::span<double> out) const;

 private:
  struct Term {
    std::optional<SweepLookup> lookup;
    Direct direct;
  };
  std::vector<Term> terms_;
  bool has_direct_ = false;
};

// Appends the effects in order: tabulated, else through their compiled form,
// else read directly.
Result<void> add_effect_terms(SweepTerms& terms, std::span<const FactoredEffect> effects, const MergedGrids& grids,
                              std::span<const std::uint32_t> feats);

// A bank's tables, then its factored effects, each laid out when it can be.
Result<SweepTerms> bank_sweep_terms(const TableBank& bank, const MergedGrids& grids,
                                    std::span<const std::uint32_t> feats);

}  // namespace vostrel
