// Softmax outer bags on real fits: the class soups against the bags they come
// from, the bag loop's memberships and out-of-bag columns, and bit-identity
// across pool widths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/boost/multiclass/mc_bags.hpp"
#include "engine/boost/multiclass/mc_fit.hpp"
#include "engine/boost/multiclass/softmax_loss.hpp"
#include "parallel/parallel.hpp"
#include "scoring/multiclass.hpp"
#include "scoring/predict.hpp"
#include "support/fit_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

struct ClassData {
  test::Data base;
  std::vector<float> yc;  // (X0 > 0) + (X1 > 0)
};

// The data lives until the program ends, which lets fill_loop store pointers and spans into it.
const ClassData& data() {
  static const ClassData d = [] {
    ClassData out;
    out.base = test::make_data(600, 3, 23);
    out.yc.resize(out.base.y.size());
    for (std::size_t r = 0; r < out.yc.size(); ++r) {
      // Each comparison adds 0 or 1, so the label is 0, 1 or 2. A row with X0 = 0.3 and X1 = -1.0
      // gets class 1.
      out.yc[r] = static_cast<float>((out.base.x[0][r] > 0.0f ? 1 : 0) + (out.base.x[1][r] > 0.0f ? 1 : 0));
    }
    return out;
  }();
  return d;
}

const std::vector<std::string> kLabels{"a", "b", "c"};

Result<std::vector<float>> raw_scores(const Model& m, const BinnedMatrix& x) {
  VOSTREL_CHECK(check_matrix_matches_model(m, x));
  std::vector<float> out(x.n_rows, 0.0f);
  VOSTREL_CHECK(score_trees_prevalidated(m, x, std::nullopt, out));
  return out;
}

// Passing nullopt for validation leaves the fraction unset, so the bags train without
// early-stopping rows unless the inputs carry a fixed holdout.
BoostConfig bag_config(std::uint16_t n_bags, float subsample, std::optional<float> validation) {
  BoostConfig c;
  c.n_trees = 8;
  c.learning_rate = 0.3f;
  c.validation_fraction = validation;
  OuterBag b;
  b.n_bags = n_bags;
  b.bag_subsample = subsample;
  c.pipeline.ensemble = EnsembleMode::outer(b);
  return c;
}

FitInputs inputs(std::uint64_t seed) {
  FitInputs in;
  in.seed = seed;
  in.interaction.max_depth = 3;
  return in;
}

// The loop inputs point into per_bag and strata, so those are kept beside them. Do not copy or
// move a Loop once it is filled, since its pointers would still refer to the old object.
struct Loop {
  BoostConfig per_bag;
  std::vector<std::uint32_t> strata;
  MultiClassBagInputs in;
};

// The loop inputs the driver builds for a fit of this configuration.
void fill_loop(Loop& l, const BoostConfig& c, const FitInputs& fit, bool cell_refit) {
  l.per_bag = c;
  // The ensemble is turned off in the config used per bag, so a bag is trained as one plain fit
  // and not bagged again.
  l.per_bag.pipeline.ensemble = EnsembleMode::off();
  auto strata = multiclass_class_indices(data().yc, 3);
  ASSERT_TRUE(strata.has_value());
  l.strata = std::move(*strata);
  const OuterBag& ob = c.pipeline.ensemble.outer_bag;
  const std::uint64_t n = data().yc.size();
  // The config and the fit inputs are stored by address, so the caller's objects must outlive the
  // Loop.
  l.in.bag.config = &c;
  l.in.bag.base = &l.per_bag;
  l.in.bag.design = &data().base.design;
  l.in.bag.y = data().yc;
  l.in.bag.inputs = &fit;
  l.in.bag.n_rows = n;
  // The row count is rounded and then raised to at least one. With 600 rows, a subsample of 0.6
  // gives 360, while 1e-4 gives 0.06, which rounds to 0 and becomes 1.
  l.in.bag.bag_rows = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::round(ob.bag_subsample * n)));
  l.in.bag.strata = std::span<const std::uint32_t>(l.strata);
  // Exactly 1.0 means a bootstrap draw with repeats. A smaller value means subagging.
  l.in.bag.subagging = ob.bag_subsample < 1.0f;
  l.in.bag.cell_refit = cell_refit;
  // Equal weights that sum to one make the soup an average of its bags: three bags weigh 1/3 each.
  l.in.bag.member_weight = 1.0 / ob.n_bags;
  l.in.bag.n_bags = ob.n_bags;
  l.in.n_classes = 3;
  l.in.class_labels = kLabels;
}

