// The single-output walk on a real fitted bank: the invariants of its report,
// the same result at every pool width, and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "explain/driver.hpp"
#include "parallel/parallel.hpp"
#include "prune/prune_bank.hpp"
#include "prune/prune_model.hpp"
#include "support/prune_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::poisson;
using test::poisson_fit;

// Folds of every fifth row, dealt round-robin, with their own y and w copies.
struct Folds {
  std::vector<BinnedMatrix> matrices;
  std::vector<std::vector<float>> y, w;
  // These entries point into matrices, y and w above, so they are usable only while this object
  // lives. A move keeps the vectors' buffers and the links; a copy's folds would still refer to
  // the original.
  std::vector<HeldOutFold> folds;
};

Folds make_folds(std::size_t n_folds) {
  const test::PoissonFit& f = poisson_fit();
  Folds out;
  std::vector<std::vector<std::uint64_t>> rows(n_folds);
  // With two folds, rows 0, 10, 20 go to fold 0 and rows 5, 15, 25 to fold 1.
  for (std::uint64_t r = 0, k = 0; r < f.data.design.n_rows; r += 5, ++k) rows[k % n_folds].push_back(r);
  for (const auto& list : rows) {
    out.matrices.push_back(gather_binned_rows(f.data.design, list).value());
    std::vector<float> y, w;
    for (const std::uint64_t r : list) {
      y.push_back(f.data.yp[r]);
      w.push_back(f.w[r]);
    }
    out.y.push_back(std::move(y));
    out.w.push_back(std::move(w));
  }
  // Runs after the other vectors are complete, since growing them would move their elements and
  // leave the pointers to the matrices dangling.
  for (std::size_t k = 0; k < n_folds; ++k) out.folds.push_back({&out.matrices[k], out.y[k], out.w[k], std::nullopt});
  return out;
}

const TableBank& full_bank() {
  // Built on first use and then shared, so the tests prune the same bank without explaining the
  // model again.
  static const TableBank b = [] {
    const test::PoissonFit& f = poisson_fit();
    return explain_model(f.model, f.data.design, RefMeasure::product_marginals(1.0f), OverflowPolicy{}, false,
                         std::nullopt)
        .value();
  }();
  return b;
}

Result<PrunedBank> run(std::span<const HeldOutFold> folds, const PruneParams& p = {}) {
  const Model& m = poisson_fit().model;
  return prune_bank(full_bank(), m.grids, m.schema.cat_encoders.encoders, folds, poisson(), p);
}

