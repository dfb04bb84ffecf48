// The bags of an outer-bag soup, on real bagged fits: refusals in their order,
// the bag mean reproducing the soup's bank, the bag noise, keep-set
// restriction, out-of-bag group sums and bit-identity across pool widths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/boost/fit.hpp"
#include "explain/bank_scoring.hpp"
#include "explain/driver.hpp"
#include "explain/merged_grid.hpp"
#include "parallel/parallel.hpp"
#include "prune/bags.hpp"
#include "support/fit_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// The training data shared by the tests, made on the first call and kept for the whole process.
// The refusal texts below spell out its 1200 rows, so another row count means changing those texts
// too.
const test::Data& data() {
  static const test::Data d = test::make_data(1200, 4, 20261216);
  return d;
}

// A fitted model together with the per-bag state the fit hands back beside it. Queries take the
// bag state by pointer, so a Soup has to outlive the queries made from it.
struct Soup {
  Model model;
  OuterBagState bags;
};

// Fits a soup of `n_bags` outer bags and moves the model and the three parts of the bag state out
// of the fit result. `cell_refit` switches more than the correction: tree count, loss and target
// change with it, so the corrected soup cannot be compared with soup4(). The test that needs an
// uncorrected twin strips the correction from a copy instead.
Soup fit_soup(std::uint16_t n_bags, bool cell_refit = false) {
  const test::Data& d = data();
  BoostConfig c;
  c.n_trees = cell_refit ? 5 : 25;  // a short fit leaves a residual to correct
  c.learning_rate = 0.2f;
  c.pipeline.ensemble = EnsembleMode::outer(OuterBag{n_bags, 0.7f, std::nullopt});
  if (cell_refit) c.pipeline.ensemble.outer_bag.cell_refit = CellRefit{1.0, 2.0};
  // The corrected soup is a squared-error fit, whose out-of-bag residual the
  // cell refit reliably picks up.
  FitInputs in = test::inputs_for(cell_refit ? SingleOutputLoss::SquaredError : SingleOutputLoss::Poisson, 11);
  in.interaction.max_depth = 3;
  auto fit = fit_ensemble(c, d.design, cell_refit ? d.y : d.yp, in, {});
  EXPECT_TRUE(fit.has_value()) << to_string(fit.error());
  Soup s;
  s.model = std::move(fit->model);
  s.bags.partition = std::move(fit->bag_partition);
  s.bags.intercepts = std::move(fit->bag_intercepts);
  s.bags.membership = std::move(fit->bag_membership);
  return s;
}

// The four-bag soup is fitted once and shared by the tests. It is const, so a test that needs
// damaged bag state changes a copy of `bags` and leaves the other tests their fixture.
const Soup& soup4() {
  static const Soup s = fit_soup(4);
  return s;
}

// The bag state is an argument of its own rather than always `s.bags`, which lets a test pair the
// same model with no state at all or with an altered copy.
BagQuery inputs_of(const Soup& s, const OuterBagState* bags) {
  return BagQuery{s.model, bags, data().design, RefMeasure::product_marginals(1.0f), std::nullopt};
}

// The identity selection 0, 1, ..., n - 1, so that position r of a result is also row r of the
// design.
std::vector<std::uint32_t> every_row() {
  std::vector<std::uint32_t> rows(data().design.n_rows);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint32_t>(i);
  return rows;
}

// Scores a bank directly on every row of the fixture design, as the reference for what the bag
// operations return. `m` has to be the model the bank was built from, since its categorical
// encoders are handed to the scorer.
std::vector<double> bank_scores(const TableBank& bank, const Model& m) {
  std::vector<double> out(data().design.n_rows, 0.0);
  EXPECT_TRUE(score_bank_into(bank, m.schema.cat_encoders.encoders, data().design, out).has_value());
  return out;
}

// The text of a refusal. A success yields "(success)" instead of reading an error that is not
// there, so a refusal that fails to happen shows up as a plain text mismatch.
template <class T>
std::string error_of(const Result<T>& r) {
  return r.has_value() ? std::string("(success)") : to_string(r.error());
}

