// A document is loaded only when its model is one the engine can serve,
// explain and save: each broken model below is refused with the same kind and
// text by validation, by both saves and by both loaders (the JSON loader only
// where JSON can carry the broken value).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>

#include "explain/driver.hpp"
#include "explain/driver_fixture.hpp"
#include "serialize/bin_read/bin_load.hpp"
#include "serialize/json_load.hpp"
#include "serialize/save.hpp"
#include "support/document_fixtures.hpp"
#include "table_model/table_model.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

template <class T>
std::string error_text(const Result<T>& r) {
  // Turns a result into one string, so a single comparison covers both the error kind and the
  // message, and a document accepted by mistake shows up as "ok" against the expected text.
  return r ? std::string("ok") : to_string(r.error());
}

// Two numeric axes and a single-channel categorical raw feature 2 whose grid
// is its encoder's.
Model categorical_model() {
  Model m = test::tree_model(3, {{0, 1}, {2}});
  // The axis kind is held in both the provenance and the schema, so both must change together. The
  // encoder below then has to name the same raw feature, 2, and its levels must give the grid the
  // axis already has.
  m.provenance[2] = {2, AxisKind::categorical_ts(TsEncodingId{0})};
  m.schema.feature_kinds[2] = m.provenance[2].kind;
  CatEncoder e;
  e.raw = FeatureId{2};
  // The two encodings decide whether the encoder matches grid 2. Changing only the second one from
  // 0.5 to 0.75 is enough to make validation refuse the model, which the case
  // grid_not_the_encoders uses.
  e.levels = {{"a", {"a"}, -0.5f, 1, 2.0f}, {"b", {"b"}, 0.5f, 2, 3.0f}};
  e.config.min_data_per_group = 1.0f;
  m.schema.cat_encoders.encoders.push_back(e);
  return m;
}

// One broken model: base builds a sound one, edit breaks it, and text is the full refusal expected
// from every entry point. The json flag is false where the edit puts in NaN or an infinity, for
// which JSON has no number.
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
  // The unedited model must pass first, so that a refusal afterwards can only come from the edit.
  ASSERT_EQ(error_text(validate(m)), "ok");
  c.edit(m);
  EXPECT_EQ(error_text(validate(m)), c.text);
  // The encode functions are the checked saves and must refuse the model themselves, with the text
  // validation gives.
  EXPECT_EQ(error_text(encode_model_bytes(m)), c.text);
  EXPECT_EQ(error_text(encode_model_json(m)), c.text);
  ModelDoc doc;
  doc.schema_version = m.schema_version;
  doc.model = m;
  // The write functions take a document without refusing its broken model, which is how the test
  // gets bytes for the loader to judge. Were they to validate as the encode functions do, value()
  // would have nothing to return and the loaders could not be tested.
  EXPECT_EQ(error_text(decode_model_bytes(write_model_doc_bytes(doc).value())), c.text);
  if (c.json) {
    EXPECT_EQ(error_text(decode_model_json(write_model_doc_json(doc).value())), c.text);
  }
}

// Factories rather than ready models, so each case edits a fresh copy.
const auto tree3 = [] { return test::tree_model(3, {{0, 1}, {2}}); };
// The cases using this one dereference the model's correction, so index 2 must remain a variant
// that has correction tables.
const auto corrected = [] { return test::tree_variants()[2]; };

