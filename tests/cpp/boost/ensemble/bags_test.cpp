// Outer-bag fits end to end: bag shapes and memberships, the soup of the
// bags, equality with a single booster for one bag, the fit-wide refusals and
// bit-identity across pool widths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "support/fit_fixtures.hpp"
#include "engine/boost/ensemble/bag_draws.hpp"
#include "engine/boost/ensemble/bag_loop.hpp"
#include "engine/boost/fit.hpp"
#include "parallel/parallel.hpp"
#include "scoring/predict.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// Built once on first use and then shared as const. Initialization of a local static is
// thread-safe, which matters because the profiling helper calls this from its own thread.
const test::Data& data() {
  static const test::Data d = test::make_data(1000, 3, 20261215);
  return d;
}

// A bag_subsample below 1 draws distinct rows, for example 700 of 1000 at 0.7, while 1.0 draws
// with replacement, as the bootstrap test shows.
BoostConfig bagged(std::uint32_t n_trees, std::uint16_t n_bags, float bag_subsample) {
  BoostConfig c;
  c.n_trees = n_trees;
  c.learning_rate = 0.2f;
  c.pipeline.ensemble = EnsembleMode::outer(OuterBag{n_bags, bag_subsample, std::nullopt});
  return c;
}

// Membership entries are 0 or 1, so the sum is the number of rows in the bag. The std::size_t
// start value sets the type of the running sum; a byte would wrap at 256.
std::size_t row_sum(const std::vector<std::uint8_t>& m) { return std::accumulate(m.begin(), m.end(), std::size_t{0}); }

TEST(OuterBag, SubaggedBagsGiveOneReportAndMembershipPerBag) {
  const test::Data& d = data();
  auto fit = fit_ensemble(bagged(10, 3, 0.7f), d.design, d.y, test::inputs_for(SingleOutputLoss::SquaredError, 3), {});
  ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
  ASSERT_EQ(fit->fit_reports.size(), 3u);
  ASSERT_EQ(fit->bag_membership.size(), 3u);
  // The combined model must hold exactly the trees the bags report as kept, with none lost or
  // added when they are joined.
  std::uint64_t kept = 0;
  for (const StopRecord& s : fit->fit_reports) kept += s.trees_kept;
  EXPECT_EQ(fit->model.trees.size(), kept);
  for (const auto& m : fit->bag_membership) {
    ASSERT_EQ(m.size(), 1000u);
    EXPECT_EQ(row_sum(m), 700u);
  }
  // Equal memberships would mean that the bag index does not enter the draw.
  EXPECT_NE(fit->bag_membership[0], fit->bag_membership[1]);
  // Spans tile the trees in bag order; the intercept is the mean of the bags'.
  ASSERT_EQ(fit->bag_partition.size(), 3u);
  // Running end of the previous span. Each span must start there and the last must end at the tree
  // count, which rules out gaps and overlaps. With ten trees kept per bag the spans would be 0 to
  // 10, 10 to 20 and 20 to 30.
  std::uint32_t at = 0;
  for (std::size_t b = 0; b < 3; ++b) {
    EXPECT_EQ(fit->bag_partition[b].start, at);
    at = fit->bag_partition[b].end;
    EXPECT_EQ(at - fit->bag_partition[b].start, fit->fit_reports[b].trees_kept);
  }
  EXPECT_EQ(at, fit->model.trees.size());
  double mean = 0.0;
  // Averaged in double, while the model stores its intercept as a float, hence the small tolerance
  // below.
  for (float f : fit->bag_intercepts) mean += static_cast<double>(f) / 3.0;
  EXPECT_NEAR(fit->model.f0, mean, 1e-6);
  // Adding up the trees of three bags at weight 1/3 gives the mean of the bags. The division is
  // done in double and then narrowed, and the stored weight must match that float exactly.
  for (const WeightedTree& t : fit->model.trees) EXPECT_EQ(t.weight, static_cast<float>(1.0 / 3.0));
  EXPECT_TRUE(validate(fit->model).has_value());
}

