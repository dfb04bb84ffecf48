/*
 * Maps a correction's axes to raw features through the provenance, checks its shape against the
 * merged grids, then adds its values while counting through the coordinates. The shape check comes
 * before any raw table is created or changed, because the walk steps by the merged extents and not
 * by the table's own shape.
 */
#include "explain/correction_fold.hpp"

#include <algorithm>

#include "explain/merged_grid.hpp"

namespace vostrel {
namespace {

template <class T>
std::string bracketed(const std::vector<T>& xs) {
  std::string out = "[";
  for (std::size_t i = 0; i < xs.size(); ++i) out += str_cat(i == 0 ? "" : ", ", xs[i]);
  return out + "]";
}

}  // namespace

Result<void> fold_correction_tables(std::span<const AxisProvenance> provenance, const MergedGrids& grids,
                                    std::span<const CorrectionTable> tables, RawTables& raw) {
  for (const CorrectionTable& table : tables) {
    FeatureSet support;
    for (std::uint32_t axis : table.axes) {
      if (axis >= provenance.size())
        return fail(internal_error(str_cat("correction axis ", axis, " absent from provenance")));
      const FeatureId id{provenance[axis].raw};
      // Several axes may come from one raw feature, which is kept once: raws 4, 1, 4 end as the
      // support 1, 4 after sorting.
      if (std::find(support.begin(), support.end(), id) == support.end()) support.push_back(id);
    }
    std::sort(support.begin(), support.end());

    std::vector<std::uint64_t> extents;
    for (FeatureId id : support) {
      if (id.value >= grids.by_raw.size())
        return fail(internal_error(str_cat("merged grid missing raw feature ", id.value)));
      extents.push_back(merged_cell_count(grids.by_raw[id.value]));
    }
    // Extents follow the sorted support, so the correction's shape and values must be laid out in
    // that order too.
    if (!std::equal(table.shape.begin(), table.shape.end(), extents.begin(), extents.end()))
      return fail(internal_error(str_cat("correction shape ", bracketed(table.shape), " != merged extents ",
                                         bracketed(extents), " for ", support)));

    if (!raw.contains(support)) {
      RawTable fresh;
      fresh.support = support;
      for (FeatureId id : support) fresh.axes.push_back(VOSTREL_TRY(merged_axis_id(grids, id.value)));
      fresh.values = VOSTREL_TRY(Tensor::zeros(extents));
      raw.emplace(support, std::move(fresh));
    }
    const auto it = raw.find(support);
    if (it == raw.end()) return fail(internal_error("correction raw table vanished after insert"));
    Tensor& values = it->second.values;

    // Row-major, the j-th coordinate taking the j-th value.
    std::vector<std::uint64_t> coord(extents.size(), 0);
    std::size_t j = 0;
    for (;;) {
      if (j >= table.values.size()) return fail(internal_error("correction flat index escaped values during fold"));
      VOSTREL_CHECK(values.add_at(coord, table.values[j]));
      ++j;
      std::size_t k = coord.size();
      // Advances the last coordinate first and carries to the left: with extents 2 and 3, (0, 2)
      // becomes (1, 0).
      while (k-- > 0) {
        if (++coord[k] < extents[k]) break;
        coord[k] = 0;
      }
      // When every coordinate has wrapped, k has stepped below zero to the largest size_t. An
      // empty support gets here after adding its single value.
      if (k == static_cast<std::size_t>(-1)) break;
    }
  }
  return {};
}

}  // namespace vostrel
