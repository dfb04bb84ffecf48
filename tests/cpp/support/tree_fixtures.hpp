#pragma once
// Small valid tree models built by hand: n numeric axes (raw i on axis i), each
// grid with one border at 0, and trees over chosen axes with finite leaves.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/mod/model.hpp"

namespace vostrel::test {

inline WeightedTree tree_over(std::vector<std::uint32_t> axes, float leaf = 0.25f) {
  WeightedTree t;
  t.weight = 1.0f;
  for (auto a : axes) t.tree.splits.push_back({a, 1, false});
  t.tree.depth = static_cast<std::uint8_t>(axes.size());
  t.tree.leaves.assign(leaf_slots(t.tree.depth), leaf);
  return t;
}

inline Model tree_model(std::uint32_t n_axes, std::vector<std::vector<std::uint32_t>> trees,
                        std::uint32_t schema_version = kHighestSchemaVersion) {
  Model m;
  m.f0 = 0.5f;
  for (std::uint32_t a = 0; a < n_axes; ++a) {
    BorderGrid g;
    g.borders = {0.0f};
    g.n_bins = 3;
    m.grids.push_back(g);
    m.provenance.push_back({a, AxisKind::numeric()});
    m.schema.feature_names.push_back("x" + std::to_string(a));
    m.schema.feature_kinds.push_back(AxisKind::numeric());
  }
  for (auto& axes : trees) m.trees.push_back(tree_over(std::move(axes)));
  m.schema_version = schema_version;
  return m;
}

}  // namespace vostrel::test
