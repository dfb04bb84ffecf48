// Binary readers and loaders on hand-made bytes: the printed failure of each
// refused encoding, the budget chosen from the body length, the claims of the
// worked examples, and bounded reservations under hostile counts.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "serialize/bin_read/bin_load.hpp"
#include "serialize/bin_read/doc_readers.hpp"
#include "serialize/bin_read/model_reader.hpp"
#include "serialize/bin_read/schema_readers.hpp"
#include "serialize/bin_read/table_readers.hpp"
#include "serialize/save.hpp"
#include "support/tree_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using Bytes = std::vector<std::uint8_t>;

// Joins the parts in order with nothing added between them, so a row lists a document field by
// field and any count or length prefix has to be written as a part of its own.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Gives the characters alone, without a length prefix. That suits a four-byte magic; a serialized
// string needs its length byte put in front, as K does with {14}.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes times(const Bytes& b, std::size_t n) {
  Bytes out;
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The parentheses matter: Bytes(n, 0) is n zero bytes, while Bytes{n, 0} would be a list of two
// elements.
Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// Grows b with zero bytes to a total of n, which moves the input across a budget step without
// touching its leading fields. An n below the current size would cut b instead.
Bytes padded(Bytes b, std::size_t n) {
  b.resize(n, 0);
  return b;
}

template <class T>
std::string error_message(const Result<T>& r) {
  // A success becomes "ok", so an input accepted by mistake shows up as a text mismatch instead of
  // reading the error of a result that holds a value.
  return r ? std::string("ok") : r.error().message;
}

// Adds the wrapper without escaping what is inside, so it fits only messages free of quotes and
// backslashes; to_string puts a backslash before those.
std::string other(std::string_view s) { return "OtherString(\"" + std::string(s) + "\")"; }

// Two one-byte integers that precede the model. The row starting {251, 1, 0, 2} spells the same
// pair with the first one in its three-byte form and reaches the same depth check.
const Bytes P{1, 2};
const Bytes F0{0, 0, 0, 0};
// Little-endian 0x3F800000, the float 1.0, used as the weight that opens a tree entry.
const Bytes A{0, 0, 128, 63};

// An encoded input and the exact text its refusal must carry; the whole string is compared, byte
// counts included.
struct Case {
  Bytes input;
  std::string message;
};

