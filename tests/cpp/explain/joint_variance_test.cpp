// The joint variance pass on a fitted model with factored effects: the rows
// are evaluated in parallel blocks of chunks and the moments applied in row
// order, so every pool width gives the bits of one serial pass, and a failing
// row reports as that pass would.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "explain/bank_scoring.hpp"
#include "explain/driver.hpp"
#include "explain/driver_fixture.hpp"
#include "explain/phases_fixture.hpp"
#include "explain/summaries.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// One pass in row order, as the measure was first written: bind the row's
// cells, read every effect, update each effect's weighted moments and the
// row total's.
Result<void> serial_joint_variance(TableBank& bank, std::span<const CatEncoder> encoders, const BinnedMatrix& rows,
                                   std::optional<std::span<const float>> row_mass) {
  struct Moments {
    double mean = 0.0, m2 = 0.0;
    void add(double v, double f, double w_total) {
      const double delta = v - mean;
      mean += (f / w_total) * delta;
      m2 += f * delta * (v - mean);
    }
  };
  double total_mass = 0.0;
  for (std::uint32_t r = 0; r < rows.n_rows; ++r) total_mass += row_mass ? static_cast<double>((*row_mass)[r]) : 1.0;
  const std::vector<CellMap> maps = VOSTREL_TRY(build_cell_maps(bank.merged_grids, encoders, rows.grids, rows.provenance));
  std::vector<Moments> effects(bank.tables.size() + bank.factored.size());
  Moments whole;
  std::vector<std::uint32_t> x_cells(bank.merged_grids.size(), 0u);
  double w_total = 0.0;
  for (std::uint32_t r = 0; r < rows.n_rows; ++r) {
    const double f = row_mass ? static_cast<double>((*row_mass)[r]) : 1.0;
    if (f == 0.0) continue;
    VOSTREL_CHECK(row_cell_coords(rows.columns, maps, r, x_cells));
    w_total += f;
    double row_total = 0.0;
    std::size_t k = 0;
    for (const EffectTable& t : bank.tables) {
      const double v = VOSTREL_TRY(t.value_at_cells(x_cells));
      effects[k++].add(v, f, w_total);
      row_total += v;
    }
    for (const FactoredEffect& e : bank.factored) {
      const double v = VOSTREL_TRY(e.value_at_cells(x_cells));
      effects[k++].add(v, f, w_total);
      row_total += v;
    }
    whole.add(row_total, f, w_total);
  }
  const auto positive = [](double v) { return v > 0.0 ? v : 0.0; };
  std::size_t k = 0;
  for (EffectTable& t : bank.tables) t.variance = positive(effects[k++].m2 / total_mass);
  for (FactoredEffect& e : bank.factored) e.variance = positive(effects[k++].m2 / total_mass);
  bank.joint_total_variance = positive(whole.m2 / total_mass);
  return {};
}

// The fitted design repeated to `n` rows: several blocks of chunks, the last
// one short.
BinnedMatrix tiled(const BinnedMatrix& x, std::uint32_t n) {
  BinnedMatrix out = x;
  for (std::size_t a = 0; a < x.columns.size(); ++a) {
    out.columns[a].resize(n);
    for (std::uint32_t r = 0; r < n; ++r) out.columns[a][r] = x.columns[a][r % x.n_rows];
  }
  out.n_rows = n;
  return out;
}

