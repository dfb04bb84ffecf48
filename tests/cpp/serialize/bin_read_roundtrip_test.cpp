// Binary documents read back: every kind saved, loaded and saved again gives
// the same bytes and an equal model; fitted models score identically after a
// load at any pool width.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "serialize/bin_read/bin_load.hpp"
#include "serialize/save.hpp"
#include "support/document_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

template <class T>
std::string error_message(const Result<T>& r) {
  // Success reads as "ok", which makes an input accepted by mistake fail the text comparison.
  return r ? std::string("ok") : r.error().message;
}

// The model with its run-time fields cleared, as a load gives it back.
Model as_saved(Model m) {
  m.gate_report.reset();
  // The number in a saved document comes from what the contents require, not from the field in
  // memory, so the expected model has to be adjusted the same way before comparing.
  m.schema_version = required_schema_version(m);
  return m;
}

TEST(BinaryRoundTrip, FittedTreeModels) {
  const test::Data& d = test::data1000();
  // Each loss is paired with its own target column; both fits use the same design.
  for (const auto& [loss, y] : {std::pair{SingleOutputLoss::SquaredError, std::span<const float>(d.y)},
                                std::pair{SingleOutputLoss::Poisson, std::span<const float>(d.yp)}}) {
    const Model m = test::fit_for_documents(d, 60, loss, y);
    const DocBytes b = *encode_model_bytes(m);
    auto back = decode_model_bytes(b);
    ASSERT_TRUE(back.has_value()) << to_string(back.error());
    // The report belongs to the fit and is not stored, so a loaded model never has one.
    EXPECT_FALSE(back->gate_report.has_value());
    EXPECT_EQ(back->trees, m.trees);
    EXPECT_EQ(back->grids, m.grids);
    EXPECT_EQ(back->schema.objective, m.schema.objective);
    // Encoding the loaded model again covers every stored field at once, including those not
    // compared one by one above.
    EXPECT_EQ(*encode_model_bytes(*back), b);
    // Equal fields should mean equal predictions; this scores both models on the design they were
    // fitted to.
    test::expect_same_scores(m, *back, d.design);
  }
}

TEST(BinaryRoundTrip, HandBuiltTreeModels) {
  for (const Model& m : test::tree_variants()) {
    auto b = encode_model_bytes(m);
    ASSERT_TRUE(b.has_value()) << to_string(b.error());
    auto back = decode_model_bytes(*b);
    ASSERT_TRUE(back.has_value()) << to_string(back.error());
    EXPECT_EQ(*encode_model_bytes(*back), *b);
    // Comparing with m itself would fail wherever its schema_version differs from the required
    // one.
    const Model want = as_saved(m);
    EXPECT_EQ(back->mode, want.mode);
    EXPECT_EQ(back->schema.cat_encoders, want.schema.cat_encoders);
    EXPECT_EQ(back->schema.class_labels, want.schema.class_labels);
    EXPECT_EQ(back->correction, want.correction);
    EXPECT_EQ(back->provenance, want.provenance);
    EXPECT_EQ(back->schema_version, want.schema_version);
    // The loop below indexes both lists by the same i, so unequal lengths have to end the test
    // here.
    ASSERT_EQ(back->trees.size(), want.trees.size());
    // Leaves are compared as raw memory because float equality is both too strict and too loose: a
    // NaN differs from itself, and -0.0 equals 0.0 although the bits differ.
    for (std::size_t i = 0; i < want.trees.size(); ++i)
      EXPECT_EQ(0, std::memcmp(back->trees[i].tree.leaves.data(), want.trees[i].tree.leaves.data(),
                               want.trees[i].tree.leaves.size() * sizeof(float)));
  }
}

TEST(BinaryRoundTrip, DocumentsCutOrExtended) {
  const DocBytes b = *encode_model_bytes(test::tree_variants()[2]);
  // Dropping the last byte leaves everything before it readable, so exactly one byte is reported
  // missing.
  DocBytes cut(b.begin(), b.end() - 1);
  EXPECT_EQ(error_message(decode_model_bytes(cut)), "UnexpectedEnd { additional: 1 }");
  DocBytes longer = b;
  longer.push_back(0);
  // The document itself decodes in full; the refusal comes from comparing the bytes used with the
  // bytes given, which is why both numbers are in the text.
  EXPECT_EQ(error_message(decode_model_bytes(longer)),
            "trailing bytes after ModelDoc: decoded " + std::to_string(b.size()) + ", input " +
                std::to_string(b.size() + 1));
  EXPECT_EQ(decode_model_bytes(longer).error().kind, ErrorKind::Serialization);

  const DocBytes t = *encode_tables_bytes(test::fixture_table_model());
  // Both numbers in the tables message leave out the four-byte magic: for t of size n, n - 4 bytes
  // are decoded out of a body of n - 3.
  DocBytes tl = t;
  tl.push_back(0);
  EXPECT_EQ(error_message(decode_tables_bytes(tl)), "trailing bytes after TablesDoc: decoded " +
                                                        std::to_string(t.size() - 4) + ", body " +
                                                        std::to_string(t.size() - 3));
  EXPECT_EQ(error_message(decode_tables_bytes(DocBytes(t.begin(), t.end() - 1))), "UnexpectedEnd { additional: 1 }");
}

