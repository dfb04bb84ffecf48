/*
 * Runs BinReader over hand-made bytes and checks the value, the claimed total, the position or the
 * exact failure text. Single reads and UTF-8 checks are tables of cases, the former going through
 * read_one; the later tests chain several calls on one reader. A reader carries a position and a
 * running total of claims measured against its ByteBudget, so each read depends on those before
 * it. A claim past the budget fails before the bytes behind it are looked at, which is why some
 * inputs report LimitExceeded and others, with the same count, UnexpectedEnd.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "serialize/bin_reader.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using Bytes = std::vector<std::uint8_t>;
// The limit that means no budget. It equals 2^64 - 1, so the claim tests can also use it as the
// largest total a reader can reach.
constexpr std::uint64_t kNone = ByteBudget::kNone;

// Names the read a table row wants, since the reader's methods return different types and could
// not share one column. A new entry also needs its case in read_one.
enum class Prim { Byte, Bool, OptionTag, U16, U32, U64, Len, F32, F64, Variant4, String };

// Reads one primitive and prints its value or its failure.
std::string read_one(BinReader& r, Prim p) {
  // Generic because every read has its own result type. Failures and values come back as one
  // string, so a row needs a single expected text.
  const auto show = [](const auto& res) -> std::string {
    if (!res) return to_string(res.error());
    // Quotes keep an empty string visible as "" and tell the string "5" from the number 5.
    if constexpr (std::is_same_v<std::decay_t<decltype(*res)>, std::string>) {
      return "\"" + *res + "\"";
    } else if constexpr (std::is_same_v<std::decay_t<decltype(*res)>, bool>) {
      return *res ? "true" : "false";
    } else {
      return str_cat(*res);
    }
  };
  switch (p) {
    case Prim::Byte: return show(r.read_byte());
    case Prim::Bool: return show(r.read_bool());
    case Prim::OptionTag: return show(r.read_option_tag());
    case Prim::U16: return show(r.read_u16());
    case Prim::U32: return show(r.read_u32());
    case Prim::U64: return show(r.read_u64());
    case Prim::Len: return show(r.read_len());
    case Prim::F32: return show(r.read_f32());
    case Prim::F64: return show(r.read_f64());
    // Four variants, so indexes 0 to 3 are accepted and 4 is the first one refused.
    case Prim::Variant4: return show(r.read_variant_index(4));
    case Prim::String: return show(r.read_string());
  }
  // Reached only by a value outside the enumeration; every listed one returns from the switch.
  return {};
}

// For a failing row only the text counts; its claimed and position are written as 0 and not
// compared.
struct ReadCase {
  const char* name;
  Prim prim;
  Bytes bytes;
  std::string want;         // the value or the exact failure text
  std::uint64_t claimed;    // after a success
  std::size_t position;     // after a success
};

class PrimitiveRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PrimitiveRead, ValueClaimAndPositionOrExactFailure) {
  const ReadCase& c = GetParam();
  // Far more than any row claims, so no row can fail on the budget and each failure comes from the
  // bytes themselves.
  BinReader r(c.bytes, ByteBudget::of(1 << 16));
  EXPECT_EQ(read_one(r, c.prim), c.want);
  // Tells success from failure by the expected text: a failure contains a brace or a parenthesis,
  // or is LimitExceeded. A new row whose successful value holds one of those characters would skip
  // the two checks below.
  if (c.want.find('{') == std::string::npos && c.want.find('(') == std::string::npos &&
      c.want != "LimitExceeded") {
    EXPECT_EQ(r.claimed(), c.claimed);
    EXPECT_EQ(r.position(), c.position);
  }
}

// Bytes up to 250 are the value itself; 251, 252 and 253 announce two, four and eight
// little-endian bytes. The claim follows the type and the position follows the encoding: 256 as
// {251, 0, 1} claims 8 for a length and moves 3, while 5 as {251, 5, 0} claims 2 for a u16 and
// also moves 3. "string_ok" claims 8 for its length and 4 for its text, 12 in all, and stops at 5.
// A string's length is reported as U64 when refused, a list's as Usize.
INSTANTIATE_TEST_SUITE_P(
    Table, PrimitiveRead,
    ::testing::Values(
        // Varints: accepted forms, wider than needed included.
        ReadCase{"u32_one_byte", Prim::U32, {250}, "250", 4, 1},
        ReadCase{"len_251_form", Prim::Len, {251, 0, 1}, "256", 8, 3},
        ReadCase{"u16_wide_form", Prim::U16, {251, 5, 0}, "5", 2, 3},
        ReadCase{"u32_via_252", Prim::U32, {252, 7, 0, 0, 0}, "7", 4, 5},
        ReadCase{"u64_via_253", Prim::U64, {253, 0, 0, 0, 0, 0, 1, 0, 0}, "1099511627776", 8, 9},
        ReadCase{"variant_last", Prim::Variant4, {3}, "3", 4, 1},
        // A refused marker wins over missing bytes.
        ReadCase{"u32_253_short", Prim::U32, {253, 1}, "InvalidIntegerType { expected: U32, found: U64 }", 0, 0},
        ReadCase{"u32_253_full", Prim::U32, {253, 1, 0, 0, 0, 0, 0, 0, 0},
                 "InvalidIntegerType { expected: U32, found: U64 }", 0, 0},
        ReadCase{"u16_252", Prim::U16, {252, 0, 0, 0, 0}, "InvalidIntegerType { expected: U16, found: U32 }", 0, 0},
        ReadCase{"u16_253", Prim::U16, {253}, "InvalidIntegerType { expected: U16, found: U64 }", 0, 0},
        ReadCase{"len_254", Prim::Len, {254}, "InvalidIntegerType { expected: Usize, found: U128 }", 0, 0},
        ReadCase{"len_255", Prim::Len, {255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                 "InvalidIntegerType { expected: Usize, found: Reserved }", 0, 0},
        ReadCase{"string_len_254", Prim::String, {254, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                 "InvalidIntegerType { expected: U64, found: U128 }", 0, 0},
        ReadCase{"string_len_255", Prim::String, {255}, "InvalidIntegerType { expected: U64, found: Reserved }", 0,
                 0},
        ReadCase{"variant_253", Prim::Variant4, {253, 0, 0, 0, 0, 0, 0, 0, 0},
                 "InvalidIntegerType { expected: U32, found: U64 }", 0, 0},
        ReadCase{"u64_254", Prim::U64, {254}, "InvalidIntegerType { expected: U64, found: U128 }", 0, 0},
        // Missing bytes.
        ReadCase{"empty_u32", Prim::U32, {}, "UnexpectedEnd { additional: 1 }", 0, 0},
        ReadCase{"empty_byte", Prim::Byte, {}, "UnexpectedEnd { additional: 1 }", 0, 0},
        ReadCase{"u32_252_two_bytes", Prim::U32, {252, 1, 0}, "UnexpectedEnd { additional: 2 }", 0, 0},
        ReadCase{"len_253_four_bytes", Prim::Len, {253, 1, 2, 3, 4}, "UnexpectedEnd { additional: 4 }", 0, 0},
        ReadCase{"u16_251_alone", Prim::U16, {251}, "UnexpectedEnd { additional: 2 }", 0, 0},
        ReadCase{"f64_three_left", Prim::F64, {1, 2, 3}, "UnexpectedEnd { additional: 5 }", 0, 0},
        ReadCase{"f32_three_left", Prim::F32, {1, 2, 3}, "UnexpectedEnd { additional: 1 }", 0, 0},
        ReadCase{"f64_none_left", Prim::F64, {}, "UnexpectedEnd { additional: 8 }", 0, 0},
        ReadCase{"string_short", Prim::String, {5, 'a', 'b'}, "UnexpectedEnd { additional: 3 }", 0, 0},
        // Bytes, booleans, tags, variants.
        ReadCase{"byte_255", Prim::Byte, {255}, "255", 1, 1},
        ReadCase{"bool_1", Prim::Bool, {1}, "true", 1, 1},
        ReadCase{"bool_2", Prim::Bool, {2}, "InvalidBooleanValue(2)", 0, 0},
        ReadCase{"tag_0", Prim::OptionTag, {0}, "false", 1, 1},
        ReadCase{"tag_2", Prim::OptionTag, {2},
                 "UnexpectedVariant { type_name: \"Option<T>\", allowed: Range { min: 0, max: 1 }, found: 2 }", 0, 0},
        ReadCase{"variant_4_of_4", Prim::Variant4, {4},
                 "OtherString(\"invalid value: integer `4`, expected variant index 0 <= i < 4\")", 0, 0},
        ReadCase{"variant_big", Prim::Variant4, {252, 0, 0, 1, 0},
                 "OtherString(\"invalid value: integer `65536`, expected variant index 0 <= i < 4\")", 0, 0},
        // Strings and UTF-8.
        ReadCase{"string_ok", Prim::String, {4, 'a', 0xC3, 0xA9, 'b'}, "\"a\xC3\xA9" "b\"", 12, 5},
        ReadCase{"string_empty", Prim::String, {0}, "\"\"", 8, 1},
        ReadCase{"utf8_c3_28", Prim::String, {2, 0xC3, 0x28},
                 "Utf8 { inner: Utf8Error { valid_up_to: 0, error_len: Some(1) } }", 0, 0},
        ReadCase{"utf8_truncated", Prim::String, {3, 0x61, 0xE2, 0x82},
                 "Utf8 { inner: Utf8Error { valid_up_to: 1, error_len: None } }", 0, 0},
        ReadCase{"utf8_lone_c3", Prim::String, {1, 0xC3},
                 "Utf8 { inner: Utf8Error { valid_up_to: 0, error_len: None } }", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct Utf8Case {
  Bytes bytes;
  // Empty means the bytes are valid. Otherwise it holds the length of the valid prefix and the
  // length of the bad sequence, which is itself empty when the input ends inside a sequence that
  // could still be completed.
  std::optional<Utf8Error> want;
};

class Utf8Validate : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Validate, FirstFaultAndItsMaximalSubpart) {
  EXPECT_EQ(validate_utf8(GetParam().bytes), GetParam().want);
}

// In {'x', E2, 82, 'y'} one byte is valid, and E2 82 is a proper start of a three-byte character
// broken by 'y', so the error is {1, 2}. F0 9F 98 at the end of the input has no length, because a
// fourth byte could complete it. E0 9F gives 1, since 9F may not follow E0 and only the first byte
// is at fault.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Validate,
    ::testing::Values(
        Utf8Case{{}, std::nullopt},
        Utf8Case{{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}, std::nullopt},
        Utf8Case{{0xF0, 0x9F, 0x98, 0x80, 0xEF, 0xBF, 0xBF, 0xF4, 0x8F, 0xBF, 0xBF}, std::nullopt},
        Utf8Case{{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0x80}, Utf8Error{9, 1}},  // stray continuation
        Utf8Case{{0xC0, 0x80}, Utf8Error{0, 1}},                                          // overlong C0
        Utf8Case{{0xC1, 0xBF}, Utf8Error{0, 1}},                                          // overlong C1
        Utf8Case{{0xE0, 0x9F, 0x80}, Utf8Error{0, 1}},                                    // overlong E0
        Utf8Case{{0xF0, 0x8F, 0x80, 0x80}, Utf8Error{0, 1}},                              // overlong F0
        Utf8Case{{0xED, 0xA0, 0x80}, Utf8Error{0, 1}},                                    // surrogate
        Utf8Case{{0xF4, 0x90, 0x80, 0x80}, Utf8Error{0, 1}},                              // above U+10FFFF
        Utf8Case{{0xF5, 0x80}, Utf8Error{0, 1}},
        Utf8Case{{0xFF}, Utf8Error{0, 1}},
        Utf8Case{{'x', 0xE2, 0x82, 'y'}, Utf8Error{1, 2}},
        Utf8Case{{0xF0, 0x9F, 0x98, 'y'}, Utf8Error{0, 3}},
        Utf8Case{{0xF0, 0x9F, 0x98}, Utf8Error{0, std::nullopt}},
        Utf8Case{{0xE2}, Utf8Error{0, std::nullopt}}));

TEST(ByteBudget, SixteenTimesTheSmallestPowerOfSixteenAtLeastTheBody) {
  // Shifts a 64-bit one; a plain int would overflow for most of the exponents below.
  const auto p = [](int k) { return std::uint64_t{1} << k; };
  // A body of 4097 passes 16^3 = 4096, so the next power is 65536 and the budget 2^20. The
  // smallest budget is 2^16, also for an empty body. A body of 2^56 still gets 2^60, but one byte
  // more would need 2^60 times 16, which does not fit 64 bits, and the budget becomes none.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> table = {
      {0, p(16)},          {4096, p(16)},       {4097, p(20)},      {65536, p(20)},
      {65537, p(24)},      {p(20), p(24)},      {p(20) + 1, p(28)}, {p(28) + 1, p(36)},
      {p(32), p(36)},      {p(52), p(56)},      {p(52) + 1, p(60)}, {p(56), p(60)},
      {p(56) + 1, kNone}, {std::numeric_limits<std::uint64_t>::max(), kNone}};
  for (const auto& [n, limit] : table) EXPECT_EQ(byte_budget_for(n).limit, limit) << "n=" << n;
  EXPECT_TRUE(byte_budget_for(p(56) + 1).is_none());
}

TEST(Claims, ReachingTheBudgetExactlyIsAllowedOneMoreIsNot) {
  const Bytes bytes(16, 1);
  BinReader r(bytes, ByteBudget::of(std::uint64_t{1} << 36));
  // Uses up all but 4 of the budget directly, which brings the reader to the edge without an input
  // of that size. The u32 then claims exactly those 4, and the option tag after it needs one more.
  ASSERT_TRUE(r.claim((std::uint64_t{1} << 36) - 4).has_value());
  EXPECT_EQ(r.read_u32().value(), 1u);
  EXPECT_EQ(r.claimed(), std::uint64_t{1} << 36);
  EXPECT_EQ(to_string(r.read_option_tag().error()), "LimitExceeded");

  BinReader s(bytes, ByteBudget::of(std::uint64_t{1} << 36));
  // Leaves 3 where the u32 claims 4.
  ASSERT_TRUE(s.claim((std::uint64_t{1} << 36) - 3).has_value());
  EXPECT_EQ(to_string(s.read_u32().error()), "LimitExceeded");
  // The claim comes before the read, so a refused one leaves the position where it was.
  EXPECT_EQ(s.position(), 0u);
}

TEST(Claims, UnderNoBudgetOnlyTheCarryFails) {
  const Bytes bytes = {253, 255, 255, 255, 255, 255, 255, 255, 255};
  BinReader r(bytes, ByteBudget::none());
  // The length 2^64 - 1 after its own 8 claimed bytes carries past 2^64 - 1.
  EXPECT_EQ(to_string(r.read_string().error()), "LimitExceeded");
  BinReader s(bytes, ByteBudget::none());
  // Fills the total to one below the maximum. The next claim of 1 reaches 2^64 - 1 and is allowed;
  // another would wrap the total to 0 and is refused even without a budget.
  ASSERT_TRUE(s.claim(kNone - 1).has_value());
  EXPECT_TRUE(s.claim(1).has_value());
  EXPECT_EQ(to_string(s.claim(1).error()), "LimitExceeded");
  // A large length that does not carry fails on the missing bytes.
  const Bytes big = {253, 0, 0, 0, 0, 0, 0, 0, 1};
  BinReader t(big, ByteBudget::none());
  // The length is 2^56, and adding its own 8 does not carry. No byte follows it, so the whole
  // length is reported missing.
  EXPECT_EQ(to_string(t.read_string().error()), "UnexpectedEnd { additional: 72057594037927936 }");
}

// Writes a count as the reader expects it, followed by payload filler bytes. Counts from 251 up
// need a marker, because those byte values are markers themselves.
Bytes with_count(std::uint64_t count, std::size_t payload) {
  Bytes b;
  if (count < 251) {
    b.push_back(static_cast<std::uint8_t>(count));
  } else if (count <= 0xFFFF) {
    b = {251, static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8)};
  } else {
    // Every count above 65535 takes the eight-byte form; the four-byte form would also be accepted
    // for a length, so skipping it changes nothing for the reader.
    b.push_back(253);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
  }
  // The byte 0x3f suits both uses: it is a question mark in a string, and four of them make an
  // ordinary finite float.
  b.resize(b.size() + payload, 0x3f);
  return b;
}

TEST(Budget, F32ListUpToTheBudgetThenLimitExceededWhateverFollows) {
  const ByteBudget b16 = ByteBudget::of(1 << 16);
  // The count claims 8 and the elements 4 * 16382 = 65528, together exactly 65536. The option tag
  // read afterwards shows that nothing is left.
  const Bytes ok = with_count(16382, 4 * 16382);
  BinReader r(ok, b16);
  EXPECT_EQ(r.read_f32_list().value().size(), 16382u);
  EXPECT_EQ(r.claimed(), 65536u);
  EXPECT_EQ(to_string(r.read_option_tag().error()), "LimitExceeded");

  // One element more brings the claim to 65540. All its bytes are present, so only the budget can
  // stop it.
  const Bytes over = with_count(16383, 4 * 16383);
  BinReader s(over, b16);
  EXPECT_EQ(to_string(s.read_f32_list().error()), "LimitExceeded");
  // Element by element gives the same failure.
  BinReader t(over, b16);
  const auto slow = t.read_list<float>([](BinReader& x) { return x.read_f32(); });
  EXPECT_EQ(to_string(slow.error()), "LimitExceeded");

  // Fewer bytes than elements: the first missing element fails on the input.
  const Bytes short_input = with_count(16000, 4 * 100 + 2);
  BinReader u(short_input, b16);
  EXPECT_EQ(to_string(u.read_f32_list().error()), "UnexpectedEnd { additional: 2 }");
}

TEST(Budget, StringLengthPastTheBudgetFailsBeforeItsBytes) {
  const ByteBudget b16 = ByteBudget::of(1 << 16);
  // With the 8 for the length itself this is 65537, one over. The 65528 below lands exactly on the
  // limit and goes on to the input, where 10 of its bytes exist.
  const Bytes over = with_count(65529, 10);
  BinReader r(over, b16);
  EXPECT_EQ(to_string(r.read_string().error()), "LimitExceeded");
  const Bytes fits = with_count(65528, 10);
  BinReader s(fits, b16);
  EXPECT_EQ(to_string(s.read_string().error()), "UnexpectedEnd { additional: 65518 }");
  // Through the loaders' budget: 100 bytes declaring 100000 bytes fail on the budget,
  // 5000 bytes declaring the same fail on the input.
  Bytes hundred = {252, 0xA0, 0x86, 0x01, 0x00};
  hundred.resize(100, 'a');
  BinReader t(hundred, byte_budget_for(hundred.size()));
  EXPECT_EQ(to_string(t.read_string().error()), "LimitExceeded");
  Bytes five_k = hundred;
  // Same declared length, longer input: 5000 bytes raise the budget from 2^16 to 2^20, so the
  // length passes and 100000 - 4995 bytes are missing.
  five_k.resize(5000, 'a');
  BinReader u(five_k, byte_budget_for(five_k.size()));
  EXPECT_EQ(to_string(u.read_string().error()), "UnexpectedEnd { additional: 95005 }");
}

TEST(HostileCounts, ReserveAtMostTheCapAndFailOnTheInput) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const Bytes bytes = with_count(max, 1);  // 9 bytes of count, then one byte
  {
    BinReader r(bytes, ByteBudget::none());
    const auto list = r.read_list<double>([](BinReader& x) { return x.read_f64(); });
    // Eight bytes are needed for the first double and one is there.
    EXPECT_EQ(to_string(list.error()), "UnexpectedEnd { additional: 7 }");
    EXPECT_LE(r.largest_first_reservation(), kListReserveBytes);
    EXPECT_EQ(r.largest_first_reservation(), kListReserveBytes);  // 131072 f64 ahead, no more
  }
  {
    BinReader r(bytes, ByteBudget::none());
    EXPECT_EQ(to_string(r.read_f64_list().error()), "UnexpectedEnd { additional: 7 }");
    // The bulk read sees that the input cannot hold even the first element and sets no memory
    // aside, unlike the element-by-element read above.
    EXPECT_EQ(r.largest_first_reservation(), 0u);
  }
  {
    // A record Part's own cap below the byte rule.
    BinReader r(bytes, ByteBudget::none());
    // The last argument caps the elements reserved ahead. At 8 bytes each, 2473 come to 19784,
    // well below the general cap. The filler byte is read as the first element and the second
    // finds no input.
    const auto list = r.read_list<std::uint64_t>([](BinReader& x) { return x.read_u64(); }, 2473);
    EXPECT_EQ(to_string(list.error()), "UnexpectedEnd { additional: 1 }");
    EXPECT_EQ(r.largest_first_reservation(), 2473 * sizeof(std::uint64_t));
  }
  {
    // Under the loaders' budget the count's elements pass it first.
    const Bytes ten = {253, 255, 255, 255, 255, 255, 255, 255, 255, 0};
    // A ten-byte input gets a budget of 2^16, yet the failure is a missing byte: the count claims
    // only its own 8, and elements are claimed as they are read. One empty string fits, then the
    // input ends.
    BinReader r(ten, byte_budget_for(ten.size()));
    const auto strings = r.read_list<std::string>([](BinReader& x) { return x.read_string(); });
    EXPECT_EQ(to_string(strings.error()), "UnexpectedEnd { additional: 1 }");
    EXPECT_LE(r.largest_first_reservation(), kListReserveBytes);
  }
  {
    const Bytes empty_list = {0};
    BinReader r(empty_list, ByteBudget::none());
    EXPECT_TRUE(r.read_list<double>([](BinReader& x) { return x.read_f64(); }).value().empty());
    // A count of zero sets nothing aside, but the count itself still claims its 8.
    EXPECT_EQ(r.largest_first_reservation(), 0u);
    EXPECT_EQ(r.claimed(), 8u);
  }
}

TEST(BulkLists, EqualElementByElementDecodingAtEveryCut) {
  // Every truncation and every budget near the end: bulk and element-by-element reads
  // agree on the value or the failure text, and on the claimed count after success.
  Bytes full = with_count(6, 0);
  for (int i = 0; i < 6; ++i) {
    const double v = 1.25 * i - 3;
    std::uint8_t raw[8];
    // Little-endian, the order the reader expects, whatever the machine's own byte order is.
    store_le(raw, v);
    full.insert(full.end(), raw, raw + 8);
  }
  // Runs from no bytes at all to the full 49, so the input ends before the count, between doubles
  // and inside each of them.
  for (std::size_t cut = 0; cut <= full.size(); ++cut) {
    const Bytes part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
    // The full list claims 8 + 6 * 8 = 56. The limits therefore cover both sides: 40 pays for the
    // count and four doubles, and from 56 on the budget no longer interferes.
    for (std::uint64_t limit = 40; limit <= 60; ++limit) {
      BinReader a(part, ByteBudget::of(limit));
      BinReader b(part, ByteBudget::of(limit));
      const auto bulk = a.read_f64_list();
      const auto slow = b.read_list<double>([](BinReader& x) { return x.read_f64(); });
      ASSERT_EQ(bulk.has_value(), slow.has_value()) << cut << " " << limit;
      if (bulk) {
        EXPECT_EQ(*bulk, *slow);
        EXPECT_EQ(a.claimed(), b.claimed());
        EXPECT_EQ(a.position(), b.position());
      } else {
        // When an input is both cut and over budget, the two ways of reading must also agree on
        // which failure comes first.
        EXPECT_EQ(to_string(bulk.error()), to_string(slow.error())) << cut << " " << limit;
      }
    }
  }
}

TEST(Errors, MapToSerializationWithTheBareTextAllocationIsOutOfMemory) {
  const BinDecodeError e = BinDecodeError::unexpected_end(3);
  const CoreError ce = to_core_error(e);
  EXPECT_EQ(ce.kind, ErrorKind::Serialization);
  EXPECT_EQ(ce.message, "UnexpectedEnd { additional: 3 }");
  // Quotes and backslashes inside the message get a backslash in front, so the printed text stays
  // one quoted string.
  EXPECT_EQ(to_string(BinDecodeError::other("say \"hi\" \\ there")), "OtherString(\"say \\\"hi\\\" \\\\ there\")");
  // The one failure here that does not blame the input: running out of memory keeps its own kind,
  // so a caller can tell it from a bad document.
  const CoreError alloc = to_core_error(BinDecodeError::allocation_failed("list"));
  EXPECT_EQ(alloc.kind, ErrorKind::OutOfMemory);
  EXPECT_EQ(alloc.message, "list allocation failed");
  const Result<int> r = to_result(BinResult<int>(std::unexpected(BinDecodeError::limit_exceeded())));
  // The prefix comes from printing the CoreError with its kind; the message stored in it is still
  // the bare text.
  EXPECT_EQ(to_string(r.error()), "serialization: LimitExceeded");
}

}  // namespace
}  // namespace vostrel
