// Real softmax fits: the stop records, early stopping counted in rounds, the
// fit entries' refusals, the raw update rule and bit-identity across pools.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "config/binning_config.hpp"
#include "data/grid/fit_design.hpp"
#include "engine/boost/multiclass/mc_fit.hpp"
#include "engine/boost/multiclass/softmax_loss.hpp"
#include "engine/profile/profile.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "engine/boost/round/holdout.hpp"
#include "scoring/predict.hpp"
#include "scoring/tree_scorer.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

struct Data {
  std::vector<std::vector<float>> x;
  std::vector<float> yc;  // (X0 > 0) + (X1 > 0)
  BinnedMatrix design;
};

const Data& data() {
  static const Data d = [] {
    Data out;
    const std::size_t n = 1000;
    std::mt19937_64 gen(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    out.x.assign(3, std::vector<float>(n));
    // Values are drawn row by row across the three columns. Swapping the loops would give
    // different data from the same seed.
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t j = 0; j < 3; ++j) out.x[j][r] = normal(gen);
    out.yc.resize(n);
    for (std::size_t r = 0; r < n; ++r)
      out.yc[r] = static_cast<float>((out.x[0][r] > 0.0f ? 1 : 0) + (out.x[1][r] > 0.0f ? 1 : 0));
    std::vector<std::span<const float>> cols(out.x.begin(), out.x.end());
    auto m = build_fit_columns(cols, std::nullopt, BinningConfig{}, 0);
    // The lambda returns a value, so ASSERT cannot be used here. If binning fails, the test is
    // marked as failed and the design stays empty.
    EXPECT_TRUE(m.has_value());
    if (m) out.design = std::move(*m);
    return out;
  }();
  return d;
}

const std::vector<std::string> kLabels{"a", "b", "c"};

// No validation fraction is set here, so a fit from this config has no early-stopping rows unless
// the test adds some.
BoostConfig small_config(std::uint32_t n_trees) {
  BoostConfig c;
  c.n_trees = n_trees;
  c.learning_rate = 0.3f;
  return c;
}

FitInputs plain_inputs(std::uint64_t seed = 0) {
  FitInputs in;
  in.seed = seed;
  in.interaction.max_depth = 3;
  return in;
}

bool same_bits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(MulticlassFit, NoEarlyStoppingKeepsEveryRoundWithFullRecords) {
  auto fit = fit_multiclass_model(small_config(20), data().design, data().yc, 3, kLabels, plain_inputs(), {});
  ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
  ASSERT_EQ(fit->model.classes.size(), 3u);
  EXPECT_EQ(fit->model.class_labels, kLabels);
  ASSERT_EQ(fit->class_fit_reports.size(), 3u);
  for (std::size_t c = 0; c < 3; ++c) {
    const Model& m = fit->model.classes[c];
    EXPECT_EQ(m.trees.size(), 20u);
    EXPECT_EQ(m.schema.objective.loss, Loss::Softmax);
    EXPECT_EQ(m.link, Link::Identity);
    // Both histories are empty because nothing was evaluated, and rounds trained and trees kept
    // are both 20. Without bags, each class holds a single record.
    const StopRecord expect{{}, {}, 20, 20, StopReason::MaxTrees};
    EXPECT_EQ(fit->class_fit_reports[c], std::vector<StopRecord>{expect}) << c;
  }
  // The fit learns the classes: most rows' largest probability is the true one.
  auto proba = multiclass_predict_proba(fit->model, data().design);
  ASSERT_TRUE(proba.has_value());
  std::size_t right = 0;
  for (std::size_t r = 0; r < 1000; ++r) {
    // Probabilities are stored row after row with three per row, so row 2 starts at index 6.
    const float* p = proba->data() + r * 3;
    const float s = p[0] + p[1] + p[2];
    // The tolerance is a little over three float steps near 1, room for the rounding of three
    // terms and their sum.
    EXPECT_NEAR(s, 1.0f, 4e-7f);
    // Ties go to the lower class number because the comparisons use >=.
    const std::size_t arg = p[0] >= p[1] ? (p[0] >= p[2] ? 0 : 2) : (p[1] >= p[2] ? 1 : 2);
    right += arg == static_cast<std::size_t>(data().yc[r]);
  }
  EXPECT_GT(right, 900u);
}