TEST(BinaryRoundTrip, TablesModels) {
  for (const TableModel& m : test::table_variants()) {
    auto b = encode_tables_bytes(m);
    ASSERT_TRUE(b.has_value()) << to_string(b.error());
    auto back = decode_tables_bytes(*b);
    ASSERT_TRUE(back.has_value()) << to_string(back.error());
    EXPECT_EQ(*encode_tables_bytes(*back), *b);
    EXPECT_EQ(back->bank, m.bank);
    EXPECT_EQ(back->grids, m.grids);
    EXPECT_EQ(back->mode, m.mode);
    EXPECT_EQ(back->schema.cat_encoders, m.schema.cat_encoders);
    // The field stays empty after a load, as it is not restored from the document.
    EXPECT_FALSE(back->bank.joint_total_variance.has_value());
    test::expect_same_bank_scores(m, *back);
  }
}

TEST(BinaryRoundTrip, MultiClassKinds) {
  MultiClassModel mc;
  for (std::uint32_t c = 0; c < 3; ++c) {
    // Class 0 splits on 0 and 1, class 1 on 1 and 2, class 2 on 2 and 3. The models differ, so
    // classes stored or loaded in the wrong order would change the bytes.
    mc.classes.push_back(test::tree_model(4, {{c, (c + 1) % 4}}));
    mc.class_labels.push_back("class " + std::to_string(c));
  }
  const DocBytes b = *encode_multiclass_bytes(mc);
  auto back = decode_multiclass_bytes(b);
  ASSERT_TRUE(back.has_value()) << to_string(back.error());
  EXPECT_EQ(back->class_labels, mc.class_labels);
  EXPECT_EQ(back->classes.size(), 3u);
  EXPECT_EQ(*encode_multiclass_bytes(*back), b);

  MultiClassTableModel mt;
  for (std::size_t c = 0; c < 2; ++c) {
    // Class 0 carries sparse data and class 1 factored effects, so neighbouring classes in one
    // document have different layouts.
    mt.classes.push_back(test::fixture_table_model({.factored = c == 1, .sparse = c == 0}));
    mt.class_labels.push_back("k" + std::to_string(c));
  }
  const DocBytes tb = *encode_multiclass_tables_bytes(mt);
  auto tback = decode_multiclass_tables_bytes(tb);
  ASSERT_TRUE(tback.has_value()) << to_string(tback.error());
  EXPECT_EQ(tback->classes[1].bank, mt.classes[1].bank);
  EXPECT_EQ(*encode_multiclass_tables_bytes(*tback), tb);

  // Each loader refuses the others' documents on the magic.
  EXPECT_EQ(error_message(decode_multiclass_bytes(tb)), "not a vostrel multiclass model (missing magic prefix)");
  EXPECT_EQ(error_message(decode_multiclass_tables_bytes(b)),
            "not a vostrel multiclass-tables model (missing magic prefix)");
  EXPECT_EQ(error_message(decode_tables_bytes(b)), "not a vostrel tables-only model (missing magic prefix)");
}

TEST(BinaryRoundTrip, TablesEnvelopeVarintsAndKind) {
  const DocBytes t = *encode_tables_bytes(test::fixture_table_model());
  // Byte 4 follows the magic and holds the kind's length. The kind fills bytes 5 to 18, which
  // places format_version at 19 and schema_version at 20; the edits below depend on these
  // positions.
  ASSERT_EQ(t[4], 14);
  // The kind's length in a wider varint form still loads.
  for (const std::vector<std::uint8_t>& wide : {std::vector<std::uint8_t>{251, 14, 0},
                                                std::vector<std::uint8_t>{253, 14, 0, 0, 0, 0, 0, 0, 0}}) {
    // Keeps the magic, writes 14 in a longer form, and resumes at byte 5 so that the original
    // length byte is left out. Everything after it shifts but stays the same.
    DocBytes w(t.begin(), t.begin() + 4);
    w.insert(w.end(), wide.begin(), wide.end());
    w.insert(w.end(), t.begin() + 5, t.end());
    EXPECT_TRUE(decode_tables_bytes(w).has_value()) << error_message(decode_tables_bytes(w));
  }
  ASSERT_EQ(t[19], 1);  // format_version
  DocBytes v(t.begin(), t.begin() + 19);
  // The value is still 1, but the eight-byte form is not accepted for a u32, unlike the kind's
  // length, which is read as a wider integer.
  for (std::uint8_t x : {253, 1, 0, 0, 0, 0, 0, 0, 0}) v.push_back(x);
  v.insert(v.end(), t.begin() + 20, t.end());
  EXPECT_EQ(error_message(decode_tables_bytes(v)), "InvalidIntegerType { expected: U32, found: U64 }");

  DocBytes z = t;
  // Byte 18 is the last letter of the kind. The magic is untouched, so the refusal comes from the
  // kind comparison and not from the prefix.
  z[18] = 'z';  // "vostrel-tablez"
  EXPECT_EQ(error_message(decode_tables_bytes(z)), "not a tables-only envelope: kind \"vostrel-tablez\" != \"vostrel-tables\"");
  DocBytes old = t;
  // Only the stored number is lowered from 7 to 6. The contents still need 7, and the loader works
  // that out from what it decoded.
  old[20] = 6;
  EXPECT_EQ(error_message(decode_tables_bytes(old)),
            "tables schema_version 6 is below the 7 its contents require (a tree deeper than the legacy cap needs "
            "schema_version 7)");
}

}  // namespace
}  // namespace vostrel
