// Axis templates and re-purification of dense banks, on hand-made banks that
// show each rule and on banks explained from fitted models and then banded.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "banding/axis_templates.hpp"
#include "banding/band_axis.hpp"
#include "banding/repurify.hpp"
#include "banding_fixtures.hpp"
#include "explain/reweight.hpp"
#include "explain/reweight_fixture.hpp"
#include "serialize/json_load.hpp"
#include "serialize/save.hpp"
#include "table_model/table_model.hpp"

namespace vostrel::banding {
namespace VOSTREL_TEST_SCOPE {

using test::expect_internal;
using test::features;
using test::index_error;

// Success becomes "ok" and a failure its full text, so one EXPECT_EQ can check either outcome and
// print the real error when it differs.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("ok") : to_string(r.error());
}

// The feature set and raw_ids come from the same list. Nothing here checks that maps, counts and
// values agree in length, which lets the failure tests build tables that are one value short.
BandTable band(std::initializer_list<std::uint32_t> raws, std::vector<std::vector<std::uint32_t>> maps,
               std::vector<std::uint64_t> counts, std::vector<double> values) {
  BandTable t;
  t.u = features(raws);
  for (const auto r : raws) t.raw_ids.push_back(r);
  t.band_maps = std::move(maps);
  t.band_counts = std::move(counts);
  t.values = std::move(values);
  return t;
}

// ---- axis_templates ----

TEST(AxisTemplates, BandMapKeptUnlessTheFullIdentity) {
  const std::vector<std::uint64_t> cell_counts = {4, 3};
  const std::vector<std::vector<double>> measures = {{0.25, 0.25, 0.25, 0.25}, {0.5, 0.25, 0.25}};
  struct Case {
    std::vector<std::uint32_t> map;
    std::uint64_t count;
    bool band_of;
  };
  // The axis has 4 merged cells. A map is dropped when it sends each cell to itself and the count
  // is also 4; the last case has the identity map but 5 bands, so it must be kept.
  const std::vector<Case> cases = {
      {{0, 1, 2, 3}, 4, false},
      {{1, 0, 2, 3}, 4, true},  // a permutation
      {{0, 1, 2, 2}, 3, true},
      {{0, 1, 2, 3}, 5, true},  // identity, but not every merged cell's own band
  };
  // The template starts with 99 cells and a map of {7, 7}. Neither may survive: the result takes
  // its borders from the template, but its cell count and map from the band table.
  AxisId tmpl = test::axis(0, 99);
  tmpl.borders = {0.5f, 1.5f};
  tmpl.band_of = std::vector<std::uint32_t>{7, 7};
  for (const Case& c : cases) {
    std::uint64_t n = c.count;
    const auto t = axis_templates(band({0}, {c.map}, {n}, std::vector<double>(n, 1.0)), std::vector<AxisId>{tmpl},
                                  cell_counts, measures, std::vector<double>(n, 2.0));
    ASSERT_TRUE(t.has_value()) << error_of(t);
    ASSERT_EQ(t->axes.size(), 1u);
    EXPECT_EQ(t->axes[0].borders, tmpl.borders);
    EXPECT_EQ(t->axes[0].cells, n);
    EXPECT_EQ(t->axes[0].band_of.has_value(), c.band_of);
    if (c.band_of) {
      EXPECT_EQ(*t->axes[0].band_of, c.map);
    }
    EXPECT_TRUE(t->values.is_dense());
    EXPECT_TRUE(t->support.is_dense());
    EXPECT_FALSE(t->se_band.has_value());
  }
}

TEST(AxisTemplates, VarianceUnderTheBandMasses) {
  const std::vector<std::uint64_t> cell_counts = {4, 3};
  const std::vector<std::vector<double>> measures = {{0.125, 0.375, 0.25, 0.25}, {0.5, 0.25, 0.25}};
  const std::vector<AxisId> templates = {test::axis(0, 4), test::axis(1, 3)};
  // One band cell per axis: v² × Π masses (each a whole normalised axis, so 1).
  auto one = axis_templates(band({0, 1}, {{0, 0, 0, 0}, {0, 0, 0}}, {1, 1}, {3.0}), templates, cell_counts, measures,
                            {1.0});
  EXPECT_EQ(one.value().variance, 9.0);
  // Partial masses: the maps cover only some cells.
  auto part = axis_templates(band({0, 1}, {{0, 0}, {0}}, {1, 1}, {3.0}), templates, cell_counts, measures, {1.0});
  EXPECT_EQ(part.value().variance, 9.0 * 0.5 * 0.5);
  // Bands on axis 0 weigh 0.125 + 0.25 = 0.375 and 0.375 + 0.25 = 0.625, on axis 1 they weigh 0.5
  // each. With the last axis varying fastest the values are 1, 2 in the first row and 0, -4 in the
  // second, so the sum is 0.1875 + 0.75 + 5 = 5.9375.
  auto grid = axis_templates(band({0, 1}, {{0, 1, 1, 0}, {0, 1, 1}}, {2, 2}, {1.0, 2.0, 0.0, -4.0}), templates,
                             cell_counts, measures, {0, 0, 0, 0});
  EXPECT_DOUBLE_EQ(grid.value().variance, 0.375 * 0.5 * 1.0 + 0.375 * 0.5 * 4.0 + 0.625 * 0.5 * 16.0);
  auto zeros = axis_templates(band({0}, {{0, 1, 1, 0}}, {2}, {0.0, 0.0}), templates, cell_counts, measures, {0, 0});
  EXPECT_EQ(zeros.value().variance, 0.0);
}

TEST(AxisTemplates, Failures) {
  const std::vector<std::uint64_t> cell_counts = {4, 3};
  // There are two cell counts but just one measure, so a lookup for raw 1 can pass the first list
  // and fail on the second.
  const std::vector<std::vector<double>> measures = {{0.25, 0.25, 0.25, 0.25}};
  const std::vector<AxisId> templates = {test::axis(0, 4)};
  const auto run = [&](BandTable t, std::span<const AxisId> tmpl, std::vector<double> support) {
    return axis_templates(std::move(t), tmpl, cell_counts, measures, std::move(support));
  };
  expect_internal(run(band({0, 1}, {{0, 0, 1, 1}, {0, 0, 0}}, {2, 1}, {1, 2}), templates, {0, 0}).error(),
                  "banding: no axis template for raw 1");
  // With a second template present the lookup gets further. Raw 5 then has no entry in the two
  // cell counts, while raw 1 has a count of 3 but no measure, so the two calls below stop at
  // different steps.
  const std::vector<AxisId> two = {test::axis(0, 4), test::axis(5, 1)};
  expect_internal(run(band({0, 5}, {{0, 0, 1, 1}, {0}}, {2, 1}, {1, 2}), two, {0, 0}).error(),
                  index_error("cell count"));
  expect_internal(run(band({0, 1}, {{0, 0, 1, 1}, {0, 0, 0}}, {2, 1}, {1, 2}), two, {0, 0}).error(),
                  index_error("measure"));
  // Band 2 is one past the end for a count of 2, so adding up the band masses must fail and not
  // write outside the list.
  expect_internal(run(band({0}, {{0, 0, 2, 1}}, {2}, {1, 2}), templates, {0, 0}).error(), index_error("band mass"));
  // One value short: the axes and the variance pass, the tensor step fails.
  EXPECT_EQ(error_of(run(band({0}, {{0, 0, 1, 2}}, {3}, {1, 2}), templates, {0, 0, 0})),
            "shape mismatch: tensor data len 2 != product(shape) 3");
  // Here the values are complete and the support is one short; the text is the same because both
  // go through the same tensor check.
  EXPECT_EQ(error_of(run(band({0}, {{0, 0, 1, 2}}, {3}, {1, 2, 3}), templates, {0, 0})),
            "shape mismatch: tensor data len 2 != product(shape) 3");
}

// ---- repurify_bank on hand-made banks ----

BorderGrid grid_of(std::uint16_t n_bins) {
  BorderGrid g;
  // Two fewer borders than cells: n_bins = 5 gives 0.5, 1.5 and 2.5. Writing k + 2 < n_bins, not k
  // < n_bins - 2, keeps the test plain for 0 or 1 bins, where no border is added.
  for (std::uint16_t k = 0; k + 2 < n_bins; ++k) g.borders.push_back(static_cast<float>(k) + 0.5f);
  g.n_bins = n_bins;
  return g;
}

AxisId banded_axis(std::uint32_t raw, std::vector<std::uint32_t> band_of) {
  // The band count is the largest band plus one, so {0, 0, 1, 2} gives 3 cells. It is read before
  // the map is moved away on the next line, and the map must not be empty because the maximum is
  // dereferenced.
  AxisId a = test::axis(raw, *std::max_element(band_of.begin(), band_of.end()) + 1);
  a.band_of = std::move(band_of);
  return a;
}

// The feature set and the tensor extents both follow the order of the axes, so callers list axes
// by ascending raw. Values and support are flat with the last axis fastest, and each needs as many
// entries as the product of the axis cells.
EffectTable table_on(std::vector<AxisId> axes, std::vector<double> values, std::vector<double> support) {
  EffectTable t;
  std::vector<std::uint64_t> ext;
  // This loop has to run before the axes are moved into the table, since it reads raw and cells
  // from them.
  for (const AxisId& a : axes) {
    t.u.push_back(FeatureId{a.raw});
    ext.push_back(a.cells);
  }
  t.axes = std::move(axes);
  t.values = Tensor::from_values(ext, std::move(values)).value();
  t.support = Tensor::from_values(ext, std::move(support)).value();
  return t;
}

TableBank bank_of(std::vector<std::uint16_t> bins, std::vector<EffectTable> tables, double f0 = 0.0) {
  TableBank b;
  b.f0 = f0;
  for (const auto n : bins) b.merged_grids.push_back(grid_of(n));
  b.tables = std::move(tables);
  b.w = RefMeasure::product_marginals(1.0f);
  return b;
}

// f0 plus every table and factored effect at a tuple of merged cells.
double bank_value(const TableBank& bank, std::span<const std::uint32_t> x) {
  double s = bank.f0;
  for (const EffectTable& t : bank.tables) s += t.value_at_cells(x).value();
  for (const FactoredEffect& f : bank.factored) s += f.value_at_cells(x).value();
  return s;
}

template <class F>
void for_every_tuple(const TableBank& bank, F&& f) {
  // The tuple works like an odometer whose last raw feature turns fastest. For bins {3, 2} it
  // visits (0,0), (0,1), (1,0), and so on up to (2,1).
  std::vector<std::uint32_t> x(bank.merged_grids.size(), 0);
  for (;;) {
    f(std::span<const std::uint32_t>(x));
    std::size_t k = x.size();
    // A digit that reaches its bin count goes back to 0 and carries to the one on its left. The
    // post-decrement still runs when k is 0, so if all digits wrap, k ends at the largest size_t,
    // which the test below takes as the end of the walk.
    while (k-- > 0) {
      if (++x[k] < bank.merged_grids[k].n_bins) break;
      x[k] = 0;
    }
    if (k == static_cast<std::size_t>(-1)) return;
  }
}

void expect_same_function(const TableBank& a, const TableBank& b, double tol) {
  // The tuples come from the grids of a, so b must have the same merged cells. A failed
  // ASSERT_NEAR leaves just the lambda, so the walk goes on and reports the other tuples that
  // differ.
  for_every_tuple(a, [&](std::span<const std::uint32_t> x) { ASSERT_NEAR(bank_value(a, x), bank_value(b, x), tol); });
}

// Worst band-mass-weighted mean along any axis of any table.
double worst_mean(const TableBank& bank, const std::vector<std::vector<double>>& weights) {
  double worst = 0.0;
  for (const EffectTable& t : bank.tables) {
    const std::vector<double> v = t.values.to_dense().value();
    const std::vector<std::uint64_t> shape = widen_u32_to_u64(t.values.shape);
    for (std::size_t j = 0; j < t.axes.size(); ++j) {
      std::vector<std::uint32_t> map;
      if (t.axes[j].band_of) {
        map = *t.axes[j].band_of;
      } else {
        // An axis without a band map has one band per merged cell, so the identity map lets
        // band_mass treat both kinds of axis alike.
        for (std::uint32_t c = 0; c < t.axes[j].cells; ++c) map.push_back(c);
      }
      const std::vector<double> m = band_mass(weights[t.axes[j].raw], map, shape[j]).value();
      // The extents before axis j multiply to outer and those after it to inner, so cell c of the
      // axis lies at (o * shape[j] + c) * inner + i. In a 3 x 3 table with j = 0, outer is 1 and
      // inner is 3, and stepping c moves three entries.
      std::uint64_t outer = 1, inner = 1;
      for (std::size_t k = 0; k < j; ++k) outer *= shape[k];
      for (std::size_t k = j + 1; k < shape.size(); ++k) inner *= shape[k];
      for (std::uint64_t o = 0; o < outer; ++o)
        for (std::uint64_t i = 0; i < inner; ++i) {
          double s = 0.0;
          for (std::uint64_t c = 0; c < shape[j]; ++c) s += m[c] * v[(o * shape[j] + c) * inner + i];
          worst = std::max(worst, std::fabs(s));
        }
    }
  }
  return worst;
}

double support_sum(const EffectTable& t) {
  double s = 0.0;
  const std::vector<double> v = t.support.to_dense().value();
  for (const double x : v) s += x;
  return s;
}

TEST(RepurifyBank, RefusalsComeFirst) {
  TableBank factored = bank_of({3}, {});
  factored.factored.push_back(FactoredEffect{});
  EXPECT_EQ(error_of(repurify_bank(factored, RefMeasure::uniform())),
            "invalid input: repurify_bank needs an all-dense bank");
  // Even a bank whose other parts would fail first.
  factored.merged_grids[0].n_bins = 0;
  EXPECT_EQ(error_of(repurify_bank(factored, RefMeasure::joint())),
            "invalid input: repurify_bank needs an all-dense bank");

  // Two tables of one feature set: refused with the model check's text, the later one named first.
  const EffectTable a = table_on({test::axis(0, 3)}, {1, 2, 3}, {1, 1, 1});
  // The two tables differ in bands, values and support, so the refusal must depend on the feature
  // set alone and not on the tables being equal.
  const EffectTable b = table_on({banded_axis(0, {0, 1, 1})}, {5, 6}, {1, 2});
  const TableBank twice = bank_of({3}, {a, b});
  const std::string duplicate =
      "invalid input: table 1 FeatureSet([FeatureId(0)]) duplicates the feature set of table 0 "
      "FeatureSet([FeatureId(0)])";
  EXPECT_EQ(error_of(repurify_bank(twice, RefMeasure::uniform())), duplicate);
  EXPECT_EQ(error_of(check_unique_feature_sets(twice)), duplicate);
  // ... before any other check.
  EXPECT_EQ(error_of(repurify_bank(twice, RefMeasure::joint())), duplicate);
}

TEST(RepurifyBank, NoTablesKeepF0AndGridsUnderTheNewMeasure) {
  TableBank empty = bank_of({3, 5}, {}, 1.25);
  empty.joint_total_variance = 0.5;
  const auto out = repurify_bank(empty, RefMeasure::exposure_marginals(0.25f));
  ASSERT_TRUE(out.has_value()) << error_of(out);
  EXPECT_TRUE(out->tables.empty());
  EXPECT_TRUE(out->factored.empty());
  EXPECT_EQ(out->f0, 1.25);
  EXPECT_EQ(out->merged_grids, empty.merged_grids);
  EXPECT_EQ(out->w, RefMeasure::exposure_marginals(0.25f));
  // The joint variance is carried over here, unlike in band_axis, which clears it.
  EXPECT_EQ(out->joint_total_variance, 0.5);
}

TEST(RepurifyBank, PairWithoutMainsCreatesThemWithThePairsMarginalSupport) {
  // Raw 0 has 4 merged cells in 3 bands, raw 1 is unbanded with 3 cells.
  const EffectTable pair = table_on({banded_axis(0, {0, 0, 1, 2}), test::axis(1, 3)},
                                    {1, 2, 3, 4, 5, 6, 7, 8, 10}, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  const TableBank bank = bank_of({4, 3}, {pair}, 0.5);
  const TableBank before = bank;
  const auto out = repurify_bank(bank, RefMeasure::uniform());
  ASSERT_TRUE(out.has_value()) << error_of(out);
  // The input is taken by reference and must not be changed; the result is a separate bank.
  EXPECT_EQ(bank, before);
  ASSERT_EQ(out->tables.size(), 3u);
  EXPECT_EQ(out->tables[0].u, features({0}));
  // Feature sets are ordered element by element, so {0, 1} sorts between {0} and {1} and the two
  // created mains end up at positions 0 and 2.
  EXPECT_EQ(out->tables[1].u, features({0, 1}));
  EXPECT_EQ(out->tables[2].u, features({1}));
  const EffectTable& m0 = out->tables[0];
  const EffectTable& m1 = out->tables[2];
  EXPECT_EQ(m0.axes[0].band_of, pair.axes[0].band_of);
  EXPECT_EQ(m0.axes[0].cells, 3u);
  EXPECT_FALSE(m1.axes[0].band_of.has_value());  // the identity over all of raw 1's cells
  // The pair's support has the rows {1, 2, 3}, {4, 5, 6} and {7, 8, 9}. Row sums give 6, 15, 24
  // for raw 0 and column sums give 12, 15, 18 for raw 1, so the total stays 45 in all three
  // tables.
  EXPECT_EQ(std::get<Tensor::Dense>(m0.support.data).values, (std::vector<double>{6, 15, 24}));
  EXPECT_EQ(std::get<Tensor::Dense>(m1.support.data).values, (std::vector<double>{12, 15, 18}));
  EXPECT_EQ(out->tables[1].support, pair.support);
  // f0 takes the pair's mean under the uniform band masses (1/2, 1/4, 1/4) × (1/3 each).
  const double mean = (0.5 * (1 + 2 + 3) + 0.25 * (4 + 5 + 6) + 0.25 * (7 + 8 + 10)) / 3.0;
  EXPECT_NEAR(out->f0, 0.5 + mean, 1e-15);
  expect_same_function(*out, bank, 1e-14);
  const auto weights = normalised_axis_weights(*out, nullptr).value();
  EXPECT_LE(worst_mean(*out, weights), 1e-15);
  for (const EffectTable& t : out->tables) EXPECT_DOUBLE_EQ(support_sum(t), 45.0) << to_string(t.u);
}

TEST(RepurifyBank, CreatedTableWithoutASupportSourceNeedsMass) {
  // The pair's bands on raw 0 are not in first-appearance order, so the created
  // main's pieces renumber them and no input table carries its axis.
  const EffectTable pair = table_on({banded_axis(0, {1, 1, 0, 0}), test::axis(1, 2)}, {1, 2, 3, 5}, {1, 1, 1, 1});
  const TableBank bank = bank_of({4, 2}, {pair});
  EXPECT_EQ(error_of(repurify_bank(bank, RefMeasure::uniform())),
            "invalid input: recreated band support requires aligned rows and mass");
  // Mass is given per merged cell, not per band, which is why raw 0 has four entries although the
  // pair has two bands there.
  const Marginals mass = {{1, 1, 1, 1}, {2, 2}};
  for (const RefMeasure& m : {RefMeasure::uniform(), RefMeasure::product_marginals(1.0f)}) {
    const auto out = repurify_bank(bank, m, &mass);
    ASSERT_TRUE(out.has_value()) << error_of(out);
    const EffectTable& m0 = out->tables[0];
    EXPECT_EQ(m0.u, features({0}));
    // Pieces are numbered in the order in which the cells first meet them, so {1, 1, 0, 0} becomes
    // {0, 0, 1, 1}. The bands are the same sets of cells under swapped numbers.
    EXPECT_EQ(*m0.axes[0].band_of, (std::vector<std::uint32_t>{0, 0, 1, 1}));
    // Passing mass lifts the refusal, but it does not fill this support: the created main for raw
    // 0 stays at zero under both measures.
    EXPECT_EQ(std::get<Tensor::Dense>(m0.support.data).values, (std::vector<double>{0, 0}));
    // The other main is projected from the pair.
    EXPECT_EQ(std::get<Tensor::Dense>(out->tables[2].support.data).values, (std::vector<double>{2, 2}));
    expect_same_function(*out, bank, 1e-14);
  }
}

TEST(RepurifyBank, IdentityBandMapComesBackWithoutIt) {
  EffectTable main = table_on({banded_axis(0, {0, 1, 2})}, {1, 2, 4}, {1, 1, 2});
  EffectTable perm = table_on({banded_axis(1, {1, 0})}, {1, -1}, {3, 1});
  const TableBank bank = bank_of({3, 2}, {main, perm});
  const auto out = repurify_bank(bank, RefMeasure::uniform());
  ASSERT_TRUE(out.has_value()) << error_of(out);
  // The map {0, 1, 2} covers all three cells one to one, so it says nothing and is dropped. {1, 0}
  // also has one cell per band but reorders them, so it must stay for the values to be read
  // correctly.
  EXPECT_FALSE(out->tables[0].axes[0].band_of.has_value());
  EXPECT_EQ(out->tables[1].axes[0].band_of, perm.axes[0].band_of);
  expect_same_function(*out, bank, 1e-15);
}

TEST(RepurifyBank, CoarserInputTableIsRegriddedWithItsSupport) {
  // {0} is coarser on raw 0 than the pair: it is regridded, and so is its support.
  const EffectTable main = table_on({banded_axis(0, {0, 0, 0, 1})}, {1.0, -2.0}, {6.0, 4.0});
  const EffectTable pair = table_on({banded_axis(0, {0, 0, 1, 1}), test::axis(1, 2)}, {1, 3, -2, 6}, {1, 2, 3, 4});
  const TableBank bank = bank_of({4, 2}, {main, pair});
  const auto out = repurify_bank(bank, RefMeasure::uniform());
  ASSERT_TRUE(out.has_value()) << error_of(out);
  const EffectTable& m0 = out->tables[0];
  // The main splits raw 0 before cell 3 and the pair splits it before cell 2. Using both cuts
  // gives the pieces {0, 1}, {2} and {3}, on which either table can be written without losing
  // anything.
  EXPECT_EQ(*m0.axes[0].band_of, (std::vector<std::uint32_t>{0, 0, 1, 2}));
  // Each new piece takes the support of the recorded band that holds it.
  EXPECT_EQ(std::get<Tensor::Dense>(m0.support.data).values, (std::vector<double>{6, 6, 4}));
  // Regridding repeats values over finer pieces and centring moves means between tables, so the
  // sum over all tables must stay the same at each tuple of cells.
  expect_same_function(*out, bank, 1e-14);
}

TEST(BandAxis, FirstCellsValueAndSummedSupport) {
  const EffectTable pair = table_on({test::axis(0, 4), test::axis(1, 2)}, {1, 2, 3, 4, 5, 6, 7, 8},
                                    {1, 1, 2, 2, 3, 3, 4, 4});
  const EffectTable main = table_on({test::axis(1, 2)}, {0.5, -0.5}, {10, 10});
  TableBank bank = bank_of({4, 2}, {pair, main});
  bank.joint_total_variance = 1.0;
  // Band 2 joins cells 1 and 3, which are not neighbours. Its values are 3, 4 from cell 1, the
  // first in the band, while its support adds both cells: 2 + 4 = 6 in each column.
  const std::vector<std::uint32_t> band_of = {0, 2, 1, 2};
  const TableBank out = band_axis(bank, 0, band_of).value();
  const EffectTable& t = out.tables[0];
  EXPECT_EQ(t.axes[0].cells, 3u);
  EXPECT_EQ(t.axes[0].band_of, band_of);
  EXPECT_EQ(std::get<Tensor::Dense>(t.values.data).values, (std::vector<double>{1, 2, 5, 6, 3, 4}));
  EXPECT_EQ(std::get<Tensor::Dense>(t.support.data).values, (std::vector<double>{1, 1, 3, 3, 6, 6}));
  // A table without raw 0 is passed through as it was.
  EXPECT_EQ(out.tables[1], main);
  // Merging cells changes the function, so a variance stored for the old one no longer applies.
  EXPECT_FALSE(out.joint_total_variance.has_value());
  EXPECT_EQ(error_of(band_axis(out, 0, band_of)), "invalid input: raw feature 0 is already banded");
  EXPECT_EQ(error_of(band_axis(bank, 0, std::vector<std::uint32_t>{0, 1})),
            "shape mismatch: band map has 2 cells, raw feature 0 has 4");
  // The marginals of the unbanded bank come from its shortest tables.
  EXPECT_EQ(support_marginals(bank).value(), (std::optional<Marginals>(Marginals{{2, 4, 6, 8}, {10, 10}})));
  // After banding, raw 0's mass per merged cell can no longer be read from a table. That is
  // reported as an empty optional inside a successful result, not as an error.
  EXPECT_FALSE(support_marginals(out).value().has_value());
}

// ---- repurify_bank on explained, then banded, banks ----

const vostrel::test::Explained& explained_dense() {
  // The model is fitted and explained once, on the first call, and the tests share the result. It
  // is const, so each test has to copy the bank before changing it.
  static const vostrel::test::Explained e =
      vostrel::test::explained(1500, 4, 30, 3, 17, RefMeasure::product_marginals(1.0f));
  return e;
}

// The explained bank's dense tables, every table on raw 0 banded by pairs of
// merged cells, raw 2 by thirds in reverse order; the missing cell keeps a
// band of its own.
TableBank banded_bank() {
  const vostrel::test::Explained& e = explained_dense();
  TableBank dense = e.bank;
  // repurify_bank refuses factored effects, so they are dropped here. The banded bank therefore
  // stands for its own function, and tests compare against it and not against the explained bank.
  dense.factored.clear();
  const std::uint32_t n0 = e.bank.merged_grids[0].n_bins;
  const std::uint32_t n2 = e.bank.merged_grids[2].n_bins;
  // Both maps start at zero and the loops begin at cell 1, which is what leaves band 0 to cell 0
  // alone.
  std::vector<std::uint32_t> pairs(n0), thirds(n2);
  for (std::uint32_t c = 1; c < n0; ++c) pairs[c] = 1 + (c - 1) / 2;
  // For n2 = 7, cells 1 and 2 get band 3, cells 3 and 4 band 2, and cells 5 and 6 band 1. The
  // quotient is at most 2 because c - 1 is below n2 - 1, so the result never falls to 0 and mixes
  // with the missing cell.
  for (std::uint32_t c = 1; c < n2; ++c) thirds[c] = 3 - (3 * (c - 1)) / (n2 - 1);
  TableBank b = band_axis(dense, 0, pairs).value();
  return band_axis(b, 2, thirds).value();
}

// The training rows' cell mass per raw feature.
Marginals row_marginals(const TableModel& model, const BinnedMatrix& design) {
  const auto rows = model.cell_indices(design).value();  // one merged cell per raw feature per row
  Marginals mass;
  // Each row adds 1 to one cell of each raw feature, so every marginal sums to the number of rows.
  for (const BorderGrid& g : model.bank.merged_grids) mass.emplace_back(g.n_bins, 0.0);
  for (const auto& row : rows)
    for (std::size_t r = 0; r < mass.size(); ++r) mass[r][row[r]] += 1.0;
  return mass;
}

TEST(RepurifyBank, BandedExplainedBankKeepsItsFunctionAndIsCentred) {
  const vostrel::test::Explained& e = explained_dense();
  const TableBank banded = banded_bank();
  const double n_rows = static_cast<double>(e.fit.data.design.n_rows);
  const Marginals mass = row_marginals(build_table_model(e.fit.model, banded), e.fit.data.design);
  // Without mass a banded raw feature's marginal cannot be read off the supports.
  EXPECT_EQ(error_of(repurify_bank(banded, RefMeasure::product_marginals(1.0f))),
            "invalid input: stored support cannot recover this marginal; supply aligned rows and mass for recentering");
  for (const RefMeasure& m : {RefMeasure::uniform(), RefMeasure::product_marginals(1.0f),
                              RefMeasure::exposure_marginals(0.5f)}) {
    // Uniform weights follow from the cells alone, so that measure runs without mass; the other
    // two need the marginals of the banded features.
    const Marginals* given = m == RefMeasure::uniform() ? nullptr : &mass;
    const auto run = [&](std::size_t width) {
      return vostrel::test::at_width(width, [&] { return repurify_bank(banded, m, given); });
    };
    const auto out = run(1);
    ASSERT_TRUE(out.has_value()) << error_of(out);
    // The comparison is exact, not within a tolerance: the result at widths 2 and 8 must equal the
    // one at width 1, so no sum may depend on how the work is split.
    for (std::size_t width : {2u, 8u}) EXPECT_EQ(run(width).value(), *out) << width;
    EXPECT_EQ(out->w, m);
    // Rounding grows with the size of the values, so the tolerances use the largest absolute table
    // value, but never less than 1, which keeps them usable for very small effects.
    double scale = 1.0;
    for (const EffectTable& t : banded.tables) {
      const std::vector<double> v = t.values.to_dense().value();
      for (const double x : v) scale = std::max(scale, std::fabs(x));
    }
    expect_same_function(*out, banded, 1e-12 * scale);
    const auto weights = normalised_axis_weights(*out, given).value();
    EXPECT_LE(worst_mean(*out, weights), 1e-12 * scale);
    // Strictly increasing feature sets show both the sorted order and that no set appears twice.
    for (std::size_t i = 1; i < out->tables.size(); ++i) EXPECT_LT(out->tables[i - 1].u, out->tables[i].u);
    for (const EffectTable& t : out->tables) {
      EXPECT_TRUE(t.values.is_dense());
      EXPECT_TRUE(t.support.is_dense());
      // The training rows fall into exactly one cell of each table, so each support has to add up
      // to the row count.
      EXPECT_NEAR(support_sum(t), n_rows, 1e-9 * n_rows) << to_string(t.u);
    }
  }
}

// The bank with every tensor stored sparse and an error band on every table.
TableBank sparse_with_bands(TableBank bank) {
  for (EffectTable& t : bank.tables) {
    for (Tensor* tensor : {&t.values, &t.support}) {
      Tensor::Sparse sparse;
      const std::vector<double> v = tensor->to_dense().value();
      // Entries are stored by flat position in ascending order and zeros are left out. The shape
      // is not touched, so to_dense can rebuild the same tensor.
      for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] != 0.0) sparse.entries.push_back(SparseEntry{i, v[i]});
      tensor->data = std::move(sparse);
    }
    // The error band is copied after the conversion, so it is sparse too. The loop above holds
    // pointers into t, which is why t is taken by reference.
    t.se_band = SeBand{t.values};
  }
  return bank;
}