TEST(DecodeModelBytes, RefusedEncodings) {
  // A marker of 253 announces eight bytes where a u32 is expected. It is refused on the marker
  // alone, so the row with one byte after it and the row with all eight give this same text.
  const std::string u32_u64 = "InvalidIntegerType { expected: U32, found: U64 }";
  // Order decides which failure wins. Nine splits reach the depth check, but a count of nine with
  // eight splits runs out of input first. A tree holds at least 8 leaves: one split still needs 32
  // leaf bytes, so with 9 present the third leaf has one byte and lacks 3. Four splits take 64
  // leaf bytes, and only then is the stored depth 5 compared with the split count. In the budget
  // rows the string length is 70000 and 16 bytes precede its text: 4097 - 16 leaves 4081, so 65919
  // are missing.
  const std::vector<Case> cases = {
      {{}, "UnexpectedEnd { additional: 1 }"},
      {{252, 1, 0}, "UnexpectedEnd { additional: 2 }"},
      {{253, 1}, u32_u64},
      {{253, 1, 0, 0, 0, 0, 0, 0, 0}, u32_u64},
      {cat({P, F0, {1}, A, {0}}), other("oblivious tree depth 0 outside 1..=8")},
      {cat({{251, 1, 0, 2}, F0, {1}, A, {0}}), other("oblivious tree depth 0 outside 1..=8")},
      {cat({P, F0, {1}, A, {9}, times({0, 5, 1}, 9)}), other("oblivious tree depth 9 outside 1..=8")},
      {cat({P, F0, {1}, A, {9}, times({0, 5, 1}, 8)}), "UnexpectedEnd { additional: 1 }"},
      {cat({P, F0, {1}, A, {4}, times({0, 5, 1}, 4), zeros(64), {5}}),
       other("oblivious tree depth 5 != splits len 4")},
      {cat({P, F0, {1}, A, {2}, times({0, 5, 1}, 2), zeros(32), {3}}),
       other("oblivious tree depth 3 != splits len 2")},
      {cat({P, F0, {1}, A, {1, 0, 5, 1}, zeros(8), {1}}), "UnexpectedEnd { additional: 3 }"},
      {cat({P, F0, {1}, A, {1, 0, 5, 2}}), "InvalidBooleanValue(2)"},
      {cat({P, F0, {0, 0, 0, 3}}), other("invalid value: integer `3`, expected variant index 0 <= i < 3")},
      {cat({P, F0, {0, 0, 0, 0, 2}}), other("invalid value: integer `2`, expected variant index 0 <= i < 2")},
      {cat({P, F0, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 6}}),
       other("invalid value: integer `6`, expected variant index 0 <= i < 6")},
      {cat({P, F0, {0, 0, 0, 0, 0}, {0, 0, 0, 2}}),
       "UnexpectedVariant { type_name: \"Option<T>\", allowed: Range { min: 0, max: 1 }, found: 2 }"},
      {cat({P, F0, {0, 0, 0, 0, 1, 2, 0xC3, 0x28}}),
       "Utf8 { inner: Utf8Error { valid_up_to: 0, error_len: Some(1) } }"},
      {cat({P, F0, {0, 0, 0, 0, 1, 3, 0x61, 0xE2, 0x82}}),
       "Utf8 { inner: Utf8Error { valid_up_to: 1, error_len: None } }"},
      // Corrections: tag 2, and a document ending inside the last field.
      {cat({P, F0, {0, 0, 0, 0, 0}, zeros(7), {2, 2}}),
       "UnexpectedVariant { type_name: \"Option<T>\", allowed: Range { min: 0, max: 1 }, found: 2 }"},
      {cat({P, F0, {0, 0, 0, 0, 0}, zeros(7), {2}}), "UnexpectedEnd { additional: 1 }"},
      // Budget from the body length: 2^16 up to 4096 bytes, 2^20 from 4097.
      {padded(cat({P, F0, {0, 0, 0, 0, 1}, {252, 0x70, 0x11, 0x01, 0x00}}), 4096), "LimitExceeded"},
      {padded(cat({P, F0, {0, 0, 0, 0, 1}, {252, 0x70, 0x11, 0x01, 0x00}}), 4097),
       "UnexpectedEnd { additional: 65919 }"},
      {padded(cat({P, F0, {0, 0, 0, 0, 1}, {252, 0x70, 0x11, 0x01, 0x00}}), 5000),
       "UnexpectedEnd { additional: 65016 }"},
  };
  for (const Case& c : cases) {
    const auto r = decode_model_bytes(c.input);
    // Must stop the test here, because the checks below read r.error(), which a successful result
    // does not have. The streamed message tells which row was accepted.
    ASSERT_FALSE(r.has_value()) << c.message;
    // Wrong markers, bad tags, range refusals, short input and a spent budget all surface under
    // this one kind, so the text is what tells them apart.
    EXPECT_EQ(r.error().kind, ErrorKind::Serialization) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

// The envelope after the magic: the kind's length 14, its 14 characters, then format_version 1 and
// schema_version 7. A row that starts with the magic and K therefore gets as far as the table
// data.
const Bytes K = cat({{14}, text("vostrel-tables"), {1, 7}});

TEST(DecodeTablesBytes, MagicBudgetAndRefusedEncodings) {
  // The prefix is checked before anything is decoded, so an empty input and one shorter than the
  // prefix get this text rather than an UnexpectedEnd. The four letters alone pass it and then
  // lack the kind's length byte.
  const std::string magic = "not a vostrel tables-only model (missing magic prefix)";
  const std::string tag2 =
      "UnexpectedVariant { type_name: \"Option<T>\", allowed: Range { min: 0, max: 1 }, found: 2 }";
  // A complete tree model from the encoder, to show that a well-formed document of another kind is
  // turned away on its prefix and not on some later field.
  const Bytes tree_doc = *encode_model_bytes(test::tree_model(2, {{0, 1}}));
  // An empty table list, then one table: u {0}, one axis with `joint_channels`
  // tag `jc` and `band_of` tag `bo`.
  const auto one_axis = [](std::uint8_t jc, std::uint8_t bo) {
    // Tags are read in order, jc before bo. Passing 2 for one and 0 for the other makes the row
    // fail on the intended tag, since 0 means absent and adds no bytes.
    return cat({{0, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 0, 1, 0, 0, 2, jc, bo}});
  };
  // The budget comes from the body without the four magic bytes. An input of 4100 has a body of
  // 4096 and so gets 65536; counting the magic would give 2^20. A kind length of 65528 claims 8 +
  // 65528 = 65536, which just fits, then lacks 65528 - 4093 = 61435 bytes. A length of 65529 is
  // one over. The length 100000 breaks the budget of a 100-byte body, but with a 5000-byte body it
  // fails on the input, 95005 bytes short.
  const std::vector<Case> cases = {
      {text("VRTM"), "UnexpectedEnd { additional: 1 }"},
      {text("abc"), magic},
      {{}, magic},
      {tree_doc, magic},
      {cat({text("VRTM"), K, zeros(8), {0, 0, 4}}), other("invalid value: integer `4`, expected variant index 0 <= i < 4")},
      {cat({text("VRTM"), K, zeros(8), {1, 1, 0, 0, 0, 2}}),
       other("invalid value: integer `2`, expected variant index 0 <= i < 2")},
      {cat({text("VRTM"), K, zeros(8), {1, 1, 0, 0, 1, 253, 1, 0, 0, 0, 0, 0, 0, 0}}),
       "InvalidIntegerType { expected: U32, found: U64 }"},
      {cat({text("VRTM"), K, zeros(8), {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2}}), tag2},  // se_band
      {cat({text("VRTM"), K, one_axis(2, 0)}), tag2},
      {cat({text("VRTM"), K, one_axis(0, 2)}), tag2},
      {cat({text("VRTM"), K, zeros(8), {0, 0, 1, 1, 0, 0, 0, 1, 0, 1, 1, 2}}), "InvalidBooleanValue(2)"},
      {cat({text("VRTM"), {2, 0xC3, 0x28}}), "Utf8 { inner: Utf8Error { valid_up_to: 0, error_len: Some(1) } }"},
      {padded(cat({text("VRTM"), {251, 0xF8, 0xFF}}), 4100), "UnexpectedEnd { additional: 61435 }"},
      {padded(cat({text("VRTM"), {251, 0xF9, 0xFF}}), 4100), "LimitExceeded"},
      {cat({text("VRTM"), {252, 0xA0, 0x86, 1, 0}, zeros(95)}), "LimitExceeded"},
      {cat({text("VRTM"), {252, 0xA0, 0x86, 1, 0}, zeros(4995)}), "UnexpectedEnd { additional: 95005 }"},
  };
  for (const Case& c : cases) {
    const auto r = decode_tables_bytes(c.input);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind, ErrorKind::Serialization) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(DecodeMultiClassBytes, MagicAndClassCounts) {
  // Three letters cannot hold the four-byte prefix, and the loader reports a missing magic instead
  // of a short input.
  EXPECT_EQ(error_message(decode_multiclass_bytes(text("VRM"))),
            "not a vostrel multiclass model (missing magic prefix)");
  // VRTM is the prefix of the single tables document; the multiclass one is VRMT, so swapping two
  // letters is enough for a refusal.
  EXPECT_EQ(error_message(decode_multiclass_tables_bytes(text("VRTM"))),
            "not a vostrel multiclass-tables model (missing magic prefix)");
  // The class count is read as a length, hence "expected: Usize". Marker 254 stands for a 128-bit
  // integer and is refused with no byte after it; 255 in the next check is the reserved marker.
  EXPECT_EQ(error_message(decode_multiclass_bytes(cat({text("VRMC"), {18}, text("vostrel-multiclass"), {1, 2, 254}}))),
            "InvalidIntegerType { expected: Usize, found: U128 }");
  EXPECT_EQ(error_message(decode_multiclass_tables_bytes(
                cat({text("VRMT"), {25}, text("vostrel-multiclass-tables"), {1, 7, 255}}))),
            "InvalidIntegerType { expected: Usize, found: Reserved }");
  // A hostile class count reserves only the cap, then runs out of input.
  const Bytes hostile = cat({{18}, text("vostrel-multiclass"), {1, 2, 253, 0, 0, 0, 0, 0, 1, 0, 0}});
  // This entry point takes the bytes after the magic and a budget from the caller. With no budget
  // the count of 2^40 is accepted, and the failure comes from the first class, whose opening
  // four-byte value finds no input left.
  auto r = decode_multiclass_doc(hostile, ByteBudget::none());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), "UnexpectedEnd { additional: 4 }");
}

