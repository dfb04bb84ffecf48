// Fit-start checks: exact messages in their fixed order, through the entry
// checks and through fit_ensemble.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/boost/fit.hpp"
#include "engine/boost/fit_checks.hpp"
#include "support/fit_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::inputs_for;

// Built on the first call and shared by the tests that fit real data. It is const because a change
// made in one test would reach the others, and its 1000 rows are the n_rows quoted in the expected
// messages below.
const test::Data& small() {
  static const test::Data d = test::make_data(1000, 3, 99);
  return d;
}

// Success becomes the plain string "ok", so one expected text can stand for either outcome. For
// Result<void> this non-template overload is preferred to the template below.
std::string err_text(const Result<void>& r) { return r ? std::string("ok") : to_string(r.error()); }
template <class T>
std::string err_text(const Result<T>& r) {
  // The value itself is not looked at, so a test that cares about the contents has to check them
  // separately.
  return r ? std::string("ok") : to_string(r.error());
}

// One row of the table: the limits to set, whether a ridge refit is switched on, and the full
// message or "ok". The name becomes part of the test name, so it must be unique and use only
// letters, digits and underscores.
struct InteractionCase {
  const char* name;
  std::uint8_t max_order;
  std::uint8_t max_depth;
  bool ridge;
  const char* text;
};

class InteractionChecks : public ::testing::TestWithParam<InteractionCase> {};

TEST_P(InteractionChecks, Message) {
  const auto& c = GetParam();
  BoostConfig cfg;
  // Having a refit config at all is what turns the ridge rule on; without it the same depths are
  // judged by range and order alone.
  if (c.ridge) cfg.pipeline.refit = RefitConfig{std::nullopt, 1.0f, 5};
  FitInputs in = inputs_for(SingleOutputLoss::SquaredError);
  in.interaction.max_order = c.max_order;
  in.interaction.max_depth = c.max_depth;
  EXPECT_EQ(err_text(validate_interaction_config(cfg, in)), c.text);
}

// order_nine also exceeds its depth (9 > 8) but expects the range message, so the range test on
// max_order comes before the comparison with max_depth. The growth factors in the ridge texts are
// leaf counts over the fixed 8: depth 4 has 16 leaves, giving 2x, and depth 6 has 64, giving 8x.
INSTANTIATE_TEST_SUITE_P(
    Table, InteractionChecks,
    ::testing::Values(
        InteractionCase{"order_above_depth", 4, 3, false,
                        "invalid config: interaction.max_order 4 exceeds interaction.max_depth 3: an oblivious tree "
                        "needs one level per distinct raw feature, so order 4 is unreachable at depth 3"},
        InteractionCase{"order_equal_depth", 3, 3, false, "ok"},
        InteractionCase{"order_zero", 0, 3, false, "invalid config: interaction.max_order must be in 1..=8, got 0"},
        InteractionCase{"order_nine", 9, 8, false, "invalid config: interaction.max_order must be in 1..=8, got 9"},
        InteractionCase{"depth_two", 2, 2, false, "invalid config: interaction.max_depth must be in 3..=8, got 2"},
        InteractionCase{"depth_nine", 3, 9, false, "invalid config: interaction.max_depth must be in 3..=8, got 9"},
        InteractionCase{"ridge_depth_four", 3, 4, true,
                        "invalid config: ridge_refit_l2 is not supported with max_depth 4 > 3: the fully-corrective "
                        "refit assumes a fixed 8-leaf-column stride per tree (the design would grow 2x and be "
                        "rank-deficient, since a depth-4 tree on k distinct raws realizes only prod(k_i) of its 16 "
                        "leaves). Set ridge_refit_l2=None or max_depth=3."},
        InteractionCase{"ridge_depth_six", 3, 6, true,
                        "invalid config: ridge_refit_l2 is not supported with max_depth 6 > 3: the fully-corrective "
                        "refit assumes a fixed 8-leaf-column stride per tree (the design would grow 8x and be "
                        "rank-deficient, since a depth-6 tree on k distinct raws realizes only prod(k_i) of its 64 "
                        "leaves). Set ridge_refit_l2=None or max_depth=3."},
        InteractionCase{"ridge_depth_three", 3, 3, true, "ok"}),
    [](const auto& info) { return std::string(info.param.name); });

