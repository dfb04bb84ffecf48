/*
 * Pins the exact bytes BinWriter produces and checks that BinReader turns them back into the same
 * values. A test fills a writer, ends it with finish() and then compares the buffer, the values
 * read back, or both. Reads have to follow the order of the writes, and at_end() then confirms
 * that no byte is left over.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "serialize/bin_reader.hpp"
#include "serialize/bin_writer.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using Bytes = std::vector<std::uint8_t>;

// Takes a plain function pointer, so the lambdas passed in cannot capture anything.
Bytes written(void (*write)(BinWriter&)) {
  BinWriter w;
  write(w);
  return std::move(w).finish().value();
}

struct VarintCase {
  std::uint64_t value;
  Bytes bytes;
};

class VarintWrite : public ::testing::TestWithParam<VarintCase> {};

TEST_P(VarintWrite, ShortestFormReadsBackAsU64) {
  BinWriter w;
  w.write_u64(GetParam().value);
  const Bytes out = std::move(w).finish().value();
  EXPECT_EQ(out, GetParam().bytes);
  BinReader r(out, ByteBudget::none());
  EXPECT_EQ(r.read_u64().value(), GetParam().value);
  EXPECT_TRUE(r.at_end());
}

// The values sit on both sides of each change of width. Up to 250 a value is its own byte; above
// that 251, 252 or 253 announces 2, 4 or 8 little-endian bytes. 65536 is 0x00010000, hence 252, 0,
// 0, 1, 0.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, VarintWrite,
    ::testing::Values(VarintCase{0, {0}}, VarintCase{250, {250}}, VarintCase{251, {251, 251, 0}},
                      VarintCase{65535, {251, 255, 255}}, VarintCase{65536, {252, 0, 0, 1, 0}},
                      VarintCase{4294967295u, {252, 255, 255, 255, 255}},
                      VarintCase{4294967296u, {253, 0, 0, 0, 0, 1, 0, 0, 0}},
                      VarintCase{std::numeric_limits<std::uint64_t>::max(),
                                 {253, 255, 255, 255, 255, 255, 255, 255, 255}}));

// As a varint 251 would take three bytes, so a lone 251 in the output shows that write_byte
// bypasses that encoding.
TEST(BinWriter, BytesAndBoolsAreOneRawByteNeverAVarint) {
  EXPECT_EQ(written([](BinWriter& w) {
              w.write_byte(251);
              w.write_byte(255);
              w.write_bool(true);
              w.write_bool(false);
              w.write_option_tag(true);
            }),
            (Bytes{251, 255, 1, 0, 1}));
}

TEST(BinWriter, FloatsGoBitForBitLittleEndian) {
  const float nan_f = std::bit_cast<float>(0x7fc01234u);
  const Bytes out = written([](BinWriter& w) {
    w.write_f32(1.0f);
    w.write_f64(-0.0);
    // The bits are spelled out again because this lambda cannot capture nan_f.
    w.write_f32(std::bit_cast<float>(0x7fc01234u));
  });
  EXPECT_EQ(out, (Bytes{0, 0, 0x80, 0x3f, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x34, 0x12, 0xc0, 0x7f}));
  BinReader r(out, ByteBudget::none());
  EXPECT_EQ(std::bit_cast<std::uint32_t>(r.read_f32().value()), 0x3f800000u);
  // -0.0 compares equal to 0.0, so the sign bit has to be tested.
  EXPECT_TRUE(std::signbit(r.read_f64().value()));
  // NaN is unequal to itself, so the bits are compared; this also checks that the payload 0x1234
  // survives.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(r.read_f32().value()), std::bit_cast<std::uint32_t>(nan_f));
}

TEST(BinWriter, StringsListsOptionsAndVariantsRoundTrip) {
  const std::vector<double> f64s = {1.5, -2.0, std::numeric_limits<double>::infinity()};
  const std::vector<float> f32s = {0.1f, 3.0f};
  const std::vector<std::uint32_t> ids = {3, 70000, 251};
  BinWriter w;
  w.write_string("héllo");
  w.write_string("");
  w.write_f64_list(f64s);
  w.write_f32_list(f32s);
  w.write_list(std::span<const std::uint32_t>(ids), [](BinWriter& b, std::uint32_t v) { b.write_u32(v); });
  w.write_option(std::optional<std::uint16_t>(300), [](BinWriter& b, std::uint16_t v) { b.write_u16(v); });
  w.write_option(std::optional<std::uint16_t>(), [](BinWriter& b, std::uint16_t v) { b.write_u16(v); });
  w.write_variant_index(2);
  // A run carries no length, so it is read back below as two separate floats.
  w.write_f32_run(f32s);
  const Bytes out = std::move(w).finish().value();

  BinReader r(out, byte_budget_for(out.size()));
  EXPECT_EQ(r.read_string().value(), "héllo");
  EXPECT_EQ(r.read_string().value(), "");
  EXPECT_EQ(r.read_f64_list().value(), f64s);
  EXPECT_EQ(r.read_f32_list().value(), f32s);
  EXPECT_EQ(r.read_list<std::uint32_t>([](BinReader& b) { return b.read_u32(); }).value(), ids);
  EXPECT_EQ(r.read_option<std::uint16_t>([](BinReader& b) { return b.read_u16(); }).value(), 300);
  EXPECT_EQ(r.read_option<std::uint16_t>([](BinReader& b) { return b.read_u16(); }).value(), std::nullopt);
  EXPECT_EQ(r.read_variant_index(3).value(), 2u);
  EXPECT_EQ(r.read_f32().value(), 0.1f);
  EXPECT_EQ(r.read_f32().value(), 3.0f);
  EXPECT_TRUE(r.at_end());
  // Claims: string 8+6, 8+0; f64 list 8+24; f32 list 8+8; u32 list 8+12; options 1+2, 1; index 4; run 8.
  EXPECT_EQ(r.claimed(), 14u + 8 + 32 + 16 + 20 + 3 + 1 + 4 + 8);
}

}  // namespace
}  // namespace vostrel