// Each case breaks one thing and leaves the rest of the query valid, so the text it expects can
// only come from the check it is meant to reach. The five entry points are first asked without any
// bag state, then with state that is present but contradicts the model or the design.
TEST(BagOperations, RefuseMissingOrInconsistentStateWithTheirTexts) {
  const Soup& s = soup4();
  const std::vector<std::uint32_t> rows = {0, 1};
  const std::vector<FeatureSet> keep;
  const BagQuery none = inputs_of(s, nullptr);
  const std::string no_part = "(single fit or deserialized model?)";
  EXPECT_EQ(error_of(kept_bag_banks(none, keep)),
            "invalid input: per-bag banks need the outer-bag soup's runtime bag partition " + no_part);
  EXPECT_EQ(error_of(bag_raw_scores(none, std::nullopt, rows)),
            "invalid input: per-bag raw scores need the outer-bag soup's runtime bag partition " + no_part);
  EXPECT_EQ(error_of(bag_score_variance(none, std::nullopt, rows)),
            "invalid input: bag noise needs the outer-bag soup's runtime bag partition");
  EXPECT_EQ(error_of(bag_oob_group_raw(none, std::nullopt, {}, true)),
            "invalid input: out-of-bag evidence needs the outer-bag soup's runtime bag partition " + no_part);
  const MergedGrids grids = merge_model_grids(s.model).value();
  EXPECT_EQ(error_of(bag_banks_from_partition(none, grids, 0, false)),
            "invalid input: per-bag banks need the outer-bag soup's runtime bag partition " + no_part);

  // Internal inconsistencies of the bag state.
  const BagQuery four = inputs_of(s, &s.bags);
  // Four spans have the indices 0 to 3, so 4 is the first index that must be refused.
  EXPECT_EQ(error_of(bag_banks_from_partition(four, grids, 4, false)), "internal bug: bag 4 escapes 4 bag spans");
  OuterBagState bad_span = s.bags;
  // Spans are half-open, so an end equal to the tree count is still legal and one more is the
  // smallest escape. The call below asks for bag 1 because that is the span altered here.
  bad_span.partition[1].end = static_cast<std::uint32_t>(s.model.trees.size() + 1);
  const std::string escape = "internal bug: bag span " + std::to_string(bad_span.partition[1].start) + ".." +
                             std::to_string(s.model.trees.size() + 1) + " escapes " +
                             std::to_string(s.model.trees.size()) + " trees";
  EXPECT_EQ(error_of(bag_banks_from_partition(inputs_of(s, &bad_span), grids, 1, false)), escape);
  // A span that ends before it starts is refused with the same text, so comparing the end with the
  // tree count is not enough.
  bad_span.partition[1] = BagSpan{5, 4};
  EXPECT_EQ(error_of(bag_banks_from_partition(inputs_of(s, &bad_span), grids, 1, false)),
            "internal bug: bag span 5..4 escapes " + std::to_string(s.model.trees.size()) + " trees");

  // Row indices are checked before any bank is built.
  const std::vector<std::uint32_t> past = {0, 1200};
  // Row 0 is valid and 1200 is one past the last row, 1199, so the message has to name the
  // offending row and not simply the first one.
  EXPECT_EQ(error_of(bag_raw_scores(four, std::nullopt, past)), "invalid input: bag row 1200 out of range for 1200 rows");
  EXPECT_EQ(error_of(bag_score_variance(four, std::nullopt, past)),
            "invalid input: bag row 1200 out of range for 1200 rows");

  // Out-of-bag evidence: membership, then its bag count, then its rows.
  OuterBagState no_members = s.bags;
  // The partition stays in place, which takes the call past the partition check and on to the
  // membership check.
  no_members.membership.reset();
  EXPECT_EQ(error_of(bag_oob_group_raw(inputs_of(s, &no_members), std::nullopt, {}, true)),
            "invalid input: out-of-bag evidence needs the outer-bag soup's runtime bag membership " + no_part);
  OuterBagState three = s.bags;
  three.membership->pop_back();
  EXPECT_EQ(error_of(bag_oob_group_raw(inputs_of(s, &three), std::nullopt, {}, true)),
            "internal bug: bag membership has 3 bags but the partition has 4");
  OuterBagState longer = s.bags;
  // Every bag now covers 1201 rows while the bag count is right again. The text names bag 0, the
  // first one that does not fit.
  for (auto& m : *longer.membership) m.push_back(1);
  EXPECT_EQ(error_of(bag_oob_group_raw(inputs_of(s, &longer), std::nullopt, {}, true)),
            "shape mismatch: out-of-bag evidence must be scored on the FIT design: bag 0 membership covers 1201 "
            "rows but serve has 1200");
}

