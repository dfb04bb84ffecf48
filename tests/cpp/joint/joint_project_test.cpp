// The joint projection: predictions kept on every merged tuple, main effects
// centred under their marginals, the solver's failure modes and the refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>

#include "explain/phases_fixture.hpp"
#include "joint/joint_project.hpp"
#include "parallel/interrupt.hpp"
#include "table_model/rating_export.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::expect_error;
using test::support_of;

EffectTable table_of(std::vector<std::uint32_t> raws, std::vector<std::uint32_t> cells, std::vector<double> values,
                     std::vector<double> support) {
  EffectTable t;
  std::vector<std::uint64_t> extents;
  for (std::size_t k = 0; k < raws.size(); ++k) {
    t.u.push_back(FeatureId{raws[k]});
    t.axes.push_back(test::plain_axis(raws[k], cells[k]));
    extents.push_back(cells[k]);
  }
  t.values = Tensor::from_values(extents, std::move(values)).value();
  t.support = Tensor::from_values(extents, std::move(support)).value();
  t.se_band = SeBand{Tensor::zeros(extents).value()};
  return t;
}

// [0] of 3 cells, [0, 1] of 3 x 2, [1] of 2 cells, supports that agree.
TableBank small_bank() {
  TableBank b;
  b.f0 = 0.25;
  b.tables = {table_of({0}, {3}, {0.5, -0.25, 0.125}, {2, 5, 3}),
              table_of({0, 1}, {3, 2}, {0.3, -0.1, 0.7, 0.2, -0.4, 0.9}, {1, 1, 4, 1, 1, 2}),
              table_of({1}, {2}, {-0.6, 0.6}, {6, 4})};
  b.merged_grids = {test::grid({0.5f}), test::grid({})};
  return b;
}

double at(const TableBank& b, std::uint32_t c0, std::uint32_t c1) {
  const std::uint32_t x[2] = {c0, c1};
  return test::bank_at(b, x);
}

void expect_same_predictions(const TableBank& before, const TableBank& after) {
  ASSERT_EQ(before.merged_grids.size(), 2u);
  for (std::uint32_t a = 0; a < before.merged_grids[0].n_bins; ++a)
    for (std::uint32_t b = 0; b < before.merged_grids[1].n_bins; ++b)
      EXPECT_NEAR(at(before, a, b), at(after, a, b), 1e-12) << a << "," << b;
}

// Mean of an order-1 table under the marginal of its support.
double marginal_mean(const EffectTable& t) {
  const auto v = t.values.to_dense().value();
  const auto s = t.support.to_dense().value();
  double total = 0.0, mean = 0.0;
  for (double x : s) total += x;
  for (std::size_t a = 0; a < v.size(); ++a) mean += s[a] / total * v[a];
  return mean;
}

TEST(JointProject, KeepsEveryPredictionAndCentresTheMainEffects) {
  const TableBank bank = small_bank();
  auto got = joint_project(bank, kExportJointOptions);
  ASSERT_TRUE(got.has_value()) << to_string(got.error());
  expect_same_predictions(bank, *got);
  EXPECT_EQ(got->w, RefMeasure::joint());
  EXPECT_FALSE(got->joint_total_variance.has_value());
  EXPECT_EQ(bank, small_bank());  // the input is only read
  for (const EffectTable& t : got->tables) {
    EXPECT_FALSE(t.se_band.has_value());
    EXPECT_TRUE(t.values.is_dense());
    EXPECT_EQ(t.support, bank.tables[&t - got->tables.data()].support);
    if (t.u.size() == 1) {
      EXPECT_NEAR(marginal_mean(t), 0.0, 1e-15);
    }
  }
  // The pair keeps only what the main effects cannot carry under the joint weights.
  EXPECT_GT(got->tables[1].variance, 0.0);
  EXPECT_LT(got->tables[1].variance, 0.2);
  EXPECT_EQ(kExportJointOptions.floor, 0.001);
  EXPECT_EQ(kExportJointOptions.ridge, 1e-6);

  // Every variant below also keeps the predictions: a sparse pair, a pair of zero
  // mass, a main effect of zero mass, a bank with no pair.
  TableBank sparse = bank;
  Tensor s = Tensor::sparse_zeros(std::vector<std::uint64_t>{3, 2}).value();
  ASSERT_TRUE(s.set(std::vector<std::uint64_t>{1, 1}, 0.75).has_value());
  sparse.tables[1].values = s;
  TableBank zero_pair = bank;
  zero_pair.tables[1].support = Tensor::zeros(std::vector<std::uint64_t>{3, 2}).value();
  TableBank zero_main = bank;
  zero_main.tables[2].support = Tensor::zeros(std::vector<std::uint64_t>{2}).value();
  TableBank mains = bank;
  mains.tables.erase(mains.tables.begin() + 1);
  for (const TableBank* b : {&sparse, &zero_pair, &zero_main, &mains}) {
    auto r = joint_project(*b, kExportJointOptions);
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    expect_same_predictions(*b, *r);
    for (const EffectTable& t : r->tables) EXPECT_TRUE(t.values.is_dense());
  }
  // With no pair only the recentring runs: f0 takes the marginal means.
  auto m = joint_project(mains, kExportJointOptions).value();
  EXPECT_EQ(m.f0, mains.f0 + marginal_mean(mains.tables[0]) + marginal_mean(mains.tables[1]));
}

