/*
 * Checks the JSON cursor and its readers on literal texts, comparing either the decoded value or
 * the exact message with its line and column. One table drives the skipper through the grammar and
 * a second drives the number readers through their kinds and ranges; single tests cover string
 * decoding, float rounding and nesting. Nesting has two regimes: record readers and the limited
 * skip count open levels up to 127, while the plain skipper has no such limit and must not use the
 * thread's stack for depth. The reader functions are passed to `error_of` and `value_of`, which
 * run them on a text.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "serialize/json_float.hpp"
#include "serialize/json_read/json_read.hpp"
#include "serialize/json_writer.hpp"
#include "json_read_support.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using json_read_test::error_of;
using json_read_test::skip_reader;
using json_read_test::value_of;

// The input is a C string, so a raw NUL byte would cut a case short; the string tests below write
// it as an escape instead.
struct TextCase {
  const char* input;
  const char* message;  // "ok" when the text reads
};

// Escapes the input with the writer's own string routine, so control bytes stay visible in failure
// output.
std::string printable(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

// ---- grammar, through the skipper (every value well-formed or refused) ------

class JsonGrammar : public ::testing::TestWithParam<TextCase> {};

// The whole message is compared, position included, so a change in how far the cursor has moved
// when it fails is caught as well as a change of wording.
TEST_P(JsonGrammar, GivesTheMessageAtTheOffendingByte) {
  EXPECT_EQ(error_of(GetParam().input, skip_reader), GetParam().message) << printable(GetParam().input);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, JsonGrammar,
    ::testing::Values(
        TextCase{"", "EOF while parsing a value at line 1 column 0"},
        TextCase{"  ", "EOF while parsing a value at line 1 column 2"},
        TextCase{"[1, 2", "EOF while parsing a list at line 1 column 5"},
        TextCase{"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
        TextCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        TextCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        TextCase{"[1,\n", "EOF while parsing a value at line 1 column 4"},
        TextCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        TextCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        TextCase{"{\"a\": 1 \"b\"}", "expected `,` or `}` at line 1 column 9"},
        TextCase{"nul", "EOF while parsing a value at line 1 column 3"},
        TextCase{"nulL", "expected ident at line 1 column 4"},
        TextCase{"[tru]", "expected ident at line 1 column 5"},
        TextCase{"fals", "EOF while parsing a value at line 1 column 4"},
        // Only space, tab, LF and CR are whitespace.
        TextCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        TextCase{"\f1", "expected value at line 1 column 1"},
        TextCase{"[\xC2\xA0" "1]", "expected value at line 1 column 2"},
        TextCase{"\t\r\n 1 \n", "ok"},
        TextCase{"]", "expected value at line 1 column 1"},
        TextCase{"\"\\x\"", "invalid escape at line 1 column 3"},
        TextCase{"\"\\", "EOF while parsing a string at line 1 column 2"},
        // Numbers: the grammar first.
        TextCase{"01", "invalid number at line 1 column 2"},
        TextCase{"-01", "invalid number at line 1 column 3"},
        TextCase{"-", "EOF while parsing a value at line 1 column 1"},
        TextCase{"-a", "invalid number at line 1 column 2"},
        TextCase{"1.", "EOF while parsing a value at line 1 column 2"},
        TextCase{"1.e5", "invalid number at line 1 column 3"},
        TextCase{"1e", "EOF while parsing a value at line 1 column 2"},
        TextCase{"1e+x", "invalid number at line 1 column 4"},
        TextCase{".5", "expected value at line 1 column 1"},
        TextCase{"+1", "expected value at line 1 column 1"},
        TextCase{"inf", "expected value at line 1 column 1"},
        TextCase{"NaN", "expected value at line 1 column 1"},
        TextCase{"-0", "ok"},
        TextCase{"-0.0e-0", "ok"},
        TextCase{"1E+5", "ok"},
        TextCase{"1e99999999999999999999", "ok"},  // a skipped number is not converted
        TextCase{"\"a\x01" "b\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        TextCase{"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        TextCase{"{1: 2}", "key must be a string at line 1 column 2"},
        TextCase{"{\"a\": 1, 2: 3}", "key must be a string at line 1 column 10"},
        TextCase{"[1,]", "trailing comma at line 1 column 4"},
        TextCase{"[1, ]", "trailing comma at line 1 column 5"},
        TextCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        TextCase{"1 2", "trailing characters at line 1 column 3"},
        TextCase{"{}\n\n x", "trailing characters at line 3 column 2"},
        // Escapes: \u with four hex digits, surrogates in pairs.
        TextCase{"\"\\u12\"", "unexpected end of hex escape at line 1 column 6"},
        TextCase{"\"\\uZZZZ\"", "unexpected end of hex escape at line 1 column 4"},
        TextCase{"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        TextCase{"\"\\uD800\"", "lone leading surrogate in hex escape at line 1 column 8"},
        TextCase{"\"\\uD800\\n\"", "lone leading surrogate in hex escape at line 1 column 8"},
        TextCase{"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        TextCase{"\"\\uD800\\", "EOF while parsing a string at line 1 column 8"},
        TextCase{"\"\\uDC00\"", "invalid unicode code point at line 1 column 7"},
        TextCase{"\"\\uD83D\\uDE00 \\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e9\"", "ok"},
        TextCase{"{\"a\": [1, {\"b\": null}], \"c\": {}, \"d\": []}", "ok"}));

// ---- strings -----------------------------------------------------------------

TEST(JsonStrings, DecodeEscapesIntoLengthCarryingText) {
  EXPECT_EQ(value_of("\"f\\u0030\"", read_string), "f0");
  EXPECT_EQ(value_of("\"plain\"", read_string), "plain");
  // The pair combines as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four bytes in
  // UTF-8. Encoding the two halves separately would give invalid text.
  EXPECT_EQ(value_of("\"\\uD83D\\uDE00\"", read_string), "\xF0\x9F\x98\x80");
  // Hex digits of either case are accepted; the two code points take two and three UTF-8 bytes.
  EXPECT_EQ(value_of("\"\\u00e9\\u20AC\"", read_string), "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(value_of("\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", read_string), "\"\\/\b\f\n\r\t");
  const std::string with_nul = value_of("\"a\\u0000b\"", read_string);
  // The explicit length matters: built from the literal alone, the expected string would end at
  // the NUL and hold just "a".
  EXPECT_EQ(with_nul, std::string("a\0b", 3));
  // Bytes above 0x7F pass through as they are.
  EXPECT_EQ(value_of("\"\xC3\xA9\"", read_string), "\xC3\xA9");
}

// A well-formed value of the wrong kind is reported at its first byte, after leading whitespace:
// null behind two spaces is at column 3.
TEST(JsonStrings, WrongKindNamesWhatWasFound) {
  EXPECT_EQ(error_of("5", read_string), "invalid type: integer `5`, expected a string at line 1 column 1");
  EXPECT_EQ(error_of("  null", read_string), "invalid type: null, expected a string at line 1 column 3");
  EXPECT_EQ(error_of("[\"a\"]", read_string), "invalid type: sequence, expected a string at line 1 column 1");
  EXPECT_EQ(error_of("true", read_bool), "ok");
  EXPECT_EQ(error_of("\"true\"", read_bool), "invalid type: string \"true\", expected a boolean at line 1 column 1");
  // The found string is decoded and then escaped again for the message, so a newline in the input
  // cannot break the message across lines.
  EXPECT_EQ(error_of("\"a\\\"\\n\\u0001\"", read_bool),
            "invalid type: string \"a\\\"\\n\\u0001\", expected a boolean at line 1 column 1");
  EXPECT_EQ(error_of("0", read_bool), "invalid type: integer `0`, expected a boolean at line 1 column 1");
  EXPECT_EQ(error_of("{}", read_bool), "invalid type: map, expected a boolean at line 1 column 1");
  // A word starting with n is first read as null, so the broken literal is reported at its second
  // byte and the type mismatch is not reached.
  EXPECT_EQ(error_of("nil", read_bool), "expected ident at line 1 column 2");
}

// ---- numbers -----------------------------------------------------------------

struct NumberCase {
  // Selects the reader in `read_width`; a text rather than a function, because the readers return
  // different types and could not share one table column.
  const char* width;
  const char* input;
  const char* message;
};

// Maps the width name to its reader. Any name not listed falls through to f64, so a misspelt width
// in the table would test the f64 reader without notice.
std::string read_width(std::string_view width, std::string_view text) {
  if (width == "u8") return error_of(text, read_u8);
  if (width == "u16") return error_of(text, read_u16);
  if (width == "u32") return error_of(text, read_u32);
  if (width == "u64") return error_of(text, read_u64);
  if (width == "f32") return error_of(text, read_f32);
  return error_of(text, read_f64);
}

// Used by the parameterized cases alone. The plain tests of the same suite name below do not
// derive from it, and googletest keeps them apart by prefixing the instantiated cases with
// "Widths/".
class JsonNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(JsonNumbers, CheckKindAndRangeOfEachWidth) {
  EXPECT_EQ(read_width(GetParam().width, GetParam().input), GetParam().message) << GetParam().input;
}

// Two different refusals are kept apart. An integer that does not fit is an invalid value, as 256
// for u8; a literal with a fraction or exponent is an invalid type even when whole, so 1e2 is
// refused for u16 as `100.0`. Integers outside -2^63 to 2^64 - 1 count as floats too. For f32 the
// limit applies after rounding: 3.4028235e38 rounds to the largest float, while 3.4028236e38 lies
// past the halfway point to the next step and is out of range.
INSTANTIATE_TEST_SUITE_P(
    Widths, JsonNumbers,
    ::testing::Values(
        NumberCase{"u8", "255", "ok"},
        NumberCase{"u8", "256", "invalid value: integer `256`, expected u8 at line 1 column 1"},
        NumberCase{"u16", "65535", "ok"},
        NumberCase{"u16", " 65536", "invalid value: integer `65536`, expected u16 at line 1 column 2"},
        NumberCase{"u32", "4294967295", "ok"},
        NumberCase{"u32", "4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 1"},
        NumberCase{"u64", "18446744073709551615", "ok"},
        // Beyond 64 bits an integer literal is a float.
        NumberCase{"u64", "18446744073709551616",
                   "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 1"},
        NumberCase{"u32", "-1", "invalid value: integer `-1`, expected u32 at line 1 column 1"},
        NumberCase{"u8", "-9223372036854775808",
                   "invalid value: integer `-9223372036854775808`, expected u8 at line 1 column 1"},
        NumberCase{"u8", "-9223372036854775809",
                   "invalid type: floating point `-9.223372036854776e+18`, expected u8 at line 1 column 1"},
        NumberCase{"u32", "-0", "ok"},  // the integer zero
        NumberCase{"u32", "7.0", "invalid type: floating point `7.0`, expected u32 at line 1 column 1"},
        NumberCase{"u32", "1.5", "invalid type: floating point `1.5`, expected u32 at line 1 column 1"},
        NumberCase{"u16", "1e2", "invalid type: floating point `100.0`, expected u16 at line 1 column 1"},
        NumberCase{"u32", "1e39", "invalid type: floating point `1e+39`, expected u32 at line 1 column 1"},
        NumberCase{"u32", "-0.0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 1"},
        NumberCase{"u32", "1e-400", "invalid type: floating point `0.0`, expected u32 at line 1 column 1"},
        NumberCase{"u32", "1e400", "number out of range at line 1 column 1"},
        NumberCase{"u32", "\"7\"", "invalid type: string \"7\", expected u32 at line 1 column 1"},
        NumberCase{"u32", "null", "invalid type: null, expected u32 at line 1 column 1"},
        NumberCase{"u8", "false", "invalid type: boolean `false`, expected u8 at line 1 column 1"},
        NumberCase{"u32", "[1]", "invalid type: sequence, expected u32 at line 1 column 1"},
        NumberCase{"u64", "01", "invalid number at line 1 column 2"},
        NumberCase{"f32", "null", "invalid type: null, expected f32 at line 1 column 1"},
        NumberCase{"f64", "null", "invalid type: null, expected f64 at line 1 column 1"},
        NumberCase{"f64", "\"1.5\"", "invalid type: string \"1.5\", expected f64 at line 1 column 1"},
        NumberCase{"f32", "1e39", "number out of range at line 1 column 1"},
        NumberCase{"f32", "-3.4028236e38", "number out of range at line 1 column 1"},
        NumberCase{"f32", "3.4028235e38", "ok"},
        NumberCase{"f64", "1e39", "ok"},
        NumberCase{"f64", "1e309", "number out of range at line 1 column 1"},
        NumberCase{"f64", "1e-400", "ok"},
        NumberCase{"f32", "0.00000000000000000000000000000000000000000000000000001", "ok"},
        NumberCase{"f32", "01.5", "invalid number at line 1 column 2"}));

TEST(JsonNumbers, FloatFieldsRoundOnceToTheirOwnWidth) {
  EXPECT_EQ(value_of("3", read_f32), 3.0f);
  EXPECT_EQ(value_of("-7", read_f64), -7.0);
  EXPECT_EQ(value_of("18446744073709551616", read_f64), 18446744073709551616.0);
  // Too small for the width: zero (with its sign) or the nearest subnormal.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(value_of("1e-50", read_f32)), 0u);
  // Compared as bits because -0.0 == 0.0 holds in floating point, which would hide a lost sign.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(value_of("-1e-50", read_f32)), 0x80000000u);
  // The smallest subnormal float is about 1.4e-45, so 1e-45 is more than half of it and rounds up,
  // whereas 1e-50 above rounds to zero.
  EXPECT_EQ(value_of("1e-45", read_f32), std::numeric_limits<float>::denorm_min());
  EXPECT_EQ(value_of("1e-400", read_f64), 0.0);
  EXPECT_EQ(value_of("5e-324", read_f64), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(value_of("1e39", read_f64), 1e39);
}

TEST(JsonNumbers, Float32ParsesDirectlyNotThroughDouble) {
  // Decimal strings just off a float32 halfway point: rounding to double first
  // lands on the halfway point, and ties-to-even then picks the wrong float.
  struct Hard {
    // Kept as text because a floating literal would already be rounded by the compiler.
    const char* text;
    float direct;
  };
  // The first text is one unit in its last digit below 1 + 3 * 2^-24, the midpoint between 1 +
  // 2^-23 and 1 + 2^-22. Doubles near 1 are about 2e-16 apart, so strtod lands on the midpoint,
  // and the tie goes to the even neighbour 1 + 2^-22 although 1 + 2^-23 is nearer. The second text
  // works the same way from above 1 + 2^-24: through double it becomes 1.0.
  const Hard cases[] = {
      {"1.000000178813934326171874", 1.00000011920928955078125f},  // below 1 + 3 * 2^-24
      {"1.000000059604644775390626", 1.00000011920928955078125f},  // above 1 + 2^-24
  };
  for (const Hard& h : cases) {
    // Takes the two-step route on purpose. If it ever gave the direct result, the case would no
    // longer tell the two routes apart, and the assertion below stops the test.
    const float via_double = static_cast<float>(std::strtod(h.text, nullptr));
    ASSERT_NE(via_double, h.direct) << h.text;  // the case is really hard
    EXPECT_EQ(value_of(h.text, read_f32), h.direct) << h.text;
  }
}

TEST(JsonNumbers, WriterFloatTextsReadBackBitForBit) {
  // The seed is fixed and the engine's sequence is set by the C++ standard, so a failing value
  // comes up again on the next run.
  std::mt19937_64 rng(20261215);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns rather than random values spread the cases over every exponent,
    // subnormals and both signs included.
    const auto bits32 = static_cast<std::uint32_t>(rng());
    const float f = std::bit_cast<float>(bits32);
    // NaN and the infinities have no JSON number form, so these patterns are passed over.
    if (std::isfinite(f)) {
      const float back = value_of(json_float_text(f), read_f32);
      // Comparing bits instead of values also catches a zero that comes back with the wrong sign.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(back), bits32) << json_float_text(f);
    }
    const std::uint64_t bits64 = rng();
    const double d = std::bit_cast<double>(bits64);
    if (std::isfinite(d)) {
      const double back = value_of(json_float_text(d), read_f64);
      ASSERT_EQ(std::bit_cast<std::uint64_t>(back), bits64) << json_float_text(d);
    }
  }
}

// ---- skipping and nesting ------------------------------------------------------

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A list of lists of any depth read by the list reader itself, so every level
// takes a level of the counter; returns the depth.
Result<int> nested_list_depth(JsonCursor& c) {
  // Passes itself as the element reader, so each bracket goes through `read_list` again; a failure
  // at any depth is handed straight up by the macro.
  const std::vector<int> inner = VOSTREL_TRY(read_list(c, nested_list_depth));
  // An empty list leaves this at 0 and so counts as depth 1, which makes "[[]]" depth 2.
  int deepest = 0;
  for (const int d : inner) deepest = std::max(deepest, d);
  return deepest + 1;
}

TEST(JsonNesting, RecordReadersOpenAtMost127Levels) {
  // Level 127 is the last one allowed. With 128 brackets the refusal names column 128, the bracket
  // that would open one level too many.
  EXPECT_EQ(value_of(nested_arrays(127), nested_list_depth), 127);
  EXPECT_EQ(error_of(nested_arrays(128), nested_list_depth), "recursion limit exceeded at line 1 column 128");
  // Closing gives the level back: many siblings at depth 127 read.
  std::string wide = std::string(126, '[') + "[],[],[]" + std::string(126, ']');
  // The 126 outer brackets plus one sibling make 127. If a closed list kept its level, the second
  // "[]" would count as level 128 and fail.
  EXPECT_EQ(value_of(wide, nested_list_depth), 127);
}

TEST(JsonNesting, SkippedValuesUseTheirOwnStack) {
  // Far past the 127 levels of the record readers, so success shows that the skipper does not
  // share their limit.
  const std::string deep = nested_arrays(100000);
  EXPECT_EQ(error_of(deep, skip_reader), "ok");
  // Arrays and objects alternate here, so the skipper has to remember the kind of each open
  // container to know which closing byte and separators fit.
  const std::string mixed = "{\"a\": " + std::string(50000, '[') + "{\"b\": [1, {\"c\": null}]}" +
                            std::string(50000, ']') + "}";
  EXPECT_EQ(error_of(mixed, skip_reader), "ok");
  // An unknown member holding the deep value does not touch the counter.
  const std::string grids = "[{\"borders\": [], \"junk\": " + deep + ", \"n_bins\": 2, \"missing_bin\": 0}]";
  // The grid still reads in full: the members after the skipped one are found, which shows that
  // the skip stops exactly at the end of the deep value.
  EXPECT_EQ(value_of(grids, deserialize_border_grids_json).size(), 1u);
}

TEST(JsonNesting, MalformedJunkInsideASkippedValueFails) {
  // A closing brace right after an opening bracket is seen where a value could start, so it is
  // reported as a missing value in column 100001.
  EXPECT_EQ(error_of(std::string(100000, '[') + "}", skip_reader), "expected value at line 1 column 100001");
  EXPECT_EQ(error_of(std::string(100000, '['), skip_reader), "EOF while parsing a value at line 1 column 100000");
  EXPECT_EQ(error_of(std::string(3, '[') + "1,]]]", skip_reader), "trailing comma at line 1 column 6");
  // Skipping an unknown member still checks its grammar. The column counts from the start of the
  // document, not of the skipped value: the stray 2 is byte 27.
  EXPECT_EQ(error_of("[{\"borders\": [], \"x\": [[1 2]], \"n_bins\": 2, \"missing_bin\": 0}]",
                     deserialize_border_grids_json),
            "expected `,` or `]` at line 1 column 27");
  EXPECT_EQ(error_of("[{\"borders\": [], \"x\": {\"y\": tru}, \"n_bins\": 2, \"missing_bin\": 0}]",
                     deserialize_border_grids_json),
            "expected ident at line 1 column 32");
}

// The skipper with a limit refuses the container that would be the 128th open
// level of the document.
TEST(JsonNesting, LimitedSkipCountsTheLevelsLeft) {
  // Walks the cursor by hand over the opening brace, the key and the colon, as a reader of records
  // would, then skips the value with the levels that remain. The order matters: opening the object
  // first takes one level, so `depth_left` is already one lower when the skip begins.
  auto skip_member = [](std::size_t depth) -> std::string {
    const std::string text = "{\"x\": " + nested_arrays(depth) + "}";
    JsonCursor c(text);
    c.peek();
    if (auto r = c.open_container(); !r) return r.error().message;
    c.peek();
    if (auto r = c.read_string_token(); !r) return r.error().message;
    c.peek();
    c.bump();  // the colon
    auto r = c.skip_value_limited(c.depth_left());
    return r ? "ok" : r.error().message;
  };
  // One level for the object and 126 for the arrays make exactly 127.
  EXPECT_EQ(skip_member(126), "ok");
  // The object took level 1; the 127th bracket (column 6 + 127) is level 128.
  EXPECT_EQ(skip_member(127), "recursion limit exceeded at line 1 column 133");
  // The same column as with 127 brackets: the skip stops at the first container past the limit and
  // does not walk the rest.
  EXPECT_EQ(skip_member(100000), "recursion limit exceeded at line 1 column 133");
  // Without a limit the same value skips.
  EXPECT_EQ(error_of("{\"x\": " + nested_arrays(100000) + "}", skip_reader), "ok");
}

// Thread entry point with the signature pthreads requires. It returns 1 through the pointer when
// exactly one grid was read and 0 otherwise, leaving the assertion to the thread that joins.
void* skip_on_small_stack(void* arg) {
  auto* text = static_cast<const std::string*>(arg);
  auto r = read_json_text(*text, deserialize_border_grids_json);
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(r.has_value() && r->size() == 1 ? 1 : 0));
}

TEST(JsonNesting, DeepSkipRunsOnASmallThreadStack) {
  // The deep member comes first, so the skip has to finish before any known member of the grid is
  // read.
  const std::string text =
      "[{\"junk\": " + nested_arrays(100000) + ", \"borders\": [1], \"n_bins\": 3, \"missing_bin\": 0}]";
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 64 KiB is 65536 bytes, fewer than the 100000 nested arrays, so a skipper that recursed once
  // per level could not fit even at one byte a frame. Plain pthreads are used because std::thread
  // offers no way to set the stack size.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
  pthread_t thread;
  // The thread borrows `text`, which must outlive it; the join below ensures that. The const_cast
  // serves the void* parameter alone, as the thread casts back to a const string.
  ASSERT_EQ(pthread_create(&thread, &attr, skip_on_small_stack, const_cast<std::string*>(&text)), 0);
  void* ok = nullptr;
  ASSERT_EQ(pthread_join(thread, &ok), 0);
  pthread_attr_destroy(&attr);
  // The initial null reads as 0, so this passes just when the thread itself reported success.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ok), 1u);
}

}  // namespace
}  // namespace vostrel