// Each edit aims at a single rule and adjusts related fields where needed. An edit that broke two
// rules would make the expected text depend on which check runs first.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadedTreeModel,
    ::testing::Values(
        TreeCase{"repeated_raw", tree3, [](Model& m) { m.provenance[1].raw = 0; }, true,
                 "invalid input: axis 1 (Numeric) has raw feature 0: the axes that are not categorical come first, "
                 "axis j on raw feature j"},
        TreeCase{"numeric_after_categorical", categorical_model,
                 [](Model& m) {
                   // Provenance, kind and grid move together, so each axis still agrees with
                   // itself and only the order is wrong: the numeric axis on raw feature 1 now
                   // stands at position 2, behind the categorical one.
                   std::swap(m.provenance[1], m.provenance[2]);
                   std::swap(m.schema.feature_kinds[1], m.schema.feature_kinds[2]);
                   std::swap(m.grids[1], m.grids[2]);
                 },
                 true,
                 "invalid input: axis 2 (Numeric) has raw feature 1: the axes that are not categorical come first, "
                 "axis j on raw feature j"},
        TreeCase{"categorical_among_numeric_raws", categorical_model,
                 [](Model& m) {
                   // The encoder follows its axis to raw feature 1, so the pair still match. What
                   // is left to refuse is a categorical feature numbered among the numeric raw
                   // features 0 and 1.
                   m.provenance[2].raw = 1;
                   m.schema.cat_encoders.encoders[0].raw = FeatureId{1};
                 },
                 true,
                 "invalid input: categorical axis 2 has raw feature 1, one of the 2 raw features before the "
                 "categorical ones"},
        TreeCase{"raw_gap", categorical_model,
                 [](Model& m) {
                   // Axis and encoder move together again. The raw features with an axis are now
                   // 0, 1 and 3, which leaves 2 without one.
                   m.provenance[2].raw = 3;
                   m.schema.cat_encoders.encoders[0].raw = FeatureId{3};
                 },
                 true, "invalid input: raw feature 2 has no axis"},
        TreeCase{"repeated_channel", categorical_model,
                 [](Model& m) {
                   // The new axis gets an entry in each of the four per-axis lists, so their
                   // lengths still agree. It copies axis 2, so both claim raw feature 2, channel
                   // 0.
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
                   // The copy keeps raw feature 2 but takes id 1, a channel that no axis uses.
                   // With the id unchanged it would be the duplicate of the case before.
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
                   // The link is stored in the objective and in the model. Both become Log so that
                   // they agree, and the NaN rho is the only thing wrong.
                   m.schema.objective = {Link::Log, Loss::Tweedie, NAN};
                   m.link = Link::Log;
                 },
                 false, "invalid input: schema objective tweedie_rho must be finite, got NaN"},
        TreeCase{"split_past_the_last_border", tree3, [](Model& m) { m.trees[1].tree.splits[0].bin_le = 2; }, true,
                 "invalid input: tree 1 split bin_le 2 beyond the 1 borders of grid 2"},
        TreeCase{"correction_shape", corrected,
                 [](Model& m) {
                   // The table is changed to agree with itself: two cells on its first axis, a bin
                   // map that uses only cells 0 and 1, and 2 x 3 = 6 values. It can therefore be
                   // refused only by comparing it with its trees, which have 3 merged cells on
                   // that axis.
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
                   // Three axes are needed for the overflow. The product of two sizes of
                   // 4294967295 still fits in 64 unsigned bits, just below 2^64, and the third
                   // factor takes it past the end. The check has to catch this while multiplying,
                   // since a wrapped product could look like an ordinary size.
                   CorrectionTable& t = m.correction->tables[0];
                   t.axes = {0, 1, 2};
                   t.shape = {4294967295u, 4294967295u, 4294967295u};
                   t.bin_to_cell = {{0, 1, 2}, {0, 1, 2}, {0, 1, 2}};
                 },
                 true, "shape mismatch: correction table 0 shape product overflow"}),
    [](const auto& i) { return std::string(i.param.name); });

// The counterpart of TreeCase for tables models. The options select the fixture variant, such as
// one with a joint categorical feature or a factored effect, so that the part an edit touches
// exists.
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
  // As with the tree models, the fixture must be sound before the edit for the refusal to mean
  // anything.
  ASSERT_EQ(error_text(m.validate()), "ok");
  c.edit(m);
  EXPECT_EQ(error_text(m.validate()), c.text);
  EXPECT_EQ(error_text(encode_tables_bytes(m)), c.text);
  EXPECT_EQ(error_text(encode_tables_json(m)), c.text);
  // The document is built straight from the broken model and written unchecked, so the refusals
  // below come from the loaders.
  const TablesDoc doc = TablesDoc::make(m);
  EXPECT_EQ(error_text(decode_tables_bytes(write_tables_doc_bytes(doc).value())), c.text);
  if (c.json) {
    EXPECT_EQ(error_text(decode_tables_json(write_tables_doc_json(doc).value())), c.text);
  }
  // A multiclass tables document of two such classes is refused with the same text.
  MultiClassTableModel mc;
  // The sound model is class 0 and the broken one class 1, so a loader that looked only at the
  // first class would fail here. The expected text is the same as for a single model and names no
  // class. Only the binary form is used, which carries NaN too, so this part does not depend on
  // the json flag.
  mc.classes = {test::fixture_table_model(c.options), m};
  mc.class_labels = {"a", "b"};
  EXPECT_EQ(error_text(decode_multiclass_tables_bytes(
                write_multiclass_tables_doc_bytes(MultiClassTablesDoc::make(mc)).value())),
            c.text);
}

