// The `_Booster` constructor: binding, conversion of the 58 options in
// signature order, then the build and its checks in a fixed order.
#include "lib/booster/booster.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/once_cell.hpp"
#include "bind/panic.hpp"
#include "bind/ref.hpp"
#include "bind/types.hpp"
#include "config/validate.hpp"
#include "error/format.hpp"
#include "lib/error_map.hpp"
#include "lib/booster/option_text.hpp"
#include "parallel/parallel.hpp"

namespace vostrel::py {
namespace {

// Position is the option's identity: slot k, kParams[k] and the k-th converter in convert_all must
// mean the same option. Adding or moving one means changing this table, the signature text,
// RawOptions and convert_all together.
constexpr const char* kParams[] = {
    "n_trees",
    "learning_rate",
    "lambda_",
    "lambda_scale_invariant",
    "l1_leaf",
    "min_split_gain",
    "max_delta_step",
    "max_delta_step_gated",
    "max_bin",
    "objective",
    "tweedie_rho",
    "min_data_in_leaf",
    "min_sum_hessian_in_leaf",
    "min_weight_sum_in_leaf",
    "path_smooth",
    "subsample",
    "colsample_bytree",
    "learning_rate_decay",
    "validation_fraction",
    "early_stopping_rounds",
    "early_stopping_adaptive",
    "early_stopping_min_delta",
    "interaction_gain_hurdle",
    "interaction_gain_hurdle_mode",
    "leaf_refine_steps",
    "leaf_refine_backtracks",
    "refine_closed_form_tier2",
    "incremental_mu",
    "mvs_min_rows",
    "hist_precision",
    "n_bags",
    "bag_subsample",
    "ridge_refit_l2",
    "ridge_refit_max_iter",
    "nesterov",
    "dart_drop_rate",
    "random_strength",
    "reanchor",
    "reanchor_slope",
    "max_interaction_order",
    "max_depth",
    "table_budget_cells",
    "table_budget_order_shrink",
    "cat_smooth",
    "cat_target",
    "cat_leakage",
    "cat_n_perms",
    "cat_k",
    "cat_min_data_per_group",
    "cat_direct_max_levels",
    "cat_channels",
    "cat_count_min_levels",
    "cat_class_freq_min_levels",
    "cell_refit_base",
    "cell_refit_gamma",
    "seed",
    "n_jobs",
    "fit_pool_width",
};
constexpr std::size_t kParamCount = std::size(kParams);
// Catches an option added or dropped here, but not two that changed places.
static_assert(kParamCount == 58);

constexpr FnDesc kNewDesc{"_Booster.__new__", kParams, 0};

// The defaults here are text for inspection only; the values used are the initialisers in
// RawOptions, so a changed default must be edited in both. None stands for an empty optional
// there, or for the null max_delta_step_gated.
constexpr const char* kBoosterDoc = VOSTREL_TEXT_SIGNATURE(
    "_Booster",
    "n_trees=1000, learning_rate=0.05, lambda_=1.0, lambda_scale_invariant=False, l1_leaf=0.0, "
    "min_split_gain=0.0, max_delta_step=None, max_delta_step_gated=None, max_bin=254, objective=None, "
    "tweedie_rho=1.5, min_data_in_leaf=0, min_sum_hessian_in_leaf=0.0, min_weight_sum_in_leaf=0.0, "
    "path_smooth=0.0, subsample=None, colsample_bytree=1.0, learning_rate_decay=0.0, validation_fraction=None, "
    "early_stopping_rounds=50, early_stopping_adaptive=None, early_stopping_min_delta=0.0, "
    "interaction_gain_hurdle=0.0, interaction_gain_hurdle_mode=None, leaf_refine_steps=0, "
    "leaf_refine_backtracks=4, refine_closed_form_tier2=True, incremental_mu=False, mvs_min_rows=1, "
    "hist_precision=None, n_bags=0, bag_subsample=1.0, ridge_refit_l2=None, ridge_refit_max_iter=5, "
    "nesterov=False, dart_drop_rate=None, random_strength=0.0, reanchor=False, reanchor_slope=False, "
    "max_interaction_order=3, max_depth=3, table_budget_cells=2000000, table_budget_order_shrink=2.0, "
    "cat_smooth=None, cat_target=None, cat_leakage=None, cat_n_perms=1, cat_k=5, cat_min_data_per_group=10.0, "
    "cat_direct_max_levels=16, cat_channels=None, cat_count_min_levels=20, cat_class_freq_min_levels=3, "
    "cell_refit_base=None, cell_refit_gamma=2.0, seed=0, n_jobs=None, fit_pool_width=None",
    "Low-level Python booster wrapper.");

// Every option after conversion, defaults in place.
struct RawOptions {
  // These initialisers are the real defaults, since conv() leaves a member alone when its slot is
  // null. The integer widths fix each option's storable range, for example 0 to 255 for max_bin.
  std::uint32_t n_trees = 1000;
  float learning_rate = 0.05f;
  // The Python name is lambda_, because lambda is a keyword there.
  float lambda = 1.0f;
  bool lambda_scale_invariant = false;
  float l1_leaf = 0.0f;
  float min_split_gain = 0.0f;
  std::optional<float> max_delta_step;
  // Kept as an object because it may be a bool, a string, a dict or a pair; parse_gate() sorts
  // that out. Null means absent.
  PyObject* max_delta_step_gated = nullptr;  // borrowed for the constructor's run
  std::uint8_t max_bin = 254;
  std::optional<std::string> objective;
  float tweedie_rho = 1.5f;
  std::uint32_t min_data_in_leaf = 0;
  float min_sum_hessian_in_leaf = 0.0f;
  float min_weight_sum_in_leaf = 0.0f;
  float path_smooth = 0.0f;
  std::optional<float> subsample;
  float colsample_bytree = 1.0f;
  float learning_rate_decay = 0.0f;
  std::optional<float> validation_fraction;
  std::uint32_t early_stopping_rounds = 50;
  std::optional<double> early_stopping_adaptive;
  double early_stopping_min_delta = 0.0;
  float interaction_gain_hurdle = 0.0f;
  std::optional<std::string> interaction_gain_hurdle_mode;
  std::uint8_t leaf_refine_steps = 0;
  std::uint8_t leaf_refine_backtracks = 4;
  bool refine_closed_form_tier2 = true;
  bool incremental_mu = false;
  // Used only when subsample turns row sampling on, and 0 is raised to 1 there.
  std::uint32_t mvs_min_rows = 1;
  std::optional<std::string> hist_precision;
  std::uint16_t n_bags = 0;
  float bag_subsample = 1.0f;
  std::optional<float> ridge_refit_l2;
  std::uint8_t ridge_refit_max_iter = 5;
  bool nesterov = false;
  std::optional<float> dart_drop_rate;
  float random_strength = 0.0f;
  bool reanchor = false;
  bool reanchor_slope = false;
  std::uint8_t max_interaction_order = 3;
  std::uint8_t max_depth = 3;
  std::uint64_t table_budget_cells = 2000000;
  float table_budget_order_shrink = 2.0f;
  std::optional<float> cat_smooth;
  std::optional<std::string> cat_target;
  std::optional<std::string> cat_leakage;
  std::uint32_t cat_n_perms = 1;
  std::uint32_t cat_k = 5;
  float cat_min_data_per_group = 10.0f;
  std::uint32_t cat_direct_max_levels = 16;
  std::optional<std::vector<std::string>> cat_channels;
  std::uint32_t cat_count_min_levels = 20;
  std::uint32_t cat_class_freq_min_levels = 3;
  std::optional<double> cell_refit_base;
  double cell_refit_gamma = 2.0;
  std::uint64_t seed = 0;
  // 64 bits wide, so that an oversized request reaches the ceiling check in set_run_options() with
  // its own value for the message.
  std::optional<std::uint64_t> n_jobs;
  std::optional<std::uint64_t> fit_pool_width;
};

// A converter for a parameter with a non-None default: absent keeps it.
template <class T, class Conv>
bool conv(PyObject* slot, std::size_t i, Conv c, T& out) {
  // Success with `out` untouched: the default from RawOptions stands. Only a null slot counts as
  // absent here; another object, None included, goes to the converter.
  if (slot == nullptr) return true;
  return convert_arg(slot, kParams[i], c, out);
}

template <class T, class Conv>
bool conv_opt(PyObject* slot, std::size_t i, Conv c, std::optional<T>& out) {
  // Null is passed on as well, so convert_opt_arg() decides what counts as not given.
  return convert_opt_arg(slot, kParams[i], c, out);
}

bool convert_all(std::span<PyObject* const> s, RawOptions& o) {
  // The && chain runs strictly left to right and stops at the first failure, so with two bad
  // options only the earlier one in the signature is reached. i starts at 0 and is advanced 57
  // times, ending on the last of the 58 slots. The gate's line only stores the object and then
  // yields true, so it cannot fail here; its shape is judged later in parse_gate().
  std::size_t i = 0;
  // Each line converts one option, in signature order.
  return conv(s[i], i, to_u32, o.n_trees) &&                                  //
         conv(s[++i], i, to_f32, o.learning_rate) &&                          //
         conv(s[++i], i, to_f32, o.lambda) &&                                 //
         conv(s[++i], i, to_bool, o.lambda_scale_invariant) &&                //
         conv(s[++i], i, to_f32, o.l1_leaf) &&                                //
         conv(s[++i], i, to_f32, o.min_split_gain) &&                         //
         conv_opt(s[++i], i, to_f32, o.max_delta_step) &&                     //
         ((o.max_delta_step_gated = is_absent(s[++i]) ? nullptr : s[i]), true) &&  //
         conv(s[++i], i, to_u8, o.max_bin) &&                                 //
         conv_opt(s[++i], i, to_utf8, o.objective) &&                         //
         conv(s[++i], i, to_f32, o.tweedie_rho) &&                            //
         conv(s[++i], i, to_u32, o.min_data_in_leaf) &&                       //
         conv(s[++i], i, to_f32, o.min_sum_hessian_in_leaf) &&                //
         conv(s[++i], i, to_f32, o.min_weight_sum_in_leaf) &&                 //
         conv(s[++i], i, to_f32, o.path_smooth) &&                            //
         conv_opt(s[++i], i, to_f32, o.subsample) &&                          //
         conv(s[++i], i, to_f32, o.colsample_bytree) &&                       //
         conv(s[++i], i, to_f32, o.learning_rate_decay) &&                    //
         conv_opt(s[++i], i, to_f32, o.validation_fraction) &&                //
         conv(s[++i], i, to_u32, o.early_stopping_rounds) &&                  //
         conv_opt(s[++i], i, to_f64, o.early_stopping_adaptive) &&            //
         conv(s[++i], i, to_f64, o.early_stopping_min_delta) &&               //
         conv(s[++i], i, to_f32, o.interaction_gain_hurdle) &&                //
         conv_opt(s[++i], i, to_utf8, o.interaction_gain_hurdle_mode) &&      //
         conv(s[++i], i, to_u8, o.leaf_refine_steps) &&                       //
         conv(s[++i], i, to_u8, o.leaf_refine_backtracks) &&                  //
         conv(s[++i], i, to_bool, o.refine_closed_form_tier2) &&              //
         conv(s[++i], i, to_bool, o.incremental_mu) &&                        //
         conv(s[++i], i, to_u32, o.mvs_min_rows) &&                           //
         conv_opt(s[++i], i, to_utf8, o.hist_precision) &&                    //
         conv(s[++i], i, to_u16, o.n_bags) &&                                 //
         conv(s[++i], i, to_f32, o.bag_subsample) &&                          //
         conv_opt(s[++i], i, to_f32, o.ridge_refit_l2) &&                     //
         conv(s[++i], i, to_u8, o.ridge_refit_max_iter) &&                    //
         conv(s[++i], i, to_bool, o.nesterov) &&                              //
         conv_opt(s[++i], i, to_f32, o.dart_drop_rate) &&                     //
         conv(s[++i], i, to_f32, o.random_strength) &&                        //
         conv(s[++i], i, to_bool, o.reanchor) &&                              //
         conv(s[++i], i, to_bool, o.reanchor_slope) &&                        //
         conv(s[++i], i, to_u8, o.max_interaction_order) &&                   //
         conv(s[++i], i, to_u8, o.max_depth) &&                               //
         conv(s[++i], i, to_u64, o.table_budget_cells) &&                     //
         conv(s[++i], i, to_f32, o.table_budget_order_shrink) &&              //
         conv_opt(s[++i], i, to_f32, o.cat_smooth) &&                         //
         conv_opt(s[++i], i, to_utf8, o.cat_target) &&                        //
         conv_opt(s[++i], i, to_utf8, o.cat_leakage) &&                       //
         conv(s[++i], i, to_u32, o.cat_n_perms) &&                            //
         conv(s[++i], i, to_u32, o.cat_k) &&                                  //
         conv(s[++i], i, to_f32, o.cat_min_data_per_group) &&                 //
         conv(s[++i], i, to_u32, o.cat_direct_max_levels) &&                  //
         conv_opt(s[++i], i, to_str_vec, o.cat_channels) &&                   //
         conv(s[++i], i, to_u32, o.cat_count_min_levels) &&                   //
         conv(s[++i], i, to_u32, o.cat_class_freq_min_levels) &&              //
         conv_opt(s[++i], i, to_f64, o.cell_refit_base) &&                    //
         conv(s[++i], i, to_f64, o.cell_refit_gamma) &&                       //
         conv(s[++i], i, to_u64, o.seed) &&                                   //
         conv_opt(s[++i], i, to_u64, o.n_jobs) &&                             //
         conv_opt(s[++i], i, to_u64, o.fit_pool_width);
}

// A failure of the build: an engine error, or a built-in exception already set.
struct BuildFault {
  std::optional<CoreError> core;  // empty: the Python error is pending
};

// Sets no Python error; the text travels as an engine error until booster_new() raises it.
std::unexpected<BuildFault> cfg(std::string text) {
  return std::unexpected(BuildFault{CoreError::invalid_config(std::move(text))});
}
// Call only with a Python exception already set: booster_new() returns nullptr on this fault
// without raising one itself.
std::unexpected<BuildFault> pending() { return std::unexpected(BuildFault{}); }
// The built-in ValueError, not the module's classes: the gate's shape errors.
std::unexpected<BuildFault> value_error(const std::string& text) {
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return pending();
}
std::unexpected<BuildFault> from_core(CoreError e) { return std::unexpected(BuildFault{std::move(e)}); }

template <class T>
using Built = std::expected<T, BuildFault>;

// Used when the object is no sequence or an item does not convert; a sequence of the wrong length
// gets a ValueError with its count instead.
constexpr const char* kGateShapeText =
    "max_delta_step_gated must be None, a bool, 'auto'/'off', a (collapse_threshold, capped_step) pair, or a "
    "dict with those keys";

// Both the dict and the pair form end here, so the same two numbers pass or fail alike whichever
// way they were written. The check runs before the setting is made.
Built<DeltaStepGateSetting> explicit_gate(float threshold, float step) {
  const DeltaStepGate g{threshold, step};
  if (auto ok = validate_delta_step_gate(g); !ok) return from_core(std::move(ok).error());
  return DeltaStepGateSetting::explicit_gate(threshold, step);
}

// Tries the accepted shapes from narrow to broad, and the order matters. A str is also a sequence
// and iterating a dict yields its keys, so both must be handled before the sequence branch, or
// 'off' would be read as three items. Absent means automatic, the same as True.
Built<DeltaStepGateSetting> parse_gate(PyObject* obj) {
  if (obj == nullptr) return DeltaStepGateSetting::automatic();
  {
    bool flag = false;
    // A false return means the object is no bool rather than a bad option, so the error it may
    // have left is dropped and the next shape is tried.
    if (to_bool(obj, flag)) return flag ? DeltaStepGateSetting::automatic() : DeltaStepGateSetting::off();
    clear_pending_exception();
  }
  if (PyUnicode_Check(obj)) {
    std::string text;
    if (!to_utf8(obj, text)) return pending();
    const std::string n = normalize_option_text(text);
    if (n == "on" || n == "auto" || n == "default" || n == "objective") return DeltaStepGateSetting::automatic();
    if (n == "off" || n == "none" || n == "disabled") return DeltaStepGateSetting::off();
    return value_error(str_cat("max_delta_step_gated: unknown mode ", quote_text(n),
                               " (expected 'auto' or 'off', a (collapse_threshold, capped_step) pair, a dict, "
                               "True/False, or None)"));
  }
  if (PyDict_Check(obj)) {
    // Filled in the order of `keys`, which is the argument order of explicit_gate(). Both keys are
    // required; other keys in the dict are never looked at.
    float values[2] = {0.0f, 0.0f};
    const char* keys[2] = {"collapse_threshold", "capped_step"};
    for (int k = 0; k < 2; ++k) {
      Ref key = Ref::steal(PyUnicode_FromString(keys[k]));
      if (!key) return pending();
      // A dict subclass may override lookup: go through the mapping protocol.
      Ref item = Ref::steal(PyObject_GetItem(obj, key.get()));
      if (!item) {
        // Only a missing key is turned into the friendlier ValueError; another failure of the
        // lookup, such as one raised by an overriding __getitem__, stays pending as it is.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return pending();
        clear_pending_exception();
        return value_error(str_cat("max_delta_step_gated dict is missing required key ", quote_text(keys[k])));
      }
      if (!to_f32(item.get(), values[k])) return pending();
    }
    return explicit_gate(values[0], values[1]);
  }
  std::vector<float> items;
  bool seq_ok = PySequence_Check(obj) != 0;
  if (seq_ok) {
    seq_ok = for_each_item(obj, [&](Py_ssize_t, PyObject* item) {
      float v = 0.0f;
      if (!to_f32(item, v)) return false;
      items.push_back(v);
      return true;
    });
  }
  if (!seq_ok) {
    clear_pending_exception();
    PyErr_SetString(PyExc_TypeError, kGateShapeText);
    return pending();
  }
  // The count is judged after iteration: three readable numbers such as (0.1, 0.2, 0.3) arrive
  // here and give "got 3 element(s)", and an empty sequence gives 0.
  if (items.size() != 2) {
    return value_error(str_cat("max_delta_step_gated sequence must be (collapse_threshold, capped_step), got ",
                               items.size(), " element(s)"));
  }
  return explicit_gate(items[0], items[1]);
}

// Exact comparison: callers pass text that normalize_option_text() or normalize_objective_name()
// has been through, and the spellings listed must be in that form.
bool one_of(const std::string& s, std::initializer_list<const char*> texts) {
  for (const char* t : texts)
    if (s == t) return true;
  return false;
}

using BuildStep = Built<void>;

// Ensemble options, acceleration and the other pipeline stages.
BuildStep set_ensemble_options(const RawOptions& o, PipelineConfig& p) {
  // (1) ensemble
  if (o.cell_refit_base && o.n_bags == 0)
    return cfg("cell_refit_base requires n_bags >= 2 (OOB cell refit needs bag partitions)");
  // With 0 bags the ensemble mode is left as PipelineConfig set it, and bag_subsample goes unused.
  if (o.n_bags > 0) {
    OuterBag bag;
    bag.n_bags = o.n_bags;
    bag.bag_subsample = o.bag_subsample;
    // The refit is switched on by the presence of the base, so the gamma has no effect on its own.
    if (o.cell_refit_base) bag.cell_refit = CellRefit{*o.cell_refit_base, o.cell_refit_gamma};
    p.ensemble = EnsembleMode::outer(std::move(bag));
  }
  // (2) accelerated boosting
  if (o.nesterov)
    return cfg(
        "nesterov/AGBM acceleration is experimental and currently unstable (it diverges; the momentum-correction "
        "step is not yet implemented) — it is not supported in this release");
  // (3) the other pipeline stages
  if (o.ridge_refit_l2) p.refit = RefitConfig{std::nullopt, *o.ridge_refit_l2, o.ridge_refit_max_iter};
  // Presence switches the stage on, not the value: a drop rate of 0.0 still installs a DartConfig,
  // while an absent option leaves p.dart alone.
  if (o.dart_drop_rate) p.dart = DartConfig{*o.dart_drop_rate, true};
  p.random_strength = o.random_strength;
  p.reanchor = o.reanchor;
  p.reanchor_slope = o.reanchor_slope;
  return {};
}

// The round loop's options: the rate-collapse gate, sampling, the hurdle mode,
// the histogram precision and the plain settings, checked together at the end.
BuildStep set_loop_options(const RawOptions& o, BoostConfig& c) {
  // (4) rate-collapse gate
  {
    auto gate = parse_gate(o.max_delta_step_gated);
    if (!gate) return std::unexpected(std::move(gate).error());
    c.delta_step_gate = *gate;
  }
  // (5) row sampling; NaN is not >= 1 and so samples (and fails the check)
  if (o.subsample && !(*o.subsample >= 1.0f))
    c.mvs = MvsConfig{*o.subsample, o.mvs_min_rows < 1 ? 1u : o.mvs_min_rows};
  // (6) hurdle mode, histogram precision
  if (o.interaction_gain_hurdle_mode) {
    // Without the option the mode BoostConfig starts with stays in place. Unknown text is an
    // engine configuration error, not a built-in ValueError as for the gate.
    const std::string n = normalize_option_text(*o.interaction_gain_hurdle_mode);
    if (one_of(n, {"fixed", "static"}))
      c.interaction_gain_hurdle_mode = HurdleMode::Fixed;
    else if (one_of(n, {"adaptive", "auto"}))
      c.interaction_gain_hurdle_mode = HurdleMode::Adaptive;
    else
      return cfg(str_cat("interaction_gain_hurdle_mode must be 'fixed' or 'adaptive', got ", quote_text(n)));
  }
  if (o.hist_precision) {
    const std::string n = normalize_option_text(*o.hist_precision);
    if (one_of(n, {"full", "f64", "fullf64"}))
      c.hist_precision = HistPrecision::Full;
    else if (one_of(n, {"quantized", "qhist", "i32", "quantizedi32"}))
      c.hist_precision = HistPrecision::Quantized;
    else
      return cfg(str_cat("hist_precision must be 'full' or 'quantized', got ", quote_text(n)));
  }
  // The plain copies must be done before the check below, which is given the whole config at once,
  // the gate, sampling and pipeline stages included.
  c.n_trees = o.n_trees;
  c.learning_rate = o.learning_rate;
  c.lambda = o.lambda;
  c.lambda_scale_invariant = o.lambda_scale_invariant;
  c.l1_leaf = o.l1_leaf;
  c.min_split_gain = o.min_split_gain;
  c.max_delta_step = o.max_delta_step;
  c.colsample_bytree = o.colsample_bytree;
  c.learning_rate_decay = o.learning_rate_decay;
  c.validation_fraction = o.validation_fraction;
  c.early_stopping_rounds = o.early_stopping_rounds;
  c.early_stopping_adaptive = o.early_stopping_adaptive;
  c.early_stopping_min_delta = o.early_stopping_min_delta;
  c.interaction_gain_hurdle = o.interaction_gain_hurdle;
  c.leaf_refine_steps = o.leaf_refine_steps;
  c.leaf_refine_backtracks = o.leaf_refine_backtracks;
  c.refine_closed_form_tier2 = o.refine_closed_form_tier2;
  c.incremental_mu = o.incremental_mu;
  // (7) the loop settings
  if (auto ok = validate_booster_options(c); !ok) return from_core(std::move(ok).error());
  return {};
}

// The tree options: binning, leaf credibility and the interaction limits.
BuildStep set_tree_options(const RawOptions& o, PyBooster& b) {
  // (8) binning
  b.binning.max_bin = o.max_bin;
  if (auto ok = validate_binning_options(b.binning); !ok) return from_core(std::move(ok).error());
  // (9) leaf credibility
  b.credibility = CredibilityFloor{o.min_data_in_leaf, o.min_sum_hessian_in_leaf, o.min_weight_sum_in_leaf,
                                   o.path_smooth};
  if (auto ok = validate_credibility_floor(b.credibility); !ok) return from_core(std::move(ok).error());
  // (10) interaction limits, checked when a fit starts
  b.interaction.table_budget_cells = o.table_budget_cells;
  b.interaction.table_budget_order_shrink = o.table_budget_order_shrink;
  b.interaction.max_order = o.max_interaction_order;
  b.interaction.max_depth = o.max_depth;
  return {};
}

// The categorical target statistic: leakage scheme, target and the main settings.
BuildStep set_target_statistic(const RawOptions& o, TsConfig& ts) {
  // (11) leakage scheme, then target
  ts.leakage = LeakageScheme::kfold(o.cat_k);
  // K-fold with cat_k is already in place for an absent option. Ordered takes cat_n_perms instead
  // of cat_k, and leave-one-out takes neither, so the unused one has no effect.
  if (o.cat_leakage) {
    const std::string n = normalize_option_text(*o.cat_leakage);
    if (one_of(n, {"kfold", "k_fold", "crossfit", "cross_fit"}))
      ts.leakage = LeakageScheme::kfold(o.cat_k);
    else if (n == "ordered")
      ts.leakage = LeakageScheme::ordered(o.cat_n_perms);
    else if (one_of(n, {"loo", "leaveoneout", "leave_one_out"}))
      ts.leakage = LeakageScheme::leave_one_out();
    else
      return cfg(str_cat("cat_leakage must be 'kfold', 'ordered', or 'loo', got ", quote_text(n)));
  }
  ts.target = CatTarget::mean();
  if (o.cat_target) {
    const std::string n = normalize_option_text(*o.cat_target);
    if (one_of(n, {"mean", "rate"}))
      ts.target = CatTarget::mean();
    else if (one_of(n, {"log_mean", "logmean", "log"}))
      ts.target = CatTarget::log_mean();
    else
      return cfg(str_cat("cat_target must be 'mean' or 'log_mean', got ", quote_text(n)));
  }
  // (12) the main target-statistic settings
  ts.smooth = o.cat_smooth ? Smooth::fixed(*o.cat_smooth) : Smooth::automatic();
  ts.target_borders = 16;
  ts.one_hot_max_size = o.cat_direct_max_levels;
  ts.min_data_per_group = o.cat_min_data_per_group;
  // Must follow all the assignments above. The channel configs in set_channels() are copied from
  // this checked result.
  if (auto ok = validate_ts_config(ts); !ok) return from_core(std::move(ok).error());
  return {};
}

// The categorical channels and their statistics, derived from the main one.
BuildStep set_channels(const RawOptions& o, PyBooster& b) {
  // (13) channels
  const TsConfig& ts = b.ts;
  // An empty list counts as not given: the channels PyBooster starts with are kept rather than all
  // switched off.
  if (o.cat_channels && !o.cat_channels->empty()) {
    // Flags rather than a list, so the order of the entries and repeats among them make no
    // difference.
    bool mean = false, count = false, class_freq = false;
    for (const std::string& entry : *o.cat_channels) {
      const std::string n = normalize_option_text(entry);
      if (n == "mean")
        mean = true;
      else if (n == "count")
        count = true;
      else if (one_of(n, {"class_freq", "classfreq", "class"}))
        class_freq = true;
      else
        return cfg(str_cat("cat_channels entries must be 'mean', 'count' or 'class_freq', got ", quote_text(n)));
    }
    // The mean channel is dropped only when class_freq is asked for without it. So ['count'] gives
    // mean and count, ['class_freq'] gives class_freq alone, ['class_freq', 'count'] gives those
    // two, and ['mean', 'class_freq'] gives mean and class_freq.
    b.channels = CatChannels{mean || !class_freq, count, class_freq};
  }
  if (b.channels.count) {
    // A copy, so the count channel shares the leakage scheme, smoothing and limits of the main
    // statistic and differs only in its target.
    TsConfig count_ts = ts;
    count_ts.target = CatTarget::count();
    // Checked again because the target has changed since ts passed, and stored only once it holds.
    if (auto ok = validate_ts_config(count_ts); !ok) return from_core(std::move(ok).error());
    b.count_ts = count_ts;
  }
  // An unaltered copy of settings that have already passed, so no second check is needed.
  if (b.channels.class_freq) b.class_freq_ts = ts;
  b.cat_count_min_levels = o.cat_count_min_levels;
  b.cat_class_freq_min_levels = o.cat_class_freq_min_levels;
  return {};
}

// The objective by name; Tweedie checks its power here.
BuildStep set_objective(const RawOptions& o, PyBooster& b) {
  // (14) objective
  if (o.objective) {
    // Uses its own normalizer, not the one for the other options. Without the option the objective
    // PyBooster starts with is kept.
    const std::string n = normalize_objective_name(*o.objective);
    if (one_of(n, {"squared_error", "squarederror", "l2", "regression"}))
      b.objective = LossKind{Loss::SquaredError, std::nullopt};
    else if (one_of(n, {"logistic", "log_loss", "binary_logloss", "classifier"}))
      b.objective = LossKind{Loss::Logistic, std::nullopt};
    else if (n == "poisson")
      b.objective = LossKind{Loss::Poisson, std::nullopt};
    else if (n == "gamma")
      b.objective = LossKind{Loss::Gamma, std::nullopt};
    else if (n == "tweedie") {
      // The power is checked only on this branch, so tweedie_rho is ignored for other objectives;
      // the value the validator returns is the one stored.
      auto rho = validate_tweedie_rho(o.tweedie_rho);
      if (!rho) return from_core(std::move(rho).error());
      b.objective = LossKind{Loss::Tweedie, *rho};
    } else {
      return cfg(str_cat("unknown objective `", n, "`"));
    }
  }
  return {};
}

// The pool widths (zero first, then the ceiling) and the seed.
BuildStep set_run_options(const RawOptions& o, PyBooster& b) {
  // (15) pool widths
  if (o.n_jobs && *o.n_jobs == 0) return cfg("n_jobs must be >= 1 when set");
  // Both zero checks come before both ceilings: with an oversized n_jobs and fit_pool_width=0, the
  // zero is what gets reported.
  if (o.fit_pool_width && *o.fit_pool_width == 0) return cfg("fit_pool_width must be >= 1 when set");
  if (o.n_jobs && *o.n_jobs > parallel::kMaxPoolWidth)
    return from_core(parallel::pool_width_ceiling_error("n_jobs", *o.n_jobs));
  if (o.fit_pool_width && *o.fit_pool_width > parallel::kMaxPoolWidth)
    return from_core(parallel::pool_width_ceiling_error("fit_pool_width", *o.fit_pool_width));
  b.n_jobs = o.n_jobs;
  b.fit_pool_width = o.fit_pool_width;
  b.seed = o.seed;
  return {};
}

// The booster's state, one option group after another; the groups and the
// checks inside them run in a fixed order, so the first error is always the same.
Built<PyBooster> build_state(const RawOptions& o) {
  // Local until every group has passed, so a failure leaves no half-configured object behind.
  PyBooster b;
  if (auto ok = set_ensemble_options(o, b.config.pipeline); !ok) return std::unexpected(std::move(ok).error());
  if (auto ok = set_loop_options(o, b.config); !ok) return std::unexpected(std::move(ok).error());
  if (auto ok = set_tree_options(o, b); !ok) return std::unexpected(std::move(ok).error());
  // Must come before set_channels(), which derives its count and class frequency settings from
  // b.ts.
  if (auto ok = set_target_statistic(o, b.ts); !ok) return std::unexpected(std::move(ok).error());
  if (auto ok = set_channels(o, b); !ok) return std::unexpected(std::move(ok).error());
  if (auto ok = set_objective(o, b); !ok) return std::unexpected(std::move(ok).error());
  if (auto ok = set_run_options(o, b); !ok) return std::unexpected(std::move(ok).error());
  return b;
}

// Runs in three stages: the arguments are bound to slots, each slot is converted to a C++ value,
// and the values are built into a state and checked. The Python object is allocated only at the
// end, so a bad option never creates an instance.
PyObject* booster_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, kParamCount> slots{};
  if (!extract_tuple_dict(kNewDesc, args, kwargs, slots)) return nullptr;
  RawOptions raw;
  if (!convert_all(slots, raw)) return nullptr;
  auto state = build_state(raw);
  if (!state) {
    // An engine error has not touched Python yet and is raised now; without one the exception is
    // already set and nullptr is enough.
    if (state.error().core) return raise_core_error(std::move(*state.error().core));
    return nullptr;
  }
  // Moves the state into the new object. If allocation fails the Ref is empty, and release() then
  // returns nullptr with the allocator's error pending.
  return new_record(type, std::move(*state)).release();
}

// Not const, because booster_type() fills in the docs, and of static storage, because the class
// keeps pointing at these entries. The all-null row ends the table; set_method_doc() stops on it
// as the interpreter does.
PyMethodDef booster_methods[] = {
    fastcall_method<booster_fit>("fit", nullptr),
    fastcall_method<booster_fit_multiclass>("fit_multiclass", nullptr),
    fastcall_method<booster_fit_multiclass_pruned>("fit_multiclass_pruned", nullptr),
    fastcall_method<booster_fit_prune_folds>("fit_prune_folds", nullptr),
    fastcall_method<booster_fit_prune_selection>("fit_prune_selection", nullptr),
    {nullptr, nullptr, 0, nullptr},
};

ObjectCell booster_cell;

// By name, so the table's order can change without moving a doc.
void set_method_doc(const char* name, const char* doc) {
  // A name that is not in the table changes nothing and reports nothing, so a renamed method must
  // be renamed in booster_type() too.
  for (PyMethodDef* m = booster_methods; m->ml_name != nullptr; ++m)
    if (std::string_view(m->ml_name) == name) m->ml_doc = doc;
}

}  // namespace