// Walks down the check order by repairing one failure at a time while a later one is already in
// place. The steps share cfg and in, so moving or dropping one changes what the following
// expectations see.
TEST(InteractionChecks, LaterStepsInOrder) {
  BoostConfig cfg;
  FitInputs in = inputs_for(SingleOutputLoss::SquaredError);
  in.monotone["f0"] = MonotoneDirection::Increasing;
  cfg.pipeline.ensemble = EnsembleMode::outer(OuterBag{2, 1.0f, CellRefit{1.0, 2.0}});
  // On its own, order 0 gives the "must be in 1..=8" message from the table above.
  in.interaction.max_order = 0;  // a later failure: the first step wins
  EXPECT_EQ(err_text(validate_interaction_config(cfg, in)),
            "invalid config: cell_refit is incompatible with monotone constraints");
  // Both objects must start over: the cell refit sits in cfg, while the monotone entry and the
  // zero order sit in the inputs.
  cfg = BoostConfig{};
  in = inputs_for(SingleOutputLoss::SquaredError);
  // A list that is set but empty is an error, unlike one that is not set, which the reset further
  // down relies on.
  in.interaction.groups = std::vector<FeatureSet>{};
  EXPECT_EQ(err_text(validate_interaction_config(cfg, in)),
            "invalid config: interaction groups must be non-empty when set");
  FeatureSet four;
  for (std::uint32_t i = 0; i < 4; ++i) four.push_back(FeatureId{i});
  // Both groups are bad, one with order 0 and one with order 4. Reporting 0 shows that the groups
  // are checked in list order.
  in.interaction.groups = std::vector<FeatureSet>{FeatureSet{}, four};
  EXPECT_EQ(err_text(validate_interaction_config(cfg, in)),
            "invalid config: interaction group order must be in 1..=3, got 0");
  in.interaction.groups = std::vector<FeatureSet>{four};
  // The NaN is planted while the group of four is still wrong, which proves that groups are
  // checked before the table budget.
  in.interaction.table_budget_beta = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(err_text(validate_interaction_config(cfg, in)),
            "invalid config: interaction group order must be in 1..=3, got 4");
  // With the groups unset, the NaN left from the previous step is the first failure to be found.
  in.interaction.groups.reset();
  EXPECT_EQ(err_text(validate_interaction_config(cfg, in)),
            "invalid config: interaction.table_budget_beta must be finite and >= 0, got NaN");
  // Negative zero compares equal to zero and so meets the ">= 0" rule, which lets the check move
  // on to the zero cell budget.
  in.interaction.table_budget_beta = -0.0f;
  in.interaction.table_budget_cells = 0;
  EXPECT_EQ(err_text(validate_interaction_config(cfg, in)), "invalid config: interaction.table_budget_cells must be > 0");
  // One cell is the smallest budget that satisfies "> 0", so the negative path_smooth is reached
  // next.
  in.interaction.table_budget_cells = 1;
  in.credibility.path_smooth = -1.0f;
  EXPECT_EQ(err_text(validate_interaction_config(cfg, in)),
            "invalid config: CredibilityFloor.path_smooth must be finite and >= 0, got -1");
}

// One row: the map entries, the number of model axes, and either an error text or one sign byte
// per axis. As the table shows, 0 is increasing, 1 is decreasing and 255 is no constraint. The
// signs are ignored when an error is expected.
struct MonotoneCase {
  std::vector<std::pair<std::string, MonotoneDirection>> entries;
  std::size_t n_axes;
  const char* error;  // nullptr: ok
  std::vector<std::uint8_t> signs;
};

class MonotoneKeys : public ::testing::TestWithParam<MonotoneCase> {};

TEST_P(MonotoneKeys, ParseAndPlace) {
  const auto& c = GetParam();
  // Entries are applied in the map's key order, not the order listed in the table, which matters
  // when two spellings name the same axis.
  MonotoneMap m(c.entries.begin(), c.entries.end());
  auto r = monotone_signs_by_axis(m, c.n_axes);
  if (c.error != nullptr) {
    EXPECT_EQ(err_text(r), c.error);
    return;
  }
  // Must stop the test on failure, since the loop below dereferences the result.
  ASSERT_TRUE(r.has_value());
  std::vector<std::uint8_t> got;
  // Comparing raw bytes pins the numeric encoding of the signs as well as their placement.
  for (MonotoneSign s : *r) got.push_back(static_cast<std::uint8_t>(s));
  EXPECT_EQ(got, c.signs);
}

