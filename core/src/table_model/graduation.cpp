/*
 * Decides whether a tables model should be replaced by an edited copy of itself, and builds that
 * copy. A candidate gets its high-order factored effects smoothed, then caller-supplied cell
 * values written into its dense tables, which are then purified again. Both models are scored on
 * the same design, and the candidate is kept only if its weighted deviance stays within a
 * tolerance of the original's. The payload function hands out the tables a caller may reshape, and
 * updates come back under the same table indices. The input model is never changed: rejection or
 * failure leaves it as it was.
 */
#include "table_model/graduation.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "banding/repurify.hpp"
#include "engine/boost/fit_checks.hpp"
#include "error/format.hpp"
#include "explain/bank_arith.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

constexpr std::uint64_t kEffectBoxLimit = 1024;
// Upper bound on the box headroom of one smoothing call. It also stands in for the headroom when
// the caller sets no box budget.
constexpr std::uint64_t kExpansionCap = 4096;
constexpr std::uint64_t kMaskEntryBudget = 2000000;
// Lower bound of the expected value in unit_deviance, so that divisions and logarithms stay finite
// when a prediction is zero.
constexpr double kExpectedFloor = 1e-12;
// Keeps 1 - p positive in the logistic deviance, where it is a divisor inside a logarithm.
constexpr double kLogisticCeiling = 0.999999999999;
constexpr float kDefaultTweediePower = 1.5f;

// A single banded axis is enough to send the whole bank down the banded route of repurify_dense.
bool any_banded_axis(const TableBank& bank) {
  for (const EffectTable& t : bank.tables) {
    for (const AxisId& a : t.axes) {
      if (a.band_of) return true;
    }
  }
  return false;
}

// Updates are applied one by one, so a failure midway leaves the earlier tables already written.
// That is harmless to the caller of apply_graduation_tables, which works on its own bank and
// returns no model on failure. The values are moved out of each update, so the list is spent
// afterwards.
Result<void> write_updates(TableBank& bank, std::vector<GraduationUpdate>& updates) {
  std::unordered_set<std::uint64_t> seen;
  for (GraduationUpdate& u : updates) {
    // Without this test a second update of the same table would silently overwrite the first.
    if (!seen.insert(u.table).second) {
      return fail(CoreError::invalid_input(str_cat("graduation table ", u.table, " was updated more than once")));
    }
    if (u.table >= bank.tables.size()) {
      return fail(CoreError::invalid_input(str_cat("graduation table index ", u.table, " out of range")));
    }
    Tensor& values = bank.tables[u.table].values;
    if (!values.is_dense()) {
      return fail(CoreError::invalid_input(str_cat("graduation table ", u.table, " is sparse")));
    }
    const std::uint64_t cells = values.n_cells();
    // One NaN or infinite cell would spread into other tables and the intercept during
    // purification, so it is stopped here.
    const bool finite = std::all_of(u.values.begin(), u.values.end(), [](double v) { return std::isfinite(v); });
    if (u.values.size() != cells || !finite) {
      return fail(CoreError::invalid_input(str_cat("graduation table ", u.table, " received ", u.values.size(),
                                                   " finite cells, expected ", cells)));
    }
    // The shape comes from the table and not from the update. An update is a flat list in the
    // tensor's own cell order; a 3 x 4 table needs exactly 12 values.
    const std::vector<std::uint64_t> extents = widen_u32_to_u64(values.shape);
    values = VOSTREL_TRY(Tensor::from_values(extents, std::move(u.values)));
  }
  return {};
}

// Re-purifies the dense tables of `bank` in place; factored effects are kept
// as they are (a banded bank refuses them).
Result<void> repurify_dense(TableBank& bank) {
  if (any_banded_axis(bank)) {
    bank = VOSTREL_TRY(banding::repurify_bank(bank, bank.w, nullptr));
    return {};
  }
  // The tables are copied, not moved, so the bank still holds its own if the rebuild fails.
  std::vector<RawEffect> raw;
  VOSTREL_CHECK(try_reserve(raw, bank.tables.size(), "graduation raw effects"));
  for (const EffectTable& t : bank.tables) raw.push_back(RawEffect{t.u, t.values, t.support, t.axes});
  TableBank rebuilt = VOSTREL_TRY(bank_from_raw_effects(bank.f0, bank.merged_grids, bank.w, std::move(raw)));
  // Purification can move mass between tables and into the intercept, so f0 and the tables must be
  // taken from the rebuilt bank together. The reference measure w and the factored effects stay
  // those of the bank.
  bank.f0 = rebuilt.f0;
  bank.tables = std::move(rebuilt.tables);
  bank.merged_grids = std::move(rebuilt.merged_grids);
  // The joint variance belongs to the tables before the update, so it is dropped rather than left
  // stale.
  bank.joint_total_variance.reset();
  return {};
}

