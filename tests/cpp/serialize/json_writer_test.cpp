/*
 * Checks the JSON output side against exact bytes: float text, string escaping, the streaming
 * JsonWriter and the JsonValue tree written through it. Tables of literals pin the float layout at
 * each width, and random bit patterns then show that the text parses back to the same bits. The
 * writer tests make begin, key, write and end calls in order, then consume the writer with finish,
 * which gives either the whole text or the error. One document builder serves both layouts, so
 * pretty and compact text are compared for the same calls.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "serialize/json_float.hpp"
#include "serialize/json_value.hpp"
#include "serialize/json_writer.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The expected text belongs to a width, not just to a number: 0.1f gives "0.1" here, while the
// same value widened to double gives "0.10000000149011612" in the float64 table.
struct F32Case {
  float v;
  const char* text;
};
struct F64Case {
  double v;
  const char* text;
};

class JsonFloat32 : public ::testing::TestWithParam<F32Case> {};
class JsonFloat64 : public ::testing::TestWithParam<F64Case> {};

TEST_P(JsonFloat32, TextAtFloat32Width) { EXPECT_EQ(json_float_text(GetParam().v), GetParam().text); }
TEST_P(JsonFloat64, TextAtFloat64Width) { EXPECT_EQ(json_float_text(GetParam().v), GetParam().text); }

// The layout follows the decimal exponent, not the digit count: 1.25e-6 stays positional and
// 1.5e-7 does not, 1e12 is positional and 1e13 is not. Whole values keep a ".0", negative zero
// keeps its sign, and NaN and both infinities become null.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonFloat32,
    ::testing::Values(F32Case{1.0f, "1.0"}, F32Case{0.1f, "0.1"}, F32Case{-0.0f, "-0.0"}, F32Case{0.0f, "0.0"},
                      F32Case{100.0f, "100.0"}, F32Case{1e12f, "1000000000000.0"}, F32Case{1e13f, "1e+13"},
                      F32Case{1.5e-7f, "1.5e-7"}, F32Case{1e-6f, "0.000001"}, F32Case{1.25e-6f, "0.00000125"},
                      F32Case{-2.5f, "-2.5"}, F32Case{123.456f, "123.456"}, F32Case{3e38f, "3e+38"},
                      F32Case{std::numeric_limits<float>::max(), "3.4028235e+38"},
                      F32Case{std::numeric_limits<float>::denorm_min(), "1e-45"},
                      F32Case{1.2345678e12f, "1234567800000.0"}, F32Case{std::nanf(""), "null"},
                      F32Case{kInfF, "null"}, F32Case{-kInfF, "null"}));

// The positional range is shifted from that of float32: 1e-5 and 1e15 are positional, 1e-6 and
// 1e16 are not. The two widened floats need up to 17 digits, because the text must single out the
// double and not the float it came from.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonFloat64,
    ::testing::Values(F64Case{1e-5, "0.00001"}, F64Case{1e-6, "1e-6"}, F64Case{2.5e-100, "2.5e-100"},
                      F64Case{1e15, "1000000000000000.0"}, F64Case{1e16, "1e+16"}, F64Case{0.1, "0.1"},
                      F64Case{-0.0, "-0.0"}, F64Case{static_cast<double>(0.1f), "0.10000000149011612"},
                      F64Case{static_cast<double>(0.001f), "0.0010000000474974513"},
                      F64Case{123456.789, "123456.789"}, F64Case{1.7976931348623157e308, "1.7976931348623157e+308"},
                      F64Case{5e-324, "5e-324"}, F64Case{-1.5e300, "-1.5e+300"}, F64Case{std::nan(""), "null"},
                      F64Case{kInf, "null"}, F64Case{-kInf, "null"}));

// The text reads back, correctly rounded at the value's own width, to the same bits,
// and every exponent carries its sign.
template <class F, class U>
void check_round_trip(std::mt19937_64& rng, int n) {
  for (int i = 0; i < n; ++i) {
    // For float the cast keeps the low 32 bits of the draw. Raw bits reach subnormals, infinities
    // and NaN as well: about 1 float pattern in 256 has all exponent bits set, so the null branch
    // below is exercised too.
    const U bits = static_cast<U>(rng());
    const F v = std::bit_cast<F>(bits);
    const std::string t = json_float_text(v);
    if (!std::isfinite(v)) {
      ASSERT_EQ(t, "null");
      continue;
    }
    // An exponent has a sign and no leading zero, as in "1e-7" but not "1e-07". Text without an
    // exponent must have a point, so a float such as 1.0 is never written like the integer 1.
    const std::size_t e = t.find('e');
    if (e != std::string::npos) {
      ASSERT_TRUE(t[e + 1] == '+' || t[e + 1] == '-') << t;
      ASSERT_NE(t[e + 2], '0') << t;
    } else {
      ASSERT_NE(t.find('.'), std::string::npos) << t;
    }
    F back{};
    // from_chars rounds correctly at the type of back and ignores the locale. The check on ptr
    // proves that the whole text was a number, and comparing bits tells -0.0 from 0.0, which ==
    // would not.
    const auto res = std::from_chars(t.data(), t.data() + t.size(), back);
    ASSERT_EQ(res.ec, std::errc()) << t;
    ASSERT_EQ(res.ptr, t.data() + t.size()) << t;
    ASSERT_EQ(std::bit_cast<U>(back), bits) << t;
  }
}

TEST(JsonFloat, RandomBitPatternsReadBackToTheSameBits) {
  // The fixed seed makes a failure repeatable. Both calls draw from the same generator, so
  // changing the float count also changes which doubles are tried.
  std::mt19937_64 rng(20261215);
  check_round_trip<float, std::uint32_t>(rng, 200000);
  check_round_trip<double, std::uint64_t>(rng, 200000);
}

TEST(JsonFloat, EveryPowerOfTenAtTheLayoutBoundaries) {
  // Positional exactly on [-6, 12] (f32) and [-5, 15] (f64).
  for (int e = -10; e <= 20; ++e) {
    // Each power is parsed at the width under test. At e = 13 the two differ: the float32 text is
    // "1e+13", while the float64 text is still positional.
    const std::string t32 = json_float_text(std::stof("1e" + std::to_string(e)));
    const std::string t64 = json_float_text(std::stod("1e" + std::to_string(e)));
    EXPECT_EQ(t32.find('e') == std::string::npos, e >= -6 && e <= 12) << t32;
    EXPECT_EQ(t64.find('e') == std::string::npos, e >= -5 && e <= 15) << t64;
  }
}

TEST(JsonString, EscapesQuoteBackslashAndControlBytesOnly) {
  std::string out;
  append_json_string(out, "\"\\\n\t\x01\xC3\xA9");
  EXPECT_EQ(out, "\"\\\"\\\\\\n\\t\\u0001\xC3\xA9\"");
  out.clear();
  // The explicit length 8 keeps the NUL and the z after it, where a plain literal would end at the
  // NUL. DEL and the slash come out unescaped.
  append_json_string(out, std::string("\b\f\r\x1f\x7f/\0z", 8));
  EXPECT_EQ(out, "\"\\b\\f\\r\\u001f\x7f/\\u0000z\"");
}

// Works for either layout despite its name. It holds filled and empty containers, nested objects
// and an infinity, which the default policy writes as null.
std::string pretty_doc(JsonLayout layout) {
  JsonWriter w(layout);
  w.begin_object();
  w.member_u64("format_version", 1);
  w.key("borders");
  w.write_f32_array(std::vector<float>{0.5f, kInfF});
  w.key("empty_list");
  w.write_f32_array({});
  w.key("empty_obj");
  w.begin_object();
  w.end_object();
  w.member_null("correction");
  w.key("mode");
  w.begin_object();
  w.key("Approximate");
  w.begin_object();
  w.member_string("reason", "r");
  w.end_object();
  w.end_object();
  w.key("pair");
  w.begin_array();
  w.write_f32(1.0f);
  w.write_bool(false);
  w.end_array();
  w.member_i64("neg", -12);
  w.end_object();
  return std::move(w).finish().value();
}

TEST(JsonWriter, PrettyLayout) {
  // Empty containers stay on one line, filled ones take a line per element with two spaces per
  // depth, and no newline follows the last brace.
  EXPECT_EQ(pretty_doc(JsonLayout::Pretty),
            "{\n"
            "  \"format_version\": 1,\n"
            "  \"borders\": [\n"
            "    0.5,\n"
            "    null\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_obj\": {},\n"
            "  \"correction\": null,\n"
            "  \"mode\": {\n"
            "    \"Approximate\": {\n"
            "      \"reason\": \"r\"\n"
            "    }\n"
            "  },\n"
            "  \"pair\": [\n"
            "    1.0,\n"
            "    false\n"
            "  ],\n"
            "  \"neg\": -12\n"
            "}");
}

TEST(JsonWriter, CompactLayout) {
  EXPECT_EQ(pretty_doc(JsonLayout::Compact),
            "{\"format_version\":1,\"borders\":[0.5,null],\"empty_list\":[],\"empty_obj\":{},\"correction\":null,"
            "\"mode\":{\"Approximate\":{\"reason\":\"r\"}},\"pair\":[1.0,false],\"neg\":-12}");
}

TEST(JsonWriter, TopLevelScalarsAndEmptyContainers) {
  for (JsonLayout layout : {JsonLayout::Pretty, JsonLayout::Compact}) {
    JsonWriter a(layout);
    a.begin_array();
    a.end_array();
    EXPECT_EQ(std::move(a).finish().value(), "[]");
    JsonWriter b(layout);
    // The largest 64-bit value shows that integers do not pass through a double, which could not
    // hold all 20 digits.
    b.write_u64(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(std::move(b).finish().value(), "18446744073709551615");
    JsonWriter c(layout);
    c.begin_object();
    c.key(std::uint64_t{2});
    c.write_u64(0);
    c.end_object();
    EXPECT_EQ(std::move(c).finish().value(), layout == JsonLayout::Pretty ? "{\n  \"2\": 0\n}" : "{\"2\":0}");
  }
}

TEST(JsonWriter, RefusePolicyNamesThePathOfTheNonFiniteFloat) {
  JsonWriter w(JsonLayout::Pretty, NonFinite::Refuse, "model document");
  w.begin_object();
  w.key("model");
  w.begin_object();
  w.member_f32("f0", 1.0f);
  w.key("trees");
  w.begin_array();
  w.begin_array();
  w.write_u64(0);
  w.end_array();
  w.begin_array();
  w.write_u64(0);
  w.begin_object();
  w.key("leaves");
  // The NaN is element 2 of leaves, in the object at index 1 of the second inner array, hence
  // trees[1][1].leaves[2]. The calls after it are still accepted, and the error comes out at
  // finish. A bad value at the top level has the path $ instead.
  w.write_f64_array(std::vector<double>{1.0, 2.0, std::nan("")});
  w.end_object();
  w.end_array();
  w.end_array();
  w.end_object();
  w.end_object();
  const auto r = std::move(w).finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Serialization);
  EXPECT_EQ(r.error().message, "non-finite float NaN at model.trees[1][1].leaves[2]");

  JsonWriter top(JsonLayout::Compact, NonFinite::Refuse);
  top.write_f32(-kInfF);
  EXPECT_EQ(std::move(top).finish().error().message, "non-finite float -inf at $");
}

// Five wrong call orders: a value without its key, an array left open, an object closer on an
// array, two top-level values, and nothing written at all. Each needs its own writer, since finish
// consumes it.
TEST(JsonWriter, MisuseIsAnInternalErrorNotABrokenText) {
  {
    JsonWriter w(JsonLayout::Compact);
    w.begin_object();
    w.write_u64(1);  // no key
    w.end_object();
    EXPECT_EQ(std::move(w).finish().error().kind, ErrorKind::Internal);
  }
  {
    JsonWriter w(JsonLayout::Compact);
    w.begin_array();
    EXPECT_EQ(std::move(w).finish().error().kind, ErrorKind::Internal);
  }
  {
    JsonWriter w(JsonLayout::Compact);
    w.begin_array();
    w.end_object();
    EXPECT_EQ(std::move(w).finish().error().kind, ErrorKind::Internal);
  }
  {
    JsonWriter w(JsonLayout::Compact);
    w.write_null();
    w.write_null();
    EXPECT_EQ(std::move(w).finish().error().kind, ErrorKind::Internal);
  }
  {
    JsonWriter w(JsonLayout::Compact);
    EXPECT_EQ(std::move(w).finish().error().kind, ErrorKind::Internal);
  }
}

TEST(JsonValue, ObjectKeysComeOutInByteOrder) {
  JsonValue v;
  v.set("\xC3\xA9t\xC3\xA9", JsonValue::uint(5));
  v.set("b", JsonValue::boolean(true));
  v.set("ab", JsonValue::null());
  // The value prints with float64 digits, unlike a float written directly by the writer. Integer
  // keys sort as text, so "10" comes before "2", and the two-byte letter sorts after all ASCII
  // keys.
  v.set("a", JsonValue::f32(0.1f));
  v.set("B", JsonValue::string("x"));
  v.set(std::uint64_t{10}, JsonValue::sint(-1));
  v.set(std::uint64_t{2}, JsonValue::f64(kInf));
  JsonValue arr;
  arr.push(JsonValue::uint(1));
  arr.push(JsonValue::object());
  arr.push(JsonValue::array());
  v.set("z", std::move(arr));
  EXPECT_EQ(json_value_text(v, JsonLayout::Compact).value(),
            "{\"10\":-1,\"2\":null,\"B\":\"x\",\"a\":0.10000000149011612,\"ab\":null,\"b\":true,"
            "\"z\":[1,{},[]],\"\xC3\xA9t\xC3\xA9\":5}");
  EXPECT_EQ(json_value_text(JsonValue::object(), JsonLayout::Pretty).value(), "{}");
  EXPECT_EQ(json_value_text(v, JsonLayout::Pretty, NonFinite::Refuse).error().message,
            "non-finite float inf at 2");
}

TEST(JsonValue, NestsInsideARecordWriter) {
  JsonValue report;
  report.set("kept", JsonValue::uint(3));
  JsonWriter w(JsonLayout::Pretty);
  w.begin_object();
  w.key("report");
  // The tree is written at the writer's current position, so it needs the key first and is
  // indented from the depth already open.
  write_json_value(w, report);
  w.end_object();
  EXPECT_EQ(std::move(w).finish().value(), "{\n  \"report\": {\n    \"kept\": 3\n  }\n}");
}

}  // namespace
}  // namespace vostrel