TEST(BagOperations, OneBagAndCellCorrectedSoups) {
  // An outer-bag fit of one bag is a single booster; a one-span partition
  // over all its trees stands for a soup of one bag.
  const Soup& four = soup4();
  // Membership is left unset: banks and raw scores work from the partition alone, and the calls
  // below succeed without it.
  Soup one;
  one.model = four.model;
  one.bags.partition = {BagSpan{0, static_cast<std::uint32_t>(four.model.trees.size())}};
  one.bags.intercepts = {four.model.f0};
  const BagQuery in1 = inputs_of(one, &one.bags);
  const std::vector<std::uint32_t> rows = {3, 4};
  EXPECT_EQ(kept_bag_banks(in1, {}).value().size(), 1u);
  EXPECT_EQ(bag_raw_scores(in1, std::nullopt, rows).value().size(), 1u);
  // The variance divides by the number of bags less one, which is zero for a single bag, so this
  // is refused rather than computed.
  EXPECT_EQ(error_of(bag_score_variance(in1, std::nullopt, rows)), "invalid input: bag noise needs at least two bags");

  const Soup corrected = fit_soup(3, true);
  ASSERT_TRUE(corrected.model.correction.has_value());
  const BagQuery inc = inputs_of(corrected, &corrected.bags);
  EXPECT_EQ(error_of(kept_bag_banks(inc, {})), "invalid input: per-bag banks cannot attribute a cell correction to a bag");
  EXPECT_EQ(error_of(bag_raw_scores(inc, std::nullopt, rows)),
            "invalid input: per-bag raw scores cannot attribute a cell correction to a bag");
  // The noise ignores the correction: the same as on the soup without it.
  Model bare = corrected.model;
  // Trees and bag state stay the same in both queries, so any difference between their results
  // comes from the correction alone.
  bare.correction.reset();
  const BagQuery in_bare{bare, &corrected.bags, data().design, RefMeasure::product_marginals(1.0f), std::nullopt};
  const std::vector<std::uint32_t> all = every_row();
  // Compared exactly on purpose: a correction added alike to every bag would cancel out of a
  // variance only up to rounding.
  EXPECT_EQ(bag_score_variance(inc, std::nullopt, all).value(), bag_score_variance(in_bare, std::nullopt, all).value());
  // Out-of-bag evidence accepts it and puts it into every full bag bank.
  const OobGroupSums with = bag_oob_group_raw(inc, std::nullopt, {}, true).value();
  const OobGroupSums without = bag_oob_group_raw(in_bare, std::nullopt, {}, true).value();
  EXPECT_EQ(with.counts, without.counts);
  EXPECT_NE(with.full_sum, without.full_sum);
}

// Recomputes mean and variance across the four bags row by row from bag_raw_scores, then holds the
// mean against the bank of the whole soup and the variance against bag_score_variance.
TEST(BagOperations, BagMeanIsTheSoupBankAndNoiseIsTheirSpread) {
  const Soup& s = soup4();
  const BagQuery in = inputs_of(s, &s.bags);
  const std::vector<std::uint32_t> rows = every_row();
  const auto scores = bag_raw_scores(in, std::nullopt, rows).value();
  ASSERT_EQ(scores.size(), 4u);
  const TableBank soup_bank =
      explain_model(s.model, data().design, in.measure, OverflowPolicy{}, false, std::nullopt).value();
  const std::vector<double> soup_score = bank_scores(soup_bank, s.model);
  const std::vector<double> var = bag_score_variance(in, std::nullopt, rows).value();
  ASSERT_EQ(var.size(), rows.size());
  double spread = 0.0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    double mean = 0.0;
    for (const auto& b : scores) mean += b[r];
    mean /= 4.0;
    EXPECT_NEAR(mean, soup_score[r], 1e-5) << r;
    double ss = 0.0;
    for (const auto& b : scores) ss += (b[r] - mean) * (b[r] - mean);
    // The sample variance, with divisor 4 - 1. Bag scores of 1, 2, 3 and 4 have mean 2.5 and
    // squared deviations summing to 5, which gives 5 / 3, about 1.67.
    const double direct = ss / 3.0;
    EXPECT_GE(var[r], 0.0);
    // The tolerance is absolute up to a variance of 1 and relative above it: a variance of 50 may
    // be off by 5e-8.
    EXPECT_NEAR(var[r], direct, 1e-9 * std::max(1.0, direct)) << r;
    spread += var[r];
  }
  EXPECT_GT(spread, 0.0);  // the bags really differ

  // Repeated and reordered rows score as their rows; no rows give empty vectors.
  const std::vector<std::uint32_t> picked = {5, 5, 0};
  const auto few = bag_raw_scores(in, std::nullopt, picked).value();
  for (std::size_t b = 0; b < 4; ++b) {
    ASSERT_EQ(few[b].size(), 3u);
    EXPECT_EQ(few[b][0], scores[b][5]);
    EXPECT_EQ(few[b][1], scores[b][5]);
    EXPECT_EQ(few[b][2], scores[b][0]);
  }
  const auto empty = bag_raw_scores(in, std::nullopt, {}).value();
  // An empty row list still gives one vector for each bag, each without elements, so callers can
  // index by bag without a special case.
  ASSERT_EQ(empty.size(), 4u);
  EXPECT_TRUE(empty[0].empty());
}