// Claimed totals of worked examples; each read ends exactly at the input's end.
template <class Read>
void expect_claims(const Bytes& b, Read&& read, std::uint64_t claimed) {
  // Without a limit the reader still adds up its claims, so the total can be read afterwards and
  // no example can fail on a budget.
  BinReader r(b, ByteBudget::none());
  auto v = read(r);
  // In a helper this leaves only the helper; the calling test goes on with its next example.
  ASSERT_TRUE(v.has_value()) << to_string(v.error());
  EXPECT_EQ(r.claimed(), claimed);
  // Checks that no byte is left over, which a wrong field width in the reader would cause even if
  // the claimed total happened to agree.
  EXPECT_EQ(r.position(), b.size());
}

TEST(BinaryRecordReaders, ClaimsOfWorkedExamples) {
  // Seven bytes claim 34 because a claim counts the decoded width, not the encoded one: a length
  // written as one byte claims 8 and a u32 written as one byte claims 4.
  const Bytes schema = zeros(7);
  expect_claims(schema, deserialize_model_schema_binary, 34);
  {
    BinReader r(schema, ByteBudget::none());
    const ModelSchema s = *deserialize_model_schema_binary(r);
    EXPECT_FALSE(s.class_labels.has_value());
    EXPECT_EQ(s.objective, ObjectiveTag{});
  }
  // One encoder inside a schema: three empty lists around it, then the tail.
  const Bytes encoder{0x03, 0x01, 0x01, 0x01, 0x61, 0x00, 0x00, 0x00, 0x00, 0x3F, 0x01, 0x00, 0x00, 0x00, 0x40,
                      0x00, 0x00, 0x80, 0x3E, 0x01, 0x05, 0x01, 0x00, 0x10, 0x10, 0x00, 0x00, 0x20, 0x41};
  ASSERT_EQ(encoder.size(), 29u);
  // The list count moves from 0 to 1 but claims 8 either way, so the total grows by exactly the
  // encoder's own 71.
  const Bytes with_encoder = cat({{0, 0, 1}, encoder, {0, 0, 0, 0}});
  expect_claims(with_encoder, deserialize_model_schema_binary, 34 + 71);
  {
    BinReader r(with_encoder, ByteBudget::none());
    const ModelSchema s = *deserialize_model_schema_binary(r);
    ASSERT_EQ(s.cat_encoders.encoders.size(), 1u);
    // The floats are little-endian inside the encoder bytes: 00 00 00 3F is 0.5, 00 00 00 40 is
    // 2.0, 00 00 80 3E is 0.25 and 00 00 20 41 is 10.0. A reader that slipped by one byte would
    // break several of these values at once.
    const CatEncoder& e = s.cat_encoders.encoders[0];
    EXPECT_EQ(e.raw.value, 3u);
    EXPECT_EQ(e.id.value, 1u);
    ASSERT_EQ(e.levels.size(), 1u);
    EXPECT_EQ(e.levels[0], (CatLevel{"a", {}, 0.5f, 1, 2.0f}));
    EXPECT_EQ(e.base, 0.25f);
    EXPECT_EQ(e.config.leakage, LeakageScheme::kfold(5));
    EXPECT_TRUE(e.config.smooth.is_auto());
    EXPECT_EQ(e.config.target, CatTarget::mean());
    EXPECT_EQ(e.config.one_hot_max_size, 16u);
    EXPECT_EQ(e.config.min_data_per_group, 10.0f);
  }
  // One name and one entry in the list after it. The 49 is the empty schema's 34, plus 8 for the
  // name's length, 3 for its letters and 4 for the entry.
  const Bytes age{0x01, 0x03, 0x61, 0x67, 0x65, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00};
  expect_claims(age, deserialize_model_schema_binary, 49);
  // Counts of one grid and two borders claim 8 each, the borders 0.5 and 1.5 claim 4 each, and the
  // last two fields claim 3 together: 27.
  expect_claims(Bytes{1, 2, 0, 0, 0, 63, 0, 0, 192, 63, 4, 0}, deserialize_border_grids_binary, 27);
  expect_claims(cat({{1, 1, 1, 0, 1, 2, 1, 3, 0, 0, 1, 2}, zeros(16)}), deserialize_correction_bank_binary, 85);
  // The 110 splits into 8 for the outer count, 8 + 12 for three ids, 8 for an empty list, 24 for
  // the 1 by 1 weights, 42 for the boxes and 8 for the variance. The boxes' 42 is a count, a
  // one-element list of doubles (16), and one mask of two flags (8 + 8 + 2).
  const Bytes factored{0x01, 0x03, 0x00, 0x01, 0x02, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                       0x00, 0xE0, 0x3F, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,
                       0x01, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD0, 0x3F};
  const auto factored_list = [](BinReader& r) {
    return r.read_list<FactoredEffect>(deserialize_factored_effect_binary);
  };
  expect_claims(factored, factored_list, 110);
  {
    BinReader r(factored, ByteBudget::none());
    const auto f = *factored_list(r);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].u, (FeatureSet{FeatureId{0}, FeatureId{1}, FeatureId{2}}));
    EXPECT_EQ(f[0].per_axis_w, (std::vector<std::vector<double>>{{0.5}}));
    ASSERT_EQ(f[0].boxes.size(), 1u);
    EXPECT_EQ(f[0].boxes[0].low, (std::vector<std::vector<bool>>{{true, false}}));
    EXPECT_EQ(f[0].variance, 0.25);
  }
  // One effect with nothing in it: the outer count and four empty inner lists claim 8 each and the
  // variance 8, which makes 48.
  expect_claims(cat({{1, 0, 0, 0, 0}, zeros(8)}), factored_list, 48);
  // The 58 is 8 for the list, 4 for the feature, 8 + 8 for two borders, 4 for the value 3, 1 for
  // each option tag, and 8 + 16 for the four band_of entries. The absent joint_channels costs only
  // its tag.
  const Bytes axes{0x01, 0x00, 0x02, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00,
                   0x40, 0x03, 0x00, 0x01, 0x04, 0x00, 0x01, 0x01, 0x02};
  expect_claims(axes, deserialize_axis_ids_binary, 58);
  {
    BinReader r(axes, ByteBudget::none());
    const auto a = *deserialize_axis_ids_binary(r);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_FALSE(a[0].joint_channels.has_value());
    EXPECT_EQ(a[0].band_of, (std::vector<std::uint32_t>{0, 1, 1, 2}));
    EXPECT_EQ(a[0].borders, (std::vector<float>{1.0f, 2.0f}));
  }
  expect_claims(Bytes{0, 0, 0}, deserialize_tensor_binary, 20);
  // Shape 8 + 4, variant 4, entry count 8, then 8 for the index and 8 for the value give 40. The
  // last eight bytes are the double 2.5.
  const Bytes sparse{0x01, 0x03, 0x01, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x40};
  expect_claims(sparse, deserialize_tensor_binary, 40);
  {
    BinReader r(sparse, ByteBudget::none());
    const Tensor t = *deserialize_tensor_binary(r);
    EXPECT_EQ(std::get<Tensor::Sparse>(t.data).entries, (std::vector<SparseEntry>{{5, 2.5}}));
  }
  // Without the pair P in front, because the model reader starts after it. The 32 zero bytes are
  // the 8 leaves that even a one-split tree stores, and the final {2, 0} is schema_version 2 with
  // no correction.
  const Bytes model59 = cat({{0, 0, 0, 0, 1, 0, 0, 0x80, 0x3F, 1, 0, 5, 1}, zeros(32), {1, 0, 0, 0, 0},
                             zeros(7), {2, 0}});
  ASSERT_EQ(model59.size(), 59u);
  // 126 = 4 + 8 + 51 for the one-split tree entry (4 + 8 + 6 + 32 + 1) + 63 for the fields after it.
  expect_claims(model59, deserialize_model_binary, 126);
  {
    BinReader r(model59, ByteBudget::none());
    const Model m = *deserialize_model_binary(r);
    ASSERT_EQ(m.trees.size(), 1u);
    EXPECT_EQ(m.trees[0].weight, 1.0f);
    EXPECT_EQ(m.trees[0].tree.splits, (std::vector<Split>{{0, 5, true}}));
    EXPECT_EQ(m.trees[0].tree.leaves.size(), 8u);
    EXPECT_EQ(m.schema_version, 2u);
    EXPECT_FALSE(m.correction.has_value());
    EXPECT_FALSE(m.gate_report.has_value());
  }
}