// An empty list has to fail: both deviances would be sums over nothing, and graduation_adopts
// accepts 0 against 0. Repeated rows pass and count once per occurrence.
Result<void> check_eval_rows(const std::vector<std::uint32_t>& rows, std::size_t n) {
  if (rows.empty()) return fail(CoreError::invalid_input("graduation eval_rows must not be empty"));
  for (const std::uint32_t r : rows) {
    if (r >= n) {
      return fail(CoreError::invalid_input(str_cat("graduation eval row ", r, " is out of range for ", n, " rows")));
    }
  }
  return {};
}

// ln(observed / expected) over the rows all lists share, or 0 when either
// total is not positive.
double reanchor_shift(std::span<const float> y, std::span<const float> mu, std::span<const float> weight,
                      std::optional<std::span<const float>> exposure) {
  std::size_t n = std::min({y.size(), mu.size(), weight.size()});
  if (exposure) n = std::min(n, exposure->size());
  double observed = 0.0;
  double expected = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = weight[i];
    const double e = exposure ? static_cast<double>((*exposure)[i]) : 1.0;
    observed += w * static_cast<double>(y[i]);
    expected += e * static_cast<double>(mu[i]) * w;
  }
  // Under a log link, adding this shift to the intercept scales every prediction by observed /
  // expected. With 120 observed and 100 expected it is ln 1.2, about 0.182, which raises the
  // expected total to 120. NaN totals fail both comparisons and give no shift.
  if (observed > 0.0 && expected > 0.0) return std::log(observed / expected);
  return 0.0;
}

}  // namespace

// Tables that are sparse, have neither one nor two axes, or exceed max_cells are skipped without
// an error. A support shape that differs fails the call, but only for a table that passed those
// tests.
Result<std::vector<GraduationPayload>> graduation_table_payloads(const TableModel& model, std::uint64_t max_cells) {
  std::vector<GraduationPayload> out;
  const std::vector<EffectTable>& tables = model.bank.tables;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const EffectTable& t = tables[i];
    if (!t.values.is_dense() || !t.support.is_dense()) continue;
    if (t.values.shape.empty() || t.values.shape.size() > 2) continue;
    if (t.values.n_cells() > max_cells) continue;
    if (t.support.shape != t.values.shape) {
      return fail(CoreError::shape_mismatch(str_cat("graduation table ", i, " support shape differs from values")));
    }
    GraduationPayload p;
    // The position in the bank, not in the output, so skipped tables leave gaps. write_updates
    // looks tables up by this same number.
    p.index = i;
    for (const AxisId& axis : t.axes) {
      const auto it = std::find_if(model.provenance.begin(), model.provenance.end(),
                                   [&](const AxisProvenance& e) { return e.raw == axis.raw; });
      if (it == model.provenance.end()) {
        return fail(internal_error(str_cat("graduation table ", i, " axis raw ", axis.raw, " has no provenance")));
      }
      // Every axis kind other than Numeric counts as categorical here.
      p.categorical.push_back(it->kind.tag != AxisKind::Tag::Numeric);
    }
    for (const FeatureId f : t.u) p.features.push_back(f.value);
    p.shape = widen_u32_to_u64(t.values.shape);
    // std::get throws on the wrong alternative; the is_dense tests at the top of the loop rule
    // that out.
    const auto& values = std::get<Tensor::Dense>(t.values.data).values;
    const auto& support = std::get<Tensor::Dense>(t.support.data).values;
    VOSTREL_CHECK(try_reserve(p.values, values.size(), "graduation payload"));
    VOSTREL_CHECK(try_reserve(p.support, support.size(), "graduation payload"));
    p.values.assign(values.begin(), values.end());
    p.support.assign(support.begin(), support.end());
    out.push_back(std::move(p));
  }
  return out;
}