TEST(OuterBag, ObserverEventsCarryTheirBagIndex) {
  const test::Data& d = data();
  BoostConfig c = bagged(4, 3, 0.7f);
  // Bags run concurrently in the pool and share this one hook, so the map needs a lock.
  std::mutex m;
  std::map<std::uint32_t, std::vector<std::uint32_t>> seen;
  c.progress_hook = std::make_shared<ProgressHook>(ProgressHook{[&](const FitProgress& p) {
    std::lock_guard<std::mutex> lock(m);
    seen[p.bag].push_back(p.trees);
    // Returning true ends the bag that reported the event. Bag 1 therefore keeps two trees with
    // reason Callback, while bags 0 and 2 go on to four.
    return p.bag == 1 && p.trees == 2;  // stops bag 1 only
  }});
  auto pool = parallel::build_pool(3);
  ASSERT_TRUE(pool.has_value());
  // An ASSERT that fails in the lambda leaves only the lambda, so the check of the recorded events
  // after it still runs.
  parallel::install(**pool, [&] {
    auto fit = fit_ensemble(c, d.design, d.y, test::inputs_for(SingleOutputLoss::SquaredError, 3), {});
    ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
    EXPECT_EQ(fit->fit_reports[1].reason, StopReason::Callback);
    EXPECT_EQ(fit->fit_reports[0].reason, StopReason::MaxTrees);
    EXPECT_EQ(fit->bag_partition[1].end - fit->bag_partition[1].start, 2u);
  });
  // Keying by bag hides how the bags interleave, which depends on scheduling. The order within one
  // bag is checked, because its rounds follow one another.
  EXPECT_EQ(seen, (std::map<std::uint32_t, std::vector<std::uint32_t>>{{0, {1, 2, 3, 4}}, {1, {1, 2}}, {2, {1, 2, 3, 4}}}));
}

TEST(OuterBag, CallerEarlyStoppingRowsBelongToEveryBag) {
  const test::Data& d = data();
  // Rows 0 to 199 are the caller's early-stopping rows; the other 800 are left for the bags to
  // draw from.
  std::vector<std::uint8_t> held(1000, 0);
  for (std::size_t r = 0; r < 200; ++r) held[r] = 1;
  FitInputs in = test::inputs_for(SingleOutputLoss::SquaredError, 5);
  in.fixed_holdout = std::span<const std::uint8_t>(held);
  auto fit = fit_ensemble(bagged(10, 3, 0.5f), d.design, d.y, in, {});
  ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
  for (const auto& m : fit->bag_membership) {
    EXPECT_EQ(row_sum(m), 600u);  // 400 drawn from the 800 training rows, plus the 200
    // Membership covers early-stopping rows as well as drawn ones, so a 0 means that the bag used
    // the row for neither purpose.
    for (std::size_t r = 0; r < 200; ++r) EXPECT_EQ(m[r], 1) << r;
  }
  // One evaluation entry per trained round shows that the caller's rows were scored throughout
  // each bag's fit.
  for (const StopRecord& s : fit->fit_reports) EXPECT_EQ(s.eval_deviance_history.size(), s.rounds_trained);
}

TEST(OuterBag, BootstrapBagsMarkDrawnRowsOnce) {
  const test::Data& d = data();
  BoostConfig c = bagged(5, 2, 1.0f);
  // No caller mask is given here, so each bag has to split early-stopping rows off its own draw.
  c.validation_fraction = 0.2f;
  auto fit = fit_ensemble(c, d.design, d.yp, test::inputs_for(SingleOutputLoss::Poisson, 9), {});
  ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
  for (const auto& m : fit->bag_membership) {
    // 1000 draws with replacement cover about 63% of the rows.
    EXPECT_GT(row_sum(m), 580u);
    // The expected count is 1000 * (1 - 1/e), about 632, with a standard deviation near 10, so
    // both bounds lie more than five deviations away. Counting repeated draws would give 1000
    // instead.
    EXPECT_LT(row_sum(m), 690u);
  }
  // The bag's own split evaluates on distinct drawn rows.
  for (const StopRecord& s : fit->fit_reports) EXPECT_FALSE(s.eval_deviance_history.empty());
}