TEST(BinaryRecordReaders, PresentEmptyDiffersFromAbsent) {
  // class_labels 01 00 against 00.
  for (const auto& [b, present, claimed] : {std::tuple{Bytes{0, 0, 0, 1, 0, 0, 0, 0}, true, 42u},
                                            std::tuple{Bytes{0, 0, 0, 0, 0, 0, 0}, false, 34u}}) {
    // The present but empty list takes one more byte than the absent one and claims 8 more for its
    // count, hence 42 against 34.
    BinReader r(b, ByteBudget::none());
    const ModelSchema s = *deserialize_model_schema_binary(r);
    EXPECT_EQ(s.class_labels.has_value(), present);
    // The absent row has no list to look into, and reading through an empty optional is undefined.
    if (present) {
      EXPECT_TRUE(s.class_labels->empty());
    }
    EXPECT_EQ(r.claimed(), claimed);
  }
  const Bytes axis{1, 0, 0, 3, 1, 0, 1, 0};  // joint_channels present-empty, band_of present-empty
  BinReader r(axis, ByteBudget::none());
  const auto a = *deserialize_axis_ids_binary(r);
  // Stops before the next line dereferences the two optionals; it is their presence, not their
  // content, that sets them apart from an axis that lacks them.
  ASSERT_TRUE(a[0].joint_channels.has_value() && a[0].band_of.has_value());
  EXPECT_TRUE(a[0].joint_channels->empty() && a[0].band_of->empty());
}

