// Family clipping: the clip floors and the projection of the clipped tables.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "monotone/projection.hpp"
#include "parallel/interrupt.hpp"
#include "support/interrupt_fixtures.hpp"
#include "projection_fixtures.hpp"

namespace vostrel::test {
namespace VOSTREL_TEST_SCOPE {

// Raw 0 constrained (4 merged cells: steps 0 and 1), partners raw 1 and 2 (3 cells each).
// The main steps by d at step 0 and by 1 at step 1.
TableBank clip_bank(double d) {
  TableBank bank = bank_of({4, 3, 3});
  bank.tables.push_back(dense_table({axis_of(0, 4)}, {0.0, 0.0, d, d + 1.0}));
  return bank;
}

// A pair [0, p] whose step 0 falls by `fall` in partner cell 1 and is flat elsewhere.
EffectTable falling_pair(std::uint32_t partner, double fall) {
  std::vector<double> v(12, 0.0);
  v[1 * 3 + 1] = fall;  // cell (1, 1)
  return dense_table({axis_of(0, 4), axis_of(partner, 3)}, v);
}

FeatureFamily family0(const TableBank& bank) {
  FeatureFamily f = family_of(0, bank);
  f.main = 0;
  for (std::uint64_t t = 1; t < bank.tables.size(); ++t) f.dense.push_back(t);
  for (std::uint64_t e = 0; e < bank.factored.size(); ++e) f.factored.push_back(e);
  return f;
}

TEST(ClipFloors, MainStepSharedByHowFarEachTableFalls) {
  struct Case {
    const char* name;
    double d;
    std::vector<double> falls;  // one pair per entry, partners 1, 2
    bool factored;
    std::vector<double> floors;  // expected floor at step 0, per pair
  };
  const Case cases[] = {
      {"one pair", 0.5, {0.8}, false, {-0.5}},
      {"factored pays first", 0.5, {0.8}, true, {-0.0}},
      {"two pairs", 0.2, {0.3, 0.1}, false, {-0.15, -0.05}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableBank bank = clip_bank(c.d);
    for (std::size_t k = 0; k < c.falls.size(); ++k) {
      bank.tables.push_back(falling_pair(static_cast<std::uint32_t>(k + 1), c.falls[k]));
    }
    if (c.factored) bank.factored.push_back(falling_factored(0.6));
    const FeatureFamily f = family0(bank);
    const std::vector<ClipEntry> got = clip_floors(bank, std::span<const FeatureFamily>(&f, 1)).value();
    ASSERT_EQ(got.size(), c.floors.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].table, k + 1);
      EXPECT_EQ(got[k].family, 0u);
      ASSERT_EQ(got[k].floors.size(), 2u);
      ASSERT_TRUE(got[k].floors[0].has_value());
      EXPECT_DOUBLE_EQ(*got[k].floors[0], c.floors[k]);
      EXPECT_TRUE(std::signbit(*got[k].floors[0]));  // -0.0 included: the table must not fall
      EXPECT_FALSE(got[k].floors[1].has_value());    // step 1 passes
    }
  }
}

TEST(ClipFloors, PassingOrNaNSteps) {
  // The main step pays for the pair's fall: no entry at all.
  TableBank bank = clip_bank(0.9);
  bank.tables.push_back(falling_pair(1, 0.8));
  const FeatureFamily f = family0(bank);
  EXPECT_TRUE(clip_floors(bank, std::span<const FeatureFamily>(&f, 1)).value().empty());

  // A NaN main step is a violation; its share reads max(NaN, 0) = 0, so the pair must not fall.
  TableBank nan_bank = clip_bank(std::nan(""));
  nan_bank.tables.push_back(falling_pair(1, 0.8));
  const FeatureFamily g = family0(nan_bank);
  const std::vector<ClipEntry> got = clip_floors(nan_bank, std::span<const FeatureFamily>(&g, 1)).value();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].floors[0].has_value());
  EXPECT_EQ(*got[0].floors[0], 0.0);
}

std::vector<std::vector<double>> uniform_marginals(const TableBank& bank) {
  std::vector<std::vector<double>> out;
  for (const BorderGrid& g : bank.merged_grids) out.emplace_back(g.n_bins, 1.0 / g.n_bins);
  return out;
}