TEST(PruneBank, ReportInvariantsOnAFittedBank) {
  const Folds f = make_folds(5);
  const TableBank& bank = full_bank();
  const std::vector<WalkCandidate> cands = bank_candidates(bank);
  // Makes sure there are enough candidates for the drop-order checks to mean something.
  ASSERT_GT(cands.size(), 6u);
  for (const bool mains : {false, true}) {
    PruneParams p;
    p.prune_main_effects = mains;
    p.se_rule = 0.0;
    const PrunedBank r = run(f.folds, p).value();
    const PruneReport& rep = r.report;
    ASSERT_EQ(rep.table_scores.size(), cands.size());
    // One step for the full bank plus one for each candidate that may go, as the walk goes on
    // until none is left. Ten candidates with four main effects would give 11 steps with mains
    // prunable and 7 without.
    EXPECT_EQ(rep.path.size(), 1 + (mains ? cands.size() : cands.size() - std::count_if(cands.begin(), cands.end(),
                                                                                            [](const WalkCandidate& c) {
                                                                                              return c.u.size() == 1;
                                                                                            })));
    // Every drop: a superset always leaves before its subsets.
    for (std::size_t i = 1; i < rep.path.size(); ++i) {
      const FeatureSet& d = *rep.path[i].dropped;
      if (!mains) {
        EXPECT_NE(d.size(), 1u);
      }
      for (std::size_t j = i + 1; j < rep.path.size(); ++j) {
        const FeatureSet& later = *rep.path[j].dropped;
        // std::includes needs both ranges sorted, so this relies on feature ids being in ascending
        // order within a set.
        EXPECT_FALSE(later.size() > d.size() &&
                     std::includes(later.begin(), later.end(), d.begin(), d.end()))
            << "superset dropped after its subset";
      }
      EXPECT_EQ(rep.path[i].n_tables, rep.path[i - 1].n_tables - 1);
    }
    // Each step drops one support, so the number of drops is also the index of the chosen step.
    const std::size_t c = rep.dropped.size();
    EXPECT_EQ(rep.delta_vs_full, rep.path[0].mean_deviance - rep.path[c].mean_deviance);
    EXPECT_EQ(rep.kept.size() + c, cands.size());
    // The retained bank holds exactly the kept supports, in candidate order.
    std::vector<FeatureSet> held;
    // Dense tables come before factored effects, and the comparison with the kept list is
    // order-sensitive, so the kept list must use that order too.
    for (const EffectTable& t : r.bank.tables) held.push_back(t.u);
    for (const FactoredEffect& e : r.bank.factored) held.push_back(e.u);
    EXPECT_EQ(held, rep.kept);
    for (const TableScore& s : rep.table_scores)
      EXPECT_EQ(s.selected, std::find(rep.kept.begin(), rep.kept.end(), s.u) != rep.kept.end());
  }
}

TEST(PruneBank, SameResultAtEveryPoolWidth) {
  const Folds f = make_folds(3);
  std::optional<PrunedBank> first;
  for (const std::size_t width : {1u, 4u, 8u}) {
    auto pool = parallel::build_pool(width);
    ASSERT_TRUE(pool.has_value());
    PrunedBank r = parallel::install(**pool, [&] { return run(f.folds); }).value();
    // The first width supplies the reference for the exact comparisons below.
    if (!first) {
      first = std::move(r);
      continue;
    }
    EXPECT_EQ(r.report, first->report) << width;
    EXPECT_EQ(r.bank, first->bank) << width;
  }
}

TEST(PruneBank, OneFoldHasNoStandardErrors) {
  const Folds f = make_folds(1);
  const PruneReport r = run(f.folds).value().report;
  // One fold offers no spread between folds, so the errors must be exactly zero and not NaN.
  for (const PrunePathStep& s : r.path) EXPECT_EQ(s.se, 0.0);
  for (const TableScore& s : r.table_scores) EXPECT_EQ(s.se_gain, 0.0);
}

TEST(PruneBank, Refusals) {
  EXPECT_EQ(to_string(run({}).error()), "invalid input: prune_bank requires at least one held-out fold");
  Folds f = make_folds(2);
  // Shortens only the fold's view of y. The weights and the matrix keep their full length, which
  // is why the message shows the same size for both.
  f.folds[1].y = std::span<const float>(f.y[1]).first(3);
  EXPECT_EQ(to_string(run(f.folds).error()),
            str_cat("shape mismatch: prune fold: y=3 w=", f.w[1].size(), " but matrix n_rows=", f.w[1].size()));
  // Starts again from intact folds, as the previous case altered one.
  f = make_folds(2);
  // Overwrites the values in place, so the fold's existing view of the weights sees the zeros.
  std::fill(f.w[1].begin(), f.w[1].end(), 0.0f);
  const std::string zero = to_string(run(f.folds).error());
  // The expected text comes from calling the loss directly with the same y and w, so the test
  // checks that the walk passes its error on unchanged. Zero scores will do, because the refusal
  // is about the weights.
  const std::vector<float> y(f.y[1]), w(f.w[1]), raw(w.size(), 0.0f);
  EXPECT_EQ(zero, to_string(poisson().deviance(y, raw, w).error()));
}

}  // namespace
}  // namespace vostrel
