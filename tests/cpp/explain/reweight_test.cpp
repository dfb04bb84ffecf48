// Support projection, purification of correction tables and the axis weights
// of a bank under another measure.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "explain/phases_fixture.hpp"
#include "explain/reweight.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// Turns a result into text, "ok" on success and the error message otherwise, so two calls can be
// compared with one string check and a failed assertion prints its reason.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("ok") : to_string(r.error());
}

// A table over the given (raw, cells) axes whose support at flat index i is
// 1 + i plus `tag`, so the chosen source is visible in the result.
EffectTable mass_table(std::vector<std::pair<std::uint32_t, std::uint32_t>> axes, double tag = 0.0) {
  // The i-th pair gives feature, axis and extent i together, which keeps the feature set, the axes
  // and both tensor shapes in step. Values stay zero because these tests read only the support.
  EffectTable t;
  std::vector<std::uint64_t> extents;
  for (auto [raw, cells] : axes) {
    t.u.push_back(FeatureId{raw});
    t.axes.push_back(test::plain_axis(raw, cells));
    extents.push_back(cells);
  }
  t.values = Tensor::zeros(extents).value();
  t.support = Tensor::zeros(extents).value();
  // Tensor::zeros has to give dense storage here: std::get throws if the variant holds the sparse
  // alternative.
  auto& v = std::get<Tensor::Dense>(t.support.data).values;
  // Flat indices are row-major with the last axis fastest. Axes {1,3} and {3,2} hold 1..6 at tag
  // 0, and cell (2, 1) sits at 2 * 2 + 1 = 5 with support 6.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1.0 + static_cast<double>(i) + tag;
  return t;
}

std::vector<double> dense_of(const Tensor& t) { return t.to_dense().value(); }

TEST(ProjectSupport, ShortestContainingTableFirstAmongEquals) {
  const AxisId target = test::plain_axis(3, 2);
  // The tags tell the candidates apart. The {3} table gives 1 and 2, while {1,3} would give 309
  // and 312 and {3,5} would give 403 and 407. It stands second in the list, so picking the first
  // table that contains raw 3 would fail.
  const std::vector<EffectTable> three = {mass_table({{1, 3}, {3, 2}}, 100.0), mass_table({{3, 2}}, 0.0),
                                          mass_table({{3, 2}, {5, 2}}, 200.0)};
  auto r = project_support(three, std::span<const AxisId>(&target, 1));
  ASSERT_TRUE(r.has_value()) << error_of(r);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(dense_of(**r), (std::vector<double>{1.0, 2.0}));  // the {3} table itself

  // {1,3} and {3,5} have one length: {1,3} comes first; its support (3 x 2,
  // 101..106 row-major) summed over raw 1.
  const std::vector<EffectTable> pairs = {three[0], three[2]};
  r = project_support(pairs, std::span<const AxisId>(&target, 1));
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(dense_of(**r), (std::vector<double>{101.0 + 103.0 + 105.0, 102.0 + 104.0 + 106.0}));
}

// A table that cannot serve the targets is not an error: the call succeeds and holds an empty
// optional. Callers therefore check two levels, the result and then the optional.
TEST(ProjectSupport, AbsentUnlessEveryTargetMatches) {
  const std::vector<EffectTable> tables = {mass_table({{1, 3}, {3, 2}})};
  AxisId banded = test::plain_axis(3, 2);
  // Three merged cells fall into two bands, so the axis still has 2 cells like the stored one, and
  // only the band map can tell them apart.
  banded.band_of = std::vector<std::uint32_t>{0, 1, 1};
  AxisId other_cells = test::plain_axis(3, 4);
  AxisId other_borders = test::plain_axis(3, 2);
  other_borders.borders = {9.0f};  // borders are not compared
  const std::vector<std::pair<const char*, std::vector<AxisId>>> cases = {
      {"band map", {banded}},
      {"cells", {other_cells}},
      {"one of two", {test::plain_axis(1, 3), test::plain_axis(7, 2)}},
  };
  for (const auto& [name, targets] : cases) {
    auto r = project_support(tables, targets);
    ASSERT_TRUE(r.has_value()) << name << " " << error_of(r);
    EXPECT_FALSE(r->has_value()) << name;
  }
  EXPECT_TRUE(project_support(tables, std::vector<AxisId>{other_borders}).value().has_value());
  // With no tables there is nothing to sum, so even an empty target list gives an absent result
  // and not a scalar zero.
  EXPECT_FALSE(project_support({}, std::vector<AxisId>{}).value().has_value());
}