// The message for a bad laplace does not print the value, so NaN, negative infinity and zero share
// one text. Only zero can also go through JSON.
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
                     // The reference stands for slot 1, not for a level: the slot is overwritten
                     // with the new "c", and the swap then moves that level to slot 2 and the
                     // former slot 2 to slot 1. The bank keeps its merged grid of 4 cells while
                     // the levels now give 3, and this difference is what is refused.
                     c = CatLevel{"c", {"c"}, 0.75f, 2, 1.0f};
                     std::swap(m.schema.cat_encoders.encoders[1].levels[1],
                               m.schema.cat_encoders.encoders[1].levels[2]);
                   },
                   true, "shape mismatch: tables model raw feature 3 joint axis has 3 cells, bank merged grid 3 has 4"},
        TablesCase{"factored_order_two", {.factored = true},
                   [](TableModel& m) {
                     // The feature set, axes and weights each lose their last entry, so they agree
                     // on two features. The order of 2 is then below the smallest allowed, 3.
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
    // The same edit is made in every class, so the classes do not differ from one another in it
    // and the refusal is about the repeated raw feature.
    mc.classes.back().provenance[1].raw = 0;
    mc.class_labels.push_back("class " + std::to_string(c));
  }
  MultiClassDoc doc;
  doc.model = mc;
  // The version is held by the document and by the multiclass model inside it, and both take that
  // of the first class.
  doc.schema_version = doc.model.schema_version = mc.classes[0].schema_version;
  const char* text =
      "invalid input: axis 1 (Numeric) has raw feature 0: the axes that are not categorical come first, axis j on "
      "raw feature j";
  EXPECT_EQ(error_text(decode_multiclass_bytes(write_multiclass_doc_bytes(doc).value())), text);
  EXPECT_EQ(error_text(decode_multiclass_json(write_multiclass_doc_json(doc).value())), text);
}


// ---- documents saved from real fits ---------------------------------------------------------
//
// Each loads, then failed in use before the loaders refused it: a serve grid
// border moved by one float32 ulp (scoring could not map the merged border), a
// factored mask one entry too long (the export could not read it), channels of
// one categorical feature pooling a label differently (the explanation met a
// bin combination no level gives), and scores beyond float32 or without a
// relativity. Each is one field of a fitted document, refused by validation and
// by both loaders with a text naming the part.