TEST(RepurifyBank, PurifiedBankComesBackUnchangedDenseAndWithoutErrorBands) {
  const RefMeasure uniform = RefMeasure::uniform();
  const TableBank once = repurify_bank(banded_bank(), uniform).value();
  const TableBank sparse = sparse_with_bands(once);
  const auto twice = repurify_bank(sparse, uniform);
  ASSERT_TRUE(twice.has_value()) << error_of(twice);
  ASSERT_EQ(twice->tables.size(), once.tables.size());
  // The bank is already centred, so a second pass should find means of about zero and move almost
  // nothing. Values, f0 and variance get a small tolerance for rounding, while axes and supports
  // must match exactly.
  EXPECT_NEAR(twice->f0, once.f0, 1e-13);
  for (std::size_t i = 0; i < once.tables.size(); ++i) {
    const EffectTable& a = once.tables[i];
    const EffectTable& b = twice->tables[i];
    EXPECT_EQ(b.u, a.u);
    EXPECT_EQ(b.axes, a.axes);
    EXPECT_TRUE(b.values.is_dense());
    EXPECT_FALSE(b.se_band.has_value());
    EXPECT_EQ(b.support, a.support);
    const auto& va = std::get<Tensor::Dense>(a.values.data).values;
    const auto& vb = std::get<Tensor::Dense>(b.values.data).values;
    ASSERT_EQ(va.size(), vb.size());
    for (std::size_t c = 0; c < va.size(); ++c) EXPECT_NEAR(vb[c], va[c], 1e-13) << to_string(a.u);
    EXPECT_NEAR(b.variance, a.variance, 1e-12);
  }
}

