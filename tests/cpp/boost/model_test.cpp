// Assembled models: they pass the model check, record what the fit saw, and
// are bit-identical at every pool width.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "engine/boost/fit.hpp"
#include "engine/boost/round/round_loop.hpp"
#include "support/fit_fixtures.hpp"
#include "parallel/parallel.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::inputs_for;

// Large enough that the objective, histogram and update passes cut rows
// into several chunks.
const test::Data& big() {
  // The static is built on the first call and then shared by the tests here. Its initialisation is
  // thread-safe by the language rules, so the thread started in fit_stderr may call this too.
  static const test::Data d = test::make_data(40000, 4, 7);
  return d;
}

// Sizes are compared first so that memcmp cannot run past the shorter vector. Comparing bytes
// tells 0.0 from -0.0, which operator== on floats would not.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(AssembledModel, PassesTheModelCheckAndRecordsTheFit) {
  const test::Data& d = big();
  BoostConfig c;
  c.n_trees = 10;
  // This vector has to outlive both fits below, because the exposure span points into it without
  // owning it.
  std::vector<float> e(d.yp.size(), 0.5f);
  FitInputs in = inputs_for(SingleOutputLoss::Poisson);
  in.exposure = std::span<const float>(e);
  auto fit = fit_ensemble(c, d.design, d.yp, in, {});
  ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
  const Model& m = fit->model;
  EXPECT_TRUE(validate(m).has_value());
  EXPECT_EQ(m.schema.feature_names, (std::vector<std::string>{"f0", "f1", "f2", "f3"}));
  ASSERT_EQ(m.schema.feature_kinds.size(), 4u);
  EXPECT_EQ(m.schema.feature_kinds[2], AxisKind::numeric());
  EXPECT_EQ(m.schema.objective, (ObjectiveTag{Link::Log, Loss::Poisson, std::nullopt}));
  EXPECT_FALSE(m.schema.class_labels.has_value());
  EXPECT_EQ(m.link, Link::Log);
  EXPECT_TRUE(m.mode.exact);
  EXPECT_EQ(m.grids, d.design.grids);
  EXPECT_EQ(m.schema_version, required_schema_version(m));
  EXPECT_EQ(m.trees.size(), 10u);
  ASSERT_EQ(fit->fit_reports.size(), 1u);
  EXPECT_EQ(fit->fit_reports[0].reason, StopReason::MaxTrees);
  EXPECT_TRUE(fit->fit_categorical_bins.empty());
  // The intercept excludes the offsets.
  auto plain = run_booster(c, d.design, d.yp, in);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->f0, m.f0);
  double mean_rate = 0.0;
  for (float v : d.yp) mean_rate += v;
  // With the log link, the intercept is the log of total y over total exposure. A sum of 30 over
  // 100 rows of exposure 0.5 gives 30 / 50 = 0.6, not the plain mean 0.3.
  mean_rate /= 0.5 * static_cast<double>(d.yp.size());
  EXPECT_NEAR(m.f0, std::log(mean_rate), 1e-5);
}

TEST(AssembledModel, DeeperTreesRaiseTheSchemaVersion) {
  const test::Data& d = big();
  BoostConfig c;
  c.n_trees = 3;
  FitInputs in = inputs_for(SingleOutputLoss::SquaredError);
  in.interaction.max_depth = 4;
  auto fit = fit_ensemble(c, d.design, d.y, in, {});
  ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
  // The tree must really reach depth 4. If it stopped sooner, the version check on the next line
  // would say nothing about deep trees.
  EXPECT_EQ(fit->model.trees[0].tree.depth, 4);
  EXPECT_EQ(fit->model.schema_version, 3u);
  EXPECT_TRUE(validate(fit->model).has_value());
}

struct WidthRun {
  FittedModel fit;
  std::vector<float> raw;
};

// Width and seed are the two inputs that vary, so a difference between two runs must come from one
// of them. The checks are EXPECT because ASSERT needs a function returning void.
WidthRun run_at_width(std::size_t width, std::uint64_t seed) {
  const test::Data& d = big();
  BoostConfig c;
  c.n_trees = 30;
  c.learning_rate = 0.2f;
  c.validation_fraction = 0.2f;
  // A patience of 1000 cannot run out in 30 rounds, so the full 30 are trained while the
  // validation rows still give an evaluation history to compare.
  c.early_stopping_rounds = 1000;
  FitInputs in = inputs_for(SingleOutputLoss::Poisson, seed);
  in.interaction.max_depth = 4;
  auto pool = parallel::build_pool(width);
  EXPECT_TRUE(pool.has_value());
  WidthRun out;
  parallel::install(**pool, [&] {
    // Without this check, a pool that ignored its width would make the comparisons between widths
    // pass for no reason.
    EXPECT_EQ(parallel::current_num_threads(), width);
    auto fit = fit_ensemble(c, d.design, d.yp, in, {});
    EXPECT_TRUE(fit.has_value());
    auto raw = run_booster(c, d.design, d.yp, in);
    EXPECT_TRUE(raw.has_value());
    if (fit && raw) {
      out.fit = std::move(*fit);
      out.raw = std::move(raw->raw);
    }
  });
  return out;
}

