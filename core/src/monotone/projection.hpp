#pragma once
// The monotone projection of a tables-only model, on the kernels of
// monotone.hpp:
//   MonotoneReport            one record per constraint, with its certificate
//   main_steps / certify_family  the worst signed step of a feature's family
//   clip_families             clip floors of the interaction tables, then their projection
//   repurify_modified_tables  purity restored under the clipped tables only
//   project_monotone          the driver on a bank
//   enforce_monotone          the entry on a TableModel, with intercept re-anchoring
//   write_monotone_report_json  the compact JSON text of a report
// Everything but the row cells and the scoring runs on the calling thread, in
// fixed orders. A family passes when its worst signed step is >= -1e-9; the
// final check after a projection allows -1e-9 times the scale of its values.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/grid/binned_matrix.hpp"
#include "error/error.hpp"
#include "explain/bank.hpp"
#include "loss/objective.hpp"
#include "monotone/monotone.hpp"
#include "table_model/table_model.hpp"

namespace vostrel {

inline constexpr double kMonotonePassTolerance = -1e-9;

// One constrained raw feature and its direction.
struct MonotoneConstraint {
  std::uint32_t raw = 0;
  bool increasing = true;

  friend bool operator==(const MonotoneConstraint&, const MonotoneConstraint&) = default;
};

struct MonotoneFeatureReport {
  std::uint32_t feature = 0;
  std::int8_t sign = 1;                             // +1 rising, -1 falling
  std::vector<std::vector<std::uint32_t>> tables;   // every table and factored effect holding it, sorted
  std::string certificate = "exact";                // "bound" when the first certification only bounded
  double worst_step_before = 0.0;
  double worst_step_after = 0.0;
  double main_change = 0.0;
  std::vector<std::vector<std::uint32_t>> clipped;  // in ascending bank position
  double clip_change = 0.0;

  friend bool operator==(const MonotoneFeatureReport&, const MonotoneFeatureReport&) = default;
};

struct MonotoneReport {
  std::vector<MonotoneFeatureReport> features;  // constraint order
  bool certified = false;                       // every family passed and nothing changed

  friend bool operator==(const MonotoneReport&, const MonotoneReport&) = default;
};

struct FamilyCertificate {
  double worst = 0.0;  // the lowest main step plus lowest family step; +inf without steps
  bool exact = true;   // false when some component was only bounded
};

// n_steps entries: sign * (v[j + 2] - v[j + 1]) over the dense main values.
Result<std::vector<double>> main_steps(const EffectTable& main, const FeatureFamily& family);

Result<FamilyCertificate> certify_family(const FeatureFamily& family, const TableBank& bank);

// The position of the first report of `raw`.
Result<std::size_t> find_feature_report(std::span<const MonotoneFeatureReport> reports, std::uint32_t raw);

// The floors one family sets on one dense family table: per step, the least
// signed step the table may keep (absent: free).
struct ClipEntry {
  std::uint64_t table = 0;  // bank position
  std::size_t family = 0;   // index into the families
  std::vector<std::optional<double>> floors;
};

// Every family's clip floors, by ascending table position, then family order;
// a table whose floors would all be absent gets no entry.
Result<std::vector<ClipEntry>> clip_floors(const TableBank& bank, std::span<const FeatureFamily> families);

// Clips the dense family tables whose wrong-way steps the main steps cannot
// pay for, projecting each onto the floors of every family that clipped it.
// Returns the projected table positions, ascending; fills the reports' clip fields.
Result<std::vector<std::uint64_t>> clip_families(TableBank& bank, std::span<const FeatureFamily> families,
                                                 std::span<const std::vector<double>> marginals,
                                                 const MeasureRows& rows, double total_weight,
                                                 std::vector<MonotoneFeatureReport>& reports);

// Re-purifies the modified tables with every table under them as a bank of its
// own and merges the result back: replaced tables keep their positions, new
// lower-order tables are appended, the moved mass joins f0. On failure the bank
// is unchanged.
Result<void> repurify_modified_tables(TableBank& bank, std::span<const std::uint64_t> modified);

struct MonotoneProjection {
  TableBank bank;
  MonotoneReport report;
};

// `rows.cells` holds one merged-cell column per raw feature, `rows.weights` the
// loss curvature per row. The input bank is never changed.
Result<MonotoneProjection> project_monotone(const TableBank& bank, std::span<const MonotoneConstraint> constraints,
                                            const MeasureRows& rows);

struct MonotoneInputs {
  std::span<const float> y;
  std::span<const float> weight;
  std::optional<std::span<const float>> offset;  // ln(exposure) per row
  std::span<const double> h;                     // loss curvature per row at the model's score
  bool reanchor = true;
};

struct MonotoneEnforcement {
  TableModel model;
  MonotoneReport report;
};

// A new validated model projected onto the constraints, its intercept
// re-anchored by the objective's link when anything changed and `reanchor` is
// set; a model that already passes comes back as an unchanged copy.
Result<MonotoneEnforcement> enforce_monotone(const TableModel& model, const BinnedMatrix& matrix,
                                             const Objective& objective,
                                             std::span<const MonotoneConstraint> constraints,
                                             const MonotoneInputs& inputs);

// Compact JSON, the record's field order, non-finite floats as null; a writer
// failure is the serialization error "could not serialize monotone report: ...",
// out of memory when the text could not grow.
Result<std::string> write_monotone_report_json(const MonotoneReport& report);

}  // namespace vostrel
