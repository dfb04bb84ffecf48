#pragma once
// Small valid tables-only models built by hand: a source tree model over three
// numeric raw features (and, on request, a two-channel categorical one), a bank
// on its merged grids, then build_table_model. Options add factored effects,
// sparse tensors, a band map and a joint categorical axis; every variant
// passes TableModel::validate.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/mod/model.hpp"
#include "explain/bank.hpp"
#include "table_model/table_model.hpp"

namespace vostrel::test {

struct TableFixtureOptions {
  bool factored = false;  // a 3-way factored effect over raws 0, 1, 2
  bool sparse = false;    // the {1, 2} table stored sparse
  bool banded = false;    // a {2} table whose axis bands the 5 merged cells into 3
  bool joint = false;     // raw 3: two categorical channels, a {3} table on their joint axis
};

inline BorderGrid fixture_grid(std::vector<float> borders) {
  BorderGrid g;
  g.n_bins = static_cast<std::uint16_t>(borders.size() + 2);
  g.borders = std::move(borders);
  return g;
}

// Merged grids of the numeric raws equal their serve grids here.
inline const std::vector<std::vector<float>>& fixture_borders() {
  static const std::vector<std::vector<float>> b = {{0.0f, 1.0f}, {0.5f}, {-1.0f, 0.0f, 1.0f}};
  return b;
}

inline AxisId fixture_axis(std::uint32_t raw) {
  AxisId a;
  a.raw = raw;
  a.borders = fixture_borders()[raw];
  a.cells = static_cast<std::uint32_t>(a.borders.size() + 2);
  return a;
}

inline AxisId fixture_joint_axis() {
  AxisId a;
  a.raw = 3;
  a.cells = 4;
  a.joint_channels = std::vector<std::uint8_t>{0, 1};
  return a;
}

// Values 0.25 * (i + 1) - 1 per cell in flat order; support 1 + i.
inline Tensor fixture_dense(std::vector<std::uint32_t> shape, double scale = 0.25) {
  std::uint64_t n = 1;
  for (auto e : shape) n *= e;
  Tensor t;
  t.shape = std::move(shape);
  std::vector<double> v(n);
  for (std::uint64_t i = 0; i < n; ++i) v[i] = scale * static_cast<double>(i + 1) - 1.0;
  t.data = Tensor::Dense{std::move(v)};
  return t;
}

inline Tensor fixture_sparse(std::vector<std::uint32_t> shape, std::vector<SparseEntry> entries) {
  Tensor t;
  t.shape = std::move(shape);
  t.data = Tensor::Sparse{std::move(entries)};
  return t;
}

inline EffectTable fixture_table(std::vector<std::uint32_t> raws, std::vector<AxisId> axes) {
  EffectTable t;
  for (auto r : raws) t.u.push_back(FeatureId{r});
  t.axes = std::move(axes);
  const std::vector<std::uint32_t> shape = axes_shape(t.axes);
  t.values = fixture_dense(shape);
  t.support = fixture_dense(shape, 1.0);
  t.variance = 0.125;
  return t;
}

// The source tree model: one depth-2 tree over raws 0 and 1, version 2.
inline Model fixture_source_model(bool joint) {
  Model m;
  m.f0 = 0.5f;
  for (std::uint32_t r = 0; r < 3; ++r) {
    m.grids.push_back(fixture_grid(fixture_borders()[r]));
    m.provenance.push_back({r, AxisKind::numeric()});
    m.schema.feature_names.push_back("x" + std::to_string(r));
    m.schema.feature_kinds.push_back(AxisKind::numeric());
  }
  if (joint) {
    for (std::uint8_t ch = 0; ch < 2; ++ch) {
      const AxisKind k = AxisKind::categorical_ts(TsEncodingId{ch});
      m.grids.push_back(fixture_grid({0.5f}));
      m.provenance.push_back({3, k});
      m.schema.feature_names.push_back("c");
      m.schema.feature_kinds.push_back(k);
      CatEncoder e;
      e.raw = FeatureId{3};
      e.id = TsEncodingId{ch};
      // Label "c" sides with "b" on channel 0 and with "a" on channel 1: the
      // joint axis's fourth cell, after missing, "a" and "b".
      if (ch == 0) {
        e.levels = {{"a", {"a"}, 0.25f, 1, 2.0f}, {"b", {"b"}, 0.75f, 2, 3.0f}, {"c", {"c"}, 0.75f, 2, 1.0f}};
      } else {
        e.levels = {{"a", {"a"}, 0.25f, 1, 2.0f}, {"c", {"c"}, 0.25f, 1, 1.0f}, {"b", {"b"}, 0.75f, 2, 3.0f}};
      }
      e.base = 0.5f;
      m.schema.cat_encoders.encoders.push_back(std::move(e));
    }
  }
  WeightedTree t;
  t.weight = 1.0f;
  t.tree.splits = {{0, 1, false}, {1, 1, true}};
  t.tree.leaves = {0.1f, -0.1f, 0.2f, -0.2f, 0.0f, 0.0f, 0.0f, 0.0f};
  t.tree.depth = 2;
  m.trees.push_back(std::move(t));
  m.schema_version = 2;
  return m;
}

inline TableBank fixture_bank(const TableFixtureOptions& opt) {
  TableBank bank;
  bank.f0 = 0.5;
  bank.w = RefMeasure::product_marginals(1.0f);
  for (std::uint32_t r = 0; r < 3; ++r) bank.merged_grids.push_back(fixture_grid(fixture_borders()[r]));
  if (opt.joint) {
    BorderGrid g;
    g.n_bins = 4;
    bank.merged_grids.push_back(g);
  }
  bank.tables.push_back(fixture_table({0}, {fixture_axis(0)}));
  bank.tables.push_back(fixture_table({0, 1}, {fixture_axis(0), fixture_axis(1)}));
  bank.tables.push_back(fixture_table({1}, {fixture_axis(1)}));
  EffectTable t12 = fixture_table({1, 2}, {fixture_axis(1), fixture_axis(2)});
  if (opt.sparse) {
    t12.values = fixture_sparse({3, 5}, {{2, 0.5}, {7, -1.5}, {14, 2.0}});
    t12.support = fixture_sparse({3, 5}, {{2, 3.0}, {7, 1.0}});
  }
  bank.tables.push_back(std::move(t12));
  if (opt.banded) {
    AxisId a = fixture_axis(2);
    a.band_of = std::vector<std::uint32_t>{0, 1, 1, 2, 2};
    a.cells = 3;
    bank.tables.push_back(fixture_table({2}, {a}));
  } else {
    bank.tables.push_back(fixture_table({2}, {fixture_axis(2)}));
  }
  if (opt.joint) {
    EffectTable t = fixture_table({3}, {fixture_joint_axis()});
    t.se_band = SeBand{fixture_dense({4}, 0.5)};
    bank.tables.push_back(std::move(t));
  }
  if (opt.factored) {
    FactoredEffect f;
    f.u = {FeatureId{0}, FeatureId{1}, FeatureId{2}};
    f.axes = {fixture_axis(0), fixture_axis(1), fixture_axis(2)};
    for (const AxisId& a : f.axes) f.per_axis_w.push_back(std::vector<double>(a.cells, 1.0 / a.cells));
    FactoredBox box;
    box.p = {0.5, -0.5, 0.25, -0.25, 0.125, -0.125, 1.0, -1.0};
    for (const AxisId& a : f.axes) {
      std::vector<bool> low(a.cells, false);
      low[0] = true;
      low[1] = true;
      box.low.push_back(std::move(low));
    }
    f.boxes.push_back(std::move(box));
    f.variance = 0.0625;
    bank.factored.push_back(std::move(f));
  }
  return bank;
}

// Every combination of the three numeric raws' bins once (60 rows); the
// categorical axes, when present, alternate between bins 1 and 2.
inline BinnedMatrix fixture_rows(const TableModel& m) {
  BinnedMatrix x;
  x.grids = m.grids;
  x.provenance = m.provenance;
  x.columns.assign(m.grids.size(), {});
  for (std::uint8_t a = 0; a < 4; ++a)
    for (std::uint8_t b = 0; b < 3; ++b)
      for (std::uint8_t c = 0; c < 5; ++c) {
        x.columns[0].push_back(a);
        x.columns[1].push_back(b);
        x.columns[2].push_back(c);
        for (std::size_t j = 3; j < m.grids.size(); ++j) x.columns[j].push_back(static_cast<std::uint8_t>(a % 2 + 1));
        ++x.n_rows;
      }
  return x;
}

inline TableModel fixture_table_model(const TableFixtureOptions& opt = {}) {
  return build_table_model(fixture_source_model(opt.joint), fixture_bank(opt));
}

}  // namespace vostrel::test