TEST(MulticlassFit, TwoClassesGrowTwoTreesPerRound) {
  std::vector<float> y2(data().yc);
  // Classes 1 and 2 are merged, so the labels are 0 and 1. Softmax still fits one model per class
  // here, not a single score for the pair.
  for (float& v : y2) v = v >= 1.0f ? 1.0f : 0.0f;
  auto fit = fit_multiclass_model(small_config(5), data().design, y2, 2, std::vector<std::string>{"n", "y"},
                                  plain_inputs(), {});
  ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
  ASSERT_EQ(fit->model.classes.size(), 2u);
  for (const Model& m : fit->model.classes) EXPECT_EQ(m.trees.size(), 5u);
}

TEST(MulticlassFit, EarlyStoppingCountsRoundsAndRecordsTwiceTheDeviance) {
  BoostConfig c = small_config(40);
  c.validation_fraction = 0.2f;
  c.early_stopping_rounds = 3;
  auto fit = fit_multiclass_model(c, data().design, data().yc, 3, kLabels, plain_inputs(3), {});
  ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
  const StopRecord& s0 = fit->class_fit_reports[0][0];
  // There is one entry per trained round, so the rounds run after the best one while patience
  // lasted are in the history too.
  ASSERT_EQ(s0.eval_deviance_history.size(), s0.rounds_trained);
  // This also protects the index trees_kept - 1 used below, which would wrap around at zero.
  ASSERT_GT(s0.trees_kept, 0u);
  // The history is twice the deviance of the kept model on the held-out rows.
  auto split = validation_split(1000, true, 0.2f, 3,
                                std::span<const std::uint32_t>(*multiclass_class_indices(data().yc, 3)));
  // The split is drawn again from the fit's own row count, fraction, seed 3 and class indices, so
  // it yields the rows the fit held out. With other arguments the deviance below would be taken
  // over different rows.
  ASSERT_TRUE(split.has_value());
  std::vector<std::vector<float>> raw;
  for (const Model& m : fit->model.classes) {
    std::vector<float> col(1000);
    ASSERT_TRUE(score_trees_prevalidated(m, data().design, std::nullopt, col).has_value());
    raw.push_back(std::move(col));
  }
  std::vector<double> scratch;
  // The fit was given no weights, so unit weights reproduce its deviance.
  const std::vector<float> ones(1000, 1.0f);
  auto dev = multiclass_deviance(raw, *multiclass_class_indices(data().yc, 3), ones, *split->early_stop, scratch);
  ASSERT_TRUE(dev.has_value());
  // Entry i describes the model after i + 1 rounds, so with 12 rounds kept the matching entry is
  // number 11.
  EXPECT_NEAR(s0.eval_deviance_history[s0.trees_kept - 1], 2.0 * *dev, 1e-5);
  // Stopping is decided once per round for the classes together, so their records are identical.
  for (const auto& rep : fit->class_fit_reports) EXPECT_EQ(rep[0], s0);
  // A class can find no split in some round and add no tree, so its count may be below the number
  // of kept rounds but not above it.
  for (const Model& m : fit->model.classes) EXPECT_LE(m.trees.size(), s0.trees_kept);
}

TEST(MulticlassFit, NoRoundBeatsTheInitialModelKeepsNothing) {
  BoostConfig c = small_config(200);
  c.validation_fraction = 0.2f;
  c.early_stopping_rounds = 2;
  c.early_stopping_min_delta = 0.99;  // no round can improve by 99%
  auto fit = fit_multiclass_model(c, data().design, data().yc, 3, kLabels, plain_inputs(), {});
  ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
  for (std::size_t k = 0; k < 3; ++k) {
    // The trained rounds are cut away again and each class is left with its intercept alone.
    EXPECT_TRUE(fit->model.classes[k].trees.empty());
    const StopRecord& s = fit->class_fit_reports[k][0];
    EXPECT_EQ(s.trees_kept, 0u);
    EXPECT_EQ(s.reason, StopReason::EarlyStopping);
    // best_round stays 0 for the initial model, so patience 2 runs 3 rounds.
    EXPECT_EQ(s.rounds_trained, 3u);
    EXPECT_EQ(s.eval_deviance_history.size(), 3u);
  }
}

