#pragma once
// The JSON of the pruning reports: compact writers in field order (what the
// Python methods return as text) and byte-ordered JSON values (what the deploy
// report gathers). Supports are arrays of raw ids, lists of supports arrays of
// arrays, arity counts always eight integers, and a non-finite float or an
// absent option null under its key.
#include <span>
#include <string>

#include "error/error.hpp"
#include "prune/keep_budget.hpp"
#include "prune/prune_records.hpp"
#include "prune/rebalance.hpp"
#include "serialize/json_value.hpp"

namespace vostrel::report {

// Compact texts; the only failure is memory running out (out of memory
// "<report> allocation failed"), which callers wrap in their own texts
// through writer_failure, out of memory still.
Result<std::string> write_prune_report_json(const PruneReport& r);
Result<std::string> write_box_budget_report_json(const BoxBudgetReport& r);
Result<std::string> write_table_budget_report_json(const TableBudgetReport& r);
Result<std::string> write_rebalance_report_json(const RebalanceReport& r);

// The texts the calls hand back, a failure under the caller's text:
// "could not serialize PruneReport: " (prune_to_tables, the prune folds, the
// multiclass prune), and "box budget report: ", "table budget report: ",
// "rebalance report: " (apply_keepset_budgeted).
Result<std::string> prune_report_text(const PruneReport& r);
Result<std::string> box_budget_report_text(const BoxBudgetReport& r);
Result<std::string> table_budget_report_text(const TableBudgetReport& r);
Result<std::string> rebalance_report_text(const RebalanceReport& r);

// Object values; their keys come out in byte order.
Result<JsonValue> box_budget_report_value(const BoxBudgetReport& r);
Result<JsonValue> table_budget_report_value(const TableBudgetReport& r);
Result<JsonValue> rebalance_report_value(const RebalanceReport& r);
Result<JsonValue> ranked_path_report_value(const RankedPathReport& r);
// Inserts one object per score, in list order, under "table_scores" of `object`.
Result<void> table_score_value(JsonValue& object, std::span<const TableScore> scores);

// A support as an array of raw ids, and a list of supports as an array of them.
JsonValue support_value(const FeatureSet& u);
JsonValue supports_value(std::span<const FeatureSet> list);

}  // namespace vostrel::report