// Checks a keep-set at two levels: the restricted banks against the unrestricted bank of the same
// bag, then the raw scores against those restricted banks.
TEST(BagOperations, KeepSetsRestrictEveryBagAlike) {
  const Soup& s = soup4();
  const BagQuery in = inputs_of(s, &s.bags);
  const MergedGrids grids = merge_model_grids(s.model).value();
  const TableBank bag0 = bag_banks_from_partition(in, grids, 0, false).value();
  // With a single table, keeping one support would drop nothing and the checks below would show
  // little.
  ASSERT_GE(bag0.tables.size(), 2u);
  // One realized support and one no bag realizes.
  const FeatureSet kept = bag0.tables[0].u;
  // The fit's max_depth is 3, so a support of four features cannot arise. Naming it in the
  // keep-set must be harmless, not an error.
  const FeatureSet never{FeatureId{0}, FeatureId{1}, FeatureId{2}, FeatureId{3}};
  // `kept` is listed twice to show that a duplicate does not bring its table in a second time; the
  // size check in the loop would catch that.
  const std::vector<FeatureSet> keep = {kept, never, kept};
  const auto banks = kept_bag_banks(in, keep).value();
  ASSERT_EQ(banks.size(), 4u);
  for (std::size_t b = 0; b < 4; ++b) {
    const TableBank full = bag_banks_from_partition(in, grids, b, false).value();
    EXPECT_EQ(banks[b].f0, full.f0);
    EXPECT_EQ(banks[b].merged_grids, banks[0].merged_grids);  // one merged grid for every bag
    // At most one, not exactly one, because another bag may never have split on this support. The
    // effect may also be held in factored form, so both lists count.
    EXPECT_LE(banks[b].tables.size() + banks[b].factored.size(), 1u);
    for (const EffectTable& t : banks[b].tables) EXPECT_EQ(t.u, kept);
  }
  ASSERT_EQ(banks[0].tables.size(), 1u);
  // The surviving table equals the one in the unrestricted bank, so restricting selects tables and
  // leaves their values alone.
  EXPECT_EQ(banks[0].tables[0], bag0.tables[0]);
  // Scores under the keep-set are the restricted banks' scores.
  const std::vector<std::uint32_t> rows = every_row();
  const auto scores = bag_raw_scores(in, std::span<const FeatureSet>(keep), rows).value();
  for (std::size_t b = 0; b < 4; ++b) EXPECT_EQ(scores[b], bank_scores(banks[b], s.model)) << b;
}

