// Monotone enforcement of a tables-only model: the rows as merged cells, the
// projection, and the intercept re-anchored by the objective's link.
#include <cmath>
#include <utility>

#include "engine/boost/fit_checks.hpp"
#include "error/format.hpp"
#include "explain/bank_scoring.hpp"
#include "monotone/projection.hpp"
#include "parallel/interrupt.hpp"
#include "prune/reanchor.hpp"
#include "util/alloc.hpp"

namespace vostrel {

namespace {

Result<void> check_rows(std::string_view name, std::size_t len, std::uint32_t n_rows) {
  if (len == n_rows) return {};
  return fail(CoreError::shape_mismatch(str_cat("monotone ", name, " len ", len, " != n_rows ", n_rows)));
}

// The shift that brings the projected bank's weighted predicted total back to the observed one.
Result<double> reanchor_projected(const TableBank& bank, const TableModel& model, const BinnedMatrix& matrix,
                                  const Objective& objective, const MonotoneInputs& in) {
  std::vector<double> scores;
  VOSTREL_CHECK(try_resize(scores, matrix.n_rows, "monotone scores", 0.0));
  VOSTREL_CHECK(score_bank_into(bank, model.schema.cat_encoders.encoders, matrix, scores));
  return link_shift(scores, in.y, in.weight, in.offset, objective);
}

// h weighs every least-squares fit of the projection, y and weight the
// re-anchoring sums: a NaN or a negative entry would bend them silently.
Result<void> check_monotone_rows(Loss loss, const MonotoneInputs& in) {
  for (std::size_t i = 0; i < in.h.size(); ++i) {
    if (!(in.h[i] >= 0.0) || !std::isfinite(in.h[i]))
      return fail(CoreError::invalid_input(str_cat("monotone h[", i, "] must be finite and >= 0, got ", in.h[i])));
  }
  if (!in.reanchor) return {};
  return check_row_values(loss, RowValues{in.y, in.weight, std::nullopt, in.offset});
}

}  // namespace

Result<MonotoneEnforcement> enforce_monotone(const TableModel& model, const BinnedMatrix& matrix,
                                             const Objective& objective,
                                             std::span<const MonotoneConstraint> constraints,
                                             const MonotoneInputs& inputs) {
  // A short list would silently drop rows from the measures or the re-anchoring.
  VOSTREL_CHECK(check_rows("y", inputs.y.size(), matrix.n_rows));
  VOSTREL_CHECK(check_rows("weight", inputs.weight.size(), matrix.n_rows));
  if (inputs.offset) VOSTREL_CHECK(check_rows("exposure", inputs.offset->size(), matrix.n_rows));
  VOSTREL_CHECK(check_rows("h", inputs.h.size(), matrix.n_rows));
  VOSTREL_CHECK(check_monotone_rows(objective.loss_kind().loss, inputs));

  const std::vector<std::vector<std::uint32_t>> columns = VOSTREL_TRY(model.merged_cell_columns(matrix));
  MeasureRows rows;
  VOSTREL_CHECK(try_reserve(rows.cells, columns.size(), "monotone row cells"));
  for (const std::vector<std::uint32_t>& c : columns) rows.cells.emplace_back(c);
  rows.weights = inputs.h;
  VOSTREL_CHECK(parallel::check_interrupt());
  MonotoneProjection projection = VOSTREL_TRY(project_monotone(model.bank, constraints, rows));
  VOSTREL_CHECK(parallel::check_interrupt());
  if (projection.report.certified) return MonotoneEnforcement{model, std::move(projection.report)};

  if (inputs.reanchor) {
    projection.bank.f0 += VOSTREL_TRY(reanchor_projected(projection.bank, model, matrix, objective, inputs));
  }
  VOSTREL_CHECK(parallel::check_interrupt());
  TableModel out;
  out.bank = std::move(projection.bank);
  out.grids = model.grids;
  out.provenance = model.provenance;
  out.link = model.link;
  out.mode = model.mode;
  out.schema = model.schema;
  out.schema_version = model.schema_version;
  VOSTREL_CHECK(out.validate());
  return MonotoneEnforcement{std::move(out), std::move(projection.report)};
}

}  // namespace vostrel
