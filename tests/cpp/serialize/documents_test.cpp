// Saving the four kinds (versions stamped, caller untouched, refusals) and the
// load checks over documents built in memory.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "serialize/doc_checks.hpp"
#include "serialize/save.hpp"
#include "support/table_fixtures.hpp"
#include "support/tree_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::tree_model;

// Folds both outcomes into one string, so a table of cases can hold an expected message or "ok" in
// the same field, and a mismatch prints the actual error.
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("ok") : to_string(r.error());
}

// Held as a std::string so that the expected messages below can be joined to it with +.
const std::string kHint(kReexportHint);

// Clamps n to the size of the document, so a document that is too short gives a failed comparison
// instead of a read past its end. Zero bytes are kept, since the string is built from a range.
std::string bytes_text(const DocBytes& b, std::size_t n) {
  return std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size())));
}

// Finds the first match, which is the envelope's version because the envelope fields come before
// the model. The 18 skips the searched text itself: two quotes, 14 letters and underscore, a colon
// and a space. The key must be present in the text.
std::uint32_t saved_json_version(const std::string& text) {
  const auto at = text.find("\"schema_version\": ");
  return static_cast<std::uint32_t>(std::stoul(text.substr(at + 18)));
}

// The saved version is worked out from the trees and not copied from the model, which holds 7
// throughout. In these cases lists of up to three entries, or no trees, give 2; four entries with
// a repeat give 3; four distinct ids give 4; and seven entries give 5.
TEST(SaveTreeModel, StampsTheRequirement) {
  struct Case {
    Model model;
    std::uint8_t want;
  };
  const std::vector<Case> cases = {
      {tree_model(3, {{0, 1, 2}, {2, 2}, {1}}), 2},
      {tree_model(3, {{0, 1, 2, 0, 1, 2, 0}}), 5},
      {tree_model(4, {{0, 1, 2, 3, 0}}), 4},
      {tree_model(3, {{0, 1, 2, 0}}), 3},
      {tree_model(3, {}), 2},
  };
  for (const Case& c : cases) {
    const DocBytes b = *encode_model_bytes(c.model);
    // Byte 0 is the format version and byte 1 the schema version. Both are small enough to fit in
    // a single byte.
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], c.want);
    const std::string text = *encode_model_json(c.model);
    EXPECT_TRUE(text.starts_with("{\n  \"format_version\": 1,\n  \"schema_version\": " + std::to_string(c.want) +
                                 ",\n  \"model\": {\n    \"f0\": 0.5,"));
    // The model record carries the same version, and the caller keeps its own.
    EXPECT_NE(text.find("\n    \"schema_version\": " + std::to_string(c.want) + ",\n    \"correction\": null\n  }\n}"),
              std::string::npos);
    // The stamp goes into the output only. The model still holds 7 after both saves, and saving it
    // again gives identical output, so a save leaves nothing behind that changes the next one.
    EXPECT_EQ(c.model.schema_version, 7u);
    EXPECT_EQ(*encode_model_bytes(c.model), b);
    EXPECT_EQ(*encode_model_json(c.model), text);
  }
}

TEST(SaveTreeModel, ValidationRefusesBeforeWriting) {
  // The last argument sets the model's own schema_version. 1 lies just under the lower bound of 2,
  // so both saves must fail with the same message.
  Model m = tree_model(3, {{0, 1}}, 1);
  EXPECT_EQ(error_text(encode_model_bytes(m)),
            "serialization: model schema_version 1 outside 2..=7 for this model's contents");
  EXPECT_EQ(error_text(encode_model_json(m)),
            "serialization: model schema_version 1 outside 2..=7 for this model's contents");
}