// Rebuilds the out-of-bag sums by hand from separate bag banks. For each row only the bags that
// did not train on it are added up, and the counts, intercept sums, full sums and group sums are
// compared with that.
TEST(BagOperations, OutOfBagSumsMatchTheBagsTheyCount) {
  const Soup& s = soup4();
  const BagQuery in = inputs_of(s, &s.bags);
  const std::size_t n = data().design.n_rows;
  // Groups: the supports of the soup's bank, dealt into three disjoint groups.
  const std::vector<FeatureSet> supports =
      model_table_supports(s.model, data().design, in.measure, OverflowPolicy{}).value();
  ASSERT_GE(supports.size(), 3u);
  std::vector<std::vector<FeatureSet>> groups(3);
  // Dealt in turn: of five supports, group 0 gets numbers 0 and 3, group 1 gets 1 and 4, and group
  // 2 gets 2. No support lands in two groups, and the sum over all groups below relies on that.
  for (std::size_t i = 0; i < supports.size(); ++i) groups[i % 3].push_back(supports[i]);
  const OobGroupSums r = bag_oob_group_raw(in, std::nullopt, groups, true).value();
  ASSERT_EQ(r.group_sums.size(), 3u);
  const MergedGrids grids = merge_model_grids(s.model).value();
  std::vector<std::vector<double>> bag_full, bag_first2;  // per bag, scores on every row
  std::vector<double> f0s;
  std::vector<FeatureSet> first2 = groups[0];
  first2.insert(first2.end(), groups[1].begin(), groups[1].end());
  for (std::size_t b = 0; b < 4; ++b) {
    const TableBank full = bag_banks_from_partition(in, grids, b, true).value();
    f0s.push_back(full.f0);
    bag_full.push_back(bank_scores(full, s.model));
    // The bag's bank cut down to the supports of the first two groups. Intercept, grids and
    // weights are carried over, so its score is the intercept plus those two groups, which is what
    // the prefix formula has to reproduce.
    TableBank part;
    part.f0 = full.f0;
    part.merged_grids = full.merged_grids;
    part.w = full.w;
    for (const EffectTable& t : full.tables)
      if (std::find(first2.begin(), first2.end(), t.u) != first2.end()) part.tables.push_back(t);
    for (const FactoredEffect& e : full.factored)
      if (std::find(first2.begin(), first2.end(), e.u) != first2.end()) part.factored.push_back(e);
    bag_first2.push_back(bank_scores(part, s.model));
  }
  std::size_t never_out = 0;
  for (std::size_t row = 0; row < n; ++row) {
    std::uint32_t count = 0;
    double full = 0.0, f0 = 0.0, prefix = 0.0;
    for (std::size_t b = 0; b < 4; ++b) {
      // A nonzero membership entry means the bag trained on the row. Entries 1, 0, 0, 1 leave bags
      // 1 and 2, so the count is 2.
      if ((*s.bags.membership)[b][row] != 0) continue;
      ++count;
      full += bag_full[b][row];
      f0 += f0s[b];
      prefix += bag_first2[b][row];
    }
    ASSERT_EQ(r.counts[row], count) << row;
    // A row that every bag trained on has no out-of-bag evidence. Its sums must be exactly zero,
    // and the loop moves on before the mean below would divide by a count of zero.
    if (count == 0) {
      ++never_out;
      EXPECT_EQ(r.full_sum[row], 0.0);
      EXPECT_EQ(r.f0_sum[row], 0.0);
      for (const auto& g : r.group_sums) EXPECT_EQ(g[row], 0.0);
      continue;
    }
    EXPECT_NEAR(r.full_sum[row], full, 1e-9 * std::max(1.0, std::abs(full))) << row;
    // Compared exactly, unlike the scores. The intercepts are added here in ascending bag order,
    // and another order could round differently.
    EXPECT_EQ(r.f0_sum[row], f0) << row;
    // Every support once: intercepts plus all groups give the full bank.
    const double all = r.f0_sum[row] + r.group_sums[0][row] + r.group_sums[1][row] + r.group_sums[2][row];
    EXPECT_NEAR(all, r.full_sum[row], 1e-9 * std::max(1.0, std::abs(full))) << row;
    // The prefix formula: the out-of-bag mean of the first two groups' union.
    const double formula = (r.f0_sum[row] + r.group_sums[0][row] + r.group_sums[1][row]) / count;
    EXPECT_NEAR(formula, prefix / count, 1e-9 * std::max(1.0, std::abs(prefix))) << row;
  }
  // If no row were ever out of bag, the loop would have compared nothing but zeros.
  EXPECT_LT(never_out, n);

  // Without the full bank, the rest is bit-identical and full_sum stays zero.
  const OobGroupSums lean = bag_oob_group_raw(in, std::nullopt, groups, false).value();
  EXPECT_EQ(lean.full_sum, std::vector<double>(n, 0.0));
  // memcmp compares bits, which is stricter than ==: it tells 0.0 from -0.0.
  EXPECT_EQ(std::memcmp(lean.f0_sum.data(), r.f0_sum.data(), n * sizeof(double)), 0);
  EXPECT_EQ(lean.counts, r.counts);
  for (std::size_t g = 0; g < 3; ++g)
    EXPECT_EQ(std::memcmp(lean.group_sums[g].data(), r.group_sums[g].data(), n * sizeof(double)), 0) << g;
  // No groups: the other results are filled as usual.
  const OobGroupSums bare = bag_oob_group_raw(in, std::nullopt, {}, true).value();
  EXPECT_TRUE(bare.group_sums.empty());
  EXPECT_EQ(bare.full_sum, r.full_sum);
  EXPECT_EQ(bare.counts, r.counts);
}

