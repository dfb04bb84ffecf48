/*
 * Fits a multiclass model, either as one softmax booster or as a soup of bagged ones, and can
 * correct the soup from out-of-bag scores. fit_multiclass_model wraps fit_multiclass_bags, which
 * runs the bags, merges them class by class and then hands the merged models to
 * multiclass_oob_cell_refit. The refit averages each row's out-of-bag scores, solves every class
 * against the softmax of those means, installs the correction tables and scales them all by one
 * factor chosen on guard rows. The bags must outlive the refit, which reads their score columns
 * through pointers.
 */
#include "engine/boost/multiclass/mc_fit.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <string_view>
#include <utility>

#include "engine/boost/ensemble/bag_draws.hpp"
#include "engine/boost/fit_checks.hpp"
#include "engine/boost/multiclass/mc_bags.hpp"
#include "engine/boost/multiclass/softmax_loss.hpp"
#include "engine/boost/round/fit_profile.hpp"
#include "engine/boost/ensemble/soup.hpp"
#include "explain/bank_scoring.hpp"
#include "error/format.hpp"
#include "parallel/parallel.hpp"
#include "scoring/multiclass.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

// Bounds how many class solves run at once, since each holds gradient, target and weight arrays of
// its own. Twenty classes run as waves of 8, 8 and 4.
constexpr std::uint32_t kClassWave = 8;
// The shrink factors the guard may choose, from 0, which drops the corrections, to 1, which keeps
// them whole. Each value is exact in binary, so comparing one as a double with the picked factor
// involves no rounding.
constexpr float kLadder[] = {0.0f, 0.0625f, 0.125f, 0.25f, 0.375f, 0.5f, 0.75f, 1.0f};

// Takes the softmax gradient and hessian of one class at the out-of-bag means, turns them into a
// Newton target and weight per row, and fits correction tables to that. It reads the shared state
// without changing it, which lets the classes of a wave run side by side.
Result<ClassRefit> solve_one_class(std::uint32_t c, std::span<const Model> classes, const MultiClassRefitState& st) {
  if (c >= classes.size()) return fail(internal_error("multiclass cell refit class escaped the soup"));
  const Model& model = classes[c];
  GradHess gh;
  VOSTREL_CHECK(softmax_grad_hess(st.probs, st.class_index, st.weight, c, st.n_classes, gh));
  std::vector<double> target, weight;
  VOSTREL_CHECK(newton_response(gh, st.role, target, weight));
  const std::vector<std::vector<std::uint32_t>> supports = VOSTREL_TRY(refittable_supports(model));
  ClassRefit out;
  out.class_index = c;
  out.n_supports = supports.size();
  out.n_blocked = VOSTREL_TRY(blocked_axis_sets(model, out.n_supports));
  // With nothing to refit the solve is skipped. The counts are filled in before this return, so
  // the report still includes the axis sets blocked in this class.
  if (supports.empty()) return out;
  CorrectionBank bank = VOSTREL_TRY(cell_refit(model, st.design->columns, target, weight, supports, st.spec));
  out.tables = std::move(bank.tables);
  return out;
}

}  // namespace

// The result points into `bags`, so these must not be moved, resized or destroyed while it is in
// use.
Result<std::vector<const OobColumns*>> collect_oob_columns(std::span<const MultiClassBagOutput> bags) {
  std::vector<const OobColumns*> out;
  VOSTREL_CHECK(try_reserve(out, bags.size(), "out-of-bag column"));
  for (const MultiClassBagOutput& b : bags) {
    if (!b.oob_columns.has_value()) {
      return fail(internal_error("multiclass cell refit asked for out-of-bag columns that were not collected"));
    }
    out.push_back(&*b.oob_columns);
  }
  return out;
}

Result<std::vector<ClassRefit>> multiclass_cell_refit_soup(std::span<const std::uint32_t> wave,
                                                           std::span<const Model> classes,
                                                           const MultiClassRefitState& state) {
  try {
    return parallel::collect(wave.size(), [&](std::size_t i) { return solve_one_class(wave[i], classes, state); });
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed("multiclass cell refit"));
  }
}