using D = MonotoneDirection;
// An explicit None still overwrites: "f+2" sets axis 2 to 0, then "f2" puts it back to 255.
// Leading zeros are accepted, so "f00" also means axis 0 and, sorting after "f0", wins with 1. The
// two huge numbers sit either side of the 64-bit limit: 2^64 cannot be parsed and is an unknown
// name, while 2^64 - 1 parses and fails the axis range. Axes count from zero, so "f7" is already
// outside 7 axes.
INSTANTIATE_TEST_SUITE_P(
    Table, MonotoneKeys,
    ::testing::Values(
        MonotoneCase{{{"f2", D::Decreasing}}, 3, nullptr, {255, 255, 1}},
        MonotoneCase{{{"f+2", D::Increasing}}, 3, nullptr, {255, 255, 0}},
        // "f+2" sorts before "f2", so the f2 entry overwrites it.
        MonotoneCase{{{"f2", D::Decreasing}, {"f+2", D::Increasing}}, 3, nullptr, {255, 255, 1}},
        MonotoneCase{{{"f2", D::None}, {"f+2", D::Increasing}}, 3, nullptr, {255, 255, 255}},
        MonotoneCase{{{"f0", D::Increasing}, {"f00", D::Decreasing}}, 1, nullptr, {1}},
        MonotoneCase{{}, 2, nullptr, {255, 255}},
        MonotoneCase{{{"f-2", D::Increasing}}, 3,
                     "invalid config: unknown monotone feature `f-2`; expected default name f{axis}", {}},
        MonotoneCase{{{"F2", D::Increasing}}, 3,
                     "invalid config: unknown monotone feature `F2`; expected default name f{axis}", {}},
        MonotoneCase{{{"x2", D::Increasing}}, 3,
                     "invalid config: unknown monotone feature `x2`; expected default name f{axis}", {}},
        MonotoneCase{{{"f", D::Increasing}}, 3,
                     "invalid config: unknown monotone feature `f`; expected default name f{axis}", {}},
        MonotoneCase{{{"f+", D::Increasing}}, 3,
                     "invalid config: unknown monotone feature `f+`; expected default name f{axis}", {}},
        MonotoneCase{{{"", D::Increasing}}, 3,
                     "invalid config: unknown monotone feature ``; expected default name f{axis}", {}},
        MonotoneCase{{{"f18446744073709551616", D::Increasing}}, 3,
                     "invalid config: unknown monotone feature `f18446744073709551616`; expected default name f{axis}",
                     {}},
        MonotoneCase{{{"f18446744073709551615", D::Increasing}}, 3,
                     "invalid config: monotone feature `f18446744073709551615` is outside 3 model axes", {}},
        MonotoneCase{{{"f7", D::Increasing}}, 7, "invalid config: monotone feature `f7` is outside 7 model axes",
                     {}}));

// Smallest matrix that passes the checks, so a corrupted copy fails only for what was changed.
// Grid 0 has one border and 3 bins, grid 1 has no borders and 2 bins, following the borders + 2
// rule, and each code is below its grid's bin count.
BinnedMatrix tiny_design() {
  BinnedMatrix m;
  m.n_rows = 3;
  m.columns = {{0, 1, 2}, {1, 1, 0}};
  m.grids = {BorderGrid{{0.5f}, 3, 0}, BorderGrid{{}, 2, 0}};
  m.provenance = {AxisProvenance{0, AxisKind::numeric()}, AxisProvenance{1, AxisKind::numeric()}};
  return m;
}

// The corrupt step is a plain function pointer, so the lambdas in the table cannot capture
// anything.
struct MatrixCase {
  const char* name;
  void (*corrupt)(BinnedMatrix&);
  const char* text;
};

class MatrixChecks : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(MatrixChecks, FirstFailureInOrder) {
  // A fresh matrix for each case keeps one corruption from leaking into the next.
  BinnedMatrix m = tiny_design();
  GetParam().corrupt(m);
  EXPECT_EQ(err_text(validate_binned_matrix(m)), GetParam().text);
}

