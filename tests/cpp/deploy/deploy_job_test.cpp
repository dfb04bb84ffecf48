/*
 * Checks how a deploy job is prepared before any fitting: the booster settings derived for the
 * selection and fold fits, the conversion of float labels to class indices, and the completion
 * step that validates a job and fills its derived fields. The tests are table driven, with a name
 * or value in each row that is printed when an expectation fails. Completion edits the job in
 * place, so its fault table starts from a new small valid job for each row and breaks it with a
 * small edit. Where an edit plants two faults, the expected text shows which check runs first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lib/deploy/deploy_job.hpp"

namespace vostrel::py {
namespace VOSTREL_TEST_SCOPE {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A zero bag count is allowed here; the fold test uses it to show that the divisor is raised to
// one. The refit is an optional, so its absence is nullopt and not a default CellRefit.
PyBooster bagging_booster(std::uint16_t n_bags, float subsample, bool cell_refit) {
  PyBooster b;
  b.config.pipeline.ensemble =
      EnsembleMode::outer(OuterBag{n_bags, subsample, cell_refit ? std::optional<CellRefit>(CellRefit{}) : std::nullopt});
  return b;
}

// Fewer than two bags means no ensemble, even when the booster itself bags. From two bags up, the
// bag count comes from the argument and the subsample from the booster, with 1.0 when the booster
// has no outer bag. 65535 is the largest count the 16-bit parameter can hold.
TEST(SelectionFitConfig, ReplacesOnlyTheEnsemble) {
  struct Case {
    const char* name;
    PyBooster booster;
    std::uint16_t sel_bags;
    EnsembleMode want;
  };
  const std::vector<Case> cases = {
      {"0 bags over a bagging booster", bagging_booster(5, 0.8f, true), 0, EnsembleMode::off()},
      {"1 bag over a bagging booster", bagging_booster(5, 0.8f, true), 1, EnsembleMode::off()},
      {"2 bags keep the booster's subsample, drop its cell refit", bagging_booster(5, 0.8f, true), 2,
       EnsembleMode::outer(OuterBag{2, 0.8f, std::nullopt})},
      {"2 bags over a single booster", PyBooster{}, 2, EnsembleMode::outer(OuterBag{2, 1.0f, std::nullopt})},
      {"65535 bags", PyBooster{}, 65535, EnsembleMode::outer(OuterBag{65535, 1.0f, std::nullopt})},
  };
  for (const Case& c : cases) {
    PyBooster booster = c.booster;
    // Settings the function has to carry over. They are set after the copy, so the rows need to
    // state only the ensemble.
    booster.config.n_trees = 321;
    booster.config.learning_rate = 0.25f;
    booster.seed = 99;
    booster.n_jobs = 3;
    const PyBooster got = selection_fit_config(booster, c.sel_bags);
    EXPECT_EQ(got.config.pipeline.ensemble, c.want) << c.name;
    // Everything else is the booster's own.
    PyBooster expected = booster;
    expected.config.pipeline.ensemble = c.want;
    EXPECT_EQ(got.config, expected.config) << c.name;
    // The seed and the job count sit beside config in the booster, so the config comparison above
    // does not cover them.
    EXPECT_EQ(got.seed, 99u) << c.name;
    EXPECT_EQ(got.n_jobs, std::optional<std::uint64_t>(3)) << c.name;
  }
}

// The expected rounds follow min(n_trees, max(64, 2 * q)), where q is full_trees divided by the
// bag count, rounded up. With 101 trees over 2 bags, q is 51 and the cap is 102; with 10 trees and
// no bags, 2 * 10 is below the floor, so 64 applies, unless just 20 rounds are configured. Without
// a patience argument the result is 50.
TEST(FoldFitConfig, CapsTheRoundsAndSetsThePatience) {
  struct Case {
    const char* name;
    PyBooster booster;
    std::uint32_t n_trees;
    std::uint64_t full_trees;
    std::optional<std::uint32_t> patience;
    std::uint32_t want_trees;
    std::uint32_t want_patience;
  };
  const std::vector<Case> cases = {
      {"10 trees, no bags: at least 64 rounds", PyBooster{}, 1000, 10, std::nullopt, 64, 50},
      {"fewer rounds configured than the floor", PyBooster{}, 20, 10, std::nullopt, 20, 50},
      {"101 trees over 2 bags: q = 51", bagging_booster(2, 1.0f, false), 1000, 101, std::nullopt, 102, 50},
      {"no trees at all", PyBooster{}, 1000, 0, std::nullopt, 64, 50},
      {"bags counted as at least one", bagging_booster(0, 1.0f, false), 1000, 40, std::nullopt, 80, 50},
      {"q beyond 2^31 - 1 leaves the rounds", PyBooster{}, 1000, 4294967296ull, std::nullopt, 1000, 50},
      {"patience replaced", PyBooster{}, 1000, 500, std::uint32_t{7}, 1000, 7},
  };
  for (const Case& c : cases) {
    PyBooster booster = c.booster;
    booster.config.n_trees = c.n_trees;
    const PyBooster got = fold_fit_config(booster, 1, c.full_trees, c.patience);
    EXPECT_EQ(got.config.n_trees, c.want_trees) << c.name;
    EXPECT_EQ(got.config.early_stopping_rounds, c.want_patience) << c.name;
    // A fold fit is a single fit: the ensemble is off even for rows whose booster bags, where the
    // bags serve just to scale the tree count.
    EXPECT_EQ(got.config.pipeline.ensemble, EnsembleMode::off()) << c.name;
  }
}

// Negative zero counts as class 0, and the upper bound is exclusive, so 3 of 3 classes is refused
// and zero classes accept nothing. With the largest 64-bit class count, 1e19 fits in 64 bits and
// comes back clamped to 4294967295, while 1e20 is beyond 64 bits and is refused.
TEST(ClassIndexOfLabel, AcceptsWholeClassIndicesOnly) {
  struct Case {
    float value;
    std::uint64_t n_classes;
    std::optional<std::uint32_t> want;
    // The label as the message prints it: no exponent, and the shortest digits padded with zeros.
    // 1e20f is therefore shown as a one and twenty zeros, although the stored float is slightly
    // larger. Accepted labels leave it empty.
    const char* shown;
  };
  const std::vector<Case> cases = {
      {0.0f, 3, 0, ""},
      {-0.0f, 3, 0, ""},
      {2.0f, 3, 2, ""},
      {3.0f, 3, std::nullopt, "3"},
      {1.5f, 3, std::nullopt, "1.5"},
      {-1.0f, 3, std::nullopt, "-1"},
      {kNaN, 3, std::nullopt, "NaN"},
      {kInf, 3, std::nullopt, "inf"},
      {-kInf, 3, std::nullopt, "-inf"},
      {0.0f, 0, std::nullopt, "0"},
      {1e20f, 3, std::nullopt, "100000000000000000000"},
      {1e19f, std::numeric_limits<std::uint64_t>::max(), 4294967295u, ""},
      {1e20f, std::numeric_limits<std::uint64_t>::max(), std::nullopt, "100000000000000000000"},
      {3e38f, std::numeric_limits<std::uint64_t>::max(), std::nullopt, "300000000000000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    // The 7 is the row number that the message has to repeat in label[7].
    Result<std::uint32_t> got = class_index_of_label(c.value, c.n_classes, 7);
    if (c.want) {
      ASSERT_TRUE(got) << c.value;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().kind, ErrorKind::InvalidInput);
      EXPECT_EQ(got.error().message, std::string("multiclass label[7] must be an integer in 0..") +
                                         std::to_string(c.n_classes) + ", got " + c.shown);
    }
  }
}

// With n above 2 the job passes every check, since two selected rows then leave training data. The
// thread settings are given values so that a test can see completion clear them.
DeployJob small_job(std::size_t n) {
  DeployJob job;
  job.x = {std::vector<float>(n, 1.0f), std::vector<float>(n, 2.0f)};
  job.y.assign(n, 0.0f);
  job.n_classes = 3;
  job.sel_rows = {1, 0};
  job.config.n_jobs = 4;
  job.config.fit_pool_width = 2;
  return job;
}

TEST(CompleteDeployJob, ChecksInOrderAndNamesTheFault) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*edit)(DeployJob&);
    const char* want;
  };
  // The rows pin the order of the checks. Clearing y leaves x at 10 rows, yet the empty job is
  // reported rather than the shape. Ten copies of row 3 fail on the count before the repeat is
  // noticed. Selection rows are then examined one at a time in the given order, so {3, 3, 12}
  // stops at the second 3 and does not reach 12.
  const std::vector<Case> cases = {
      {"no rows", [](DeployJob& j) { j.y.clear(); }, "invalid input: multiclass fit-and-prune requires at least one row"},
      {"short x column", [](DeployJob& j) { j.x[1].pop_back(); }, "shape mismatch: x column 1 len 9 != y len 10"},
      {"x before weight",
       [](DeployJob& j) {
         // Two faults at once: the feature columns are compared with y before the weights are.
         j.x[0].push_back(0.0f);
         j.weight = std::vector<float>(3, 1.0f);
       },
       "shape mismatch: x column 0 len 11 != y len 10"},
      {"weight", [](DeployJob& j) { j.weight = std::vector<float>(3, 1.0f); }, "shape mismatch: weight len 3 != y len 10"},
      {"categorical column",
       [](DeployJob& j) { j.cat_x = std::vector<std::vector<std::string>>{std::vector<std::string>(10), {"a"}}; },
       "shape mismatch: categorical column 1 len 1 != y len 10"},
      {"fold_of length", [](DeployJob& j) { j.fold_of = std::vector<std::int64_t>(9, 0); },
       "shape mismatch: fold_of len 9 != n_rows 10"},
      {"k_folds", [](DeployJob& j) { j.fold_of = std::vector<std::int64_t>(10, 0); },
       "invalid input: k_folds must be >= 2 for CV selection, got 0"},
      {"k_folds above the ceiling",
       [](DeployJob& j) {
         j.fold_of = std::vector<std::int64_t>(10, 0);
         (*j.fold_of)[4] = -1;  // the ceiling comes before the fold ids
         // One above the ceiling of 65536.
         j.k_folds = 65537;
       },
       "invalid input: k_folds 65537 exceeds the largest fold count 65536"},
      {"fold id at k_folds",
       [](DeployJob& j) {
         // Valid ids run from 0 to k_folds - 1, so an id equal to k_folds is the first one out of
         // range.
         j.fold_of = std::vector<std::int64_t>(10, 0);
         (*j.fold_of)[4] = 5;
         j.k_folds = 5;
       },
       "invalid input: fold_of values must be in 0..k_folds (5); an out-of-range value matches no fold id and would "
       "silently train on every fold, held out by none"},
      {"negative fold id",
       [](DeployJob& j) {
         j.fold_of = std::vector<std::int64_t>(10, 0);
         (*j.fold_of)[4] = -1;
         j.k_folds = 5;
       },
       "invalid input: fold_of values must be in 0..k_folds (5); an out-of-range value matches no fold id and would "
       "silently train on every fold, held out by none"},
      {"fold early-stopping mask",
       [](DeployJob& j) {
         // Every row is in fold 1, so fold 0 holds nothing out. That passes the fold id checks,
         // and the short mask is the fault reported.
         j.fold_of = std::vector<std::int64_t>(10, 1);
         j.k_folds = 2;
         j.fold_es_holdout = std::vector<std::uint8_t>(4, 0);
       },
       "shape mismatch: fold_es_holdout len 4 != n_rows 10"},
      {"no selection rows", [](DeployJob& j) { j.sel_rows.clear(); },
       "invalid input: selection rows must be non-empty and leave training data (got 0 of 10)"},
      {"every row selected, repeats counted", [](DeployJob& j) { j.sel_rows.assign(10, 3); },
       "invalid input: selection rows must be non-empty and leave training data (got 10 of 10)"},
      {"repeat", [](DeployJob& j) { j.sel_rows = {3, 7, 3}; }, "invalid input: selection row 3 appears more than once"},
      {"out of range", [](DeployJob& j) { j.sel_rows = {3, 10}; }, "invalid input: selection row 10 out of range for 10 rows"},
      {"range before repeat", [](DeployJob& j) { j.sel_rows = {3, 3, 12}; },
       "invalid input: selection row 3 appears more than once"},
      {"rows checked with fold_of too",
       [](DeployJob& j) {
         // Fold ids make an empty selection acceptable, but rows that are given still have to be
         // in range.
         j.fold_of = std::vector<std::int64_t>(10, 1);
         j.k_folds = 2;
         j.sel_rows = {11};
       },
       "invalid input: selection row 11 out of range for 10 rows"},
      {"label", [](DeployJob& j) { j.y[7] = 3.0f; }, "invalid input: multiclass label[7] must be an integer in 0..3, got 3"},
      {"first bad label", [](DeployJob& j) {
         // Both labels are bad; the lower row is the one named.
         j.y[7] = 1.5f;
         j.y[8] = kNaN;
       },
       "invalid input: multiclass label[7] must be an integer in 0..3, got 1.5"},
  };
  for (const Case& c : cases) {
    // A new job per row, because both the edit and the completion change it.
    DeployJob job = small_job(10);
    c.edit(job);
    Result<void> got = complete_deploy_job(job);
    ASSERT_FALSE(got) << c.name;
    // The printed form starts with the error kind, so this checks the kind along with the message.
    EXPECT_EQ(to_string(got.error()), c.want) << c.name;
  }
}

TEST(CompleteDeployJob, FillsTheDerivedFields) {
  DeployJob job = small_job(6);
  // Includes a negative zero, which has to become class code 0 like the positive one.
  job.y = {0.0f, 2.0f, -0.0f, 1.0f, 2.0f, 0.0f};
  job.sel_rows = {4, 1};
  ASSERT_TRUE(complete_deploy_job(job));
  EXPECT_EQ(job.n_rows, 6u);
  EXPECT_EQ(job.class_codes, (std::vector<std::uint32_t>{0, 2, 0, 1, 2, 0}));
  // The mask is indexed by row: rows 4 and 1 are set whatever their order in sel_rows, which
  // itself stays unsorted.
  EXPECT_EQ(job.selection_mask, (std::vector<std::uint8_t>{0, 1, 0, 0, 1, 0}));
  EXPECT_EQ(job.sel_rows, (std::vector<std::uint64_t>{4, 1}));
  EXPECT_FALSE(job.cv_mode);
  // The thread settings do not survive completion, although small_job set both.
  EXPECT_FALSE(job.config.n_jobs);
  EXPECT_FALSE(job.config.fit_pool_width);

  DeployJob cv = small_job(4);
  cv.sel_rows.clear();  // accepted with fold ids
  cv.fold_of = std::vector<std::int64_t>{0, 1, 1, 0};
  cv.k_folds = 2;
  ASSERT_TRUE(complete_deploy_job(cv));
  EXPECT_TRUE(cv.cv_mode);
  // The mask still has one entry per row in fold mode, all zero because no row was selected.
  EXPECT_EQ(cv.selection_mask, (std::vector<std::uint8_t>(4, 0)));
}

}  // namespace
}  // namespace vostrel::py