TEST(BinaryRecordReaders, ValuesTheReadersDoNotJudge) {
  // Raw bytes never carry varint markers: an id or bin of 251 is the value.
  const Bytes prov{1, 7, 1, 251};
  BinReader pr(prov, ByteBudget::none());
  EXPECT_EQ(*deserialize_axis_provenance_binary(pr),
            (std::vector<AxisProvenance>{{7, AxisKind::categorical_ts(TsEncodingId{251})}}));
  // A NaN payload in a leaf comes back bit for bit (validation, not the reader, refuses it).
  Model m = test::tree_model(1, {{0}});
  // One split still gives 8 leaves, so index 5 exists. The value is set and later compared as bits
  // because a NaN never equals itself.
  m.trees[0].tree.leaves[5] = std::bit_cast<float>(0x7fc01234u);
  ModelDoc doc;
  doc.model = m;
  // Both the document and the model inside it carry the number, and here they are set together to
  // what the model requires.
  doc.schema_version = doc.model.schema_version = required_schema_version(m);
  const DocBytes b = *write_model_doc_bytes(doc);
  // decode_model_doc only parses, so the NaN survives it. decode_model_bytes, called on the same
  // bytes below, also validates and refuses that leaf.
  auto back = decode_model_doc(b, ByteBudget::none());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->consumed, b.size());
  EXPECT_EQ(std::bit_cast<std::uint32_t>(back->doc.model.trees[0].tree.leaves[5]), 0x7fc01234u);
  EXPECT_EQ(error_message(decode_model_bytes(b)), "tree 0 leaf 5 must be finite, got NaN");
  // Sparse indices are u64 (marker 253 accepted) and kept even when out of range.
  const Bytes t{1, 3, 1, 1, 253, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The shape is {3} while the index is 2^40, so the reader keeps an index far outside the tensor.
  BinReader tr(t, ByteBudget::none());
  EXPECT_EQ(std::get<Tensor::Sparse>(deserialize_tensor_binary(tr)->data).entries[0].index, 1099511627776u);
}