TEST(JointProject, InactiveCellsCarryNoMainEffect) {
  TableBank bank = small_bank();
  bank.tables[0].support = Tensor::from_values(std::vector<std::uint64_t>{3}, {0, 5, 3}).value();
  auto got = joint_project(bank, kExportJointOptions);
  ASSERT_TRUE(got.has_value()) << to_string(got.error());
  expect_same_predictions(bank, *got);
  EXPECT_NEAR(marginal_mean(got->tables[0]), 0.0, 1e-15);
  // An inactive cell gets no variable: its value moves by the recentring alone,
  // so the pair's remainder there still holds the other feature's effect.
  EXPECT_TRUE(got->tables[1].values.is_dense());
}

TEST(JointProject, OptionsAndRefusals) {
  const TableBank bank = small_bank();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    JointOptions options;
    const char* message;  // null: accepted
  };
  for (const Case& c : std::vector<Case>{{{nan, nan}, "JointOptions ridge must be finite and >= 0"},
                                         {{0.001, -1.0}, "JointOptions ridge must be finite and >= 0"},
                                         {{inf, 0.0}, "JointOptions floor must be finite and >= 0"},
                                         {{-0.5, 1e-6}, "JointOptions floor must be finite and >= 0"},
                                         {{-0.0, -0.0}, nullptr},
                                         {{0.0, 0.0}, nullptr}}) {
    auto r = joint_project(bank, c.options);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.has_value()) << to_string(r.error());
    } else {
      expect_error(r.error(), ErrorKind::InvalidConfig, c.message);
    }
  }
  TableBank banded = bank;
  banded.tables[2].axes[0].band_of = std::vector<std::uint32_t>{0, 1};
  expect_error(joint_project(banded, kExportJointOptions).error(), ErrorKind::InvalidInput,
               "the joint-measure ledger does not yet support banded tables; export under a product measure, or fit "
               "with band_tolerance=None");
  TableBank lone = bank;
  lone.tables.erase(lone.tables.begin());
  lone.tables.push_back(table_of({2, 3}, {2, 2}, {1, 2, 3, 4}, {1, 1, 1, 1}));
  expect_error(joint_project(lone, kExportJointOptions).error(), ErrorKind::InvalidInput,
               "order-2 table FeatureSet([FeatureId(0), FeatureId(1)]) contains feature FeatureId(0) with no order-1 "
               "table in bank");
  TableBank short_support = bank;
  short_support.tables[0].support = Tensor::zeros(std::vector<std::uint64_t>{3, 1}).value();
  expect_error(joint_project(short_support, kExportJointOptions).error(), ErrorKind::Internal,
               "missing support at cell 0 for feature FeatureId(0)");
  TableBank mismatch = bank;
  mismatch.tables[2] = table_of({1}, {3}, {0, 0, 0}, {1, 1, 1});
  expect_error(joint_project(mismatch, kExportJointOptions).error(), ErrorKind::ShapeMismatch,
               "table FeatureSet([FeatureId(0), FeatureId(1)]) shape (3, 2) does not match marginal extents (3, 3)");

  // Ridge 0: two active cells of feature 0 without joint weight leave the system singular.
  TableBank singular = bank;
  singular.tables[1].support = Tensor::from_values(std::vector<std::uint64_t>{3, 2}, {3, 4, 0, 0, 0, 0}).value();
  expect_error(joint_project(singular, JointOptions{0.0, 0.0}).error(), ErrorKind::Internal,
               "joint projection singular for table FeatureSet([FeatureId(0), FeatureId(1)])");
  EXPECT_TRUE(joint_project(singular, kExportJointOptions).has_value());
}

TEST(SolveJointProjection, PivotsAndFailures) {
  const FeatureSet u = support_of({2, 5});
  // Needs a row swap: the first pivot is zero.
  std::vector<std::vector<double>> m = {{0, 2, 1}, {1, 1, 0}, {2, 0, 3}};
  std::vector<double> h = {7, 3, 11};
  auto x = solve_joint_projection(m, h, u);
  ASSERT_TRUE(x.has_value());
  EXPECT_NEAR((*x)[0], 1.0, 1e-15);
  EXPECT_NEAR((*x)[1], 2.0, 1e-15);
  EXPECT_NEAR((*x)[2], 3.0, 1e-15);
  std::vector<std::vector<double>> bad = {{1, 0}, {0, 1}};
  std::vector<double> short_rhs = {1};
  expect_error(solve_joint_projection(bad, short_rhs, u).error(), ErrorKind::ShapeMismatch,
               "matrix and rhs dimension mismatch");
  const std::string singular = "joint projection singular for table FeatureSet([FeatureId(2), FeatureId(5)])";
  for (auto mat : std::vector<std::vector<std::vector<double>>>{
           {{0, 0}, {0, 0}},              // scale 0
           {{1, 1}, {1, 1 + 1e-15}},      // pivot below 1e-14 of the scale
           {{1, 0}, {0, std::nan("")}}}) {  // a NaN pivot
    std::vector<double> rhs = {1, 1};
    expect_error(solve_joint_projection(mat, rhs, u).error(), ErrorKind::Internal, singular);
  }
  // Ties keep the upper row: both columns' pivots stay in place.
  std::vector<std::vector<double>> tie = {{1, 1}, {-1, 1}};
  std::vector<double> tie_rhs = {2, 0};
  EXPECT_EQ(solve_joint_projection(tie, tie_rhs, u).value(), (std::vector<double>{1, 1}));
  EXPECT_EQ(tie[1][0], 0.0);
  EXPECT_EQ(tie[1][1], 2.0);
  std::vector<std::vector<double>> overflow = {{1e-300, 0}, {0, 1}};
  std::vector<double> rhs = {1e300, 1};
  expect_error(solve_joint_projection(overflow, rhs, u).error(), ErrorKind::Internal, singular);
}

