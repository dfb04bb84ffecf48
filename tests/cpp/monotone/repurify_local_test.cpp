// Local re-purification of the tables a clipping changed.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "monotone/projection.hpp"
#include "projection_fixtures.hpp"

namespace vostrel::test {
namespace VOSTREL_TEST_SCOPE {

// Raw features 0..7; raws 2, 5 and 7 have 4, 3 and 3 merged cells.
TableBank sparse_raw_bank() { return bank_of({3, 3, 4, 3, 3, 3, 3, 3}); }

// Builds a dense table with seeded values and a support of the same shape. The values are not
// centred, so the table carries lower-order parts that re-purification has to move out.
EffectTable table_over(std::vector<std::uint32_t> raws, std::uint64_t seed) {
  std::vector<AxisId> axes;
  std::size_t n = 1;
  for (const std::uint32_t r : raws) {
    // These counts must match the grids of sparse_raw_bank, or the tables would not fit the bank
    // they are put in.
    const std::uint32_t cells = r == 2 ? 4 : 3;
    axes.push_back(axis_of(r, cells));
    n *= cells;
  }
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = value(gen);
  EffectTable t = dense_table(axes, v);
  std::vector<double> s(n);
  // Maps a draw from [-1, 1) to a whole number from 1 to 8: 0.3 gives floor(5.2) + 1 = 6. No cell
  // gets zero support, so no weighted mean divides by zero.
  for (double& x : s) x = 1.0 + std::floor(4.0 * (value(gen) + 1.0));
  t.support = Tensor::from_values(widen_u32_to_u64(t.values.shape), s).value();
  return t;
}

// cells is indexed by raw feature and needs an entry for each of the eight; a table reads those of
// its own axes.
double bank_value(const TableBank& bank, std::span<const std::uint32_t> cells) {
  double s = bank.f0;
  for (const EffectTable& t : bank.tables) s += t.value_at_cells(cells).value();
  return s;
}

// The bank's value at every tuple of cells of raws 2, 5 and 7 (the others at cell 1).
std::vector<double> every_value(const TableBank& bank) {
  std::vector<double> out;
  std::vector<std::uint32_t> cells(8, 1);
  // The loops give 4 * 3 * 3 = 36 values in a fixed order, so the results of two banks can be
  // compared index by index.
  for (std::uint32_t a = 0; a < 4; ++a)
    for (std::uint32_t b = 0; b < 3; ++b)
      for (std::uint32_t c = 0; c < 3; ++c) {
        cells[2] = a;
        cells[5] = b;
        cells[7] = c;
        out.push_back(bank_value(bank, cells));
      }
  return out;
}

// Moving parts between tables changes the order of additions, hence the small tolerance. A failed
// ASSERT here leaves this helper only, not the calling test.
void expect_same_function(const TableBank& a, const TableBank& b) {
  const std::vector<double> va = every_value(a);
  const std::vector<double> vb = every_value(b);
  ASSERT_EQ(va.size(), vb.size());
  for (std::size_t i = 0; i < va.size(); ++i) EXPECT_NEAR(va[i], vb[i], 1e-12) << i;
}

std::vector<std::vector<std::uint32_t>> supports_of(const TableBank& bank) {
  std::vector<std::vector<std::uint32_t>> out;
  for (const EffectTable& t : bank.tables) {
    std::vector<std::uint32_t> u;
    for (const FeatureId id : t.u) u.push_back(id.value);
    out.push_back(u);
  }
  return out;
}

// Tables whose features are a subset of a modified table's take part in the work. Missing ones are
// appended, so existing positions stay valid: for {2, 5, 7} only {2, 7} is absent and lands at the
// end, behind the unrelated {0}.
TEST(RepurifyModifiedTables, SubBankMergeAndAppend) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint32_t>> tables;  // bank order
    std::vector<std::uint64_t> modified;
    std::vector<std::vector<std::uint32_t>> after;  // supports after the merge, in order
    std::vector<std::size_t> untouched;             // positions whose tables must not change
  };
  const Case cases[] = {
      {"pair with its mains, a pair outside", {{2}, {5}, {2, 5}, {2, 7}}, {2}, {{2}, {5}, {2, 5}, {2, 7}}, {3}},
      {"missing partner main is appended", {{2}, {2, 5}}, {1}, {{2}, {2, 5}, {5}}, {}},
      {"a triple pulls in everything under it", {{2}, {5}, {7}, {2, 5}, {5, 7}, {2, 5, 7}, {0}}, {5},
       {{2}, {5}, {7}, {2, 5}, {5, 7}, {2, 5, 7}, {0}, {2, 7}}, {6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableBank bank = sparse_raw_bank();
    bank.f0 = 0.75;
    // A seed per position makes the tables differ, so a result written to the wrong place is
    // noticed.
    for (std::size_t k = 0; k < c.tables.size(); ++k) bank.tables.push_back(table_over(c.tables[k], 100 + k));
    const TableBank before = bank;
    ASSERT_TRUE(repurify_modified_tables(bank, c.modified).has_value());
    EXPECT_EQ(supports_of(bank), c.after);
    // Single tables may change, but their sum with the intercept has to stay the same function.
    expect_same_function(before, bank);
    EXPECT_NE(bank.f0, before.f0);  // the impure tables' means moved into the intercept
    for (const std::size_t t : c.untouched) EXPECT_EQ(bank.tables[t], before.tables[t]);
    for (const std::uint64_t t : c.modified) EXPECT_NE(bank.tables[t], before.tables[t]);
  }
}

TEST(RepurifyModifiedTables, ReplacedTablesKeepTheirErrorBand) {
  TableBank bank = sparse_raw_bank();
  bank.tables = {table_over({2}, 1), table_over({2, 5}, 2), table_over({5}, 3)};
  // The support tensor merely supplies a band of the right shape; its numbers are compared, not
  // interpreted.
  bank.tables[1].se_band = SeBand{bank.tables[1].support};
  // A copy, because the table holding the original is replaced by the call.
  const SeBand band = *bank.tables[1].se_band;
  ASSERT_TRUE(repurify_modified_tables(bank, std::vector<std::uint64_t>{1}).has_value());
  ASSERT_TRUE(bank.tables[1].se_band.has_value());
  EXPECT_EQ(*bank.tables[1].se_band, band);
  // The main of raw 2 is reworked along with the pair, but it had no band and must not gain one.
  EXPECT_FALSE(bank.tables[0].se_band.has_value());
}

// Position 1 is valid and 2 is one past the end. Listing the valid one first shows that nothing is
// applied before the bad one is noticed.
TEST(RepurifyModifiedTables, OutOfRangePositionLeavesTheBank) {
  TableBank bank = sparse_raw_bank();
  bank.tables = {table_over({2}, 1), table_over({2, 5}, 2)};
  const TableBank before = bank;
  const auto got = repurify_modified_tables(bank, std::vector<std::uint64_t>{1, 2});
  ASSERT_FALSE(got.has_value());
  expect_repair_error(got.error(), "modified table");
  EXPECT_EQ(bank, before);
}

}  // namespace
}  // namespace vostrel::test