struct BagCase {
  const char* name;
  float subsample;
  std::optional<float> validation;
};

class ClassSoups : public ::testing::TestWithParam<BagCase> {};

// Each class model is the soup of the bags' class models: member b's tree
// range holds bag b's class trees scaled by 1/3, its intercept is bag b's,
// and the raw score is the weighted sum of the bags' raw scores.
TEST_P(ClassSoups, EveryClassIsTheSoupOfItsBags) {
  const BagCase& bc = GetParam();
  const BoostConfig c = bag_config(3, bc.subsample, bc.validation);
  const FitInputs fit_in = inputs(4);
  auto fit = fit_multiclass_model(c, data().base.design, data().yc, 3, kLabels, fit_in, {});
  ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
  ASSERT_TRUE(validate(fit->model).has_value());
  ASSERT_EQ(fit->model.classes.size(), 3u);
  EXPECT_EQ(fit->model.class_labels, kLabels);
  EXPECT_FALSE(fit->cell_refit_report.has_value());
  ASSERT_EQ(fit->bag_membership.size(), 3u);
  for (const auto& m : fit->bag_membership) EXPECT_EQ(m.size(), data().yc.size());

  Loop l;
  fill_loop(l, c, fit_in, false);
  // The bags are trained again through the loop with the same config, inputs and seed, because the
  // comparison needs the separate bag models behind the soups. The membership check below confirms
  // that the same bags came back.
  auto bags = multiclass_bag_loop(l.in, 3);
  ASSERT_TRUE(bags.has_value()) << to_string(bags.error());
  ASSERT_EQ(bags->size(), 3u);
  std::vector<float> expect(data().yc.size(), 0.0f);
  for (std::uint32_t k = 0; k < 3; ++k) {
    const Model& soup = fit->model.classes[k];
    ASSERT_EQ(fit->class_bag_spans[k].size(), 3u);
    double f0 = 0.0;
    std::vector<double> raw_sum(data().yc.size(), 0.0);
    for (std::size_t b = 0; b < 3; ++b) {
      const MultiClassBagOutput& bag = (*bags)[b];
      EXPECT_EQ(bag.membership, fit->bag_membership[b]);
      EXPECT_FALSE(bag.oob_columns.has_value());
      const Model& member = bag.fit.model.classes[k];
      // The span is half open, so end - start is the number of trees. Positions are read from it
      // because bags stopped on validation rows may keep different numbers of trees.
      const BagSpan span = fit->class_bag_spans[k][b];
      ASSERT_EQ(span.end - span.start, member.trees.size());
      for (std::size_t t = 0; t < member.trees.size(); ++t) {
        EXPECT_EQ(soup.trees[span.start + t].tree, member.trees[t].tree);
        // The weight is divided in double and rounded to float once. The comparison is exact, so
        // scaling in float here could miss by a last bit.
        EXPECT_EQ(soup.trees[span.start + t].weight,
                  static_cast<float>(static_cast<double>(member.trees[t].weight) / 3.0));
      }
      EXPECT_EQ(fit->class_bag_intercepts[k][b], member.f0);
      // The intercept is summed in double in bag order and rounded once after the loop. The exact
      // check on soup.f0 relies on that order.
      f0 += static_cast<double>(member.f0) / 3.0;
      auto raw = raw_scores(member, data().base.design);
      ASSERT_TRUE(raw.has_value());
      for (std::size_t r = 0; r < raw_sum.size(); ++r) raw_sum[r] += (*raw)[r] / 3.0;
    }
    EXPECT_EQ(soup.f0, static_cast<float>(f0));
    auto raw = raw_scores(soup, data().base.design);
    ASSERT_TRUE(raw.has_value());
    // A tolerance is needed here because the soup adds its scaled trees one after another, while
    // raw_sum adds finished bag scores in double, so the two round differently.
    for (std::size_t r = 0; r < raw_sum.size(); ++r) EXPECT_NEAR((*raw)[r], raw_sum[r], 1e-4) << k << " " << r;
  }
}