// A document the seed corpus holds, saved from a real fit.
std::string fitted_document(const char* name) {
  const std::filesystem::path path = std::filesystem::path(VOSTREL_FUZZ_CORPUS_DIR) / "json_loaders" / name;
  // Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
  // string here rather than an error.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Poisson fit over two numeric features and a two-channel (mean, count)
// categorical one, with cell corrections.
const Model& fitted_categorical_tree() {
  // Decoded once, on first use, and shared by every test that asks for it. It is const, so a test
  // must copy it before editing. Because it comes through the JSON loader, the unedited document
  // is known to load.
  static const Model m = decode_model_json(fitted_document("fitted_tree_categorical")).value();
  return m;
}

// Its tables model (log link).
const TableModel& fitted_categorical_tables() {
  // Also decoded once and shared, and so to be copied before any edit.
  static const TableModel m = decode_tables_json(fitted_document("fitted_tables_categorical")).value();
  return m;
}

// A squared-error fit of y = x0 x1 x2 + x3, explained with every table over 64
// cells shed into a factored effect.
const TableModel& fitted_factored_tables() {
  // Unlike the other two this model is not read from a file: the fit is explained in the process
  // on first use. The bank must come from the same fitted model that build_table_model receives.
  // The lambda runs once, and only its result outlives it.
  static const TableModel m = [] {
    const test::Interacting f = test::interacting(600, 4, 20, 3, 3, 8, 3);
    OverflowPolicy policy;
    policy.mode = OverflowPolicy::Mode::Factored;
    policy.max_table_cells = 64;
    TableBank bank =
        explain_model(f.model, f.data.design, RefMeasure::product_marginals(1.0f), policy, true, std::nullopt)
            .value();
    return build_table_model(f.model, std::move(bank));
  }();
  return m;
}

// The first border of raw feature 0's merged grid moved up by one ulp in the
// serve grid of axis 0.
std::string move_merged_border(TableModel& m) {
  // The old border is copied first, since the search, the move and the message all need it. The
  // exact float comparison finds it because the caller has already validated the model, and
  // validation refuses a merged border missing from the serve grid. Only the serve grid changes,
  // so the merged border no longer has an exact equal there. For a border of 0.5 the new value
  // would be about 0.50000006.
  const float b = m.bank.merged_grids[0].borders[0];
  std::vector<float>& served = m.grids[0].borders;
  const auto at = std::find(served.begin(), served.end(), b);
  *at = std::nextafter(b, INFINITY);
  return str_cat("invalid input: tables model bank merged grid 0 border 0 (", b, ") is absent from serve grid 0");
}

// Here edit returns the expected text instead of the case holding it, as the messages contain
// numbers known only from the fit, such as a border or a count of bins.
struct FittedTablesCase {
  const char* name;
  std::function<const TableModel&()> base;
  std::function<std::string(TableModel&)> edit;  // returns the refusal's text
};

class FittedTablesDocument : public ::testing::TestWithParam<FittedTablesCase> {};

TEST_P(FittedTablesDocument, IsRefusedByBothLoaders) {
  const FittedTablesCase& c = GetParam();
  // Copies the shared model, so the edit does not reach other cases.
  TableModel m = c.base();
  ASSERT_EQ(error_text(m.validate()), "ok");
  const std::string text = c.edit(m);
  EXPECT_EQ(error_text(m.validate()), text);
  const TablesDoc doc = TablesDoc::make(m);
  EXPECT_EQ(error_text(decode_tables_bytes(write_tables_doc_bytes(doc).value())), text);
  // There is no json flag in these cases: every broken value is finite or a structural change, so
  // JSON can carry each of them.
  EXPECT_EQ(error_text(decode_tables_json(write_tables_doc_json(doc).value())), text);
  MultiClassTableModel mc;
  // The sound model comes first and the edited one second, and both multiclass loaders must report
  // the same text as for the edited model alone.
  mc.classes = {c.base(), m};
  mc.class_labels = {"a", "b"};
  const MultiClassTablesDoc mc_doc = MultiClassTablesDoc::make(mc);
  EXPECT_EQ(error_text(decode_multiclass_tables_bytes(write_multiclass_tables_doc_bytes(mc_doc).value())), text);
  EXPECT_EQ(error_text(decode_multiclass_tables_json(write_multiclass_tables_doc_json(mc_doc).value())), text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FittedTablesDocument,
    ::testing::Values(
        FittedTablesCase{"serve_border_one_ulp_off", fitted_categorical_tables, move_merged_border},
        FittedTablesCase{"numeric_factored_serve_border", fitted_factored_tables, move_merged_border},
        FittedTablesCase{"merged_grid_of_the_missing_cell_alone", fitted_categorical_tables,
                         [](TableModel& m) {
                           // Raw feature 1 without its tables, its merged grid left with one cell.
                           std::erase_if(m.bank.tables, [](const EffectTable& t) {
                             return std::find(t.u.begin(), t.u.end(), FeatureId{1}) != t.u.end();
                           });
                           // The new grid has no borders and a single cell. The tables on this
                           // feature were removed first, because their shapes would not fit one
                           // cell and could be refused in place of the grid.
                           m.bank.merged_grids[1] = BorderGrid{{}, 1, 0};
                           return str_cat("invalid input: tables model bank merged grid 1 has only the missing cell, "
                                          "serve grid 1 has ",
                                          m.grids[1].n_bins, " bins");
                         }},
        FittedTablesCase{"factored_mask_one_too_long", fitted_factored_tables,
                         [](TableModel& m) {
                           FactoredEffect& f = m.bank.factored[0];
                           // The length is taken before the push, so the message reads n + 1
                           // entries for n merged cells. The same order is used for the weights
                           // below.
                           const std::size_t n = f.boxes[0].low[1].size();
                           f.boxes[0].low[1].push_back(false);
                           return str_cat("shape mismatch: factored 0 ", to_string(f.u), " box 0 axis 1: mask of ",
                                          n + 1, " for ", n, " merged cells");
                         }},
        FittedTablesCase{"factored_weights_one_too_long", fitted_factored_tables,
                         [](TableModel& m) {
                           FactoredEffect& f = m.bank.factored[0];
                           const std::size_t n = f.per_axis_w[2].size();
                           f.per_axis_w[2].push_back(1.0);
                           return str_cat("shape mismatch: factored 0 ", to_string(f.u), " axis 2: ", n + 1,
                                          " weights for ", n, " merged cells");
                         }},
        FittedTablesCase{"cells_beyond_float32", fitted_factored_tables,
                         [](TableModel& m) {
                           // 1e308 is a finite double, so it can be stored and written, but it is
                           // far above the largest float32, about 3.4e38. The refusal therefore
                           // concerns the score a row could reach, not the cell's own number.
                           std::get<Tensor::Dense>(m.bank.tables[0].values.data).values[1] = 1e308;
                           return str_cat("invalid input: tables model largest reachable raw score is not finite "
                                          "in float32 (table 0 ",
                                          to_string(m.bank.tables[0].u), " holds the largest part)");
                         }},
        FittedTablesCase{"cell_without_relativity", fitted_categorical_tables,
                         [](TableModel& m) {
                           // 800 is an ordinary value even in float32. What fails is its
                           // exponential: exp overflows a double above about 709.8, so under the
                           // log link this cell has no finite relativity.
                           std::get<Tensor::Dense>(m.bank.tables[0].values.data).values[2] = 800.0;
                           return str_cat("invalid input: table 0 ", to_string(m.bank.tables[0].u),
                                          " values cell 2 800 has no relativity under the log link (exp of it is "
                                          "not a positive finite number)");
                         }},
        FittedTablesCase{"count_channel_pools_a_label_apart", fitted_categorical_tables,
                         [](TableModel& m) {
                           // "tiny0" leaves the rare level of the count channel for "east".
                           std::vector<CatLevel>& levels = m.schema.cat_encoders.encoders[1].levels;
                           // The label takes the place of the first member of level 1 in the
                           // second channel only. The first channel still serves it as bin 4 and
                           // the second now as bin 2, and no level has that pair of bins.
                           levels[1].members[0] = "tiny0";
                           return std::string(
                               "invalid input: categorical raw feature 2 label \"tiny0\" serves as the bin "
                               "combination [4, 2], which no level of its channels gives (rare-pooling must match "
                               "across every channel of one raw feature)");
                         }}),
    [](const auto& i) { return std::string(i.param.name); });

// Has no base, as every case edits a copy of the one fitted categorical tree.
struct FittedTreeCase {
  const char* name;
  std::function<std::string(Model&)> edit;  // returns the refusal's text
};

class FittedTreeDocument : public ::testing::TestWithParam<FittedTreeCase> {};

// A two-class document whose class 0 is the sound fitted tree and whose
// class 1 is `second`: both loaders refuse it with `text`.
void expect_second_class_refused(const Model& second, const std::string& text) {
  MultiClassModel mc;
  // The sound tree stands first, so the refusal shows that the loaders check classes after the
  // first as well.
  mc.classes = {fitted_categorical_tree(), second};
  mc.class_labels = {"a", "b"};
  MultiClassDoc doc;
  doc.model = mc;
  doc.schema_version = doc.model.schema_version = second.schema_version;
  EXPECT_EQ(error_text(decode_multiclass_bytes(write_multiclass_doc_bytes(doc).value())), text);
  EXPECT_EQ(error_text(decode_multiclass_json(write_multiclass_doc_json(doc).value())), text);
}

TEST_P(FittedTreeDocument, IsRefusedByBothLoaders) {
  const FittedTreeCase& c = GetParam();
  Model m = fitted_categorical_tree();
  ASSERT_EQ(error_text(validate(m)), "ok");
  const std::string text = c.edit(m);
  // The text is compared at validation before the document is written, and the same text then has
  // to come back from the single-class loaders and the two-class ones.
  EXPECT_EQ(error_text(validate(m)), text);
  ModelDoc doc;
  doc.schema_version = m.schema_version;
  doc.model = m;
  EXPECT_EQ(error_text(decode_model_bytes(write_model_doc_bytes(doc).value())), text);
  EXPECT_EQ(error_text(decode_model_json(write_model_doc_json(doc).value())), text);
  expect_second_class_refused(m, text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FittedTreeDocument,
    ::testing::Values(
        FittedTreeCase{"count_channel_pools_a_label_apart",
                       [](Model& m) {
                         // The tree form of the edit made above to the tables model. The pooling
                         // text has no prefix for the kind of model, so both expect the same
                         // words.
                         m.schema.cat_encoders.encoders[1].levels[1].members[0] = "tiny0";
                         return std::string(
                             "invalid input: categorical raw feature 2 label \"tiny0\" serves as the bin combination "
                             "[4, 2], which no level of its channels gives (rare-pooling must match across every "
                             "channel of one raw feature)");
                       }},
        FittedTreeCase{"channels_with_other_levels",
                       [](Model& m) {
                         // Only the label of the level changes, not its members. Both channels
                         // still have 4 levels, hence "4 vs 4" in the message: the check has to
                         // compare the levels themselves, since their counts agree.
                         m.schema.cat_encoders.encoders[1].levels[1].label = "west";
                         return std::string(
                             "invalid config: raw feature 2 channels TsEncodingId(0) and TsEncodingId(1) disagree on "
                             "their level partition (rare-pooling must match across every channel of one raw "
                             "feature): 4 vs 4 distinct levels");
                       }},
        FittedTreeCase{"leaf_beyond_float32",
                       [](Model& m) {
                         // Three leaves at the edge of float32, half-weighted, whose sum is not.
                         for (const std::size_t t : {2, 3, 4})
                           m.trees[t].tree.leaves[t - 2] = std::numeric_limits<float>::max();
                         // Trees 2, 3 and 4 get the value in leaves 0, 1 and 2. Each leaf is
                         // finite by itself. Weighted by half, the three add up to 1.5 times the
                         // largest float32, while two of them would only equal it, so three are
                         // needed.
                         return std::string(
                             "invalid input: model largest reachable raw score is not finite in float32 (tree 2 holds "
                             "the largest part)");
                       }}),
    [](const auto& i) { return std::string(i.param.name); });

// Rows are bound once for every class, through class 0's encoders: a class
// whose count channel puts two labels in each other's levels (consistent in
// itself) is refused, as it could not be explained on those rows.
void swap_count_levels(CatEncoderStore& store) {
  // Label and members move together while the encoding and weight stay in their slots. The levels
  // pair the same labels with the same members as before, and the encodings that the grid depends
  // on are unchanged, which is why the edited model still validates. Swapping the members alone
  // would break the agreement between the channels instead.
  std::vector<CatLevel>& levels = store.encoders[1].levels;
  std::swap(levels[1].label, levels[2].label);
  std::swap(levels[1].members, levels[2].members);
}

TEST(LoadedMultiClassModel, ClassesWithOtherEncodersAreRefusedByBothLoaders) {
  Model other = fitted_categorical_tree();
  swap_count_levels(other.schema.cat_encoders);
  // The model is sound by itself, so only the comparison with class 0 can refuse the document.
  ASSERT_EQ(error_text(validate(other)), "ok");
  expect_second_class_refused(other, "invalid input: multiclass class 1 categorical encoders differ from class 0");

  TableModel other_tables = fitted_categorical_tables();
  swap_count_levels(other_tables.schema.cat_encoders);
  // The tables model must likewise be valid alone. Its multiclass refusal is worded separately and
  // says "multiclass tables", so the two texts are not interchangeable.
  ASSERT_EQ(error_text(other_tables.validate()), "ok");
  MultiClassTableModel mct;
  // The unedited model is class 0, the one the other encoders are compared with, so the message
  // names class 1.
  mct.classes = {fitted_categorical_tables(), other_tables};
  mct.class_labels = {"a", "b"};
  const MultiClassTablesDoc tables_doc = MultiClassTablesDoc::make(mct);
  const char* tables_text = "invalid input: multiclass tables class 1 categorical encoders differ from class 0";
  EXPECT_EQ(error_text(decode_multiclass_tables_bytes(write_multiclass_tables_doc_bytes(tables_doc).value())),
            tables_text);
  EXPECT_EQ(error_text(decode_multiclass_tables_json(write_multiclass_tables_doc_json(tables_doc).value())),
            tables_text);
}

}  // namespace
}  // namespace vostrel
