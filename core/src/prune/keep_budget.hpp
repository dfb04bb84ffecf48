#pragma once
// Keep-sets: retaining the kept supports of a bank, the per-support maps of
// boxes and variance, and the box and table budgets that thin a keep list
// (with the cascade that also drops every kept support containing a dropped
// one).
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "error/ids.hpp"
#include "explain/bank.hpp"

namespace vostrel {

// Supports to keep, in the caller's order; repeats and empty supports allowed.
using KeepSet = std::vector<FeatureSet>;
// Held-out drop gain per support; a support without an entry has gain 0.
using BoxRanking = std::map<FeatureSet, double>;

// Every id of every support below the model's raw feature count, else
// invalid input naming the first support and id that are not: a support on a
// feature the model lacks would retain nothing, silently.
Result<void> check_keep_ids(std::span<const FeatureSet> keep, std::uint64_t n_raw);

// A copy of the bank with f0, merged grids and measure, and only the tables and
// factored effects (in bank order) whose support equals some keep entry.
TableBank retain_supports(const TableBank& bank, std::span<const FeatureSet> keep);

// Summed over the banks in order: boxes and variance of the factored effects,
// and the variance of dense tables then factored effects, per support.
std::map<FeatureSet, std::uint64_t> support_box_counts(std::span<const TableBank* const> banks);
std::map<FeatureSet, double> support_factored_variances(std::span<const TableBank* const> banks);
std::map<FeatureSet, double> support_variances(std::span<const TableBank* const> banks);

struct BoxBudgetReport {
  std::uint64_t max_boxes = 0;
  std::uint64_t boxes_before = 0;
  std::uint64_t boxes_after = 0;
  std::uint64_t effects_before = 0;
  std::uint64_t effects_after = 0;
  bool engaged = false;
  std::vector<FeatureSet> dropped;          // in drop order
  std::vector<FeatureSet> cascade_dropped;  // in removal order
  friend bool operator==(const BoxBudgetReport&, const BoxBudgetReport&) = default;
};

struct TableBudgetReport {
  std::uint64_t max_tables = 0;
  std::uint8_t min_arity = 1;  // effective, 1 to 8
  std::uint64_t tables_before = 0;
  std::uint64_t tables_after = 0;
  std::array<std::uint32_t, 8> arity_before{};  // [a - 1]: entries of arity a, saturating
  std::array<std::uint32_t, 8> arity_after{};
  bool engaged = false;
  std::vector<FeatureSet> dropped;
  std::vector<FeatureSet> cascade_dropped;
  friend bool operator==(const TableBudgetReport&, const TableBudgetReport&) = default;
};

template <class Report>
struct Budgeted {
  KeepSet kept;  // as given when the budget did not engage, else sorted and unique
  Report report;
};

// Off (keep returned exactly) unless 0 < max_boxes < boxes of keep. Candidates
// rank by gain per box, then factored variance per box (IEEE total order), then
// support; each one that fits the remaining budget is kept.
Budgeted<BoxBudgetReport> apply_box_budget(std::span<const FeatureSet> keep,
                                           const std::map<FeatureSet, std::uint64_t>& box_counts,
                                           const std::map<FeatureSet, double>& factored_variances,
                                           std::uint64_t max_boxes, const BoxRanking& box_rank);

// Off unless 0 < max_tables < entries of arity min_arity..8 (min_arity 0 reads
// 1, above 8 reads 8). The first max_tables candidates by gain, then variance,
// then support, are kept; lower and higher arities are protected.
Budgeted<TableBudgetReport> apply_table_budget(std::span<const FeatureSet> keep,
                                               const std::map<FeatureSet, double>& variances,
                                               std::uint64_t max_tables, std::uint8_t min_arity,
                                               const BoxRanking& box_rank);

// The box report's `boxes_after` and `effects_after` recounted over the list
// that survived both budgets (an entry without a count adds nothing).
void recount_box_budget(BoxBudgetReport& report, std::span<const FeatureSet> kept,
                        const std::map<FeatureSet, std::uint64_t>& box_counts);

}  // namespace vostrel
