#include "explain/bank_arith.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "error/format.hpp"
#include "explain/merged_grid.hpp"
#include "explain/purify.hpp"
#include "explain/reweight.hpp"
#include "explain/summaries.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

bool axes_all_match(const std::vector<AxisId>& a, const std::vector<AxisId>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (!axes_match(a[k], b[k])) return false;
  return true;
}

// Row-major coordinate of a flat index within `shape`.
void decode_flat(std::uint64_t flat, std::span<const std::uint32_t> shape, std::vector<std::uint64_t>& coord) {
  coord.assign(shape.size(), 0);
  for (std::size_t k = shape.size(); k-- > 0;) {
    coord[k] = flat % shape[k];
    flat /= shape[k];
  }
}

// values += delta, cell by cell in row-major order, both of one shape.
Result<void> add_values(Tensor& values, const Tensor& delta) {
  std::vector<std::uint64_t> coord;
  if (const auto* sparse = std::get_if<Tensor::Sparse>(&delta.data)) {
    // Absent entries add zero; the walk over stored entries keeps row-major order.
    for (const SparseEntry& e : sparse->entries) {
      decode_flat(e.index, values.shape, coord);
      VOSTREL_CHECK(values.add_at(coord, e.value));
    }
    return {};
  }
  const DenseValues dense = delta.dense_values();
  const std::uint64_t n = values.n_cells();
  for (std::uint64_t flat = 0; flat < n; ++flat) {
    if (flat >= dense.size()) return fail(internal_error("add_bank_assign delta flat index escaped values"));
    decode_flat(flat, values.shape, coord);
    VOSTREL_CHECK(values.add_at(coord, dense[flat]));
  }
  return {};
}

}  // namespace

Result<void> add_bank_assign(TableBank& target, const TableBank& delta) {
  const AxisWeights weights = VOSTREL_TRY(recompute_weights(target, target.w));
  // Staged per support: the target's index (or none for a new table) and the new table.
  struct Staged {
    std::optional<std::size_t> index;
    EffectTable table;
    bool touched = false;
  };
  std::map<FeatureSet, Staged> staged;
  std::map<FeatureSet, std::size_t> position;
  for (std::size_t i = 0; i < target.tables.size(); ++i) position.emplace(target.tables[i].u, i);
  for (const EffectTable& d : delta.tables) {
    auto it = staged.find(d.u);
    if (it == staged.end()) {
      const auto at = position.find(d.u);
      if (at == position.end()) {
        staged.emplace(d.u, Staged{std::nullopt, d, false});
        continue;
      }
      it = staged.emplace(d.u, Staged{at->second, target.tables[at->second], false}).first;
    }
    EffectTable& t = it->second.table;
    if (t.values.shape != d.values.shape || !axes_all_match(t.axes, d.axes)) {
      return fail(internal_error(str_cat("add_bank_assign shape mismatch for ", to_string(d.u), ": ",
                                         t.values.n_cells(), " vs ", d.values.n_cells())));
    }
    VOSTREL_CHECK(add_values(t.values, d.values));
    it->second.touched = true;
  }
  for (auto& [u, s] : staged) {
    if (s.touched) s.table.variance = VOSTREL_TRY(table_variance(u, s.table.values, weights));
  }
  // Nothing can fail from here on.
  std::vector<EffectTable> tables;
  VOSTREL_CHECK(try_reserve(tables, target.tables.size() + staged.size(), "bank tables"));
  target.f0 += delta.f0;
  for (auto& [u, s] : staged)
    if (s.index) target.tables[*s.index] = std::move(s.table);
  std::size_t i = 0;
  for (auto& [u, s] : staged) {
    if (s.index) continue;
    while (i < target.tables.size() && target.tables[i].u < u) tables.push_back(std::move(target.tables[i++]));
    tables.push_back(std::move(s.table));
  }
  while (i < target.tables.size()) tables.push_back(std::move(target.tables[i++]));
  target.tables = std::move(tables);
  return {};
}

}  // namespace vostrel
