// Family clipping: at every step where the main effect cannot pay for the
// family's wrong-way steps, each dense family table keeps at most its share of
// what the main step has left after the factored effects; the tables are then
// projected onto those floors (alternating projections with correction terms
// when several constrained features clip one table).
#include <cmath>
#include <map>
#include <utility>

#include "monotone/monotone_internal.hpp"
#include "monotone/projection.hpp"
#include "parallel/interrupt.hpp"
#include "util/alloc.hpp"

namespace vostrel {

using monotone_detail::raw_id_list;
using monotone_detail::repair_error;

namespace {

using ClipFloors = std::vector<std::optional<double>>;
// Table position -> (family index, floors), appended in family order.
using ClipList = std::map<std::uint64_t, std::vector<std::pair<std::size_t, ClipFloors>>>;

// Caps the alternating projection of a table that two or more families clip. Reaching the cap is
// not an error: project_monotone measures the clipped tables again before it raises the main
// steps.
constexpr std::uint32_t kMultiEntrySweeps = 8;
// Absolute, not relative to the size of the values: sweeping stops once no projection in a sweep
// moved a cell by more than this.
constexpr double kSweepConvergence = 1e-12;

// max(-floor, 0) summed over records [first, last) whose floor reaches step j; a
// NaN floor counts 0.
double wrong_way_sum(std::span<const FamilyTableSteps> records, std::size_t first, std::size_t last,
                     std::uint64_t j) {
  double sum = 0.0;
  for (std::size_t r = first; r < last; ++r) {
    if (records[r].floor.size() > j) sum += std::fmax(-records[r].floor[j], 0.0);
  }
  return sum;
}

// Relies on project_family listing the dense tables first, in the order of family.dense, and the
// factored effects after them: record k is read as dense table k, and records from dense_end on as
// factored.
Result<void> family_clip_floors(const TableBank& bank, const FeatureFamily& family, std::size_t index,
                                ClipList& clips) {
  const std::vector<FamilyTableSteps> records = VOSTREL_TRY(project_family(family, bank));
  const FamilyBound bound = VOSTREL_TRY(enumerate_configurations(family.n_steps, records));
  if (family.main >= bank.tables.size()) return fail(repair_error("main"));
  const std::vector<double> ms = VOSTREL_TRY(main_steps(bank.tables[family.main], family));
  const std::size_t n_dense = family.dense.size();
  const std::size_t dense_end = std::min(n_dense, records.size());
  for (std::size_t k = 0; k < n_dense; ++k) {
    ClipFloors floors;
    VOSTREL_CHECK(try_resize(floors, family.n_steps, "clip floors", std::optional<double>{}));
    bool any = false;
    for (std::uint64_t j = 0; j < family.n_steps; ++j) {
      const double d = j < ms.size() ? ms[j] : 0.0;
      const double c = j < bound.per_step.size() ? bound.per_step[j] : 0.0;
      // The bound c is joint over tables that share a partner, so a step can pass here although
      // the separate floors add up to more than d. Steps that pass keep an empty floor, which
      // leaves them unconstrained.
      if (d + c >= kMonotonePassTolerance) continue;
      const double f = wrong_way_sum(records, dense_end, records.size(), j);
      const double total = wrong_way_sum(records, 0, dense_end, j);
      // A total of zero means no dense table steps the wrong way at j, so there is nothing to
      // share out and the division below would be by zero.
      if (k >= records.size() || records[k].floor.size() <= j || !(total > 0.0)) continue;
      const double v = std::fmax(-records[k].floor[j], 0.0);
      if (!(v > 0.0)) continue;
      // Shares what the main step d has left after the factored effects in proportion to each
      // table's wrong-way step. With d = 0.3, f = 0.06 and dense floors -0.4 and -0.2, 0.24 is
      // left over a total of 0.6, giving -0.16 and -0.08, which sum to -0.24. When the factored
      // effects use up d, the floor is zero and the table may not step the wrong way at j.
      floors[j] = -v * std::fmax(d - f, 0.0) / total;
      any = true;
    }
    // Tables without a single floor get no entry, so they are neither projected nor reported. The
    // family index is kept because the projection needs that family's feature and direction.
    if (any) clips[family.dense[k]].emplace_back(index, std::move(floors));
  }
  return {};
}

// Every family is measured against the same unchanged bank, so the floors do not depend on the
// order of the families.
Result<ClipList> clip_list(const TableBank& bank, std::span<const FeatureFamily> families) {
  ClipList clips;
  for (std::size_t i = 0; i < families.size(); ++i) VOSTREL_CHECK(family_clip_floors(bank, families[i], i, clips));
  return clips;
}

// The largest |a[i] - b[i]| over the shorter length, NaN differences ignored.
double max_abs_change(std::span<const double> a, std::span<const double> b) {
  double change = 0.0;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double d = std::fabs(a[i] - b[i]);
    if (d > change) change = d;
  }
  return change;
}

struct ClippedValues {
  std::vector<double> values;
  double change = 0.0;  // the largest cell change over every entry
};

// Alternating projections with one residual per entry (Dykstra's scheme). The bank is only read
// here; the caller stores the result.
Result<ClippedValues> project_clipped_table(const TableBank& bank, std::uint64_t t,
                                            std::span<const std::pair<std::size_t, ClipFloors>> entries,
                                            std::span<const FeatureFamily> families,
                                            std::span<const std::vector<double>> marginals,
                                            const MeasureRows& rows, double total_weight) {
  const EffectTable& table = bank.tables[t];
  // Computed once and used for every entry and sweep: the projections must share one weighting for
  // the correction terms to fit together.
  const std::vector<double> measure =
      VOSTREL_TRY(aggregate_measure_rows(table, bank, marginals, rows, total_weight));
  const std::vector<double> start = VOSTREL_TRY(table.values.to_dense());
  std::vector<double> cur;
  VOSTREL_CHECK(try_reserve(cur, start.size(), "clipped values"));
  cur.assign(start.begin(), start.end());
  // What each entry's last projection took away. Without these, sweeping could still reach values
  // that meet the floors, but not in general the closest ones.
  std::vector<std::vector<double>> residuals(entries.size());
  for (std::vector<double>& r : residuals) VOSTREL_CHECK(try_resize(r, start.size(), "clip residual", 0.0));
  std::vector<double> input;
  VOSTREL_CHECK(try_reserve(input, start.size(), "clip input"));
  // A single entry has no other projection to undo its work, so one pass is enough.
  const std::uint32_t sweeps = entries.size() >= 2 ? kMultiEntrySweeps : 1;
  for (std::uint32_t sweep = 0; sweep < sweeps; ++sweep) {
    double change = 0.0;
    for (std::size_t k = 0; k < entries.size(); ++k) {
      const auto& [family_index, floors] = entries[k];
      if (family_index >= families.size()) return fail(repair_error("clip family"));
      const FeatureFamily& f = families[family_index];
      std::vector<double>& residual = residuals[k];
      input.clear();
      const std::size_t n_in = std::min(cur.size(), residual.size());
      // Gives back what this entry removed last time. If it took a cell from 1.0 to 0.7, its
      // residual is 0.3; should another entry then move the cell to 0.6, the next input is 0.9.
      for (std::size_t i = 0; i < n_in; ++i) input.push_back(cur[i] + residual[i]);
      std::vector<double> p =
          VOSTREL_TRY(project_on_axis(table, input, measure, f.raw, f.increasing, floors, bank.merged_grids));
      const std::size_t n_res = std::min({input.size(), p.size(), residual.size()});
      for (std::size_t i = 0; i < n_res; ++i) residual[i] = input[i] - p[i];
      // Measured against cur rather than input, since input also holds the residual and would show
      // a difference even when the table has settled.
      const double moved = max_abs_change(cur, p);
      if (moved > change) change = moved;
      cur = std::move(p);
    }
    if (change <= kSweepConvergence) break;
  }
  // Compared with the starting values, so moves that cancel out between sweeps are not counted.
  const double total_change = max_abs_change(start, cur);
  return ClippedValues{std::move(cur), total_change};
}

}  // namespace