namespace {

// Each row's out-of-bag mean raw score per class (the class's initial score
// where every bag drew the row) and the number of bags that left it out.
struct OobMeans {
  std::vector<std::uint32_t> count;
  std::vector<std::vector<float>> mean;
};

// The out-of-bag accumulation over the bags that did not draw each row; the
// sums are float64 in bag order, then divided once.
Result<OobMeans> oob_means(const std::vector<Model>& classes, const MultiClassRefitInputs& in, std::size_t n_rows,
                           std::size_t sums_len) {
  const std::uint32_t k = in.n_classes;
  OobMeans out;
  std::vector<std::uint32_t>& count = out.count;
  // Flat and ordered by class: class c and row r sit at c * n_rows + r, so with 100 rows class 2,
  // row 5 is entry 205.
  std::vector<double> sums;
  VOSTREL_CHECK(try_resize(count, n_rows, "cell_refit out-of-bag count", 0u));
  VOSTREL_CHECK(try_resize(sums, sums_len, "cell_refit out-of-bag sum", 0.0));
  for (std::size_t b = 0; b < in.memberships.size(); ++b) {
    if (b >= in.oob_columns.size() || in.oob_columns[b] == nullptr)
      return fail(internal_error("multiclass cell refit: bag has no out-of-bag columns"));
    const std::vector<std::uint8_t>& member = in.memberships[b];
    const OobColumns& cols = *in.oob_columns[b];
    for (std::size_t r = 0; r < n_rows; ++r) {
      // A row past the end of the membership is treated as drawn, so it adds neither to the count
      // nor to the sums.
      if (r >= member.size() || member[r] == 1) continue;
      // Counted once per bag, outside the class loop, because one bag leaves out the same rows for
      // every class.
      ++count[r];
      for (std::uint32_t c = 0; c < k; ++c) {
        if (c >= cols.size()) return fail(internal_error("multiclass cell refit: bag out-of-bag column class escaped"));
        if (cols[c].size() <= r)
          return fail(internal_error("multiclass cell refit: out-of-bag column shorter than n_rows"));
        sums[std::size_t{c} * n_rows + r] += static_cast<double>(cols[c][r]);
      }
    }
  }
  VOSTREL_CHECK(try_reserve(out.mean, k, "cell_refit out-of-bag mean"));
  for (std::uint32_t c = 0; c < k; ++c) {
    std::vector<float> col;
    VOSTREL_CHECK(try_resize(col, n_rows, "cell_refit out-of-bag mean", 0.0f));
    for (std::size_t r = 0; r < n_rows; ++r) {
      // A row left out by two bags that score it 0.2 and 0.6 gets 0.8 / 2 = 0.4. A row drawn by
      // every bag has a count of 0, and the test keeps it from dividing by zero.
      col[r] = count[r] > 0 ? static_cast<float>(sums[std::size_t{c} * n_rows + r] / static_cast<double>(count[r]))
                            : classes[c].f0;
    }
    out.mean.push_back(std::move(col));
  }
  return out;
}

// What every class's solve reads besides the means: the row weights, the
// softmax of the means and each row's out-of-bag role.
struct RefitRows {
  std::vector<float> weight;
  std::vector<float> probs;
  std::vector<OobRole> role;
};

Result<RefitRows> refit_rows(const MultiClassRefitInputs& in, const OobMeans& oob, std::size_t n_rows) {
  RefitRows out;
  // Given weights are copied and missing ones become 1, so the solves and the guard read one array
  // in either case.
  if (in.weight.has_value()) {
    VOSTREL_CHECK(try_reserve(out.weight, in.weight->size(), "cell_refit weight"));
    out.weight.assign(in.weight->begin(), in.weight->end());
  } else {
    VOSTREL_CHECK(try_resize(out.weight, n_rows, "cell_refit weight", 1.0f));
  }
  VOSTREL_CHECK(multiclass_softmax(oob.mean, in.n_classes, n_rows, out.probs));
  VOSTREL_CHECK(try_resize(out.role, n_rows, "cell_refit row role", OobRole::Outside));
  // The role depends on the row's count, its number and the bag groups but not on a class, so one
  // split into roles serves all the class solves and the joint guard.
  for (std::size_t r = 0; r < n_rows; ++r) out.role[r] = oob_role(oob.count[r], r, in.bag_groups);
  return out;
}

// The class solves in waves of kClassWave on the pool, their counts summed into
// the report; one slot of correction tables per class, in class order.
Result<std::vector<std::optional<std::vector<CorrectionTable>>>> solve_in_waves(std::span<const Model> classes,
                                                                                const MultiClassRefitState& state,
                                                                                CellRefitReport& report) {
  const std::uint32_t k = state.n_classes;
  // Sized for all classes at the start and filled by class_index, so the placement does not depend
  // on the order in which a wave returns its results.
  std::vector<std::optional<std::vector<CorrectionTable>>> slots(k);
  std::vector<std::uint32_t> wave;
  for (std::uint32_t lo = 0; lo < k; lo += kClassWave) {
    // The last wave is cut to the classes that remain: with 10 classes and lo at 8, hi is 8 +
    // min(8, 2) = 10.
    const std::uint32_t hi = std::min(k, lo + std::min(kClassWave, k - lo));
    wave.clear();
    for (std::uint32_t c = lo; c < hi; ++c) wave.push_back(c);
    std::vector<ClassRefit> solved = VOSTREL_TRY(multiclass_cell_refit_soup(wave, classes, state));
    for (ClassRefit& s : solved) {
      report.n_supports += s.n_supports;
      report.n_blocked += s.n_blocked;
      slots[s.class_index] = std::move(s.tables);
    }
  }
  return slots;
}

// The guard's shrink of the installed corrections: each guard row's
// corrections once per class, then the ladder's candidates only recombine them
// with the out-of-bag means. 1 (kept whole) without guard rows of positive weight.
struct GuardShrink {
  double lambda = 1.0;
  std::size_t n_guard = 0;
};

// The corrections must already be installed in `classes`, as they are read from there. All classes
// share one factor because a softmax probability depends on every class's score, so the effect of
// shrinking one class cannot be judged apart from the others.
Result<GuardShrink> guard_shrink(const std::vector<Model>& classes, const MultiClassRefitInputs& in,
                                 const OobMeans& oob, const RefitRows& rows) {
  const std::uint32_t k = in.n_classes;
  const BinnedMatrix& design = *in.design;
  const std::size_t n_rows = design.n_rows;
  const std::vector<OobRole>& role = rows.role;
  const std::vector<float>& weight = rows.weight;
  std::vector<std::uint64_t> guard;
  VOSTREL_CHECK(try_reserve(guard, static_cast<std::size_t>(std::count(role.begin(), role.end(), OobRole::Guard)),
                            "cell_refit guard"));
  for (std::size_t r = 0; r < n_rows; ++r)
    if (role[r] == OobRole::Guard) guard.push_back(r);
  const std::size_t n_guard = guard.size();
  GuardShrink out;
  out.n_guard = n_guard;
  if (n_guard == 0) return out;
  // These are indexed by class and then by position in `guard`, not by fit row. A class without a
  // correction bank keeps zeros in `corr`, so its candidate scores equal the out-of-bag means at
  // every step.
  std::vector<std::vector<float>> corr(k), base(k), cand(k);
  for (std::uint32_t c = 0; c < k; ++c) {
    VOSTREL_CHECK(try_resize(corr[c], n_guard, "cell_refit guard", 0.0f));
    VOSTREL_CHECK(try_resize(base[c], n_guard, "cell_refit guard", 0.0f));
    VOSTREL_CHECK(try_resize(cand[c], n_guard, "cell_refit guard", 0.0f));
  }
  // The design stores codes by axis while a correction is looked up by row, so this buffer gathers
  // one guard row's codes and is reused for the next.
  std::vector<std::uint8_t> bins(design.columns.size(), 0);
  for (std::size_t j = 0; j < n_guard; ++j) {
    for (std::size_t a = 0; a < bins.size(); ++a) bins[a] = design.columns[a][guard[j]];
    for (std::uint32_t c = 0; c < k; ++c) {
      if (classes[c].correction.has_value())
        corr[c][j] = static_cast<float>(VOSTREL_TRY(correction_for_row(*classes[c].correction, bins)));
    }
  }
  std::vector<std::uint32_t> g_class;
  std::vector<float> g_w;
  // Holds 0 to n_guard - 1, because the labels, weights and candidate scores passed with it are
  // already packed down to the guard rows.
  std::vector<std::uint64_t> eval;
  VOSTREL_CHECK(try_reserve(g_class, n_guard, "cell_refit guard"));
  VOSTREL_CHECK(try_reserve(g_w, n_guard, "cell_refit guard"));
  VOSTREL_CHECK(try_reserve(eval, n_guard, "cell_refit guard"));
  double guard_weight = 0.0;
  for (std::size_t j = 0; j < n_guard; ++j) {
    const std::uint64_t r = guard[j];
    // Labels and weights come from the caller with lengths of their own, so each guard row is
    // checked against both before it is used as an index.
    if (r >= in.class_index.size() || r >= weight.size())
      return fail(internal_error("multiclass cell refit guard row escaped labels"));
    g_class.push_back(in.class_index[r]);
    g_w.push_back(weight[r]);
    eval.push_back(j);
    guard_weight += static_cast<double>(weight[r]);
    for (std::uint32_t c = 0; c < k; ++c) base[c][j] = oob.mean[c][r];
  }
  // A guard set without positive weight cannot judge the shrink: like no
  // guard rows, the corrections are kept whole.
  if (guard_weight > 0.0) {
    std::vector<double> scratch;
    // Each step scores base + t * corr over all guard rows and classes. With a mean of 0.4 and a
    // correction of -0.2, t = 0.25 gives 0.35, and t = 0 gives back the uncorrected mean. The
    // correction lookups were done once above, so a further step on the ladder costs only this
    // arithmetic and the deviance.
    const float picked = VOSTREL_TRY(pick_shrink(std::span<const float>(kLadder), [&](float t) -> Result<double> {
      for (std::uint32_t c = 0; c < k; ++c)
        for (std::size_t j = 0; j < n_guard; ++j) cand[c][j] = corr[c][j] * t + base[c][j];
      return multiclass_deviance(cand, g_class, g_w, eval, scratch);
    }));
    out.lambda = static_cast<double>(picked);
  }
  return out;
}

}  // namespace

