// The rating basis reader: its accepted forms, every refusal with its text and
// position, and its nesting rule beside the document readers'.
#include <gtest/gtest.h>

#include <string>

#include "report/rating_basis.hpp"
#include "serialize/json_load.hpp"
#include "serialize/save.hpp"
#include "support/table_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// Turns a read into one string, so a test can compare success and refusal the same way: "ok" for a
// basis that was read, otherwise the error's message. The error kind is checked with EXPECT, not
// ASSERT, so a wrong kind is reported and the message still comes back for comparison.
std::string read_error(std::string_view text) {
  auto r = read_rating_basis_json(text);
  if (r) return "ok";
  EXPECT_EQ(r.error().kind, ErrorKind::Serialization);
  return r.error().message;
}

// Builds arrays nested exactly `levels` deep with nothing in the innermost one: nested(2) is
// "[[]]", nested(0) is empty text.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(RatingBasisReader, AcceptedFormsReadTheSameBasis) {
  // 4294967295 is the largest u32, so the accepted range is tested at its upper end; one more is
  // refused in the table below.
  const RatingBasis want{{RatingReference{{0, 1}, {0, 0}}, RatingReference{{2}, {4294967295u}}}};
  // The texts vary one basis: object members in both orders, an unknown member before or after the
  // list, references as [feature_set, coord] pairs, and whitespace between tokens. In the fourth
  // the basis itself is a one-element array, and a positional reference stands beside a keyed one,
  // so the form is chosen for each value separately.
  for (const char* text : {
           R"({"reference":[{"feature_set":[0,1],"coord":[0,0]},{"feature_set":[2],"coord":[4294967295]}]})",
           R"({"reference":[{"coord":[0,0],"feature_set":[0,1]},{"coord":[4294967295],"feature_set":[2]}],"note":1})",
           R"({"note":{"a":[1,{"b":null}]},"reference":[[[0,1],[0,0]],[[2],[4294967295]]]})",
           R"([[[[0,1],[0,0]],{"why":"base","feature_set":[2],"coord":[4294967295]}]])",
           " \t\r\n{ \"reference\" : [ [ [0, 1] , [0,0] ] , [[2],[4294967295]] ] }\n ",
       }) {
    auto r = read_rating_basis_json(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message;
    EXPECT_EQ(*r, want) << text;
  }
  // An empty list is a valid basis without references; leaving the member out is an error, as the
  // "{}" case below shows.
  auto empty = read_rating_basis_json(R"({"reference":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->reference.empty());
}

struct BasisCase {
  const char* text;
  const char* message;
};

class RatingBasisRefusals : public testing::TestWithParam<BasisCase> {};

// The whole message is compared, so a change of wording, line or column fails the case.
TEST_P(RatingBasisRefusals, NamesTheFaultAndWhereTheReaderStopped) {
  EXPECT_EQ(read_error(GetParam().text), GetParam().message) << GetParam().text;
}

// Columns count from 1. A value of the wrong type or range is reported at its first character: in
// `{"reference":[3]}` the 3 is column 15. A missing field is reported at the closing brace, a
// repeated one at the colon after the second key (28 and 35), a surplus array element where it
// starts. Text that ends early gives the column of its last character, and 0 when empty. A float
// is refused even when whole: 1e2 is reported as `100.0`.
INSTANTIATE_TEST_SUITE_P(
    Texts, RatingBasisRefusals,
    testing::Values(
        BasisCase{"", "EOF while parsing a value at line 1 column 0"},
        BasisCase{"  \n ", "EOF while parsing a value at line 2 column 1"},
        BasisCase{"{}", "missing field `reference` at line 1 column 2"},
        BasisCase{R"({"note":1})", "missing field `reference` at line 1 column 10"},
        BasisCase{R"({"reference":[],"reference":[]})", "duplicate field `reference` at line 1 column 28"},
        BasisCase{"[]", "invalid length 0, expected struct RatingBasis with 1 element at line 1 column 2"},
        BasisCase{"[[],[]]", "trailing characters at line 1 column 5"},
        BasisCase{R"("basis")", "invalid type: string \"basis\", expected struct RatingBasis at line 1 column 1"},
        BasisCase{"7", "invalid type: integer `7`, expected struct RatingBasis at line 1 column 1"},
        BasisCase{R"({"reference":{}})", "invalid type: map, expected a sequence at line 1 column 14"},
        BasisCase{R"({"reference":[3]})",
                  "invalid type: integer `3`, expected struct RatingReference at line 1 column 15"},
        BasisCase{R"({"reference":[{}]})", "missing field `feature_set` at line 1 column 16"},
        BasisCase{R"({"reference":[{"coord":[0]}]})", "missing field `feature_set` at line 1 column 27"},
        BasisCase{R"({"reference":[{"feature_set":[0]}]})", "missing field `coord` at line 1 column 33"},
        BasisCase{R"({"reference":[{"coord":[0],"coord":[0]}]})", "duplicate field `coord` at line 1 column 35"},
        BasisCase{R"({"reference":[[]]})",
                  "invalid length 0, expected struct RatingReference with 2 elements at line 1 column 16"},
        BasisCase{R"({"reference":[[[0]]]})",
                  "invalid length 1, expected struct RatingReference with 2 elements at line 1 column 19"},
        BasisCase{R"({"reference":[[[0],[0],[0]]]})", "trailing characters at line 1 column 24"},
        BasisCase{R"({"reference":[{"feature_set":[0],"coord":[-1]}]})",
                  "invalid value: integer `-1`, expected u32 at line 1 column 43"},
        BasisCase{R"({"reference":[[[4294967296],[0]]]})",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
        BasisCase{R"({"reference":[[[0],[1.5]]]})",
                  "invalid type: floating point `1.5`, expected u32 at line 1 column 21"},
        BasisCase{R"({"reference":[[[0],[1e2]]]})",
                  "invalid type: floating point `100.0`, expected u32 at line 1 column 21"},
        BasisCase{R"({"reference":[[[0],["a"]]]})", "invalid type: string \"a\", expected u32 at line 1 column 21"},
        BasisCase{R"({"reference":[[[0],[null]]]})", "invalid type: null, expected u32 at line 1 column 21"},
        BasisCase{R"({"reference":[[[0],[true]]]})",
                  "invalid type: boolean `true`, expected u32 at line 1 column 21"},
        BasisCase{R"({"reference":[[3,[0]]]})", "invalid type: integer `3`, expected a sequence at line 1 column 16"},
        BasisCase{R"({"reference":[]} x)", "trailing characters at line 1 column 18"},
        BasisCase{R"({"reference":[)", "EOF while parsing a value at line 1 column 14"},
        BasisCase{R"({"reference":[[[0],[0]])", "EOF while parsing a list at line 1 column 23"},
        BasisCase{R"({"reference":[],)", "EOF while parsing an object at line 1 column 16"},
        BasisCase{R"({"reference":[[[0],[0)", "EOF while parsing a list at line 1 column 21"}));

// At most 127 arrays and objects open at once, counted inside ignored values too.
TEST(RatingBasisReader, IgnoredValuesCountTowardsTheNestingLimit) {
  // The basis object is level 1: an ignored value may open 126 more.
  EXPECT_EQ(read_error(R"({"note":)" + nested(126) + R"(,"reference":[]})"), "ok");
  // The prefix `{"note":` is 8 characters, so the 127 opening brackets fill columns 9 to 135. The
  // last of them would be level 128, and the error points at it.
  EXPECT_EQ(read_error(R"({"note":)" + nested(127) + R"(,"reference":[]})"),
            "recursion limit exceeded at line 1 column 135");
  // Inside a reference object (basis, list, reference: 3 levels open).
  EXPECT_EQ(read_error(R"({"reference":[{"x":)" + nested(124) + R"(,"feature_set":[],"coord":[]}]})"), "ok");
  // 3 open levels plus 125 make 128, one over the limit. Only the text before the column number is
  // compared here.
  EXPECT_TRUE(read_error(R"({"reference":[{"x":)" + nested(125) + R"(,"feature_set":[],"coord":[]}]})")
                  .starts_with("recursion limit exceeded at line 1 column "));
}

// The tables document reader skips an ignored value on a stack of its own:
// the same 127 nested arrays that the basis reader refuses load there.
TEST(RatingBasisReader, DocumentReadersSkipIgnoredValuesOnTheirOwnStack) {
  auto doc = encode_tables_json(test::fixture_table_model());
  ASSERT_TRUE(doc.has_value()) << to_string(doc.error());
  // The splice below drops the first character and writes its own brace, which is right only if
  // the document is an object.
  ASSERT_EQ(doc->front(), '{');
  // The note goes in front of the document's own members; the comma joins it to them, so the
  // document must have at least one.
  const std::string with_note = "{\"note\": " + nested(127) + "," + doc->substr(1);
  auto loaded = decode_tables_json(with_note);
  EXPECT_TRUE(loaded.has_value()) << loaded.error().message;
  // The same nested value goes to the basis reader as a control: it shows that the two readers
  // differ, not the inputs.
  EXPECT_TRUE(read_error(R"({"note":)" + nested(127) + R"(,"reference":[]})").starts_with("recursion limit exceeded"));
}

}  // namespace
}  // namespace vostrel
