// Pruning a fitted model into tables: folds dealt from the selection rows,
// the row checks, the re-anchor, and the fold-fidelity augment.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "explain/driver.hpp"
#include "prune/prune_bank.hpp"
#include "prune/prune_model.hpp"
#include "support/prune_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::poisson;
using test::poisson_fit;

FeatureSet fs(std::initializer_list<std::uint32_t> ids) {
  FeatureSet u;
  for (const std::uint32_t id : ids) u.push_back(FeatureId{id});
  return u;
}

// Builds the arguments shared by the tests: targets and weights from the Poisson fixture, product
// marginals, and the given rows and fold count. `sel` arrives as a span, so a caller keeps its
// rows in a named vector for as long as the inputs are in use.
PruneInputs inputs(std::span<const std::uint64_t> sel, std::uint64_t n_folds) {
  const test::PoissonFit& f = poisson_fit();
  PruneInputs in;
  in.y = f.data.yp;
  in.w = f.w;
  in.measure = RefMeasure::product_marginals(1.0f);
  in.sel_rows = sel;
  in.n_folds = n_folds;
  return in;
}

// Rows 0, 5, 10 and so on up to 2995: 600 of the fixture's 3000 rows, ascending and without
// repeats.
std::vector<std::uint64_t> every_fifth() {
  std::vector<std::uint64_t> out;
  for (std::uint64_t r = 0; r < poisson_fit().data.design.n_rows; r += 5) out.push_back(r);
  return out;
}

// The walk's report on hand-dealt folds of the given rows.
PruneReport walk_on(const std::vector<std::vector<std::uint64_t>>& rows) {
  // This is the expected side of the fold test. It explains the model, gathers each fold's rows by
  // hand and calls `prune_bank` directly, so any difference from `prune_model_to_tables` must come
  // from how that function deals and gathers its folds.
  const test::PoissonFit& f = poisson_fit();
  const TableBank bank =
      explain_model(f.model, f.data.design, RefMeasure::product_marginals(1.0f), OverflowPolicy{}, false, std::nullopt)
          .value();
  std::vector<BinnedMatrix> m;
  std::vector<std::vector<float>> y(rows.size()), w(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    m.push_back(gather_binned_rows(f.data.design, rows[k]).value());
    for (const std::uint64_t r : rows[k]) {
      y[k].push_back(f.data.yp[r]);
      w[k].push_back(f.w[r]);
    }
  }
  // The folds are built in a second loop because each one holds the address of an element of `m`.
  // Taking that address while `m` still grows would leave it dangling after a reallocation.
  std::vector<HeldOutFold> folds;
  for (std::size_t k = 0; k < rows.size(); ++k) folds.push_back({&m[k], y[k], w[k], std::nullopt});
  return prune_bank(bank, f.model.grids, f.model.schema.cat_encoders.encoders, folds, poisson(), PruneParams{})
      .value()
      .report;
}

TEST(PruneModel, FoldsDealTheSelectionRowsByPosition) {
  const test::PoissonFit& f = poisson_fit();
  // Unsorted, with row 3 listed twice, so dealing by position differs from dealing by row number
  // or from a list with repeats removed.
  const std::vector<std::uint64_t> sel{7, 3, 9, 40, 11, 3};
  struct Case {
    std::uint64_t n_folds;
    std::vector<std::vector<std::uint64_t>> folds;
  };
  // The row at position i goes to fold i mod n. With 2 folds, positions 0, 2, 4 give 7, 9, 11 and
  // positions 1, 3, 5 give 3, 40, 3. With 5 folds, position 5 wraps round to fold 0, which becomes
  // {7, 3}. A count of 0 acts as one fold, and 100 is cut to the six rows on hand, so no fold is
  // empty.
  for (const Case& c : {Case{2, {{7, 9, 11}, {3, 40, 3}}}, Case{0, {{7, 3, 9, 40, 11, 3}}},
                        Case{5, {{7, 3}, {3}, {9}, {40}, {11}}}, Case{100, {{7}, {3}, {9}, {40}, {11}, {3}}}}) {
    const PrunedModel got = prune_model_to_tables(f.model, f.data.design, poisson(), inputs(sel, c.n_folds)).value();
    EXPECT_EQ(got.report, walk_on(c.folds)) << c.n_folds;
  }
  // The gathered rows in list order, repeats kept.
  const std::vector<std::uint64_t> rows{9, 2, 9};
  const BinnedMatrix g = gather_binned_rows(f.data.design, rows).value();
  EXPECT_EQ(g.n_rows, 3u);
  EXPECT_EQ(g.grids, f.data.design.grids);
  for (std::size_t a = 0; a < g.columns.size(); ++a)
    EXPECT_EQ(g.columns[a], (std::vector<std::uint8_t>{f.data.design.columns[a][9], f.data.design.columns[a][2],
                                                       f.data.design.columns[a][9]}));
}

