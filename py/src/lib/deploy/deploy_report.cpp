/*
 * Brings the selectors' results into one record form and writes the deploy report as compact JSON.
 * ranked_path_record and fold_vote_record both produce a PruneReport with one table score per
 * census support, so the report code need not know which selector ran. deploy_report_text hands
 * its parts to assemble, which starts from the keys of that record and adds one key for each
 * optional part present. The parts are borrowed, so what they point to must outlive the call.
 * Allocation exceptions are turned into CoreError results at the outer functions.
 */
#include "lib/deploy/deploy_report.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "error/format.hpp"
#include "lib/common/keywords.hpp"
#include "report/bank_json.hpp"
#include "report/prune_reports.hpp"

namespace vostrel::py {

// These strings appear in the report under "selector", so changing one changes the output format.
std::string_view selector_label(Selector s) {
  switch (s) {
    case Selector::RankedPath: return "ranked_path";
    case Selector::CvFoldVote: return "cv_fold_vote";
    case Selector::SingleSplitWalk: return "single_split_walk";
  }
  // Reached only by a value outside the enumerators, and gives an empty label.
  return {};
}

namespace {

// Saturates at 255, since a plain cast would wrap a support of 256 features to order 0.
std::uint8_t order_of(const FeatureSet& u) { return static_cast<std::uint8_t>(std::min<std::size_t>(u.size(), 255)); }

// True for a single-feature support while main effects may not be pruned.
bool sticky(const FeatureSet& u, bool prune_main_effects) { return u.size() == 1 && !prune_main_effects; }

}  // namespace

// The largest support size in the set: sizes 1, 3 and 2 give 3, and an empty set gives 0.
std::uint8_t effective_order_of(std::span<const FeatureSet> kept) {
  std::uint8_t out = 0;
  for (const FeatureSet& u : kept) out = std::max(out, order_of(u));
  return out;
}

// The path yields no per-support gains, so the census variance stands in both the gain and the
// variance field, with a standard error of 0. The dropped list is not filled here; an unchosen
// support shows only by its false selected flag.
PruneReport ranked_path_record(std::span<const FeatureSet> kept, std::span<const SupportVariance> census,
                               bool prune_main_effects) {
  PruneReport r;
  r.kept.assign(kept.begin(), kept.end());
  r.effective_order = effective_order_of(kept);
  r.delta_vs_full = 0.0;
  const std::set<FeatureSet> chosen(kept.begin(), kept.end());
  r.table_scores.reserve(census.size());
  for (const auto& [u, variance] : census)
    r.table_scores.push_back(
        TableScore{u, order_of(u), variance, 0.0, variance, sticky(u, prune_main_effects), chosen.contains(u)});
  return r;
}

Result<JsonValue> ranked_path_selection_value(const RankedPathReport& path, double min_share,
                                              std::span<const FeatureSet> dropped_low_share) {
  constexpr std::string_view kPrefix = "could not serialize path report: ";
  // The JSON calls may throw on allocation, while the report writer returns its errors. Both end
  // as a CoreError with the same prefix.
  try {
    Result<JsonValue> base = report::ranked_path_report_value(path);
    if (!base) return fail(writer_failure(kPrefix, base.error()));
    JsonValue out = std::move(*base);
    out.set("min_variance_share", JsonValue::f64(min_share));
    out.set("dropped_low_share", report::supports_value(dropped_low_share));
    return out;
  } catch (const std::bad_alloc&) {
    return fail(writer_failure(kPrefix, allocation_failed("path report")));
  } catch (const std::length_error&) {
    return fail(writer_failure(kPrefix, allocation_failed("path report")));
  }
}

// Merges the per-fold scores into one record: kept comes from the vote's entries, while the gains
// are averaged over the folds that scored each support.
PruneReport fold_vote_record(std::span<const FeatureSet> kept_entries,
                             std::span<const SupportVariance> census,
                             std::span<const std::optional<PruneReport>> fold_reports, bool prune_main_effects) {
  PruneReport r;
  std::set<FeatureSet> chosen;
  r.kept.reserve(kept_entries.size());
  for (const FeatureSet& entry : kept_entries) {
    std::vector<std::uint32_t> ids;
    for (const FeatureId id : entry) ids.push_back(id.value);
    // The set lookups below compare whole supports, so each entry is put into canonical form
    // before it is matched against the census.
    FeatureSet u = canonical_support(ids);
    chosen.insert(u);
    r.kept.push_back(std::move(u));
  }
  std::map<FeatureSet, std::vector<double>> gains;
  for (const std::optional<PruneReport>& fold : fold_reports) {
    // A fold without a report is left out of the average instead of counting as a gain of 0.
    if (!fold) continue;
    for (const TableScore& s : fold->table_scores) gains[s.u].push_back(s.mean_gain);
  }
  r.table_scores.reserve(census.size());
  for (const auto& [u, variance] : census) {
    // The census decides which supports get a row. A support scored by some fold but absent from
    // the census is ignored.
    const auto it = gains.find(u);
    const std::size_t n = it == gains.end() ? 0 : it->second.size();
    // A support that no fold scored keeps mean 0 and a NaN error; one scored by a single fold has
    // a mean but still no error, as one value shows no spread.
    double mean = 0.0;
    double se = std::numeric_limits<double>::quiet_NaN();
    if (n > 0) {
      double sum = 0.0;
      for (const double g : it->second) sum += g;
      mean = sum / static_cast<double>(n);
    }
    if (n >= 2) {
      double ss = 0.0;
      for (const double g : it->second) ss += (g - mean) * (g - mean);
      // Standard error of the mean from the sample variance. Gains 1, 2 and 3 have mean 2 and ss
      // 2, so 2 / 2 / 3 is 0.333 and se is about 0.577.
      se = std::sqrt(ss / static_cast<double>(n - 1) / static_cast<double>(n));
    }
    const bool selected = chosen.contains(u);
    r.table_scores.push_back(TableScore{u, order_of(u), mean, se, variance, sticky(u, prune_main_effects), selected});
    if (!selected) r.dropped.push_back(u);
  }
  r.effective_order = effective_order_of(r.kept);
  // No single comparison with the full model exists for a vote, so this is NaN, which the report
  // text writes as null.
  r.delta_vs_full = std::numeric_limits<double>::quiet_NaN();
  return r;
}

namespace {

JsonValue path_step_value(const PrunePathStep& s) {
  JsonValue o = JsonValue::object();
  o.set("n_tables", JsonValue::uint(s.n_tables));
  o.set("n_boxes", JsonValue::uint(s.n_boxes));
  JsonValue arity = JsonValue::array();
  for (const std::uint32_t c : s.n_tables_by_arity) arity.push(JsonValue::uint(c));
  o.set("n_tables_by_arity", std::move(arity));
  // Null marks a step that dropped no support.
  o.set("dropped", s.dropped ? report::support_value(*s.dropped) : JsonValue::null());
  o.set("mean_deviance", JsonValue::f64(s.mean_deviance));
  o.set("se", JsonValue::f64(s.se));
  return o;
}

// The selection record under the keys of a prune report.
Result<JsonValue> prune_report_part(const PruneReport& r) {
  JsonValue o = JsonValue::object();
  o.set("kept", report::supports_value(r.kept));
  o.set("dropped", report::supports_value(r.dropped));
  o.set("effective_order", JsonValue::uint(r.effective_order));
  JsonValue path = JsonValue::array();
  for (const PrunePathStep& s : r.path) path.push(path_step_value(s));
  o.set("path", std::move(path));
  // Adds the score keys to o directly, so an error here abandons the whole object.
  VOSTREL_CHECK(report::table_score_value(o, r.table_scores));
  o.set("delta_vs_full", JsonValue::f64(r.delta_vs_full));
  return o;
}

JsonValue cell_refit_value(const CellRefitReport& c) {
  JsonValue o = JsonValue::object();
  o.set("lambda", JsonValue::f64(c.lambda));
  // NaN compares false: not declined.
  o.set("declined", JsonValue::boolean(c.lambda <= 0.0));
  o.set("n_supports", JsonValue::uint(c.n_supports));
  o.set("n_blocked", JsonValue::uint(c.n_blocked));
  // The integer sum only guards against dividing zero by zero. 30 supports with 10 blocked give a
  // coverage of 0.75; with neither, it counts as 1.
  const std::uint64_t reachable_total = c.n_supports + c.n_blocked;
  const double coverage = reachable_total == 0 ? 1.0
                                               : static_cast<double>(c.n_supports) /
                                                     (static_cast<double>(c.n_supports) + static_cast<double>(c.n_blocked));
  o.set("reachable_coverage", JsonValue::f64(coverage));
  o.set("n_rejected", JsonValue::uint(c.n_rejected));
  o.set("guard_rows", JsonValue::uint(c.guard_rows));
  return o;
}

CoreError piece_error(std::string_view what, const CoreError& cause) {
  return writer_failure(str_cat("could not serialize ", what, ": "), cause);
}

// Needs parts.selection to be set, as it is dereferenced at once; the other pointers and optional
// parts may be empty. The first piece that fails ends the report, with no partial text.
Result<std::string> assemble(const DeployReportParts& parts) {
  const SelectionOutcome& sel = *parts.selection;
  Result<JsonValue> base = prune_report_part(sel.record);
  if (!base) return fail(piece_error("PruneReport", base.error()));
  JsonValue out = std::move(*base);
  out.set("selector", JsonValue::string(std::string(selector_label(sel.selector))));
  out.set("cv_folds", JsonValue::uint(parts.cv_folds));
  out.set("main_effect_policy", JsonValue::string(parts.prune_main_effects ? "prunable" : "sticky"));
  // The split walk supplies no report of its own, so this key is absent for it.
  if (sel.report) out.set("selection", *sel.report);
  if (parts.rebalance) {
    Result<JsonValue> v = report::rebalance_report_value(*parts.rebalance);
    if (!v) return fail(piece_error("rebalance report", v.error()));
    out.set("rebalance", std::move(*v));
  }
  if (parts.banding) {
    Result<JsonValue> v = report::banding_report_value(*parts.banding);
    // Banding has its own error builder, so its failures do not go through piece_error.
    if (!v) return fail(report::banding_report_error(v.error()));
    out.set("banding", std::move(*v));
  }
  if (parts.fit_report) {
    Result<JsonArray> v = stop_records_json(*parts.fit_report);
    if (!v) return fail(piece_error("fit report", v.error()));
    out.set("fit_report", JsonValue::array(std::move(*v)));
  }
  if (parts.cell_refit) out.set("cell_refit", cell_refit_value(*parts.cell_refit));
  if (parts.box_budget) {
    Result<JsonValue> v = report::box_budget_report_value(*parts.box_budget);
    if (!v) return fail(piece_error("BoxBudgetReport", v.error()));
    out.set("box_budget", std::move(*v));
  }
  if (parts.table_budget) {
    Result<JsonValue> v = report::table_budget_report_value(*parts.table_budget);
    if (!v) return fail(piece_error("TableBudgetReport", v.error()));
    out.set("table_budget", std::move(*v));
  }
  // NaN and infinite numbers become null, which keeps the text valid JSON, as JSON has no form for
  // them.
  Result<std::string> text = json_value_text(out, JsonLayout::Compact, NonFinite::WriteNull);
  if (!text) return fail(piece_error("PruneReport", text.error()));
  return std::move(*text);
}

}  // namespace

Result<std::string> deploy_report_text(const DeployReportParts& parts) {
  // assemble builds strings and arrays that may throw, so the exceptions are caught here and
  // callers see only a Result.
  try {
    return assemble(parts);
  } catch (const std::bad_alloc&) {
    return fail(piece_error("PruneReport", allocation_failed("deploy report")));
  } catch (const std::length_error&) {
    return fail(piece_error("PruneReport", allocation_failed("deploy report")));
  }
}

}  // namespace vostrel::py
