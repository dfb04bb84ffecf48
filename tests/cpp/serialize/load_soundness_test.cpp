// A document is loaded only when its model is one the engine can serve,
// explain and save: each broken model below is refused with the same kind and
// text by validation, by both saves and by both loaders (the JSON loader only
// where JSON can carry the broken value).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "serialize/bin_read/bin_load.hpp"
#include "serialize/json_load.hpp"
#include "serialize/save.hpp"
#include "support/document_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("ok") : to_string(r.error());
}

// Two numeric axes and a single-channel categorical raw feature 2 whose grid
// is its encoder's.
Model categorical_model() {
  Model m = test::tree_model(3, {{0, 1}, {2}});
  m.provenance[2] = {2, AxisKind::categorical_ts(TsEncodingId{0})};
  m.schema.feature_kinds[2] = m.provenance[2].kind;
  CatEncoder e;
  e.raw = FeatureId{2};
  e.levels = {{"a", {"a"}, -0.5f, 1, 2.0f}, {"b", {"b"}, 0.5f, 2, 3.0f}};
  e.config.min_data_per_group = 1.0f;
  m.schema.cat_encoders.encoders.push_back(e);
  return m;
}

struct TreeCase {
  const char* name;
  std::function<Model()> base;
  std::function<void(Model&)> edit;
  bool json;  // JSON can carry the broken value
  const char* text;
};

class LoadedTreeModel : public ::testing::TestWithParam<TreeCase> {};

TEST_P(LoadedTreeModel, IsRefusedAlikeEverywhere) {
  const TreeCase& c = GetParam();
  Model m = c.base();
  ASSERT_EQ(error_text(validate(m)), "ok");
  c.edit(m);
  EXPECT_EQ(error_text(validate(m)), c.text);
  EXPECT_EQ(error_text(encode_model_bytes(m)), c.text);
  EXPECT_EQ(error_text(encode_model_json(m)), c.text);
  ModelDoc doc;
  doc.schema_version = m.schema_version;
  doc.model = m;
  EXPECT_EQ(error_text(decode_model_bytes(write_model_doc_bytes(doc).value())), c.text);
  if (c.json) {
    EXPECT_EQ(error_text(decode_model_json(write_model_doc_json(doc).value())), c.text);
  }
}

