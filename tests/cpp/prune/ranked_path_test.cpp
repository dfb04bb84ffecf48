// The deploy supports, the variance-share filter and the ranked path: the
// admission order, the path sizes, the choice of step, and the driver on a
// real 3-class outer-bag fit (none where the path is not available,
// out-of-bag rows, the deviance path against bag scores computed another way,
// bit-identity across pool widths).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/boost/multiclass/mc_fit.hpp"
#include "engine/boost/multiclass/softmax_loss.hpp"
#include "parallel/parallel.hpp"
#include "prune/bags.hpp"
#include "prune/deploy_supports.hpp"
#include "prune/ranked_path.hpp"
#include "support/fit_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Ids are stored in the order given and are not sorted, so the cases below write their supports in
// ascending order.
FeatureSet fs(std::initializer_list<std::uint32_t> ids) {
  FeatureSet out;
  for (std::uint32_t id : ids) out.push_back(FeatureId{id});
  return out;
}

KeepSet ks(std::initializer_list<std::initializer_list<std::uint32_t>> sets) {
  KeepSet out;
  for (auto s : sets) out.push_back(fs(s));
  return out;
}

// Used only in failure messages, where it prints the supports one after another.
std::string text(const KeepSet& k) {
  std::string out;
  for (const FeatureSet& u : k) out += bare_list(u) + " ";
  return out;
}

// ---------------------------------------------------------------- filter

struct FilterCase {
  const char* name;
  std::vector<SupportVariance> supports;
  // `kept` and `dropped` together must account for each entry of `keep`, repeats included, and
  // both follow its order.
  KeepSet keep;
  // Zero or NaN switches the filter off, so even supports that are not listed stay in the
  // keep-set.
  double min_share;
  // When false, main effects stay whatever their share, even if they are not listed at all.
  bool prune_main_effects;
  KeepSet kept;
  KeepSet dropped;
};

class VarianceShare : public ::testing::TestWithParam<FilterCase> {};

TEST_P(VarianceShare, SplitsTheKeepSetInItsOwnOrder) {
  const FilterCase& c = GetParam();
  const VarianceShareSplit got = filter_min_variance_share(c.keep, c.supports, c.min_share, c.prune_main_effects);
  EXPECT_EQ(got.kept, c.kept) << text(got.kept);
  EXPECT_EQ(got.dropped, c.dropped) << text(got.dropped);
}

// Total positive variance 10: {0} 0.01 share 0.001, {0,1} 3 share 0.3,
// {1} 6.99, {1,2} -1 share 0, {2} NaN share 0.
const std::vector<SupportVariance> kListed{
    {fs({0}), 0.01}, {fs({0, 1}), 3.0}, {fs({1}), 6.99}, {fs({1, 2}), -1.0}, {fs({2}), kNaN}};

