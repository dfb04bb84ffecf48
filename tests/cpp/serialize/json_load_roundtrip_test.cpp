// JSON documents read back: every kind saved, loaded and saved again gives
// the same text and an equal model; fitted models score identically after a
// load at any pool width.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "engine/boost/fit.hpp"
#include "explain/bank_scoring.hpp"
#include "parallel/parallel.hpp"
#include "scoring/predict.hpp"
#include "serialize/json_load.hpp"
#include "serialize/save.hpp"
#include "support/fit_fixtures.hpp"
#include "support/table_fixtures.hpp"
#include "support/tree_fixtures.hpp"

namespace vostrel {
namespace {

template <class T>
std::string error_message(const Result<T>& r) {
  return r ? std::string("ok") : r.error().message;
}

Model fit(const test::Data& d, std::uint32_t trees, SingleOutputLoss loss, std::span<const float> y) {
  BoostConfig c;
  c.n_trees = trees;
  c.learning_rate = 0.3f;
  c.max_delta_step = 2.0f;
  FitInputs in = test::inputs_for(loss);
  auto fitted = fit_ensemble(c, d.design, y, in, {});
  EXPECT_TRUE(fitted.has_value()) << to_string(fitted.error());
  return fitted ? std::move(fitted->model) : Model{};
}

void expect_same_scores(const Model& a, const Model& b, const BinnedMatrix& x) {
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

TEST(JsonLoadRoundTrip, FittedTreeModels) {
  const test::Data& d = test::data1000();
  for (const auto& [loss, y] : {std::pair{SingleOutputLoss::SquaredError, std::span<const float>(d.y)},
                                std::pair{SingleOutputLoss::Poisson, std::span<const float>(d.yp)}}) {
    const Model m = fit(d, 60, loss, y);
    const std::string text = *encode_model_json(m);
    auto back = decode_model_json(text);
    ASSERT_TRUE(back.has_value()) << to_string(back.error());
    EXPECT_FALSE(back->gate_report.has_value());
    EXPECT_EQ(back->trees, m.trees);
    EXPECT_EQ(back->grids, m.grids);
    EXPECT_EQ(back->provenance, m.provenance);
    EXPECT_EQ(back->schema.objective, m.schema.objective);
    EXPECT_EQ(*encode_model_json(*back), text);
    expect_same_scores(m, *back, d.design);
    // Surrounding whitespace is accepted; anything else after the envelope is not.
    EXPECT_TRUE(decode_model_json(" \n" + text + " \n\t\r").has_value());
    EXPECT_TRUE(error_message(decode_model_json(text + "x")).starts_with("trailing characters at line "));
  }
}

std::vector<Model> tree_variants() {
  std::vector<Model> out;
  out.push_back(test::tree_model(3, {{0}, {0, 1, 2}, {2, 1, 0, 1, 2, 0, 1, 2}}));
  Model approx = test::tree_model(2, {{0, 1}});
  approx.mode = ExactnessMode{false, "bagged fit: members averaged"};
  approx.schema.class_labels = std::vector<std::string>{};
  approx.schema.objective = ObjectiveTag{Link::Log, Loss::Tweedie, 1.5f};
  approx.link = Link::Log;
  out.push_back(approx);
  Model corrected = test::tree_model(3, {{0, 1}, {2}});
  CorrectionTable t;
  t.axes = {0, 2};
  t.shape = {2, 2};
  t.bin_to_cell = {{0, 0, 1}, {0, 1, 1}};
  t.values = {0.125, -0.25, 0.5, 1.0};
  corrected.correction = CorrectionBank{{t}};
  out.push_back(corrected);
  Model empty_bank = test::tree_model(2, {{0}});
  empty_bank.correction = CorrectionBank{};
  out.push_back(empty_bank);
  Model cat = test::tree_model(2, {{0, 1}});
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

TEST(JsonLoadRoundTrip, HandBuiltTreeModels) {
  for (const Model& m : tree_variants()) {
    auto text = encode_model_json(m);
    ASSERT_TRUE(text.has_value()) << to_string(text.error());
    auto back = decode_model_json(*text);
    ASSERT_TRUE(back.has_value()) << to_string(back.error()) << "\n" << *text;
    EXPECT_EQ(*encode_model_json(*back), *text);
    EXPECT_EQ(back->mode, m.mode);
    EXPECT_EQ(back->schema.cat_encoders, m.schema.cat_encoders);
    EXPECT_EQ(back->schema.class_labels, m.schema.class_labels);
    EXPECT_EQ(back->correction, m.correction);
    EXPECT_EQ(back->trees, m.trees);
    EXPECT_EQ(back->schema_version, required_schema_version(m));
  }
}

std::vector<TableModel> table_variants() {
  std::vector<TableModel> out;
  out.push_back(test::fixture_table_model());
  out.push_back(test::fixture_table_model({.factored = true, .sparse = true, .banded = true, .joint = true}));
  TableModel approx = test::fixture_table_model({.sparse = true});
  approx.mode = ExactnessMode{false, "shed high-order effects"};
  approx.bank.w = RefMeasure::exposure_marginals(0.125f);
  out.push_back(approx);
  TableModel uniform = test::fixture_table_model({.factored = true});
  uniform.bank.w = RefMeasure::uniform();
  out.push_back(uniform);
  return out;
}

TEST(JsonLoadRoundTrip, TablesModels) {
  for (const TableModel& m : table_variants()) {
    auto text = encode_tables_json(m);
    ASSERT_TRUE(text.has_value()) << to_string(text.error());
    auto back = decode_tables_json(*text);
    ASSERT_TRUE(back.has_value()) << to_string(back.error());
    EXPECT_EQ(*encode_tables_json(*back), *text);
    EXPECT_EQ(back->bank, m.bank);
    EXPECT_EQ(back->grids, m.grids);
    EXPECT_EQ(back->provenance, m.provenance);
    EXPECT_EQ(back->mode, m.mode);
    EXPECT_EQ(back->schema.cat_encoders, m.schema.cat_encoders);
    EXPECT_EQ(back->schema_version, kTablesSchemaVersion);
    EXPECT_FALSE(back->bank.joint_total_variance.has_value());
    BinnedMatrix x;
    x.grids = m.grids;
    x.provenance = m.provenance;
    x.n_rows = 6;
    for (const BorderGrid& g : m.grids) {
      std::vector<std::uint8_t> col(6);
      for (std::size_t r = 0; r < 6; ++r) col[r] = static_cast<std::uint8_t>(r % g.n_bins);
      x.columns.push_back(std::move(col));
    }
    std::vector<double> sa(6), sb(6);
    ASSERT_TRUE(score_bank_into(m.bank, m.schema.cat_encoders.encoders, x, sa).has_value());
    ASSERT_TRUE(score_bank_into(back->bank, back->schema.cat_encoders.encoders, x, sb).has_value());
    for (std::size_t r = 0; r < 6; ++r)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(sa[r]), std::bit_cast<std::uint64_t>(sb[r]));
  }
}

TEST(JsonLoadRoundTrip, MultiClassKinds) {
  MultiClassModel mc;
  for (std::uint32_t c = 0; c < 3; ++c) {
    mc.classes.push_back(test::tree_model(4, {{c, (c + 1) % 4}}));
    mc.class_labels.push_back("class " + std::to_string(c));
  }
  const std::string t = *encode_multiclass_json(mc);
  auto back = decode_multiclass_json(t);
  ASSERT_TRUE(back.has_value()) << to_string(back.error());
  EXPECT_EQ(back->class_labels, mc.class_labels);
  EXPECT_EQ(back->classes.size(), 3u);
  EXPECT_EQ(*encode_multiclass_json(*back), t);

  MultiClassTableModel mt;
  for (std::size_t c = 0; c < 2; ++c) {
    mt.classes.push_back(test::fixture_table_model({.factored = c == 1, .sparse = c == 0}));
    mt.class_labels.push_back("k" + std::to_string(c));
  }
  const std::string tt = *encode_multiclass_tables_json(mt);
  auto tback = decode_multiclass_tables_json(tt);
  ASSERT_TRUE(tback.has_value()) << to_string(tback.error());
  EXPECT_EQ(tback->classes[1].bank, mt.classes[1].bank);
  EXPECT_EQ(*encode_multiclass_tables_json(*tback), tt);

  // A tables class is no tree model; a tree document is no tables document.
  EXPECT_TRUE(error_message(decode_multiclass_json(tt)).starts_with("missing field `f0` at line "));
  EXPECT_TRUE(error_message(decode_tables_json(t)).starts_with("missing field `bank` at line "));
}

}  // namespace
}  // namespace vostrel