const auto tree3 = [] { return test::tree_model(3, {{0, 1}, {2}}); };
const auto corrected = [] { return test::tree_variants()[2]; };

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadedTreeModel,
    ::testing::Values(
        TreeCase{"repeated_raw", tree3, [](Model& m) { m.provenance[1].raw = 0; }, true,
                 "invalid input: axis 1 (Numeric) has raw feature 0: the axes that are not categorical come first, "
                 "axis j on raw feature j"},
        TreeCase{"numeric_after_categorical", categorical_model,
                 [](Model& m) {
                   std::swap(m.provenance[1], m.provenance[2]);
                   std::swap(m.schema.feature_kinds[1], m.schema.feature_kinds[2]);
                   std::swap(m.grids[1], m.grids[2]);
                 },
                 true,
                 "invalid input: axis 2 (Numeric) has raw feature 1: the axes that are not categorical come first, "
                 "axis j on raw feature j"},
        TreeCase{"categorical_among_numeric_raws", categorical_model,
                 [](Model& m) {
                   m.provenance[2].raw = 1;
                   m.schema.cat_encoders.encoders[0].raw = FeatureId{1};
                 },
                 true,
                 "invalid input: categorical axis 2 has raw feature 1, one of the 2 raw features before the "
                 "categorical ones"},
        TreeCase{"raw_gap", categorical_model,
                 [](Model& m) {
                   m.provenance[2].raw = 3;
                   m.schema.cat_encoders.encoders[0].raw = FeatureId{3};
                 },
                 true, "invalid input: raw feature 2 has no axis"},
        TreeCase{"repeated_channel", categorical_model,
                 [](Model& m) {
                   m.grids.push_back(m.grids[2]);
                   m.provenance.push_back(m.provenance[2]);
                   m.schema.feature_names.push_back("again");
                   m.schema.feature_kinds.push_back(m.provenance[2].kind);
                 },
                 true, "invalid input: categorical axes 2 and 3 repeat raw feature 2 channel 0"},
        TreeCase{"duplicate_encoder", categorical_model,
                 [](Model& m) { m.schema.cat_encoders.encoders.push_back(m.schema.cat_encoders.encoders[0]); },
                 true, "invalid input: categorical encoders 0 and 1 share raw feature 2 channel 0"},
        TreeCase{"orphan_encoder", categorical_model,
                 [](Model& m) {
                   CatEncoder e = m.schema.cat_encoders.encoders[0];
                   e.id = TsEncodingId{1};
                   m.schema.cat_encoders.encoders.push_back(e);
                 },
                 true,
                 "invalid input: categorical encoder 1 (raw feature 2 channel 1) belongs to no categorical axis"},
        TreeCase{"min_data_per_group_nan", categorical_model,
                 [](Model& m) { m.schema.cat_encoders.encoders[0].config.min_data_per_group = NAN; }, false,
                 "invalid config: categorical encoder 0: min_data_per_group must be finite and >= 0, got NaN"},
        TreeCase{"min_data_per_group_negative", categorical_model,
                 [](Model& m) { m.schema.cat_encoders.encoders[0].config.min_data_per_group = -1.0f; }, true,
                 "invalid config: categorical encoder 0: min_data_per_group must be finite and >= 0, got -1"},
        TreeCase{"smoothing_nan", categorical_model,
                 [](Model& m) { m.schema.cat_encoders.encoders[0].config.smooth = Smooth::fixed(NAN); }, false,
                 "invalid config: categorical encoder 0: Smooth::Fixed m must be finite and >= 0, got NaN"},
        TreeCase{"kfold_of_one", categorical_model,
                 [](Model& m) { m.schema.cat_encoders.encoders[0].config.leakage = LeakageScheme::kfold(1); }, true,
                 "invalid config: categorical encoder 0: KFold target statistics require k >= 2, got 1"},
        TreeCase{"base_inf", categorical_model,
                 [](Model& m) { m.schema.cat_encoders.encoders[0].base = INFINITY; }, false,
                 "invalid input: categorical encoder 0 base must be finite, got inf"},
        TreeCase{"level_encoding_nan", categorical_model,
                 [](Model& m) { m.schema.cat_encoders.encoders[0].levels[1].encoding = NAN; }, false,
                 "invalid input: categorical encoder 0 level 1 encoding must be finite, got NaN"},
        TreeCase{"level_weight_nan", categorical_model,
                 [](Model& m) { m.schema.cat_encoders.encoders[0].levels[0].weight = NAN; }, false,
                 "invalid input: categorical encoder 0 level 0 weight must be finite and >= 0, got NaN"},
        TreeCase{"level_weight_negative", categorical_model,
                 [](Model& m) { m.schema.cat_encoders.encoders[0].levels[0].weight = -2.0f; }, true,
                 "invalid input: categorical encoder 0 level 0 weight must be finite and >= 0, got -2"},
        TreeCase{"grid_not_the_encoders", categorical_model,
                 [](Model& m) { m.schema.cat_encoders.encoders[0].levels[1].encoding = 0.75f; }, true,
                 "invalid input: categorical axis 2 grid is not the grid of its encoder 0's levels"},
        TreeCase{"tweedie_rho_nan", tree3,
                 [](Model& m) {
                   m.schema.objective = {Link::Log, Loss::Tweedie, NAN};
                   m.link = Link::Log;
                 },
                 false, "invalid input: schema objective tweedie_rho must be finite, got NaN"},
        TreeCase{"split_past_the_last_border", tree3, [](Model& m) { m.trees[1].tree.splits[0].bin_le = 2; }, true,
                 "invalid input: tree 1 split bin_le 2 beyond the 1 borders of grid 2"},
        TreeCase{"correction_shape", corrected,
                 [](Model& m) {
                   CorrectionTable& t = m.correction->tables[0];
                   t.shape[0] = 2;
                   t.bin_to_cell[0] = {0, 1, 1};
                   t.values.resize(6);
                 },
                 true, "shape mismatch: correction table 0 axis 0 shape 2 != the 3 merged cells of its trees"},
        TreeCase{"correction_cells", corrected,
                 [](Model& m) { m.correction->tables[0].bin_to_cell[1] = {0, 2, 1}; }, true,
                 "invalid input: correction table 0 axis 2 bin 1 in cell 2, its trees' merged cell is 1"},
        TreeCase{"correction_product_overflow", corrected,
                 [](Model& m) {
                   CorrectionTable& t = m.correction->tables[0];
                   t.axes = {0, 1, 2};
                   t.shape = {4294967295u, 4294967295u, 4294967295u};
                   t.bin_to_cell = {{0, 1, 2}, {0, 1, 2}, {0, 1, 2}};
                 },
                 true, "shape mismatch: correction table 0 shape product overflow"}),
    [](const auto& i) { return std::string(i.param.name); });

struct TablesCase {
  const char* name;
  test::TableFixtureOptions options;
  std::function<void(TableModel&)> edit;
  bool json;
  const char* text;
};

class LoadedTablesModel : public ::testing::TestWithParam<TablesCase> {};

