// The prune-fold driver on real fits: fold placement, results independent of
// the pool, the fold-fidelity record, and the refusals before any pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lib/booster/prune_folds.hpp"
#include "lib/booster/prune_selection.hpp"
#include "report/prune_reports.hpp"

namespace vostrel::py {
namespace VOSTREL_TEST_SCOPE {

// 900 rows, 3 features, a Poisson target with one interaction; folds by row % 3.
PruneFoldJob small_job(std::uint64_t k_folds = 3) {
  // The fixed seed gives every call the same rows, so jobs built separately differ only in what a
  // test changes. The draws run row by row: three features, the target, then the weight.
  // Reordering them changes all the data.
  std::mt19937_64 gen(4747);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> uniform(0.5f, 1.5f);
  PruneFoldJob job;
  const std::size_t n = 900;
  job.x.assign(3, std::vector<float>(n));
  job.y.resize(n);
  job.weight.emplace(n);
  job.fold_of.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (auto& c : job.x) c[r] = normal(gen);
    // The rate depends on the row, so the distribution is rebuilt each time. The exponent keeps it
    // positive, and the product of features 1 and 2 gives pair tables a real effect to score.
    std::poisson_distribution<int> pois(std::exp(0.4 * job.x[0][r] + 0.3 * job.x[1][r] * job.x[2][r]));
    job.y[r] = static_cast<float>(pois(gen));
    (*job.weight)[r] = uniform(gen);
    job.fold_of[r] = static_cast<std::int64_t>(r % 3);
  }
  // k_folds does not touch fold_of, which holds ids 0 to 2 whatever the count. With 5 the ids 3
  // and 4 have no rows; with 1 the caller must rewrite the ids, since 1 and 2 would be out of
  // range.
  job.k_folds = k_folds;
  job.booster.config.n_trees = 20;
  job.booster.config.learning_rate = 0.2f;
  job.booster.objective.loss = Loss::Poisson;
  job.booster.seed = 1;
  job.params.se_rule = 0.0;
  return job;
}

// Turns each report into its fold id and JSON text, so comparing two runs compares everything the
// writer puts out. A report that fails to write records a failure and adds an empty text, which
// keeps the positions aligned.
std::vector<std::string> texts(const std::vector<FoldReport>& reports) {
  std::vector<std::string> out;
  for (const FoldReport& r : reports) {
    auto t = report::write_prune_report_json(r.report);
    EXPECT_TRUE(t.has_value());
    out.push_back(std::to_string(r.fold) + ":" + (t ? *t : ""));
  }
  return out;
}

std::string error_text(const Result<std::vector<FoldReport>>& r) {
  EXPECT_FALSE(r.has_value());
  // A run that succeeds by mistake gives an empty text, so the caller's comparison fails too and
  // no error is read from a result that has none.
  return r ? "" : to_string(r.error());
}

TEST(HeldoutMask, ZeroAtListedRowsBelowN) {
  // Row 7 lies past the five rows and row 3 is listed twice; neither may write outside the mask or
  // change the outcome.
  const std::vector<std::uint64_t> rows{1, 3, 7, 3};
  EXPECT_EQ(heldout_mask(5, rows), (std::vector<std::uint8_t>{1, 0, 1, 0, 1}));
  EXPECT_TRUE(heldout_mask(0, rows).empty());
}

TEST(FoldFidelityRecord, CarriesTheSupportsTheMaskAndTheFixedSettings) {
  const std::vector<std::uint64_t> held{0, 2};
  const FoldFidelity f = fold_fidelity_record({{0}, {0, 1}}, 4, held);
  EXPECT_EQ(f.candidates, (std::vector<std::vector<std::uint32_t>>{{0}, {0, 1}}));
  // The mask marks the rows to fit on: of rows 0 to 3, the held-out 0 and 2 get 0, while 1 and 3
  // get 1.
  EXPECT_EQ(f.fit_rows, (std::vector<std::uint8_t>{0, 1, 0, 1}));
  // None of these four values is passed in; the record builder supplies them, so changing one
  // there fails here.
  EXPECT_EQ(f.refit_base_scale, 20.0);
  EXPECT_EQ(f.refit_power, 2.0);
  EXPECT_EQ(f.max_cells, 200000u);
  EXPECT_EQ(f.refit_setting, 8u);
}

TEST(RunPruneFolds, ReportsAreTheSameForEveryPool) {
  PruneFoldJob job = small_job();
  const auto base = run_prune_folds(job);
  ASSERT_TRUE(base.has_value()) << to_string(base.error());
  ASSERT_EQ(base->size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ((*base)[k].fold, k);
  const std::vector<std::string> want = texts(*base);
  // Both settings are overwritten in each round, so the width 2 of the last pair reaches no other
  // run. The texts must match exactly, not within a tolerance.
  for (const auto& [n_jobs, pool_width] : {std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>{1, {}},
                                          {4, {}}, {3, 2}}) {
    job.booster.n_jobs = n_jobs;
    job.booster.fit_pool_width = pool_width;
    const auto r = run_prune_folds(job);
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    EXPECT_EQ(texts(*r), want);
  }
}

TEST(RunPruneFolds, FoldsWithoutRowsHaveNoReport) {
  PruneFoldJob job = small_job(5);
  // Moves fold 1's 300 rows to id 4, leaving ids 1 and 3 of the five empty. Reports carry the fold
  // id, not the position: the second report is fold 2.
  for (auto& id : job.fold_of) id = id == 1 ? 4 : id;  // ids 0, 2, 4
  const auto r = run_prune_folds(job);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].fold, 0u);
  EXPECT_EQ((*r)[1].fold, 2u);
  EXPECT_EQ((*r)[2].fold, 4u);
  // One fold id only: its rows are all held out and none train.
  PruneFoldJob single = small_job(1);
  for (auto& id : single.fold_of) id = 0;
  // With nothing to train on, the run succeeds with an empty list; it is not an error.
  const auto none = run_prune_folds(single);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(RunPruneFolds, FoldFidelityWidensTheFoldCandidates) {
  // Fold models of pairs only; the full-data supports add a triple.
  PruneFoldJob job = small_job();
  // Order 2 keeps triples out of the fold models, so the zero count for the plain run shows that
  // later triple scores come from the supplied supports.
  job.booster.interaction.max_order = 2;
  const auto plain = run_prune_folds(job);
  ASSERT_TRUE(plain.has_value()) << to_string(plain.error());
  job.fidelity_supports = std::vector<std::vector<std::uint32_t>>{{0}, {1}, {2}, {0, 1}, {1, 2}, {0, 1, 2}};
  const auto r = run_prune_folds(job);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  ASSERT_EQ(r->size(), 3u);
  const FeatureSet triple{FeatureId{0}, FeatureId{1}, FeatureId{2}};
  // Counts the triple's scores over all folds; the comparison adds 1 for each match. Three folds
  // that each score it once give 3.
  auto scores_triple = [&](const std::vector<FoldReport>& reports) {
    std::size_t n = 0;
    for (const FoldReport& f : reports)
      for (const TableScore& s : f.report.table_scores) n += s.u == triple;
    return n;
  };
  EXPECT_EQ(scores_triple(*plain), 0u);
  EXPECT_EQ(scores_triple(*r), 3u);
  std::vector<std::optional<PruneReport>> reports;
  for (const FoldReport& f : *r) reports.emplace_back(f.report);
  // The arguments after the reports are stability 0.5, mean gain 0, no drop_z, budget 0, fold
  // fidelity on and main-effect pruning off. The last one makes the single-feature sets stay
  // whatever their gains.
  const auto sel = aggregate_prune_selection(*job.fidelity_supports, reports, 0.5, 0.0, std::nullopt, 0, true, false);
  ASSERT_TRUE(sel.has_value());
  // Main effects are sticky.
  for (std::uint32_t j = 0; j < 3; ++j) {
    FeatureSet u;
    u.push_back(FeatureId{j});
    EXPECT_NE(std::find(sel->keep.begin(), sel->keep.end(), u), sel->keep.end());
  }
}

TEST(RunPruneFolds, RefusalsBeforeAnyFold) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; each one edits the
    // job it is given.
    void (*change)(PruneFoldJob&);
    std::string text;
  };
  const Case cases[] = {
      {"n_jobs_zero", [](PruneFoldJob& j) { j.booster.n_jobs = 0; }, "invalid config: n_jobs must be >= 1 when set"},
      {"pool_width_zero", [](PruneFoldJob& j) { j.booster.fit_pool_width = 0; },
       "invalid config: n_jobs must be >= 1 when set"},
      {"exposure_zero",
       [](PruneFoldJob& j) {
         // All exposures are 1 except one, so a single bad entry must be enough for the refusal.
         j.exposure.emplace(j.y.size(), 1.0f);
         (*j.exposure)[1] = 0.0f;  // a held-out row of fold 1
       },
       "invalid input: exposure entries must be finite and > 0"},
      {"weight_long", [](PruneFoldJob& j) { j.weight->push_back(1.0f); },
       "shape mismatch: weight len 901 != n_rows 900"},
      {"x_short", [](PruneFoldJob& j) { for (auto& c : j.x) c.pop_back(); },
       "shape mismatch: x rows 899 != n_rows 900"},
      {"fold_id", [](PruneFoldJob& j) { j.fold_of[5] = 3; },
       "invalid input: fold_of values must be in 0..k_folds (3); an out-of-range value matches no fold id and "
       "would silently train on every fold, held out by none"},
      {"k_folds_above_the_ceiling", [](PruneFoldJob& j) { j.k_folds = kMaxFolds + 1; },
       "invalid input: k_folds 65537 exceeds the largest fold count 65536"},
      {"k_folds_ceiling_before_the_ids",
       [](PruneFoldJob& j) {
         // Two faults at once: a count of 2^40 and a negative id. The expected text names the
         // count, which fixes the order of the two checks.
         j.k_folds = std::uint64_t{1} << 40;
         j.fold_of[5] = -1;
       },
       "invalid input: k_folds 1099511627776 exceeds the largest fold count 65536"},
  };
  for (const Case& c : cases) {
    // Each case starts from a new job, so one case's change cannot cause another's error.
    PruneFoldJob job = small_job();
    c.change(job);
    EXPECT_EQ(error_text(run_prune_folds(job)), c.text) << c.name;
  }
}

TEST(RunPruneFolds, TweediePowerIsCheckedByTheFoldFit) {
  PruneFoldJob job = small_job();
  job.booster.objective.loss = Loss::Tweedie;
  // 2.5 lies above the open range (1, 2). The rest of the job is valid, so this setting alone must
  // produce the error.
  job.booster.objective.tweedie_rho = 2.5f;
  EXPECT_EQ(error_text(run_prune_folds(job)), "invalid config: Tweedie rho must be in (1, 2) exclusive, got 2.5");
}

}  // namespace
}  // namespace vostrel::py