// Does not check the type: self must be a _Booster instance, or unrelated memory is read as the
// record. The reference is good only while self is alive.
const PyBooster& booster_state(PyObject* self) { return record_of<PyBooster>(self); }

// Returns a borrowed reference, or nullptr with an error set if the class could not be made.
// Repeated calls write the same doc pointers again and get the same class back from the cell.
PyObject* booster_type() {
  // The docs live in other translation units: set them at first use.
  booster_methods[0].ml_doc = booster_fit_doc;
  booster_methods[1].ml_doc = booster_fit_multiclass_doc;
  set_method_doc("fit_multiclass_pruned", booster_fit_multiclass_pruned_doc);
  set_method_doc("fit_prune_folds", booster_fit_prune_folds_doc);
  set_method_doc("fit_prune_selection", booster_fit_prune_selection_doc);
  // Static, so the lambda below can use it without a capture. The size covers the object header
  // and the PyBooster record, and dealloc_record must be given the same record type, since it
  // destroys it.
  static const TypeDesc desc{"_Booster",
                kBoosterDoc,
                static_cast<int>(sizeof(PyRecord<PyBooster>)),
                &new_entry<booster_new>,
                &dealloc_record<PyBooster>,
                booster_methods,
                nullptr};
  // release() gives up the Ref's ownership so that the cell receives the new reference it expects.
  return booster_cell.get_or_create([] { return make_type(desc).release(); });
}

int add_booster(PyObject* module) {
  PyObject* type = booster_type();
  if (type == nullptr) return -1;
  // The class belongs to the cell, so a reference is added for add_attribute() to own and drop.
  return add_attribute(module, "_Booster", Ref::borrow(type));
}

}  // namespace vostrel::py
