/*
 * Tests the building blocks that the JSON readers share: records, pairs, lists and tagged
 * enumerations. For a record, read_record takes a shape of field names, rules and error texts,
 * walks the object or array, and calls back with a field index; the callback then reads that
 * field's value from the same cursor. A small probe record tries the field rules under a lenient
 * and a strict shape. The enumeration part runs the library's own readers, picked by name from a
 * table of errors, and then checks the values they return.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "serialize/json_read/json_read.hpp"
#include "json_read_support.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using json_read_test::error_of;
using json_read_test::value_of;

// A record with one field of each rule: f0 required, f1 an optional value
// without a default, f2 with the default 7.
struct Probe {
  // This zero does not stand in for an omitted field, since a record without f0 fails; it just
  // keeps the member defined until the value is read.
  std::uint32_t f0 = 0;
  std::optional<float> f1;
  // The default itself lives here. The field table merely marks f2 as Defaulted, and when the
  // field is absent this initial value stays untouched.
  std::uint8_t f2 = 7;
  // Memberwise equality for EXPECT_EQ. An empty f1 equals only another empty f1, so an absent
  // value is not confused with 0.
  friend bool operator==(const Probe&, const Probe&) = default;
};

// The order carries meaning: it is the order of elements in the array form, the source of the
// index handed to the callback, and the order in which missing fields are looked for. An entry
// with just a name is a required field.
constexpr FieldSpec kProbeFields[] = {{"f0"}, {"f1", FieldRule::Optional}, {"f2", FieldRule::Defaulted}};
// The first text serves when the value is no record at all, the second when an array is too short:
// `5` gives `expected struct Probe`, `[1]` gives `expected struct Probe with 3 elements`.
constexpr RecordTexts kProbeTexts{"struct Probe", "struct Probe with 3 elements"};

// Holds the field code once for both readers, which differ only in the shape they pass. The shape
// has to list the fields in the order of kProbeFields, because the switch knows them by index
// alone.
Result<Probe> read_probe_as(JsonCursor& c, const RecordShape& shape) {
  Probe p;
  // Runs for a field that was found, with the cursor at its value. It has to consume exactly that
  // value, since read_record goes on to look for a comma or the closing bracket right after it.
  VOSTREL_CHECK(read_record(c, shape, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: p.f0 = VOSTREL_TRY(read_u32(c)); break;
      // Null gives an empty optional, anything else is read as an f32. Null and an absent key thus
      // end up equal in the result, yet null still marks the field as seen: `f1` with null and
      // then 2 is a duplicate.
      case 1: p.f1 = VOSTREL_TRY(read_optional(c, read_f32)); break;
      // Serves index 2. A field added to the table would also land here until it gets a case of
      // its own.
      default: p.f2 = VOSTREL_TRY(read_u8(c)); break;
    }
    return {};
  }));
  return p;
}

Result<Probe> read_probe(JsonCursor& c) {
  // Sets only the texts and the fields. With the remaining members left at their defaults, unknown
  // keys are skipped and repeated keys are refused.
  static constexpr RecordShape kShape{kProbeTexts, kProbeFields};
  return read_probe_as(c, kShape);
}

// The tree object's exception: unknown keys refused, repeated keys replace.
Result<Probe> read_strict_probe(JsonCursor& c) {
  // Static, so the list is joined once and outlives the shape that is given it. It supplies the
  // field names quoted in the unknown-key message.
  static const std::string expected = field_list_text(kProbeFields);
  // The last two members are all that separates this from the lenient shape.
  // TreeExceptionRefusesUnknownKeysAndLetsRepeatsReplace checks their joint effect.
  const RecordShape shape{kProbeTexts, kProbeFields, expected, true};
  return read_probe_as(c, shape);
}

struct RecordCase {
  const char* input;
  const char* message;
};

// The plain TESTs further down use the same suite name. They do not clash, because gtest registers
// the instantiated cases under the prefix `Rules/`.
class JsonRecordRules : public ::testing::TestWithParam<RecordCase> {};

TEST_P(JsonRecordRules, ObjectAndArrayForms) {
  EXPECT_EQ(error_of(GetParam().input, read_probe), GetParam().message) << GetParam().input;
}

// Columns count bytes as written, not decoded characters: the second key in `{"f0": 1, "f0": 2}`
// ends at column 14 and is reported at 15, while its escaped spelling is five bytes longer and
// gives 20. Names are case-sensitive, so `F0` is skipped as unknown and f0 is then missing.
// Skipped values are still parsed, which is why `[1,]` under `x` fails. In `[1, 2.5,]` the comma
// promises another element, so it is an error even though f2 could be left off.
INSTANTIATE_TEST_SUITE_P(
    Rules, JsonRecordRules,
    ::testing::Values(
        // Object form: missing at the closing brace, duplicates just after the key.
        RecordCase{"{\"f1\": 1}", "missing field `f0` at line 1 column 9"},
        RecordCase{"{}", "missing field `f0` at line 1 column 2"},
        RecordCase{"{\"f0\": 1, \"f0\": 2}", "duplicate field `f0` at line 1 column 15"},
        RecordCase{"{\"f1\": null, \"f0\": 1, \"f1\": 2}", "duplicate field `f1` at line 1 column 27"},
        RecordCase{"{\"f0\": 1, \"f\\u0030\": 2}", "duplicate field `f0` at line 1 column 20"},
        RecordCase{"{\"F0\": 1}", "missing field `f0` at line 1 column 9"},
        RecordCase{"{\"f0\": 1,}", "trailing comma at line 1 column 10"},
        RecordCase{"{\"f0\": 1", "EOF while parsing an object at line 1 column 8"},
        RecordCase{"{\"f0\" 1}", "expected `:` at line 1 column 7"},
        RecordCase{"{\"f0\": 1 \"f1\": 2}", "expected `,` or `}` at line 1 column 10"},
        RecordCase{"{\"x\": [1,], \"f0\": 1}", "trailing comma at line 1 column 10"},
        RecordCase{"{\"f0\": \"1\"}", "invalid type: string \"1\", expected u32 at line 1 column 8"},
        // Array form: optional fields must be there, defaulted ones may be left off the end.
        RecordCase{"[1]", "invalid length 1, expected struct Probe with 3 elements at line 1 column 3"},
        RecordCase{"[]", "invalid length 0, expected struct Probe with 3 elements at line 1 column 2"},
        RecordCase{"[1, 2.5, 3, 4]", "trailing characters at line 1 column 13"},
        RecordCase{"[1, 2.5, 3,]", "trailing comma at line 1 column 12"},
        RecordCase{"[1, 2.5,]", "trailing comma at line 1 column 9"},
        RecordCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        RecordCase{"[1, 2.5", "EOF while parsing a list at line 1 column 7"},
        // Any other value.
        RecordCase{"5", "invalid type: integer `5`, expected struct Probe at line 1 column 1"},
        RecordCase{"-2.5", "invalid type: floating point `-2.5`, expected struct Probe at line 1 column 1"},
        RecordCase{"\"x\"", "invalid type: string \"x\", expected struct Probe at line 1 column 1"},
        RecordCase{"null", "invalid type: null, expected struct Probe at line 1 column 1"},
        RecordCase{"true", "invalid type: boolean `true`, expected struct Probe at line 1 column 1"},
        RecordCase{"{\"f0\": 1} {}", "trailing characters at line 1 column 11"}));

TEST(JsonRecordRules, KeysInAnyOrderUnknownKeysSkippedDefaultsKept) {
  // The expected result when f0 is 1 and nothing else is set: f1 empty, f2 at its default 7.
  const Probe base{1, std::nullopt, 7};
  EXPECT_EQ(value_of("{\"f0\": 1}", read_probe), base);
  EXPECT_EQ(value_of("{\"f1\": null, \"f0\": 1}", read_probe), base);
  EXPECT_EQ(value_of("[1, null]", read_probe), base);
  // The f0 inside `z` belongs to a skipped value and must not reach the probe, so the result keeps
  // 1 and not 9.
  EXPECT_EQ(value_of("{\"x\": [[{\"y\": 1}]], \"f0\": 1, \"z\": {\"f0\": 9}}", read_probe), base);
  EXPECT_EQ(value_of("{\"f2\": 3, \"f1\": 2.5, \"f0\": 1}", read_probe), (Probe{1, 2.5f, 3}));
  EXPECT_EQ(value_of("[1, 2.5, 3]", read_probe), (Probe{1, 2.5f, 3}));
  // Keys are compared after their escapes are decoded.
  EXPECT_EQ(value_of("{\"f\\u0030\": 5}", read_probe), (Probe{5, std::nullopt, 7}));
}

TEST(JsonRecordRules, TreeExceptionRefusesUnknownKeysAndLetsRepeatsReplace) {
  // The key is refused before its value is looked at: `splits` with its quotes ends at column 18,
  // and the error stands at 19.
  EXPECT_EQ(error_of("{\"f0\": 1, \"splits\": []}", read_strict_probe),
            "unknown field `splits`, expected one of `f0`, `f1`, `f2` at line 1 column 19");
  // The callback runs for both occurrences, and the second assignment overwrites the first,
  // leaving 2.
  EXPECT_EQ(value_of("{\"f0\": 1, \"f0\": 2}", read_strict_probe), (Probe{2, std::nullopt, 7}));
}

TEST(JsonRecordRules, ShortArrayNamesTheFirstMissingRequiredField) {
  // A defaulted field before a required one: the count is the required field's position.
  static constexpr FieldSpec kFields[] = {{"a", FieldRule::Defaulted}, {"b"}};
  // Static storage lets the lambda below use the shape without capturing it.
  static constexpr RecordShape kShape{{"struct AB", "struct AB with 2 elements"}, kFields};
  auto read_ab = [](JsonCursor& c) -> Result<int> {
    VOSTREL_CHECK(read_record(c, kShape, [&](std::size_t) -> Result<void> {
      // Both fields are u8, so the index is ignored and the value dropped; the call is there to
      // check it and move the cursor past it.
      VOSTREL_CHECK(read_u8(c));
      return {};
    }));
    // A placeholder result, as these cases compare nothing but the error text.
    return 0;
  };
  // No element was read, yet the message says length 1: `a` at position 0 may be absent, so the
  // first gap that matters is `b` at position 1. With `[1]` the count is also 1, and only the
  // column moves from 2 to 3.
  EXPECT_EQ(error_of("[]", read_ab), "invalid length 1, expected struct AB with 2 elements at line 1 column 2");
  EXPECT_EQ(error_of("[1]", read_ab), "invalid length 1, expected struct AB with 2 elements at line 1 column 3");
}

TEST(JsonPairs, ExactlyTwoElementsInAnArray) {
  // Stores the two halves through separate callbacks, so each element can have its own type.
  // Unlike a record, a pair has no field names, no defaults and no object form.
  auto read_two = [](JsonCursor& c) -> Result<std::pair<std::uint32_t, float>> {
    std::pair<std::uint32_t, float> p;
    // Each callback reads one element from the cursor it is handed and writes it straight into
    // `p`; an error in either one ends the read before `p` is returned.
    VOSTREL_CHECK(read_pair(
        c, [&](JsonCursor& in) -> Result<void> { p.first = VOSTREL_TRY(read_u32(in)); return {}; },
        [&](JsonCursor& in) -> Result<void> { p.second = VOSTREL_TRY(read_f32(in)); return {}; }));
    return p;
  };
  EXPECT_EQ(value_of("[3, 0.5]", read_two), (std::pair<std::uint32_t, float>{3, 0.5f}));
  EXPECT_EQ(error_of("[3]", read_two), "invalid length 1, expected a tuple of size 2 at line 1 column 3");
  EXPECT_EQ(error_of("[]", read_two), "invalid length 0, expected a tuple of size 2 at line 1 column 2");
  // The third element is refused at its own first byte, column 8, without being read as a value.
  EXPECT_EQ(error_of("[3, 1, 2]", read_two), "trailing characters at line 1 column 8");
  // Keys that look like positions do not help: an object is refused at its opening brace.
  EXPECT_EQ(error_of("{\"0\": 3, \"1\": 1}", read_two), "invalid type: map, expected a tuple of size 2 at line 1 column 1");
}

TEST(JsonLists, AnyLengthNoTrailingComma) {
  // Fixes the element reader, because error_of and value_of call a reader with the cursor alone.
  auto read_u32s = [](JsonCursor& c) { return read_list(c, read_u32); };
  EXPECT_TRUE(value_of("[]", read_u32s).empty());
  EXPECT_EQ(value_of("[1, 2, 3]", read_u32s), (std::vector<std::uint32_t>{1, 2, 3}));
  std::string many = "[";
  // The first element goes in without a comma, giving `[7,7,...]`. Ten thousand elements show that
  // the length is not held to some small fixed limit.
  for (int i = 0; i < 10000; ++i) many += (i ? ",7" : "7");
  many += "]";
  EXPECT_EQ(value_of(many, read_u32s).size(), 10000u);
  // The error points to the bracket after the comma, column 7, where another element was due.
  EXPECT_EQ(error_of("[1, 2,]", read_u32s), "trailing comma at line 1 column 7");
  EXPECT_EQ(error_of("{}", read_u32s), "invalid type: map, expected a sequence at line 1 column 1");
  // The element's own error passes through unchanged, with the position of the minus sign and no
  // mention of the list index.
  EXPECT_EQ(error_of("[1, -2]", read_u32s), "invalid value: integer `-2`, expected u32 at line 1 column 5");
}

// ---- enumerations --------------------------------------------------------------

struct EnumCase {
  // A short key for read_enum_named. The readers return different result types, so the table holds
  // a name in place of a function pointer.
  const char* reader;
  const char* input;
  const char* message;
};

// Runs the reader chosen by name and gives back its error text, or "ok". Since error_of turns each
// result into a string, readers of unrelated types can share one table.
std::string read_enum_named(std::string_view reader, std::string_view text) {
  if (reader == "link") return error_of(text, deserialize_link_json);
  if (reader == "loss") return error_of(text, deserialize_loss_json);
  if (reader == "mode") return error_of(text, deserialize_exactness_mode_json);
  if (reader == "measure") return error_of(text, deserialize_ref_measure_json);
  if (reader == "kind") return error_of(text, deserialize_axis_kind_json);
  if (reader == "leakage") return error_of(text, deserialize_leakage_scheme_json);
  if (reader == "smooth") return error_of(text, deserialize_smooth_json);
  if (reader == "target") return error_of(text, deserialize_cat_target_json);
  // Reached for `data` and for any name not matched above, so a table entry has to be spelled
  // exactly like one of the comparisons to get its reader.
  return error_of(text, deserialize_tensor_data_json);
}

class JsonEnumerations : public ::testing::TestWithParam<EnumCase> {};

// The reader's name is printed beside the input, because the same text, such as `null`, appears
// under several readers.
TEST_P(JsonEnumerations, ExternallyTaggedForms) {
  EXPECT_EQ(read_enum_named(GetParam().reader, GetParam().input), GetParam().message)
      << GetParam().reader << " " << GetParam().input;
}

// A variant is written as a bare name or as an object with exactly one key. `{"Log": null,
// "Logit": null}` therefore fails at the comma in column 13, and `{}` at its closing brace. An
// unknown name is reported at its opening quote: column 1 when bare, column 2 as a key. Variants
// without data accept null but not 0 or `[]`; those with named fields need an object or array, so
// a bare 5 or null is refused. The message lists two choices as `A or B`, and three or more after
// `one of`.
INSTANTIATE_TEST_SUITE_P(
    Variants, JsonEnumerations,
    ::testing::Values(
        EnumCase{"link", "\"log\"", "unknown variant `log`, expected one of `Identity`, `Log`, `Logit` at line 1 column 1"},
        EnumCase{"link", "{\"Log\": null}", "ok"},
        EnumCase{"link", "5", "expected value at line 1 column 1"},
        EnumCase{"link", "null", "expected value at line 1 column 1"},
        EnumCase{"link", "[\"Log\"]", "expected value at line 1 column 1"},
        EnumCase{"link", "", "EOF while parsing a value at line 1 column 0"},
        EnumCase{"link", "{\"Log\": 0}", "invalid type: integer `0`, expected unit at line 1 column 9"},
        EnumCase{"link", "{\"Log\": []}", "invalid type: sequence, expected unit at line 1 column 9"},
        EnumCase{"link", "{}", "expected value at line 1 column 2"},
        EnumCase{"link", "{1: null}", "key must be a string at line 1 column 2"},
        EnumCase{"link", "{\"Log\": null", "EOF while parsing an object at line 1 column 12"},
        EnumCase{"link", "{\"Log\" null}", "expected `:` at line 1 column 8"},
        EnumCase{"link", "{\"Log\": null, \"Logit\": null}", "expected value at line 1 column 13"},
        EnumCase{"link", "{\"lOG\": null}", "unknown variant `lOG`, expected one of `Identity`, `Log`, `Logit` at line 1 column 2"},
        EnumCase{"loss", "\"poisson\"",
                 "unknown variant `poisson`, expected one of `SquaredError`, `Logistic`, `Poisson`, `Gamma`, `Tweedie`, "
                 "`Softmax` at line 1 column 1"},
        EnumCase{"mode", "\"Approximate\"", "invalid type: unit variant, expected struct variant at line 1 column 1"},
        EnumCase{"mode", "{\"Approximate\": [\"why\"]}", "ok"},
        EnumCase{"mode", "{\"Approximate\": {\"x\": 1, \"reason\": \"r\"}}", "ok"},
        EnumCase{"mode", "{\"Approximate\": null}",
                 "invalid type: null, expected struct variant ExactnessMode::Approximate at line 1 column 17"},
        EnumCase{"mode", "{\"Approximate\": []}",
                 "invalid length 0, expected struct variant ExactnessMode::Approximate with 1 element at line 1 column 18"},
        EnumCase{"mode", "{\"Approximate\": {\"reason\": \"a\", \"reason\": \"b\"}}",
                 "duplicate field `reason` at line 1 column 41"},
        EnumCase{"mode", "\"exact\"", "unknown variant `exact`, expected `Exact` or `Approximate` at line 1 column 1"},
        EnumCase{"measure", "{\"ProductMarginals\": 5}",
                 "invalid type: integer `5`, expected struct variant RefMeasure::ProductMarginals at line 1 column 22"},
        EnumCase{"measure", "{\"ProductMarginals\": []}",
                 "invalid length 0, expected struct variant RefMeasure::ProductMarginals with 1 element at line 1 column 23"},
        EnumCase{"measure", "{\"ProductMarginals\": [1, 2]}", "trailing characters at line 1 column 26"},
        EnumCase{"measure", "{\"ProductMarginals\": 1.0}",
                 "invalid type: floating point `1.0`, expected struct variant RefMeasure::ProductMarginals at line 1 column 22"},
        EnumCase{"measure", "{\"ProductMarginals\": {\"laplace\": null}}",
                 "invalid type: null, expected f32 at line 1 column 34"},
        EnumCase{"measure", "{\"ExposureMarginals\": {}}", "missing field `floor` at line 1 column 24"},
        EnumCase{"measure", "\"ProductMarginals\"", "invalid type: unit variant, expected struct variant at line 1 column 1"},
        EnumCase{"measure", "{\"Uniform\": 1}", "invalid type: integer `1`, expected unit at line 1 column 13"},
        EnumCase{"measure", "\"joint\"",
                 "unknown variant `joint`, expected one of `ProductMarginals`, `Uniform`, `Joint`, `ExposureMarginals` at line "
                 "1 column 1"},
        EnumCase{"kind", "\"CategoricalTS\"", "invalid type: unit variant, expected struct variant at line 1 column 1"},
        EnumCase{"kind", "{\"CategoricalTS\": {}}", "missing field `encoding` at line 1 column 20"},
        EnumCase{"kind", "{\"CategoricalTS\": 2}",
                 "invalid type: integer `2`, expected struct variant AxisKind::CategoricalTS at line 1 column 19"},
        EnumCase{"kind", "{\"CategoricalTS\": []}",
                 "invalid length 0, expected struct variant AxisKind::CategoricalTS with 1 element at line 1 column 20"},
        EnumCase{"kind", "{\"CategoricalTS\": [256]}", "invalid value: integer `256`, expected u8 at line 1 column 20"},
        EnumCase{"kind", "{\"CategoricalTS\": [1, 2]}", "trailing characters at line 1 column 23"},
        EnumCase{"kind", "{\"Numeric\": 0}", "invalid type: integer `0`, expected unit at line 1 column 13"},
        EnumCase{"kind", "{\"Numeric\": null, \"Missing\": null}", "expected value at line 1 column 17"},
        EnumCase{"kind", "\"numeric\"",
                 "unknown variant `numeric`, expected one of `Numeric`, `CategoricalTS`, `Missing` at line 1 column 1"},
        EnumCase{"kind", "true", "expected value at line 1 column 1"},
        EnumCase{"leakage", "{\"LeaveOneOut\": 0}", "invalid type: integer `0`, expected unit at line 1 column 17"},
        EnumCase{"leakage", "\"Ordered\"", "invalid type: unit variant, expected struct variant at line 1 column 1"},
        EnumCase{"leakage", "{\"Ordered\": []}",
                 "invalid length 0, expected struct variant LeakageScheme::Ordered with 1 element at line 1 column 14"},
        EnumCase{"leakage", "{\"Ordered\": {}}", "missing field `n_perms` at line 1 column 14"},
        EnumCase{"leakage", "{\"KFold\": {\"k\": 5}, \"x\": 1}", "expected value at line 1 column 19"},
        EnumCase{"leakage", "{\"KFold\": {\"k\": 1.5}}", "invalid type: floating point `1.5`, expected u32 at line 1 column 17"},
        EnumCase{"leakage", "\"Random\"",
                 "unknown variant `Random`, expected one of `Ordered`, `KFold`, `LeaveOneOut` at line 1 column 1"},
        EnumCase{"smooth", "\"Random\"", "unknown variant `Random`, expected `Fixed` or `Auto` at line 1 column 1"},
        EnumCase{"smooth", "{\"Fixed\": 2}", "invalid type: integer `2`, expected struct variant Smooth::Fixed at line 1 column 11"},
        EnumCase{"target", "\"ClassFreq\"", "invalid type: unit variant, expected struct variant at line 1 column 1"},
        EnumCase{"target", "{\"ClassFreq\": []}",
                 "invalid length 0, expected struct variant CatTarget::ClassFreq with 1 element at line 1 column 16"},
        EnumCase{"target", "\"mean\"",
                 "unknown variant `mean`, expected one of `Mean`, `LogMean`, `Count`, `ClassFreq` at line 1 column 1"},
        EnumCase{"data", "\"Dense\"", "invalid type: unit variant, expected newtype variant at line 1 column 1"},
        EnumCase{"data", "\"Sparse\"", "invalid type: unit variant, expected newtype variant at line 1 column 1"},
        EnumCase{"data", "{\"dense\": []}", "unknown variant `dense`, expected `Dense` or `Sparse` at line 1 column 2"},
        EnumCase{"data", "\"dense\"", "unknown variant `dense`, expected `Dense` or `Sparse` at line 1 column 1"},
        EnumCase{"data", "{\"Dense\": [], \"Sparse\": []}", "expected value at line 1 column 13"},
        EnumCase{"data", "null", "expected value at line 1 column 1"},
        EnumCase{"data", "[]", "expected value at line 1 column 1"},
        EnumCase{"data", "{}", "expected value at line 1 column 2"},
        EnumCase{"data", "{\"Dense\": []", "EOF while parsing an object at line 1 column 12"},
        EnumCase{"data", "{\"Dense\": {}}", "invalid type: map, expected a sequence at line 1 column 11"},
        EnumCase{"data", "{\"Dense\": [1, null]}", "invalid type: null, expected f64 at line 1 column 15"},
        EnumCase{"data", "{\"Sparse\": [5]}", "invalid type: integer `5`, expected struct SparseEntry at line 1 column 13"}));

TEST(JsonEnumerations, ReadTheVariantAndItsData) {
  // The object with null and the bare name are two spellings of a variant without data, and both
  // must give the same value.
  EXPECT_EQ(value_of("{\"Log\": null}", deserialize_link_json), Link::Log);
  EXPECT_EQ(value_of("\"Logit\"", deserialize_link_json), Link::Logit);
  EXPECT_EQ(value_of("\"Softmax\"", deserialize_loss_json), Loss::Softmax);
  // The flag is true for Exact, and the reason then stays empty; Approximate gives false together
  // with its text.
  EXPECT_EQ(value_of("{\"Exact\": null}", deserialize_exactness_mode_json), (ExactnessMode{true, ""}));
  EXPECT_EQ(value_of("\"Exact\"", deserialize_exactness_mode_json), (ExactnessMode{true, ""}));
  EXPECT_EQ(value_of("{\"Approximate\": [\"why\"]}", deserialize_exactness_mode_json), (ExactnessMode{false, "why"}));
  // An escaped zero byte is kept inside the string. The expected value needs the explicit length
  // 3, because a std::string built from the pointer alone would end after `a`.
  EXPECT_EQ(value_of("{\"Approximate\": {\"reason\": \"a\\u0000b\"}}", deserialize_exactness_mode_json),
            (ExactnessMode{false, std::string("a\0b", 3)}));
  EXPECT_EQ(value_of("\"Uniform\"", deserialize_ref_measure_json), RefMeasure::uniform());
  EXPECT_EQ(value_of("{\"Joint\": null}", deserialize_ref_measure_json), RefMeasure::joint());
  // The integer 1 is accepted for an f32 field. The array in the next check is the same data by
  // position.
  EXPECT_EQ(value_of("{\"ProductMarginals\": {\"laplace\": 1}}", deserialize_ref_measure_json),
            RefMeasure::product_marginals(1.0f));
  EXPECT_EQ(value_of("{\"ProductMarginals\": [1]}", deserialize_ref_measure_json), RefMeasure::product_marginals(1.0f));
  // The unknown `x` inside the variant's data is skipped, just as in a record, whereas a second
  // key beside the variant's name is an error.
  EXPECT_EQ(value_of("{\"ExposureMarginals\": {\"floor\": 0.001, \"x\": true}}", deserialize_ref_measure_json),
            RefMeasure::exposure_marginals(0.001f));
  EXPECT_EQ(value_of("{\"CategoricalTS\": {\"encoding\": 2}}", deserialize_axis_kind_json),
            AxisKind::categorical_ts(TsEncodingId{2}));
  EXPECT_EQ(value_of("{\"CategoricalTS\": [2]}", deserialize_axis_kind_json), AxisKind::categorical_ts(TsEncodingId{2}));
  EXPECT_EQ(value_of("{\"CategoricalTS\": {\"encoding\": 2, \"x\": 0}}", deserialize_axis_kind_json),
            AxisKind::categorical_ts(TsEncodingId{2}));
  EXPECT_EQ(value_of("{\"Numeric\": null}", deserialize_axis_kind_json), AxisKind::numeric());
  EXPECT_EQ(value_of("\"Missing\"", deserialize_axis_kind_json), AxisKind::missing());
  EXPECT_EQ(value_of("\"LeaveOneOut\"", deserialize_leakage_scheme_json), LeakageScheme::leave_one_out());
  EXPECT_EQ(value_of("{\"LeaveOneOut\": null}", deserialize_leakage_scheme_json), LeakageScheme::leave_one_out());
  EXPECT_EQ(value_of("{\"Ordered\": {\"n_perms\": 4}}", deserialize_leakage_scheme_json), LeakageScheme::ordered(4));
  EXPECT_EQ(value_of("{\"Ordered\": [4]}", deserialize_leakage_scheme_json), LeakageScheme::ordered(4));
  // Zero folds load here, so a value from this reader still needs a range check before it is used
  // as a divisor or a count.
  EXPECT_EQ(value_of("{\"KFold\": {\"k\": 0, \"x\": 1}}", deserialize_leakage_scheme_json), LeakageScheme::kfold(0));
  EXPECT_EQ(value_of("{\"Fixed\": {\"m\": 2}}", deserialize_smooth_json), Smooth::fixed(2.0f));
  // The sign is kept and no lower bound applies, as with the zero folds above.
  EXPECT_EQ(value_of("{\"Fixed\": {\"m\": -1.5}}", deserialize_smooth_json), Smooth::fixed(-1.5f));
  EXPECT_EQ(value_of("\"Auto\"", deserialize_smooth_json), Smooth::automatic());
  // The JSON key is `class`, and its number is what class_freq receives.
  EXPECT_EQ(value_of("{\"ClassFreq\": {\"class\": 1}}", deserialize_cat_target_json), CatTarget::class_freq(1));
  EXPECT_EQ(value_of("\"LogMean\"", deserialize_cat_target_json), CatTarget::log_mean());
  EXPECT_EQ(value_of("{\"Count\": null}", deserialize_cat_target_json), CatTarget::count());
}

}  // namespace
}  // namespace vostrel