TEST(PruneModel, RowChecksInOrder) {
  const test::PoissonFit& f = poisson_fit();
  const std::vector<std::uint64_t> sel = every_fifth();
  auto error = [&](const PruneInputs& in) {
    return to_string(prune_model_to_tables(f.model, f.data.design, poisson(), in).error());
  };
  EXPECT_EQ(error(inputs({}, 5)), "invalid input: prune_model_to_tables requires a non-empty held-out selection set");
  // One element short of the 3000 rows. It stands in for targets, weights and offset in turn, and
  // `in` is rebuilt between the checks so that only one field is wrong each time.
  const std::vector<float> short_rows(f.data.yp.begin(), f.data.yp.end() - 1);
  PruneInputs in = inputs(sel, 5);
  in.y = short_rows;
  EXPECT_EQ(error(in), "shape mismatch: prune y len 2999 != n_rows 3000");
  in = inputs(sel, 5);
  in.w = short_rows;
  EXPECT_EQ(error(in), "shape mismatch: prune weight len 2999 != n_rows 3000");
  in = inputs(sel, 5);
  in.offset = std::span<const float>(short_rows);
  EXPECT_EQ(error(in), "shape mismatch: prune exposure len 2999 != n_rows 3000");
  // Row 4 is valid and 3000 is one past the last row, so the message must name the second entry.
  const std::vector<std::uint64_t> outside{4, 3000};
  EXPECT_EQ(error(inputs(outside, 5)), "invalid input: prune selection row 3000 out of column range");
}

TEST(PruneModel, ReanchorMatchesTheObservedTotal) {
  const test::PoissonFit& f = poisson_fit();
  const std::vector<std::uint64_t> sel = every_fifth();
  PruneInputs in = inputs(sel, 5);
  in.reanchor = false;
  const PrunedModel plain = prune_model_to_tables(f.model, f.data.design, poisson(), in).value();
  const TableBank full =
      explain_model(f.model, f.data.design, in.measure, OverflowPolicy{}, false, std::nullopt).value();
  // With the re-anchor off, the intercept must equal the full bank's exactly, whatever tables the
  // walk removed.
  EXPECT_EQ(plain.model.bank.f0, full.f0);
  in.reanchor = true;
  const PrunedModel anchored = prune_model_to_tables(f.model, f.data.design, poisson(), in).value();
  // The re-anchor must leave the walk's report as it was, so switching it on cannot change which
  // tables are reported.
  EXPECT_EQ(anchored.report, plain.report);
  // The totals run over the whole design, not just the 600 selection rows, and both sides carry
  // the same weights. The ratio is held to 1e-5 rather than exactly because the predictions are
  // floats.
  const std::vector<float> mu = anchored.model.predict(f.data.design, std::nullopt).value();
  double observed = 0, predicted = 0;
  for (std::size_t i = 0; i < mu.size(); ++i) {
    observed += double(f.data.yp[i]) * f.w[i];
    predicted += double(mu[i]) * f.w[i];
  }
  EXPECT_NEAR(predicted / observed, 1.0, 1e-5);
}

// The full bank without its [0,1] table, as a fold model's bank would lack it.
TableBank bank_without_01() {
  const test::PoissonFit& f = poisson_fit();
  TableBank b =
      explain_model(f.model, f.data.design, RefMeasure::product_marginals(1.0f), OverflowPolicy{}, false, std::nullopt)
          .value();
  std::erase_if(b.tables, [](const EffectTable& t) { return t.u == fs({0, 1}); });
  return b;
}

// Marks each row as a fit row, so a candidate is not declined for lack of fit rows unless a test
// clears the mask.
FoldFidelity fidelity(std::vector<std::vector<std::uint32_t>> candidates) {
  FoldFidelity s;
  s.candidates = std::move(candidates);
  s.fit_rows.assign(poisson_fit().data.design.n_rows, 1);
  return s;
}

