// JSON documents refused: the version pre-checks of the tables kinds, the
// record rows particular to banks, and models that read but fail their load
// checks, so that nothing unchecked is ever returned.
#include <gtest/gtest.h>

#include <string>

#include "serialize/doc_checks.hpp"
#include "serialize/json_load.hpp"
#include "serialize/json_read/bank.hpp"
#include "serialize/json_read/record.hpp"
#include "serialize/json_read/trees.hpp"
#include "serialize/save.hpp"
#include "support/table_fixtures.hpp"
#include "support/tree_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// Folds a result into one string so that a single comparison covers both outcome and wording. A
// document that loads when it should be refused shows up as "ok" in the failure output.
template <class T>
std::string error_message(const Result<T>& r) {
  return r ? std::string("ok") : r.error().message;
}

// Builds the whole expected sentence, including kReexportHint, so callers compare it exactly.
// `what` names the level that was refused, such as "tables JSON" for the envelope or "tables JSON
// model" for the model inside it.
std::string range_message(std::string_view what, std::uint32_t v) {
  return str_cat("unsupported ", what, " schema_version ", v, " (this build supports 2..=7); ", kReexportHint);
}

// `v` is the version the document claims and `o` the lowest version its contents allow. A model
// needing 6 in an envelope marked 5 gives "schema_version 5 is below the 6".
std::string below_message(std::string_view what, std::uint32_t v, std::uint32_t o) {
  return str_cat(what, " schema_version ", v, " is below the ", o,
                 " its contents require (a tree deeper than the legacy cap needs schema_version 7)");
}

// Writes a tables document whose two version numbers and kind can disagree. The inner version has
// to be set before the model is moved into the document; the envelope version and kind are
// overwritten after make, so the caller's values are the ones written. The result is dereferenced
// unchecked, so the model must be one the writer accepts.
std::string tables_doc(TableModel m, std::uint32_t envelope, std::uint32_t inner, std::string kind = "vostrel-tables") {
  m.schema_version = inner;
  TablesDoc doc = TablesDoc::make(std::move(m));
  doc.schema_version = envelope;
  doc.kind = std::move(kind);
  return *write_tables_doc_json(doc);
}

TEST(JsonLoadVersions, TablesDocuments) {
  const TableModel needs4 = test::fixture_table_model({.factored = true});
  ASSERT_EQ(needs4.required_schema_version(), 4u);
  // Version 5 lies in the range and above the 4 that factored tables need, so both pre-checks
  // pass. The loaded model then reports 7 rather than the 5 it was stored with.
  auto loaded = decode_tables_json(tables_doc(needs4, 5, 5));
  ASSERT_TRUE(loaded.has_value()) << to_string(loaded.error());
  EXPECT_EQ(loaded->schema_version, 7u);
  // The document was read at 5, yet it encodes to the same text as the untouched fixture, so the
  // version it was stored at leaves no trace.
  EXPECT_EQ(*encode_tables_json(*loaded), *encode_tables_json(needs4));

  TableModel exposure = test::fixture_table_model();
  // Exposure marginals raise the requirement to 6. With the envelope at 5 and the model at 7, the
  // envelope is the level that gets refused.
  exposure.bank.w = RefMeasure::exposure_marginals(0.125f);
  EXPECT_EQ(error_message(decode_tables_json(tables_doc(exposure, 5, 7))), below_message("tables JSON", 5, 6));
  // Here the envelope is fine at 7 and the model inside claims 3 while needing 4, so the message
  // names the model.
  EXPECT_EQ(error_message(decode_tables_json(tables_doc(needs4, 7, 3))), below_message("tables JSON model", 3, 4));
  // The range comes before the kind is looked at; a good version reaches the kind check.
  EXPECT_EQ(error_message(decode_tables_json(tables_doc(needs4, 1, 7, "vostrel-multiclass"))),
            range_message("tables JSON", 1));
  // The upper bound is inclusive: 7 is accepted in the neighbouring cases and 8 is the first
  // version refused.
  EXPECT_EQ(error_message(decode_tables_json(tables_doc(needs4, 8, 7))), range_message("tables JSON", 8));
  EXPECT_EQ(error_message(decode_tables_json(tables_doc(needs4, 7, 7, "vostrel-multiclass"))),
            "not a tables-only envelope: kind \"vostrel-multiclass\" != \"vostrel-tables\"");
  // A bare number has no version to look at, so the type error of the reader must come through
  // instead of a version message. Comparing the prefix leaves the column open.
  EXPECT_TRUE(error_message(decode_tables_json("5")).starts_with(
      "invalid type: integer `5`, expected struct TablesDoc at line 1 column"));
}