TEST(SaveTreeModel, JsonRefusesNonFiniteAndBinaryKeepsIt) {
  // Validation refuses a non-finite power for both saves, so the two loaders
  // see the same models; the bare writers keep the JSON refusal and the bits.
  Model m = tree_model(2, {{0, 1}});
  // The third member is tweedie_rho, as the messages below show. The link and loss stay valid, so
  // the NaN is the one thing left to refuse.
  m.schema.objective = {Link::Identity, Loss::Tweedie, NAN};
  const char* refused = "invalid input: schema objective tweedie_rho must be finite, got NaN";
  EXPECT_EQ(error_text(encode_model_json(m)), refused);
  EXPECT_EQ(error_text(encode_model_bytes(m)), refused);
  // Wrapping the model by hand and calling the write functions directly skips validation, so the
  // refusal now comes from the JSON writer itself and names the path of the value.
  ModelDoc bare;
  bare.model = m;
  EXPECT_EQ(error_text(write_model_doc_json(bare)),
            "serialization: cannot save non-finite value NaN at model.schema.objective.tweedie_rho as JSON; the binary "
            "form (to_bytes) keeps it");
  EXPECT_TRUE(write_model_doc_bytes(bare).has_value());
  // Unvalidated documents name the exact place, leaves included.
  ModelDoc doc;
  doc.model = tree_model(2, {{0, 1}, {1}});
  // In the message this leaf appears under trees[1][1]: the first index picks the entry, and the
  // second stands for its tree member, which the path shows by position and not by name.
  doc.model.trees[1].tree.leaves[3] = -INFINITY;
  EXPECT_EQ(error_text(write_model_doc_json(doc)),
            "serialization: cannot save non-finite value -inf at model.trees[1][1].leaves[3] as JSON; the binary form "
            "(to_bytes) keeps it");
}

TEST(SaveTablesModel, LeadingBytesAndText) {
  for (const bool banded : {false, true}) {
    const TableModel t = test::fixture_table_model({.factored = true, .sparse = true, .banded = banded, .joint = true});
    const DocBytes b = *encode_tables_bytes(t);
    // The 21 bytes are 4 for the tag, 1 for the length 0x0e, 14 for the kind and 1 each for the
    // format and schema versions. Adding a field before the model or renaming the kind shifts
    // them.
    EXPECT_EQ(bytes_text(b, 21), std::string("VRTM\x0evostrel-tables\x01\x07", 21));
    EXPECT_EQ(b.back(), 7);  // the record's own version
    const std::string text = *encode_tables_json(t);
    EXPECT_TRUE(text.starts_with("{\n  \"kind\": \"vostrel-tables\",\n  \"format_version\": 1,\n  \"schema_version\": "
                                 "7,\n  \"model\": {\n    \"bank\": {\n      \"f0\": "))
        << text.substr(0, 200);
    EXPECT_TRUE(text.ends_with("\n    \"schema_version\": 7\n  }\n}"));
    // A second save must match the first byte for byte, so the output may not depend on anything
    // that changes between calls.
    EXPECT_EQ(*encode_tables_bytes(t), b);
    EXPECT_EQ(*encode_tables_json(t), text);
  }
}

