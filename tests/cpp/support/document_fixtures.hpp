#pragma once
// The models every document round-trip test saves and loads: fitted tree
// models, hand-built tree and tables models over every record their documents
// carry, and the bit-for-bit score comparisons of a loaded model.
#include <gtest/gtest.h>

#include <bit>
#include <span>
#include <string>
#include <vector>

#include "engine/boost/fit.hpp"
#include "explain/bank_scoring.hpp"
#include "parallel/parallel.hpp"
#include "scoring/predict.hpp"
#include "support/fit_fixtures.hpp"
#include "support/table_fixtures.hpp"
#include "support/tree_fixtures.hpp"

namespace vostrel::test {

inline Model fit_for_documents(const Data& d, std::uint32_t trees, SingleOutputLoss loss, std::span<const float> y) {
  BoostConfig c;
  c.n_trees = trees;
  c.learning_rate = 0.3f;
  c.max_delta_step = 2.0f;
  FitInputs in = inputs_for(loss);
  auto fitted = fit_ensemble(c, d.design, y, in, {});
  EXPECT_TRUE(fitted.has_value()) << to_string(fitted.error());
  return fitted ? std::move(fitted->model) : Model{};
}

// The loaded model scores bit for bit as the fitted one, at pool widths 1 and 4.
inline void expect_same_scores(const Model& a, const Model& b, const BinnedMatrix& x) {
  auto pa = predict_matrix(a, x, std::nullopt);
  ASSERT_TRUE(pa.has_value());
  for (const std::size_t width : {1u, 4u}) {
    auto pool = parallel::build_pool(width);
    ASSERT_TRUE(pool.has_value());
    auto pb = parallel::install(**pool, [&] { return predict_matrix(b, x, std::nullopt); });
    ASSERT_TRUE(pb.has_value());
    ASSERT_EQ(pa->size(), pb->size());
    for (std::size_t i = 0; i < pa->size(); ++i)
      ASSERT_EQ(std::bit_cast<std::uint32_t>((*pa)[i]), std::bit_cast<std::uint32_t>((*pb)[i])) << "row " << i;
  }
}

// Hand-built tree models over every record the tree document carries.
inline std::vector<Model> tree_variants() {
  std::vector<Model> out;
  out.push_back(tree_model(3, {{0}, {0, 1, 2}, {2, 1, 0, 1, 2, 0, 1, 2}}));
  Model approx = tree_model(2, {{0, 1}});
  approx.mode = ExactnessMode{false, "bagged fit: members averaged"};
  approx.schema.class_labels = std::vector<std::string>{};
  approx.schema.objective = ObjectiveTag{Link::Log, Loss::Tweedie, 1.5f};
  approx.link = Link::Log;
  out.push_back(approx);
  Model corrected = tree_model(3, {{0, 1}, {2}});
  CorrectionTable t;
  t.axes = {0, 2};
  // On the merged cells of the trees, which split both axes at their border.
  t.shape = {3, 3};
  t.bin_to_cell = {{0, 1, 2}, {0, 1, 2}};
  t.values = {0.125, -0.25, 0.5, 1.0, -1.0, 0.0, 0.25, 0.75, -0.5};
  corrected.correction = CorrectionBank{{t}};
  out.push_back(corrected);
  Model empty_bank = tree_model(2, {{0}});
  empty_bank.correction = CorrectionBank{};
  out.push_back(empty_bank);
  Model cat = tree_model(2, {{0, 1}});
  cat.provenance[1] = {1, AxisKind::categorical_ts(TsEncodingId{0})};
  cat.schema.feature_kinds[1] = AxisKind::categorical_ts(TsEncodingId{0});
  CatEncoder e;
  e.raw = FeatureId{1};
  e.levels = {{"a", {"a"}, -0.5f, 1, 2.0f}, {"b", {"b", "c"}, 0.5f, 2, 3.0f}};
  e.base = 0.25f;
  e.config.leakage = LeakageScheme::kfold(5);
  e.config.smooth = Smooth::automatic();
  e.config.target = CatTarget::log_mean();
  e.config.min_data_per_group = 1.5f;
  cat.schema.cat_encoders.encoders.push_back(e);
  out.push_back(cat);
  return out;
}

inline std::vector<TableModel> table_variants() {
  std::vector<TableModel> out;
  out.push_back(fixture_table_model());
  out.push_back(fixture_table_model({.factored = true, .sparse = true, .banded = true, .joint = true}));
  TableModel approx = fixture_table_model({.sparse = true});
  approx.mode = ExactnessMode{false, "shed high-order effects"};
  approx.bank.w = RefMeasure::exposure_marginals(0.125f);
  out.push_back(approx);
  TableModel uniform = fixture_table_model({.factored = true});
  uniform.bank.w = RefMeasure::uniform();
  out.push_back(uniform);
  return out;
}

// Both banks score six synthetic binned rows bit for bit alike.
inline void expect_same_bank_scores(const TableModel& a, const TableModel& b) {
  BinnedMatrix x;
  x.grids = a.grids;
  x.provenance = a.provenance;
  x.n_rows = 6;
  for (const BorderGrid& g : a.grids) {
    std::vector<std::uint8_t> col(6);
    for (std::size_t r = 0; r < 6; ++r) col[r] = static_cast<std::uint8_t>(r % g.n_bins);
    x.columns.push_back(std::move(col));
  }
  std::vector<double> sa(6), sb(6);
  ASSERT_TRUE(score_bank_into(a.bank, a.schema.cat_encoders.encoders, x, sa).has_value());
  ASSERT_TRUE(score_bank_into(b.bank, b.schema.cat_encoders.encoders, x, sb).has_value());
  for (std::size_t r = 0; r < 6; ++r)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(sa[r]), std::bit_cast<std::uint64_t>(sb[r]));
}

}  // namespace vostrel::test