TEST(JsonLoadVersions, MultiClassTablesDocuments) {
  MultiClassTableModel mt;
  mt.classes = {test::fixture_table_model(), test::fixture_table_model({.factored = true})};
  mt.class_labels = {"a", "b"};
  // Sets the versions of the envelope, the model and class 1 separately. Class 1 is the factored
  // one and needs version 4; class 0 keeps whatever its fixture gave it. A fresh document is made
  // for each call, so no case sees the versions of the one before.
  auto doc_with = [&](std::uint32_t env, std::uint32_t inner, std::uint32_t class1) {
    MultiClassTablesDoc d = MultiClassTablesDoc::make(mt);
    d.schema_version = env;
    d.model.schema_version = inner;
    d.model.classes[1].schema_version = class1;
    return *write_multiclass_tables_doc_json(d);
  };
  // The levels need not agree: a class at 5 inside an envelope and model at 4 is accepted, since
  // each is in range and none is below 4. The model and its class 1 both come back at 7.
  auto ok = decode_multiclass_tables_json(doc_with(4, 4, 5));
  ASSERT_TRUE(ok.has_value()) << to_string(ok.error());
  EXPECT_EQ(ok->schema_version, 7u);
  EXPECT_EQ(ok->classes[1].schema_version, 7u);
  // A class is refused under the same label as a lone tables model, so the message does not say
  // which class it was.
  EXPECT_EQ(error_message(decode_multiclass_tables_json(doc_with(7, 7, 1))), range_message("tables JSON model", 1));
  // The envelope has to satisfy the most demanding class: class 0 is plain, but the factored class
  // 1 lifts the requirement to 4.
  EXPECT_EQ(error_message(decode_multiclass_tables_json(doc_with(3, 7, 7))),
            below_message("multiclass tables JSON", 3, 4));
  EXPECT_EQ(error_message(decode_multiclass_tables_json(doc_with(7, 9, 7))),
            range_message("multiclass tables JSON model", 9));
  EXPECT_EQ(error_message(decode_multiclass_tables_json(doc_with(7, 7, 3))), below_message("tables JSON model", 3, 4));
  // No classes: the versions settle at 2 and the load check refuses the model.
  MultiClassTablesDoc empty;
  // Both versions are set by hand to the lowest accepted value, so the pre-checks have nothing to
  // refuse and the class count is what fails.
  empty.schema_version = 2;
  empty.model.schema_version = 2;
  EXPECT_EQ(error_message(decode_multiclass_tables_json(*write_multiclass_tables_doc_json(empty))),
            "multiclass tables model must have >= 2 classes, got 0");

  MultiClassDoc mc;
  // Tree models with several classes share the lower bound of 2. The range message is expected
  // although the document also holds just one class.
  mc.schema_version = 1;
  mc.model.schema_version = 1;
  mc.model.classes = {test::tree_model(2, {{0}})};
  mc.model.class_labels = {"x"};
  EXPECT_EQ(error_message(decode_multiclass_json(*write_multiclass_doc_json(mc))), range_message("multiclass", 1));
}

// Runs one record reader straight on a fragment, without an envelope, so that row messages can be
// checked apart from version and kind checks.
template <class Read>
std::string read_error(std::string_view text, Read&& read) {
  auto r = read_json_text(text, read);
  return r ? std::string("ok") : r.error().message;
}