TEST(RecomputeUnder, BandedBankIsHandedToRepurifyBank) {
  const vostrel::test::Explained& e = explained_dense();
  const TableBank banded = banded_bank();
  Marginals mass;
  for (std::size_t r = 0; r < banded.merged_grids.size(); ++r) {
    mass.emplace_back(banded.merged_grids[r].n_bins);
    // The formula gives uneven masses from 1 to 5, for raw 0 the sequence 1, 3, 5, 2, 4. No cell
    // is empty, and the unevenness makes the product measure differ from the uniform one.
    for (std::size_t c = 0; c < mass[r].size(); ++c) mass[r][c] = 1.0 + static_cast<double>((c * 7 + r) % 5);
  }
  // The same bank built in memory and read back from a tables document.
  const TableModel model = build_table_model(e.fit.model, banded);
  ASSERT_EQ(error_of(model.validate()), "ok");
  const std::string doc = encode_tables_json(model).value();
  const auto loaded = decode_tables_json(doc);
  ASSERT_TRUE(loaded.has_value()) << error_of(loaded);
  for (const TableBank* bank : {&banded, &loaded->bank}) {
    for (const RefMeasure& m : {RefMeasure::uniform(), RefMeasure::product_marginals(2.0f)}) {
      const auto with_mass = recompute_under(*bank, m, &mass);
      ASSERT_TRUE(with_mass.has_value()) << error_of(with_mass);
      EXPECT_EQ(*with_mass, repurify_bank(*bank, m, &mass).value());
      // Without mass: the same result, or under ProductMarginals the same refusal.
      const auto without = recompute_under(*bank, m);
      const auto direct = repurify_bank(*bank, m);
      EXPECT_EQ(error_of(without), error_of(direct));
      // The error texts were compared above; the tables can be compared only when both calls
      // succeeded, which product marginals without mass do not.
      if (without && direct) {
        EXPECT_EQ(*without, *direct);
      }
    }
    TableBank with_factored = *bank;
    // An empty factored effect is enough, since its presence alone triggers the refusal, and the
    // same text shows that recompute_under passes the error on.
    with_factored.factored.push_back(FactoredEffect{});
    EXPECT_EQ(error_of(recompute_under(with_factored, RefMeasure::uniform())),
              "invalid input: repurify_bank needs an all-dense bank");
  }
  const TableBank from_doc = recompute_under(loaded->bank, RefMeasure::uniform()).value();
  expect_same_function(from_doc, recompute_under(banded, RefMeasure::uniform()).value(), 1e-9);

  // Re-centred on the training rows, every support holds the rows' mass.
  const std::size_t n = e.fit.data.design.n_rows;
  std::vector<float> row_mass(n);
  double total = 0.0;
  // Row masses cycle through 0.25, 0.5, 0.75 and 1. The inner assignment fills the list while the
  // sum builds up in double, and quarters are exact in float, so the total carries no rounding
  // from the conversion.
  for (std::size_t i = 0; i < n; ++i) total += (row_mass[i] = 0.25f * static_cast<float>(1 + i % 4));
  const auto recentred = model.recentred_bank(e.fit.data.design, row_mass, RefMeasure::product_marginals(1.0f));
  ASSERT_TRUE(recentred.has_value()) << error_of(recentred);
  // Without this check the loop would also pass if recentring had expanded all bands back to
  // merged cells.
  bool any_banded = false;
  for (const EffectTable& t : recentred->tables) {
    EXPECT_NEAR(support_sum(t), total, 1e-9 * total) << to_string(t.u);
    for (const AxisId& a : t.axes) any_banded = any_banded || a.band_of.has_value();
  }
  EXPECT_TRUE(any_banded);
  expect_same_function(*recentred, banded, 1e-9);
}

}  // namespace
}  // namespace vostrel::banding
