// Partner configurations: components, budget, NaN steps, and a brute-force
// minimum over every merged-cell combination of the partners.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "monotone/monotone.hpp"
#include "monotone_fixtures.hpp"
#include "parallel/parallel.hpp"
#include "support/table_fixtures.hpp"

namespace vostrel::test {
namespace VOSTREL_TEST_SCOPE {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A hand-made record over partners with the given radices (identity maps).
FamilyTableSteps record(std::vector<std::uint32_t> partners, std::vector<std::uint64_t> extents,
                        std::vector<double> steps, std::uint64_t n_steps) {
  FamilyTableSteps r;
  r.partners = std::move(partners);
  r.partner_extents = extents;
  for (const std::uint64_t e : extents) {
    std::vector<std::uint64_t> map;
    for (std::uint64_t c = 0; c < e; ++c) map.push_back(c);
    r.partner_maps.push_back(std::move(map));
  }
  const std::uint64_t configs = n_steps == 0 ? 0 : steps.size() / n_steps;
  r.floor.assign(n_steps, std::numeric_limits<double>::infinity());
  for (std::uint64_t j = 0; j < n_steps; ++j) {
    for (std::uint64_t c = 0; c < configs; ++c) r.floor[j] = std::min(r.floor[j], steps[j * configs + c]);
    if (!std::isfinite(r.floor[j])) r.floor[j] = 0.0;
  }
  r.steps = std::move(steps);
  return r;
}

TEST(EnumerateConfigurations, ComponentsAndTheirSums) {
  // No records.
  const FamilyBound none = enumerate_configurations(3, {}).value();
  EXPECT_EQ(none.per_step, (std::vector<double>{0, 0, 0}));
  EXPECT_TRUE(none.exact);

  // One pair (f, B): its floor. Steps j * 3 + b.
  const FamilyTableSteps fb = record({1}, {3}, {0.5, -1.0, 2.0, 0.25, 0.75, -0.5}, 2);
  const FamilyBound one = enumerate_configurations(2, std::vector{fb}).value();
  EXPECT_EQ(one.per_step, (std::vector<double>{-1.0, -0.5}));
  EXPECT_TRUE(one.exact);

  // (f, B) and (f, C): two components, the floors add.
  const FamilyTableSteps fc = record({2}, {2}, {-0.25, 1.0, 3.0, -2.0}, 2);
  const FamilyBound two = enumerate_configurations(2, std::vector{fb, fc}).value();
  EXPECT_EQ(two.per_step, (std::vector<double>{-1.25, -2.5}));
  EXPECT_TRUE(two.exact);

  // (f, B) and (f, B, C): one component. Step 0: (f, B) is worst at B = 1, (f, B, C) at B = 2,
  // so no configuration reaches both floors. Steps j * 6 + 2 * b + c.
  const FamilyTableSteps fbc = record({1, 2}, {3, 2}, {0.0, 0.0, 0.0, 0.0, -3.0, 1.0, 0, 0, 0, 0, 0, 0}, 2);
  const FamilyBound joint = enumerate_configurations(2, std::vector{fb, fbc}).value();
  EXPECT_TRUE(joint.exact);
  const double floors0 = fb.floor[0] + fbc.floor[0];  // -4
  EXPECT_GT(joint.per_step[0], floors0);
  EXPECT_EQ(joint.per_step[0], -1.0);  // B = 1: -1 + 0; B = 2: 2 - 3
  EXPECT_EQ(joint.per_step[1], -0.5);

  // The same component with a box-bounded record: floors added, not exact.
  FamilyTableSteps boxed = fbc;
  boxed.steps.reset();
  boxed.cost = 3;
  const FamilyBound bounded = enumerate_configurations(2, std::vector{fb, boxed}).value();
  EXPECT_FALSE(bounded.exact);
  EXPECT_EQ(bounded.per_step, (std::vector<double>{floors0, -0.5}));
  // Alone, a box-bounded record is a component of its own and still inexact.
  const FamilyBound alone = enumerate_configurations(2, std::vector{fc, boxed}).value();
  EXPECT_FALSE(alone.exact);
}

TEST(EnumerateConfigurations, ComponentLinksAreTransitive) {
  // (B), (C), (B, C): records 0 and 1 share nothing but both link to record 2.
  // Steps at B = 0 are bad for record 0, at C = 1 for record 1; record 2 punishes
  // the (B = 1, C = 0) corner, the only one avoiding both.
  const FamilyTableSteps b = record({1}, {2}, {-1.0, 0.0}, 1);
  const FamilyTableSteps c = record({2}, {2}, {0.0, -1.0}, 1);
  const FamilyTableSteps bc = record({1, 2}, {2, 2}, {0.0, 0.0, -5.0, 0.0}, 1);
  const FamilyBound got = enumerate_configurations(1, std::vector{b, c, bc}).value();
  EXPECT_TRUE(got.exact);
  // (0,0): -1 + 0 + 0; (0,1): -1 - 1 + 0; (1,0): 0 + 0 - 5; (1,1): 0 - 1 + 0.
  EXPECT_EQ(got.per_step, (std::vector<double>{-5.0}));
}

TEST(EnumerateConfigurations, BudgetIsInclusive) {
  struct Case {
    std::uint64_t cost;
    bool exact;
  };
  // K = 1, one step, two records: K x steps x (cost + 1).
  for (const Case& c : {Case{49'999'999, true}, Case{50'000'000, false}}) {
    FamilyTableSteps a = record({1}, {1}, {-1.0}, 1);
    FamilyTableSteps b = record({1}, {1}, {2.0}, 1);
    a.cost = c.cost;
    const FamilyBound got = enumerate_configurations(1, std::vector{a, b}).value();
    EXPECT_EQ(got.exact, c.exact) << c.cost;
    EXPECT_EQ(got.per_step, (std::vector<double>{1.0}));
  }
  // A cost that overflows the budget product falls back.
  FamilyTableSteps a = record({1}, {2}, {-1.0, 0.0}, 1);
  FamilyTableSteps b = record({1}, {2}, {0.0, -1.0}, 1);
  a.cost = std::numeric_limits<std::uint64_t>::max();
  const FamilyBound got = enumerate_configurations(1, std::vector{a, b}).value();
  EXPECT_FALSE(got.exact);
  EXPECT_EQ(got.per_step, (std::vector<double>{-2.0}));
}

TEST(EnumerateConfigurations, AllNaNStepAddsNothing) {
  const FamilyTableSteps a = record({1}, {2}, {kNaN, kNaN, 1.0, 2.0}, 2);
  const FamilyTableSteps b = record({1}, {2}, {0.5, -0.5, 0.25, -3.0}, 2);
  const FamilyBound got = enumerate_configurations(2, std::vector{a, b}).value();
  EXPECT_TRUE(got.exact);
  EXPECT_EQ(got.per_step, (std::vector<double>{0.0, -1.0}));
}

TEST(EnumerateConfigurations, GuardErrors) {
  FamilyTableSteps a = record({1}, {2}, {0.0, 0.0}, 1);
  FamilyTableSteps b = record({1}, {2}, {0.0, 0.0}, 1);
  b.partner_maps[0] = {0, 5};  // reads configuration 5 of a two-configuration table
  auto got = enumerate_configurations(1, std::vector{a, b});
  ASSERT_FALSE(got.has_value());
  expect_repair_error(got.error(), "enum step");
  FamilyTableSteps c = record({1}, {3}, {0.0, 0.0, 0.0}, 1);  // radix 3 for a two-cell map of record a
  auto coord = enumerate_configurations(1, std::vector{c, a});
  ASSERT_FALSE(coord.has_value());
  expect_repair_error(coord.error(), "cfg coord");
}

// The lowest total signed step j over every merged-cell combination of the
// family's partners, read straight from the bank's tables.
std::vector<double> brute_force(const TableBank& bank, const FeatureFamily& f) {
  std::vector<std::uint32_t> partners;
  for (const std::uint64_t t : f.dense) {
    for (const AxisId& a : bank.tables[t].axes) partners.push_back(a.raw);
  }
  for (const std::uint64_t t : f.factored) {
    for (const AxisId& a : bank.factored[t].axes) partners.push_back(a.raw);
  }
  std::sort(partners.begin(), partners.end());
  partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
  partners.erase(std::remove(partners.begin(), partners.end(), f.raw), partners.end());
  std::vector<double> best(f.n_steps, std::numeric_limits<double>::infinity());
  std::vector<std::uint32_t> x(bank.merged_grids.size(), 0);
  for (;;) {
    for (std::uint64_t j = 0; j < f.n_steps; ++j) {
      double total = 0.0;
      auto step = [&](const auto& effect) {
        x[f.raw] = static_cast<std::uint32_t>(j + 2);
        const double hi = effect.value_at_cells(x).value();
        x[f.raw] = static_cast<std::uint32_t>(j + 1);
        return f.sign * (hi - effect.value_at_cells(x).value());
      };
      for (const std::uint64_t t : f.dense) total += step(bank.tables[t]);
      for (const std::uint64_t t : f.factored) total += step(bank.factored[t]);
      best[j] = std::min(best[j], total);
    }
    std::size_t k = 0;
    for (; k < partners.size(); ++k) {
      if (++x[partners[k]] < bank.merged_grids[partners[k]].n_bins) break;
      x[partners[k]] = 0;
    }
    if (k == partners.size()) break;
  }
  return best;
}

TEST(EnumerateConfigurations, MatchesBruteForceOnSmallFamilies) {
  std::mt19937_64 gen(2026);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::bernoulli_distribution coin(0.5);
  int enumerated = 0;
  for (int trial = 0; trial < 60; ++trial) {
    // Raw 0 is constrained (5 merged cells); partners 1..4 with 2 to 4 cells.
    std::vector<std::uint16_t> cells = {5};
    for (int k = 1; k <= 4; ++k) cells.push_back(static_cast<std::uint16_t>(2 + (trial + k) % 3));
    TableBank bank = bank_of(cells);
    FeatureFamily f = family_of(0, bank, coin(gen));
    const int n_tables = 1 + trial % 4;
    for (int t = 0; t < n_tables; ++t) {
      // The constrained axis first, or in the middle of three; axes sometimes banded.
      std::uint32_t p1 = 1 + static_cast<std::uint32_t>(gen() % 4);
      std::uint32_t p2 = 1 + static_cast<std::uint32_t>(gen() % 4);
      const bool three = coin(gen) && p2 != p1;
      if (p2 < p1) std::swap(p1, p2);
      const AxisId fa = coin(gen) ? banded_axis(0, {0, 1, 1, 2, 3}) : axis_of(0, 5);
      AxisId pa = axis_of(p1, cells[p1]);
      if (coin(gen)) {
        std::vector<std::uint32_t> bands(cells[p1]);
        for (std::uint32_t c = 1; c < cells[p1]; ++c) bands[c] = 1 + (c - 1) / 2;
        pa = banded_axis(p1, bands);
      }
      const std::vector<AxisId> axes =
          three ? std::vector<AxisId>{pa, fa, axis_of(p2, cells[p2])} : std::vector<AxisId>{fa, pa};
      std::vector<double> v;
      std::uint64_t n = 1;
      for (const AxisId& a : axes) n *= a.cells;
      for (std::uint64_t i = 0; i < n; ++i) v.push_back(value(gen));
      EffectTable table = dense_table(axes, v);
      bool duplicate = false;
      for (const EffectTable& other : bank.tables) duplicate = duplicate || other.u == table.u;
      if (duplicate) continue;
      bank.tables.push_back(std::move(table));
      f.dense.push_back(bank.tables.size() - 1);
    }
    if (trial % 3 == 0) {
      bank.factored.push_back(random_effect(gen, {0, 2, 3}, {5, cells[2], cells[3]}, 2));
      f.factored = {0};
    }
    const auto recs = project_family(f, bank);
    ASSERT_TRUE(recs.has_value()) << to_string(recs.error());
    const FamilyBound got = enumerate_configurations(f.n_steps, *recs).value();
    ASSERT_TRUE(got.exact) << trial;
    const std::vector<double> want = brute_force(bank, f);
    for (std::uint64_t j = 0; j < f.n_steps; ++j) EXPECT_NEAR(got.per_step[j], want[j], 1e-12) << trial << " " << j;
    enumerated += recs->size() > 1;
  }
  EXPECT_GT(enumerated, 20);
}

// A valid tables model (it passes TableModel::validate): a sparse table and a
// factored effect in the family of raw 1.
TEST(EnumerateConfigurations, ValidTableModelFamilyMatchesBruteForce) {
  TableFixtureOptions opt;
  opt.factored = true;
  opt.sparse = true;
  const TableModel model = fixture_table_model(opt);
  ASSERT_TRUE(model.validate().has_value()) << to_string(model.validate().error());
  for (const bool increasing : {true, false}) {
    FeatureFamily f = family_of(1, model.bank, increasing);
    f.main = 2;
    f.dense = {1, 3};
    f.factored = {0};
    const auto recs = project_family(f, model.bank).value();
    ASSERT_EQ(recs.size(), 3u);
    const FamilyBound got = enumerate_configurations(f.n_steps, recs).value();
    EXPECT_TRUE(got.exact);
    const std::vector<double> want = brute_force(model.bank, f);
    ASSERT_EQ(got.per_step.size(), want.size());
    for (std::size_t j = 0; j < want.size(); ++j) EXPECT_NEAR(got.per_step[j], want[j], 1e-12);
  }
}

// The kernels run on the calling thread: the same bits inside pools of width 1 and 4.
TEST(EnumerateConfigurations, SameBitsAtEveryPoolWidth) {
  TableFixtureOptions opt;
  opt.factored = true;
  opt.sparse = true;
  const TableModel model = fixture_table_model(opt);
  FeatureFamily f = family_of(1, model.bank);
  f.main = 2;
  f.dense = {1, 3};
  f.factored = {0};
  std::vector<std::vector<double>> runs;
  for (const std::size_t width : {1u, 4u}) {
    auto pool = parallel::build_pool(width);
    ASSERT_TRUE(pool.has_value());
    runs.push_back(parallel::install(**pool, [&] {
      const auto recs = project_family(f, model.bank).value();
      std::vector<double> out = enumerate_configurations(f.n_steps, recs).value().per_step;
      for (const auto& r : recs) out.insert(out.end(), r.steps->begin(), r.steps->end());
      return out;
    }));
  }
  ASSERT_EQ(runs[0].size(), runs[1].size());
  for (std::size_t i = 0; i < runs[0].size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(runs[0][i]), std::bit_cast<std::uint64_t>(runs[1][i])) << i;
  }
}

}  // namespace
}  // namespace vostrel::test