// GoogleTest accepts letters, digits and underscores in a generated test name, and the names must
// differ, so keep to that when adding a case.
INSTANTIATE_TEST_SUITE_P(Draws, ClassSoups,
                         ::testing::Values(BagCase{"bootstrap", 1.0f, std::nullopt},
                                           BagCase{"bootstrap_validation", 1.0f, 0.2f},
                                           BagCase{"subagging", 0.6f, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

bool same_bits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(MulticlassBags, BitIdenticalAtEveryPoolWidth) {
  // Row draws, a validation split, mvs and column sampling are switched on together, so the test
  // covers random choices that must not depend on the thread count.
  BoostConfig c = bag_config(3, 0.7f, 0.2f);
  c.mvs = MvsConfig{0.5f, 1};
  c.colsample_bytree = 0.5f;
  std::vector<MultiClassFit> fits;
  std::vector<std::vector<float>> probas;
  for (std::size_t width : {1u, 2u, 4u}) {
    auto pool = parallel::build_pool(width);
    ASSERT_TRUE(pool.has_value());
    parallel::install(**pool, [&] {
      auto fit = fit_multiclass_model(c, data().base.design, data().yc, 3, kLabels, inputs(9), {});
      ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
      auto p = multiclass_predict_proba(fit->model, data().base.design);
      ASSERT_TRUE(p.has_value());
      fits.push_back(std::move(*fit));
      probas.push_back(std::move(*p));
    });
  }
  // A failed ASSERT inside the lambda leaves just the lambda. This count stops the test if one of
  // the widths produced no fit.
  ASSERT_EQ(fits.size(), 3u);
  // Empty models would compare equal at every width, so at least one tree is required first.
  ASSERT_GT(fits[0].model.classes[0].trees.size(), 0u);
  for (std::size_t w = 1; w < fits.size(); ++w) {
    EXPECT_TRUE(same_bits(probas[w], probas[0])) << w;
    EXPECT_EQ(fits[w].bag_membership, fits[0].bag_membership) << w;
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(fits[w].model.classes[k].trees, fits[0].model.classes[k].trees) << w;
      EXPECT_EQ(fits[w].class_fit_reports[k], fits[0].class_fit_reports[k]) << w;
    }
  }
}

struct OobCase {
  const char* name;
  bool holdout;
};

class OutOfBag : public ::testing::TestWithParam<OobCase> {};

// A bootstrap bag marks a repeated row once; every out-of-bag row carries
// the bag's class raw score in each column, every in-bag row (early-stopping
// rows included: they are in every bag) stays 0.
TEST_P(OutOfBag, ColumnsHoldScoresExactlyAtOutOfBagRows) {
  const std::size_t n = data().yc.size();
  std::vector<std::uint8_t> held(n, 0);
  // Every fifth row is held out, which is 120 of the 600.
  for (std::size_t r = 0; r < n; r += 5) held[r] = 1;
  FitInputs fit_in = inputs(3);
  if (GetParam().holdout) fit_in.fixed_holdout = std::span<const std::uint8_t>(held);
  const BoostConfig c = bag_config(2, 1.0f, std::nullopt);
  Loop l;
  // Asking for the cell refit is what makes the loop fill oob_columns. The soup test passes false
  // and expects them to be absent.
  fill_loop(l, c, fit_in, true);
  auto bags = multiclass_bag_loop(l.in, 2);
  ASSERT_TRUE(bags.has_value()) << to_string(bags.error());
  ASSERT_EQ(bags->size(), 2u);
  for (const MultiClassBagOutput& bag : *bags) {
    ASSERT_TRUE(bag.oob_columns.has_value());
    ASSERT_EQ(bag.oob_columns->size(), 3u);
    // The count is made by hand and then compared with oob_rows. Without a holdout about 600 / e =
    // 221 rows stay undrawn, well above the bound of 60.
    std::size_t out_of_bag = 0;
    for (std::size_t r = 0; r < n; ++r) {
      ASSERT_LE(bag.membership[r], 1u);
      if (bag.membership[r] == 0) ++out_of_bag;
      if (GetParam().holdout && held[r] == 1) {
        EXPECT_EQ(bag.membership[r], 1u) << r;
      }
    }
    // About n/e rows are never drawn by a bootstrap.
    EXPECT_GT(out_of_bag, n / 10);
    auto rows = oob_rows(bag.membership, n);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size(), out_of_bag);
    for (std::uint32_t k = 0; k < 3; ++k) {
      auto raw = raw_scores(bag.fit.model.classes[k], data().base.design);
      ASSERT_TRUE(raw.has_value());
      const std::vector<float>& col = (*bag.oob_columns)[k];
      ASSERT_EQ(col.size(), n);
      for (std::size_t r = 0; r < n; ++r) {
        // Equality is exact because the expected value comes from scoring the same class model on
        // the same matrix.
        const float want = bag.membership[r] == 0 ? (*raw)[r] : 0.0f;
        EXPECT_EQ(col[r], want) << k << " " << r;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Masks, OutOfBag, ::testing::Values(OobCase{"no_holdout", false}, OobCase{"holdout", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MulticlassBags, SoupMembersRefuseABagWithoutTheClass) {
  auto fit = fit_multiclass_model(bag_config(2, 0.5f, std::nullopt), data().base.design, data().yc, 3, kLabels,
                                  inputs(1), {});
  ASSERT_TRUE(fit.has_value());
  std::vector<MultiClassBagOutput> bags(2);
  bags[0].fit.model = fit->model;
  bags[1].fit.model = fit->model;
  // The second bag keeps classes 0 and 1. Asking for class 1 therefore still works, while class 2
  // is missing from one bag and must fail the call.
  bags[1].fit.model.classes.pop_back();
  auto ok = class_soup_members(bags, 1, 0.5);
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 2u);
  // Each member is a pair of the fit and its weight, and the weight passed in comes back
  // unchanged.
  EXPECT_EQ((*ok)[1].second, 0.5);
  EXPECT_EQ((*ok)[1].first.model.trees, fit->model.classes[1].trees);
  auto missing = class_soup_members(bags, 2, 0.5);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(to_string(missing.error()), "internal bug: multiclass bag member missing a class model");
}

// A subsample far below one row per bag still fits bags of one drawn row.
TEST(MulticlassBags, TinySubsampleGivesOneRowBags) {
  auto fit = fit_multiclass_model(bag_config(2, 1e-4f, std::nullopt), data().base.design, data().yc, 3, kLabels,
                                  inputs(2), {});
  ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
  ASSERT_EQ(fit->bag_membership.size(), 2u);
  for (const auto& m : fit->bag_membership) {
    std::size_t in_bag = 0;
    // Membership bytes are 0 or 1 here, so their sum is the number of rows in the bag.
    for (std::uint8_t v : m) in_bag += v;
    EXPECT_EQ(in_bag, 1u);
  }
  EXPECT_TRUE(validate(fit->model).has_value());
}

}  // namespace
}  // namespace vostrel

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// Every bag fails (no row carries weight): the loop returns one bag's error
// and no output.
TEST(MulticlassBags, FailingBagsFailTheWholeLoop) {
  // With zero weight on every row, a bag has no training mass whichever rows it draws, so the
  // failure does not depend on the seed.
  const std::vector<float> zero(data().yc.size(), 0.0f);
  FitInputs fit_in = inputs(5);
  fit_in.weight = std::span<const float>(zero);
  const BoostConfig c = bag_config(3, 0.5f, std::nullopt);
  Loop l;
  fill_loop(l, c, fit_in, true);
  // All three bags fail for the same reason, so the message is the same whichever bag's error is
  // returned, with one thread or four.
  for (std::size_t width : {1u, 4u}) {
    auto pool = parallel::build_pool(width);
    ASSERT_TRUE(pool.has_value());
    parallel::install(**pool, [&] {
      auto bags = multiclass_bag_loop(l.in, 3);
      ASSERT_FALSE(bags.has_value());
      EXPECT_EQ(to_string(bags.error()), "invalid input: bag has no eligible positive training mass") << width;
    });
  }
}

}  // namespace
}  // namespace vostrel