// With one bag the 0.7 subsample has no effect: nothing is drawn, the bag vectors stay empty, and
// trees, intercept, reports and predictions equal those of a fit with no ensemble setting.
TEST(OuterBag, OneBagIsExactlyASingleBooster) {
  const test::Data& d = data();
  BoostConfig off;
  off.n_trees = 12;
  off.learning_rate = 0.2f;
  off.validation_fraction = 0.25f;
  BoostConfig one = off;
  one.pipeline.ensemble = EnsembleMode::outer(OuterBag{1, 0.7f, std::nullopt});
  const FitInputs in = test::inputs_for(SingleOutputLoss::Poisson, 17);
  auto a = fit_ensemble(off, d.design, d.yp, in, {});
  auto b = fit_ensemble(one, d.design, d.yp, in, {});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->model.trees, b->model.trees);
  EXPECT_EQ(std::memcmp(&a->model.f0, &b->model.f0, sizeof(float)), 0);
  EXPECT_EQ(a->fit_reports, b->fit_reports);
  EXPECT_TRUE(b->bag_membership.empty());
  EXPECT_TRUE(b->bag_partition.empty());
  EXPECT_TRUE(b->bag_intercepts.empty());
  auto pa = predict_matrix(a->model, d.design, std::nullopt);
  auto pb = predict_matrix(b->model, d.design, std::nullopt);
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(std::memcmp(pa->data(), pb->data(), pa->size() * sizeof(float)), 0);
}

// One bad input together with a bag count and the exact message expected. An n_bags of 0 stands
// for a config without outer bagging, not for a bagged fit with no bags.
struct RefusalCase {
  const char* name;
  std::uint16_t n_bags;
  int what;  // 0 zero rows, 1 short bag_groups, 2 exposure 0 on row 5, 3 the same with a cell refit
  const char* error;
};

class OuterBagRefusals : public ::testing::TestWithParam<RefusalCase> {};

// The message must not depend on the bag count, so the checks have to run on the caller's whole
// input before rows are drawn. A check made inside a bag would miss a bad row that the bag did not
// draw.
TEST_P(OuterBagRefusals, SameTextForEveryBagCount) {
  const RefusalCase& c = GetParam();
  const test::Data& d = data();
  // bagged is called only for a nonzero count. Its 0.01 subsample keeps the bags at 10 of the 1000
  // rows.
  BoostConfig cfg = c.n_bags == 0 ? BoostConfig{} : bagged(5, c.n_bags, 0.01f);
  cfg.n_trees = 5;
  FitInputs in = test::inputs_for(SingleOutputLoss::Poisson, 1);
  std::vector<std::uint32_t> groups(5, 0);
  std::vector<float> exposure(1000, 1.0f);
  exposure[5] = 0.0f;
  // The copy keeps its grids and its number of columns and loses only the rows, so n_rows has to
  // be reset along with the column data.
  BinnedMatrix empty = d.design;
  for (auto& col : empty.columns) col.clear();
  empty.n_rows = 0;
  std::span<const float> y = d.yp;
  // A pointer lets the zero-row case switch to the emptied copy while the others use the shared
  // design.
  const BinnedMatrix* design = &d.design;
  if (c.what == 0) {
    design = &empty;
    y = {};
  }
  if (c.what == 1) in.bag_groups = std::span<const std::uint32_t>(groups);
  // Covers cases 2 and 3, which differ only in the cell refit set below.
  if (c.what >= 2) in.exposure = std::span<const float>(exposure);
  if (c.what == 3) cfg.pipeline.ensemble.outer_bag.cell_refit = CellRefit{1.0, 2.0};
  auto fit = fit_ensemble(cfg, *design, y, in, {});
  ASSERT_FALSE(fit.has_value());
  EXPECT_EQ(to_string(fit.error()), c.error);
}

constexpr const char* kExposure = "invalid input: exposure entries must be finite and > 0";