TEST(JsonLoadRecords, BankRows) {
  using namespace json_internal;
  // The first four elements of an effect table written as a row, where position decides the field.
  // The row is left open on purpose: each case below appends the remaining elements and the
  // closing brackets.
  const std::string t = R"([[0], [[0, [], 2]], {"shape": [2], "data": {"Dense": [1, 2]}}, {"shape": [2], "data": {"Dense": [1, 1]}})";
  // Four elements name the variance's position, not the band's.
  EXPECT_TRUE(read_error("[" + t + "]]", deserialize_effect_tables_json)
                  .starts_with("invalid length 5, expected struct EffectTable with 6 elements"));
  // An explicit null fills the band's place and still leaves the variance missing, so the message
  // is the same as with no fifth element at all.
  EXPECT_TRUE(read_error("[" + t + ", null]]", deserialize_effect_tables_json)
                  .starts_with("invalid length 5, expected struct EffectTable with 6 elements"));
  // A number in fifth place is not taken for the variance: it is read as the band and refused.
  EXPECT_TRUE(read_error("[" + t + ", 0.5]]", deserialize_effect_tables_json)
                  .starts_with("invalid type: floating point `0.5`, expected struct SeBand"));
  // A row without a band but with a variance therefore has to write null in fifth place.
  EXPECT_EQ(read_error("[" + t + ", null, 0.5]]", deserialize_effect_tables_json), "ok");

  // Four of the five elements are enough, because a missing `factored` list reads as empty.
  // Dropping the fourth element as well is an error, as the three-element row below shows.
  const std::string bank4 = R"([1, [], [], "Uniform"])";
  auto b = read_json_text(bank4, deserialize_table_bank_json);
  ASSERT_TRUE(b.has_value()) << b.error().message;
  EXPECT_TRUE(b->factored.empty());
  EXPECT_EQ(b->f0, 1.0);
  EXPECT_TRUE(read_error(R"([1, [], []])", deserialize_table_bank_json)
                  .starts_with("invalid length 3, expected struct TableBank with 5 elements"));
  // Leaving `factored` out is allowed, but null is not another way to write that: a present member
  // must be a sequence.
  EXPECT_TRUE(read_error(R"({"f0": 1, "tables": [], "merged_grids": [], "w": "Uniform", "factored": null})",
                         deserialize_table_bank_json)
                  .starts_with("invalid type: null, expected a sequence"));
  // Size 3 with a 3 at both ends shows that the feature set is neither sorted nor stripped of
  // duplicates while reading.
  auto u = read_json_text("[3, 1, 3]", deserialize_feature_set_json);
  ASSERT_TRUE(u.has_value());
  ASSERT_EQ(u->size(), 3u);
  EXPECT_EQ((*u)[0].value, 3u);
  EXPECT_EQ((*u)[2].value, 3u);
  // The row stops after three elements, and the absent `joint_channels` reads as no value.
  auto axis = read_json_text(R"([[0, [0.5], 3]])", deserialize_axis_ids_json);
  ASSERT_TRUE(axis.has_value());
  EXPECT_FALSE((*axis)[0].joint_channels.has_value());
  EXPECT_TRUE(read_error(R"([{"p": [1], "low": [[0]]}])", deserialize_factored_boxes_json)
                  .starts_with("invalid type: integer `0`, expected a boolean"));
  // Unlike the bank's fifth element, the fifth element of a factored effect is required.
  EXPECT_TRUE(read_error(R"([[[0], [], [], []]])", deserialize_factored_effects_json)
                  .starts_with("invalid length 4, expected struct FactoredEffect with 5 elements"));
  EXPECT_TRUE(read_error("[[[1], [2]]]", deserialize_correction_tables_json)
                  .starts_with("invalid length 2, expected struct CorrectionTable with 4 elements"));
  EXPECT_TRUE(read_error("[]", deserialize_correction_bank_json)
                  .starts_with("invalid length 0, expected struct CorrectionBank with 1 element"));
}

// Documents that read in full and are then refused by validation: nothing returned.
TEST(JsonLoadChecks, ReadButRefused) {
  // Axis 7 is a well-formed number, so the reader takes it and the refusal has to come from the
  // check on the finished model. Both versions are set to what the model requires, and before it
  // is copied into the document, so that no version check fails first.
  Model m = test::tree_model(2, {{0, 1}});
  m.trees[0].tree.splits[1].axis = 7;
  ModelDoc doc;
  doc.schema_version = required_schema_version(m);
  m.schema_version = doc.schema_version;
  doc.model = m;
  const auto bad_axis = decode_model_json(*write_model_doc_json(doc));
  ASSERT_FALSE(bad_axis.has_value());
  EXPECT_NE(bad_axis.error().message.find("axis"), std::string::npos) << bad_axis.error().message;

  TableModel t = test::fixture_table_model({.sparse = true});
  bool edited = false;
  // Looks for the first effect whose values are sparse and not empty, and moves its last entry far
  // out of range. Changing the last entry keeps any ascending order intact, so the order is not a
  // second reason to refuse.
  for (EffectTable& e : t.bank.tables) {
    if (auto* s = std::get_if<Tensor::Sparse>(&e.values.data); s && !s->entries.empty()) {
      s->entries.back().index = 1'000'000;
      edited = true;
      break;
    }
  }
  // Without this, a fixture that had lost its sparse entries would leave the model unedited and
  // the test would no longer be about a bad index.
  ASSERT_TRUE(edited);
  // The same fixture without the edit must load; this ties the refusal below to the changed index.
  ASSERT_TRUE(decode_tables_json(*encode_tables_json(test::fixture_table_model({.sparse = true}))).has_value());
  const auto bad_index = decode_tables_json(*write_tables_doc_json(TablesDoc::make(t)));
  ASSERT_FALSE(bad_index.has_value());
  EXPECT_NE(bad_index.error().message.find("values"), std::string::npos) << bad_index.error().message;
}

}  // namespace
}  // namespace vostrel