// Changes `classes` in place. An error after the tables are installed can leave them unshrunk, so
// a caller has to discard the models on failure, as fit_multiclass_bags does by returning the
// error without its result.
Result<CellRefitReport> multiclass_oob_cell_refit(std::vector<Model>& classes, const MultiClassRefitInputs& in) {
  const std::uint32_t k = in.n_classes;
  if (classes.size() != k) {
    return fail(internal_error(
        str_cat("multiclass cell refit got ", classes.size(), " class models for ", k, " classes")));
  }
  if (in.design == nullptr) return fail(internal_error("multiclass cell refit needs the fit's design"));
  const BinnedMatrix& design = *in.design;
  const std::size_t n_rows = design.n_rows;
  // Must pass before the guard indexes the design's columns directly by row.
  VOSTREL_CHECK(check_matrix_layout(design));
  std::size_t sums_len = 0;
  // Once this product fits, every c * n_rows + r offset into the sums fits as well.
  if (__builtin_mul_overflow(std::size_t{k}, n_rows, &sums_len))
    return fail(internal_error("multiclass cell refit class-row count overflowed"));

  // Out-of-bag means, then what the solves read.
  const OobMeans oob = VOSTREL_TRY(oob_means(classes, in, n_rows, sums_len));
  const RefitRows rows = VOSTREL_TRY(refit_rows(in, oob, n_rows));

  // Every class's solve; nothing changes when no class has a correction.
  const bool profiling = std::getenv("VOSTREL_PROFILE") != nullptr;
  const auto solve_t0 = std::chrono::steady_clock::now();
  // Views `rows`, the class labels and the design without owning them, so all of these have to
  // stay alive until the last wave is done.
  const MultiClassRefitState state{&design, rows.probs, in.class_index, rows.weight, rows.role, k,
                                   oob_refit_spec(in.setting)};
  CellRefitReport report;
  std::vector<std::optional<std::vector<CorrectionTable>>> slots = VOSTREL_TRY(solve_in_waves(classes, state, report));
  const double solve_secs = seconds_since(solve_t0);
  // The report returned here still carries the support and blocked counts summed over the waves.
  if (std::none_of(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); })) return report;
  for (std::uint32_t c = 0; c < k; ++c) {
    // A class that got no tables loses any correction it held before, so the guard and the shrink
    // below act only on corrections solved in this call.
    if (slots[c].has_value()) {
      classes[c].correction = CorrectionBank{std::move(*slots[c])};
    } else {
      classes[c].correction.reset();
    }
  }

  // Guard: one shrink for every class's corrections.
  const auto guard_t0 = std::chrono::steady_clock::now();
  const GuardShrink shrink = VOSTREL_TRY(guard_shrink(classes, in, oob, rows));
  const double lambda = shrink.lambda;
  const std::size_t n_guard = shrink.n_guard;
  report.lambda = lambda;
  // Counts the steps above the chosen one. A lambda of 0.25 rejects 0.375, 0.5, 0.75 and 1, so 4
  // steps, and a lambda of 1 rejects none.
  for (const float t : kLadder) report.n_rejected += static_cast<double>(t) > lambda ? 1 : 0;
  report.guard_rows = n_guard;
  // The same factor goes to every class, matching the joint scores on which the guard picked it.
  for (Model& m : classes) shrink_correction(m.correction, lambda);
  const double guard_secs = seconds_since(guard_t0);
  if (profiling) {
    std::fprintf(stderr,
                 "[mc cell_refit] %u class solves %.2fs | supports %llu corrected, %llu blocked by P1 channels | joint "
                 "backtrack (lambda=%s, %llu steps rejected, %llu guard rows) %.2fs\n",
                 k, solve_secs, static_cast<unsigned long long>(report.n_supports),
                 static_cast<unsigned long long>(report.n_blocked), fmt_float(lambda).c_str(),
                 static_cast<unsigned long long>(report.n_rejected), static_cast<unsigned long long>(n_guard),
                 guard_secs);
  }
  // Validation waits until the shrink is done, so it sees the tables in their final form.
  for (const Model& m : classes) VOSTREL_CHECK(validate(m));
  return report;
}
// Checks the inputs, then follows the ensemble mode: Off and a single bag go straight to the
// booster, greedy selection is refused, and two or more bags go through the loop, the soup per
// class and the optional refit.
Result<MultiClassFit> fit_multiclass_bags(const BoostConfig& config, const BinnedMatrix& design,
                                          std::span<const float> y, std::uint64_t n_classes_in,
                                          std::span<const std::string> class_labels, const FitInputs& inputs,
                                          std::span<const CatEncoder> cat_encoders) {
  VOSTREL_CHECK(validate_fit_inputs(config, design, y.size(), inputs));
  VOSTREL_CHECK(check_unique_class_labels(class_labels));
  // The count arrives as 64 bits and has to be bounded before it is narrowed below. A label list
  // of a different length is reported first, as the more specific fault.
  if (n_classes_in > std::numeric_limits<std::uint32_t>::max()) {
    if (class_labels.size() != n_classes_in) {
      return fail(CoreError::shape_mismatch(
          str_cat("class_labels len ", class_labels.size(), " != n_classes ", n_classes_in)));
    }
    return fail(CoreError::invalid_input("more than u32::MAX classes is out of scope for v1"));
  }
  const auto n_classes = static_cast<std::uint32_t>(n_classes_in);
  const EnsembleMode& e = config.pipeline.ensemble;
  switch (e.tag) {
    case EnsembleMode::Tag::Off:
      return boost_rounds_multiclass(config, design, y, n_classes, class_labels, inputs, cat_encoders);
    case EnsembleMode::Tag::GreedySelect:
      return fail(CoreError::invalid_config(
          "greedy-select ensembles are single-output-only; multiclass (K>=3) supports Off or OuterBag"));
    case EnsembleMode::Tag::OuterBag:
      break;
  }
  // Bags train with the ensemble switched off, so that each member is a plain booster. The
  // original configuration is still passed along beside this copy.
  BoostConfig per_bag = config;
  per_bag.pipeline.ensemble = EnsembleMode::off();
  const OuterBag& ob = e.outer_bag;
  // Has to come before the one-bag return, which would otherwise leave the requested refit undone
  // without a word. A bag count of 0 with a refit also gets this message.
  if (ob.n_bags < 2 && ob.cell_refit.has_value()) {
    return fail(CoreError::invalid_config("OuterBag cell_refit requires n_bags >= 2 (needs an OOB residual)"));
  }
  if (ob.n_bags == 0) return fail(CoreError::invalid_config("multiclass outer bag requires n_bags >= 1"));
  // A single bag trains on all rows with no draw, so bag_subsample plays no part here.
  if (ob.n_bags == 1) return boost_rounds_multiclass(per_bag, design, y, n_classes, class_labels, inputs, cat_encoders);
  // Checks every bag would fail the same way, before any bag copies data.
  if (n_classes < 2) return fail(CoreError::invalid_input(str_cat("multiclass requires >= 2 classes, got ", n_classes)));
  if (class_labels.size() != n_classes) {
    return fail(CoreError::shape_mismatch(
        str_cat("class_labels len ", class_labels.size(), " != n_classes ", n_classes)));
  }

  const std::uint64_t n_rows = y.size();
  // The bag strata and later the refit both view this array, so it must live until the function
  // returns.
  const std::vector<std::uint32_t> class_index = VOSTREL_TRY(multiclass_class_indices(y, n_classes));
  MultiClassBagInputs in;
  in.bag.config = &config;
  in.bag.base = &per_bag;
  in.bag.design = &design;
  in.bag.y = y;
  in.bag.inputs = &inputs;
  in.bag.cat_encoders = cat_encoders;
  in.bag.n_rows = n_rows;
  in.bag.bag_rows = bag_row_target(ob.bag_subsample, n_rows);
  in.bag.strata = std::span<const std::uint32_t>(class_index);
  // A subsample of 0.8 turns this on and 1.0 leaves it off.
  in.bag.subagging = ob.bag_subsample < 1.0f;
  in.bag.cell_refit = ob.cell_refit.has_value();
  // Equal shares that add up to 1, apart from rounding: four bags weigh 0.25 each.
  in.bag.member_weight = 1.0 / static_cast<double>(ob.n_bags);
  in.bag.n_bags = ob.n_bags;
  in.n_classes = n_classes;
  in.class_labels = class_labels;
  std::vector<MultiClassBagOutput> bags = VOSTREL_TRY(multiclass_bag_loop(in, ob.n_bags));

  MultiClassFit out;
  try {
    out.model.classes.reserve(n_classes);
    out.class_fit_reports.reserve(n_classes);
    out.class_bag_spans.reserve(n_classes);
    out.class_bag_intercepts.reserve(n_classes);
    for (std::uint32_t c = 0; c < n_classes; ++c) {
      const std::vector<std::pair<FittedModel, double>> members =
          VOSTREL_TRY(class_soup_members(bags, c, in.bag.member_weight));
      std::vector<SoupMember> view;
      view.reserve(members.size());
      // The view points into `members`, which is const and stays in place until model_soup has
      // returned.
      for (const auto& [fitted, weight] : members) view.push_back(SoupMember{weight, &fitted});
      FittedModel soup = VOSTREL_TRY(model_soup(view));
      out.model.classes.push_back(std::move(soup.model));
      out.class_fit_reports.push_back(std::move(soup.fit_reports));
      out.class_bag_spans.push_back(std::move(soup.bag_partition));
      out.class_bag_intercepts.push_back(std::move(soup.bag_intercepts));
    }
    out.bag_membership.reserve(bags.size());
    // Moving the bytes out leaves each bag's score columns where they are. The refit below takes
    // its memberships from `out` and its columns from `bags`, so both must be kept until it has
    // finished.
    for (MultiClassBagOutput& b : bags) out.bag_membership.push_back(std::move(b.membership));
    out.model.class_labels.assign(class_labels.begin(), class_labels.end());
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed("multiclass soup"));
  }
  if (ob.cell_refit.has_value()) {
    const std::vector<const OobColumns*> columns = VOSTREL_TRY(collect_oob_columns(bags));
    MultiClassRefitInputs refit;
    refit.design = &design;
    refit.class_index = class_index;
    refit.weight = inputs.weight;
    refit.bag_groups = inputs.bag_groups;
    refit.n_classes = n_classes;
    refit.memberships = out.bag_membership;
    refit.oob_columns = columns;
    refit.setting = *ob.cell_refit;
    out.cell_refit_report = VOSTREL_TRY(multiclass_oob_cell_refit(out.model.classes, refit));
  }
  // Computed after the refit, because the refit can add corrections to the class models and the
  // version has to suit the model as it finally stands.
  out.model.schema_version = required_schema_version(out.model);
  VOSTREL_CHECK(validate(out.model));
  return out;
}

// Takes the encoders by value, so this call owns them and they are gone when it returns. They are
// needed until the categorical bins have been made, after the fit itself.
Result<MultiClassFit> fit_multiclass_model(const BoostConfig& config, const BinnedMatrix& design,
                                           std::span<const float> y, std::uint64_t n_classes,
                                           std::span<const std::string> class_labels, const FitInputs& inputs,
                                           std::vector<CatEncoder> cat_encoders) {
  MultiClassFit fit = VOSTREL_TRY(fit_multiclass_bags(config, design, y, n_classes, class_labels, inputs, cat_encoders));
  VOSTREL_CHECK(validate(fit.model));
  // All classes share one design, so the bins are made once and then copied for each class model.
  const std::vector<FitCategoricalBins> bins = VOSTREL_TRY(attach_fit_categorical_bins(design, cat_encoders));
  try {
    fit.class_fit_categorical_bins.assign(fit.model.classes.size(), bins);
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed("fit categorical bins"));
  }
  return fit;
}

}  // namespace vostrel