// With no updates the given bank is returned as it is, without purification. That is the path for
// a candidate changed only by smoothing.
Result<TableModel> apply_graduation_tables(const TableModel& model, TableBank bank,
                                           std::vector<GraduationUpdate> updates) {
  // Members are copied one at a time to avoid copying a bank that is about to be replaced. A
  // member not assigned here keeps its default in the result, so a new field of TableModel that
  // must survive graduation has to be added.
  TableModel copy;
  copy.grids = model.grids;
  copy.provenance = model.provenance;
  copy.link = model.link;
  copy.mode = model.mode;
  copy.schema = model.schema;
  copy.schema_version = model.schema_version;
  copy.bank = std::move(bank);
  if (updates.empty()) return copy;
  VOSTREL_CHECK(write_updates(copy.bank, updates));
  VOSTREL_CHECK(repurify_dense(copy.bank));
  return copy;
}

// Weighted deviance of one row, with exposure scaling the prediction and weight scaling the
// result. A Poisson row with y = 0, mu = 0.5 and exposure 2 has m = 1 and contributes 2 times its
// weight.
double unit_deviance(Loss loss, std::optional<float> power, float y, float mu, float weight, float exposure) {
  const double yd = y;
  // The argument order matters: std::max returns its first argument when that is NaN, so a NaN
  // prediction survives the floor and reaches the guard, which refuses a NaN candidate deviance.
  const double m = std::max(static_cast<double>(exposure) * static_cast<double>(mu), kExpectedFloor);
  double d = 0.0;
  switch (loss) {
    case Loss::SquaredError:
    case Loss::Softmax:
      d = (yd - m) * (yd - m);
      break;
    case Loss::Logistic: {
      const double p = std::min(std::max(m, kExpectedFloor), kLogisticCeiling);
      const double g = std::min(std::max(yd, 0.0), 1.0);
      double s = 0.0;
      // Each term is skipped when its factor is zero, since 0 * log(0) is NaN. For y = 1 and p =
      // 0.8 only this one counts: 2 * ln(1.25), about 0.446.
      if (g > 0.0) s += g * std::log(g / p);
      if (g < 1.0) s += (1.0 - g) * std::log((1.0 - g) / (1.0 - p));
      d = 2.0 * s;
      break;
    }
    case Loss::Poisson: {
      // The limit of y * ln(y / m) as y goes to 0 is 0, which the formula itself would give as
      // NaN.
      const double term = yd > 0.0 ? yd * std::log(yd / m) : 0.0;
      d = 2.0 * (term - (yd - m));
      break;
    }
    case Loss::Gamma: {
      // A target that is not positive gives r = 1 and so zero deviance, which avoids the logarithm
      // of zero or less.
      const double r = yd > 0.0 ? yd / m : 1.0;
      d = 2.0 * (r - 1.0 - std::log(r));
      break;
    }
    case Loss::Tweedie: {
      const double p = power.value_or(kDefaultTweediePower);
      const double yp = std::max(yd, 0.0);
      // The power must be neither 1 nor 2, as both 1 - p and 2 - p are divisors. With p = 1.5, y =
      // 0 and m = 4 the first two terms vanish and d = 2 * (2 / 0.5) = 8; with y = 4 the terms
      // cancel to 0.
      const double first = yp > 0.0 ? std::pow(yp, 2.0 - p) / ((1.0 - p) * (2.0 - p)) : 0.0;
      d = 2.0 * (first - yp * std::pow(m, 1.0 - p) / (1.0 - p) + std::pow(m, 2.0 - p) / (2.0 - p));
      break;
    }
  }
  return static_cast<double>(weight) * d;
}

Result<double> weighted_deviance_sum(const TableModel& model, std::span<const float> y, std::span<const float> pred,
                                     std::span<const float> weight, std::optional<std::span<const float>> exposure) {
  const std::size_t n = y.size();
  const std::size_t n_exp = exposure ? exposure->size() : n;
  if (pred.size() != n || weight.size() != n || n_exp != n) {
    return fail(CoreError::shape_mismatch(str_cat("graduation deviance lengths y=", n, ", pred=", pred.size(),
                                                  ", weight=", weight.size(), ", exposure=", n_exp)));
  }
  const Loss loss = model.schema.objective.loss;
  const std::optional<float> power = model.schema.objective.tweedie_rho;
  std::vector<double> rows;
  VOSTREL_CHECK(try_resize(rows, n, "graduation deviance", 0.0));
  // Each chunk writes only its own slots of rows, so the workers need no locking.
  parallel::for_range(0, n, 4096, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      rows[i] = unit_deviance(loss, power, y[i], pred[i], weight[i], exposure ? (*exposure)[i] : 1.0f);
    }
  });
  // Sequential in row order: the guard's decision never depends on the pool.
  double sum = 0.0;
  for (const double v : rows) sum += v;
  return sum;
}