TEST(SaveTablesModel, Refusals) {
  TableModel t = test::fixture_table_model();
  // Tables models accept 7 alone, unlike tree models with their range of 2 to 7, so 6 is already
  // refused.
  t.schema_version = 6;
  EXPECT_EQ(error_text(encode_tables_bytes(t)), "serialization: tables model schema_version 6 outside 7..=7");
  EXPECT_EQ(error_text(encode_tables_json(t)), "serialization: tables model schema_version 6 outside 7..=7");

  // A measure the explanations would refuse: validation refuses both saves;
  // the bare writers refuse it in JSON and keep its bits.
  t = test::fixture_table_model();
  t.bank.w = RefMeasure::product_marginals(NAN);
  const char* refused = "invalid config: tables model bank measure: ProductMarginals laplace must be finite and > 0";
  EXPECT_EQ(error_text(encode_tables_json(t)), refused);
  EXPECT_EQ(error_text(encode_tables_bytes(t)), refused);
  // TablesDoc::make wraps the model without validating it, which is how the NaN gets as far as the
  // writers.
  EXPECT_EQ(error_text(write_tables_doc_json(TablesDoc::make(t))),
            "serialization: cannot save non-finite value NaN at model.bank.w.ProductMarginals.laplace as JSON; the "
            "binary form (to_bytes) keeps it");
  EXPECT_TRUE(write_tables_doc_bytes(TablesDoc::make(t)).has_value());

  // A NaN table value: validation refuses both saves; the bare writer names the place.
  t = test::fixture_table_model();
  // Cell 5 is an index into the flat value array. std::get throws if the table is not stored as
  // Dense, so this line also relies on how the fixture stores its tables.
  std::get<Tensor::Dense>(t.bank.tables[1].values.data).values[5] = NAN;
  EXPECT_EQ(error_text(encode_tables_json(t)),
            "invalid input: table 1 FeatureSet([FeatureId(0), FeatureId(1)]) values cell 5 must be finite, got NaN");
  // Table 1 still holds its NaN from above. The JSON writer stops at the first bad value it meets,
  // so the message names tables[0] and Dense[2].
  std::get<Tensor::Dense>(t.bank.tables[0].values.data).values[2] = NAN;
  const TablesDoc doc = TablesDoc::make(t);
  EXPECT_EQ(error_text(write_tables_doc_json(doc)),
            "serialization: cannot save non-finite value NaN at model.bank.tables[0].values.data.Dense[2] as JSON; "
            "the binary form (to_bytes) keeps it");
  EXPECT_TRUE(write_tables_doc_bytes(doc).has_value());

  // The bare writers write the envelope as it stands, an empty kind included.
  TablesDoc odd = TablesDoc::make(test::fixture_table_model());
  odd.kind.clear();
  odd.format_version = 9;
  EXPECT_TRUE(write_tables_doc_json(odd)->starts_with("{\n  \"kind\": \"\",\n  \"format_version\": 9,"));
  // The empty kind is written as a length of 0 with no letters after it, and the format version 9
  // follows at once. The explicit size 6 is needed because the literal contains a zero byte, at
  // which a plain C string would end.
  EXPECT_EQ(bytes_text(*write_tables_doc_bytes(odd), 6), std::string("VRTM\x00\x09", 6));
}

// Fixes the first argument at 4, so the classes of one multiclass model agree on it and their
// lists can use id 3.
Model class_model(std::vector<std::vector<std::uint32_t>> trees) { return tree_model(4, std::move(trees)); }

MultiClassModel multiclass(std::vector<Model> classes) {
  MultiClassModel mc;
  // The labels are made before the move below, because classes.size() can no longer be relied on
  // afterwards. They come out as k0, k1 and so on, so they are distinct unless a test replaces
  // them.
  for (std::size_t c = 0; c < classes.size(); ++c) mc.class_labels.push_back("k" + std::to_string(c));
  mc.classes = std::move(classes);
  // Set to 7 so that it differs from the lower version the save test expects, which makes a copied
  // version visible.
  mc.schema_version = 7;
  return mc;
}

