// The model soup on real fitted boosters: weighted intercept and trees,
// member spans, the checks in member order and the score identity.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/fit_fixtures.hpp"
#include "engine/boost/fit.hpp"
#include "engine/boost/ensemble/soup.hpp"
#include "scoring/predict.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

const test::Data& data() {
  static const test::Data d = test::make_data(1000, 3, 99);
  return d;
}

// Members are fitted on the same design, which gives them the shared grids a soup requires. The
// check is an EXPECT because the fatal ASSERT macros need a function that returns void.
FittedModel fit(std::uint32_t n_trees, std::uint64_t seed, SingleOutputLoss loss = SingleOutputLoss::SquaredError) {
  BoostConfig c;
  c.n_trees = n_trees;
  c.learning_rate = 0.3f;
  c.validation_fraction = 0.2f;
  const test::Data& d = data();
  auto m = boost_rounds(c, d.design, loss == SingleOutputLoss::Poisson ? d.yp : d.y, test::inputs_for(loss, seed), {});
  EXPECT_TRUE(m.has_value()) << to_string(m.error());
  return std::move(*m);
}

// The tree budgets and seeds differ, so swapped members or wrong span borders show up in the
// comparisons.
struct Members {
  FittedModel a = fit(6, 1);
  FittedModel b = fit(9, 2);
};

// The two fits run once, on first use. Tests that change a member work on their own copy, because
// the shared pair is const.
const Members& members() {
  static const Members m;
  return m;
}

TEST(ModelSoup, HalvesTreesAndAveragesIntercepts) {
  FittedModel a = members().a;
  FittedModel b = members().b;
  // The intercepts are overwritten with values that average without rounding: 0.5 * 1 + 0.5 * 3 =
  // 2, so the result can be compared exactly.
  a.model.f0 = 1.0f;
  b.model.f0 = 3.0f;
  // Each entry holds a pointer to its model, so the models must stay alive until the soup has been
  // built.
  const SoupMember list[] = {{0.5, &a}, {0.5, &b}};
  auto soup = model_soup(list);
  ASSERT_TRUE(soup.has_value()) << to_string(soup.error());
  EXPECT_EQ(soup->model.f0, 2.0f);
  ASSERT_EQ(soup->model.trees.size(), a.model.trees.size() + b.model.trees.size());
  for (std::size_t i = 0; i < soup->model.trees.size(); ++i) {
    // Trees follow member order. If the members have 6 and 9 trees, soup tree 7 is tree 1 of the
    // second member.
    const WeightedTree& src = i < a.model.trees.size() ? a.model.trees[i] : b.model.trees[i - a.model.trees.size()];
    EXPECT_EQ(soup->model.trees[i].tree, src.tree);
    // The expected weight is multiplied in double and rounded to float once, because the
    // comparison is exact.
    EXPECT_EQ(soup->model.trees[i].weight, static_cast<float>(0.5 * static_cast<double>(src.weight)));
  }
  const auto na = static_cast<std::uint32_t>(a.model.trees.size());
  const auto nt = static_cast<std::uint32_t>(soup->model.trees.size());
  // Spans are half-open and adjoining: 6 and 9 trees give {0, 6} and {6, 15}.
  EXPECT_EQ(soup->bag_partition, (std::vector<BagSpan>{{0, na}, {na, nt}}));
  // The member intercepts are recorded unweighted, as 1 and 3 and not as 0.5 and 1.5.
  EXPECT_EQ(soup->bag_intercepts, (std::vector<float>{1.0f, 3.0f}));
  ASSERT_EQ(soup->fit_reports.size(), 2u);
  EXPECT_EQ(soup->fit_reports[0], a.fit_reports[0]);
  EXPECT_EQ(soup->fit_reports[1], b.fit_reports[0]);
  EXPECT_TRUE(soup->bag_membership.empty());
}

TEST(ModelSoup, ScoresAreTheWeightedSumOfTheMembers) {
  const FittedModel& a = members().a;
  const FittedModel& b = members().b;
  // Unequal weights reveal an alpha applied to the wrong member, which two halves would hide.
  const SoupMember list[] = {{0.25, &a}, {0.75, &b}};
  auto soup = model_soup(list);
  ASSERT_TRUE(soup.has_value());
  const test::Data& d = data();
  auto sa = predict_matrix(a.model, d.design, std::nullopt);
  auto sb = predict_matrix(b.model, d.design, std::nullopt);
  auto ss = predict_matrix(soup->model, d.design, std::nullopt);
  ASSERT_TRUE(sa && sb && ss);
  for (std::size_t r = 0; r < ss->size(); ++r) {
    // A tolerance is needed because the soup rounds each scaled weight to float and adds the trees
    // in one sum, while the right side scales two finished sums.
    EXPECT_NEAR((*ss)[r], 0.25 * (*sa)[r] + 0.75 * (*sb)[r], 1e-5) << r;
  }
}

