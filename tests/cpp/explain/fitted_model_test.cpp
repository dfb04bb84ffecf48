// Merged grids and bank scoring on real fitted models.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "engine/boost/fit.hpp"
#include "explain/bank_scoring.hpp"
#include "explain/merged_grid.hpp"
#include "parallel/parallel.hpp"
#include "scoring/predict.hpp"
#include "scoring/tree_scorer.hpp"
#include "support/fit_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

Model fit(const test::Data& d, std::uint32_t trees) {
  BoostConfig c;
  c.n_trees = trees;
  c.learning_rate = 0.3f;
  FitInputs in = test::inputs_for(SingleOutputLoss::SquaredError);
  auto fitted = fit_ensemble(c, d.design, d.y, in, {});
  EXPECT_TRUE(fitted.has_value()) << to_string(fitted.error());
  return fitted ? std::move(fitted->model) : Model{};
}

std::vector<std::uint8_t> row_of(const BinnedMatrix& x, std::size_t r) {
  std::vector<std::uint8_t> row(x.columns.size());
  for (std::size_t a = 0; a < row.size(); ++a) row[a] = x.columns[a][r];
  return row;
}

TEST(FittedModelGrids, RepresentativeBinsReproduceTheEnsembleOnEveryRow) {
  const Model m = fit(test::data1000(), 40);
  const BinnedMatrix& x = test::data1000().design;
  auto merged = merge_model_grids(m);
  ASSERT_TRUE(merged.has_value()) << to_string(merged.error());
  ASSERT_EQ(merged->by_raw.size(), 3u);
  std::vector<std::vector<std::uint32_t>> cells;
  for (const MergedGrid& g : merged->by_raw) {
    EXPECT_LT(g.borders.size(), m.grids[g.model_axis].borders.size());  // the trees use some borders only
    cells.push_back(cell_for_every_row(g, x).value());
  }
  // Every model bin of one merged cell takes the same branch at every split, so
  // the ensemble at a row equals the ensemble at its cells' representative bins.
  for (std::size_t r = 0; r < x.n_rows; ++r) {
    const std::vector<std::uint8_t> row = row_of(x, r);
    std::vector<std::uint8_t> rep(row.size(), 0xff);
    for (std::size_t f = 0; f < 3; ++f) ASSERT_TRUE(write_rep_bins(merged->by_raw[f], cells[f][r], rep).has_value());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(raw_score_row(m, row).value()),
              std::bit_cast<std::uint64_t>(raw_score_row(m, rep).value()))
        << r;
  }
  // The bank form binds back to the model's grids, giving the same cells.
  TableBank bank;
  bank.merged_grids = merged_grid_border_grids(*merged).value();
  const auto maps = build_cell_maps(bank.merged_grids, {}, x.grids, x.provenance).value();
  for (const std::size_t width : {1u, 4u}) {
    auto pool = parallel::build_pool(width);
    ASSERT_TRUE(pool.has_value());
    const auto columns = parallel::install(**pool, [&] { return cell_index_columns(maps, x.columns, x.n_rows); });
    ASSERT_TRUE(columns.has_value());
    EXPECT_EQ(*columns, cells);
  }
}

// A model of one raw feature is a single table: filled with the trees at each
// merged cell's representative bin, it scores every row as the trees do (up to
// the order of the float64 sums).
TEST(FittedModelGrids, OneFeatureBankScoresLikeTheTrees) {
  static const test::Data d = test::make_data(3000, 1, 5);
  const Model m = fit(d, 60);
  const BinnedMatrix& x = d.design;
  const MergedGrids merged = merge_model_grids(m).value();
  TableBank bank;
  bank.f0 = m.f0;
  bank.merged_grids = merged_grid_border_grids(merged).value();
  for (std::uint32_t r = 0; r < merged.by_raw.size(); ++r) {
    const MergedGrid& g = merged.by_raw[r];
    const std::uint32_t n = static_cast<std::uint32_t>(merged_cell_count(g));
    std::vector<double> values(n, 0.0);
    for (std::uint32_t c = 0; c < n; ++c) {
      std::vector<std::uint8_t> rep(merged.n_model_axes, 0);
      ASSERT_TRUE(write_rep_bins(g, c, rep).has_value());
      for (const WeightedTree& t : m.trees) {
        values[c] += static_cast<double>(tree_leaf_value_row(t.tree, rep).value()) * static_cast<double>(t.weight);
      }
    }
    EffectTable table;
    table.u.push_back(FeatureId{r});
    table.axes.push_back(merged_axis_id(merged, r).value());
    table.values = Tensor::from_values(std::vector<std::uint64_t>{n}, std::move(values)).value();
    table.support = Tensor::zeros(std::vector<std::uint64_t>{n}).value();
    bank.tables.push_back(std::move(table));
  }
  std::vector<double> one(x.n_rows), four(x.n_rows);
  auto p1 = parallel::build_pool(1), p4 = parallel::build_pool(4);
  ASSERT_TRUE(parallel::install(**p1, [&] { return score_bank_into(bank, {}, x, one); }).has_value());
  ASSERT_TRUE(parallel::install(**p4, [&] { return score_bank_into(bank, {}, x, four); }).has_value());
  for (std::size_t r = 0; r < x.n_rows; ++r) {
    const double trees = static_cast<double>(m.f0) + raw_score_row(m, row_of(x, r)).value();
    EXPECT_NEAR(one[r], trees, 1e-12 * (1.0 + std::abs(trees))) << r;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(one[r]), std::bit_cast<std::uint64_t>(four[r]));
  }
}

}  // namespace
}  // namespace vostrel
