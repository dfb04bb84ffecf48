// JSON documents read back: every kind saved, loaded and saved again gives
// the same text and an equal model; fitted models score identically after a
// load at any pool width.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serialize/json_load.hpp"
#include "serialize/save.hpp"
#include "support/document_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// Gives "ok" for a loaded document, so a wrongly accepted text fails the prefix checks below with
// a readable value.
template <class T>
std::string error_message(const Result<T>& r) {
  return r ? std::string("ok") : r.error().message;
}

TEST(JsonLoadRoundTrip, FittedTreeModels) {
  const test::Data& d = test::data1000();
  // Each loss is paired with its own target column: squared error with `y`, Poisson with `yp`.
  for (const auto& [loss, y] : {std::pair{SingleOutputLoss::SquaredError, std::span<const float>(d.y)},
                                std::pair{SingleOutputLoss::Poisson, std::span<const float>(d.yp)}}) {
    const Model m = test::fit_for_documents(d, 60, loss, y);
    const std::string text = *encode_model_json(m);
    auto back = decode_model_json(text);
    ASSERT_TRUE(back.has_value()) << to_string(back.error());
    // A loaded tree model carries no gate report, so the comparison goes field by field instead of
    // over the whole model.
    EXPECT_FALSE(back->gate_report.has_value());
    EXPECT_EQ(back->trees, m.trees);
    EXPECT_EQ(back->grids, m.grids);
    EXPECT_EQ(back->provenance, m.provenance);
    EXPECT_EQ(back->schema.objective, m.schema.objective);
    // Encoding again and comparing the text also covers the stored fields that have no check of
    // their own above.
    EXPECT_EQ(*encode_model_json(*back), text);
    test::expect_same_scores(m, *back, d.design);
    // Surrounding whitespace is accepted; anything else after the envelope is not.
    EXPECT_TRUE(decode_model_json(" \n" + text + " \n\t\r").has_value());
    // One stray byte after a complete envelope is enough to refuse it. The position depends on the
    // fitted model, so just the start of the message is compared.
    EXPECT_TRUE(error_message(decode_model_json(text + "x")).starts_with("trailing characters at line "));
  }
}

TEST(JsonLoadRoundTrip, HandBuiltTreeModels) {
  for (const Model& m : test::tree_variants()) {
    auto text = encode_model_json(m);
    ASSERT_TRUE(text.has_value()) << to_string(text.error());
    auto back = decode_model_json(*text);
    // The loop gives no name to the variant at hand, so the document itself is printed on failure.
    ASSERT_TRUE(back.has_value()) << to_string(back.error()) << "\n" << *text;
    EXPECT_EQ(*encode_model_json(*back), *text);
    EXPECT_EQ(back->mode, m.mode);
    EXPECT_EQ(back->schema.cat_encoders, m.schema.cat_encoders);
    EXPECT_EQ(back->schema.class_labels, m.schema.class_labels);
    EXPECT_EQ(back->correction, m.correction);
    EXPECT_EQ(back->trees, m.trees);
    // Tree models come back at the lowest version their contents require, unlike the tables models
    // below, which come back at one fixed version.
    EXPECT_EQ(back->schema_version, required_schema_version(m));
  }
}

TEST(JsonLoadRoundTrip, TablesModels) {
  for (const TableModel& m : test::table_variants()) {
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
    // Whatever features a variant uses, its loaded version is the same constant.
    EXPECT_EQ(back->schema_version, kTablesSchemaVersion);
    // No variant has a joint total variance after a load.
    EXPECT_FALSE(back->bank.joint_total_variance.has_value());
    test::expect_same_bank_scores(m, *back);
  }
}

TEST(JsonLoadRoundTrip, MultiClassKinds) {
  MultiClassModel mc;
  for (std::uint32_t c = 0; c < 3; ++c) {
    // The classes use axes {0, 1}, {1, 2} and {2, 3}, so two classes swapped on the way would
    // change the text.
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
    // Class 0 is sparse and class 1 factored, so one document carries both forms side by side.
    mt.classes.push_back(test::fixture_table_model({.factored = c == 1, .sparse = c == 0}));
    mt.class_labels.push_back("k" + std::to_string(c));
  }
  const std::string tt = *encode_multiclass_tables_json(mt);
  auto tback = decode_multiclass_tables_json(tt);
  ASSERT_TRUE(tback.has_value()) << to_string(tback.error());
  // Class 1 is compared directly; class 0 is covered by the text comparison that follows.
  EXPECT_EQ(tback->classes[1].bank, mt.classes[1].bank);
  EXPECT_EQ(*encode_multiclass_tables_json(*tback), tt);

  // A tables class is no tree model; a tree document is no tables document.
  EXPECT_TRUE(error_message(decode_multiclass_json(tt)).starts_with("missing field `f0` at line "));
  // The message is about a missing field and not about the kind: the contents are read before the
  // kind is compared, so a document of another kind fails at the first required field it lacks.
  EXPECT_TRUE(error_message(decode_tables_json(t)).starts_with("missing field `bank` at line "));
}

}  // namespace
}  // namespace vostrel