// Checks that the variances come back in the same order as model_table_supports lists the
// supports, then how weights and offsets enter under exposure marginals.
TEST(BagOperations, TableVariancesFollowTheSoupsSupports) {
  const Soup& s = soup4();
  const BinnedMatrix& x = data().design;
  const std::vector<float> w(x.n_rows, 1.0f);
  const RefMeasure pm = RefMeasure::product_marginals(1.0f);
  const auto tv = table_variances(s.model, x, w, std::nullopt, pm).value();
  const auto supports = model_table_supports(s.model, x, pm, OverflowPolicy{}).value();
  ASSERT_EQ(tv.size(), supports.size());
  for (std::size_t i = 0; i < tv.size(); ++i) {
    EXPECT_EQ(tv[i].first, supports[i]);
    EXPECT_GE(tv[i].second, 0.0);
  }
  // Under exposure marginals an exposure of 1 everywhere is the weights alone.
  const RefMeasure em = RefMeasure::exposure_marginals(0.001f);
  std::vector<float> wv(x.n_rows);
  // Uneven weights, cycling through 0.5, 1.5, up to 6.5 every seven rows, so a call that ignored
  // them would not pass for one that uses unit weights.
  for (std::size_t i = 0; i < wv.size(); ++i) wv[i] = 0.5f + static_cast<float>(i % 7);
  // Offsets are logs of exposures, so an offset of 0 stands for an exposure of 1.
  const std::vector<float> zero(x.n_rows, 0.0f);
  EXPECT_EQ(table_variances(s.model, x, wv, zero, em).value(), table_variances(s.model, x, wv, std::nullopt, em).value());
  // A negative exposure (offset NaN) fails the bank build's row-mass check.
  std::vector<float> bad(x.n_rows, 0.0f);
  // The log of a negative number is NaN. Only row 7 is spoiled, so the message must find that row.
  bad[7] = std::log(-1.0f);
  const std::string e = error_of(table_variances(s.model, x, wv, bad, em));
  // rfind with position 0 tests for a prefix. The rest of the message is the printed NaN, whose
  // spelling is not pinned here.
  EXPECT_EQ(e.rfind("invalid input: explain mass row 7 must be finite and >= 0, got ", 0), 0u) << e;
}

// Floating-point sums depend on the order of their terms, so results stay bit-identical only if
// the work is split and combined independently of the thread count. Running everything on one
// thread gives the reference.
TEST(BagOperations, BitIdenticalAtEveryPoolWidth) {
  const Soup& s = soup4();
  const BagQuery in = inputs_of(s, &s.bags);
  const std::vector<std::uint32_t> rows = every_row();
  const std::vector<std::vector<FeatureSet>> groups = {
      {FeatureSet{FeatureId{0}}}, {FeatureSet{FeatureId{1}}, FeatureSet{FeatureId{0}, FeatureId{1}}}};
  struct Run {
    std::vector<std::vector<double>> scores;
    std::vector<double> var;
    OobGroupSums oob;
    std::vector<std::pair<FeatureSet, double>> tv;
  };
  // Builds a fresh pool of the given width and makes all four calls inside install, so that they
  // run on that pool. The results are written through the captured `out`, which is returned once
  // install is done.
  const auto run = [&](std::size_t width) {
    auto pool = parallel::build_pool(width);
    EXPECT_TRUE(pool.has_value());
    Run out;
    parallel::install(**pool, [&] {
      out.scores = bag_raw_scores(in, std::nullopt, rows).value();
      out.var = bag_score_variance(in, std::nullopt, rows).value();
      out.oob = bag_oob_group_raw(in, std::nullopt, groups, true).value();
      out.tv = table_variances(s.model, data().design, std::vector<float>(rows.size(), 1.0f), std::nullopt,
                               in.measure)
                   .value();
    });
    return out;
  };
  const Run one = run(1);
  // A width of 4 matches the number of bags; 3 does not, so the bags cannot be spread one to a
  // thread.
  for (std::size_t width : {4u, 3u}) {
    const Run other = run(width);
    EXPECT_EQ(other.scores, one.scores) << width;
    EXPECT_EQ(other.var, one.var) << width;
    EXPECT_EQ(other.oob.full_sum, one.oob.full_sum) << width;
    EXPECT_EQ(other.oob.f0_sum, one.oob.f0_sum) << width;
    EXPECT_EQ(other.oob.group_sums, one.oob.group_sums) << width;
    EXPECT_EQ(other.oob.counts, one.oob.counts) << width;
    EXPECT_EQ(other.tv, one.tv) << width;
  }
}

}  // namespace
}  // namespace vostrel