// A fitted model (pairs and triples) and its bank under product marginals.
struct FittedPhases {
  test::Fitted f = test::fitted(1500, 3, 40, 3, 10, 41);
  test::Phases phases = test::run_phases(f.model, f.data.design, RefMeasure::product_marginals(1.0f),
                                         test::policy_of(OverflowPolicy::Mode::Error))
                            .value();
};

// The fitted model's bank: projected, measured and exported.
TEST(JointProjectFitted, ProjectedBanksExportOnceMeasured) {
  const FittedPhases fitted;
  const test::Fitted& f = fitted.f;
  const TableBank& bank = fitted.phases.bank;
  TableBank projected = joint_project(bank, kExportJointOptions).value();
  test::for_every_tuple(fitted.phases.grids, [&](std::span<const std::uint32_t> x) {
    EXPECT_NEAR(test::bank_at(bank, x), test::bank_at(projected, x), 1e-9);
  });
  for (const EffectTable& t : projected.tables)
    if (t.u.size() == 1) {
      EXPECT_NEAR(marginal_mean(t), 0.0, 1e-12);
    }
  auto export_of = [&](const TableBank& b) {
    return build_rating_export(b, Link::Identity, f.model.mode, f.model.schema, f.model.provenance,
                               f.model.schema.cat_encoders, std::nullopt);
  };
  expect_error(export_of(projected).error(), ErrorKind::InvalidInput,
               "joint variance shares require aligned rows: call measure_joint_variance before export");
  ASSERT_TRUE(measure_joint_variance(projected, f.model.schema.cat_encoders.encoders, f.data.design, std::nullopt));
  auto e = export_of(projected);
  ASSERT_TRUE(e.has_value()) << to_string(e.error());
  EXPECT_EQ(e->reference_measure, RefMeasure::joint());
  double shares = 0.0;
  for (const RatingTable& t : e->tables) shares += t.sobol;
  EXPECT_GT(shares, 0.5);
  // Sequential and read-only: the same bits at every pool width.
  for (const std::size_t width : {1u, 4u}) {
    auto again = test::at_width(width, [&] { return joint_project(bank, kExportJointOptions); });
    ASSERT_TRUE(again.has_value());
    TableBank copy = joint_project(bank, kExportJointOptions).value();
    EXPECT_EQ(*again, copy);
  }
}

// The two steps a joint export adds are steps of the long export calls: the
// projection (a dense solve per pair) and the variance pass over the rows.
// Under a raised interrupt flag each stops with the interrupted error and the
// variance writes nothing into the bank; with the flag down both run as
// outside any call.
TEST(JointProjectFitted, ProjectionAndVarianceStopOnARaisedInterrupt) {
  const FittedPhases fitted;
  const test::Fitted& f = fitted.f;
  const TableBank& bank = fitted.phases.bank;
  const TableBank projected = joint_project(bank, kExportJointOptions).value();
  TableBank measured = projected;
  ASSERT_TRUE(measure_joint_variance(measured, f.model.schema.cat_encoders.encoders, f.data.design, std::nullopt));
  const std::string interrupted = "internal bug: the call was interrupted";
  std::atomic<bool> flag{true};
  const parallel::InterruptScope scope(&flag);
  const auto stopped = joint_project(bank, kExportJointOptions);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(to_string(stopped.error()), interrupted);
  TableBank copy = projected;
  const auto unmeasured = measure_joint_variance(copy, f.model.schema.cat_encoders.encoders, f.data.design, std::nullopt);
  ASSERT_FALSE(unmeasured.has_value());
  EXPECT_EQ(to_string(unmeasured.error()), interrupted);
  EXPECT_EQ(copy, projected);
  flag.store(false);
  EXPECT_EQ(joint_project(bank, kExportJointOptions).value(), projected);
  ASSERT_TRUE(measure_joint_variance(copy, f.model.schema.cat_encoders.encoders, f.data.design, std::nullopt));
  EXPECT_EQ(copy, measured);
}

}  // namespace
}  // namespace vostrel