// The class count is 64 bits wide so that the cases beyond 32 bits reach the fit entry without
// being cut short.
struct RefusalCase {
  const char* name;
  std::uint64_t k;
  std::vector<std::string> labels;
  EnsembleMode ensemble;
  std::string error;
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, FailBeforeBoosting) {
  const RefusalCase& rc = GetParam();
  BoostConfig c = small_config(3);
  c.pipeline.ensemble = rc.ensemble;
  auto fit = fit_multiclass_model(c, data().design, data().yc, rc.k, rc.labels, plain_inputs(), {});
  ASSERT_FALSE(fit.has_value());
  // The whole message is compared. For a case that breaks several rules, this also fixes which
  // check comes first.
  EXPECT_EQ(to_string(fit.error()), rc.error);
}

EnsembleMode outer(std::uint16_t n_bags, bool cell_refit) {
  OuterBag b;
  b.n_bags = n_bags;
  b.bag_subsample = 0.7f;
  // The refit is optional, so the same bag settings can be tested with and without it.
  if (cell_refit) b.cell_refit = CellRefit{1.0, 2.0};
  return EnsembleMode::outer(b);
}

// Each grid list holds one value and the library settings are filled in, so the refusal expected
// for this mode is about multiclass and not about its own settings.
EnsembleMode greedy() {
  EnsembleMode e;
  e.tag = EnsembleMode::Tag::GreedySelect;
  e.greedy_select.library_size = 2;
  e.greedy_select.selection_bags = 2;
  e.greedy_select.seed_top_n = 1;
  e.greedy_select.grid = HpGrid{{32}, {1.0f}, {0.1f}, {5}, {2}, {0.0f}};
  return e;
}