TEST(Determinism, BitIdenticalModelsAtEveryPoolWidth) {
  const WidthRun one = run_at_width(1, 7);
  ASSERT_EQ(one.fit.fit_reports[0].rounds_trained, 30u);
  ASSERT_EQ(one.fit.fit_reports[0].eval_deviance_history.size(), 30u);
  // The tree count is compared with trees_kept and not with 30, because the kept model may end at
  // an earlier round than the last one trained.
  ASSERT_EQ(one.fit.model.trees.size(), one.fit.fit_reports[0].trees_kept);
  for (std::size_t width : {2u, 3u, 4u}) {
    const WidthRun other = run_at_width(width, 7);
    EXPECT_EQ(other.fit.model.trees, one.fit.model.trees) << width;
    EXPECT_EQ(std::memcmp(&other.fit.model.f0, &one.fit.model.f0, sizeof(float)), 0);
    EXPECT_EQ(other.fit.fit_reports, one.fit.fit_reports) << width;
    EXPECT_TRUE(same_bits(other.raw, one.raw)) << width;
  }
  // Another seed must change the history. Otherwise the equalities above could hold just because
  // the fit ignores its random draws.
  const WidthRun reseeded = run_at_width(2, 8);
  EXPECT_NE(reseeded.fit.fit_reports[0].eval_deviance_history, one.fit.fit_reports[0].eval_deviance_history);
}

TEST(RoundHelpers, RoundLambdaUsesTheMeanHessianOfTheRows) {
  const std::vector<float> h{1.0f, 2.0f, 4.0f};
  const std::uint32_t rows[] = {1, 2};
  // Rows 1 and 2 pick the values 2 and 4, whose mean is 3, so 2.0 becomes 6.0. Averaging the whole
  // vector would use 7/3 instead.
  EXPECT_EQ(*round_lambda(2.0, true, h, rows), 2.0 * 3.0);
  EXPECT_EQ(*round_lambda(2.0, false, h, rows), 2.0);
  // An empty row list has no mean, so lambda comes back unscaled instead of dividing by zero.
  EXPECT_EQ(*round_lambda(2.0, true, h, {}), 2.0);
  // Row 3 is the first index past the three entries of h, the smallest row that must be refused.
  const std::uint32_t far[] = {3};
  EXPECT_EQ(round_lambda(2.0, true, h, far).error(), internal_error("round_lambda: row escaped gh.h"));
}

TEST(RoundHelpers, HoldoutStrataByLoss) {
  // The values sit on both sides of the two cut rules. Logistic puts y >= 0.5 in stratum 1, so
  // 0.49 goes to 0. Poisson and Tweedie split zero from positive, so 0.49 goes to 1.
  const std::vector<float> y{0.0f, 0.5f, 0.49f, 2.0f};
  EXPECT_EQ(*holdout_strata(Loss::Logistic, y), (std::vector<std::uint32_t>{0, 1, 0, 1}));
  EXPECT_EQ(*holdout_strata(Loss::Poisson, y), (std::vector<std::uint32_t>{0, 1, 1, 1}));
  EXPECT_EQ(*holdout_strata(Loss::Tweedie, y), (std::vector<std::uint32_t>{0, 1, 1, 1}));
  EXPECT_FALSE(holdout_strata(Loss::SquaredError, y).has_value());
  EXPECT_FALSE(holdout_strata(Loss::Gamma, y).has_value());
  EXPECT_FALSE(holdout_strata(Loss::Softmax, y).has_value());
  EXPECT_EQ(default_feature_names(3), (std::vector<std::string>{"f0", "f1", "f2"}));
  EXPECT_TRUE(default_feature_names(0).empty());
}

