/*
 * Builds two synthetic models in memory from fixed formulas, with no fitting and no random
 * numbers, so equal arguments give equal documents. The tables model is put together from small
 * axis and tensor helpers and finished by build_table_model, while the tree model is filled in
 * field by field. In both, a cell count is the border count plus two, and grids, axes and tensor
 * shapes have to agree on it.
 */
#pragma once
// Large document models for the document benches: a dense tables model of every
// main effect and pair, and a tree model of deep trees.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/mod/model.hpp"
#include "table_model/table_model.hpp"

namespace vostrel::bench {

inline AxisId axis(std::uint32_t raw, const std::vector<float>& borders) {
  return {raw, borders, static_cast<std::uint32_t>(borders.size() + 2), std::nullopt, std::nullopt};
}

inline Tensor dense(std::vector<std::uint32_t> shape, double seed) {
  std::uint64_t n = 1;
  for (auto e : shape) n *= e;
  std::vector<double> v(n);
  for (std::uint64_t i = 0; i < n; ++i) v[i] = seed + 1e-3 * static_cast<double>(i % 977) - 0.25;
  return {std::move(shape), Tensor::Dense{std::move(v)}};
}

// Every main effect and every pair over n_raw numeric raws of `nb` borders each.
inline TableModel large_tables(std::uint32_t n_raw, std::uint32_t nb) {
  Model src;
  std::vector<float> borders(nb);
  // Borders ascend evenly from -1 and stop one step short of 1: nb = 4 gives -1, -0.5, 0, 0.5.
  for (std::uint32_t i = 0; i < nb; ++i) borders[i] = -1.0f + 2.0f * static_cast<float>(i) / static_cast<float>(nb);
  BorderGrid g{borders, static_cast<std::uint16_t>(nb + 2), 0};
  TableBank bank;
  bank.f0 = 0.125;
  for (std::uint32_t r = 0; r < n_raw; ++r) {
    src.grids.push_back(g);
    src.provenance.push_back({r, AxisKind::numeric()});
    src.schema.feature_names.push_back("x" + std::to_string(r));
    src.schema.feature_kinds.push_back(AxisKind::numeric());
    bank.merged_grids.push_back(g);
  }
  // Each main effect is followed by its pairs with higher features, so no pair appears twice.
  // Three features give 0, (0,1), (0,2), 1, (1,2), 2.
  for (std::uint32_t a = 0; a < n_raw; ++a) {
    EffectTable t{{FeatureId{a}}, {axis(a, borders)}, dense({nb + 2}, a), dense({nb + 2}, 1.0), std::nullopt, 0.5};
    bank.tables.push_back(std::move(t));
    for (std::uint32_t b = a + 1; b < n_raw; ++b) {
      EffectTable p{{FeatureId{a}, FeatureId{b}}, {axis(a, borders), axis(b, borders)},
                    dense({nb + 2, nb + 2}, b), dense({nb + 2, nb + 2}, 1.0), std::nullopt, 0.25};
      bank.tables.push_back(std::move(p));
    }
  }
  return build_table_model(src, std::move(bank));
}

inline Model deep_trees(std::uint32_t n_trees) {
  Model m;
  for (std::uint32_t a = 0; a < 8; ++a) {
    m.grids.push_back({{0.0f, 1.0f}, 4, 0});
    m.provenance.push_back({a, AxisKind::numeric()});
    m.schema.feature_names.push_back("x" + std::to_string(a));
    m.schema.feature_kinds.push_back(AxisKind::numeric());
  }
  for (std::uint32_t t = 0; t < n_trees; ++t) {
    WeightedTree w;
    w.weight = 1.0f;
    for (std::uint32_t d = 0; d < 8; ++d) w.tree.splits.push_back({d, static_cast<std::uint8_t>(1 + (t + d) % 2), d % 2 == 0});
    w.tree.depth = 8;
    // A depth-8 tree needs 2^8 = 256 leaves. As 37 and 1000 share no factor, the residues within
    // one tree are all different.
    for (std::uint32_t l = 0; l < 256; ++l) w.tree.leaves.push_back(0.001f * static_cast<float>((l * 37 + t) % 1000) - 0.5f);
    m.trees.push_back(std::move(w));
  }
  m.schema_version = 5;
  return m;
}

}  // namespace vostrel::bench