// The wide counts straddle the 32-bit limit: 1u << 30 is 1073741824 and still fits, while 1ull <<
// 32 is 4294967296 and would become 0 if cut to 32 bits. The expected messages print the full
// number, so such a cut would show.
INSTANTIATE_TEST_SUITE_P(
    Entries, Refusals,
    ::testing::Values(
        RefusalCase{"duplicate_label", 3, {"a", "b", "a"}, EnsembleMode::off(),
                    "invalid input: duplicate class label `a`"},
        RefusalCase{"one_class", 1, {"a"}, EnsembleMode::off(), "invalid input: multiclass requires >= 2 classes, got 1"},
        RefusalCase{"label_count", 2, {"a", "b", "c"}, EnsembleMode::off(),
                    "shape mismatch: class_labels len 3 != n_classes 2"},
        RefusalCase{"greedy", 3, {"a", "b", "c"}, greedy(),
                    "invalid config: greedy-select ensembles are single-output-only; multiclass (K>=3) "
                    "supports Off or OuterBag"},
        RefusalCase{"one_bag_cell_refit", 3, {"a", "b", "c"}, outer(1, true),
                    "invalid config: OuterBag cell_refit requires n_bags >= 2 (needs an OOB residual)"},
        // The option checks refuse zero bags before the driver sees them.
        RefusalCase{"zero_bags_cell_refit", 3, {"a", "b", "c"}, outer(0, true),
                    "invalid config: OuterBag n_bags must be > 0"},
        // A huge class count fails on its label count before any bag is drawn.
        RefusalCase{"bags_huge_k", 1u << 30, {"a"}, outer(3, false),
                    "shape mismatch: class_labels len 1 != n_classes 1073741824"},
        // Beyond 32 bits the count is refused before anything is sized by it.
        RefusalCase{"wide_k", 1000000000000ull, {"a", "b", "c"}, EnsembleMode::off(),
                    "shape mismatch: class_labels len 3 != n_classes 1000000000000"},
        RefusalCase{"bags_wide_k", 1ull << 32, {"a"}, outer(3, false),
                    "shape mismatch: class_labels len 1 != n_classes 4294967296"},
        RefusalCase{"bags_one_class", 1, {"a"}, outer(3, false),
                    "invalid input: multiclass requires >= 2 classes, got 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// A raised interrupt flag stops a softmax fit, bagged or not (the bags run as
// pool tasks, which carry the call's flag), before its first round.
TEST(MulticlassFit, InterruptStopsBeforeTheNextRound) {
  (void)data();  // binned before the flag is up: binning would stop too
  std::atomic<bool> raised{true};
  // The scope is declared after the flag, so it is destroyed first and its pointer does not
  // outlive the flag.
  const parallel::InterruptScope scope(&raised);
  for (const EnsembleMode& mode : {EnsembleMode::off(), outer(3, false)}) {
    BoostConfig c = small_config(20);
    c.pipeline.ensemble = mode;
    auto fit = fit_multiclass_model(c, data().design, data().yc, 3, kLabels, plain_inputs(), {});
    ASSERT_FALSE(fit.has_value());
    EXPECT_EQ(to_string(fit.error()), "internal bug: the call was interrupted");
  }
}

TEST(MulticlassFit, OneBagEqualsNoEnsembleBitForBit) {
  BoostConfig c = small_config(8);
  c.validation_fraction = 0.2f;
  auto off = fit_multiclass_model(c, data().design, data().yc, 3, kLabels, plain_inputs(5), {});
  // This mode carries a subsample of 0.7, yet the result must equal the fit without an ensemble. A
  // single bag therefore has to train on the full data and must not draw 70% of it.
  c.pipeline.ensemble = outer(1, false);
  auto one = fit_multiclass_model(c, data().design, data().yc, 3, kLabels, plain_inputs(5), {});
  ASSERT_TRUE(off.has_value() && one.has_value());
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(off->model.classes[k].trees, one->model.classes[k].trees);
    EXPECT_EQ(off->class_fit_reports[k], one->class_fit_reports[k]);
  }
}

// The mended update rule: with training rows short of all rows and no
// early-stopping rows, the leaf map's bytes outside the sample are never read.
TEST(MulticlassUpdate, RowsOutsideTheSampleAreWalkedNotReadFromTheMap) {
  const BinnedMatrix& x = data().design;
  const std::size_t n = x.n_rows;
  std::vector<std::uint32_t> train;
  // Training covers rows 200 to 999, which leaves the first 200 as the rows the update has to walk
  // through the splits.
  for (std::uint32_t r = 200; r < n; ++r) train.push_back(r);
  // Raw scores start at zero, so after one update with tree weight 1 a row's score is exactly its
  // leaf value. The exact comparison at the end depends on this.
  std::vector<std::vector<float>> raw(3, std::vector<float>(n, 0.0f));
  std::vector<float> probs;
  ASSERT_TRUE(multiclass_softmax(raw, 3, n, probs).has_value());
  const auto cls = *multiclass_class_indices(data().yc, 3);
  const std::vector<float> w(n, 1.0f);
  std::vector<GradHess> gh(3);
  std::vector<ClassGrowth> grown(3);
  std::vector<std::uint32_t> axes{0, 1, 2};
  GrowParams gp;
  gp.max_depth = 3;
  // The three trees are grown from the same probabilities before any raw score changes, as one
  // softmax round needs. Updating between classes would give later classes different gradients.
  for (std::uint32_t c = 0; c < 3; ++c) {
    ASSERT_TRUE(softmax_grad_hess(probs, cls, w, c, 3, gh[c]).has_value());
    auto g = grow_tree(x, gh[c], train, axes, gp, HurdleReference{}, std::nullopt);
    // Two layers are checked: the outer one reports an error, and the inner one is empty when no
    // tree was grown.
    ASSERT_TRUE(g.has_value() && g->has_value());
    grown[c].grown = std::move(**g);
    // Stale bytes outside the sample: an out-of-range leaf.
    for (std::uint32_t r = 0; r < 200; ++r) grown[c].grown->leaf_of_row[r] = 0xEE;
  }
  // The trees are copied before the update, so the expected values do not depend on what the
  // update leaves in grown.
  std::vector<ObliviousTree> copies;
  for (auto& g : grown) copies.push_back(g.grown->tree);
  std::vector<std::vector<WeightedTree>> trees(3);
  std::vector<std::optional<double>> ceilings(3);
  std::vector<std::span<const std::uint8_t>> cols(x.columns.begin(), x.columns.end());
  // The same list serves for both row arguments, and nullopt says there are no early-stopping
  // rows. Rows 0 to 199 thus belong to neither group but must still be scored.
  auto added = multiclass_update_raw_parallel(grown, raw, cols, train, train, std::nullopt, trees, ceilings);
  ASSERT_TRUE(added.has_value()) << to_string(added.error());
  EXPECT_EQ(*added, (std::vector<bool>{true, true, true}));
  for (std::size_t c = 0; c < 3; ++c) {
    // The expected leaf is found by walking the splits for every row, without the leaf map. For
    // training rows this checks the map, and for the others it checks the walk done by the update.
    const auto split_cols = gather_split_columns(copies[c].splits, cols);
    ASSERT_TRUE(split_cols.has_value());
    for (std::size_t r = 0; r < n; ++r) {
      const auto l = tree_leaf_index(copies[c].splits, *split_cols, r);
      ASSERT_TRUE(l.has_value());
      ASSERT_EQ(raw[c][r], copies[c].leaves[*l]) << c << " " << r;
    }
    EXPECT_TRUE(ceilings[c].has_value());
    ASSERT_EQ(trees[c].size(), 1u);
    EXPECT_EQ(trees[c][0].weight, 1.0f);
  }
}

TEST(MulticlassFit, WeightlessHoldoutIsDroppedAndTheFitSucceeds) {
  const std::size_t n = data().design.n_rows;
  std::vector<float> w(n, 1.0f);
  std::vector<std::uint8_t> mask(n, 0);
  for (std::size_t r = 0; r < 200; ++r) {
    // The same 200 rows, 0, 5, 10 up to 995, get zero weight and are held out, so the holdout has
    // no weight at all while the 800 training rows keep weight 1.
    w[r * 5] = 0.0f;
    mask[r * 5] = 1;
  }
  FitInputs in = plain_inputs();
  in.weight = w;
  in.fixed_holdout = mask;
  auto fit = fit_multiclass_model(small_config(10), data().design, data().yc, 3, kLabels, in, {});
  ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
  for (const auto& rep : fit->class_fit_reports) {
    // An empty history shows that no round was evaluated on the weightless rows, so nothing could
    // stop the fit and all 10 rounds are kept.
    EXPECT_TRUE(rep[0].eval_deviance_history.empty());
    EXPECT_EQ(rep[0].trees_kept, 10u);
  }
}

struct WidthRun {
  MultiClassFit fit;
  std::vector<float> proba;
};

// With cell_refit the run uses three bags, without it no ensemble. The random row and column
// choices stay on in both cases, so comparing widths covers them too.
WidthRun run_at_width(std::size_t width, std::uint64_t seed, bool cell_refit = false) {
  BoostConfig c = small_config(15);
  if (cell_refit) c.pipeline.ensemble = outer(3, true);
  c.mvs = MvsConfig{0.5f, 1};
  c.colsample_bytree = 0.5f;
  c.validation_fraction = 0.2f;
  auto pool = parallel::build_pool(width);
  EXPECT_TRUE(pool.has_value());
  WidthRun out;
  parallel::install(**pool, [&] {
    auto fit = fit_multiclass_model(c, data().design, data().yc, 3, kLabels, plain_inputs(seed), {});
    EXPECT_TRUE(fit.has_value()) << to_string(fit.error());
    // This returns from the lambda alone and leaves the result empty. Callers that check the class
    // count first then stop before indexing into it.
    if (!fit) return;
    auto p = multiclass_predict_proba(fit->model, data().design);
    EXPECT_TRUE(p.has_value());
    // The probabilities are computed before this move because they read the model inside fit.
    out.fit = std::move(*fit);
    if (p) out.proba = std::move(*p);
  });
  return out;
}

TEST(MulticlassDeterminism, BitIdenticalAtEveryPoolWidth) {
  const WidthRun one = run_at_width(1, 7);
  ASSERT_EQ(one.fit.model.classes.size(), 3u);
  // A model without trees would match at every width, so the reference must have grown some.
  ASSERT_GT(one.fit.model.classes[0].trees.size(), 0u);
  // Up to 3 the three classes' trees grow one thread each; at 4 and 8 each over the pool.
  for (std::size_t width : {2u, 3u, 4u, 8u}) {
    const WidthRun other = run_at_width(width, 7);
    ASSERT_EQ(other.fit.model.classes.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(other.fit.model.classes[k].trees, one.fit.model.classes[k].trees) << width;
      EXPECT_EQ(other.fit.class_fit_reports[k], one.fit.class_fit_reports[k]) << width;
    }
    EXPECT_TRUE(same_bits(other.proba, one.proba)) << width;
  }
  const WidthRun reseeded = run_at_width(2, 8);
  // A new seed must change the probabilities, which shows that the equal results above do not come
  // from a fit without randomness.
  EXPECT_FALSE(same_bits(reseeded.proba, one.proba));
}

TEST(MulticlassCellRefit, BaggedFitReportsItsShrinkAndIsBitIdenticalAtEveryPoolWidth) {
  // These are the shrink values the refit may report. They are multiples of 1/16 and exact in
  // binary, so the search below can compare doubles for equality.
  static constexpr double kLadder[] = {0.0, 0.0625, 0.125, 0.25, 0.375, 0.5, 0.75, 1.0};
  const WidthRun one = run_at_width(1, 7, true);
  ASSERT_TRUE(one.fit.cell_refit_report.has_value());
  const CellRefitReport& r = *one.fit.cell_refit_report;
  EXPECT_NE(std::find(std::begin(kLadder), std::end(kLadder), r.lambda), std::end(kLadder)) << r.lambda;
  EXPECT_GT(r.n_supports, 0u);
  EXPECT_EQ(r.n_blocked, 0u);  // numeric features only
  EXPECT_GT(r.guard_rows, 0u);
  std::uint64_t above = 0;
  // The report counts the ladder values above the chosen one as rejected. For a lambda of 0.25
  // these are 0.375, 0.5, 0.75 and 1.0, so the count is 4. A lambda of 0 gives 7.
  for (double t : kLadder) above += t > r.lambda ? 1 : 0;
  EXPECT_EQ(r.n_rejected, above);
  for (const Model& m : one.fit.model.classes) {
    // A shrink of zero leaves the class models without a correction, so its presence must agree
    // with lambda for each class.
    EXPECT_EQ(m.correction.has_value(), r.lambda > 0.0);
    EXPECT_TRUE(validate(m).has_value());
  }
  for (std::size_t width : {3u, 4u}) {
    const WidthRun other = run_at_width(width, 7, true);
    EXPECT_EQ(other.fit.cell_refit_report, one.fit.cell_refit_report) << width;
    for (std::size_t k = 0; k < 3; ++k)
      EXPECT_EQ(other.fit.model.classes[k].correction, one.fit.model.classes[k].correction) << width;
    EXPECT_TRUE(same_bits(other.proba, one.proba)) << width;
  }
  // The same run without the refit must carry no report, so the report's presence shows whether a
  // refit was asked for.
  EXPECT_FALSE(run_at_width(1, 7, false).fit.cell_refit_report.has_value());
}

}  // namespace
}  // namespace vostrel

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// A class that never occurs has near-constant gradients, so it finds no split
// while the others keep growing: the classes end with different tree counts.
TEST(MulticlassFit, AClassWithoutSplitsKeepsFewerTreesAndTheLoopGoesOn) {
  BoostConfig c = small_config(6);
  c.min_split_gain = 1e-3f;
  c.validation_fraction = 0.2f;
  // A patience of 100 cannot run out in 6 rounds, so the stop reason must be MaxTrees even though
  // validation rows are evaluated.
  c.early_stopping_rounds = 100;
  std::vector<float> y(data().yc);
  for (float& v : y) v = v >= 1.0f ? 1.0f : 0.0f;  // class 2 absent
  auto fit = fit_multiclass_model(c, data().design, y, 3, kLabels, plain_inputs(2), {});
  ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
  const auto& classes = fit->model.classes;
  // The log of a zero class share would be minus infinity. The intercept instead equals
  // log(1e-12), about -27.6, so it stays finite for a class with no rows.
  EXPECT_EQ(classes[2].f0, static_cast<float>(std::log(1e-12)));
  EXPECT_TRUE(classes[2].trees.empty());
  const StopRecord& s = fit->class_fit_reports[0][0];
  EXPECT_EQ(s.rounds_trained, 6u);
  EXPECT_EQ(s.reason, StopReason::MaxTrees);
  // Kept rounds count rounds; class 2 holds fewer trees than that number.
  EXPECT_EQ(classes[0].trees.size(), s.trees_kept);
  // The record counts rounds shared by the classes, so class 2 reports the same number as class 0
  // although it holds no tree.
  EXPECT_EQ(fit->class_fit_reports[2][0].trees_kept, s.trees_kept);
}