// The output axes follow the order of the targets, not of the table. Support 1..6 over 3 x 2 is
// read as rows (1,2), (3,4), (5,6); asked for as raw 3 then raw 1 it becomes 2 x 3 with rows
// (1,3,5) and (2,4,6).
TEST(ProjectSupport, TargetOrderTransposesAndNoTargetsSumAll) {
  const std::vector<EffectTable> tables = {mass_table({{1, 3}, {3, 2}})};
  const auto same = project_support(tables, std::vector<AxisId>{test::plain_axis(1, 3), test::plain_axis(3, 2)});
  const auto swapped = project_support(tables, std::vector<AxisId>{test::plain_axis(3, 2), test::plain_axis(1, 3)});
  EXPECT_EQ(dense_of(**same), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ((*swapped)->shape, (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(dense_of(**swapped), (std::vector<double>{1, 3, 5, 2, 4, 6}));
  const auto all = project_support(tables, std::vector<AxisId>{}).value();
  ASSERT_TRUE(all.has_value());
  // Summing out both axes leaves a rank 0 tensor, which still holds one value: 1 + 2 + 3 + 4 + 5 +
  // 6 = 21.
  EXPECT_TRUE(all->shape.empty());
  EXPECT_EQ(dense_of(*all), (std::vector<double>{21.0}));
}

TEST(ProjectSupport, SparseSupportsReadOnlyTheirEntries) {
  // 2^20 x 2^20 cells, three entries: nothing of the cell count is walked.
  EffectTable t;
  t.u = test::support_of({0, 1});
  t.axes = {test::plain_axis(0, 1u << 20), test::plain_axis(1, 1u << 20)};
  // A dense tensor of this shape would need 2^40 doubles, or 8 TiB, so a projection that expanded
  // the support could not finish here.
  const std::vector<std::uint64_t> ext = {1u << 20, 1u << 20};
  t.values = Tensor::sparse_zeros(ext).value();
  t.support = Tensor::sparse_zeros(ext).value();
  // A flat key is raw 0 times 2^20 plus raw 1, so the entries are cells (0,5), (1,5) and (7,9).
  // Summing over raw 0 merges the first two into 2 + 3 = 5 at cell 5 and leaves 4 at cell 9.
  std::get<Tensor::Sparse>(t.support.data).entries = {{5, 2.0}, {(1ull << 20) + 5, 3.0}, {(7ull << 20) + 9, 4.0}};
  const auto r = project_support(std::vector<EffectTable>{t}, std::vector<AxisId>{test::plain_axis(1, 1u << 20)});
  ASSERT_TRUE(r.has_value() && r->has_value()) << error_of(r);
  EXPECT_EQ((*r)->get_flat(5), 5.0);
  EXPECT_EQ((*r)->get_flat(9), 4.0);
  EXPECT_EQ((*r)->get_flat(0), 0.0);
}

// Purifying a correction over {0,1} can leave parts on {0}, {1} and {0,1}, and its constant moves
// to f0. The test checks the resulting feature sets, then that the split kept the total at each
// tuple, then that f0 is the mean under the measure.
TEST(PurifyBankUnderMeasure, CorrectionsBecomePurifiedTablesWithTheirMeansInF0) {
  const test::Fitted f = test::fitted(1500, 3, 20, 3, 8, 7);
  const MergedGrids grids = merge_model_grids(f.model).value();
  std::mt19937_64 gen(5);
  const std::vector<CorrectionTable> corr = {test::merged_correction(f.model, grids, {0, 1}, gen),
                                             test::merged_correction(f.model, grids, {2}, gen)};
  const RefMeasure measure = RefMeasure::product_marginals(1.0f);
  const auto bank = purify_bank_under_measure(f.model, f.data.design, measure, std::nullopt, corr);
  ASSERT_TRUE(bank.has_value()) << error_of(bank);
  std::vector<FeatureSet> supports;
  for (const EffectTable& t : bank->tables) supports.push_back(t.u);
  EXPECT_EQ(supports, (std::vector<FeatureSet>{test::support_of({0}), test::support_of({0, 1}),
                                               test::support_of({1}), test::support_of({2})}));
  EXPECT_TRUE(bank->factored.empty());
  for (const EffectTable& t : bank->tables) {
    // Purification leaves the supports at zero, so these tables carry no mass that marginals could
    // be read from.
    const std::vector<double> support = dense_of(t.support);
    for (double v : support) EXPECT_EQ(v, 0.0);
  }
  // Every tuple is the corrections' sum; f0 is their weighted mean.
  const AxisWeights w = build_weights(f.data.design, grids, measure, std::nullopt).value();
  // Under a product measure a tuple's weight is the product of its three axis weights, so this
  // loop adds up the mean of the corrections by brute force, independently of the purification.
  double mean = 0.0;
  test::for_every_tuple(grids, [&](std::span<const std::uint32_t> x) {
    // The correction values are row-major: the cell of raw 0 is scaled by the extent of raw 1.
    const double c01 = corr[0].values[x[0] * corr[0].shape[1] + x[1]];
    const double c2 = corr[1].values[x[2]];
    ASSERT_NEAR(test::bank_at(*bank, x), c01 + c2, 1e-12);
    mean += w.weights[0][x[0]] * w.weights[1][x[1]] * w.weights[2][x[2]] * (c01 + c2);
  });
  EXPECT_NEAR(bank->f0, mean, 1e-12);

  // Joint is refused by the weights, after the fold: a broken correction fails first.
  EXPECT_EQ(error_of(purify_bank_under_measure(f.model, f.data.design, RefMeasure::joint(), std::nullopt, corr)),
            error_of(build_weights(f.data.design, grids, RefMeasure::joint(), std::nullopt)));
  std::vector<CorrectionTable> broken = corr;
  // One value fewer than the shape asks for makes the fold fail.
  broken[0].values.pop_back();
  // The fold gets its own copy, so the bank call further down sees the same broken list whatever
  // the fold does with its argument.
  std::vector<CorrectionTable> broken_copy = broken;
  RawTables raw;
  const std::string fold_error = error_of(fold_correction_tables(f.model.provenance, grids, broken_copy, raw));
  ASSERT_NE(fold_error, "ok");
  // Both the measure and the correction are bad in this call. Getting the fold's message back
  // shows which of the two checks runs first.
  EXPECT_EQ(error_of(purify_bank_under_measure(f.model, f.data.design, RefMeasure::joint(), std::nullopt, broken)),
            fold_error);
}

// The three grids have 3, 4 and 2 cells, two more than their borders. The only table spans raw 0
// and 1 with support 1..12, so raw 2 has a grid but no stored mass.
TableBank two_feature_bank() {
  TableBank bank;
  bank.merged_grids = {test::grid({0.5f}), test::grid({0.5f, 1.5f}), test::grid({})};
  EffectTable t = mass_table({{0, 3}, {1, 4}});
  bank.tables.push_back(t);
  return bank;
}

TEST(RecomputeWeights, UniformNeverReadsMarginals) {
  const TableBank bank = two_feature_bank();
  const Marginals wrong = {{1.0}};
  // The null pointer needs the cast because a braced list must deduce one element type. The other
  // pointer leads to a list that is wrong in both count and length, which would be refused if it
  // were looked at.
  for (const Marginals* m : {static_cast<const Marginals*>(nullptr), &wrong}) {
    const auto w = recompute_weights(bank, RefMeasure::uniform(), m);
    ASSERT_TRUE(w.has_value()) << error_of(w);
    EXPECT_EQ(w->weights[0], std::vector<double>(3, 1.0 / 3.0));
    EXPECT_EQ(w->weights[1], std::vector<double>(4, 0.25));
    EXPECT_EQ(w->weights[2], std::vector<double>(2, 0.5));
  }
}

TEST(RecomputeWeights, ErrorsInOrder) {
  const RefMeasure pm = RefMeasure::product_marginals(1.0f);
  TableBank zero = two_feature_bank();
  zero.merged_grids[1].n_bins = 0;
  TableBank lost = two_feature_bank();
  lost.factored.push_back(FactoredEffect{});
  // This effect is the only difference from the plain bank, whose stored supports do give weights
  // in the next test. It names raw 2, which no table covers, so that marginal can no longer be
  // taken as absent and cannot be read from a support either.
  lost.factored.back().u = test::support_of({0, 2, 5});
  const Marginals short_list = {{1, 1, 1}};
  // Raw 0 has the right 3 cells and raw 1 has 2 instead of 4. Raw 2 is missing as well, but the
  // length error of raw 1 is the one reported.
  const Marginals bad_len = {{1, 1, 1}, {1, 1}};
  struct Case {
    const char* name;
    const TableBank* bank;
    RefMeasure measure;
    const Marginals* m;
    std::string want;
  };
  const TableBank plain = two_feature_bank();
  const std::vector<Case> cases = {
      {"joint", &plain, RefMeasure::joint(), nullptr, error_of(validate_ref_measure(RefMeasure::joint()))},
      {"n_bins 0", &zero, pm, nullptr, "invalid input: bank merged grid 1 has n_bins=0"},
      {"short list", &plain, pm, &short_list, "shape mismatch: no marginal for raw feature 1"},
      {"length", &plain, pm, &bad_len, "shape mismatch: raw feature 1 marginal has 2 cells, grid 4"},
      {"unrecoverable", &lost, pm, nullptr,
       "invalid input: stored support cannot recover this marginal; supply aligned rows and mass for recentering"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(recompute_weights(*c.bank, c.measure, c.m)), c.want) << c.name;
}

TEST(RecomputeWeights, MarginalsFromSuppliedListOrStoredSupports) {
  const TableBank bank = two_feature_bank();
  // Stored: raw 0 mass {1+2+3+4, 5+..+8, 9+..+12}; raw 2 is in no feature set: all-zero, so uniform.
  const auto w = recompute_weights(bank, RefMeasure::product_marginals(2.0f));
  ASSERT_TRUE(w.has_value()) << error_of(w);
  const std::vector<double> m0 = {10, 26, 42};
  for (std::size_t c = 0; c < 3; ++c) {
    // The masses sum to 78, and a cell gets 2 * share + 1/3. These add up to 2 + 1 = 3, the
    // divisor below. Cell 0 gives 2 * 10/78 + 1/3 = 0.590, so its weight is about 0.197.
    const double u = 2.0 * m0[c] / 78.0 + 1.0 / 3.0;
    EXPECT_NEAR(w->weights[0][c], u / 3.0, 1e-15);
  }
  EXPECT_EQ(w->weights[2], (std::vector<double>{0.5, 0.5}));
  // Supplied all-zero marginals give uniform weights; exposure floors a zero cell.
  const Marginals zeros = {{0, 0, 0}, {0, 0, 0, 0}, {0, 0}};
  const auto z = recompute_weights(bank, RefMeasure::product_marginals(1.0f), &zeros).value();
  EXPECT_EQ(z.weights[1], std::vector<double>(4, 0.25));
  const Marginals some = {{0, 1, 3}, {1, 1, 1, 1}, {1, 0}};
  const auto e = recompute_weights(bank, RefMeasure::exposure_marginals(0.5f), &some).value();
  // The shares of {0, 1, 3} are 0, 0.25 and 0.75, and each gets 0.5/3 added, so s is 1.5. The cell
  // without mass ends at about 0.111 and the last one at about 0.611, instead of 0 and 0.75.
  const double s = (0.0 + 0.5 / 3) + (0.25 + 0.5 / 3) + (0.75 + 0.5 / 3);
  EXPECT_NEAR(e.weights[0][0], (0.5 / 3) / s, 1e-15);
  EXPECT_NEAR(e.weights[0][2], (0.75 + 0.5 / 3) / s, 1e-15);
}

// On a bank whose supports were filled from the serve rows, the stored
// marginals give the weights the rows gave.
TEST(RecomputeWeights, FittedBankSupportsRecoverTheRowWeights) {
  const test::Fitted f = test::fitted(2000, 4, 30, 3, 10, 19);
  for (const RefMeasure measure : {RefMeasure::product_marginals(1.0f), RefMeasure::exposure_marginals(0.25f)}) {
    const auto p = test::run_phases(f.model, f.data.design, measure, test::policy_of(OverflowPolicy::Mode::Error));
    ASSERT_TRUE(p.has_value()) << error_of(p);
    // No marginal list is passed, so the masses have to come from the supports stored in the bank.
    const auto w = recompute_weights(p->bank, measure);
    ASSERT_TRUE(w.has_value()) << error_of(w);
    ASSERT_EQ(w->weights.size(), p->weights.weights.size());
    for (std::size_t r = 0; r < w->weights.size(); ++r) {
      ASSERT_EQ(w->weights[r].size(), p->weights.weights[r].size());
      // The sizes were asserted equal above, which keeps both lookups in range. The tolerance
      // allows for rounding, since the two sides reach their masses by different sums.
      for (std::size_t c = 0; c < w->weights[r].size(); ++c)
        EXPECT_NEAR(w->weights[r][c], p->weights.weights[r][c], 1e-12) << r << " " << c;
    }
  }
}

}  // namespace
}  // namespace vostrel
