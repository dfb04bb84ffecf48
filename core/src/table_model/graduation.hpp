#pragma once
// The graduation exchange of a deployed tables model: the dense low-order
// tables handed to an outside smoothing solver, the smoothed values written
// back and re-purified, and the no-harm guard on the weighted deviance that
// decides whether the graduated model is kept.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "data/grid/binned_matrix.hpp"
#include "error/error.hpp"
#include "loss/objective.hpp"
#include "table_model/smooth_high_order.hpp"
#include "table_model/table_model.hpp"

namespace vostrel {

// Guard tolerances: the graduated deviance may be at most this many times the
// given model's, over all rows or over the caller's evaluation rows.
inline constexpr double kGraduationAllRowsTolerance = 1.01;
inline constexpr double kGraduationEvalRowsTolerance = 1.001;
inline constexpr std::uint64_t kGraduationDefaultMaxCells = 2500;

// One dense order-1 or order-2 table as the solver sees it.
struct GraduationPayload {
  std::uint64_t index = 0;  // position in the bank's tables
  std::vector<std::uint32_t> features;
  std::vector<std::uint64_t> shape;
  std::vector<double> values;   // row-major
  std::vector<double> support;  // row-major, same shape
  std::vector<bool> categorical;  // per axis: its raw feature is not numeric
};

// The tables with dense values and support, one or two extents and at most
// `max_cells` cells, in bank order; other tables are passed over silently.
Result<std::vector<GraduationPayload>> graduation_table_payloads(const TableModel& model, std::uint64_t max_cells);

// The complete new cells of one dense table, row-major.
struct GraduationUpdate {
  std::uint64_t table = 0;
  std::vector<double> values;
};

// A copy of `model` carrying `bank` (its own bank, or one whose factored
// effects were smoothed) with the updates written and the dense tables
// re-purified; empty updates return the copy untouched.
Result<TableModel> apply_graduation_tables(const TableModel& model, TableBank bank,
                                           std::vector<GraduationUpdate> updates);

// One row's weighted deviance; the expected value exposure * mu is floored at
// 1e-12 for every loss. SquaredError and Softmax measure (y - m)^2.
double unit_deviance(Loss loss, std::optional<float> power, float y, float mu, float weight, float exposure);

// The weighted deviance of response-scale predictions under the model's
// recorded objective: per-row values in parallel, summed in row order.
Result<double> weighted_deviance_sum(const TableModel& model, std::span<const float> y, std::span<const float> pred,
                                     std::span<const float> weight, std::optional<std::span<const float>> exposure);

// values[r] for each r of `rows` in order; rows not below the length are passed over.
Result<std::vector<float>> gather_graduation_rows(std::span<const std::uint32_t> rows, std::span<const float> values);

// The guard: a finite d1 not above d0 * tolerance (a NaN d0 rejects nothing).
bool graduation_adopts(double d0, double d1, double tolerance);

// The smoothing limits a graduation call hands on: 4096 new boxes when
// `box_budget` is 0, else its headroom over the bank's boxes, capped at 4096.
SmoothingBudgets graduation_budgets(const TableBank& bank, std::uint64_t box_budget);
// The same limits when `boxes_left` of a non-zero `box_budget` remain.
SmoothingBudgets graduation_budgets_left(std::uint64_t box_budget, std::uint64_t boxes_left);
// The boxes of every factored effect of the bank.
std::uint64_t factored_box_count(const TableBank& bank);
// The raw features of the model's numeric provenance entries: the axes the
// high-order smoothing may diffuse.
std::vector<std::uint32_t> numeric_raw_features(const TableModel& model);

struct GraduationRequest {
  std::span<const float> y;
  std::span<const float> weight;
  std::optional<std::span<const float>> exposure;
  std::vector<GraduationUpdate> updates;
  std::optional<std::vector<std::uint32_t>> eval_rows;
  double alpha = 0.0;
  std::uint64_t box_budget = 0;
  bool reanchor = true;
  // The model was fitted with exposure (the bindings' run-time record): a
  // call that reads rows is refused without the exposure (check_fit_exposure).
  bool fitted_with_exposure = false;
};

struct GraduationOutcome {
  TableModel model;  // the graduated model when adopted, else a copy of the given one
  bool adopted = true;
  std::vector<GraduationBoxReport> reports;
};

// Whether a graduation reads the caller's rows: only with updates or with a
// factored effect the smoothing changed; else the model is returned as it is.
bool graduation_reads_rows(bool has_updates, std::span<const GraduationBoxReport> smoothing);

// Binds the caller's rows to the model's grids; called at most once.
using GraduationDesign = std::function<Result<BinnedMatrix>()>;

Result<GraduationOutcome> evaluate_graduation(const TableModel& model, GraduationRequest request,
                                              const GraduationDesign& design);

}  // namespace vostrel
