/*
 * Checks the option validators by comparing their full printed text, and pins the default
 * configuration record. Most tests are table driven: a row's edit is applied to a fresh default
 * config, the validator runs, and text_of turns the result into "ok" or the printed error. Rows
 * that break several fields at once also fix the order in which the checks run. Greedy ensemble
 * rows share one valid baseline, which greedy_with alters in a single spot. The last tests compare
 * a default PyBooster field by field and show what copying a BoostConfig shares and what it
 * duplicates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "../../../py/src/lib/booster/py_booster.hpp"
#include "config/validate.hpp"
#include "data/grid/border_grid.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// NaN compares false with any bound, so a check written only as "x < 0" would let it pass. Rows
// using it prove that finiteness is tested too.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// Infinity satisfies any lower bound, so only a finiteness test can refuse it for options without
// an upper limit.
const float kInf = std::numeric_limits<float>::infinity();

// Folding success and failure into one string lets a row that must pass and a row that must be
// refused share the same comparison.
std::string text_of(const Result<void>& r) { return r ? std::string("ok") : to_string(r.error()); }

struct BoostCase {
  // Becomes the suffix of the gtest case name, so it must be unique within its table and use only
  // letters, digits and underscores.
  const char* name;
  // Receives a default config and changes just what the row is about. Untouched fields must stay
  // valid, or an earlier check would answer first.
  std::function<void(BoostConfig&)> edit;
  std::string expected;  // "ok" or the printed error
};

// Several rows cover rules that depend on another option. early_stopping_rounds = 0 is refused
// with validation_fraction = 0.5 but accepted when no fraction is set. leaf_refine_backtracks = 0
// is refused with leaf_refine_steps = 2 but accepted with the default of 0 steps. A gate that is
// off has no numbers to examine.
class BoosterOptions : public ::testing::TestWithParam<BoostCase> {};

// The config is built anew for each row, so no edit leaks into the next one. Because the whole
// string is compared, a change in wording or in number formatting fails here as well.
TEST_P(BoosterOptions, RefusesWithExactText) {
  BoostConfig c;
  GetParam().edit(c);
  EXPECT_EQ(text_of(validate_booster_options(c)), GetParam().expected);
}

// Printed errors of this kind start with this prefix, so the rows spell out only the part that
// differs.
const std::string kCfg = "invalid config: ";

// n_trees_first breaks three fields and expects only the n_trees message, so that check must stay
// ahead of learning_rate and lambda. The rows also fix how numbers print: no exponent is used, so
// -1e-7f appears as -0.0000001, and negative zero keeps its sign as -0. pipeline_last shows that
// validating the booster options also reaches the nested pipeline config.
INSTANTIATE_TEST_SUITE_P(
    Table, BoosterOptions,
    ::testing::Values(
        BoostCase{"defaults", [](BoostConfig&) {}, "ok"},
        BoostCase{"n_trees_first", [](BoostConfig& c) { c.n_trees = 0; c.learning_rate = kNaN; c.lambda = -1; },
                  kCfg + "n_trees must be > 0"},
        BoostCase{"lr_neg_zero", [](BoostConfig& c) { c.learning_rate = -0.0f; },
                  kCfg + "learning_rate must be finite and > 0, got -0"},
        BoostCase{"lr_tiny", [](BoostConfig& c) { c.learning_rate = -1e-7f; },
                  kCfg + "learning_rate must be finite and > 0, got -0.0000001"},
        BoostCase{"lr_subnormal_ok", [](BoostConfig& c) { c.learning_rate = 1e-45f; }, "ok"},
        BoostCase{"lr_inf", [](BoostConfig& c) { c.learning_rate = kInf; },
                  kCfg + "learning_rate must be finite and > 0, got inf"},
        BoostCase{"lambda_nan", [](BoostConfig& c) { c.lambda = kNaN; },
                  kCfg + "lambda must be finite and >= 0, got NaN"},
        BoostCase{"neg_zero_accepted",
                  [](BoostConfig& c) {
                    // Negative zero equals zero in IEEE comparison, so it satisfies ">= 0" for all
                    // the fields set here. learning_rate needs "> 0", which is why lr_neg_zero
                    // refuses the same value.
                    c.lambda = -0.0f; c.l1_leaf = -0.0f; c.min_split_gain = -0.0f; c.learning_rate_decay = -0.0f;
                    c.interaction_gain_hurdle = -0.0f; c.early_stopping_min_delta = -0.0;
                  },
                  "ok"},
        BoostCase{"l1", [](BoostConfig& c) { c.l1_leaf = -1e-45f; },
                  kCfg + "l1_leaf must be finite and >= 0, got -0.000000000000000000000000000000000000000000001"},
        BoostCase{"min_split_gain", [](BoostConfig& c) { c.min_split_gain = -kInf; },
                  kCfg + "min_split_gain must be finite and >= 0, got -inf"},
        BoostCase{"max_delta_step", [](BoostConfig& c) { c.max_delta_step = 0.0f; },
                  kCfg + "max_delta_step must be finite and > 0 when set, got 0"},
        BoostCase{"gate_threshold_one",
                  [](BoostConfig& c) { c.delta_step_gate = DeltaStepGateSetting::explicit_gate(1.0f, 0.5f); },
                  kCfg + "max_delta_step_gated collapse_threshold must be finite and in (0, 1), got 1"},
        BoostCase{"gate_capped",
                  [](BoostConfig& c) { c.delta_step_gate = DeltaStepGateSetting::explicit_gate(0.5f, -2.5f); },
                  kCfg + "max_delta_step_gated capped_step must be finite and > 0, got -2.5"},
        BoostCase{"gate_off_not_examined", [](BoostConfig& c) { c.delta_step_gate = DeltaStepGateSetting::off(); },
                  "ok"},
        BoostCase{"mvs_rate_one_ok", [](BoostConfig& c) { c.mvs = MvsConfig{1.0f, 1}; }, "ok"},
        BoostCase{"mvs_rate", [](BoostConfig& c) { c.mvs = MvsConfig{1.5f, 1}; },
                  kCfg + "MVS rate must be finite and in (0, 1], got 1.5"},
        BoostCase{"mvs_min_rows", [](BoostConfig& c) { c.mvs = MvsConfig{0.5f, 0}; },
                  kCfg + "MVS min_rows must be > 0"},
        BoostCase{"colsample_one_ok", [](BoostConfig& c) { c.colsample_bytree = 1.0f; }, "ok"},
        BoostCase{"colsample", [](BoostConfig& c) { c.colsample_bytree = 0.0f; },
                  kCfg + "colsample_bytree must be finite and in (0, 1], got 0"},
        BoostCase{"decay", [](BoostConfig& c) { c.learning_rate_decay = -0.25f; },
                  kCfg + "learning_rate_decay must be finite and >= 0, got -0.25"},
        BoostCase{"validation_fraction_one", [](BoostConfig& c) { c.validation_fraction = 1.0f; },
                  kCfg + "validation_fraction must be finite and in (0, 1), got 1"},
        BoostCase{"es_rounds_with_fraction",
                  [](BoostConfig& c) { c.validation_fraction = 0.5f; c.early_stopping_rounds = 0; },
                  kCfg + "early_stopping_rounds must be > 0 when validation_fraction is set"},
        BoostCase{"es_rounds_without_fraction", [](BoostConfig& c) { c.early_stopping_rounds = 0; }, "ok"},
        BoostCase{"adaptive", [](BoostConfig& c) { c.early_stopping_adaptive = 0.1; },
                  "ok"},
        BoostCase{"adaptive_zero", [](BoostConfig& c) { c.early_stopping_adaptive = -0.1; },
                  kCfg + "early_stopping_adaptive must be finite and > 0 when set, got -0.1"},
        BoostCase{"min_delta_f64", [](BoostConfig& c) { c.early_stopping_min_delta = 1.0; },
                  kCfg + "early_stopping_min_delta must be finite and in [0.0, 1.0), got 1"},
        BoostCase{"min_delta_f64_digits", [](BoostConfig& c) { c.early_stopping_min_delta = -0.1; },
                  kCfg + "early_stopping_min_delta must be finite and in [0.0, 1.0), got -0.1"},
        BoostCase{"hurdle", [](BoostConfig& c) { c.interaction_gain_hurdle = kNaN; },
                  kCfg + "interaction_gain_hurdle must be finite and >= 0, got NaN"},
        BoostCase{"backtracks", [](BoostConfig& c) { c.leaf_refine_steps = 2; c.leaf_refine_backtracks = 0; },
                  kCfg + "leaf_refine_backtracks must be > 0 when leaf_refine_steps is enabled"},
        BoostCase{"backtracks_unused", [](BoostConfig& c) { c.leaf_refine_backtracks = 0; }, "ok"},
        BoostCase{"pipeline_last",
                  [](BoostConfig& c) { c.pipeline.random_strength = -1.0f; },
                  kCfg + "random_strength must be finite and >= 0, got -1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Same row shape as BoostCase, but the edit works on a PipelineConfig that goes straight to
// validate_pipeline_options, without a surrounding BoostConfig.
struct PipelineCase {
  const char* name;
  std::function<void(PipelineConfig&)> edit;
  std::string expected;
};

class PipelineOptions : public ::testing::TestWithParam<PipelineCase> {};

TEST_P(PipelineOptions, RefusesWithExactText) {
  PipelineConfig p;
  GetParam().edit(p);
  EXPECT_EQ(text_of(validate_pipeline_options(p)), GetParam().expected);
}

// Baseline for the greedy rows. It has to pass validation itself, which greedy_ok checks;
// otherwise the other greedy rows could fail for a reason they don't name.
GreedySelect good_greedy() {
  GreedySelect g;
  g.library_size = 4;
  g.selection_bags = 2;
  // Equal to library_size, the highest value allowed, so greedy_top needs only 5 to step outside
  // 1..=4.
  g.seed_top_n = 4;
  // The initializer is positional, so reordering the HpGrid fields would silently change its
  // meaning. It holds both ends of max_bin (2 and 254) and of max_interaction_order (1 and 8),
  // plus zeros where zero is allowed, so greedy_ok also proves that those limits are inclusive.
  g.grid = HpGrid{{2, 254}, {0.0f}, {0.1f}, {10}, {1, 8}, {0.0f}};
  return g;
}

// Adapts an edit of GreedySelect to the PipelineConfig edit a row stores. f is captured by value
// because the returned function runs long after this call has ended; a reference would dangle.
std::function<void(PipelineConfig&)> greedy_with(std::function<void(GreedySelect&)> f) {
  return [f](PipelineConfig& p) {
    // Built inside the lambda, so each run starts from an unedited baseline.
    auto g = good_greedy();
    f(g);
    // Must follow f(g), since the ensemble is made from g as it stands at this point.
    p.ensemble = EnsembleMode::greedy(g);
  };
}

// Candidate lists are checked entry by entry: {254, 255} passes its first value and reports 255,
// and {5, 0} is refused for its second. hp_max_bin also sets a lambda of -1, yet max_bin is
// reported, so it is checked first. bag_subsample may exceed 1, as 1.5 is accepted, but it must be
// finite. Optional settings differ from zero: refit without every_k_trees gets as far as the l2
// and max_iter checks, while 0 is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, PipelineOptions,
    ::testing::Values(
        PipelineCase{"refit_l2", [](PipelineConfig& p) { p.refit = RefitConfig{std::nullopt, -3.0f, 5}; },
                     kCfg + "refit l2 must be finite and >= 0, got -3"},
        PipelineCase{"refit_iter", [](PipelineConfig& p) { p.refit = RefitConfig{std::nullopt, 1.0f, 0}; },
                     kCfg + "refit max_iter must be > 0"},
        PipelineCase{"refit_k", [](PipelineConfig& p) { p.refit = RefitConfig{0u, 1.0f, 5}; },
                     kCfg + "refit every_k_trees must be > 0 when set"},
        PipelineCase{"bags_zero", [](PipelineConfig& p) { p.ensemble = EnsembleMode::outer(OuterBag{0, 1.0f, {}}); },
                     kCfg + "OuterBag n_bags must be > 0"},
        PipelineCase{"bag_subsample_above_one",
                     [](PipelineConfig& p) { p.ensemble = EnsembleMode::outer(OuterBag{3, 1.5f, {}}); }, "ok"},
        PipelineCase{"bag_subsample",
                     [](PipelineConfig& p) { p.ensemble = EnsembleMode::outer(OuterBag{3, kInf, {}}); },
                     kCfg + "OuterBag bag_subsample must be finite and > 0"},
        PipelineCase{"cell_base",
                     [](PipelineConfig& p) { p.ensemble = EnsembleMode::outer(OuterBag{3, 1.0f, CellRefit{0.0, 2.0}}); },
                     kCfg + "OuterBag cell_refit base must be finite and > 0"},
        PipelineCase{"cell_gamma",
                     [](PipelineConfig& p) {
                       // Three bags and a base of 1.0 are both acceptable, which leaves gamma = -1
                       // as the only reason to refuse.
                       p.ensemble = EnsembleMode::outer(OuterBag{3, 1.0f, CellRefit{1.0, -1.0}});
                     },
                     kCfg + "OuterBag cell_refit gamma must be finite and >= 0"},
        PipelineCase{"cell_one_bag",
                     [](PipelineConfig& p) { p.ensemble = EnsembleMode::outer(OuterBag{1, 1.0f, CellRefit{1.0, 2.0}}); },
                     kCfg + "OuterBag cell_refit requires n_bags >= 2 (needs an OOB residual)"},
        PipelineCase{"greedy_ok", greedy_with([](GreedySelect&) {}), "ok"},
        PipelineCase{"greedy_library", greedy_with([](GreedySelect& g) { g.library_size = 0; }),
                     kCfg + "GreedySelect library_size must be > 0"},
        PipelineCase{"greedy_bags", greedy_with([](GreedySelect& g) { g.selection_bags = 0; }),
                     kCfg + "GreedySelect selection_bags must be > 0"},
        PipelineCase{"greedy_top", greedy_with([](GreedySelect& g) { g.seed_top_n = 5; }),
                     kCfg + "GreedySelect seed_top_n must be in 1..=library_size"},
        PipelineCase{"greedy_empty", greedy_with([](GreedySelect& g) { g.grid.random_strength.clear(); }),
                     kCfg + "HpGrid candidate lists must be non-empty"},
        PipelineCase{"hp_max_bin", greedy_with([](GreedySelect& g) { g.grid.max_bin = {254, 255}; g.grid.lambda = {-1}; }),
                     kCfg + "HpGrid max_bin must be in 2..=254, got 255"},
        PipelineCase{"hp_lambda", greedy_with([](GreedySelect& g) { g.grid.lambda = {0.0f, -0.5f}; }),
                     kCfg + "HpGrid lambda must be finite and >= 0, got -0.5"},
        PipelineCase{"hp_lr", greedy_with([](GreedySelect& g) { g.grid.learning_rate = {-0.0f}; }),
                     kCfg + "HpGrid learning_rate must be finite and > 0, got -0"},
        PipelineCase{"hp_trees", greedy_with([](GreedySelect& g) { g.grid.n_trees = {5, 0}; }),
                     kCfg + "HpGrid n_trees must be > 0"},
        PipelineCase{"hp_order", greedy_with([](GreedySelect& g) { g.grid.max_interaction_order = {9}; }),
                     kCfg + "HpGrid max_interaction_order must be in 1..=8, got 9"},
        PipelineCase{"hp_strength", greedy_with([](GreedySelect& g) { g.grid.random_strength = {kNaN}; }),
                     kCfg + "HpGrid random_strength must be finite and >= 0, got NaN"},
        PipelineCase{"dart_zero_ok", [](PipelineConfig& p) { p.dart = DartConfig{0.0f, true}; }, "ok"},
        PipelineCase{"dart_one", [](PipelineConfig& p) { p.dart = DartConfig{1.0f, true}; },
                     kCfg + "DART drop_rate must be finite and in [0, 1), got 1"},
        PipelineCase{"dart_agbm",
                     [](PipelineConfig& p) {
                       // 0.1 lies inside [0, 1), so the drop_rate check passes and the refusal
                       // comes from the combination below.
                       p.dart = DartConfig{0.1f, true};
                       // A default AgbmConfig is enough: the rule looks at agbm being set beside
                       // dart.
                       p.agbm = AgbmConfig{};
                     },
                     kCfg + "DART and Nesterov/AGBM cannot be combined in the v1.5 booster pipeline"}),
    [](const auto& info) { return std::string(info.param.name); });

// One record is edited step by step, so the order of statements matters: each fault has to be
// cleared before a later one can show up.
TEST(OptionChecks, CredibilityFloorNamesTheField) {
  CredibilityFloor f;
  // Zero rows and a negative zero hessian sum are both valid floors, so the first check expects
  // success.
  f.min_data_in_leaf = 0;
  f.min_sum_hessian_in_leaf = -0.0f;
  EXPECT_TRUE(validate_credibility_floor(f));
  f.min_sum_hessian_in_leaf = -1.0f;
  EXPECT_EQ(text_of(validate_credibility_floor(f)),
            kCfg + "CredibilityFloor.min_sum_hessian_in_leaf must be finite and >= 0, got -1");
  // Clears the previous fault; otherwise its message would hide the next one.
  f.min_sum_hessian_in_leaf = 0.0f;
  f.min_weight_sum_in_leaf = kInf;
  // Set together with the infinite weight sum, so two fields are now wrong. The weight sum is
  // expected first, which fixes the order of those checks.
  f.path_smooth = -1.0f;
  EXPECT_EQ(text_of(validate_credibility_floor(f)),
            kCfg + "CredibilityFloor.min_weight_sum_in_leaf must be finite and >= 0, got inf");
  // With the weight sum repaired, the path_smooth value of -1 left from before becomes the
  // reported error.
  f.min_weight_sum_in_leaf = 0.0f;
  EXPECT_EQ(text_of(validate_credibility_floor(f)),
            kCfg + "CredibilityFloor.path_smooth must be finite and >= 0, got -1");
}

struct TsCase {
  const char* name;
  std::function<void(TsConfig&)> edit;
  std::string expected;
};

class TsOptions : public ::testing::TestWithParam<TsCase> {};

TEST_P(TsOptions, RefusesWithExactText) {
  // Rows start from the booster's own target statistics defaults, and the "defaults" row confirms
  // that this baseline passes.
  TsConfig t = default_booster_ts_config();
  GetParam().edit(t);
  EXPECT_EQ(text_of(validate_ts_config(t)), GetParam().expected);
}

// Two rows fix the order of checks. kfold(1) with target_borders = 0 reports the fold count, and
// target_borders = 0 with min_data_per_group = -1 reports the borders. So leakage comes before
// target_borders, which comes before min_data_per_group.
INSTANTIATE_TEST_SUITE_P(
    Table, TsOptions,
    ::testing::Values(
        TsCase{"defaults", [](TsConfig&) {}, "ok"},
        TsCase{"kfold_one", [](TsConfig& t) { t.leakage = LeakageScheme::kfold(1); t.target_borders = 0; },
               kCfg + "KFold target statistics require k >= 2, got 1"},
        TsCase{"ordered_zero", [](TsConfig& t) { t.leakage = LeakageScheme::ordered(0); },
               kCfg + "Ordered target statistics require n_perms > 0"},
        TsCase{"loo", [](TsConfig& t) { t.leakage = LeakageScheme::leave_one_out(); }, "ok"},
        TsCase{"borders", [](TsConfig& t) { t.target_borders = 0; t.min_data_per_group = -1; },
               kCfg + "target_borders must be > 0"},
        TsCase{"min_data", [](TsConfig& t) { t.min_data_per_group = kNaN; },
               kCfg + "min_data_per_group must be finite and >= 0, got NaN"},
        TsCase{"smooth", [](TsConfig& t) { t.smooth = Smooth::fixed(-0.5f); },
               kCfg + "Smooth::Fixed m must be finite and >= 0, got -0.5"},
        TsCase{"smooth_neg_zero", [](TsConfig& t) { t.smooth = Smooth::fixed(-0.0f); }, "ok"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OptionChecks, TweedieRhoOpenInterval) {
  // Covers both excluded ends, the non-finite values and a number below the range.
  for (const float bad : {1.0f, 2.0f, kNaN, kInf, 0.5f}) {
    auto r = validate_tweedie_rho(bad);
    // Has to be an ASSERT: the next line reads the error, which exists only if validation failed.
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), kCfg + "Tweedie rho must be in (1, 2) exclusive, got " + fmt_float(bad));
  }
  // Repeats one value with the number written out, so the expected text doesn't rest on fmt_float
  // alone.
  EXPECT_EQ(to_string(validate_tweedie_rho(2.0f).error()), kCfg + "Tweedie rho must be in (1, 2) exclusive, got 2");
  auto ok = validate_tweedie_rho(1.5f);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 1.5f);
  // The smallest float above 1, about 1.00000012, is inside the open interval and comes back
  // unchanged, so the lower bound is compared without a tolerance.
  EXPECT_EQ(*validate_tweedie_rho(std::nextafter(1.0f, 2.0f)), std::nextafter(1.0f, 2.0f));
}

TEST(OptionChecks, BinningOptions) {
  struct Case {
    BinningConfig b;
    std::string expected;
  };
  // The three HessianWeighted rows fix the order of checks. With max_bin and the subsample size
  // both 0, max_bin is reported; with max_bin = 254, the subsample size is next; with a subsample
  // of 1, the border family is refused last. The accepted rows sit on the limits 2 and 254.
  const Case cases[] = {
      {{200000, 0, 254, BorderFamily::EqualCount}, "ok"},
      {{200000, 0, 2, BorderFamily::EqualCount}, "ok"},
      {{200000, 0, 1, BorderFamily::EqualCount}, kCfg + "max_bin must be >= 2, got 1"},
      {{0, 0, 0, BorderFamily::HessianWeighted}, kCfg + "max_bin must be >= 2, got 0"},
      {{200000, 0, 255, BorderFamily::EqualCount}, kCfg + "max_bin must be <= 254, got 255"},
      {{0, 0, 254, BorderFamily::HessianWeighted}, kCfg + "subsample_for_binning must be > 0"},
      {{1, 5, 254, BorderFamily::HessianWeighted},
       kCfg + "BorderFamily::HessianWeighted is a v1.5 fork; v1 supports only EqualCount"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(validate_binning_options(c.b)), c.expected);
}

// The expected values are written out as literals, so changing a default elsewhere fails here
// until the matching line is updated.
TEST(BoosterRecords, DefaultsHoldTheConstructorValues) {
  const PyBooster b;
  const BoostConfig& c = b.config;
  EXPECT_EQ(c.n_trees, 1000u);
  EXPECT_EQ(c.learning_rate, 0.05f);
  EXPECT_EQ(c.lambda, 1.0f);
  EXPECT_FALSE(c.lambda_scale_invariant);
  EXPECT_EQ(c.l1_leaf, 0.0f);
  EXPECT_EQ(c.min_split_gain, 0.0f);
  // False means unset, not zero. A value of 0 would be refused, so leaving the option empty is the
  // only way to go without it.
  EXPECT_FALSE(c.max_delta_step);
  EXPECT_EQ(c.delta_step_gate.tag, DeltaStepGateSetting::Tag::Auto);
  EXPECT_FALSE(c.mvs);
  // c.mvs is empty and has no min_rows to read, so the default is taken from a fresh record.
  // RefitConfig, DartConfig, OuterBag and CellRefit are handled the same way below.
  EXPECT_EQ(MvsConfig{}.min_rows, 1u);
  EXPECT_EQ(c.colsample_bytree, 1.0f);
  EXPECT_EQ(c.learning_rate_decay, 0.0f);
  EXPECT_FALSE(c.validation_fraction);
  EXPECT_EQ(c.early_stopping_rounds, 50u);
  EXPECT_FALSE(c.early_stopping_adaptive);
  EXPECT_EQ(c.early_stopping_min_delta, 0.0);
  EXPECT_EQ(c.interaction_gain_hurdle, 0.0f);
  EXPECT_EQ(c.interaction_gain_hurdle_mode, HurdleMode::Fixed);
  EXPECT_EQ(c.leaf_refine_steps, 0);
  // Unused while leaf_refine_steps is 0, but already positive, so enabling the steps alone doesn't
  // trip the backtracks check.
  EXPECT_EQ(c.leaf_refine_backtracks, 4);
  EXPECT_TRUE(c.refine_closed_form_tier2);
  EXPECT_FALSE(c.incremental_mu);
  EXPECT_EQ(c.hist_precision, HistPrecision::Full);
  EXPECT_FALSE(c.progress_hook);
  EXPECT_EQ(c.bag_index, 0u);
  const PipelineConfig& p = c.pipeline;
  EXPECT_EQ(p.ensemble.tag, EnsembleMode::Tag::Off);
  EXPECT_FALSE(p.refit);
  EXPECT_EQ(RefitConfig{}.max_iter, 5);
  EXPECT_FALSE(p.dart);
  EXPECT_TRUE(DartConfig{}.normalize);
  EXPECT_EQ(p.random_strength, 0.0f);
  EXPECT_FALSE(p.reanchor);
  EXPECT_FALSE(p.reanchor_slope);
  EXPECT_FALSE(p.agbm);
  EXPECT_EQ(OuterBag{}.bag_subsample, 1.0f);
  EXPECT_EQ(CellRefit{}.gamma, 2.0);

  // The extra parentheses are needed: the preprocessor doesn't treat braces as grouping, so the
  // commas would otherwise split the macro's arguments.
  EXPECT_EQ(b.credibility, (CredibilityFloor{0, 0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(b.binning, (BinningConfig{200000, 0, 254, BorderFamily::EqualCount}));
  EXPECT_FALSE(b.interaction.groups);
  EXPECT_EQ(b.interaction.table_budget_cells, 2000000u);
  EXPECT_EQ(b.interaction.table_budget_beta, 0.5f);
  EXPECT_EQ(b.interaction.table_budget_order_shrink, 2.0f);
  EXPECT_EQ(b.interaction.max_order, 3);
  EXPECT_EQ(b.interaction.max_depth, 3);
  EXPECT_EQ(b.objective.loss, Loss::SquaredError);
  EXPECT_FALSE(b.n_jobs);
  EXPECT_FALSE(b.fit_pool_width);
  EXPECT_EQ(b.ts.leakage, LeakageScheme::kfold(5));
  EXPECT_EQ(b.ts.smooth, Smooth::automatic());
  EXPECT_EQ(b.ts.target, CatTarget::mean());
  EXPECT_EQ(b.ts.target_borders, 16u);
  EXPECT_EQ(b.ts.one_hot_max_size, 16u);
  EXPECT_EQ(b.ts.min_data_per_group, 10.0f);
  EXPECT_FALSE(b.count_ts);
  EXPECT_FALSE(b.class_freq_ts);
  EXPECT_EQ(b.cat_count_min_levels, 20u);
  EXPECT_EQ(b.cat_class_freq_min_levels, 3u);
  EXPECT_EQ(b.channels, (CatChannels{true, false, false}));

  // The constructor's invariants hold on the defaults, and the defaults pass every check.
  EXPECT_TRUE(validate_booster_options(c));
  // Guards against a default that matches the list above but that the validators would refuse.
  EXPECT_TRUE(validate_credibility_floor(b.credibility));
  EXPECT_TRUE(validate_binning_options(b.binning));
  EXPECT_TRUE(validate_ts_config(b.ts));
  // At least one categorical channel must be on; by default only mean is.
  EXPECT_TRUE(b.channels.mean || b.channels.count || b.channels.class_freq);
  // The optional count settings are present exactly when their channel is on. Here both sides are
  // false, and class_freq follows the same pairing.
  EXPECT_EQ(b.count_ts.has_value(), b.channels.count);
  EXPECT_EQ(b.class_freq_ts.has_value(), b.channels.class_freq);
}

}  // namespace

// Placed in vostrel itself, outside the test scope, because progress_hook points to this very
// type. Inside the scope it would be a different type, and assigning the shared pointer below
// would not compile.
struct ProgressHook {
  // Written through one config copy and read through the other, to show that both see the same
  // object.
  int events = 0;
};

namespace VOSTREL_TEST_SCOPE {

// Copying a BoostConfig copies the shared pointer, so both configs report to one hook, while plain
// fields and candidate lists become independent.
TEST(BoosterRecords, CopySharesTheHookAndDuplicatesTheRest) {
  BoostConfig a;
  a.progress_hook = std::make_shared<ProgressHook>();
  GreedySelect g = good_greedy();
  a.pipeline.ensemble = EnsembleMode::greedy(g);
  BoostConfig b = a;
  EXPECT_EQ(a.progress_hook.get(), b.progress_hook.get());
  // One reference for each config; the temporary returned by make_shared gave its own up when it
  // was moved into a.
  EXPECT_EQ(a.progress_hook.use_count(), 2);
  b.progress_hook->events = 7;
  EXPECT_EQ(a.progress_hook->events, 7);
  // The candidate lists are owned by each copy.
  b.pipeline.ensemble.greedy_select.grid.lambda.push_back(3.0f);
  // good_greedy supplies one lambda, so the copy now holds two and the source still one. Shared
  // list storage would show 2 here.
  EXPECT_EQ(a.pipeline.ensemble.greedy_select.grid.lambda.size(), 1u);
  // Checked before n_trees is changed, so the appended lambda is the only difference. Equality
  // must therefore reach down into the ensemble's candidate lists.
  EXPECT_NE(a, b);
  b.n_trees = 5;
  EXPECT_EQ(a.n_trees, 1000u);
}

}  // namespace
}  // namespace vostrel
