/*
 * Decides which of the full fit's feature sets to keep, using the folds' prune reports, and writes
 * the decision as compact JSON. Kept counts and gains are first summed per set; then sticky single
 * features, the stability rule and, when drop_z is given, a budgeted evidence test fill one shared
 * keep set. The cascade next removes sets whose facets are missing, and the closure adds candidate
 * subsets of what remains. That order matters: run first, the closure could supply the missing
 * facets and so save sets the cascade removes.
 */
#include "lib/booster/prune_selection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <utility>

#include "lib/common/keywords.hpp"
#include "report/prune_reports.hpp"
#include "report/record_values.hpp"
#include "serialize/json_value.hpp"
#include "util/float_key.hpp"

namespace vostrel::py {
namespace {

// What the folds say about one feature set, summed in fold then report order.
struct FoldEvidence {
  // Counts folds, at most one per report, while gain_n counts score entries; the two can differ,
  // so the rates have different denominators.
  std::uint64_t kept_count = 0;
  std::uint64_t gain_n = 0;
  double gain_sum = 0.0;
  std::uint64_t positive_count = 0;
  // Holds one entry per counted gain, so its size equals gain_n.
  std::vector<double> fold_gains;
};

// kept_rate is a share of the folds that have a report; the other two are averages over the
// recorded gains.
struct Derived {
  double kept_rate = 0.0;
  double mean_gain = 0.0;
  double positive_rate = 0.0;
};

// The evidence statistics of one set's fold gains; se absent below two gains.
struct EvidenceStats {
  std::uint64_t n = 0;
  double mean = 0.0;
  std::optional<double> se;
  // Stays NaN when there are fewer than two gains or the mean is NaN.
  double t = std::numeric_limits<double>::quiet_NaN();
};

// The two verdicts on one judged set: legacy is the stability rule's, evidence the standard-error
// test's.
struct EvidenceScore {
  FeatureSet u;
  EvidenceStats stats;
  bool legacy = false;
  bool evidence = false;
};

struct EvidenceCandidate {
  double mean_gain = 0.0;
  FeatureSet u;
};

Derived derive(const FoldEvidence& e, double n_f) {
  // The floor of 1 turns a set without gains into zeros instead of 0/0. With 5 folds, 3 of them
  // keeping the set, and 3 positive gains out of 4, the rates are 0.6 and 0.75.
  const double n_g = static_cast<double>(std::max<std::uint64_t>(e.gain_n, 1));
  return {static_cast<double>(e.kept_count) / n_f, e.gain_sum / n_g, static_cast<double>(e.positive_count) / n_g};
}

EvidenceStats evidence_stats(std::span<const double> gains) {
  EvidenceStats s;
  s.n = gains.size();
  if (gains.empty()) return s;
  // The gains' own sum, from -0: it differs from gain_sum (from +0) at most
  // in the sign of a zero, when every gain is -0.
  double sum = -0.0;
  for (const double g : gains) sum += g;
  s.mean = sum / static_cast<double>(gains.size());
  if (gains.size() < 2) return s;
  double ss = 0.0;
  for (const double g : gains) ss += (g - s.mean) * (g - s.mean);
  const double n = static_cast<double>(gains.size());
  // The squared standard error: sample variance over n. Gains 1 and 3 have mean 2 and ss 2, so v =
  // 2 / 1 / 2 = 1, se = 1 and t = 2.
  const double v = ss / (n - 1.0) / n;
  s.se = std::sqrt(v);
  if (v > 0.0) {
    s.t = s.mean / *s.se;
  } else if (!std::isnan(s.mean)) {
    // Equal gains leave no spread, so t is infinite with the sign of the mean; a mean of -0 counts
    // as negative.
    s.t = std::signbit(s.mean) ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  return s;
}

JsonValue fold_entry(const TableScore& s) {
  // Keys are set in alphabetical order here, in the other entry builders and in the report itself;
  // put a new key in its place.
  JsonValue v = JsonValue::object();
  v.set("fold_selected", JsonValue::boolean(s.selected));
  v.set("mean_gain", JsonValue::f64(s.mean_gain));
  v.set("order", JsonValue::uint(s.order));
  v.set("se_gain", JsonValue::f64(s.se_gain));
  v.set("sticky", JsonValue::boolean(s.sticky));
  v.set("u", report::support_value(s.u));
  v.set("variance", JsonValue::f64(s.variance));
  return v;
}

JsonValue evidence_entry(const EvidenceScore& e) {
  JsonValue v = JsonValue::object();
  v.set("evidence_keep", JsonValue::boolean(e.evidence));
  v.set("gain_n", JsonValue::uint(e.stats.n));
  v.set("legacy_keep", JsonValue::boolean(e.legacy));
  v.set("mean_gain", JsonValue::f64(e.stats.mean));
  v.set("se_gain", report::opt_f64_value(e.stats.se));
  v.set("t", JsonValue::f64(e.stats.t));
  v.set("u", report::support_value(e.u));
  return v;
}

JsonValue candidate_entry(const FeatureSet& u, const Derived& d, bool selected, bool sticky) {
  JsonValue v = JsonValue::object();
  v.set("kept_rate", JsonValue::f64(d.kept_rate));
  v.set("mean_gain", JsonValue::f64(d.mean_gain));
  v.set("order", JsonValue::uint(u.size()));
  v.set("positive_rate", JsonValue::f64(d.positive_rate));
  v.set("selected", JsonValue::boolean(selected));
  v.set("sticky", JsonValue::boolean(sticky));
  v.set("u", report::support_value(u));
  return v;
}

bool is_proper_subset(const FeatureSet& sub, const FeatureSet& of) {
  // std::includes needs both sets sorted, and it would accept an empty sub, hence the first test.
  return !sub.empty() && sub.size() < of.size() && std::includes(of.begin(), of.end(), sub.begin(), sub.end());
}

Result<PruneSelection> aggregate(std::vector<std::vector<std::uint32_t>> full_supports,
                                 std::span<const std::optional<PruneReport>> fold_reports, double min_stability,
                                 double min_mean_gain, std::optional<double> drop_z, std::uint64_t keep_budget,
                                 bool fold_fidelity, bool prune_main_effects) {
  // Candidates.
  std::set<FeatureSet> full_set;
  for (const std::vector<std::uint32_t>& ids : full_supports) {
    // Supports with the same canonical form collapse into one candidate, and empty ones are
    // dropped.
    FeatureSet u = canonical_support(ids);
    if (!u.empty()) full_set.insert(std::move(u));
  }
  full_supports.clear();
  // Ascending set order, which also fixes the order of the judging and of the report's table
  // scores.
  const std::vector<FeatureSet> candidates(full_set.begin(), full_set.end());

  // Fold statistics.
  std::uint64_t fold_count = 0;
  // An absent report, from a fold without held-out or training rows, does not lower the kept
  // rates.
  for (const std::optional<PruneReport>& r : fold_reports) fold_count += r.has_value();
  const double n_f = static_cast<double>(std::max<std::uint64_t>(fold_count, 1));
  std::map<FeatureSet, FoldEvidence> evidence;
  JsonValue fold_entries = JsonValue::array();
  for (const std::optional<PruneReport>& r : fold_reports) {
    if (!r) continue;
    // Going through a set counts a support once per fold even if the report lists it twice, so
    // kept_rate cannot exceed 1.
    const std::set<FeatureSet> kept(r->kept.begin(), r->kept.end());
    for (const FeatureSet& u : kept)
      if (!u.empty()) ++evidence[u].kept_count;
    for (const TableScore& s : r->table_scores) {
      if (s.u.empty()) continue;
      // Sets that are not candidates gather evidence too, but only candidates are judged below;
      // their fold entries still reach the report.
      FoldEvidence& e = evidence[s.u];
      e.gain_sum += s.mean_gain;
      ++e.gain_n;
      e.fold_gains.push_back(s.mean_gain);
      if (s.mean_gain > 0.0) ++e.positive_count;
      fold_entries.push(fold_entry(s));
    }
  }
  // Never destroyed, for a selection still running while the process exits.
  static const FoldEvidence& kNoEvidence = *new FoldEvidence();
  // Looks up without inserting, so a candidate that no fold mentions reads as zeros and the map
  // stays unchanged.
  auto evidence_of = [&](const FeatureSet& u) -> const FoldEvidence& {
    const auto it = evidence.find(u);
    return it == evidence.end() ? kNoEvidence : it->second;
  };

  // Sticky main effects, then the judging.
  std::set<FeatureSet> keep_set;
  if (!prune_main_effects)
    for (const FeatureSet& u : candidates)
      if (u.size() == 1) keep_set.insert(u);
  std::vector<EvidenceScore> scores;
  std::vector<EvidenceCandidate> nominated;
  for (const FeatureSet& u : candidates) {
    // Sticky sets are already kept, so they skip the judging and get no evidence entry.
    if (!prune_main_effects && u.size() == 1) continue;
    const FoldEvidence& e = evidence_of(u);
    // With min_stability 0.6, a set kept in 2 of 5 folds (0.4) but with 4 of 5 gains positive
    // (0.8) passes on the positive rate, provided its mean gain is above min_mean_gain.
    const Derived d = derive(e, n_f);
    // Built-in comparisons are false against NaN, as the rule wants.
    const bool legacy =
        d.mean_gain > min_mean_gain && (min_stability <= d.kept_rate || min_stability <= d.positive_rate);
    if (legacy) keep_set.insert(u);
    if (!drop_z) continue;
    // The evidence verdict starts as the legacy one and stays so when there is no standard error.
    // Otherwise, with drop_z 2 and mean -1, an se of 0.4 rejects the set (-1 < -0.8), while an se
    // of 0.6 does not (-1 is above -1.2).
    EvidenceScore score{u, evidence_stats(e.fold_gains), legacy, legacy};
    // Rejected only when the mean sits confidently below zero; NaN keeps.
    if (score.stats.se) score.evidence = !(score.stats.mean < (-*drop_z) * *score.stats.se);
    if (score.evidence && !legacy) nominated.push_back({d.mean_gain, u});
    scores.push_back(std::move(score));
  }
  // Includes the sticky main effects, not just the sets that passed the rule.
  const std::uint64_t legacy_selected = keep_set.size();

  // Evidence admission: highest mean gain first (IEEE total order), ties by set.
  std::sort(nominated.begin(), nominated.end(), [](const EvidenceCandidate& a, const EvidenceCandidate& b) {
    // Comparing keys gives NaN a fixed place; a plain comparison of doubles would break the strict
    // ordering std::sort requires.
    const std::uint64_t ka = total_key(a.mean_gain), kb = total_key(b.mean_gain);
    if (ka != kb) return ka > kb;
    return a.u < b.u;
  });
  // The budget limits admissions and never evicts. With keep_budget 10, 7 sets already kept leave
  // room for 3 more; 12 already kept raise the budget to 12 and leave none.
  const std::uint64_t budget = std::max(keep_budget, legacy_selected);
  std::vector<FeatureSet> admitted;
  for (const EvidenceCandidate& c : nominated) {
    if (keep_set.size() >= budget) break;
    keep_set.insert(c.u);
    admitted.push_back(c.u);
  }
  // Nominees are distinct and not yet kept, so each admission uses one place and a shortfall can
  // only come from the budget.
  const bool budget_bound = drop_z.has_value() && admitted.size() < nominated.size();

  // Both calls change keep_set in place, so the kept list, the effective order and the selected
  // flags must be read after them. The closure may carry the final count past the budget.
  const std::vector<FeatureSet> cascade = prune_selection_cascade(keep_set);
  const std::vector<FeatureSet> closure = prune_selection_closure(keep_set, full_set);

  PruneSelection out;
  out.keep.assign(keep_set.begin(), keep_set.end());
  std::uint64_t effective_order = 0;
  for (const FeatureSet& u : out.keep) effective_order = std::max<std::uint64_t>(effective_order, u.size());

  JsonValue table_scores = JsonValue::array();
  // The selected flag reflects the final keep set, so it can differ from the verdicts in the
  // evidence entries.
  for (const FeatureSet& u : candidates)
    table_scores.push(candidate_entry(u, derive(evidence_of(u), n_f), keep_set.contains(u),
                                      u.size() == 1 && !prune_main_effects));
  JsonValue evidence_scores = JsonValue::array();
  for (const EvidenceScore& s : scores) evidence_scores.push(evidence_entry(s));

  JsonValue rep = JsonValue::object();
  rep.set("cascade_removed", report::supports_value(cascade));
  rep.set("closure_added", report::supports_value(closure));
  rep.set("cv_folds", JsonValue::uint(fold_count));
  rep.set("drop_z", drop_z ? JsonValue::f64(*drop_z) : JsonValue::null());
  rep.set("effective_order", JsonValue::uint(effective_order));
  rep.set("evidence_admitted", report::supports_value(admitted));
  rep.set("evidence_budget", JsonValue::uint(budget));
  rep.set("evidence_budget_bound", JsonValue::boolean(budget_bound));
  rep.set("evidence_candidates", JsonValue::uint(nominated.size()));
  rep.set("evidence_scores", std::move(evidence_scores));
  rep.set("fold_fidelity", JsonValue::boolean(fold_fidelity));
  rep.set("fold_table_scores", std::move(fold_entries));
  rep.set("keep_budget", JsonValue::uint(keep_budget));
  rep.set("kept", report::supports_value(out.keep));
  rep.set("legacy_selected", JsonValue::uint(legacy_selected));
  rep.set("main_effect_policy", JsonValue::string(prune_main_effects ? "prunable" : "sticky"));
  rep.set("min_mean_gain", JsonValue::f64(min_mean_gain));
  rep.set("min_stability", JsonValue::f64(min_stability));
  rep.set("selector", JsonValue::string("heldout_contribution_stability"));
  rep.set("table_scores", std::move(table_scores));
  // Non-finite numbers are written as null.
  Result<std::string> text = json_value_text(rep, JsonLayout::Compact, NonFinite::WriteNull);
  if (!text) return fail(writer_failure("could not serialize prune selection report: ", text.error()));
  out.report = std::move(*text);
  return out;
}

}  // namespace

// Drops every set of three or more features that lacks one of its facets, the subsets with one
// feature left out, until none is left to drop. If {2,3} is missing, {1,2,3} goes in the first
// pass and {1,2,3,4} by the second. The result lists removals pass by pass, in set order within a
// pass.
std::vector<FeatureSet> prune_selection_cascade(std::set<FeatureSet>& keep_set) {
  std::vector<FeatureSet> removed;
  for (;;) {
    std::vector<FeatureSet> pass;
    for (const FeatureSet& s : keep_set) {
      if (s.size() < 3) continue;
      for (std::size_t drop = 0; drop < s.size(); ++drop) {
        FeatureSet facet;
        for (std::size_t i = 0; i < s.size(); ++i)
          if (i != drop) facet.push_back(s[i]);
        if (!keep_set.contains(facet)) {
          pass.push_back(s);
          break;
        }
      }
    }
    // Each non-empty pass shrinks keep_set, so the loop ends.
    if (pass.empty()) return removed;
    // Removed only after the pass, so every facet is judged against its start.
    for (const FeatureSet& s : pass) keep_set.erase(s);
    removed.insert(removed.end(), pass.begin(), pass.end());
  }
}

std::vector<FeatureSet> prune_selection_closure(std::set<FeatureSet>& keep_set,
                                                const std::set<FeatureSet>& candidates) {
  // Iterates over a copy because keep_set grows meanwhile. One round is enough: a subset of an
  // added set is also a subset of the set that brought it in.
  const std::set<FeatureSet> snapshot = keep_set;
  for (const FeatureSet& s : snapshot) {
    const std::size_t k = s.size();
    // Shifting a 64-bit one by 64 or more is undefined, so larger sets take the other branch.
    if (k < 64) {
      // Every non-empty proper subset, by mask 1 .. 2^k - 2.
      const std::uint64_t full = (std::uint64_t{1} << k) - 1;
      // For {2,5,9}, full is 7 and mask 5 (binary 101) picks {2,9}. The work doubles with each
      // further feature.
      for (std::uint64_t mask = 1; mask < full; ++mask) {
        FeatureSet sub;
        for (std::size_t i = 0; i < k; ++i)
          if (mask >> i & 1u) sub.push_back(s[i]);
        // Only subsets the full fit also has are added; the others have no table to keep.
        if (candidates.contains(sub)) keep_set.insert(std::move(sub));
      }
    } else {
      // A mask cannot span the set: test each candidate for containment,
      // which finds the same members.
      for (const FeatureSet& c : candidates)
        if (is_proper_subset(c, s)) keep_set.insert(c);
    }
  }
  // Members that were not there at the start, in set order.
  std::vector<FeatureSet> added;
  for (const FeatureSet& u : keep_set)
    if (!snapshot.contains(u)) added.push_back(u);
  return added;
}

Result<PruneSelection> aggregate_prune_selection(std::vector<std::vector<std::uint32_t>> full_supports,
                                                 std::span<const std::optional<PruneReport>> fold_reports,
                                                 double min_stability, double min_mean_gain,
                                                 std::optional<double> drop_z, std::uint64_t keep_budget,
                                                 bool fold_fidelity, bool prune_main_effects) {
  // The sets and maps here grow with the caller's supports and the folds'
  // scores; running out of memory is an error, not an abort.
  try {
    return aggregate(std::move(full_supports), fold_reports, min_stability, min_mean_gain, drop_z, keep_budget,
                     fold_fidelity, prune_main_effects);
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed("prune selection"));
  }
}

}  // namespace vostrel::py
