// Monotone enforcement of tables-only models built from fitted boosters.
#include <gtest/gtest.h>

#include <cmath>

#include "explain/phases_fixture.hpp"
#include "monotone/projection.hpp"
#include "prune/reanchor.hpp"
#include "serialize/save.hpp"
#include "table_model/table_model.hpp"

namespace vostrel::test {
namespace VOSTREL_TEST_SCOPE {

// Keeps the data, the model built from it and the row lists together. h and w hold one entry per
// design row, in row order, as enforce_monotone expects.
struct FittedTables {
  Data data;
  TableModel model;
  std::vector<double> h;  // Poisson curvature: w * mu at the model's score
  std::vector<float> w;
};

// A Poisson booster on 3 standard-normal features (the count rises with
// feature 0), as a full tables-only model. Order 1 keeps it to main effects.
FittedTables fitted_tables(std::uint8_t order, std::uint64_t seed) {
  // Fits the booster, runs the phases to get a table bank, builds the model from that bank, then
  // scores the rows to derive h. A failed fit or phase run returns the half-filled struct.
  FittedTables f;
  f.data = make_data(2000, 3, seed, 24);
  BoostConfig c;
  c.n_trees = 60;
  c.learning_rate = 0.3f;
  FitInputs in = inputs_for(SingleOutputLoss::Poisson, seed);
  in.interaction.max_order = order;
  auto fit = fit_ensemble(c, f.data.design, f.data.yp, in, {});
  // The ASSERT macros return void and cannot be used in a function that returns a value, so a
  // failure is recorded here and the early return below stops the result from being read.
  EXPECT_TRUE(fit.has_value()) << (fit ? "" : to_string(fit.error()));
  if (!fit) return f;
  const Model& m = fit->model;
  // The measure must be one the repair can weight with: a bank under the Joint measure is refused
  // as soon as it needs a change.
  auto phases = run_phases(m, f.data.design, RefMeasure::product_marginals(1.0f),
                           policy_of(OverflowPolicy::Mode::Factored));
  EXPECT_TRUE(phases.has_value()) << (phases ? "" : to_string(phases.error()));
  if (!phases) return f;
  f.model = build_table_model(m, std::move(phases->bank));
  EXPECT_TRUE(f.model.validate().has_value());
  f.w.assign(f.data.yp.size(), 1.0f);
  const std::vector<float> mu = f.model.predict(f.data.design, std::nullopt).value();
  // mu is the prediction, not the raw score, and the product is taken in float before widening.
  // With unit weights h equals mu.
  for (std::size_t i = 0; i < mu.size(); ++i) f.h.push_back(static_cast<double>(f.w[i] * mu[i]));
  return f;
}

const FittedTables& main_only() {
  // A function-local static is fitted on the first call and then shared by the tests in this
  // process, so they must treat it as read-only.
  static const FittedTables f = fitted_tables(1, 42);
  return f;
}

// Order 3: pairs and triples, so the families have tables to clip.
const FittedTables& with_interactions() {
  static const FittedTables f = fitted_tables(3, 7);
  return f;
}

// The offset list is left at its default. The tests that need bad lists start from this valid set
// and spoil one field.
MonotoneInputs inputs_of(const FittedTables& f, bool reanchor = true) {
  MonotoneInputs in;
  in.y = f.data.yp;
  in.weight = f.w;
  in.h = f.h;
  in.reanchor = reanchor;
  return in;
}

// Models compare by their binary documents.
DocBytes bytes_of(const TableModel& m) {
  // On failure the result is an empty document. Two failed encodings would compare equal, but the
  // test has already failed through the expectation below.
  auto b = encode_tables_bytes(m);
  EXPECT_TRUE(b.has_value()) << (b ? "" : to_string(b.error()));
  return b ? std::move(*b) : DocBytes{};
}

const std::vector<MonotoneConstraint> kRisingAll = {{0, true}, {1, true}, {2, true}};

// Every step of every constrained feature's merged grid, at every tuple of the
// other features' merged cells, moves the bank's value the constrained way.
double worst_bank_step(const TableBank& bank, std::span<const MonotoneConstraint> constraints) {
  const std::size_t n_raw = bank.merged_grids.size();
  std::vector<std::uint32_t> cells(n_raw, 0);
  // Stays at infinity if no constrained feature has two neighbouring cells above cell 0, in which
  // case the lower-bound checks pass trivially.
  double worst = std::numeric_limits<double>::infinity();
  const auto value = [&](std::span<const std::uint32_t> at) {
    // The whole bank is summed, factored effects included, so this check does not rely on the
    // driver's families or its certificates. f0 cancels in each difference.
    double s = bank.f0;
    for (const EffectTable& t : bank.tables) s += t.value_at_cells(at).value();
    for (const FactoredEffect& e : bank.factored) s += e.value_at_cells(at).value();
    return s;
  };
  for (;;) {
    for (const MonotoneConstraint& c : constraints) {
      const std::uint32_t n = bank.merged_grids[c.raw].n_bins;
      // Cell 0 starts no step and the last cell has no upper neighbour. With 4 cells only 1 to 2
      // and 2 to 3 are tested.
      if (cells[c.raw] == 0 || cells[c.raw] + 1 >= n) continue;
      std::vector<std::uint32_t> up = cells;
      ++up[c.raw];
      // The sign turns a fall into a positive step for a falling constraint, so negative means
      // wrong-way for both directions.
      const double step = (value(up) - value(cells)) * (c.increasing ? 1.0 : -1.0);
      worst = std::min(worst, step);
    }
    // Counts through the cell tuples with the last feature fastest. With grids of 2 and 3 cells,
    // (0, 2) wraps its last digit and becomes (1, 0).
    std::size_t k = n_raw;
    while (k-- > 0) {
      if (++cells[k] < bank.merged_grids[k].n_bins) break;
      cells[k] = 0;
    }
    // When every digit has wrapped, the loop test reads 0 and still decrements, leaving k at the
    // largest size_t. A break at the first digit leaves k at 0, so the two endings stay distinct.
    if (k == static_cast<std::size_t>(-1)) return worst;
  }
}

TEST(EnforceMonotone, FittedModelBecomesMonotoneAndReanchored) {
  const FittedTables& f = main_only();
  const DocBytes original = bytes_of(f.model);
  const MonotoneInputs in = inputs_of(f);
  const auto got = enforce_monotone(f.model, f.data.design, objective(SingleOutputLoss::Poisson), kRisingAll, in);
  ASSERT_TRUE(got.has_value()) << to_string(got.error());
  // The repair works on a copy: the caller's model must encode to the same bytes as before.
  EXPECT_EQ(bytes_of(f.model), original);
  EXPECT_FALSE(got->report.certified);
  // Feature 1 and 2 carry noise only: their fitted steps go both ways.
  EXPECT_LT(got->report.features[1].worst_step_before, -1e-9);
  // The input has to fail this independent check too, otherwise the same check on the repaired
  // bank would show nothing.
  EXPECT_LT(worst_bank_step(f.model.bank, kRisingAll), -1e-9);
  for (const MonotoneFeatureReport& r : got->report.features) EXPECT_GE(r.worst_step_after, -1e-9);
  EXPECT_GE(worst_bank_step(got->model.bank, kRisingAll), -1e-9);

  // The weighted predicted total matches the observed one again.
  const std::vector<float> mu = got->model.predict(f.data.design, std::nullopt).value();
  double predicted = 0.0;
  double observed = 0.0;
  for (std::size_t i = 0; i < mu.size(); ++i) {
    predicted += static_cast<double>(mu[i]) * f.w[i];
    observed += static_cast<double>(f.data.yp[i]) * f.w[i];
  }
  // Predictions come back as float, so the two totals can only agree to about float precision.
  EXPECT_NEAR(predicted / observed, 1.0, 1e-5);

  // Projecting the result again changes nothing, with or without re-anchoring.
  for (const bool reanchor : {true, false}) {
    // The first result passes, so the second run must return it untouched. Re-anchoring it once
    // more could move f0 in its last bits, which the byte comparison would catch.
    MonotoneInputs again = in;
    again.reanchor = reanchor;
    const auto second =
        enforce_monotone(got->model, f.data.design, objective(SingleOutputLoss::Poisson), kRisingAll, again);
    ASSERT_TRUE(second.has_value()) << to_string(second.error());
    EXPECT_TRUE(second->report.certified);
    EXPECT_EQ(bytes_of(second->model), bytes_of(got->model));
  }
}

TEST(EnforceMonotone, SameModelAndReportAtEveryPoolWidth) {
  const FittedTables& f = main_only();
  const MonotoneInputs in = inputs_of(f);
  const auto run = [&] {
    return enforce_monotone(f.model, f.data.design, objective(SingleOutputLoss::Poisson), kRisingAll, in);
  };
  const auto one = at_width(1, run);
  const auto four = at_width(4, run);
  ASSERT_TRUE(one.has_value() && four.has_value());
  // Byte equality is stricter than a tolerance: a floating-point sum whose order depended on the
  // number of threads would show up here.
  EXPECT_EQ(bytes_of(one->model), bytes_of(four->model));
  EXPECT_EQ(one->report, four->report);
}

TEST(EnforceMonotone, InteractionsAreClippedAndEveryConfigurationRises) {
  const FittedTables& f = with_interactions();
  // Three features give at most three main effects, so a fourth table has to be an interaction.
  ASSERT_GT(f.model.bank.tables.size(), 3u);
  const DocBytes original = bytes_of(f.model);
  const auto run = [&] {
    return enforce_monotone(f.model, f.data.design, objective(SingleOutputLoss::Poisson), kRisingAll, inputs_of(f));
  };
  const auto one = at_width(1, run);
  const auto four = at_width(4, run);
  ASSERT_TRUE(one.has_value()) << to_string(one.error());
  ASSERT_TRUE(four.has_value()) << to_string(four.error());
  EXPECT_EQ(bytes_of(one->model), bytes_of(four->model));
  EXPECT_EQ(one->report, four->report);
  EXPECT_EQ(bytes_of(f.model), original);
  EXPECT_LT(worst_bank_step(f.model.bank, kRisingAll), -1e-9);
  EXPECT_GE(worst_bank_step(one->model.bank, kRisingAll), -1e-9);
  std::size_t clipped = 0;
  for (const MonotoneFeatureReport& r : one->report.features) {
    EXPECT_GE(r.worst_step_after, -1e-9);
    clipped += r.clipped.size();
    // A clipped entry names the features of the table. Main effects are repaired by pooling and
    // not by clipping, so no entry may have fewer than two.
    for (const auto& u : r.clipped) EXPECT_GE(u.size(), 2u);
  }
  // Without at least one clipped table this test would pass without exercising the clipping path.
  EXPECT_GT(clipped, 0u);
  const auto again = enforce_monotone(one->model, f.data.design, objective(SingleOutputLoss::Poisson), kRisingAll,
                                      inputs_of(f));
  ASSERT_TRUE(again.has_value()) << to_string(again.error());
  EXPECT_TRUE(again->report.certified);
}

// The largest |value| of a bank's tables.
double largest_value(const TableBank& bank) {
  double top = 0.0;
  for (const EffectTable& t : bank.tables) {
    const std::vector<double> values = t.values.to_dense().value();
    // fmax ignores a NaN operand, so a NaN cell does not become the result. A bank with no tables
    // gives 0.
    for (const double v : values) top = std::fmax(top, std::fabs(v));
  }
  return top;
}

// Squared-error targets of scale 1 and 1e9 (x0 + noise, times the scale) with
// interactions: the repair's rounding grows with the values, and its final
// certificate allows -1e-9 times their scale, which is -1e-9 at scale 1.
TEST(EnforceMonotone, RepairsFittedModelsAtEveryTargetScale) {
  for (const double s : {1.0, 1e9}) {
    SCOPED_TRACE(s);
    FittedTables f;
    f.data = make_data(2000, 3, 7, 24);
    // The product is formed in double and then narrowed to float, so at 1e9 the targets are
    // rounded to float spacing.
    for (float& y : f.data.y) y = static_cast<float>(y * s);
    BoostConfig c;
    c.n_trees = 40;
    c.learning_rate = 0.3f;
    FitInputs in = inputs_for(SingleOutputLoss::SquaredError, 7);
    in.interaction.max_order = 3;
    const auto fit = fit_ensemble(c, f.data.design, f.data.y, in, {});
    ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
    auto phases = run_phases(fit->model, f.data.design, RefMeasure::product_marginals(1.0f),
                             policy_of(OverflowPolicy::Mode::Factored));
    ASSERT_TRUE(phases.has_value()) << to_string(phases.error());
    f.model = build_table_model(fit->model, std::move(phases->bank));
    f.w.assign(f.data.y.size(), 1.0f);
    // The squared-error curvature is constant, so with unit weights every row counts equally in
    // the measure.
    f.h.assign(f.data.y.size(), 1.0);
    MonotoneInputs mi;
    mi.y = f.data.y;
    mi.weight = f.w;
    mi.h = f.h;
    const auto got =
        enforce_monotone(f.model, f.data.design, objective(SingleOutputLoss::SquaredError), kRisingAll, mi);
    ASSERT_TRUE(got.has_value()) << to_string(got.error());
    EXPECT_FALSE(got->report.certified);
    // The tolerance grows with the repaired values: a largest value of 2e9 allows steps down to
    // -2, while anything up to 1 keeps -1e-9.
    const double tol = -1e-9 * std::fmax(1.0, largest_value(got->model.bank));
    // The input must be wrong by more than the tolerance, or the looser limit at scale 1e9 could
    // hide a repair that did nothing.
    EXPECT_LT(worst_bank_step(f.model.bank, kRisingAll), tol);
    EXPECT_GE(worst_bank_step(got->model.bank, kRisingAll), tol);
    for (const MonotoneFeatureReport& r : got->report.features) EXPECT_GE(r.worst_step_after, tol);
  }
}

TEST(EnforceMonotone, InterceptShiftByLink) {
  const FittedTables& f = main_only();
  // Rebuilds the measure for a direct projection from the rows' merged cells, weighted by the
  // curvature h. The result is the baseline that enforce_monotone is compared with.
  const std::vector<std::vector<std::uint32_t>> columns = f.model.merged_cell_columns(f.data.design).value();
  MeasureRows rows;
  for (const auto& c : columns) rows.cells.push_back(c);
  rows.weights = f.h;
  const MonotoneProjection projected = project_monotone(f.model.bank, kRisingAll, rows).value();
  const double f0 = projected.bank.f0;
  struct Case {
    const char* name;
    SingleOutputLoss loss;
    bool reanchor;
    bool shifted;
  };
  // Only the log-link case with re-anchoring on may move the intercept. The squared-error case
  // asks for re-anchoring too and must still return the plain projection.
  for (const Case& c : {Case{"log", SingleOutputLoss::Poisson, true, true},
                        Case{"no reanchor", SingleOutputLoss::Poisson, false, false},
                        Case{"identity", SingleOutputLoss::SquaredError, true, false}}) {
    SCOPED_TRACE(c.name);
    const auto got = enforce_monotone(f.model, f.data.design, objective(c.loss), kRisingAll, inputs_of(f, c.reanchor));
    ASSERT_TRUE(got.has_value()) << to_string(got.error());
    // The report is the same in all three cases, so an intercept shift leaves no trace in it.
    EXPECT_EQ(got->report, projected.report);
    if (!c.shifted) {
      EXPECT_EQ(got->model.bank, projected.bank);
      continue;
    }
    std::vector<double> scores(f.data.design.n_rows, 0.0);
    // The shift is worked out from the projected bank's scores, so scoring has to come after the
    // projection.
    ASSERT_TRUE(score_bank_into(projected.bank, {}, f.data.design, scores).has_value());
    const double shift =
        reanchor_shift(scores, f.data.yp, f.w, std::nullopt, objective(SingleOutputLoss::Poisson)).value();
    // A zero shift would make the next check hold even if re-anchoring had never run.
    EXPECT_NE(shift, 0.0);
    EXPECT_EQ(got->model.bank.f0, f0 + shift);
  }
}

TEST(EnforceMonotone, ListsMustCoverTheRows) {
  const FittedTables& f = main_only();
  // One list is too short and others are too long, which shows that the lengths must match exactly
  // and not merely reach the row count.
  const std::vector<float> short_list(f.data.yp.begin(), f.data.yp.end() - 1);
  std::vector<double> long_h = f.h;
  long_h.push_back(1.0);
  const std::vector<float> offsets(f.w.size() + 1, 0.0f);
  struct Case {
    const char* name;
    MonotoneInputs in;
    std::string text;
  };
  // Each copy gets one bad list and keeps the others valid, so the error must name the list that
  // was spoiled.
  MonotoneInputs y = inputs_of(f), w = inputs_of(f), off = inputs_of(f), h = inputs_of(f);
  y.y = short_list;
  w.weight = short_list;
  // The error text calls this list exposure, although the field is named offset.
  off.offset = offsets;
  h.h = long_h;
  const std::string n = std::to_string(f.data.design.n_rows);
  // With 2000 rows the first message reads "monotone y len 1999 != n_rows 2000", after the prefix
  // that the error kind adds.
  for (const Case& c : {Case{"y", y, "monotone y len " + std::to_string(short_list.size()) + " != n_rows " + n},
                        Case{"weight", w, "monotone weight len " + std::to_string(short_list.size()) + " != n_rows " + n},
                        Case{"exposure", off, "monotone exposure len " + std::to_string(offsets.size()) + " != n_rows " + n},
                        Case{"h", h, "monotone h len " + std::to_string(long_h.size()) + " != n_rows " + n}}) {
    SCOPED_TRACE(c.name);
    const auto got = enforce_monotone(f.model, f.data.design, objective(SingleOutputLoss::Poisson), kRisingAll, c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(to_string(got.error()), "shape mismatch: " + c.text);
  }
}

}  // namespace
}  // namespace vostrel::test