TEST_P(LoadedTablesModel, IsRefusedAlikeEverywhere) {
  const TablesCase& c = GetParam();
  TableModel m = test::fixture_table_model(c.options);
  ASSERT_EQ(error_text(m.validate()), "ok");
  c.edit(m);
  EXPECT_EQ(error_text(m.validate()), c.text);
  EXPECT_EQ(error_text(encode_tables_bytes(m)), c.text);
  EXPECT_EQ(error_text(encode_tables_json(m)), c.text);
  const TablesDoc doc = TablesDoc::make(m);
  EXPECT_EQ(error_text(decode_tables_bytes(write_tables_doc_bytes(doc).value())), c.text);
  if (c.json) {
    EXPECT_EQ(error_text(decode_tables_json(write_tables_doc_json(doc).value())), c.text);
  }
  // A multiclass tables document of two such classes is refused with the same text.
  MultiClassTableModel mc;
  mc.classes = {test::fixture_table_model(c.options), m};
  mc.class_labels = {"a", "b"};
  EXPECT_EQ(error_text(decode_multiclass_tables_bytes(
                write_multiclass_tables_doc_bytes(MultiClassTablesDoc::make(mc)).value())),
            c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadedTablesModel,
    ::testing::Values(
        TablesCase{"repeated_raw", {}, [](TableModel& m) { m.provenance[1].raw = 0; }, true,
                   "invalid input: tables model axis 1 (Numeric) has raw feature 0: the axes that are not "
                   "categorical come first, axis j on raw feature j"},
        TablesCase{"laplace_nan", {}, [](TableModel& m) { m.bank.w = RefMeasure::product_marginals(NAN); }, false,
                   "invalid config: tables model bank measure: ProductMarginals laplace must be finite and > 0"},
        TablesCase{"laplace_negative_infinity", {},
                   [](TableModel& m) { m.bank.w = RefMeasure::product_marginals(-INFINITY); }, false,
                   "invalid config: tables model bank measure: ProductMarginals laplace must be finite and > 0"},
        TablesCase{"laplace_zero", {}, [](TableModel& m) { m.bank.w = RefMeasure::product_marginals(0.0f); }, true,
                   "invalid config: tables model bank measure: ProductMarginals laplace must be finite and > 0"},
        TablesCase{"floor_negative", {}, [](TableModel& m) { m.bank.w = RefMeasure::exposure_marginals(-1.0f); },
                   true, "invalid config: tables model bank measure: ExposureMarginals floor must be finite and > 0"},
        TablesCase{"level_weight_nan", {.joint = true},
                   [](TableModel& m) { m.schema.cat_encoders.encoders[1].levels[2].weight = NAN; }, false,
                   "invalid input: tables model categorical encoder 1 level 2 weight must be finite and >= 0, got "
                   "NaN"},
        TablesCase{"min_data_per_group_nan", {.joint = true},
                   [](TableModel& m) { m.schema.cat_encoders.encoders[0].config.min_data_per_group = NAN; }, false,
                   "invalid config: tables model categorical encoder 0: min_data_per_group must be finite and >= 0, "
                   "got NaN"},
        TablesCase{"joint_cells", {.joint = true},
                   [](TableModel& m) {
                     // "c" now sides with "b" on both channels: three joint cells.
                     CatLevel& c = m.schema.cat_encoders.encoders[1].levels[1];
                     c = CatLevel{"c", {"c"}, 0.75f, 2, 1.0f};
                     std::swap(m.schema.cat_encoders.encoders[1].levels[1],
                               m.schema.cat_encoders.encoders[1].levels[2]);
                   },
                   true, "shape mismatch: tables model raw feature 3 joint axis has 3 cells, bank merged grid 3 has 4"},
        TablesCase{"factored_order_two", {.factored = true},
                   [](TableModel& m) {
                     FactoredEffect& f = m.bank.factored[0];
                     f.u.pop_back();
                     f.axes.pop_back();
                     f.per_axis_w.pop_back();
                   },
                   true,
                   "invalid input: factored 0 FeatureSet([FeatureId(0), FeatureId(1)]) order 2 outside 3..=8"}),
    [](const auto& i) { return std::string(i.param.name); });

// The original fault: the provenance of a multiclass document repeats a raw
// feature; the classes are checked through the tree model's own validation.
TEST(LoadedMultiClassModel, RepeatedRawIsRefusedByBothLoaders) {
  MultiClassModel mc;
  for (std::uint32_t c = 0; c < 2; ++c) {
    mc.classes.push_back(test::tree_model(3, {{c, 2}}));
    mc.classes.back().provenance[1].raw = 0;
    mc.class_labels.push_back("class " + std::to_string(c));
  }
  MultiClassDoc doc;
  doc.model = mc;
  doc.schema_version = doc.model.schema_version = mc.classes[0].schema_version;
  const char* text =
      "invalid input: axis 1 (Numeric) has raw feature 0: the axes that are not categorical come first, axis j on "
      "raw feature j";
  EXPECT_EQ(error_text(decode_multiclass_bytes(write_multiclass_doc_bytes(doc).value())), text);
  EXPECT_EQ(error_text(decode_multiclass_json(write_multiclass_doc_json(doc).value())), text);
}

}  // namespace
}  // namespace vostrel