TEST(ClipFamilies, OneFamilyProjectsOntoItsFloorAndReportsTheChange) {
  TableBank bank = clip_bank(0.5);
  EffectTable pair = falling_pair(1, 0.8);
  // Stored sparse: written back dense.
  pair.values = Tensor{{4, 3}, Tensor::Sparse{{{4, 0.8}}}};
  bank.tables.push_back(pair);
  const FeatureFamily f = family0(bank);
  std::vector<MonotoneFeatureReport> reports(1);
  reports[0].feature = 0;
  const OwnedRows rows = one_row_per_cell(bank);
  const auto marginals = uniform_marginals(bank);
  const std::vector<std::uint64_t> got =
      clip_families(bank, std::span<const FeatureFamily>(&f, 1), marginals, rows.view(), 9.0, reports).value();
  EXPECT_EQ(got, (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(bank.tables[1].values.is_dense());
  const std::vector<double> v = values_of(bank.tables[1]);
  // Partner cell 1: the step from cell 1 to 2 of raw 0 is now exactly the floor -0.5.
  EXPECT_NEAR(v[2 * 3 + 1] - v[1 * 3 + 1], -0.5, 1e-12);
  EXPECT_EQ(reports[0].clipped, (std::vector<std::vector<std::uint32_t>>{{0, 1}}));
  double change = 0.0;
  const std::vector<double> before = values_of(pair);
  for (std::size_t i = 0; i < v.size(); ++i) change = std::max(change, std::fabs(v[i] - before[i]));
  EXPECT_EQ(reports[0].clip_change, change);
  EXPECT_GT(change, 0.0);
}

TEST(ClipFamilies, APairClippedByBothOfItsFeaturesMeetsBothFloors) {
  // Raws 0 and 1 (4 cells each), flat mains, one pair falling along both axes.
  TableBank bank = bank_of({4, 4});
  bank.tables.push_back(dense_table({axis_of(0, 4)}, {0.0, 0.0, 0.0, 0.0}));
  bank.tables.push_back(dense_table({axis_of(1, 4)}, {0.0, 0.0, 0.0, 0.0}));
  std::vector<double> v(16, 0.0);
  const double cells[3][3] = {{0.9, 0.2, 0.4}, {0.1, 0.7, -0.3}, {0.5, 0.0, 0.6}};
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) v[(a + 1) * 4 + (b + 1)] = cells[a][b];
  bank.tables.push_back(dense_table({axis_of(0, 4), axis_of(1, 4)}, v));
  std::vector<FeatureFamily> families = {family_of(0, bank), family_of(1, bank)};
  families[0].main = 0;
  families[1].main = 1;
  families[0].dense = families[1].dense = {2};
  std::vector<MonotoneFeatureReport> reports(2);
  reports[0].feature = 0;
  reports[1].feature = 1;
  const OwnedRows rows = one_row_per_cell(bank);
  const auto marginals = uniform_marginals(bank);
  const TableBank before = bank;
  EXPECT_EQ(clip_families(bank, families, marginals, rows.view(), 8.0, reports).value(),
            (std::vector<std::uint64_t>{2}));
  for (const MonotoneFeatureReport& r : reports) {
    EXPECT_EQ(r.clipped, (std::vector<std::vector<std::uint32_t>>{{0, 1}}));
    EXPECT_EQ(r.clip_change, reports[0].clip_change);
    EXPECT_GT(r.clip_change, 0.1);
  }
  // Eight alternating sweeps at most: close to both constraint sets, the last one met exactly.
  const std::vector<double> got = values_of(bank.tables[2]);
  for (int a = 1; a < 4; ++a) {
    for (int b = 1; b < 4; ++b) {
      if (a < 3) {
        EXPECT_GE(got[(a + 1) * 4 + b] - got[a * 4 + b], -0.05) << a << "," << b;
      }
      if (b < 3) {
        EXPECT_GE(got[a * 4 + b + 1] - got[a * 4 + b], -1e-12) << a << "," << b;
      }
    }
  }
  // The mains are not touched here.
  EXPECT_EQ(bank.tables[0], before.tables[0]);
  EXPECT_EQ(bank.tables[1], before.tables[1]);
}

// Each clipped table's projection (a pass over the rows for its measure) is a
// step of enforce_monotone: a flag raised while one table is projected lets
// that projection end and changes no further table, the clipping failing with
// the interrupted error; one never raised clips as outside any call.
TEST(ClipFamilies, StopsWithinATableOfARaisedInterrupt) {
  TableBank bank = clip_bank(0.2);
  bank.tables.push_back(falling_pair(1, 0.3));
  bank.tables.push_back(falling_pair(2, 0.1));
  const FeatureFamily f = family0(bank);
  const std::vector<MonotoneFeatureReport> reports(1, [] {
    MonotoneFeatureReport r;
    r.feature = 0;
    return r;
  }());
  const OwnedRows rows = one_row_per_cell(bank);
  const auto marginals = uniform_marginals(bank);
  const auto clip = [&](TableBank& b, std::vector<MonotoneFeatureReport>& r) {
    return clip_families(b, std::span<const FeatureFamily>(&f, 1), marginals, rows.view(), 9.0, r);
  };
  TableBank outside = bank;
  std::vector<MonotoneFeatureReport> outside_reports = reports;
  ASSERT_EQ(clip(outside, outside_reports).value(), (std::vector<std::uint64_t>{1, 2}));
  ASSERT_NE(outside.tables[1], bank.tables[1]);
  ASSERT_NE(outside.tables[2], bank.tables[2]);

  TableBank stopped = bank;
  std::vector<MonotoneFeatureReport> stopped_reports = reports;
  const auto run = raising(at_step(0), [&] { return clip(stopped, stopped_reports); });
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(to_string(run.result.error()), interrupted_text());
  EXPECT_EQ(run.observer->checks(), (std::vector<Check>{{parallel::kStepCheck, false}, {parallel::kStepCheck, true}}));
  EXPECT_EQ(stopped.tables[0], bank.tables[0]);
  EXPECT_EQ(stopped.tables[1], outside.tables[1]);
  EXPECT_EQ(stopped.tables[2], bank.tables[2]);

  TableBank again = bank;
  std::vector<MonotoneFeatureReport> again_reports = reports;
  const auto unraised = raising(never(), [&] { return clip(again, again_reports); });
  EXPECT_EQ(unraised.result.value(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(again, outside);
  EXPECT_EQ(again_reports, outside_reports);
}

TEST(ClipFamilies, GuardsTheFamilyIndexAndReports) {
  TableBank bank = clip_bank(0.5);
  bank.tables.push_back(falling_pair(1, 0.8));
  const FeatureFamily f = family0(bank);
  std::vector<MonotoneFeatureReport> reports(1);
  reports[0].feature = 5;
  const OwnedRows rows = one_row_per_cell(bank);
  const auto marginals = uniform_marginals(bank);
  expect_repair_error(
      clip_families(bank, std::span<const FeatureFamily>(&f, 1), marginals, rows.view(), 9.0, reports).error(),
      "feature report");
  FeatureFamily bad = f;
  bad.main = 9;
  expect_repair_error(clip_floors(bank, std::span<const FeatureFamily>(&bad, 1)).error(), "main");
}

}  // namespace
}  // namespace vostrel::test