TEST(ModelSoup, SingleFullWeightMemberIsACopy) {
  const FittedModel& a = members().a;
  const SoupMember list[] = {{1.0, &a}};
  auto soup = model_soup(list);
  ASSERT_TRUE(soup.has_value());
  EXPECT_EQ(soup->model.trees, a.model.trees);
  EXPECT_EQ(soup->model.f0, a.model.f0);
  EXPECT_EQ(soup->model.schema_version, a.model.schema_version);
  EXPECT_EQ(soup->bag_partition, (std::vector<BagSpan>{{0, static_cast<std::uint32_t>(a.model.trees.size())}}));
}

TEST(ModelSoup, ZeroWeightMemberHasAnEmptySpanAndKeepsItsReports) {
  const FittedModel& a = members().a;
  const FittedModel& b = members().b;
  // The zero-weight member adds no trees, so its span is {0, 0} and the next member starts at 0 as
  // well. Its fit report is still counted below.
  const SoupMember list[] = {{0.0, &a}, {1.0, &b}};
  auto soup = model_soup(list);
  ASSERT_TRUE(soup.has_value());
  EXPECT_EQ(soup->model.trees, b.model.trees);
  EXPECT_EQ(soup->model.f0, b.model.f0);
  EXPECT_EQ(soup->bag_partition,
            (std::vector<BagSpan>{{0, 0}, {0, static_cast<std::uint32_t>(b.model.trees.size())}}));
  EXPECT_EQ(soup->fit_reports.size(), 2u);
}

// The name becomes the test suffix, so it must be unique and made of letters, digits and
// underscores. A null error means that the soup must succeed.
struct SoupErrorCase {
  const char* name;
  std::vector<double> weights;
  int tamper;  // 0 none, 1 Tweedie power of member 1, 2 member 1 approximate, 3 border of member 1, 4 link
  const char* error;
};

class SoupErrors : public ::testing::TestWithParam<SoupErrorCase> {};

TEST_P(SoupErrors, RefusesWithTheFirstFailingCheck) {
  const SoupErrorCase& c = GetParam();
  std::vector<FittedModel> models;
  // The models are copies, so tampering leaves the shared members alone. Odd positions take the
  // second member: three weights give a, b, a.
  for (std::size_t i = 0; i < c.weights.size(); ++i) models.push_back(i % 2 == 0 ? members().a : members().b);
  if (c.tamper == 1) {
    // Every member is switched to Tweedie first, so the power, 1.5 against 1.6, is the one
    // difference left to detect.
    for (FittedModel& m : models) {
      m.model.schema.objective.loss = Loss::Tweedie;
      m.model.schema.objective.tweedie_rho = 1.5f;
    }
    models[1].model.schema.objective.tweedie_rho = 1.6f;
  }
  if (c.tamper == 2) models[1].model.mode = ExactnessMode{false, "pruned"};
  if (c.tamper == 3) models[1].model.grids[0].borders[0] = std::nanf("");
  if (c.tamper == 4) models[1].model.link = Link::Log;
  std::vector<SoupMember> list;
  // The list stores addresses of elements of models, so that vector must not grow from here on.
  for (std::size_t i = 0; i < models.size(); ++i) list.push_back({c.weights[i], &models[i]});
  auto soup = model_soup(list);
  if (c.error == nullptr) {
    EXPECT_TRUE(soup.has_value()) << to_string(soup.error());
    return;
  }
  ASSERT_FALSE(soup.has_value());
  EXPECT_EQ(to_string(soup.error()), c.error);
}

constexpr const char* kShape = "shape mismatch: model soup members must share grids, provenance, link, and objective";

// The weights are picked to isolate one check each. The thirds add up to 0.9999999, so the total
// is held to a tolerance. The negative case still sums to 1.0, which leaves the sign as its sole
// fault. Negative zero passes because -0.0 >= 0 is true.
INSTANTIATE_TEST_SUITE_P(
    Cases, SoupErrors,
    ::testing::Values(
        SoupErrorCase{"thirds", {0.3333333, 0.3333333, 0.3333333}, 0, nullptr},
        SoupErrorCase{"over_one", {0.5, 0.6}, 0, "invalid config: model soup alphas must sum to 1.0, got 1.1"},
        SoupErrorCase{"empty", {}, 0, "invalid config: model soup requires at least one member"},
        SoupErrorCase{"negative", {1.5, -0.5}, 0, "invalid config: model soup member 1 alpha must be finite and >= 0"},
        SoupErrorCase{"nan", {NAN, 1.0}, 0, "invalid config: model soup member 0 alpha must be finite and >= 0"},
        SoupErrorCase{"negative_zero_passes", {-0.0, 1.0}, 0, nullptr},
        SoupErrorCase{"tweedie_power", {0.5, 0.5}, 1, kShape},
        SoupErrorCase{"approximate", {0.5, 0.5}, 2, "exactness firewall: model soup accepts only Exact members"},
        SoupErrorCase{"nan_border", {0.5, 0.5}, 3, kShape},
        SoupErrorCase{"link", {0.5, 0.5}, 4, kShape},
        // Member checks come before the weight total.
        SoupErrorCase{"member_before_total", {0.5, 0.9}, 2,
                      "exactness firewall: model soup accepts only Exact members"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vostrel