// Rows past the end are dropped without an error, which would put lists of different lengths out
// of step. evaluate_graduation avoids this by checking the rows against n first.
Result<std::vector<float>> gather_graduation_rows(std::span<const std::uint32_t> rows, std::span<const float> values) {
  std::vector<float> out;
  VOSTREL_CHECK(try_reserve(out, rows.size(), "graduation rows"));
  for (const std::uint32_t r : rows) {
    if (r < values.size()) out.push_back(values[r]);
  }
  return out;
}

// With d0 = 200 and a tolerance of 1.01, d1 may reach 202. Equality passes, and a NaN or infinite
// d1 is refused.
bool graduation_adopts(double d0, double d1, double tolerance) {
  return std::isfinite(d1) && !(d1 > d0 * tolerance);
}

std::vector<std::uint32_t> numeric_raw_features(const TableModel& model) {
  std::vector<std::uint32_t> raws;
  for (const AxisProvenance& p : model.provenance) {
    if (p.kind.tag == AxisKind::Tag::Numeric) raws.push_back(p.raw);
  }
  return raws;
}

std::uint64_t factored_box_count(const TableBank& bank) {
  std::uint64_t boxes = 0;
  for (const FactoredEffect& e : bank.factored) boxes += e.boxes.size();
  return boxes;
}

// A box_budget of 0 means no budget, and boxes_left is then ignored. Otherwise the headroom is
// what is left, up to the cap.
SmoothingBudgets graduation_budgets_left(std::uint64_t box_budget, std::uint64_t boxes_left) {
  SmoothingBudgets b;
  b.max_effect_boxes = kEffectBoxLimit;
  b.box_headroom = box_budget == 0 ? kExpansionCap : std::min(boxes_left, kExpansionCap);
  b.mask_entries = kMaskEntryBudget;
  return b;
}

SmoothingBudgets graduation_budgets(const TableBank& bank, std::uint64_t box_budget) {
  const std::uint64_t boxes = factored_box_count(bank);
  // The test before the subtraction keeps the unsigned difference from wrapping when the bank
  // already meets or exceeds its budget. A budget of 5000 with 4500 boxes leaves 500; with 6000
  // boxes it leaves 0.
  return graduation_budgets_left(box_budget, box_budget > boxes ? box_budget - boxes : 0);
}

bool graduation_reads_rows(bool has_updates, std::span<const GraduationBoxReport> smoothing) {
  return has_updates ||
         std::any_of(smoothing.begin(), smoothing.end(), [](const GraduationBoxReport& r) { return r.applied; });
}