struct Measured {
  test::Interacting f = test::interacting(2000, 5, 60, 4, 4, 8, 1);
  TableBank bank = explain_model(f.model, f.data.design, RefMeasure::product_marginals(1.0f),
                                 test::policy_of(OverflowPolicy::Mode::Factored), false, f.mass)
                       .value();
  BinnedMatrix rows = tiled(f.data.design, 40'000);
  // Positive masses with zeros: every fifth row and all of rows 256-767.
  std::vector<float> mass = [&] {
    std::vector<float> m(rows.n_rows);
    for (std::uint32_t r = 0; r < rows.n_rows; ++r)
      m[r] = (r % 5 == 3 || (r >= 256 && r < 768)) ? 0.0f : f.mass[r % f.mass.size()];
    return m;
  }();
};

const Measured& measured() {
  static const Measured m;
  return m;
}

std::span<const CatEncoder> encoders_of(const Measured& m) { return m.f.model.schema.cat_encoders.encoders; }

struct MassCase {
  const char* name;
  bool with_mass;
};

class JointVarianceWidths : public ::testing::TestWithParam<MassCase> {};

std::vector<std::uint64_t> variance_bits(const TableBank& bank) {
  std::vector<std::uint64_t> bits;
  for (const EffectTable& t : bank.tables) bits.push_back(std::bit_cast<std::uint64_t>(t.variance));
  for (const FactoredEffect& e : bank.factored) bits.push_back(std::bit_cast<std::uint64_t>(e.variance));
  bits.push_back(std::bit_cast<std::uint64_t>(bank.joint_total_variance.value_or(std::nan(""))));
  return bits;
}

TEST_P(JointVarianceWidths, GivesTheSerialPassBitsAtEveryWidth) {
  const Measured& m = measured();
  ASSERT_FALSE(m.bank.factored.empty());
  const std::optional<std::span<const float>> mass =
      GetParam().with_mass ? std::optional<std::span<const float>>(m.mass) : std::nullopt;
  TableBank serial = m.bank;
  ASSERT_TRUE(serial_joint_variance(serial, encoders_of(m), m.rows, mass));
  ASSERT_TRUE(serial.joint_total_variance.has_value());
  EXPECT_GT(*serial.joint_total_variance, 0.0);
  for (const FactoredEffect& e : serial.factored) EXPECT_GT(e.variance, 0.0);
  for (const std::size_t width : {1u, 2u, 8u}) {
    TableBank bank = m.bank;
    const auto done = test::at_width(width, [&] { return measure_joint_variance(bank, encoders_of(m), m.rows, mass); });
    ASSERT_TRUE(done.has_value()) << width << ": " << to_string(done.error());
    EXPECT_EQ(variance_bits(bank), variance_bits(serial)) << width;
    EXPECT_EQ(bank, serial) << width;
  }
}

INSTANTIATE_TEST_SUITE_P(Masses, JointVarianceWidths,
                         ::testing::Values(MassCase{"unit", false}, MassCase{"with_zeros", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bins outside the cell maps at rows of different chunks and blocks: the
// earliest row with mass fails the call, with the serial pass's error, at
// every width, and the bank is left as it was. Row 100 has no mass and is
// never read.
TEST(JointVarianceErrors, TheFirstFailingRowInRowOrderIsReported) {
  const Measured& m = measured();
  BinnedMatrix rows = m.rows;
  std::vector<float> mass = m.mass;
  mass[100] = 0.0f;
  rows.columns[0][100] = 255;
  rows.columns[1][9000] = 254;
  rows.columns[0][9100] = 253;
  rows.columns[0][12000] = 252;
  rows.columns[2][30000] = 251;
  const std::optional<std::span<const float>> with_mass(mass);
  TableBank serial = m.bank;
  const auto expected = serial_joint_variance(serial, encoders_of(m), rows, with_mass);
  ASSERT_FALSE(expected.has_value());
  const std::string text = to_string(expected.error());
  EXPECT_NE(text.find("bin 254 outside cell map"), std::string::npos) << text;
  for (const std::size_t width : {1u, 2u, 8u}) {
    TableBank bank = m.bank;
    const auto got = test::at_width(width, [&] { return measure_joint_variance(bank, encoders_of(m), rows, with_mass); });
    ASSERT_FALSE(got.has_value()) << width;
    EXPECT_EQ(to_string(got.error()), text) << width;
    EXPECT_EQ(bank, m.bank) << width;
  }
  // With row 9000's mass gone the next failing row, in the same chunk, is reported.
  mass[9000] = 0.0f;
  TableBank bank = m.bank;
  const auto next = test::at_width(8, [&] { return measure_joint_variance(bank, encoders_of(m), rows, with_mass); });
  ASSERT_FALSE(next.has_value());
  EXPECT_NE(to_string(next.error()).find("bin 253 outside cell map"), std::string::npos) << to_string(next.error());
}

}  // namespace
}  // namespace vostrel
