#pragma once
// Master cuts: per raw feature and cut pass, a priority-ordered list of cut
// positions along the feature's axis order, made by greedy Ward merging of
// adjacent positions over the rows of every banded table that holds the feature.
// Also the two setup steps that feed it: axis orders and the drawn rows' cells.
#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "banding/records.hpp"
#include "error/error.hpp"

namespace vostrel::banding {

// The position of every merged cell of one raw feature: the identity, or on a
// joint categorical axis of 4+ cells the levels by ascending mean target
// (massless levels last, ties by cell), cell 0 always at position 0.
// `templates[raw]` is the feature's axis template, absent when it has none.
Result<std::vector<std::uint32_t>> build_axis_order(std::uint64_t raw, std::span<const std::uint64_t> cell_counts,
                                                    std::span<const std::optional<AxisId>> templates,
                                                    std::span<const std::vector<std::uint32_t>> cells,
                                                    std::span<const double> mass, std::span<const double> target);

// The column's cells at the drawn rows, in draw order.
Result<std::vector<std::uint32_t>> gather_row_cells(std::span<const std::uint32_t> column,
                                                    std::span<const std::uint64_t> draws);

inline constexpr std::uint64_t kCutPasses = 3;  // half 0, half 1, every row

struct CutTask {
  std::uint64_t pass = 0;
  std::uint64_t raw = 0;
  friend bool operator==(const CutTask&, const CutTask&) = default;
};

struct CutList {
  std::uint64_t pass = 0;
  std::uint64_t raw = 0;
  std::vector<std::uint32_t> cuts;  // priority order, most important first
  friend bool operator==(const CutList&, const CutList&) = default;
};

// A group entry's key: (table ordinal, cross cell), compared lexicographically.
// It orders as ordinal · 2^40 + cross cell wherever that fits, and two tables
// never share a key whatever the size of their cross cells.
struct CrossKey {
  std::uint64_t table = 0;
  std::uint64_t cell = 0;
  friend auto operator<=>(const CrossKey&, const CrossKey&) = default;
};

struct CrossEntry {
  CrossKey key;
  double w = 0.0;  // weight sum
  double s = 0.0;  // weighted value sum
  friend bool operator==(const CrossEntry&, const CrossEntry&) = default;
};

// One per axis position: entries with strictly ascending keys.
using MasterGroup = std::vector<CrossEntry>;

// The growth of the weighted squared deviation from the group means when groups
// i and j are pooled: Σ over common keys of s_i²/w_i + s_j²/w_j − (s_i+s_j)²/(w_i+w_j).
Result<double> merge_cost(std::span<const MasterGroup> groups, std::uint64_t i, std::uint64_t j);

// A table being banded that holds the raw feature, with its ordinal in the run.
struct RawTable {
  std::uint64_t ordinal = 0;
  const BandSource* source = nullptr;
};

// Every input of the phase, shared read-only by its workers.
struct MasterCutsInputs {
  std::span<const CutTask> tasks;
  std::array<double, kCutPasses> pass_weight = {0.0, 0.0, 0.0};  // admitted selection weight W
  std::span<const std::uint8_t> half_of;                        // per selection row
  double pseudo_share = 0.01;
  std::uint64_t pseudo_rows = 0;
  std::span<const std::uint64_t> cell_counts;                 // per raw feature
  std::span<const std::vector<std::uint32_t>> axis_orders;    // per raw feature
  std::span<const std::vector<RawTable>> raw_tables;          // per raw feature
  std::span<const std::vector<float>> selection_values;       // per table ordinal
  std::span<const std::vector<float>> pseudo_values;          // per table ordinal
  const BandRows* selection = nullptr;
  const BandRows* pseudo = nullptr;
};

// Every pass for every raw feature with a table: by number of tables descending,
// then pass, then raw id, so that the largest tasks go first.
std::vector<CutTask> make_cut_tasks(std::span<const std::vector<RawTable>> raw_tables);

// The admitted selection weight of every pass: half 0, half 1, every row. A row
// beyond the half ids is in neither half.
std::array<double, kCutPasses> pass_weights(std::span<const std::uint8_t> half_of, std::span<const double> weights);

// The weight of one pseudo row in a pass: W · s / max(P, 1).
double pass_pseudo_weight(double pass_weight, double pseudo_share, std::uint64_t pseudo_rows);

// The body of one worker slot: takes task indices from `next_task` until none is
// left and returns the cut lists of the tasks it took, in the order taken.
Result<std::vector<CutList>> merge_bands(const MasterCutsInputs& in, std::atomic<std::uint64_t>& next_task,
                                         const std::atomic<bool>& stop);

// Cut lists filed by [pass][raw id]; raw features without a task get none.
struct MasterCuts {
  std::array<std::vector<std::vector<std::uint32_t>>, kCutPasses> by_pass;
};

// The whole phase on the current pool: one slot per thread, each running
// merge_bands; the first failure ends the phase. The filed lists do not depend
// on the worker count or on which worker ran which task.
Result<MasterCuts> master_cuts(const MasterCutsInputs& in);

}  // namespace vostrel::banding