TEST(SaveMultiClassModel, StampsTheLargestRequirementEverywhere) {
  // The first class needs less than the second, whose four distinct ids require 4. The whole
  // document must take the larger number, including the class that could do with a lower one.
  const MultiClassModel mc = multiclass({class_model({{0, 1}}), class_model({{0, 1, 2, 3}})});
  const DocBytes b = *encode_multiclass_bytes(mc);
  EXPECT_EQ(bytes_text(b, 24), std::string("VRMC\x12vostrel-multiclass\x01", 24));
  // The tag, the length byte, the 18 letters of the kind and the format version fill bytes 0 to
  // 23, so the envelope's schema version is byte 24. The last byte is the version of the
  // multiclass record, which closes the document.
  EXPECT_EQ(b[24], 4);
  EXPECT_EQ(b.back(), 4);
  const std::string text = *encode_multiclass_json(mc);
  EXPECT_EQ(saved_json_version(text), 4u);
  std::size_t n = 0;
  // Each search restarts one character after the previous match, so every stamp is counted once
  // and the loop ends when find returns npos.
  for (auto at = text.find("\"schema_version\": 4"); at != std::string::npos;
       at = text.find("\"schema_version\": 4", at + 1))
    ++n;
  EXPECT_EQ(n, 4u);  // envelope, both classes, the multiclass record
  // Neither the 7 held by the multiclass model nor the 7 held by its classes may leak into the
  // text.
  EXPECT_EQ(text.find("\"schema_version\": 7"), std::string::npos);
  EXPECT_NE(text.find("\n    \"class_labels\": [\n      \"k0\",\n      \"k1\"\n    ],\n    \"schema_version\": 4\n  }\n}"),
            std::string::npos);
  EXPECT_EQ(mc.schema_version, 7u);
  EXPECT_EQ(mc.classes[0].schema_version, 7u);
  EXPECT_EQ(*encode_multiclass_bytes(mc), b);
}

TEST(SaveMultiClassModel, Refusals) {
  EXPECT_EQ(error_text(encode_multiclass_bytes(multiclass({class_model({{0}})}))),
            "invalid input: multiclass model must have >= 2 classes, got 1");
  MultiClassModel mc = multiclass({class_model({{0}}), class_model({{1}}), class_model({{2}})});
  // The number of labels still matches the number of classes, so the repeated "a" is the sole
  // reason to refuse.
  mc.class_labels = {"a", "a", "b"};
  EXPECT_EQ(error_text(encode_multiclass_json(mc)), "invalid input: duplicate class label `a`");
  EXPECT_EQ(error_text(encode_multiclass_bytes(mc)), "invalid input: duplicate class label `a`");
}

MultiClassTableModel multiclass_tables(std::size_t k) {
  MultiClassTableModel mc;
  for (std::size_t c = 0; c < k; ++c) {
    // Only class 1 asks for the factored fixture, so a model with two or more classes mixes both
    // settings.
    mc.classes.push_back(test::fixture_table_model({.factored = c == 1}));
    mc.class_labels.push_back("k" + std::to_string(c));
  }
  return mc;
}

TEST(SaveMultiClassTablesModel, LeadingBytesAndRefusals) {
  const MultiClassTableModel mc = multiclass_tables(2);
  const DocBytes b = *encode_multiclass_tables_bytes(mc);
  // After the 4-byte tag and the length 0x19 come the 25 letters of the kind, then format 1,
  // schema 7 and the number of classes, 2, because the class list is the first field of the model.
  // That makes 33 bytes.
  EXPECT_EQ(bytes_text(b, 33), std::string("VRMT\x19vostrel-multiclass-tables\x01\x07\x02", 33));
  const std::string text = *encode_multiclass_tables_json(mc);
  EXPECT_TRUE(text.starts_with("{\n  \"kind\": \"vostrel-multiclass-tables\",\n  \"format_version\": 1,\n  "
                               "\"schema_version\": 7,\n  \"model\": {\n    \"classes\": [\n      {\n        \"bank\""));
  MultiClassTableModel dup = multiclass_tables(3);
  dup.class_labels = {"a", "a", "b"};
  EXPECT_EQ(error_text(encode_multiclass_tables_bytes(dup)), "invalid input: duplicate class label `a`");
}