// Each entry breaks one rule and leaves the rules checked before it intact. For border_count, grid
// 0 still has one border, so 1 + 2 = 3 bins are expected and 4 is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, MatrixChecks,
    ::testing::Values(
        MatrixCase{"valid", [](BinnedMatrix&) {}, "ok"},
        MatrixCase{"grids_len", [](BinnedMatrix& m) { m.grids.pop_back(); },
                   "shape mismatch: BinnedMatrix grids len 1 != data len 2"},
        MatrixCase{"provenance_len", [](BinnedMatrix& m) { m.provenance.push_back({}); },
                   "shape mismatch: BinnedMatrix provenance len 3 != data len 2"},
        MatrixCase{"column_len", [](BinnedMatrix& m) { m.columns[1].push_back(0); },
                   "shape mismatch: BinnedMatrix column 1 len 4 != n_rows 3"},
        MatrixCase{"missing_bin", [](BinnedMatrix& m) { m.grids[0].missing_bin = 1; },
                   "invalid input: BinnedMatrix grid 0 missing_bin must be 0, got 1"},
        MatrixCase{"zero_bins", [](BinnedMatrix& m) { m.grids[1].n_bins = 0; },
                   "invalid input: BinnedMatrix grid 1 n_bins must be in 1..=255, got 0"},
        MatrixCase{"too_many_bins", [](BinnedMatrix& m) { m.grids[1].n_bins = 256; },
                   "invalid input: BinnedMatrix grid 1 n_bins must be in 1..=255, got 256"},
        MatrixCase{"one_bin_with_borders", [](BinnedMatrix& m) { m.grids[0].n_bins = 1; },
                   "invalid input: BinnedMatrix grid 0 has n_bins=1 but 1 borders"},
        MatrixCase{"border_count", [](BinnedMatrix& m) { m.grids[0].n_bins = 4; },
                   "invalid input: BinnedMatrix grid 0 n_bins 4 != borders.len()+2 (3)"},
        MatrixCase{"non_finite_border",
                   [](BinnedMatrix& m) {
                     // Two borders need 4 bins, so n_bins changes too; otherwise the border count
                     // would be reported instead of the infinity at index 1.
                     m.grids[0] = BorderGrid{{0.5f, std::numeric_limits<float>::infinity()}, 4, 0};
                   },
                   "invalid input: BinnedMatrix grid 0 border 1 must be finite"},
        MatrixCase{"equal_borders", [](BinnedMatrix& m) { m.grids[0] = BorderGrid{{0.5f, 0.5f}, 4, 0}; },
                   "invalid input: BinnedMatrix grid 0 borders must be strictly ascending"},
        MatrixCase{"code_outside",
                   [](BinnedMatrix& m) {
                     // Three borders give 5 bins, so the legal codes are 0 to 4.
                     m.grids[0] = BorderGrid{{1.f, 2.f, 3.f}, 5, 0};
                     // Row 1 holds the highest legal code and must pass; row 2 holds the first
                     // illegal one and is the row named in the message.
                     m.columns[0] = {0, 4, 5};
                   },
                   "invalid input: BinnedMatrix column 0 row 2 bin 5 outside grid n_bins 5"},
        MatrixCase{"one_bin_zero_codes",
                   [](BinnedMatrix& m) {
                     // A single bin is the exception to borders + 2: it must have no borders at
                     // all.
                     m.grids[1] = BorderGrid{{}, 1, 0};
                     // The original column contains ones, which would fall outside a one-bin grid.
                     m.columns[1] = {0, 0, 0};
                   },
                   "ok"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExposureOffsets, RefusesNonPositiveAndNonFiniteEntries) {
  // NaN and infinity need the finite test for different reasons: infinity would pass "> 0", and
  // NaN fails every ordered comparison. Negative zero equals zero, so it is not positive.
  const float bad[] = {0.0f, -0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity()};
  for (float b : bad) {
    // The bad value sits among valid ones, so a check of just the first or last entry would miss
    // it.
    std::vector<float> e(10, 1.0f);
    e[5] = b;
    EXPECT_EQ(err_text(log_exposure_offsets(e, 10)), "invalid input: exposure entries must be finite and > 0") << b;
  }
  std::vector<float> e{1.0f, 2.0f, 0.5f};
  // The values are all valid here, leaving the length as the sole fault.
  EXPECT_EQ(err_text(log_exposure_offsets(e, 4)), "shape mismatch: exposure len 3 != n_rows 4");
  auto off = log_exposure_offsets(e, 3);
  ASSERT_TRUE(off.has_value());
  // Exact equality is intended: each offset is the float logarithm of its exposure. The entry 0.5
  // gives a negative offset, which is allowed.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*off)[i], std::log(e[i]));
}

// The Off branch runs the fit-start checks, so a single booster refuses what
// a bagged fit refuses.
TEST(FitEnsembleOff, RunsTheFitStartChecks) {
  const test::Data& d = small();
  BoostConfig cfg;
  cfg.n_trees = 3;
  FitInputs in = inputs_for(SingleOutputLoss::SquaredError);

  // Two axes with matching grids and provenance but no rows; a one-bin grid without borders is
  // valid, so the missing rows are what gets reported.
  BinnedMatrix empty;
  empty.columns = {{}, {}};
  empty.grids = {BorderGrid{{}, 1, 0}, BorderGrid{{}, 1, 0}};
  empty.provenance = {AxisProvenance{0, AxisKind::numeric()}, AxisProvenance{1, AxisKind::numeric()}};
  EXPECT_EQ(err_text(fit_ensemble(cfg, empty, {}, in, {})), "invalid input: fit requires at least one row");

  std::vector<std::uint32_t> groups(5, 0);
  // The inputs hold a view, not a copy, so the vector must outlive each call that reads it.
  in.bag_groups = std::span<const std::uint32_t>(groups);
  EXPECT_EQ(err_text(fit_ensemble(cfg, d.design, d.y, in, {})), "shape mismatch: bag_groups len 5 != n_rows 1000");
  // Each optional input is cleared after its case so that the next call has a single thing wrong
  // with it.
  in.bag_groups.reset();

  std::vector<std::uint8_t> mask(999, 0);
  in.fixed_holdout = std::span<const std::uint8_t>(mask);
  EXPECT_EQ(err_text(fit_ensemble(cfg, d.design, d.y, in, {})), "shape mismatch: fixed_holdout len 999 != n_rows 1000");
  in.fixed_holdout.reset();

  // Shortens the target through a view of its first ten entries, leaving the shared data
  // untouched.
  EXPECT_EQ(err_text(fit_ensemble(cfg, d.design, std::span<const float>(d.y).first(10), in, {})),
            "shape mismatch: y len 10 != n_rows 1000");

  const char* weight_text = "invalid input: sample weights must be finite, nonnegative, and have positive total mass";
  // The two values test different halves of the rule: all zeros are individually valid but sum to
  // no mass, while NaN is tried as one bad entry among ones.
  for (float bad : {0.0f, std::numeric_limits<float>::quiet_NaN()}) {
    std::vector<float> w(1000, bad);
    if (std::isnan(bad)) {
      std::fill(w.begin(), w.end(), 1.0f);
      w[500] = bad;
    }
    // This view ends with the loop's vector, so the weight must be assigned again before any use
    // after the loop.
    in.weight = std::span<const float>(w);
    EXPECT_EQ(err_text(fit_ensemble(cfg, d.design, d.y, in, {})), weight_text);
  }
  // Negative zeros count as nonnegative, and the one weight of 1 gives positive total mass, so
  // this vector is accepted.
  std::vector<float> w(1000, -0.0f);
  w[7] = 1.0f;
  in.weight = std::span<const float>(w);
  EXPECT_EQ(err_text(validate_fit_inputs(cfg, d.design, 1000, in)), "ok");
  // The input views w, so writing to the vector changes what the next check sees without assigning
  // the weight again.
  w[8] = -1.0f;
  EXPECT_EQ(err_text(validate_fit_inputs(cfg, d.design, 1000, in)), weight_text);
  w[8] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(err_text(validate_fit_inputs(cfg, d.design, 1000, in)), weight_text);
  std::vector<float> short_w(3, 1.0f);
  in.weight = std::span<const float>(short_w);
  EXPECT_EQ(err_text(validate_fit_inputs(cfg, d.design, 1000, in)), "shape mismatch: weight len 3 != n_rows 1000");
  in.weight.reset();

  // Exposure values are the booster's to check.
  std::vector<float> e(1000, 1.0f);
  e[5] = 0.0f;
  in.exposure = std::span<const float>(e);
  // At this stage just the exposure length is checked, as the short vector at the end of the test
  // shows; the zero in row 5 goes unnoticed.
  EXPECT_EQ(err_text(validate_fit_inputs(cfg, d.design, 1000, in)), "ok");
  FitInputs pin = inputs_for(SingleOutputLoss::Poisson);
  pin.exposure = std::span<const float>(e);
  // The same zero is refused once a Poisson fit uses the exposure, with the text that
  // log_exposure_offsets gives.
  EXPECT_EQ(err_text(fit_ensemble(cfg, d.design, d.yp, pin, {})),
            "invalid input: exposure entries must be finite and > 0");
  std::vector<float> short_e(2, 1.0f);
  in.exposure = std::span<const float>(short_e);
  EXPECT_EQ(err_text(validate_fit_inputs(cfg, d.design, 1000, in)), "shape mismatch: exposure len 2 != n_rows 1000");
}

// The matrix has no rows, which is an error in itself, so getting an option message back proves
// that options are checked first.
TEST(FitEnsembleOff, CheckOrderPutsOptionsBeforeRows) {
  BoostConfig cfg;
  cfg.validation_fraction = 2.0f;
  FitInputs in = inputs_for(SingleOutputLoss::SquaredError);
  BinnedMatrix empty;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test and
  // leaves the rest of the message open.
  EXPECT_EQ(err_text(validate_fit_inputs(cfg, empty, 0, in)).rfind("invalid config: validation_fraction", 0), 0u);
  // The bad validation_fraction has to go, or it could hide the interaction error tested next.
  cfg = BoostConfig{};
  in.interaction.max_order = 4;
  EXPECT_EQ(err_text(validate_fit_inputs(cfg, empty, 0, in)).rfind("invalid config: interaction.max_order 4", 0), 0u);
}

TEST(FitEnsemble, UnbuiltStagesAreRefusedNotIgnored) {
  const test::Data& d = small();
  // True only for an InvalidConfig error. A successful fit and a failure of another kind both give
  // false. The config is taken by value, so the small tree count stays inside the call.
  auto refused = [&](BoostConfig cfg, SingleOutputLoss loss = SingleOutputLoss::SquaredError) {
    cfg.n_trees = 2;
    auto r = fit_ensemble(cfg, d.design, loss == SingleOutputLoss::Poisson ? d.yp : d.y, inputs_for(loss), {});
    return !r.has_value() && r.error().kind == ErrorKind::InvalidConfig;
  };
  // Stricter than the negation of refused: the fit has to succeed, whatever the error kind would
  // have been.
  auto fits = [&](BoostConfig cfg) {
    cfg.n_trees = 2;
    return fit_ensemble(cfg, d.design, d.y, inputs_for(SingleOutputLoss::SquaredError), {}).has_value();
  };
  // The sampling, refinement, refit, reanchoring and gate stages are built.
  BoostConfig c;
  // Each case starts from a default config, so a failure points to the one stage that was switched
  // on.
  c.mvs = MvsConfig{0.5f, 1};
  EXPECT_TRUE(fits(c));
  c = {};
  c.colsample_bytree = 0.5f;
  EXPECT_TRUE(fits(c));
  c = {};
  c.leaf_refine_steps = 1;
  EXPECT_TRUE(fits(c));
  c = {};
  c.pipeline.refit = RefitConfig{std::nullopt, 1.0f, 5};
  EXPECT_TRUE(fits(c));
  c = {};
  c.pipeline.reanchor = true;
  EXPECT_TRUE(fits(c));
  c = {};
  c.pipeline.reanchor_slope = true;
  EXPECT_TRUE(fits(c));
  c = {};
  c.delta_step_gate = DeltaStepGateSetting::explicit_gate(0.01f, 0.3f);
  EXPECT_TRUE(fits(c));
  c = {};
  c.pipeline.dart = DartConfig{0.1f, true};
  // Asserts just that the setting is not rejected as an invalid config; it does not require the
  // fit to succeed.
  EXPECT_FALSE(refused(c));
  c = {};
  c.pipeline.agbm = AgbmConfig{};
  EXPECT_FALSE(refused(c));
  c = {};
  // The same bag with cell refit is refused earlier in the file when a monotone constraint is
  // present; without one it fits.
  c.pipeline.ensemble = EnsembleMode::outer(OuterBag{2, 1.0f, CellRefit{1.0, 2.0}});
  EXPECT_TRUE(fits(c));
  // Settings that leave the plain booster unchanged still fit.
  c = {};
  // From here the settings pile up on one config: a zero dart rate, an explicit gate and a step
  // limit are fitted together.
  c.pipeline.dart = DartConfig{0.0f, true};
  c.delta_step_gate = DeltaStepGateSetting::explicit_gate(0.01f, 0.3f);
  c.max_delta_step = 0.5f;
  // Set by hand because the calls below go straight to fit_ensemble and bypass the helper that
  // keeps fits small.
  c.n_trees = 2;
  EXPECT_TRUE(fit_ensemble(c, d.design, d.y, inputs_for(SingleOutputLoss::SquaredError), {}).has_value());
  // Adds bagging without a cell refit on top of the settings above, so the combination has to fit
  // as well.
  c.pipeline.ensemble = EnsembleMode::outer(OuterBag{2, 1.0f, std::nullopt});
  EXPECT_TRUE(fit_ensemble(c, d.design, d.y, inputs_for(SingleOutputLoss::SquaredError), {}).has_value());
}

}  // namespace
}  // namespace vostrel