// With nothing positive to divide by, the keep-set passes through whole. The bound is inclusive:
// {0, 1} has 3 / 10 and passes at 0.3. A share of 0 fails even a bound of 1e-300. In
// `later_repeat_wins` the total counts each listed entry, 9 + 1 + 0.5 = 10.5, but the share of {0,
// 1} comes from its last one: 0.5 / 10.5 is about 0.048, under 0.1, so it is dropped. Its first
// entry, 9 / 10.5, would have passed.
INSTANTIATE_TEST_SUITE_P(
    Cases, VarianceShare,
    ::testing::Values(
        FilterCase{"min_share_zero", kListed, ks({{1, 2}, {0}, {7, 8}}), 0.0, true, ks({{1, 2}, {0}, {7, 8}}), {}},
        FilterCase{"min_share_nan", kListed, ks({{1, 2}, {7, 8}}), kNaN, true, ks({{1, 2}, {7, 8}}), {}},
        FilterCase{"no_positive_variance",
                   {{fs({0}), 0.0}, {fs({0, 1}), -2.0}, {fs({1}), kNaN}},
                   ks({{0, 1}, {0}}),
                   0.5,
                   true,
                   ks({{0, 1}, {0}}),
                   {}},
        FilterCase{"empty_list", {}, ks({{0, 1}}), 0.5, true, ks({{0, 1}}), {}},
        FilterCase{"main_effects_exempt", kListed, ks({{0}, {0, 1}, {1, 2}}), 0.01, false, ks({{0}, {0, 1}}),
                   ks({{1, 2}})},
        FilterCase{"main_effects_ranked", kListed, ks({{0}, {0, 1}, {1, 2}}), 0.01, true, ks({{0, 1}}),
                   ks({{0}, {1, 2}})},
        FilterCase{"missing_support_dropped", kListed, ks({{3}, {3, 4}, {0, 1}}), 0.01, false, ks({{3}, {0, 1}}),
                   ks({{3, 4}})},
        FilterCase{"equal_share_passes", kListed, ks({{0, 1}}), 0.3, true, ks({{0, 1}}), {}},
        FilterCase{"negative_and_nan_dropped", kListed, ks({{1, 2}, {2}}), 1e-300, true, {}, ks({{1, 2}, {2}})},
        FilterCase{"repeat_lands_twice", kListed, ks({{0, 1}, {1, 2}, {0, 1}}), 0.1, true, ks({{0, 1}, {0, 1}}),
                   ks({{1, 2}})},
        FilterCase{"later_repeat_wins",
                   {{fs({0, 1}), 9.0}, {fs({2, 3}), 1.0}, {fs({0, 1}), 0.5}},
                   ks({{0, 1}}),
                   0.1,
                   true,
                   {},
                   ks({{0, 1}})}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- admissions

struct AdmissionCase {
  const char* name;
  std::vector<SupportVariance> supports;
  // Bounds how many points are laid along the path. It does not change the admission order, only
  // which prefixes appear in `sizes`.
  std::uint64_t path_steps;
  bool prune_main_effects;
  // The supports present from step 0. With `prune_main_effects` off these are the listed main
  // effects, sorted and without repeats; with it on the base is empty and main effects must be
  // admitted like the rest.
  KeepSet base;
  KeepSet admissions;
  // Prefix lengths into `admissions`, ascending from 0 to the full count. A size of 2 means the
  // base plus the first two admissions.
  std::vector<std::uint64_t> sizes;
};

class Admissions : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(Admissions, OrderAndSizes) {
  const AdmissionCase& c = GetParam();
  const RankedAdmissions got = ranked_path_admissions(c.supports, c.path_steps, c.prune_main_effects);
  EXPECT_EQ(got.base, c.base) << text(got.base);
  EXPECT_EQ(got.admissions, c.admissions) << text(got.admissions);
  EXPECT_EQ(got.sizes, c.sizes);
}

// A support is held back until its listed parts allow it. In the triple case {0, 1, 2} has the
// largest variance, 9, yet comes fifth, right after {1, 2} completes its pairs and ahead of {1,
// 3}. In the quad case {2, 3} releases two triples at once; they enter by variance, 17 before 16,
// and only then can the quad follow. Where 32 or 100 steps are asked for, the few admissions are
// covered so densely that each prefix length appears.
INSTANTIATE_TEST_SUITE_P(
    Cases, Admissions,
    ::testing::Values(
        AdmissionCase{"no_interaction",
                      {{fs({2}), 1.0}, {fs({0}), 5.0}, {fs({2}), 3.0}},
                      32,
                      false,
                      ks({{0}, {2}}),
                      {},
                      {0}},
        // Variance descending; equal variances by support.
        AdmissionCase{"ranked_by_variance",
                      {{fs({0}), 9.0}, {fs({1, 2}), 2.0}, {fs({0, 2}), 5.0}, {fs({0, 1}), 2.0}},
                      32,
                      false,
                      ks({{0}}),
                      ks({{0, 2}, {0, 1}, {1, 2}}),
                      {0, 1, 2, 3}},
        // Steps 0 or 1 behave as 2: {0, 1, n}.
        AdmissionCase{"path_steps_zero",
                      {{fs({0, 1}), 4.0}, {fs({0, 2}), 3.0}, {fs({1, 2}), 2.0}, {fs({2, 3}), 1.0}},
                      0,
                      false,
                      {},
                      ks({{0, 1}, {0, 2}, {1, 2}, {2, 3}}),
                      {0, 1, 4}},
        AdmissionCase{"path_steps_one_single",
                      {{fs({0, 1}), 4.0}},
                      1,
                      false,
                      {},
                      ks({{0, 1}}),
                      {0, 1}},
        // The triple waits for the last of its pairs, then enters at once.
        AdmissionCase{"triple_waits_for_its_pairs",
                      {{fs({0, 1, 2}), 9.0},
                       {fs({0, 1}), 5.0},
                       {fs({2, 3}), 4.5},
                       {fs({0, 2}), 4.0},
                       {fs({1, 2}), 3.0},
                       {fs({1, 3}), 1.0}},
                      32,
                      false,
                      {},
                      ks({{0, 1}, {2, 3}, {0, 2}, {1, 2}, {0, 1, 2}, {1, 3}}),
                      {0, 1, 2, 3, 4, 5, 6}},
        // One of its pairs is never realized: the triple never enters.
        AdmissionCase{"triple_with_unrealized_pair",
                      {{fs({0, 1, 2}), 9.0}, {fs({0, 1}), 5.0}, {fs({0, 2}), 4.0}},
                      32,
                      false,
                      {},
                      ks({{0, 1}, {0, 2}}),
                      {0, 1, 2}},
        // A quad waits for its triples, which wait for their pairs.
        AdmissionCase{"quad_waits_for_triples",
                      {{fs({0, 1, 2, 3}), 20.0}, {fs({0, 1, 2}), 19.0}, {fs({0, 1, 3}), 18.0},
                       {fs({0, 2, 3}), 17.0},    {fs({1, 2, 3}), 16.0}, {fs({0, 1}), 6.0},
                       {fs({0, 2}), 5.0},        {fs({0, 3}), 4.0},     {fs({1, 2}), 3.0},
                       {fs({1, 3}), 2.0},        {fs({2, 3}), 1.0}},
                      100,
                      false,
                      {},
                      ks({{0, 1}, {0, 2}, {0, 3}, {1, 2}, {0, 1, 2}, {1, 3}, {0, 1, 3}, {2, 3}, {0, 2, 3}, {1, 2, 3},
                          {0, 1, 2, 3}}),
                      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        // Main effects ranked: a pair brings its realized main effects in
        // first, in id order; an unrealized one ({5}) is not invented.
        AdmissionCase{"main_effects_before_their_pair",
                      {{fs({0}), 1.0}, {fs({1}), 0.5}, {fs({3}), 8.0}, {fs({0, 1}), 4.0}, {fs({1, 5}), 2.0}},
                      32,
                      true,
                      {},
                      ks({{3}, {0}, {1}, {0, 1}, {1, 5}}),
                      {0, 1, 2, 3, 4, 5}},
        // NaN sorts above every number under the total order, -NaN below;
        // equal keys by support. The same order on every run.
        AdmissionCase{"nan_variances_have_a_place",
                      {{fs({2, 3}), kNaN}, {fs({0, 1}), 1.0}, {fs({0, 2}), kNaN}, {fs({1, 3}), -kNaN},
                       {fs({1, 2}), -0.0}, {fs({0, 3}), 0.0}},
                      32,
                      false,
                      {},
                      ks({{0, 2}, {2, 3}, {0, 1}, {0, 3}, {1, 2}, {1, 3}}),
                      {0, 1, 2, 3, 4, 5, 6}},
        // A repeated support enters once.
        AdmissionCase{"repeat_enters_once",
                      {{fs({0, 1}), 3.0}, {fs({0, 1}), 3.0}, {fs({0, 1}), 1.0}},
                      32,
                      false,
                      {},
                      ks({{0, 1}}),
                      {0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- sizes

// The sizes as the plain loop over every step makes them.
std::vector<std::uint64_t> plain_sizes(std::uint64_t n, std::uint64_t steps) {
  // Both ends are put in first, so size 0 and the full path are there whatever the rounding does.
  // For n = 0 the two coincide and leave just {0}.
  std::vector<std::uint64_t> out{0, n};
  // At least two steps, which also keeps the divisor s - 1 below from being zero.
  const std::uint64_t s = std::max<std::uint64_t>(steps, 2);
  if (n > 0)
    for (std::uint64_t i = 0; i < s; ++i) {
      // Point i is n to the power i / (s - 1), rounded, so the sizes are evenly spaced on a log
      // scale. For n = 1000 and s = 4 this gives 1, 10, 100 and 1000. The guard on n keeps log(0)
      // out.
      const double t = std::round(std::exp(static_cast<double>(i) * std::log(static_cast<double>(n)) /
                                           static_cast<double>(s - 1)));
      // The cap holds a point at n should floating-point error carry it past the end.
      out.push_back(std::min<std::uint64_t>(static_cast<std::uint64_t>(t), n));
    }
  // The sort has to come first: `std::unique` removes only neighbours, and n was pushed ahead of
  // the smaller points.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

TEST(RankedPathSizes, ShortcutEqualsThePlainLoopAcrossTheSwitch) {
  for (std::uint64_t n = 0; n <= 60; ++n) {
    const double n1 = static_cast<double>(n) + 1.0;
    // Near the top of the path neighbouring points lie about n ln(n) / (s - 1) apart, so from
    // roughly n ln(n) steps on, each integer size is hit. The bound goes to about four times that,
    // 1007 steps for n = 60, to cover both sparse and saturated paths.
    const auto top = static_cast<std::uint64_t>(4.0 * n1 * std::log(n1) + 4.0);
    for (std::uint64_t s = 0; s <= top; ++s) ASSERT_EQ(ranked_path_sizes(n, s), plain_sizes(n, s)) << n << " " << s;
  }
}

TEST(RankedPathSizes, HugeStepCountsReturnEverySizeAtOnce) {
  std::vector<std::uint64_t> all(41);
  for (std::uint64_t i = 0; i <= 40; ++i) all[i] = i;
  // A loop over 2^63 steps would not finish in practical time, so a huge count has to be answered
  // without visiting the steps. The answer is then each size from 0 to 40.
  EXPECT_EQ(ranked_path_sizes(40, std::uint64_t{1} << 63), all);
  EXPECT_EQ(ranked_path_sizes(40, std::numeric_limits<std::uint64_t>::max()), all);
  EXPECT_EQ(ranked_path_sizes(0, std::numeric_limits<std::uint64_t>::max()), std::vector<std::uint64_t>{0});
  EXPECT_EQ(ranked_path_sizes(1000, 4), (std::vector<std::uint64_t>{0, 1, 10, 100, 1000}));
}

// ---------------------------------------------------------------- choice

struct ChoiceCase {
  const char* name;
  // One score per path step, lower being better. The index of the chosen step is what the function
  // returns.
  std::vector<double> v;
  // The part of the drop from the first score to the minimum that must be recovered. At 1, above 1
  // or NaN, the choice is the minimum itself.
  double fraction;
  // Relative slack above the minimum: 0.1 accepts scores up to 1.1 times the lowest.
  double tolerance;
  std::size_t chosen;
};

class PathChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(PathChoice, PicksTheSpecifiedStep) {
  const ChoiceCase& c = GetParam();
  EXPECT_EQ(choose_path_step(c.v, c.fraction, c.tolerance), c.chosen);
}

// 10, 6, 4, 3.2, 3.1, 3: half the drop (3.5) is first recovered at index 2
// (drop 6), within 10% of 3 (3.3) first at index 3: the later, 3.
const std::vector<double> kDecreasing{10.0, 6.0, 4.0, 3.2, 3.1, 3.0};

// Two minima of 2.0 resolve to the earlier, index 2. With fraction 0.98 the score must fall by
// 0.98 * 7 = 6.86, to 3.14 or less, first met by 3.1 at index 4; a tolerance of 0.5 is already met
// by 4.0 at index 2, and the later point wins. Tolerance 0 admits only the minimum, index 5. If no
// later step improves on the first, the answer is 0, and a NaN score is passed over.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathChoice,
    ::testing::Values(ChoiceCase{"fraction_one_first_minimum", {5.0, 3.0, 2.0, 2.0, 4.0}, 1.0, 0.5, 2},
                      ChoiceCase{"fraction_above_one", kDecreasing, 2.0, 0.1, 5},
                      ChoiceCase{"fraction_nan", kDecreasing, kNaN, 0.1, 5},
                      ChoiceCase{"later_of_the_two_points", kDecreasing, 0.5, 0.1, 3},
                      ChoiceCase{"fraction_point_is_later", kDecreasing, 0.98, 0.5, 4},
                      ChoiceCase{"tolerance_zero_is_the_minimum", kDecreasing, 0.5, 0.0, 5},
                      ChoiceCase{"no_drop", {2.0, 2.5, 3.0}, 0.5, 0.1, 0},
                      ChoiceCase{"nan_never_replaces", {4.0, kNaN, 3.0, kNaN}, 1.0, 0.0, 2},
                      ChoiceCase{"single_step", {1.5}, 0.5, 0.1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- real fits

struct ClassData {
  test::Data base;
  // The same classes as `labels`, held as floats because the fit takes float targets while the
  // path scoring takes integer labels.
  std::vector<float> yc;
  std::vector<std::uint32_t> labels;
  std::vector<float> w;
};

const ClassData& data() {
  // Built on first use and then shared by the tests, which read it through a const reference.
  static const ClassData d = [] {
    ClassData out;
    out.base = test::make_data(800, 3, 47);
    const std::size_t n = out.base.y.size();
    out.yc.resize(n);
    out.labels.resize(n);
    out.w.resize(n);
    for (std::size_t r = 0; r < n; ++r) {
      const float* x0 = &out.base.x[0][r];
      const float* x1 = &out.base.x[1][r];
      // The class is the sum of two yes/no conditions, so it lies in 0 to 2. With x0 = x1 = -1 and
      // x2 = 0 the product is positive but -1 is not above 0.3, giving class 1. The product term
      // depends on the signs of both features together, which gives the fit a real interaction to
      // find.
      const int c = (*x0 * *x1 > 0.0f ? 1 : 0) + (*x0 + 0.5f * out.base.x[2][r] > 0.3f ? 1 : 0);
      out.yc[r] = static_cast<float>(c);
      out.labels[r] = static_cast<std::uint32_t>(c);
      // Weights cycle through 0.5, 1.5 and 2.5, so a score that ignored them would differ from the
      // weighted one. `fit` does not pass them on; they enter only in the scoring and variance
      // calls.
      out.w[r] = 0.5f + static_cast<float>(r % 3);
    }
    return out;
  }();
  return d;
}

const std::vector<std::string> kLabels{"a", "b", "c"};

Result<MultiClassFit> fit(std::uint16_t n_bags) {
  BoostConfig c;
  c.n_trees = 12;
  c.learning_rate = 0.3f;
  // With 0 bags the ensemble setting keeps its default, which gives the tests a model without bag
  // states.
  if (n_bags > 0) c.pipeline.ensemble = EnsembleMode::outer(OuterBag{n_bags, 1.0f, std::nullopt});
  FitInputs in;
  in.seed = 5;
  in.interaction.max_depth = 3;
  return fit_multiclass_model(c, data().base.design, data().yc, 3, kLabels, in, {});
}

struct Fitted {
  MultiClassFit fit;
  std::vector<OuterBagState> states;
  // Pointers into `states`, one per class. Moving the struct keeps them valid because the vector's
  // storage moves along, but a copy would still point into the original.
  std::vector<const OuterBagState*> bags;
};

const Fitted& mb() {
  static const Fitted f = [] {
    Fitted out;
    auto r = fit(4);
    EXPECT_TRUE(r.has_value()) << to_string(r.error());
    out.fit = std::move(*r);
    auto states = multiclass_bag_states(out.fit);
    EXPECT_TRUE(states.has_value());
    // The states must be in their final vector before the loop below takes their addresses.
    out.states = std::move(*states);
    for (const OuterBagState& s : out.states) out.bags.push_back(&s);
    return out;
  }();
  return f;
}

const RefMeasure kMeasure = RefMeasure::product_marginals(1.0f);

std::vector<SupportVariance> supports_of(const MultiClassModel& m) {
  auto s = mc_supports(m, data().base.design, kMeasure, std::nullopt);
  // `EXPECT` rather than `ASSERT`, since a fatal assertion needs a function returning void. On
  // failure the test is marked as failed and an empty list is returned.
  EXPECT_TRUE(s.has_value()) << to_string(s.error());
  return s ? *s : std::vector<SupportVariance>{};
}

// The bags are passed separately from the fit so that a test can swap in altered records while
// model, labels and weights stay the same.
Result<std::optional<RankedPath>> path(const Fitted& f, const RankedPathOptions& o,
                                       std::span<const OuterBagState* const> bags) {
  return multiclass_ranked_path(f.fit.model, bags, data().base.design, data().labels, data().w, kMeasure,
                                supports_of(f.fit.model), o);
}

TEST(DeploySupports, SumOfEveryClassBankInSupportOrder) {
  const MultiClassModel& m = mb().fit.model;
  const std::vector<SupportVariance> got = supports_of(m);
  ASSERT_FALSE(got.empty());
  // The map keeps its keys in `FeatureSet` order, the order the supports are expected in, so the
  // two can be walked side by side below.
  std::map<FeatureSet, double> expect;
  std::map<FeatureSet, int> classes_with;
  for (const Model& c : m.classes) {
    auto v = table_variances(c, data().base.design, data().w, std::nullopt, kMeasure);
    ASSERT_TRUE(v.has_value()) << to_string(v.error());
    for (const auto& [u, var] : *v) {
      // Summed in class order, starting from zero. The comparison below is exact, so adding the
      // classes in another order could fail on the last bit.
      expect[u] += var;
      ++classes_with[u];
    }
  }
  ASSERT_EQ(got.size(), expect.size());
  auto it = expect.begin();
  for (std::size_t i = 0; i < got.size(); ++i, ++it) {
    EXPECT_EQ(got[i].first, it->first);
    EXPECT_EQ(got[i].second, it->second) << bare_list(it->first);
    if (i > 0) {
      // Strictly ascending, which also rules out a support listed twice.
      EXPECT_LT(got[i - 1].first, got[i].first);
    }
  }
  // Weights are ignored outside exposure marginals, and used inside them.
  auto weighted = mc_supports(m, data().base.design, kMeasure, std::span<const float>(data().w));
  ASSERT_TRUE(weighted.has_value());
  EXPECT_EQ(*weighted, got);
  const RefMeasure exposure = RefMeasure::exposure_marginals(0.001f);
  auto plain = mc_supports(m, data().base.design, exposure, std::nullopt);
  auto massed = mc_supports(m, data().base.design, exposure, std::span<const float>(data().w));
  ASSERT_TRUE(plain.has_value() && massed.has_value());
  EXPECT_NE(*plain, *massed);
  // A model without classes yields an empty list, not an error.
  EXPECT_TRUE(mc_supports(MultiClassModel{}, data().base.design, kMeasure, std::nullopt)->empty());
}

TEST(RankedPath, NoneWhereThePathIsNotAvailable) {
  auto single = fit(0);
  ASSERT_TRUE(single.has_value()) << to_string(single.error());
  auto no_states = multiclass_bag_states(*single);
  ASSERT_TRUE(no_states.has_value());
  EXPECT_TRUE(no_states->empty());
  // Holds only the single fit. Its `bags` stay empty, matching the empty span passed to `path`.
  Fitted f;
  f.fit = std::move(*single);
  auto none = path(f, RankedPathOptions{}, {});
  ASSERT_TRUE(none.has_value()) << to_string(none.error());
  EXPECT_FALSE(none->has_value());
  // A class record without membership (a loaded model's state).
  OuterBagState no_membership = mb().states[1];
  // Only class 1 loses its membership. One incomplete class is enough to make the whole path
  // unavailable, and the result is still a success holding no path.
  no_membership.membership.reset();
  const OuterBagState* partial[] = {mb().bags[0], &no_membership, mb().bags[2]};
  auto loaded = path(mb(), RankedPathOptions{}, partial);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
  // Fewer out-of-bag rows than asked.
  RankedPathOptions many;
  // One more than the number of rows, so no draw of the bags could satisfy it.
  many.min_oob_rows = data().labels.size() + 1;
  auto few = path(mb(), many, mb().bags);
  ASSERT_TRUE(few.has_value()) << to_string(few.error());
  EXPECT_FALSE(few->has_value());
  // The labels and weights are empty against an 800-row design, yet the answer is "no path" rather
  // than a shape mismatch: a model without classes is settled before the lengths matter.
  EXPECT_TRUE(
      multiclass_ranked_path(MultiClassModel{}, {}, data().base.design, {}, {}, kMeasure, {}, RankedPathOptions{})
          ->has_value() == false);
}

TEST(RankedPath, RefusesRowInputsOfAnotherLength) {
  // Labels are one short while the weights are right. The message reports both lengths, so it
  // shows which of the two is off.
  const std::vector<std::uint32_t> short_labels(data().labels.begin(), data().labels.end() - 1);
  auto r = multiclass_ranked_path(mb().fit.model, mb().bags, data().base.design, short_labels, data().w, kMeasure,
                                  supports_of(mb().fit.model), RankedPathOptions{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), "shape mismatch: multiclass ranked path: labels 799 / weight 800 != rows 800");
}

TEST(RankedPath, JuryRefusesClassesThatDisagreeOnMembership) {
  OuterBagState other = mb().states[2];
  (*other.membership)[0][5] ^= 1;
  // Class 2 now differs from the others in a single flag, bag 0 at row 5. One such flag must be
  // enough for a refusal, since votes are counted per row on the assumption that the classes share
  // their draws.
  const OuterBagState* bags[] = {mb().bags[0], mb().bags[1], &other};
  const KeepSet groups[] = {KeepSet{}};
  auto r = multiclass_oob_jury(mb().fit.model, bags, data().base.design, kMeasure, std::nullopt, groups, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()),
            "internal bug: multiclass out-of-bag jury for class 2 disagrees with class 0: the K classes of a bag "
            "share one row draw, so their membership must match");
  // Without classes the jury returns an error, whereas the ranked path above simply reports that
  // there is none.
  auto none = multiclass_oob_jury(MultiClassModel{}, {}, data().base.design, kMeasure, std::nullopt, groups, false);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(to_string(none.error()), "invalid input: multiclass out-of-bag evidence needs at least one class");
}

// The weighted mean softmax NLL of the out-of-bag mean of every bag's bank
// restricted to `keep`, scored row by row: the same quantity by another road.
double direct_oob_deviance(const KeepSet& keep) {
  const MultiClassModel& m = mb().fit.model;
  const std::size_t n = data().labels.size();
  // Each bag scores the full set of rows, and the membership test below then decides which scores
  // count. A membership of 0 means the row was not drawn into that bag.
  std::vector<std::uint32_t> rows(n);
  for (std::size_t r = 0; r < n; ++r) rows[r] = static_cast<std::uint32_t>(r);
  const auto& membership = mb().fit.bag_membership;
  std::vector<std::vector<double>> mean(m.classes.size(), std::vector<double>(n, 0.0));
  std::vector<std::uint32_t> count(n, 0);
  for (std::size_t c = 0; c < m.classes.size(); ++c) {
    const BagQuery q{m.classes[c], mb().bags[c], data().base.design, kMeasure, std::nullopt};
    auto scores = bag_raw_scores(q, std::span<const FeatureSet>(keep), rows);
    EXPECT_TRUE(scores.has_value()) << to_string(scores.error());
    for (std::size_t b = 0; b < scores->size(); ++b)
      for (std::size_t r = 0; r < n; ++r)
        if (membership[b][r] == 0) {
          mean[c][r] += (*scores)[b][r];
          // Counted for the first class only. The classes of a bag share one row draw, so counting
          // each class would make the divisor three times too large.
          if (c == 0) ++count[r];
        }
  }
  double num = 0.0, den = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    // A row drawn into each bag has no vote and would divide by zero, so it adds to neither sum.
    if (count[r] == 0) continue;
    std::vector<double> z(m.classes.size());
    double mx = -INFINITY;
    for (std::size_t c = 0; c < z.size(); ++c) {
      // The mean is rounded to float before the softmax, so the scores are compared at float
      // precision although the sums are kept in double.
      z[c] = static_cast<float>(mean[c][r] / count[r]);
      mx = std::max(mx, z[c]);
    }
    double s = 0.0;
    // Subtracting the largest score keeps the exponentials at or below 1, so they cannot overflow.
    // For scores 2, 0, 0 and label 0 the sum is 1 + 2e^-2, about 1.271, and the loss is its log,
    // about 0.24.
    for (double v : z) s += std::exp(v - mx);
    num += data().w[r] * -(z[data().labels[r]] - mx - std::log(s));
    den += data().w[r];
  }
  return num / den;
}

TEST(RankedPath, OutOfBagDevianceOfNestedPrefixes) {
  RankedPathOptions o;
  o.path_steps = 6;
  auto r = path(mb(), o, mb().bags);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  ASSERT_TRUE(r->has_value());
  const RankedPath& p = **r;
  // Recomputed from the same supports and step count as the path, with main effects left in the
  // base. The sizes and prefixes below depend on these arguments agreeing with the options in `o`.
  const RankedAdmissions adm = ranked_path_admissions(supports_of(mb().fit.model), 6, false);
  ASSERT_FALSE(adm.admissions.empty());
  ASSERT_EQ(p.report.sizes.size(), adm.sizes.size());
  ASSERT_EQ(p.report.oob_deviance.size(), adm.sizes.size());
  // Rows drawn into every bag vote nowhere.
  std::uint64_t oob = 0;
  const std::size_t n = data().labels.size();
  for (std::size_t r = 0; r < n; ++r) {
    bool out = false;
    // A row counts as soon as one bag left it out. The bounds below check that the fixture has
    // rows of both kinds, so the skipping of rows without votes is really exercised.
    for (const auto& m : mb().fit.bag_membership) out = out || m[r] == 0;
    oob += out ? 1 : 0;
  }
  EXPECT_EQ(p.report.oob_rows, oob);
  EXPECT_LT(oob, n);
  EXPECT_GT(oob, n / 2);
  // The path's deviance at every size against the direct computation.
  for (std::size_t s = 0; s < adm.sizes.size(); ++s) {
    EXPECT_EQ(p.report.sizes[s], adm.sizes[s]);
    KeepSet keep = adm.base;
    // Each step is the base plus a longer prefix of the same list, so the keep-sets are nested.
    keep.insert(keep.end(), adm.admissions.begin(), adm.admissions.begin() + adm.sizes[s]);
    // A small tolerance, because the two computations may add the same terms in a different order.
    EXPECT_NEAR(p.report.oob_deviance[s], direct_oob_deviance(keep), 1e-6) << s;
  }
  // Fraction 1 picks the first minimum; the keep-set is the base and that prefix.
  const std::size_t best = choose_path_step(p.report.oob_deviance, 1.0, 0.0);
  EXPECT_EQ(p.report.best, best);
  KeepSet expect = adm.base;
  expect.insert(expect.end(), adm.admissions.begin(), adm.admissions.begin() + adm.sizes[best]);
  EXPECT_EQ(p.keep, expect);
  // Fraction and tolerance move the pick to the step they name.
  o.path_fraction = 0.5;
  o.path_tolerance = 0.1;
  auto moved = path(mb(), o, mb().bags);
  ASSERT_TRUE(moved.has_value() && moved->has_value());
  EXPECT_EQ((*moved)->report.best, choose_path_step(p.report.oob_deviance, 0.5, 0.1));
  // The options steer only the choice of step; the scores along the path must come out exactly the
  // same.
  EXPECT_EQ((*moved)->report.oob_deviance, p.report.oob_deviance);
}

TEST(RankedPath, BitIdenticalAtPoolWidthsOneAndEight) {
  std::vector<RankedPath> runs;
  // The fit from `mb()` is built once and shared by both runs, so this compares the path
  // computation at the two widths and not the training.
  for (std::size_t width : {1u, 8u}) {
    auto pool = parallel::build_pool(width);
    ASSERT_TRUE(pool.has_value());
    parallel::install(**pool, [&] {
      RankedPathOptions o;
      o.path_steps = 8;
      auto r = path(mb(), o, mb().bags);
      ASSERT_TRUE(r.has_value() && r->has_value());
      runs.push_back(std::move(**r));
    });
  }
  // An assertion that fails inside the lambda leaves only the lambda, so the number of finished
  // runs is checked before either is indexed.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].keep, runs[1].keep);
  ASSERT_EQ(runs[0].report.oob_deviance.size(), runs[1].report.oob_deviance.size());
  // Comparing bytes is stricter than ==, which treats 0.0 and -0.0 as equal. The length check
  // above keeps the read inside both buffers.
  EXPECT_EQ(std::memcmp(runs[0].report.oob_deviance.data(), runs[1].report.oob_deviance.data(),
                        runs[0].report.oob_deviance.size() * sizeof(double)),
            0);
  EXPECT_EQ(runs[0].report, runs[1].report);
}

}  // namespace
}  // namespace vostrel
