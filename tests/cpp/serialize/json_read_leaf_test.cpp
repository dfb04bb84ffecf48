/*
 * Feeds JSON texts to the readers of the model's leaf records and compares either the value read
 * or the complete error text. Accepted inputs go through value_of; error_of yields the message
 * with its line and column, or "ok" when the text loads. The records are tried as objects, where
 * keys may come in another order, and as arrays, where position decides. Longer error lists are
 * tables pairing an input with its message, and the schema part assembles its documents from
 * shared text pieces. The tests share nothing but constants, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "serialize/json_read/json_read.hpp"
#include "json_read_support.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using json_read_test::error_of;
using json_read_test::value_of;

// ---- grids and provenance --------------------------------------------------------

TEST(JsonGridReader, ObjectAndArrayFormsReadTheSameGrid) {
  // The keys stand in another order than the array form's, and an extra `note` with nested content
  // comes along. Equality with the array reading shows that key order is free and that an unknown
  // key is skipped together with its whole value.
  const auto a = value_of("[{\"n_bins\": 4, \"missing_bin\": 0, \"borders\": [0.5, 1.5], \"note\": {\"a\": [1]}}]",
                          deserialize_border_grids_json);
  // The brackets are, from outside in, the list of grids, one grid and its borders. After the
  // borders, n_bins and missing_bin are told apart by position alone, so exchanging the two in the
  // reader would swap 4 and 0 here without any type error.
  const auto b = value_of("[[[0.5, 1.5], 4, 0]]", deserialize_border_grids_json);
  // ASSERT rather than EXPECT: it ends the test before a[0] is indexed, which would be undefined
  // behaviour on an empty vector.
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a[0].borders, (std::vector<float>{0.5f, 1.5f}));
  EXPECT_EQ(a[0].n_bins, 4);
  // Integer borders read as floats; no consistency check here.
  const auto c = value_of("[{\"borders\": [1, 2], \"n_bins\": 0, \"missing_bin\": 9}, [[], 0, 0]]",
                          deserialize_border_grids_json);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].borders, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(c[0].missing_bin, 9);
  EXPECT_TRUE(c[1].borders.empty());
  // An empty outer list is a valid document and gives no grids.
  EXPECT_TRUE(value_of("[]", deserialize_border_grids_json).empty());
}

// Pairs one input with the message it must produce. The pointers refer to string literals, which
// live as long as the program, so the copies gtest keeps stay valid. The grid, category level and
// tensor tables share this type.
struct LeafCase {
  const char* input;
  // Compared in full, position included, so a change of wording, or of where the reader stands
  // when it reports, breaks the case.
  const char* message;
};

// An empty fixture that gives the grid table its own suite. A TEST_P body fixes which reader runs,
// so the level and tensor tables need fixtures of their own.
class JsonGridErrors : public ::testing::TestWithParam<LeafCase> {};

// The input is streamed because gtest would otherwise identify a failing case only by its index
// and the raw bytes of the struct.
TEST_P(JsonGridErrors, NameTheFieldOrWidth) {
  EXPECT_EQ(error_of(GetParam().input, deserialize_border_grids_json), GetParam().message) << GetParam().input;
}

// A wrong value is reported at its first byte: 65536 starts at column 28. A missing field or a
// short array is reported at the closing bracket, so `[{"borders": []}]` gives column 16. A
// duplicate is reported one past the key: the second `borders` ends at column 26, the error says
// 27. An integer too wide for its field is an invalid value, while 2.0 is an invalid type even
// though it is a whole number.
INSTANTIATE_TEST_SUITE_P(
    Grids, JsonGridErrors,
    ::testing::Values(
        LeafCase{"[{\"borders\": [], \"n_bins\": 65536, \"missing_bin\": 0}]",
                 "invalid value: integer `65536`, expected u16 at line 1 column 28"},
        LeafCase{"[{\"borders\": [], \"n_bins\": 2, \"missing_bin\": 256}]",
                 "invalid value: integer `256`, expected u8 at line 1 column 46"},
        LeafCase{"[{\"borders\": [], \"n_bins\": 2.0, \"missing_bin\": 0}]",
                 "invalid type: floating point `2.0`, expected u16 at line 1 column 28"},
        LeafCase{"[{\"borders\": []}]", "missing field `n_bins` at line 1 column 16"},
        LeafCase{"[[[0.5], 3]]", "invalid length 2, expected struct BorderGrid with 3 elements at line 1 column 11"},
        LeafCase{"[[[0.5], 3, 0, 1]]", "trailing characters at line 1 column 16"},
        LeafCase{"[{\"borders\": [0.5, null], \"n_bins\": 3, \"missing_bin\": 0}]",
                 "invalid type: null, expected f32 at line 1 column 20"},
        LeafCase{"[{\"borders\": [1e39], \"n_bins\": 3, \"missing_bin\": 0}]", "number out of range at line 1 column 15"},
        LeafCase{"[{\"borders\": [], \"borders\": [], \"n_bins\": 2, \"missing_bin\": 0}]",
                 "duplicate field `borders` at line 1 column 27"},
        LeafCase{"[5]", "invalid type: integer `5`, expected struct BorderGrid at line 1 column 2"},
        LeafCase{"[[]]", "invalid length 0, expected struct BorderGrid with 3 elements at line 1 column 3"},
        LeafCase{"{}", "invalid type: map, expected a sequence at line 1 column 1"},
        LeafCase{"[{\"borders\": {}, \"n_bins\": 2, \"missing_bin\": 0}]",
                 "invalid type: map, expected a sequence at line 1 column 14"}));

TEST(JsonProvenanceReader, RawAndKind) {
  // The object puts `kind` before `raw`, the array has raw first. The kind itself appears in both
  // its shapes, a bare name and a one-key object with data.
  const auto p = value_of("[{\"kind\": \"Missing\", \"raw\": 4}, [7, {\"CategoricalTS\": {\"encoding\": 3}}]]",
                          deserialize_axis_provenance_json);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], (AxisProvenance{4, AxisKind::missing()}));
  EXPECT_EQ(p[1], (AxisProvenance{7, AxisKind::categorical_ts(TsEncodingId{3})}));
  // The repeat is refused once its key is read, at the colon in column 18, so the value 5 plays no
  // part in the error.
  EXPECT_EQ(error_of("[{\"raw\": 4, \"raw\": 5, \"kind\": \"Numeric\"}]", deserialize_axis_provenance_json),
            "duplicate field `raw` at line 1 column 18");
  EXPECT_EQ(error_of("[{\"kind\": \"Numeric\"}]", deserialize_axis_provenance_json),
            "missing field `raw` at line 1 column 20");
  // A negative integer is still an integer, so the complaint is about the value and not the type.
  // It points to the minus sign at column 10.
  EXPECT_EQ(error_of("[{\"raw\": -1, \"kind\": \"Numeric\"}]", deserialize_axis_provenance_json),
            "invalid value: integer `-1`, expected u32 at line 1 column 10");
  EXPECT_EQ(error_of("[[4]]", deserialize_axis_provenance_json),
            "invalid length 1, expected struct AxisProvenance with 2 elements at line 1 column 4");
  EXPECT_EQ(error_of("[[4, \"Numeric\", 1]]", deserialize_axis_provenance_json), "trailing characters at line 1 column 17");
  // Null does not stand for an empty record; it is refused like a number or a string would be.
  EXPECT_EQ(error_of("[null]", deserialize_axis_provenance_json),
            "invalid type: null, expected struct AxisProvenance at line 1 column 2");
}

// ---- objective --------------------------------------------------------------------

TEST(JsonObjectiveReader, TweedieRhoIsOptionalWithoutDefault) {
  // Leaving the key out gives an empty optional, the same result as the explicit null in the array
  // below.
  EXPECT_EQ(value_of("{\"loss\": \"Poisson\", \"link\": \"Log\"}", deserialize_objective_tag_json),
            (ObjectiveTag{Link::Log, Loss::Poisson, std::nullopt}));
  EXPECT_EQ(value_of("[\"Log\", \"Tweedie\", null]", deserialize_objective_tag_json),
            (ObjectiveTag{Link::Log, Loss::Tweedie, std::nullopt}));
  EXPECT_EQ(value_of("[\"Log\", \"Tweedie\", 1.5]", deserialize_objective_tag_json),
            (ObjectiveTag{Link::Log, Loss::Tweedie, 1.5f}));
  // The rho is kept although the loss is SquaredError: the reader does not tie this field to the
  // loss, and 7 passes without a range check.
  EXPECT_EQ(value_of("{\"link\": \"Identity\", \"loss\": \"SquaredError\", \"tweedie_rho\": 7}",
                     deserialize_objective_tag_json),
            (ObjectiveTag{Link::Identity, Loss::SquaredError, 7.0f}));
  // In the array form an optional field still needs its place, if only as null. Two elements are
  // therefore too short.
  EXPECT_EQ(error_of("[\"Log\", \"Tweedie\"]", deserialize_objective_tag_json),
            "invalid length 2, expected struct ObjectiveTag with 3 elements at line 1 column 18");
  EXPECT_EQ(error_of("[\"Log\", \"Tweedie\", null, 1]", deserialize_objective_tag_json),
            "trailing characters at line 1 column 26");
  // The null counts as the first occurrence. If the reader judged "already seen" by whether the
  // optional holds a value, this repeat would slip through.
  EXPECT_EQ(error_of("{\"tweedie_rho\": null, \"link\": \"Log\", \"tweedie_rho\": 1.5, \"loss\": \"Tweedie\"}",
                     deserialize_objective_tag_json),
            "duplicate field `tweedie_rho` at line 1 column 51");
  // Both link and loss are missing; the one that comes first in the record's field order is named.
  EXPECT_EQ(error_of("{\"tweedie_rho\": 1.5}", deserialize_objective_tag_json), "missing field `link` at line 1 column 20");
  EXPECT_EQ(error_of("\"Log\"", deserialize_objective_tag_json),
            "invalid type: string \"Log\", expected struct ObjectiveTag at line 1 column 1");
}

// ---- target-statistic settings and encoders ------------------------------------------

constexpr const char* kConfigText =
    "{\"leakage\": {\"Ordered\": {\"n_perms\": 4}}, \"smooth\": \"Auto\", \"target\": {\"ClassFreq\": {\"class\": 2}}, "
    "\"target_borders\": 16, \"one_hot_max_size\": 0, \"min_data_per_group\": 2.5}";

TEST(JsonTsConfigReader, SixFieldsNoRangeChecks) {
  const TsConfig cfg = value_of(kConfigText, deserialize_ts_config_json);
  // The braces follow the array form's order: leakage, smooth, target, target_borders,
  // one_hot_max_size, min_data_per_group.
  const TsConfig expected{LeakageScheme::ordered(4), Smooth::automatic(), CatTarget::class_freq(2), 16, 0, 2.5f};
  EXPECT_EQ(cfg, expected);
  // Zero folds, zero target borders and a negative group minimum all load, so a config that was
  // read successfully may still hold out-of-range settings. The variant data is written as
  // one-element arrays here, where kConfigText uses objects.
  const TsConfig arr = value_of("[{\"KFold\": [0]}, {\"Fixed\": [2]}, \"Mean\", 0, 7, -1]", deserialize_ts_config_json);
  EXPECT_EQ(arr, (TsConfig{LeakageScheme::kfold(0), Smooth::fixed(2.0f), CatTarget::mean(), 0, 7, -1.0f}));
  // Five of the six keys are present. The last one has no default, so its absence is an error at
  // the closing brace.
  EXPECT_EQ(error_of("{\"leakage\": \"LeaveOneOut\", \"smooth\": \"Auto\", \"target\": \"Mean\", \"target_borders\": 1, "
                     "\"one_hot_max_size\": 1}",
                     deserialize_ts_config_json),
            "missing field `min_data_per_group` at line 1 column 106");
  EXPECT_EQ(error_of("{\"smooth\": \"Auto\"}", deserialize_ts_config_json), "missing field `leakage` at line 1 column 18");
  EXPECT_EQ(error_of("[\"LeaveOneOut\", \"Auto\", \"Mean\", 1, 1]", deserialize_ts_config_json),
            "invalid length 5, expected struct TsConfig with 6 elements at line 1 column 37");
  EXPECT_EQ(error_of("[\"LeaveOneOut\", \"Auto\", \"Mean\", 1, 1, 1, 1]", deserialize_ts_config_json),
            "trailing characters at line 1 column 42");
}

TEST(JsonCatEncoderReader, StoreEncodersAndLevels) {
  // The first encoder is an object with keys out of array order, holding one level as an object
  // and one as an array. The second is an array throughout: raw, id, levels, base, config. The
  // leading std::string is needed because two string literals cannot be added with `+`, and the
  // commas between pieces sit inside the literals, so a moved piece must take its separator along.
  const std::string text = std::string("{\"encoders\": [{\"raw\": 3, \"id\": 1, \"levels\": [") +
                           "{\"label\": \"a\", \"members\": [\"a\"], \"encoding\": 0.25, \"bin\": 1, \"weight\": 2}, " +
                           "[\"__vostrel_rare__\", [\"b\", \"c\"], -1, 255, 0.5]], \"base\": 1, \"config\": " + kConfigText +
                           "}, [3, 1, [], 0.5, " + kConfigText + "]]}";
  const CatEncoderStore store = value_of(text, deserialize_cat_encoder_store_json);
  ASSERT_EQ(store.encoders.size(), 2u);
  const CatEncoder& e = store.encoders[0];
  EXPECT_EQ(e.raw, FeatureId{3});
  EXPECT_EQ(e.id, TsEncodingId{1});
  EXPECT_EQ(e.base, 1.0f);
  ASSERT_EQ(e.levels.size(), 2u);
  EXPECT_EQ(e.levels[0], (CatLevel{"a", {"a"}, 0.25f, 1, 2.0f}));
  // 255 is the top of the u8 range for the bin, and this label comes back as ordinary text with
  // both of its members.
  EXPECT_EQ(e.levels[1], (CatLevel{"__vostrel_rare__", {"b", "c"}, -1.0f, 255, 0.5f}));
  // The same raw and id twice load here.
  EXPECT_EQ(store.encoders[1].raw, FeatureId{3});
  EXPECT_TRUE(store.encoders[1].levels.empty());
  EXPECT_TRUE(value_of("{\"encoders\": []}", deserialize_cat_encoder_store_json).encoders.empty());
  // The outer brackets are the store in array form and the inner ones its single element, an empty
  // encoder list. A lone `[]` is a store with that element missing, which EncoderErrors expects to
  // fail.
  EXPECT_EQ(value_of("[[]]", deserialize_cat_encoder_store_json).encoders.size(), 0u);
}

class JsonCatLevelErrors : public ::testing::TestWithParam<LeafCase> {};

TEST_P(JsonCatLevelErrors, NameTheFieldOrWidth) {
  EXPECT_EQ(error_of(GetParam().input, deserialize_cat_levels_json), GetParam().message) << GetParam().input;
}

// Missing fields are looked for when the record closes, in field order: the second case lacks
// label and weight but names label. Duplicates are caught earlier, while keys are read, so the
// last case reports the repeated members although label is missing too. 1e39 lies beyond the
// largest float, about 3.4e38, and is refused instead of becoming infinity.
INSTANTIATE_TEST_SUITE_P(
    Levels, JsonCatLevelErrors,
    ::testing::Values(
        LeafCase{"[{\"label\": \"a\", \"encoding\": 0, \"bin\": 1, \"weight\": 1}]", "missing field `members` at line 1 column 53"},
        LeafCase{"[{\"members\": [], \"encoding\": 0, \"bin\": 1}]", "missing field `label` at line 1 column 41"},
        LeafCase{"[[\"a\", [], 0, 256, 1]]", "invalid value: integer `256`, expected u8 at line 1 column 15"},
        LeafCase{"[[\"a\", [], 0, 3.0, 1]]", "invalid type: floating point `3.0`, expected u8 at line 1 column 15"},
        LeafCase{"[[\"a\", [], 0, 0, 1e39]]", "number out of range at line 1 column 18"},
        LeafCase{"[[\"a\", [], null, 0, 1]]", "invalid type: null, expected f32 at line 1 column 12"},
        LeafCase{"[[\"a\", []]]", "invalid length 2, expected struct CatLevel with 5 elements at line 1 column 10"},
        LeafCase{"[[\"a\", \"a\", 0, 0, 1]]", "invalid type: string \"a\", expected a sequence at line 1 column 8"},
        LeafCase{"[[\"a\", [1], 0, 0, 1]]", "invalid type: integer `1`, expected a string at line 1 column 9"},
        LeafCase{"[{\"members\": [], \"members\": []}]", "duplicate field `members` at line 1 column 27"}));

TEST(JsonCatEncoderReader, EncoderErrors) {
  // A std::string copy, so that the literals below can be joined to it with `+`.
  const std::string cfg = kConfigText;
  // The offending 300 stands ahead of the config, so the expected column 6 does not move when
  // kConfigText changes.
  EXPECT_EQ(error_of("[[3, 300, [], 0, " + cfg + "]]", deserialize_cat_encoders_json),
            "invalid value: integer `300`, expected u8 at line 1 column 6");
  EXPECT_EQ(error_of("[[3, 1, [], null, " + cfg + "]]", deserialize_cat_encoders_json),
            "invalid type: null, expected f32 at line 1 column 13");
  EXPECT_EQ(error_of("[[3, 1, [], 0]]", deserialize_cat_encoders_json),
            "invalid length 4, expected struct CatEncoder with 5 elements at line 1 column 14");
  EXPECT_EQ(error_of("{\"encoders\": 5}", deserialize_cat_encoder_store_json),
            "invalid type: integer `5`, expected a sequence at line 1 column 14");
  EXPECT_EQ(error_of("5", deserialize_cat_encoder_store_json),
            "invalid type: integer `5`, expected struct CatEncoderStore at line 1 column 1");
  // An empty array is read as the store's array form lacking its one element, not as a store
  // without encoders. The message uses the singular `1 element` for a record of one field.
  EXPECT_EQ(error_of("[]", deserialize_cat_encoder_store_json),
            "invalid length 0, expected struct CatEncoderStore with 1 element at line 1 column 2");
}

// ---- schema ---------------------------------------------------------------------

constexpr const char* kObjective = "{\"link\": \"Log\", \"loss\": \"Poisson\", \"tweedie_rho\": null}";

// Builds a schema document in which only the class_labels part varies. The argument must be empty
// or consist of whole members, each ending in a comma and a space, because the objective follows
// directly. It is inserted at column 136, which the column expected for the duplicate case depends
// on.
std::string schema_object(const std::string& labels_member) {
  return std::string("{\"feature_names\": [\"age\", \"zone\"], \"feature_kinds\": [\"Numeric\", {\"CategoricalTS\": "
                     "{\"encoding\": 0}}], \"cat_encoders\": {\"encoders\": []}, ") +
         labels_member + "\"objective\": " + kObjective + "}";
}

TEST(JsonSchemaReader, ClassLabelsHaveThreeStates) {
  const ModelSchema absent = value_of(schema_object(""), deserialize_model_schema_json);
  EXPECT_FALSE(absent.class_labels.has_value());
  EXPECT_EQ(absent.feature_names, (std::vector<std::string>{"age", "zone"}));
  EXPECT_EQ(absent.feature_kinds,
            (std::vector<AxisKind>{AxisKind::numeric(), AxisKind::categorical_ts(TsEncodingId{0})}));
  EXPECT_EQ(absent.objective, (ObjectiveTag{Link::Log, Loss::Poisson, std::nullopt}));
  EXPECT_FALSE(value_of(schema_object("\"class_labels\": null, "), deserialize_model_schema_json).class_labels);
  // An empty list must stay distinct from null: the optional holds a value, and that value is a
  // vector of length zero.
  const auto empty = value_of(schema_object("\"class_labels\": [], "), deserialize_model_schema_json).class_labels;
  // Ends the test if the optional is empty, since `empty->` would then be undefined behaviour.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  const auto two = value_of(schema_object("\"class_labels\": [\"x\", \"y\"], "), deserialize_model_schema_json).class_labels;
  EXPECT_EQ(two, (std::vector<std::string>{"x", "y"}));
  // Null is enough to mark the field as seen. The first member and its separator fill columns 136
  // to 157, the second key ends at 171, and the error falls on 172.
  EXPECT_EQ(error_of(schema_object("\"class_labels\": null, \"class_labels\": null, "), deserialize_model_schema_json),
            "duplicate field `class_labels` at line 1 column 172");
  // Array form: class_labels must be present.
  const std::string arr_head = std::string("[[], [], {\"encoders\": []}, ");
  EXPECT_FALSE(value_of(arr_head + "null, " + kObjective + "]", deserialize_model_schema_json).class_labels);
  EXPECT_EQ(error_of("[[], [], {\"encoders\": []}]", deserialize_model_schema_json),
            "invalid length 3, expected struct ModelSchema with 5 elements at line 1 column 26");
  // Left out, the objective would stand where the labels belong.
  EXPECT_EQ(error_of(arr_head + kObjective + "]", deserialize_model_schema_json),
            "invalid type: map, expected a sequence at line 1 column 28");
  // The null fills the fourth place, so four elements are counted and only the objective is
  // lacking.
  EXPECT_EQ(error_of("[[], [], {\"encoders\": []}, null]", deserialize_model_schema_json),
            "invalid length 4, expected struct ModelSchema with 5 elements at line 1 column 32");
}

TEST(JsonSchemaReader, ChecksTypesOnlyAndNamesTheFirstMissingField) {
  // Three names and two kinds load: lengths are the model's check.
  const std::string uneven = std::string("{\"x\": {\"deep\": [[[{}]]]}, \"feature_names\": [\"a\", \"b\", \"c\"], "
                                         "\"feature_kinds\": [\"Numeric\", \"Missing\"], \"cat_encoders\": [[]], "
                                         "\"objective\": ") +
                             kObjective + "}";
  EXPECT_EQ(value_of(uneven, deserialize_model_schema_json).feature_names.size(), 3u);
  // feature_kinds and objective are both missing, and field order picks the first. class_labels is
  // absent as well, but an optional field is not reported in the object form.
  EXPECT_EQ(error_of("{\"feature_names\": [], \"cat_encoders\": {\"encoders\": []}}", deserialize_model_schema_json),
            "missing field `feature_kinds` at line 1 column 55");
  // Reading stops at the first bad value, so the 5 in feature_kinds at column 41 hides the equally
  // wrong objective. An enumeration answers `expected value` to a number, where a record would say
  // `invalid type`.
  EXPECT_EQ(error_of("{\"feature_names\": [], \"feature_kinds\": [5], \"cat_encoders\": [[]], \"objective\": 5}",
                     deserialize_model_schema_json),
            "expected value at line 1 column 41");
  EXPECT_EQ(error_of("true", deserialize_model_schema_json),
            "invalid type: boolean `true`, expected struct ModelSchema at line 1 column 1");
}

// Positions in a pretty document, as the writers lay them out: two spaces per
// level, the closing bracket of a record where a missing key is reported.
TEST(JsonSchemaReader, PositionsInAPrettyDocument) {
  // Leaves out `loss`, so read as it stands it fails inside the objective; the edited copies below
  // either add that line or fail earlier. The expected positions are counted from these 16 lines,
  // so adding or removing a line means recounting them.
  const std::string pretty =
      "{\n"
      "  \"feature_names\": [\n"
      "    \"age\"\n"
      "  ],\n"
      "  \"feature_kinds\": [\n"
      "    \"Numeric\"\n"
      "  ],\n"
      "  \"cat_encoders\": {\n"
      "    \"encoders\": []\n"
      "  },\n"
      "  \"class_labels\": null,\n"
      "  \"objective\": {\n"
      "    \"link\": \"Log\",\n"
      "    \"tweedie_rho\": null\n"
      "  }\n"
      "}";
  // The objective's closing brace: line 15, column 3.
  EXPECT_EQ(error_of(pretty, deserialize_model_schema_json), "missing field `loss` at line 15 column 3");
  std::string no_encoders = pretty;
  // The length to erase is the size of the second literal, which must match the three cat_encoders
  // lines of `pretty` byte for byte.
  no_encoders.replace(no_encoders.find("  \"cat_encoders\""), std::string("  \"cat_encoders\": {\n    \"encoders\": []\n  },\n").size(), "");
  no_encoders.replace(no_encoders.find("    \"link\": \"Log\",\n"), 0, "    \"loss\": \"Poisson\",\n");
  EXPECT_EQ(error_of(no_encoders, deserialize_model_schema_json), "missing field `cat_encoders` at line 14 column 1");
  // A wrong value at its first byte; a duplicate just after the key.
  std::string bad_kind = pretty;
  // 9 is the length of "Numeric" with its quotes. Four spaces, the brace, the 15-character key,
  // colon, space and bracket fill 23 columns, so 1.5 begins at column 24.
  bad_kind.replace(bad_kind.find("\"Numeric\""), 9, "{\"CategoricalTS\": [1.5]}");
  EXPECT_EQ(error_of(bad_kind, deserialize_model_schema_json),
            "invalid type: floating point `1.5`, expected u8 at line 6 column 24");
  std::string complete = pretty;
  complete.replace(complete.find("    \"link\": \"Log\",\n"), 0, "    \"loss\": \"Poisson\",\n");
  // Shows that the completed document loads, so the error after the next edit comes from the added
  // member alone.
  EXPECT_EQ(error_of(complete, deserialize_model_schema_json), "ok");
  std::string dup = complete;
  dup.replace(dup.rfind("\n}"), 0, ",\n  \"objective\": 1");
  EXPECT_EQ(error_of(dup, deserialize_model_schema_json), "duplicate field `objective` at line 17 column 14");
  // The end of a cut document is its last byte.
  EXPECT_EQ(error_of(pretty.substr(0, pretty.find("  \"class_labels\"")), deserialize_model_schema_json),
            "EOF while parsing an object at line 10 column 5");
  // `[[]]` where names are expected: the inner array is the offending value.
  std::string nested = pretty;
  // 5 is the length of "age" with its quotes, so the opening bracket takes over column 5.
  nested.replace(nested.find("\"age\""), 5, "[]");
  EXPECT_EQ(error_of(nested, deserialize_model_schema_json),
            "invalid type: sequence, expected a string at line 3 column 5");
}

// ---- tensors ------------------------------------------------------------------------

TEST(JsonTensorReader, DenseAndSparseAsWritten) {
  // Five values load for a shape of 2 by 3: a tensor read here may hold a different number of
  // values than its shape calls for.
  const Tensor dense = value_of("{\"data\": {\"Dense\": [1, 2.5, -3, 4, 5]}, \"shape\": [2, 3]}", deserialize_tensor_json);
  EXPECT_EQ(dense.shape, (std::vector<std::uint32_t>{2, 3}));
  // Checked first because std::get throws when the variant holds the other alternative.
  ASSERT_TRUE(dense.is_dense());
  EXPECT_EQ(std::get<Tensor::Dense>(dense.data).values, (std::vector<double>{1, 2.5, -3, 4, 5}));
  // Entries keep their written order and their repeats: index 9 comes twice and is not merged.
  // 18446744073709551615 is 2^64 - 1, the largest u64; a reader that went through a double would
  // round it up to 2^64.
  const Tensor sparse = value_of(
      "[[2, 0], {\"Sparse\": [{\"index\": 9, \"value\": 1.5}, [9, 0], {\"value\": -2, \"index\": 18446744073709551615}]}]",
      deserialize_tensor_json);
  EXPECT_EQ(sparse.shape, (std::vector<std::uint32_t>{2, 0}));
  ASSERT_TRUE(sparse.is_sparse());
  EXPECT_EQ(std::get<Tensor::Sparse>(sparse.data).entries,
            (std::vector<SparseEntry>{{9, 1.5}, {9, 0.0}, {18446744073709551615ull, -2.0}}));
  // An empty list still selects its alternative; std::get would throw if the data had been read as
  // the other kind.
  EXPECT_TRUE(std::get<Tensor::Sparse>(value_of("[[1], {\"Sparse\": []}]", deserialize_tensor_json).data).entries.empty());
  EXPECT_TRUE(std::get<Tensor::Dense>(value_of("[[], {\"Dense\": []}]", deserialize_tensor_json).data).values.empty());
}

class JsonTensorErrors : public ::testing::TestWithParam<LeafCase> {};

TEST_P(JsonTensorErrors, NameTheRecordOrField) {
  EXPECT_EQ(error_of(GetParam().input, deserialize_tensor_json), GetParam().message) << GetParam().input;
}

// `{}` lacks both fields and names shape, the first in order. 4294967296 is 2^32, one more than a
// u32 can hold. A third number in a sparse entry is refused at its own column, 26, and not at the
// closing bracket. A bare "Dense" fails because this variant cannot stand without its data.
INSTANTIATE_TEST_SUITE_P(
    Tensors, JsonTensorErrors,
    ::testing::Values(
        LeafCase{"{\"shape\": [1]}", "missing field `data` at line 1 column 14"},
        LeafCase{"{}", "missing field `shape` at line 1 column 2"},
        LeafCase{"[]", "invalid length 0, expected struct Tensor with 2 elements at line 1 column 2"},
        LeafCase{"[[1]]", "invalid length 1, expected struct Tensor with 2 elements at line 1 column 5"},
        LeafCase{"5", "invalid type: integer `5`, expected struct Tensor at line 1 column 1"},
        LeafCase{"[[1], {\"Sparse\": [[1, 2, 3]]}]", "trailing characters at line 1 column 26"},
        LeafCase{"[[1], {\"Sparse\": [[1]]}]", "invalid length 1, expected struct SparseEntry with 2 elements at line 1 column 21"},
        LeafCase{"[[1], {\"Sparse\": [[-1, 0]]}]", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
        LeafCase{"[[1], {\"Sparse\": [[2.0, 0]]}]", "invalid type: floating point `2.0`, expected u64 at line 1 column 20"},
        LeafCase{"[[1], {\"Sparse\": [{\"index\": 0}]}]", "missing field `value` at line 1 column 30"},
        LeafCase{"[[-1], {\"Dense\": []}]", "invalid value: integer `-1`, expected u32 at line 1 column 3"},
        LeafCase{"[[4294967296], {\"Dense\": []}]", "invalid value: integer `4294967296`, expected u32 at line 1 column 3"},
        LeafCase{"[5, {\"Dense\": []}]", "invalid type: integer `5`, expected a sequence at line 1 column 2"},
        LeafCase{"[[1], \"Dense\"]", "invalid type: unit variant, expected newtype variant at line 1 column 7"}));

}  // namespace
}  // namespace vostrel