Result<GraduationOutcome> evaluate_graduation(const TableModel& model, GraduationRequest request,
                                              const GraduationDesign& design) {
  const std::vector<std::uint32_t> numeric = numeric_raw_features(model);
  const SmoothingBudgets budgets = graduation_budgets(model.bank, request.box_budget);
  SmoothedBank smoothed = VOSTREL_TRY(smooth_high_order(model.bank, numeric, request.alpha, budgets));
  GraduationOutcome out;
  out.reports = std::move(smoothed.reports);
  // When no table is updated and no smoothing was applied there is nothing to judge, so the model
  // is adopted unchanged. This return comes before the row checks, so the row inputs are not
  // validated and design() is not called.
  if (!graduation_reads_rows(!request.updates.empty(), out.reports)) {
    out.model = model;
    out.adopted = true;
    return out;
  }
  VOSTREL_CHECK(check_fit_exposure(request.fitted_with_exposure, true, request.exposure.has_value()));
  const std::size_t n = request.y.size();
  if (request.eval_rows) VOSTREL_CHECK(check_eval_rows(*request.eval_rows, n));
  const std::size_t n_exp = request.exposure ? request.exposure->size() : n;
  if (request.weight.size() != n || n_exp != n) {
    return fail(CoreError::shape_mismatch(str_cat("graduation input lengths y=", n, ", weight=",
                                                  request.weight.size(), ", exposure=", n_exp)));
  }
  // Exposure scales every expected value below: a zero, negative or NaN entry
  // would move the intercept and the guard silently. A negative weight turns
  // the guard around (it would adopt harm), and a target the loss cannot take
  // makes its deviance meaningless.
  VOSTREL_CHECK(
      check_row_values(model.schema.objective.loss, RowValues{request.y, request.weight, request.exposure, std::nullopt}));
  // The smoothing, the re-purified copy, the design, the re-anchoring and the
  // two scorings are the steps an interrupted call (parallel/interrupt.hpp)
  // stops between; the scorings also stop between their row chunks.
  VOSTREL_CHECK(parallel::check_interrupt());
  TableModel candidate =
      VOSTREL_TRY(apply_graduation_tables(model, std::move(smoothed.bank), std::move(request.updates)));
  VOSTREL_CHECK(parallel::check_interrupt());
  // The design is requested only once the inputs have passed and a candidate exists, so a call
  // that fails earlier does not pay for it.
  const BinnedMatrix x = VOSTREL_TRY(design());
  // Predictions are paired with y, weight and exposure by position, so the row counts must agree.
  if (x.n_rows != n) {
    return fail(CoreError::shape_mismatch(str_cat("graduation design has ", x.n_rows, " rows but y has ", n)));
  }
  // Built after purification, which can replace the tables and merged grids these maps are bound
  // to.
  const CellMaps candidate_maps = VOSTREL_TRY(candidate.build_cell_maps());
  if (request.reanchor && model.link == Link::Log) {
    const std::vector<float> mu = VOSTREL_TRY(candidate.predict(x, std::nullopt, &candidate_maps));
    // Fitted on all rows, even when eval_rows limits the comparison. Only f0 changes, which is not
    // among the buffers the maps record, and maps from build_cell_maps carry no compiled bank, so
    // the same maps serve the scoring below.
    candidate.bank.f0 += reanchor_shift(request.y, mu, request.weight, request.exposure);
  }
  VOSTREL_CHECK(parallel::check_interrupt());
  const std::vector<float> before = VOSTREL_TRY(model.predict(x, std::nullopt));
  VOSTREL_CHECK(parallel::check_interrupt());
  const std::vector<float> after = VOSTREL_TRY(candidate.predict(x, std::nullopt, &candidate_maps));
  VOSTREL_CHECK(parallel::check_interrupt());
  double d0 = 0.0;
  double d1 = 0.0;
  double tolerance = kGraduationAllRowsTolerance;
  if (request.eval_rows) {
    const std::span<const std::uint32_t> rows = *request.eval_rows;
    // Every list is gathered with the same rows in the same order, so entry k of each still
    // describes the same row.
    const std::vector<float> y = VOSTREL_TRY(gather_graduation_rows(rows, request.y));
    const std::vector<float> w = VOSTREL_TRY(gather_graduation_rows(rows, request.weight));
    std::optional<std::vector<float>> e;
    if (request.exposure) e = VOSTREL_TRY(gather_graduation_rows(rows, *request.exposure));
    const std::vector<float> p0 = VOSTREL_TRY(gather_graduation_rows(rows, before));
    const std::vector<float> p1 = VOSTREL_TRY(gather_graduation_rows(rows, after));
    std::optional<std::span<const float>> ev;
    if (e) ev = std::span<const float>(*e);
    d0 = VOSTREL_TRY(weighted_deviance_sum(model, y, p0, w, ev));
    // The original model is passed for both sums because only its objective is read, and the
    // candidate's schema is a copy of it.
    d1 = VOSTREL_TRY(weighted_deviance_sum(model, y, p1, w, ev));
    tolerance = kGraduationEvalRowsTolerance;
  } else {
    d0 = VOSTREL_TRY(weighted_deviance_sum(model, request.y, before, request.weight, request.exposure));
    d1 = VOSTREL_TRY(weighted_deviance_sum(model, request.y, after, request.weight, request.exposure));
  }
  if (graduation_adopts(d0, d1, tolerance)) {
    // Validation runs only on a candidate about to be returned; if it fails, the whole call fails
    // instead of falling back to the original.
    VOSTREL_CHECK(candidate.validate());
    out.model = std::move(candidate);
    out.adopted = true;
  } else {
    // The reports stay in the outcome, so a report can say applied although the returned model is
    // the original. Callers must read adopted as well.
    out.model = model;
    out.adopted = false;
  }
  return out;
}

}  // namespace vostrel
