#pragma once
// Fixtures of the decomposition phases: hand-made and fitted models, the
// phases run in the bank build's order, and evaluation at merged-cell tuples.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "engine/boost/fit.hpp"
#include "engine/mod/model.hpp"
#include "explain/accumulate.hpp"
#include "explain/correction_fold.hpp"
#include "explain/explain_fixtures.hpp"
#include "explain/merged_grid.hpp"
#include "explain/purify.hpp"
#include "explain/summaries.hpp"
#include "explain/support.hpp"
#include "explain/weights.hpp"
#include "parallel/parallel.hpp"
#include "scoring/predict.hpp"
#include "support/fit_fixtures.hpp"

namespace vostrel::test {

inline OverflowPolicy policy_of(OverflowPolicy::Mode mode) {
  OverflowPolicy p;
  p.mode = mode;
  return p;
}

template <class F>
auto at_width(std::size_t width, F&& f) {
  auto pool = parallel::build_pool(width);
  EXPECT_TRUE(pool.has_value());
  return parallel::install(**pool, f);
}

// Merged grids of the given cell counts, raw feature r on model axis r, where
// model bin b is merged cell b.
inline MergedGrids grids_of(std::vector<std::uint64_t> cells) {
  MergedGrids g;
  for (std::size_t r = 0; r < cells.size(); ++r) {
    MergedGrid mg;
    for (std::size_t k = 0; k + 2 < cells[r]; ++k) {
      mg.borders.push_back(static_cast<float>(k) + 0.5f);
      mg.border_indices.push_back(k);
    }
    mg.model_axis = r;
    mg.model_n_bins = static_cast<std::uint16_t>(cells[r]);
    g.by_raw.push_back(std::move(mg));
  }
  g.n_model_axes = cells.size();
  return g;
}

// A serve matrix over grids_of(...) whose column r holds the given cells.
inline BinnedMatrix serve_of(const MergedGrids& grids, std::vector<std::vector<std::uint8_t>> columns) {
  BinnedMatrix x;
  x.n_rows = columns.empty() ? 0 : static_cast<std::uint32_t>(columns[0].size());
  for (std::size_t r = 0; r < grids.by_raw.size(); ++r) {
    BorderGrid g;
    g.borders = grids.by_raw[r].borders;
    g.n_bins = grids.by_raw[r].model_n_bins;
    x.grids.push_back(std::move(g));
    x.provenance.push_back(AxisProvenance{static_cast<std::uint32_t>(r), AxisKind::numeric()});
  }
  x.columns = std::move(columns);
  return x;
}

// A numeric grid of n_borders borders 0.5, 1.5, ...
inline BorderGrid numeric_grid(std::size_t n_borders) {
  BorderGrid g;
  for (std::size_t i = 0; i < n_borders; ++i) g.borders.push_back(static_cast<float>(i) + 0.5f);
  g.n_bins = static_cast<std::uint16_t>(n_borders + 2);
  return g;
}

// A model of n_raw numeric axes (axis = raw feature) and no trees yet.
inline Model bare_model(std::size_t n_raw, std::size_t n_borders, float f0 = 0.25f) {
  Model m;
  m.f0 = f0;
  for (std::uint32_t r = 0; r < n_raw; ++r) {
    m.grids.push_back(numeric_grid(n_borders));
    m.provenance.push_back(AxisProvenance{r, AxisKind::numeric()});
    m.schema.feature_names.push_back("f" + std::to_string(r));
    m.schema.feature_kinds.push_back(AxisKind::numeric());
  }
  return m;
}

inline WeightedTree tree_of(std::vector<Split> splits, std::mt19937_64& gen, float weight = 1.0f) {
  std::uniform_real_distribution<float> leaf(-1.0f, 1.0f);
  WeightedTree t;
  t.weight = weight;
  t.tree.depth = static_cast<std::uint8_t>(splits.size());
  t.tree.leaves.resize(leaf_slots(t.tree.depth));
  for (float& v : t.tree.leaves) v = leaf(gen);
  t.tree.splits = std::move(splits);
  return t;
}

// Random trees of depth 1..max_depth over a model's axes, leaves and weights random.
inline void add_random_trees(Model& m, std::size_t n_trees, std::size_t max_depth, std::mt19937_64& gen) {
  std::uniform_int_distribution<std::size_t> depth(1, max_depth);
  std::uniform_int_distribution<std::uint32_t> axis(0, static_cast<std::uint32_t>(m.grids.size() - 1));
  std::uniform_real_distribution<float> weight(0.1f, 1.0f);
  for (std::size_t t = 0; t < n_trees; ++t) {
    std::vector<Split> splits(depth(gen));
    for (Split& s : splits) {
      s.axis = axis(gen);
      std::uniform_int_distribution<int> bin(0, static_cast<int>(m.grids[s.axis].borders.size()));
      s.bin_le = static_cast<std::uint8_t>(bin(gen));
      s.missing_left = (gen() & 1u) != 0;
    }
    m.trees.push_back(tree_of(std::move(splits), gen, weight(gen)));
  }
}

// A correction table on the given axes laid out on the model's merged cells.
inline CorrectionTable merged_correction(const Model& m, const MergedGrids& grids, std::vector<std::uint32_t> axes,
                                         std::mt19937_64& gen) {
  std::uniform_real_distribution<double> value(-0.5, 0.5);
  CorrectionTable t;
  std::size_t cells = 1;
  for (std::uint32_t a : axes) {
    const MergedGrid& g = grids.by_raw[m.provenance[a].raw];
    t.shape.push_back(static_cast<std::uint32_t>(merged_cell_count(g)));
    std::vector<std::uint32_t> map;
    for (std::uint16_t b = 0; b < m.grids[a].n_bins; ++b) map.push_back(*model_bin_to_cell(g, static_cast<std::uint8_t>(b)));
    t.bin_to_cell.push_back(std::move(map));
    cells *= t.shape.back();
  }
  t.axes = std::move(axes);
  t.values.resize(cells);
  for (double& v : t.values) v = value(gen);
  return t;
}

// A fitted squared-error model on standard-normal columns.
struct Fitted {
  Data data;
  Model model;
};

inline Fitted fitted(std::size_t n_rows, std::size_t n_feat, std::uint32_t n_trees, std::uint8_t depth,
                     std::uint8_t max_bin, std::uint64_t seed) {
  Fitted f;
  f.data = make_data(n_rows, n_feat, seed, max_bin);
  BoostConfig c;
  c.n_trees = n_trees;
  c.learning_rate = 0.3f;
  FitInputs in = inputs_for(SingleOutputLoss::SquaredError, seed);
  in.interaction.max_depth = depth;
  in.interaction.max_order = depth;
  auto fit = fit_ensemble(c, f.data.design, f.data.y, in, {});
  EXPECT_TRUE(fit.has_value()) << (fit ? "" : to_string(fit.error()));
  if (fit) f.model = std::move(fit->model);
  return f;
}

// The phases of a bank build, in its order, without the factored shedding
// and the gates.
struct Phases {
  MergedGrids grids;
  std::vector<FeatureSet> supports;
  DecompositionPlan plan;
  Accumulation acc;  // the raw tables after the correction fold
  AxisWeights weights;
  TableBank bank;
};

inline Result<Phases> run_phases(const Model& m, const BinnedMatrix& serve, const RefMeasure& measure,
                                 const OverflowPolicy& policy,
                                 std::optional<std::span<const float>> mass = std::nullopt) {
  Phases p;
  p.grids = VOSTREL_TRY(merge_model_grids(m));
  p.supports = VOSTREL_TRY(tree_supports(m));
  p.plan = VOSTREL_TRY(complete_decomposition_bank(m, p.grids, policy, p.supports));
  p.acc = VOSTREL_TRY(accumulate_tree_supports(m, p.grids, policy, p.supports, p.plan));
  if (m.correction) VOSTREL_CHECK(fold_correction_tables(m.provenance, p.grids, m.correction->tables, p.acc.tables));
  p.weights = VOSTREL_TRY(build_weights(serve, p.grids, measure, mass));
  RawTables raw = p.acc.tables;
  p.bank = VOSTREL_TRY(purify(p.acc.f0, std::move(raw), p.weights, p.grids, policy));
  VOSTREL_CHECK(fill_support(p.bank.tables, p.grids, serve, mass));
  return p;
}

// Calls f(x_cells) on every tuple of merged cells over all raw features.
template <class F>
void for_every_tuple(const MergedGrids& grids, F&& f) {
  std::vector<std::uint32_t> cells(grids.by_raw.size(), 0);
  for (;;) {
    f(std::span<const std::uint32_t>(cells));
    std::size_t k = cells.size();
    while (k-- > 0) {
      if (++cells[k] < merged_cell_count(grids.by_raw[k])) break;
      cells[k] = 0;
    }
    if (k == static_cast<std::size_t>(-1)) return;
  }
}

// The model's raw score plus its intercept at a tuple, through representative bins.
inline double model_at(const Model& m, const MergedGrids& grids, std::span<const std::uint32_t> x_cells) {
  std::vector<std::uint8_t> row(grids.n_model_axes, 0);
  for (std::size_t r = 0; r < x_cells.size(); ++r) EXPECT_TRUE(write_rep_bins(grids.by_raw[r], x_cells[r], row));
  auto raw = raw_score_row(m, row);
  EXPECT_TRUE(raw.has_value());
  return *raw + static_cast<double>(m.f0);
}

// A tensor's value at the cells of its support's raw features.
inline double tensor_at(const Tensor& t, const FeatureSet& u, std::span<const std::uint32_t> x_cells) {
  std::vector<std::uint64_t> coord;
  for (FeatureId id : u) coord.push_back(x_cells[id.value]);
  auto v = t.get(coord);
  EXPECT_TRUE(v.has_value());
  return v.value_or(0.0);
}

inline double raw_sum_at(const Accumulation& acc, std::span<const std::uint32_t> x_cells) {
  double s = acc.f0;
  for (const auto& [u, t] : acc.tables) s += tensor_at(t.values, u, x_cells);
  return s;
}

inline double bank_at(const TableBank& bank, std::span<const std::uint32_t> x_cells) {
  double s = bank.f0;
  for (const EffectTable& t : bank.tables) s += tensor_at(t.values, t.u, x_cells);
  return s;
}

}  // namespace vostrel::test