// Load checks, table by table: each document is built in memory.
TEST(LoadChecks, TreeDocuments) {
  const auto doc = [](std::uint32_t format, std::uint32_t envelope, Model m) {
    ModelDoc d;
    d.format_version = format;
    d.schema_version = envelope;
    d.model = std::move(m);
    return d;
  };
  struct Case {
    ModelDoc doc;
    std::string want;
  };
  // The cases also fix the order of the checks. The first document has both a bad format and a bad
  // schema version, and the format is reported. Later cases keep the earlier fields valid so that
  // the check they aim at is reached. The 7 on a small tree is accepted: a version may be higher
  // than the contents require, but not lower.
  const std::vector<Case> cases = {
      {doc(2, 9, tree_model(3, {{0}}, 9)),
       "serialization: unsupported format_version 2 (this build supports exactly 1); " + kHint},
      {doc(1, 3, tree_model(3, {{0}}, 4)),
       "serialization: envelope schema_version 3 disagrees with model schema_version 4"},
      {doc(1, 9, tree_model(3, {{0}}, 9)),
       "serialization: unsupported model schema_version 9 (this build supports 2..=7); " + kHint},
      {doc(1, 1, tree_model(3, {{0}}, 1)),
       "serialization: unsupported model schema_version 1 (this build supports 2..=7); " + kHint},
      {doc(1, 2, tree_model(3, {{0, 1, 2, 0}}, 2)),
       "serialization: model schema_version 2 is below the 3 its contents require (a tree deeper than the legacy cap "
       "needs schema_version 7)"},
      {doc(1, 7, tree_model(3, {{0, 1}}, 7)), "ok"},
      {doc(1, 7, [] {
         // The versions agree and are in range, so the document passes those checks and is refused
         // for its contents.
         Model m = tree_model(3, {{0, 1}}, 7);
         m.f0 = NAN;
         return m;
       }()),
       "invalid input: model f0 must be finite, got NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(check_model_envelope(c.doc)), c.want);
  // On success the check hands back the model itself, not just a verdict.
  const Model kept = *check_model_envelope(doc(1, 7, tree_model(3, {{0, 1}}, 7)));
  EXPECT_EQ(kept.trees.size(), 1u);
}

TEST(LoadChecks, TablesDocuments) {
  // The envelope version and the model's own version are set separately, so each can be wrong
  // while the other is right.
  const auto doc = [](std::string kind, std::uint32_t format, std::uint32_t envelope, std::uint32_t own) {
    TablesDoc d = TablesDoc::make(test::fixture_table_model());
    d.kind = std::move(kind);
    d.format_version = format;
    d.schema_version = envelope;
    d.model.schema_version = own;
    return d;
  };
  EXPECT_EQ(error_text(check_tables_envelope(doc("vostrel-multiclass", 1, 7, 7))),
            "serialization: not a tables-only envelope: kind \"vostrel-multiclass\" != \"vostrel-tables\"");
  EXPECT_EQ(error_text(check_tables_envelope(doc("a\"b\\\t\r\n\x01\x1f", 1, 7, 7))),
            "serialization: not a tables-only envelope: kind \"a\\\"b\\\\\\t\\r\\n\\u{1}\\u{1f}\" != "
            "\"vostrel-tables\"");
  EXPECT_EQ(error_text(check_tables_envelope(doc("vostrel-tables", 0, 7, 7))),
            "serialization: unsupported tables format_version 0 (this build supports exactly 1)");
  EXPECT_EQ(error_text(check_tables_envelope(doc("vostrel-tables", 1, 8, 7))),
            "serialization: unsupported tables schema_version 8 (this build supports 2..=7); " + kHint);
  // 6 lies inside the supported range of 2 to 7, so it passes the range check and fails on what
  // the tables require.
  EXPECT_EQ(error_text(check_tables_envelope(doc("vostrel-tables", 1, 6, 7))),
            "serialization: tables schema_version 6 is below the 7 its contents require (a tree deeper than the legacy "
            "cap needs schema_version 7)");
  // The envelope is fine here. The model's own 6 is refused with the same message a save gives.
  EXPECT_EQ(error_text(check_tables_envelope(doc("vostrel-tables", 1, 7, 6))),
            "serialization: tables model schema_version 6 outside 7..=7");
  EXPECT_EQ(error_text(check_tables_envelope(doc("vostrel-tables", 1, 7, 7))), "ok");
}

TEST(LoadChecks, MultiClassDocuments) {
  const auto doc = [](std::string kind, std::uint32_t format, std::uint32_t envelope, std::uint32_t own) {
    MultiClassDoc d;
    d.kind = std::move(kind);
    d.format_version = format;
    d.schema_version = envelope;
    // The second class needs version 3 because of its four entries with a repeat, so 3 is the
    // lowest version this document may carry.
    d.model = multiclass({class_model({{0}}), class_model({{0, 1, 2, 0}})});
    d.model.schema_version = own;
    return d;
  };
  EXPECT_EQ(error_text(check_multiclass_envelope(doc("vostrel-tables", 1, 3, 3))),
            "serialization: not a multiclass envelope: kind \"vostrel-tables\" != \"vostrel-multiclass\"");
  EXPECT_EQ(error_text(check_multiclass_envelope(doc("vostrel-multiclass", 2, 3, 3))),
            "serialization: unsupported multiclass format_version 2 (this build supports exactly 1)");
  EXPECT_EQ(error_text(check_multiclass_envelope(doc("vostrel-multiclass", 1, 3, 4))),
            "serialization: multiclass envelope schema_version 3 disagrees with model schema_version 4");
  // Both versions are 8, so they agree and the range check is the one that fails.
  EXPECT_EQ(error_text(check_multiclass_envelope(doc("vostrel-multiclass", 1, 8, 8))),
            "serialization: unsupported multiclass schema_version 8 (this build supports 2..=7); " + kHint);
  EXPECT_EQ(error_text(check_multiclass_envelope(doc("vostrel-multiclass", 1, 2, 2))),
            "serialization: multiclass schema_version 2 is below the 3 its contents require (a tree deeper than the "
            "legacy cap needs schema_version 7)");
  // The classes inside still hold 7 while the envelope and the record hold 3, so the check does
  // not ask the classes to match the envelope.
  EXPECT_EQ(error_text(check_multiclass_envelope(doc("vostrel-multiclass", 1, 3, 3))), "ok");
}

TEST(LoadChecks, MultiClassTablesDocuments) {
  // One document is changed step by step from here on. Each field has to be put back before the
  // next is broken, or the earlier error would be reported again.
  MultiClassTablesDoc d = MultiClassTablesDoc::make(multiclass_tables(2));
  EXPECT_EQ(d.schema_version, 7u);
  EXPECT_EQ(error_text(check_multiclass_tables_envelope(d)), "ok");
  d.kind = "vostrel-multiclass";
  EXPECT_EQ(error_text(check_multiclass_tables_envelope(d)),
            "serialization: not a multiclass-tables envelope: kind \"vostrel-multiclass\" != "
            "\"vostrel-multiclass-tables\"");
  d.kind = kMultiClassTablesKind;
  d.format_version = 3;
  EXPECT_EQ(error_text(check_multiclass_tables_envelope(d)),
            "serialization: unsupported multiclass-tables format_version 3 (this build supports 1)");
  d.format_version = 1;
  d.schema_version = 5;
  EXPECT_EQ(error_text(check_multiclass_tables_envelope(d)),
            "serialization: tables schema_version 5 is below the 7 its contents require (a tree deeper than the legacy "
            "cap needs schema_version 7)");

  // With no classes there are no tables to demand version 7, so 3 gets through the version checks,
  // where 5 failed above, and the missing classes are reported.
  MultiClassTablesDoc empty;
  empty.schema_version = 3;
  empty.model.schema_version = 3;
  EXPECT_EQ(error_text(check_multiclass_tables_envelope(empty)),
            "invalid input: multiclass tables model must have >= 2 classes, got 0");
}

}  // namespace
}  // namespace vostrel