TEST(BinaryRecordReaders, HostileCountsReserveOnlyTheCap) {
  // feature_names count 2^40 on a short input.
  const Bytes names{253, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0x61};
  BinReader r(names, ByteBudget::none());
  const auto s = deserialize_model_schema_binary(r);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(to_string(s.error()), "UnexpectedEnd { additional: 1 }");
  // Two ceilings hold together, one in bytes for any list and one in elements for strings, so the
  // smaller of them bounds the memory set aside before the input proves too short.
  EXPECT_LE(r.largest_first_reservation(), kListReserveBytes);
  EXPECT_LE(r.largest_first_reservation(), kStringsCap * sizeof(std::string));
  // A flag count of 10^7: the mask reserves at most 2^20 flags.
  const Bytes mask = cat({{1, 0, 0, 0, 1, 0, 1, 253, 0x80, 0x96, 0x98, 0, 0, 0, 0, 0}, {1, 0}});
  // Two flags follow the count of ten million and are read; the third is the missing byte.
  BinReader mr(mask, ByteBudget::none());
  const auto f = mr.read_list<FactoredEffect>(deserialize_factored_effect_binary);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(to_string(f.error()), "UnexpectedEnd { additional: 1 }");
  // Trees, splits, grids and table lists under counts of 2^64 - 1.
  const Bytes huge{253, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // The number missing shows where each list's first element begins: a tree entry opens with a
  // four-byte weight, a split and a grid with a variable-length integer of at least one byte.
  for (const auto& [b, missing] : {std::pair{cat({P, F0, huge}), 4}, std::pair{cat({P, F0, {1}, A, huge}), 1},
                                    std::pair{cat({P, F0, {0}, huge}), 1}}) {
    auto d = decode_model_doc(b, ByteBudget::none());
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(to_string(d.error()), "UnexpectedEnd { additional: " + std::to_string(missing) + " }");
  }
  const Bytes bank = cat({zeros(8), huge});
  // The eight zero bytes come before the table count in a bank, so the huge count is what the
  // reader meets next.
  BinReader tr(bank, ByteBudget::none());
  EXPECT_EQ(to_string(deserialize_table_bank_binary(tr).error()), "UnexpectedEnd { additional: 1 }");
  EXPECT_LE(tr.largest_first_reservation(), kListReserveBytes);
}

}  // namespace
}  // namespace vostrel
