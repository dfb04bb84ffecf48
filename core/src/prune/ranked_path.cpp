/*
 * Decides how many tables of a multiclass model to keep by measuring deviance on out-of-bag rows
 * along one ranking of supports. The ranking goes from high to low variance but holds back
 * supports of three or more features until their direct subsets are in. This gives an admission
 * list and a set of prefix lengths to try. The tables between two neighbouring lengths form a
 * group that is scored once per class and added to running scores, so no step rescores earlier
 * tables. choose_path_step then picks a prefix from the deviances. An empty optional means the
 * path could not be judged, which is not an error.
 */
#include "prune/ranked_path.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "engine/boost/multiclass/softmax_loss.hpp"
#include "error/format.hpp"
#include "parallel/parallel.hpp"
#include "prune/reanchor.hpp"
#include "util/alloc.hpp"
#include "util/float_key.hpp"

namespace vostrel {

namespace {

// Candidates in rank order: total-order key of the variance descending, so a
// NaN has a place of its own, then support ascending.
std::vector<SupportVariance> ranked_candidates(std::span<const SupportVariance> supports, bool prune_main_effects) {
  std::vector<SupportVariance> out;
  for (const SupportVariance& s : supports)
    if (s.first.size() >= 2 || (prune_main_effects && s.first.size() == 1)) out.push_back(s);
  // Breaking ties by support makes the ranking independent of the input order.
  std::stable_sort(out.begin(), out.end(), [](const SupportVariance& a, const SupportVariance& b) {
    const std::uint64_t ka = total_key(a.second);
    const std::uint64_t kb = total_key(b.second);
    if (ka != kb) return ka > kb;
    return a.first < b.first;
  });
  // Removes repeats that are adjacent after sorting. The same support with two different variances
  // can survive this, and ranked_path_admissions then discards the later one as already admitted.
  std::vector<SupportVariance> unique;
  for (SupportVariance& s : out)
    if (unique.empty() || unique.back().first != s.first) unique.push_back(std::move(s));
  return unique;
}

// Looks one order down only: {0, 1, 2} asks for {0, 1}, {0, 2} and {1, 2}.
bool subsets_admitted(const FeatureSet& u, const std::set<FeatureSet>& admitted) {
  for (std::size_t drop = 0; drop < u.size(); ++drop) {
    FeatureSet sub;
    for (std::size_t i = 0; i < u.size(); ++i)
      if (i != drop) sub.push_back(u[i]);
    if (!admitted.contains(sub)) return false;
  }
  return true;
}

std::uint32_t saturate_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::vector<std::uint64_t> ranked_path_sizes(std::uint64_t n, std::uint64_t path_steps) {
  std::vector<std::uint64_t> sizes{0};
  if (n == 0) return sizes;
  // At least two steps, so that span is 1 or more and the exponent below never divides by zero.
  const std::uint64_t s = std::max<std::uint64_t>(path_steps, 2);
  const double span = static_cast<double>(s - 1);
  const double n1 = static_cast<double>(n) + 1.0;
  // Past this many steps consecutive terms differ by less than one all the
  // way to n, so rounding reaches every size: a caller's huge step count
  // must not become a huge loop.
  if (span > 2.0 * n1 * std::log(n1)) {
    // For n = 10 the bound is about 52.8, so 54 or more steps return 0 to 10 directly.
    sizes.resize(n + 1);
    for (std::uint64_t i = 0; i <= n; ++i) sizes[i] = i;
    return sizes;
  }
  const double ln_n = std::log(static_cast<double>(n));
  // Added explicitly so the full length is present even if exp and log round the last term below
  // n.
  sizes.push_back(n);
  for (std::uint64_t i = 0; i < s; ++i) {
    // Sizes grow geometrically from 1 to n, dense at the small end. For n = 10 and 5 steps the
    // terms 1, 1.78, 3.16, 5.62 and 10 round to 1, 2, 3, 6 and 10, which with the leading 0 gives
    // {0, 1, 2, 3, 6, 10}.
    const double term = std::round(std::exp(static_cast<double>(i) * ln_n / span));
    // The clamp keeps a term that rounds above n from pointing past the end of the admission list.
    sizes.push_back(term >= static_cast<double>(n) ? n : static_cast<std::uint64_t>(term));
  }
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  return sizes;
}

RankedAdmissions ranked_path_admissions(std::span<const SupportVariance> supports, std::uint64_t path_steps,
                                        bool prune_main_effects) {
  std::set<FeatureSet> main_effects;
  for (const SupportVariance& s : supports)
    if (s.first.size() == 1) main_effects.insert(s.first);
  RankedAdmissions out;
  std::set<FeatureSet> admitted;
  // Main effects that may not be dropped go in the base, outside the ranking, so even the prefix
  // of length 0 contains them.
  if (!prune_main_effects) {
    out.base.assign(main_effects.begin(), main_effects.end());
    admitted = main_effects;
  }
  auto admit = [&](const FeatureSet& u) {
    admitted.insert(u);
    out.admissions.push_back(u);
  };
  // Supports ranked high enough but still waiting for a subset. Whatever is still here after the
  // last candidate is never admitted and appears in no prefix.
  std::vector<FeatureSet> pending;
  for (const SupportVariance& candidate : ranked_candidates(supports, prune_main_effects)) {
    pending.push_back(candidate.first);
    // Whole passes over the pending list until one admits nothing.
    for (bool admitted_any = true; admitted_any;) {
      admitted_any = false;
      for (std::size_t i = 0; i < pending.size();) {
        // A copy, because the erase below would invalidate a reference into the list.
        const FeatureSet u = pending[i];
        // Happens when a main effect was pulled in by an earlier interaction, or when a support is
        // listed twice.
        if (admitted.contains(u)) {
          pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        // Pairs are not held back. A waiting support is tried again after each admission: a late
        // {1, 2} can release {0, 1, 2}, which may in turn release a support of order four earlier
        // in the list, hence the repeated passes.
        if (u.size() >= 3 && !subsets_admitted(u, admitted)) {
          ++i;
          continue;
        }
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        if (prune_main_effects && u.size() >= 2) {
          // The interaction's own main effects go in just ahead of it, so a prefix that includes
          // the interaction also includes them. They count towards the path length.
          for (const FeatureId id : u) {
            const FeatureSet one{id};
            if (main_effects.contains(one) && !admitted.contains(one)) admit(one);
          }
        }
        admit(u);
        admitted_any = true;
      }
    }
  }
  out.sizes = ranked_path_sizes(out.admissions.size(), path_steps);
  return out;
}

Result<MultiClassOobEvidence> multiclass_oob_jury(const MultiClassModel& model,
                                                  std::span<const OuterBagState* const> class_bags,
                                                  const BinnedMatrix& design, const RefMeasure& measure,
                                                  std::optional<std::span<const float>> row_mass,
                                                  std::span<const KeepSet> groups, bool with_full,
                                                  std::span<const std::vector<FitCategoricalBins>> class_fit_bins) {
  const std::size_t k = model.classes.size();
  if (k == 0) return fail(CoreError::invalid_input("multiclass out-of-bag evidence needs at least one class"));
  MultiClassOobEvidence out;
  out.classes = VOSTREL_TRY(parallel::collect(k, [&](std::size_t c) {
    // A class without bag records is passed on as a null pointer, so class_bags may be shorter
    // than the class list.
    const OuterBagState* bags = c < class_bags.size() ? class_bags[c] : nullptr;
    const BagQuery query{model.classes[c], bags, design, measure, row_mass};
    std::optional<std::span<const FitCategoricalBins>> fit_bins;
    if (c < class_fit_bins.size()) fit_bins = std::span<const FitCategoricalBins>(class_fit_bins[c]);
    return bag_oob_group_raw(query, fit_bins, groups, with_full);
  }));
  if (out.classes.empty()) return fail(internal_error("multiclass out-of-bag evidence lost its first class"));
  // The callers divide each class's sums by one shared count per row, which is only right if all
  // classes have the same counts.
  for (std::size_t c = 1; c < out.classes.size(); ++c)
    if (out.classes[c].counts != out.classes[0].counts)
      return fail(internal_error(str_cat("multiclass out-of-bag jury for class ", c,
                                         " disagrees with class 0: the K classes of a bag share one row draw, so "
                                         "their membership must match")));
  VOSTREL_CHECK(try_reserve(out.counts, out.classes[0].counts.size(), "out-of-bag count"));
  out.counts = out.classes[0].counts;
  return out;
}

// Returns an index into v, where v[0] is the smallest model. With fraction >= 1, or no improvement
// over v[0], it is the first minimum. Otherwise it is the larger of two steps: the first to reach
// the wanted share of the total drop, and the first within the relative tolerance of the minimum.
std::size_t choose_path_step(std::span<const double> v, double fraction, double tolerance) {
  if (v.empty()) return 0;
  std::size_t best = 0;
  for (std::size_t i = 1; i < v.size(); ++i)
    if (v[i] < v[best]) best = i;  // a NaN never replaces
  const double drop = v[0] - v[best];
  if (!(fraction < 1.0 && drop > 0.0)) return best;
  std::size_t m = best;
  // For v = {1.0, 0.6, 0.52, 0.5} and fraction 0.9 the drop is 0.5 and the bar 0.45. Step 1 gains
  // 0.4 and fails, step 2 gains 0.48, so m = 2.
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[0] - v[i] >= fraction * drop) {
      m = i;
      break;
    }
  std::size_t x = best;
  // In the same example a tolerance of 0.05 allows 0.525, so x = 2 and step 2 is returned; 0.01
  // allows 0.505, so x = 3 and the full path wins.
  const double within = (1.0 + tolerance) * v[best];
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i] <= within) {
      x = i;
      break;
    }
  return std::max(m, x);
}