// On a pool wider than the class count (4 and 8 threads here) the class trees
// grow level by level side by side; a class that stops splitting at once must
// drop out of the later levels and leave every tree as one thread grows it.
TEST(MulticlassDeterminism, AClassThatStopsEarlyLeavesTheOthersAsOneThreadGrowsThem) {
  BoostConfig c = small_config(6);
  c.min_split_gain = 1e-3f;
  c.mvs = MvsConfig{0.5f, 1};
  std::vector<float> y(data().yc);
  for (float& v : y) v = v >= 1.0f ? 1.0f : 0.0f;  // class 2 absent
  std::vector<Model> at_one;
  // Width 1 has to stay first in this list, because its pass fills at_one, which the wider passes
  // compare against.
  for (std::size_t width : {1u, 2u, 4u, 8u}) {
    auto pool = parallel::build_pool(width);
    ASSERT_TRUE(pool.has_value());
    parallel::install(**pool, [&] {
      auto fit = fit_multiclass_model(c, data().design, y, 3, kLabels, plain_inputs(2), {});
      ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
      EXPECT_TRUE(fit->model.classes[2].trees.empty());
      // Class 0 must still grow trees. If every class stopped at once, the test would not show one
      // class dropping out beside others.
      EXPECT_FALSE(fit->model.classes[0].trees.empty());
      if (width == 1) {
        at_one = fit->model.classes;
        // This leaves the lambda and not the test, so the loop goes on to the next width.
        return;
      }
      for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(fit->model.classes[k].trees, at_one[k].trees) << width;
    });
  }
}

