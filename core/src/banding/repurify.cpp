/*
 * Takes a dense bank apart into maps keyed by feature set, lets band_table purify the values
 * there, and builds a new bank from whatever the map then holds. The normalised weights come
 * first, because the layouts, band_table and axis_templates all read them. Supports and axes are
 * recorded apart before that call, since the purified tables can have other band layouts and new
 * feature sets. A key without recorded axes marks a created table, which takes its axes from the
 * input tables and looks for its support by projection.
 */
#include "banding/repurify.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "banding/axis_templates.hpp"
#include "banding/band_tables.hpp"
#include "banding/records.hpp"
#include "table_model/table_model.hpp"
#include "util/alloc.hpp"

namespace vostrel::banding {

namespace {

Result<std::vector<std::vector<double>>> normalised_weights_under(const TableBank& bank, const RefMeasure& measure,
                                                                  const Marginals* mass) {
  AxisWeights weights = VOSTREL_TRY(recompute_weights(bank, measure, mass));
  for (std::vector<double>& u : weights.weights) {
    // -0.0 leaves any first addend unchanged, even another -0.0, whereas +0.0 would turn that into
    // +0.0. Weights {1, 3} sum to 4 and become {0.25, 0.75}.
    double sum = -0.0;
    for (const double v : u) sum += v;
    for (double& v : u) v = v / sum;
  }
  // A member of a local is not moved implicitly on return, so without std::move every weight
  // vector would be copied.
  return std::move(weights.weights);
}

}  // namespace

Result<std::vector<double>> dense_copy(const Tensor& t) {
  if (const auto* dense = std::get_if<Tensor::Dense>(&t.data)) {
    std::vector<double> out;
    VOSTREL_CHECK(try_reserve(out, dense->values.size(), "band table values"));
    // The reserve above has already obtained the memory, so this assignment fits the capacity and
    // running out surfaces as an error value, not an exception.
    out.assign(dense->values.begin(), dense->values.end());
    return out;
  }
  auto expanded = t.to_dense();
  if (expanded) return std::move(*expanded);
  if (expanded.error().kind == ErrorKind::OutOfMemory)
    return fail(std::move(expanded).error());
  return std::vector<double>{};
}

Result<BandTable> effect_band_layout(const EffectTable& t, std::span<const std::vector<double>> weights) {
  BandTable bt;
  bt.u = t.u;
  for (const FeatureId id : t.u) bt.raw_ids.push_back(id.value);
  // Bounds both index reads below when axes and feature ids differ in number; band_counts still
  // gets one entry per axis, so such a table keeps fewer maps than counts.
  const std::size_t n = std::min(t.axes.size(), bt.raw_ids.size());
  for (std::size_t k = 0; k < n; ++k) {
    if (t.axes[k].band_of) {
      bt.band_maps.push_back(*t.axes[k].band_of);
      continue;
    }
    const std::vector<double>& w = VOSTREL_TRY(banding_index(weights, bt.raw_ids[k], kCellCountName)).get();
    // Without a band map every merged cell is its own band: a weight vector of length 4 gives {0,
    // 1, 2, 3}.
    std::vector<std::uint32_t> identity;
    VOSTREL_CHECK(try_resize(identity, w.size(), "band map", std::uint32_t{0}));
    for (std::size_t c = 0; c < identity.size(); ++c) identity[c] = static_cast<std::uint32_t>(c);
    bt.band_maps.push_back(std::move(identity));
  }
  for (const AxisId& a : t.axes) bt.band_counts.push_back(a.cells);
  return bt;
}

namespace {

struct WorkTables {
  BandTableMap values;
  BandTableMap supports;
  // Borrowed from the bank's tables, so the bank must outlive this record and its tables must not
  // move meanwhile.
  std::map<FeatureSet, const std::vector<AxisId>*> axes;
};

Result<WorkTables> work_tables(const TableBank& bank, std::span<const std::vector<double>> weights) {
  WorkTables out;
  for (const EffectTable& t : bank.tables) {
    BandTable bt = VOSTREL_TRY(effect_band_layout(t, weights));
    // Copied while the values are still empty, so both tables share one layout and neither tensor
    // is duplicated.
    BandTable support = bt;
    bt.values = VOSTREL_TRY(dense_copy(t.values));
    support.values = VOSTREL_TRY(dense_copy(t.support));
    out.values.insert_or_assign(t.u, std::move(bt));
    out.supports.insert_or_assign(t.u, std::move(support));
    out.axes.insert_or_assign(t.u, &t.axes);
  }
  return out;
}

}  // namespace

Result<std::vector<std::vector<double>>> normalised_axis_weights(const TableBank& bank, const Marginals* mass) {
  return normalised_weights_under(bank, bank.w, mass);
}

Result<TableBank> repurify_bank(const TableBank& bank, const RefMeasure& measure, const Marginals* mass) {
  if (!bank.factored.empty()) return fail(CoreError::invalid_input("repurify_bank needs an all-dense bank"));
  // A later table on the same feature set would silently replace an earlier one.
  VOSTREL_CHECK(check_unique_feature_sets(bank));

  const std::vector<std::vector<double>> weights = VOSTREL_TRY(normalised_weights_under(bank, measure, mass));
  std::vector<std::uint64_t> cell_counts;
  VOSTREL_CHECK(try_reserve(cell_counts, weights.size(), "cell count"));
  for (const auto& w : weights) cell_counts.push_back(w.size());

  // The last axis met per raw feature, tables in bank order, axes in axis order.
  std::map<std::uint64_t, const AxisId*> templates;
  // The pointers refer to axes inside the input bank, which stays unchanged for the whole call.
  for (const EffectTable& t : bank.tables)
    for (const AxisId& a : t.axes) templates.insert_or_assign(a.raw, &a);

  WorkTables work = VOSTREL_TRY(work_tables(bank, weights));
  // A local copy, because the input bank is only read; its value after band_table becomes the new
  // bank's intercept.
  double f0 = bank.f0;
  VOSTREL_CHECK(band_table(work.values, f0, weights));

  TableBank out;
  VOSTREL_CHECK(try_reserve(out.tables, work.values.size(), "repurified tables"));
  for (auto& [key, purified] : work.values) {
    std::vector<AxisId> axes;
    std::vector<double> support;
    const auto input = work.axes.find(key);
    const bool created = input == work.axes.end();
    if (!created) {
      axes = *input->second;
      BandTable& recorded = work.supports.at(key);
      // The recorded support fits cell for cell only if counts and maps both agree. Otherwise it
      // is regridded: recorded map {0, 0, 1} with supports {8, 5} under the new map {0, 1, 2}
      // gives {8, 8, 5}.
      if (purified.band_counts == recorded.band_counts && purified.band_maps == recorded.band_maps) {
        support = std::move(recorded.values);
      } else {
        // Each new cell takes the support of the recorded cell that holds it.
        support = VOSTREL_TRY(regrid_table(recorded, purified.band_maps, purified.band_counts)).values;
      }
    } else {
      for (const std::uint64_t r : purified.raw_ids) {
        const auto it = templates.find(r);
        if (it == templates.end()) return fail(banding_index_error("recreated effect axis"));
        axes.push_back(*it->second);
      }
      // The zeros give axis_templates one support per cell, 12 for band counts {3, 4}, until the
      // projection below can replace them.
      const std::uint64_t n_cells = VOSTREL_TRY(checked_block_count(purified.band_counts));
      VOSTREL_CHECK(try_resize(support, static_cast<std::size_t>(n_cells), "band support", 0.0));
    }
    EffectTable table =
        VOSTREL_TRY(axis_templates(std::move(purified), axes, cell_counts, weights, std::move(support)));
    if (created) {
      // Runs on the finished table's axes and searches the input tables, not the output ones, so
      // the result does not depend on which tables were rebuilt earlier. The outer Result carries
      // failures; an empty optional means that no support was found.
      Result<std::optional<Tensor>> projected = project_support(bank.tables, table.axes);
      if (!projected) return fail(std::move(projected).error());
      if (projected->has_value()) {
        table.support = std::move(**projected);
      } else if (mass == nullptr) {
        return fail(CoreError::invalid_input("recreated band support requires aligned rows and mass"));
      }
    }
    out.tables.push_back(std::move(table));
  }
  out.f0 = f0;
  // The grids and the joint variance are carried over from the input as they are.
  out.merged_grids = bank.merged_grids;
  out.w = measure;
  out.joint_total_variance = bank.joint_total_variance;
  return out;
}

}  // namespace vostrel::banding