Result<std::optional<RankedPath>> multiclass_ranked_path(const MultiClassModel& model,
                                                         std::span<const OuterBagState* const> class_bags,
                                                         const BinnedMatrix& design,
                                                         std::span<const std::uint32_t> labels,
                                                         std::span<const float> weights, const RefMeasure& measure,
                                                         std::span<const SupportVariance> supports,
                                                         const RankedPathOptions& options,
                                                         std::span<const std::vector<FitCategoricalBins>> class_fit_bins) {
  const std::size_t k = model.classes.size();
  // Without bag membership for every class there are no out-of-bag rows to judge by, so the caller
  // gets an empty optional.
  if (k == 0 || class_bags.size() < k) return std::optional<RankedPath>{};
  for (std::size_t c = 0; c < k; ++c)
    if (class_bags[c] == nullptr || !class_bags[c]->membership) return std::optional<RankedPath>{};
  // The out-of-bag rows index both; a short one would be read past its end.
  if (labels.size() != design.n_rows || weights.size() != design.n_rows)
    return fail(CoreError::shape_mismatch(str_cat("multiclass ranked path: labels ", labels.size(), " / weight ",
                                                  weights.size(), " != rows ", design.n_rows)));

  const RankedAdmissions adm = ranked_path_admissions(supports, options.path_steps, options.prune_main_effects);
  const std::vector<std::uint64_t>& sizes = adm.sizes;
  std::vector<KeepSet> groups;
  VOSTREL_CHECK(try_reserve(groups, sizes.size(), "ranked path group"));
  // Group 0 is the base and group g holds just the admissions that size g adds to size g - 1. With
  // sizes {0, 1, 2, 3, 6, 10}, group 4 is admissions 3 to 5.
  groups.push_back(adm.base);
  for (std::size_t g = 1; g < sizes.size(); ++g)
    groups.emplace_back(adm.admissions.begin() + static_cast<std::ptrdiff_t>(sizes[g - 1]),
                        adm.admissions.begin() + static_cast<std::ptrdiff_t>(sizes[g]));

  const std::optional<std::vector<float>> mass = exposure_measure_weights(measure, weights, std::nullopt);
  std::optional<std::span<const float>> mass_view;
  if (mass) mass_view = std::span<const float>(*mass);
  const MultiClassOobEvidence ev =
      VOSTREL_TRY(multiclass_oob_jury(model, class_bags, design, measure, mass_view, groups, false, class_fit_bins));

  std::vector<std::uint32_t> oob;
  // A row with count 0 was in every bag. Leaving it out also keeps the divisions by the count
  // defined.
  for (std::size_t r = 0; r < ev.counts.size(); ++r)
    if (ev.counts[r] != 0) oob.push_back(static_cast<std::uint32_t>(r));
  if (oob.size() < options.min_oob_rows) return std::optional<RankedPath>{};

  const std::size_t n = oob.size();
  std::vector<std::uint32_t> oob_labels;
  std::vector<float> oob_weights;
  VOSTREL_CHECK(try_resize(oob_labels, n, "out-of-bag label", 0u));
  VOSTREL_CHECK(try_resize(oob_weights, n, "out-of-bag weight", 0.0f));
  for (std::size_t j = 0; j < n; ++j) {
    oob_labels[j] = labels[oob[j]];
    oob_weights[j] = weights[oob[j]];
  }
  // Per class the running out-of-bag mean score, and its f32 form for the deviance.
  std::vector<std::vector<double>> running(k);
  std::vector<std::vector<float>> raw(k);
  for (std::size_t c = 0; c < k; ++c) {
    VOSTREL_CHECK(try_resize(running[c], n, "out-of-bag score", 0.0));
    VOSTREL_CHECK(try_resize(raw[c], n, "out-of-bag score", 0.0f));
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint32_t r = oob[j];
      // Starts from the mean intercept over the bags that left the row out; the groups are
      // averaged over those same bags.
      running[c][j] = ev.classes[c].f0_sum[r] / static_cast<double>(ev.counts[r]);
    }
  }
  std::vector<std::uint64_t> eval_rows;
  VOSTREL_CHECK(try_resize(eval_rows, n, "out-of-bag row", std::uint64_t{0}));
  for (std::size_t j = 0; j < n; ++j) eval_rows[j] = j;
  std::vector<double> scratch;
  std::vector<double> v;
  VOSTREL_CHECK(try_reserve(v, groups.size(), "ranked path deviance"));
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // Each class's running sum is its own: classes in parallel, rows in order.
    parallel::for_each_index(k, [&](std::size_t c) {
      // After group g the running score equals that of the base plus the first sizes[g]
      // admissions. The groups must therefore be taken in order, and the sum stays in double so
      // that rounding to float does not build up from step to step.
      const std::vector<double>& sums = ev.classes[c].group_sums[g];
      for (std::size_t j = 0; j < n; ++j) {
        const std::uint32_t r = oob[j];
        running[c][j] += sums[r] / static_cast<double>(ev.counts[r]);
        raw[c][j] = static_cast<float>(running[c][j]);
      }
    });
    // raw, labels and weights are already packed to the out-of-bag rows, so eval_rows counts 0 to
    // n - 1 and does not hold design rows.
    v.push_back(VOSTREL_TRY(multiclass_deviance(raw, oob_labels, oob_weights, eval_rows, scratch)));
  }

  const std::size_t chosen = choose_path_step(v, options.path_fraction, options.path_tolerance);
  RankedPath out;
  // v has one entry per size, so the chosen index selects directly the prefix length to keep on
  // top of the base.
  out.keep = adm.base;
  out.keep.insert(out.keep.end(), adm.admissions.begin(),
                  adm.admissions.begin() + static_cast<std::ptrdiff_t>(sizes[chosen]));
  out.report.sizes.reserve(sizes.size());
  for (const std::uint64_t s : sizes) out.report.sizes.push_back(saturate_u32(s));
  out.report.oob_deviance = std::move(v);
  out.report.best = saturate_u32(chosen);
  out.report.oob_rows = n;
  return std::optional<RankedPath>(std::move(out));
}

Result<std::vector<OuterBagState>> multiclass_bag_states(const MultiClassFit& fit) {
  std::vector<OuterBagState> out;
  // A fit without bags gives an empty list, not an error.
  if (fit.bag_membership.empty()) return out;
  const std::size_t k = fit.model.classes.size();
  // Both per-class lists are indexed by class below, so they must match the model's class count.
  if (fit.class_bag_spans.size() != k || fit.class_bag_intercepts.size() != k)
    return fail(internal_error(str_cat("multiclass bag records cover ", fit.class_bag_spans.size(), " / ",
                                       fit.class_bag_intercepts.size(), " classes of ", k)));
  // Building the records can allocate; the catch turns a failure into an error result like those
  // of the other functions here.
  try {
    out.reserve(k);
    for (std::size_t c = 0; c < k; ++c)
      out.push_back(OuterBagState{fit.class_bag_spans[c], fit.class_bag_intercepts[c], fit.bag_membership});
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed("multiclass bag record"));
  }
  return out;
}

}  // namespace vostrel