TEST(RoundHelpers, RealizedCutsIndexByRawFeature) {
  // The position in prov is the axis and the first member is the raw feature. Axis 0 maps to raw 2
  // and axis 1 to raw 0. Raw 7 has no slot among the three cut sets, which serves the first error
  // case below.
  const std::vector<AxisProvenance> prov{{2, AxisKind::numeric()}, {0, AxisKind::numeric()}, {7, AxisKind::numeric()}};
  RealizedCuts cuts = init_realized_cuts(3);
  ObliviousTree t;
  t.depth = 2;
  // The first number is an axis, not a raw feature: cut 5 on axis 0 lands in per_raw[2], and cut 9
  // on axis 1 in per_raw[0].
  t.splits = {Split{0, 5, false}, Split{1, 9, true}};
  t.leaves.assign(8, 0.0f);
  ASSERT_TRUE(record_realized_cuts(cuts, prov, t).has_value());
  EXPECT_TRUE(cuts.per_raw[2].contains(5));
  EXPECT_TRUE(cuts.per_raw[0].contains(9));
  EXPECT_TRUE(cuts.per_raw[1].empty());
  t.splits = {Split{2, 1, false}};
  EXPECT_EQ(record_realized_cuts(cuts, prov, t).error(), internal_error("realized-extent raw feature index"));
  // Axis 3 lies past the three provenance entries, so the lookup fails before a raw feature is
  // known.
  t.splits = {Split{3, 1, false}};
  EXPECT_EQ(record_realized_cuts(cuts, prov, t).error(), internal_error("realized-extent split axis provenance"));
}

CatEncoder encoder(std::uint32_t raw, std::uint8_t id, std::vector<std::uint8_t> bins) {
  CatEncoder e;
  e.raw = FeatureId{raw};
  e.id = TsEncodingId{id};
  // One level is made for each bin given, so a repeated bin in the list means two levels pooled
  // into the same bin.
  for (std::uint8_t b : bins) {
    CatLevel l;
    l.bin = b;
    e.levels.push_back(l);
  }
  return e;
}

TEST(FitCategoricalBinsTest, OnlyPooledSingleAxisFeaturesAreCopied) {
  BinnedMatrix m;
  m.n_rows = 2;
  m.columns = {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 9}};
  m.grids.assign(5, BorderGrid{{}, 255, 0});
  m.provenance = {{0, AxisKind::numeric()},
                  {1, AxisKind::categorical_ts(TsEncodingId{0})},   // pooled bins: copied
                  {2, AxisKind::categorical_ts(TsEncodingId{0})},   // distinct bins: nothing
                  {3, AxisKind::categorical_ts(TsEncodingId{0})},   // two axes of raw 3: skipped
                  {3, AxisKind::categorical_ts(TsEncodingId{1})}};
  // Raw 1 has two levels in bin 1, so it counts as pooled. Raw 3 is pooled in both of its
  // encoders, so its having two axes is the sole reason it is left out.
  const std::vector<CatEncoder> encs{encoder(1, 0, {1, 2, 1}), encoder(2, 0, {1, 2, 3}), encoder(3, 0, {1, 1}),
                                     encoder(3, 1, {1, 1})};
  auto bins = attach_fit_categorical_bins(m, encs);
  ASSERT_TRUE(bins.has_value()) << to_string(bins.error());
  EXPECT_EQ(*bins, (std::vector<FitCategoricalBins>{{1, {3, 4}}}));
  // Raw 1 is the first categorical axis and has no encoder in this list, so the error names it.
  const std::vector<CatEncoder> missing{encoder(2, 0, {1})};
  EXPECT_EQ(attach_fit_categorical_bins(m, missing).error(),
            internal_error("categorical encoder TsEncodingId(0) for raw feature 1 not found"));
}

}  // namespace
}  // namespace vostrel

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// The profile switch is cached per thread, so each fit runs on a fresh thread
// after the environment is set.
std::string fit_stderr(bool profile) {
  if (profile) {
    setenv("VOSTREL_PROFILE", "", 1);
  } else {
    unsetenv("VOSTREL_PROFILE");
  }
  ::testing::internal::CaptureStderr();
  std::thread([] {
    const test::Data& d = big();
    BoostConfig c;
    c.n_trees = 5;
    EXPECT_TRUE(fit_ensemble(c, d.design, d.y, test::inputs_for(SingleOutputLoss::SquaredError), {}).has_value());
  }).join();
  // The variable is removed again so that later tests in this process do not inherit the switch.
  unsetenv("VOSTREL_PROFILE");
  return ::testing::internal::GetCapturedStderr();
}

TEST(FitProfileOfARealFit, PrintsTheRoundPhasesOnlyWhenAsked) {
  EXPECT_EQ(fit_stderr(false), "");
  const std::string out = fit_stderr(true);
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(out.rfind("[vostrel fit profile] top-level phases ", 0), 0u) << out;
  // The leading newline and spaces tie each label to the start of a line, so the same word inside
  // another line does not count.
  for (const char* label : {"\n  grad_hess ", "\n  grow_tree ", "\n  update_raw ", "\n  grow.hist_build "}) {
    EXPECT_NE(out.find(label), std::string::npos) << label << "\n" << out;
  }
  EXPECT_EQ(out.find("earlystop_eval"), std::string::npos);  // no early-stopping rows
}

}  // namespace
}  // namespace vostrel
