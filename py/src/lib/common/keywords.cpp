/*
 * Parses keyword values into engine settings, chooses and builds the table bank an export reads,
 * and gathers rows for fold fits. plan_export_bank alone decides where the bank comes from;
 * keeps_stored_bank and check_joint_export_rows both call it, and export_requires_exposure takes
 * its result, so their answers agree as long as they get the same arguments. Nothing here keeps
 * state between calls.
 */
#include "lib/common/keywords.hpp"

#include <algorithm>
#include <cmath>

#include "error/format.hpp"
#include "explain/reweight.hpp"
#include "explain/summaries.hpp"
#include "joint/joint_project.hpp"
#include "report/rating_basis.hpp"

namespace vostrel::py {
namespace {

// Changes only the letters A to Z, whatever the locale; other bytes pass through untouched.
std::string ascii_lower(std::string_view s, bool dash_to_underscore) {
  std::string out(s);
  for (char& c : out) {
    if (dash_to_underscore && c == '-') c = '_';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <class T>
Result<std::vector<T>> gather(std::span<const T> column, std::span<const std::uint32_t> rows) {
  std::vector<T> out;
  out.reserve(rows.size());
  // The order and repeats of `rows` are kept: rows {2, 0, 2} over {a, b, c} give {c, a, c}.
  for (std::uint32_t r : rows) {
    if (r >= column.size())
      return fail(CoreError::internal(str_cat("fold gather row ", r, " out of range (len ", column.size(), ")")));
    out.push_back(column[r]);
  }
  return out;
}

}  // namespace

Result<RefMeasure> parse_ref_measure(std::optional<std::string_view> ref_measure, float laplace, float measure_floor) {
  // An absent keyword means product marginals. Case and dashes are folded first, so
  // "Product-Marginals" matches too, and the error below quotes the folded spelling. `laplace`
  // matters only to product marginals and `measure_floor` only to exposure marginals.
  const std::string n = ascii_lower(ref_measure.value_or("product_marginals"), true);
  if (n == "product" || n == "product_marginals") return RefMeasure::product_marginals(laplace);
  if (n == "uniform") return RefMeasure::uniform();
  if (n == "joint") return RefMeasure::joint();
  if (n == "exposure" || n == "exposure_marginals") return RefMeasure::exposure_marginals(measure_floor);
  return fail(CoreError::invalid_config(str_cat("unknown reference measure `", n, "`")));
}

Result<OverflowPolicy> parse_overflow(std::optional<std::string_view> overflow) {
  OverflowPolicy p;
  if (!overflow) return p;
  // Dashes are not folded here: "sparse_fallback" is accepted but "sparse-fallback" is refused.
  const std::string n = ascii_lower(*overflow, false);
  if (n == "hard" || n == "error")
    p.mode = OverflowPolicy::Mode::Error;
  else if (n == "sparse" || n == "sparse_fallback")
    p.mode = OverflowPolicy::Mode::SparseFallback;
  else if (n == "factor" || n == "factored")
    p.mode = OverflowPolicy::Mode::Factored;
  else
    return fail(CoreError::invalid_config(str_cat("overflow must be 'factored', 'error', or 'sparse', got `", n, "`")));
  return p;
}

Result<std::optional<RatingBasis>> parse_basis_json(std::optional<std::string_view> basis_json) {
  if (!basis_json) return std::optional<RatingBasis>{};
  auto basis = read_rating_basis_json(*basis_json);
  if (!basis) return fail(writer_failure("could not parse RatingBasis JSON: ", basis.error()));
  return std::optional<RatingBasis>(std::move(*basis));
}

namespace {

// Every stored table has a table of the same feature set in `fresh` whose
// support tensor is identical (shape, storage, indices, values).
bool reproduces_supports(const TableBank& stored, const TableBank& fresh) {
  // The comparison runs one way: extra tables in `fresh` are ignored, and a stored bank without
  // tables matches any other.
  for (const EffectTable& t : stored.tables) {
    const auto same = std::find_if(fresh.tables.begin(), fresh.tables.end(),
                                   [&](const EffectTable& f) { return f.u == t.u; });
    if (same == fresh.tables.end() || !(same->support == t.support)) return false;
  }
  return true;
}

}  // namespace

RefMeasure export_build_measure(const RefMeasure& measure, float measure_floor) {
  if (measure.tag == RefMeasure::Tag::Joint) return RefMeasure::exposure_marginals(measure_floor);
  return measure;
}

ExportBankPlan plan_export_bank(const RefMeasure& stored, const std::optional<RefMeasure>& measure, bool has_mass,
                                float measure_floor) {
  const RefMeasure effective = measure.value_or(stored);
  using Kind = ExportBankPlan::Kind;
  // Joint is tested first, so a joint measure never yields Stored, not even when it equals the
  // stored measure and no mass is given. The plan carries the build measure instead of the joint
  // one.
  if (effective.tag == RefMeasure::Tag::Joint) return {Kind::Joint, export_build_measure(effective, measure_floor)};
  // A mass outranks equality with the stored measure. With a stored uniform measure, asking for
  // uniform gives Stored without a mass but Recentred with one; asking for product marginals
  // without a mass gives Reweighted.
  if (has_mass) return {Kind::Recentred, effective};
  if (!measure || *measure == stored) return {Kind::Stored, effective};
  return {Kind::Reweighted, effective};
}

bool export_requires_exposure(const ExportBankPlan& plan, bool has_rows) {
  // For a joint plan this tests the exposure marginals set by export_build_measure, not the joint
  // measure the caller asked for.
  return has_rows && plan.kind != ExportBankPlan::Kind::Stored && weighs_rows_by_exposure(plan.measure);
}

Result<std::optional<TableBank>> check_joint_export_rows(const TableModel& model, const BinnedMatrix* rows,
                                                         std::optional<std::span<const float>> mass,
                                                         const std::optional<RefMeasure>& measure,
                                                         float measure_floor) {
  const TableBank& stored = model.bank;
  const ExportBankPlan plan = plan_export_bank(stored.w, measure, mass.has_value(), measure_floor);
  switch (plan.kind) {
    case ExportBankPlan::Kind::Stored:
      return std::optional<TableBank>{};
    case ExportBankPlan::Kind::Reweighted:
      return std::optional<TableBank>(VOSTREL_TRY(recompute_under(stored, plan.measure)));
    case ExportBankPlan::Kind::Recentred:
      // A mass alone selects this case, so the rows can still be absent here and must be checked
      // before they are dereferenced.
      if (rows == nullptr) {
        return fail(CoreError::invalid_input("a call-time weight or exposure needs the rows it weights"));
      }
      return std::optional<TableBank>(VOSTREL_TRY(model.recentred_bank(*rows, mass, plan.measure)));
    case ExportBankPlan::Kind::Joint:
      break;
  }
  if (rows == nullptr) return fail(CoreError::invalid_input("a joint export requires aligned rows"));
  TableBank bank = VOSTREL_TRY(model.recentred_bank(*rows, mass, plan.measure));
  // Compared before joint_project replaces the bank, so the test sees the supports as re-centred
  // from the rows. An explicit mass skips it, because other weights may rightly give other
  // supports.
  if (!mass && !reproduces_supports(stored, bank)) {
    return fail(CoreError::invalid_input(
        "joint export rows do not reproduce stored support; supply explicit weight/exposure (or unit weights "
        "for a new unweighted reference)"));
  }
  bank = VOSTREL_TRY(joint_project(bank, kExportJointOptions));
  // Runs last because it measures the projected bank, with the same rows and mass that built it.
  VOSTREL_CHECK(measure_joint_variance(bank, model.schema.cat_encoders.encoders, *rows, mass));
  return std::optional<TableBank>(std::move(bank));
}

// Runs only the planning step, so it is cheap and needs no rows; has_mass must say whether a mass
// will be passed to the export itself.
bool keeps_stored_bank(const TableModel& model, const std::optional<RefMeasure>& measure, bool has_mass,
                       float measure_floor) {
  return plan_export_bank(model.bank.w, measure, has_mass, measure_floor).kind == ExportBankPlan::Kind::Stored;
}

FeatureSet canonical_support(std::span<const std::uint32_t> ids) {
  std::vector<std::uint32_t> v(ids.begin(), ids.end());
  // std::unique removes only neighbouring repeats, so the sort has to come first: {5, 2, 5}
  // becomes {2, 5}.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  FeatureSet s;
  for (std::uint32_t id : v) s.push_back(FeatureId{id});
  return s;
}

std::expected<std::uint32_t, std::string> class_label_index(float value, std::uint64_t n_classes) {
  // NaN and infinities fail the first test. With 3 classes, 2.0 gives 2, while 3.0, 1.5 and -1.0
  // are refused. The bound is compared in double because a float cannot hold every class count
  // above 2^24 exactly.
  if (std::isfinite(value) && value >= 0.0f && std::trunc(value) == value &&
      static_cast<double>(value) < static_cast<double>(n_classes))
    return static_cast<std::uint32_t>(value);
  return std::unexpected(str_cat("label ", value, " not in 0..", n_classes));
}

// Accepts the same values as class_label_index, but fails with a CoreError whose text does not
// show the value.
Result<std::uint32_t> check_multiclass_target(float value, std::uint64_t n_classes) {
  if (std::isfinite(value) && value >= 0.0f && std::trunc(value) == value &&
      static_cast<double>(value) < static_cast<double>(n_classes))
    return static_cast<std::uint32_t>(value);
  return fail(CoreError::invalid_input("invalid multiclass target index"));
}

Result<std::vector<float>> gather_rows_f32(std::span<const float> column, std::span<const std::uint32_t> rows) {
  return gather(column, rows);
}
Result<std::vector<std::string>> gather_rows_str(std::span<const std::string> column,
                                                 std::span<const std::uint32_t> rows) {
  return gather(column, rows);
}
Result<std::vector<std::uint8_t>> gather_rows_u8(std::span<const std::uint8_t> column,
                                                 std::span<const std::uint32_t> rows) {
  return gather(column, rows);
}

Result<std::vector<std::uint32_t>> gather_bag_groups(std::span<const std::uint32_t> groups,
                                                     std::span<const std::uint32_t> rows) {
  std::vector<std::uint32_t> out;
  out.reserve(rows.size());
  for (std::uint32_t r : rows) {
    // Has its own loop rather than using gather, so that a short column is reported as a shape
    // mismatch naming bag_groups instead of an internal error.
    if (r >= groups.size())
      return fail(CoreError::shape_mismatch(str_cat("bag_groups len ", groups.size(), " has no row ", r)));
    out.push_back(groups[r]);
  }
  return out;
}

}  // namespace vostrel::py