INSTANTIATE_TEST_SUITE_P(
    Cases, OuterBagRefusals,
    ::testing::Values(RefusalCase{"zero_rows_off", 0, 0, "invalid input: fit requires at least one row"},
                      RefusalCase{"zero_rows_one", 1, 0, "invalid input: fit requires at least one row"},
                      RefusalCase{"zero_rows_three", 3, 0, "invalid input: fit requires at least one row"},
                      RefusalCase{"groups_off", 0, 1, "shape mismatch: bag_groups len 5 != n_rows 1000"},
                      RefusalCase{"groups_one", 1, 1, "shape mismatch: bag_groups len 5 != n_rows 1000"},
                      RefusalCase{"exposure_off", 0, 2, kExposure}, RefusalCase{"exposure_one", 1, 2, kExposure},
                      // bag_subsample 0.01 draws 10 rows per bag: row 5 is in none of them.
                      RefusalCase{"exposure_three", 3, 2, kExposure},
                      RefusalCase{"exposure_cell_refit", 3, 3, kExposure}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OuterBag, FailingBagsFailTheFitWithOneOfTheirErrors) {
  const test::Data& d = data();
  // Only the caller's early-stopping rows weigh: no bag can train.
  std::vector<float> w(1000, 0.0f);
  std::vector<std::uint8_t> held(1000, 0);
  // The ten rows that carry weight are exactly the ones held out, so the 990 rows open to training
  // have a total weight of zero and the mass repair finds no row to add.
  for (std::size_t r = 0; r < 10; ++r) {
    w[r] = 1.0f;
    held[r] = 1;
  }
  FitInputs in = test::inputs_for(SingleOutputLoss::SquaredError, 2);
  in.weight = std::span<const float>(w);
  in.fixed_holdout = std::span<const std::uint8_t>(held);
  auto fit = fit_ensemble(bagged(5, 3, 0.5f), d.design, d.y, in, {});
  ASSERT_FALSE(fit.has_value());
  // Each bag fails with this same text, so the result does not depend on which bag's error the fit
  // hands back.
  EXPECT_EQ(to_string(fit.error()), "invalid input: bag has no eligible positive training mass");
}

TEST(OuterBag, TrainingMassRepairKeepsCallerHeldOutRowsOutOfTraining) {
  const test::Data& d = data();
  // Weight only on rows 0..9 (group 0 with row 999, which the caller holds out).
  std::vector<float> w(1000, 0.0f);
  for (std::size_t r = 0; r < 10; ++r) w[r] = 1.0f;
  // Row 999 weighs something and shares group 0 with row 0. A repair that brings in row 0 together
  // with its group would also train on row 999 if it ignored the caller's mask.
  w[999] = 1.0f;
  std::vector<std::uint8_t> held(1000, 0);
  held[999] = 1;
  held[500] = 1;
  std::vector<std::uint32_t> groups(1000);
  // Gives each row a group of its own, numbered from 1, before rows 0 and 999 are joined as group
  // 0.
  for (std::size_t r = 0; r < 1000; ++r) groups[r] = static_cast<std::uint32_t>(r + 1);
  groups[0] = groups[999] = 0;
  FitInputs in = test::inputs_for(SingleOutputLoss::SquaredError, 4);
  in.weight = std::span<const float>(w);
  in.fixed_holdout = std::span<const std::uint8_t>(held);
  in.bag_groups = std::span<const std::uint32_t>(groups);
  // 0.01 of 1000 rows gives bags of 10, which can easily miss the ten weighted training rows, so
  // the repair has work to do.
  const BoostConfig cfg = bagged(3, 4, 0.01f);
  BoostConfig base = cfg;
  base.pipeline.ensemble = EnsembleMode::off();
  // Filled by hand to call the bag steps directly. The values must agree with cfg: bag_rows is
  // 0.01 * 1000 = 10 and member_weight is 1 / 4. The struct points at cfg, base and in, so these
  // must outlive it.
  BagInputs bi;
  bi.config = &cfg;
  bi.base = &base;
  bi.design = &d.design;
  bi.y = d.y;
  bi.inputs = &in;
  bi.n_rows = 1000;
  bi.bag_rows = 10;
  bi.subagging = true;
  bi.member_weight = 0.25;
  bi.n_bags = 4;
  for (std::uint32_t bag = 0; bag < 4; ++bag) {
    BagRows drawn = *draw_bag_rows(bi, bag);
    // Runs after the draw and edits the rows and the mask in place, so the loop below sees the
    // repaired bag.
    ASSERT_TRUE(ensure_bag_training_mass(drawn.rows, drawn.mask, in).has_value());
    ASSERT_TRUE(drawn.mask.has_value());
    for (std::size_t e = 0; e < drawn.rows.size(); ++e) {
      // The mask is indexed by entry and held by row number. If the drawn rows were 7, 500 and 20,
      // entry 1 would be row 500 and its mask byte would have to be 1.
      if (held[drawn.rows[e]] != 0) {
        EXPECT_EQ((*drawn.mask)[e], 1) << drawn.rows[e];
      }
    }
  }
  auto fit = fit_ensemble(cfg, d.design, d.y, in, {});
  ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
  // Seen from the whole fit, row 999 is a member of each bag, since the caller's early-stopping
  // rows are.
  for (const auto& m : fit->bag_membership) EXPECT_EQ(m[999], 1);
}

TEST(OuterBag, OutOfBagScoresAreTheBagModelAtRowsOutsideTheBag) {
  const test::Data& d = data();
  const BoostConfig cfg = bagged(4, 2, 0.6f);
  BoostConfig base = cfg;
  base.pipeline.ensemble = EnsembleMode::off();
  const FitInputs in = test::inputs_for(SingleOutputLoss::SquaredError, 6);
  // Atomic because concurrently running bags can add their scoring time to one shared counter.
  std::atomic<std::uint64_t> nanos{0};
  BagInputs bi;
  bi.config = &cfg;
  bi.base = &base;
  bi.design = &d.design;
  bi.y = d.y;
  bi.inputs = &in;
  bi.n_rows = 1000;
  // Matches the config: 0.6 * 1000 rows, and below a weight of 1 / 2 for two bags.
  bi.bag_rows = 600;
  bi.subagging = true;
  bi.member_weight = 0.5;
  bi.n_bags = 2;
  bi.oob_nanos = &nanos;
  auto plain = fit_one_bag(bi, 1);
  ASSERT_TRUE(plain.has_value());
  // Out-of-bag scores are produced only when a cell refit will use them.
  EXPECT_FALSE(plain->oob.has_value());
  // Nothing but this flag changes between the two calls for bag 1, so equal trees show that the
  // extra scoring leaves the fit alone.
  bi.cell_refit = true;
  auto out = fit_one_bag(bi, 1);
  ASSERT_TRUE(out.has_value()) << to_string(out.error());
  ASSERT_TRUE(out->oob.has_value());
  EXPECT_EQ(out->oob->membership, out->membership);
  EXPECT_EQ(out->fitted.model.trees, plain->fitted.model.trees);
  auto full = predict_matrix(out->fitted.model, d.design, std::nullopt);
  ASSERT_TRUE(full.has_value());
  for (std::size_t r = 0; r < 1000; ++r) {
    // Rows inside the bag hold exactly 0, which is a filler and not a prediction. Membership is
    // needed to tell it from a real score of 0.
    const float want = out->membership[r] == 0 ? (*full)[r] : 0.0f;
    EXPECT_EQ(out->oob->scores[r], want) << r;
  }
  EXPECT_EQ(nanos.load(), 0u);  // not profiling
}

// What the width tests compare: the complete fit and the model's raw scores on the training
// design.
struct WidthRun {
  FittedModel fit;
  std::vector<float> raw;
};

// Validation and early stopping are on, so the point at which each bag stops, and not just its
// trees, has to be the same at each width. A failed fit or prediction is recorded by EXPECT and
// leaves the matching part of the result at its default.
WidthRun run_at_width(std::size_t width, std::uint64_t seed, bool cell_refit = false) {
  const test::Data& d = data();
  BoostConfig c = bagged(30, 3, 0.7f);
  if (cell_refit) c.pipeline.ensemble.outer_bag.cell_refit = CellRefit{1.0, 2.0};
  c.validation_fraction = 0.2f;
  c.early_stopping_rounds = 5;
  FitInputs in = test::inputs_for(SingleOutputLoss::Poisson, seed);
  in.interaction.max_depth = 4;
  auto pool = parallel::build_pool(width);
  EXPECT_TRUE(pool.has_value());
  WidthRun out;
  parallel::install(**pool, [&] {
    auto fit = fit_ensemble(c, d.design, d.yp, in, {});
    EXPECT_TRUE(fit.has_value());
    if (!fit) return;
    out.fit = std::move(*fit);
    // Scoring runs inside the pool too, so the comparison covers prediction as well as fitting.
    auto raw = predict_matrix(out.fit.model, d.design, std::nullopt);
    EXPECT_TRUE(raw.has_value());
    if (raw) out.raw = std::move(*raw);
  });
  return out;
}

TEST(OuterBag, BitIdenticalAtEveryPoolWidth) {
  const WidthRun one = run_at_width(1, 7);
  ASSERT_EQ(one.fit.fit_reports.size(), 3u);
  // With three bags, these widths lie below, above and at the number of bags.
  for (std::size_t width : {2u, 4u, 3u}) {
    const WidthRun other = run_at_width(width, 7);
    EXPECT_EQ(other.fit.model.trees, one.fit.model.trees) << width;
    EXPECT_EQ(std::memcmp(&other.fit.model.f0, &one.fit.model.f0, sizeof(float)), 0) << width;
    EXPECT_EQ(other.fit.fit_reports, one.fit.fit_reports) << width;
    EXPECT_EQ(other.fit.bag_membership, one.fit.bag_membership) << width;
    EXPECT_EQ(other.fit.bag_partition, one.fit.bag_partition) << width;
    ASSERT_EQ(other.raw.size(), one.raw.size());
    EXPECT_EQ(std::memcmp(other.raw.data(), one.raw.data(), one.raw.size() * sizeof(float)), 0) << width;
  }
  // A new seed must change both the bags and the trees; otherwise the equalities above could hold
  // merely because the seed is ignored.
  const WidthRun reseeded = run_at_width(2, 8);
  EXPECT_NE(reseeded.fit.bag_membership, one.fit.bag_membership);
  EXPECT_NE(reseeded.fit.model.trees, one.fit.model.trees);
}

TEST(OuterBag, CellRefitIsBitIdenticalAtEveryPoolWidth) {
  const WidthRun one = run_at_width(1, 7, true);
  for (std::size_t width : {4u, 3u}) {
    const WidthRun other = run_at_width(width, 7, true);
    EXPECT_EQ(other.fit.model.trees, one.fit.model.trees) << width;
    // The correction is compared directly here and again through the raw scores, which include it.
    EXPECT_EQ(other.fit.model.correction, one.fit.model.correction) << width;
    ASSERT_EQ(other.raw.size(), one.raw.size());
    EXPECT_EQ(std::memcmp(other.raw.data(), one.raw.data(), one.raw.size() * sizeof(float)), 0) << width;
  }
  // The bags are the same with or without the refit; only the bank is added.
  const WidthRun plain = run_at_width(1, 7, false);
  EXPECT_EQ(plain.fit.model.trees, one.fit.model.trees);
  EXPECT_EQ(plain.fit.bag_membership, one.fit.bag_membership);
  EXPECT_FALSE(plain.fit.model.correction.has_value());
}

TEST(OuterBag, CellRefitAttachesABankThatScoringAdds) {
  const test::Data& d = data();
  // Five shallow rounds leave a systematic out-of-bag residual to correct.
  BoostConfig c = bagged(5, 3, 0.7f);
  c.pipeline.ensemble.outer_bag.cell_refit = CellRefit{1.0, 2.0};
  auto fit = fit_ensemble(c, d.design, d.y, test::inputs_for(SingleOutputLoss::SquaredError, 3), {});
  ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
  ASSERT_TRUE(fit->model.correction.has_value());
  EXPECT_FALSE(fit->model.correction->tables.empty());
  EXPECT_TRUE(validate(fit->model).has_value());
  EXPECT_EQ(fit->bag_membership.size(), 3u);
  // A copy without the correction, so that the difference between the two predictions isolates
  // what the bank adds.
  Model bare = fit->model;
  bare.correction.reset();
  auto with = predict_matrix(fit->model, d.design, std::nullopt);
  auto without = predict_matrix(bare, d.design, std::nullopt);
  ASSERT_TRUE(with && without);
  std::vector<std::uint8_t> row(d.design.columns.size());
  std::size_t moved = 0;
  for (std::size_t r = 0; r < d.design.n_rows; ++r) {
    // The design stores one column per feature, so the bin codes of row r are gathered across the
    // columns before the lookup.
    for (std::size_t a = 0; a < row.size(); ++a) row[a] = d.design.columns[a][r];
    const double corr = *correction_for_row(*fit->model.correction, row);
    // Both predictions are floats rounded after summing, so their difference matches the double
    // correction only to within a tolerance.
    EXPECT_NEAR((*with)[r] - (*without)[r], corr, 1e-5) << r;
    moved += corr != 0.0 ? 1 : 0;
  }
  // Without this count, a bank of nothing but zeros would pass the comparison above.
  EXPECT_GT(moved, 0u);
}

// Runs a small two-bag fit and returns what it wrote to stderr. The caller's thread reads the text
// only after the join, so the write to captured is complete by then.
std::string profiled_fit_stderr(bool profile, bool cell_refit = false) {
  std::string captured;
  // A fresh thread reads the profiling switch afresh.
  std::thread t([&] {
    // The environment belongs to the whole process, so the variable is set before the fit starts
    // and removed after it; left in place, it would turn on profiling for later tests.
    if (profile) setenv("VOSTREL_PROFILE", "", 1);
    testing::internal::CaptureStderr();
    const test::Data& d = data();
    BoostConfig c = bagged(3, 2, 0.7f);
    if (cell_refit) c.pipeline.ensemble.outer_bag.cell_refit = CellRefit{1.0, 2.0};
    auto fit = fit_ensemble(c, d.design, d.y, test::inputs_for(SingleOutputLoss::SquaredError), {});
    EXPECT_TRUE(fit.has_value());
    captured = testing::internal::GetCapturedStderr();
    unsetenv("VOSTREL_PROFILE");
  });
  t.join();
  return captured;
}

TEST(OuterBag, ProfileLinesOnlyWhileProfiling) {
  EXPECT_EQ(profiled_fit_stderr(false), "");
  const std::string err = profiled_fit_stderr(true);
  // The shared matrix takes one byte per cell, 1000 * 3 = 3000 bytes, which is shown as 0 MB.
  EXPECT_NE(err.find("[mem] structures: shared X 0 MB (1000 rows x 3 feats, u8) | per-bag X ~0 MB x 2 bags run "
                     "concurrently\n"),
            std::string::npos)
      << err;
#ifdef __linux__
  EXPECT_NE(err.find("[mem] fit start"), std::string::npos) << err;
#endif
  const auto at = err.find("[outer-bag] bag_loop ");
  ASSERT_NE(at, std::string::npos) << err;
  // Cuts out the single line that begins at the tag, so that the check of its ending is not
  // affected by output that follows.
  const auto eol = err.find('\n', at);
  const std::string line = err.substr(at, eol - at);
  EXPECT_TRUE(line.ends_with("s | no cell_refit")) << line;
  EXPECT_NE(line.find("s | soup "), std::string::npos) << line;
}

TEST(OuterBag, CellRefitProfileLines) {
  EXPECT_EQ(profiled_fit_stderr(false, true), "");
  const std::string err = profiled_fit_stderr(true, true);
  EXPECT_NE(err.find("[mem] cell_refit design: active ~0 MB ("), std::string::npos) << err;
  EXPECT_NE(err.find("[cell_refit] solve(design+CG) "), std::string::npos) << err;
  EXPECT_NE(err.find("s | guard(held-out \u03bb="), std::string::npos) << err;
#ifdef __linux__
  EXPECT_NE(err.find("[mem] after cell_refit"), std::string::npos) << err;
#endif
  const auto at = err.find("[outer-bag] bag_loop ");
  ASSERT_NE(at, std::string::npos) << err;
  const std::string line = err.substr(at, err.find('\n', at) - at);
  // The out-of-bag time is summed over the bags and spent while they are being fitted, so it is
  // printed as overlapping the bag loop and must not be added to it.
  EXPECT_NE(line.find("s (OOB-predict cpu-sum "), std::string::npos) << line;
  EXPECT_NE(line.find("s, overlaps fit) | soup "), std::string::npos) << line;
  EXPECT_NE(line.find("s | cell_refit attach "), std::string::npos) << line;
  // The line now ends with the time of the attach step, where a fit without the refit ends with
  // its no cell_refit note.
  EXPECT_TRUE(line.ends_with("s")) << line;
}

}  // namespace
}  // namespace vostrel