TEST(FoldFidelity, AddsOnlyNewBuildableSupports) {
  const test::PoissonFit& f = poisson_fit();
  const std::vector<std::uint64_t> sel = every_fifth();
  const PruneInputs in = inputs(sel, 5);
  const TableBank base = bank_without_01();
  // Proves that the full bank held exactly one [0,1] table. Without that, the later checks that
  // [0,1] gets added would say nothing about restoring a missing support.
  ASSERT_EQ(base.tables.size() + 1,
            explain_model(f.model, f.data.design, in.measure, OverflowPolicy{}, false, std::nullopt)->tables.size());

  // Main effects, present supports, ids beyond the axes, repeats and a
  // superset of a factored support (whatever the cell limit) are skipped.
  TableBank with_factored = base;
  // Only the support is filled in, which is enough here because the skip is decided by comparing
  // feature ids.
  FactoredEffect fake;
  fake.u = fs({1, 2, 3});
  with_factored.factored.push_back(fake);
  TableBank b = with_factored;
  FoldFidelity s = fidelity({{0}, {}, {0, 2}, {2, 0, 0}, {0, 9}, {0, 1, 2, 3}, {3, 2, 1}});
  // The largest possible limit rules out table size as the reason for a skip, so the zero below
  // comes from the supports alone.
  s.max_cells = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(fold_fidelity_augment(b, f.model, f.data.design, poisson(), in, s).value(), 0u);
  EXPECT_EQ(b, with_factored);
  // Without the fake factored effect the same list adds exactly [0,1].
  b = base;
  // {1, 0, 0} reduces to {0, 1}, and the next entry names the same support again. The two must
  // count as one addition, while {0}, {0, 2} and {0, 9} add nothing.
  const FoldFidelity real = fidelity({{0}, {0, 2}, {1, 0, 0}, {0, 1}, {0, 9}});
  EXPECT_EQ(fold_fidelity_augment(b, f.model, f.data.design, poisson(), in, real).value(), 1u);
  EXPECT_EQ(b.tables.size(), base.tables.size() + 1);
  EXPECT_TRUE(std::any_of(b.tables.begin(), b.tables.end(), [](const EffectTable& t) { return t.u == fs({0, 1}); }));

  // Nothing new: declined, the bank untouched.
  b = base;
  EXPECT_EQ(fold_fidelity_augment(b, f.model, f.data.design, poisson(), in, fidelity({{0, 2}, {3}})).value(), 0u);
  EXPECT_EQ(b, base);
  // No fit row: declined.
  FoldFidelity none = real;
  // An all-zero mask of the right length is a plain decline that returns 0, whereas a mask of the
  // wrong length, tested below, is an error.
  std::fill(none.fit_rows.begin(), none.fit_rows.end(), 0);
  EXPECT_EQ(fold_fidelity_augment(b, f.model, f.data.design, poisson(), in, none).value(), 0u);
  EXPECT_EQ(b, base);
  FoldFidelity short_rows = real;
  short_rows.fit_rows.pop_back();
  EXPECT_EQ(to_string(fold_fidelity_augment(b, f.model, f.data.design, poisson(), in, short_rows).error()),
            "shape mismatch: fold fidelity fit_rows len 2999 != serve rows 3000");
}

TEST(FoldFidelity, CellCorrectedModelsDeclineAndTheWalkRunsOnTheBankAsBuilt) {
  const test::PoissonFit& f = poisson_fit();
  Model corrected = f.model;
  // An engaged correction bank, even a default-constructed one, marks the model as cell-corrected.
  corrected.correction = CorrectionBank{};
  const std::vector<std::uint64_t> sel = every_fifth();
  PruneInputs in = inputs(sel, 3);
  const PrunedModel plain = prune_model_to_tables(corrected, f.data.design, poisson(), in).value();
  const FoldFidelity s = fidelity({{0, 1, 2, 3}});
  // The inputs hold a pointer, so `s` has to outlive the call. The `plain` run above used the same
  // inputs without it, which makes it the baseline for an augment that declines.
  in.fold_fidelity = &s;
  const PrunedModel declined = prune_model_to_tables(corrected, f.data.design, poisson(), in).value();
  EXPECT_EQ(declined.report, plain.report);
  EXPECT_EQ(declined.model.bank, plain.model.bank);
}

}  // namespace
}  // namespace vostrel