// Lists the floors without changing the bank, ordered by table position and then by family index.
Result<std::vector<ClipEntry>> clip_floors(const TableBank& bank, std::span<const FeatureFamily> families) {
  const ClipList clips = VOSTREL_TRY(clip_list(bank, families));
  std::vector<ClipEntry> out;
  for (const auto& [t, entries] : clips) {
    for (const auto& [family, floors] : entries) out.push_back(ClipEntry{t, family, floors});
  }
  return out;
}

// Returns the positions of the replaced tables, ascending and without duplicates, for the
// re-purification that follows. A failure midway leaves earlier tables already replaced, so
// project_monotone passes its working copy.
Result<std::vector<std::uint64_t>> clip_families(TableBank& bank, std::span<const FeatureFamily> families,
                                                 std::span<const std::vector<double>> marginals,
                                                 const MeasureRows& rows, double total_weight,
                                                 std::vector<MonotoneFeatureReport>& reports) {
  // All floors are fixed before the first table is replaced; a projection in the loop does not
  // alter the floors of later tables.
  const ClipList clips = VOSTREL_TRY(clip_list(bank, families));
  std::vector<std::uint64_t> projected;
  VOSTREL_CHECK(try_reserve(projected, clips.size(), "clipped tables"));
  // A table's projection is a pass over the rows: a step an interrupted call
  // (parallel/interrupt.hpp) takes no further.
  for (const auto& [t, entries] : clips) {
    VOSTREL_CHECK(parallel::check_interrupt());
    if (t >= bank.tables.size()) return fail(repair_error("clipped table"));
    ClippedValues clipped =
        VOSTREL_TRY(project_clipped_table(bank, t, entries, families, marginals, rows, total_weight));
    EffectTable& table = bank.tables[t];
    const std::vector<std::uint32_t> feature_set = raw_id_list(table.u);
    for (const auto& entry : entries) {
      // The index needs no check here, because project_clipped_table has already failed on one out
      // of range.
      const FeatureFamily& f = families[entry.first];
      const std::size_t r = VOSTREL_TRY(find_feature_report(reports, f.raw));
      if (r >= reports.size()) return fail(repair_error("report"));
      reports[r].clipped.push_back(feature_set);
      // Each family clipping this table is charged with the table's whole change, not its own
      // part, and keeps the maximum over its tables.
      reports[r].clip_change = std::fmax(reports[r].clip_change, clipped.change);
    }
    // The values are moved out here, so this has to stay the last use of them.
    table.values = VOSTREL_TRY(Tensor::from_values(widen_u32_to_u64(table.values.shape), std::move(clipped.values)));
    projected.push_back(t);
  }
  return projected;
}

}  // namespace vostrel