TEST(MulticlassFit, AdaptivePatienceFromBestRoundZeroIsCappedAtTheRounds) {
  BoostConfig c = small_config(200);
  c.validation_fraction = 0.2f;
  c.early_stopping_rounds = 4;
  c.early_stopping_adaptive = 3.0;
  // The 99% threshold keeps the best round at 0, so the adaptive product stays 0 however many
  // rounds have run.
  c.early_stopping_min_delta = 0.99;
  auto fit = fit_multiclass_model(c, data().design, data().yc, 3, kLabels, plain_inputs(), {});
  ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
  // p = ceil(0 * 3) = 0, raised to 50, capped at 4: the fifth round stops.
  EXPECT_EQ(fit->class_fit_reports[0][0].rounds_trained, 5u);
}

struct ProfileCase {
  const char* name;
  bool early_stopping;
  std::string line;
};

class ProfileLine : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileLine, PrintsRoundsAndTreeCounts) {
  const ProfileCase& pc = GetParam();
  BoostConfig c = small_config(20);
  if (pc.early_stopping) {
    c.validation_fraction = 0.2f;
    c.early_stopping_rounds = 2;
    c.early_stopping_min_delta = 0.99;
  }
  // The switch must be set before the pool is built and used, since its worker reads the
  // environment for itself.
  ASSERT_EQ(setenv("VOSTREL_PROFILE", "1", 1), 0);
  // A fresh pool's worker reads the switch anew.
  auto pool = parallel::build_pool(1);
  ASSERT_TRUE(pool.has_value());
  ::testing::internal::CaptureStderr();
  // The result is reduced to a bool and checked later, after the capture has ended and the
  // variable is removed, so a failed fit leaves neither behind for the next test.
  const bool ok = parallel::install(**pool, [&] {
    return fit_multiclass_model(c, data().design, data().yc, 3, kLabels, plain_inputs(), {}).has_value();
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  unsetenv("VOSTREL_PROFILE");
  ASSERT_TRUE(ok);
  // The added newline makes the match run to the end of the line, so a count such as 0 cannot
  // match the start of a longer number.
  EXPECT_NE(err.find(pc.line + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("mc_grow"), std::string::npos) << err;
}

// Without early stopping nothing is evaluated, so best_round and kept_rounds print their starting
// values. The zero there does not mean dropped trees: the same 20-round fit keeps 20 trees per
// class in the first test. In the second case the initial model wins and patience 2 ends the fit
// after 3 rounds.
INSTANTIATE_TEST_SUITE_P(
    Fits, ProfileLine,
    ::testing::Values(ProfileCase{"no_es", false, "[mc-es] trained_rounds=20 best_round=1 kept_rounds=0"},
                      ProfileCase{"es_initial_best", true, "[mc-es] trained_rounds=3 best_round=1 kept_rounds=0"}),
    [](const auto& info) { return std::string(info.param.name); });
}  // namespace
}  // namespace vostrel
