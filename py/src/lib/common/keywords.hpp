#pragma once
// Keyword arguments shared by many methods, parsed one way everywhere.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "error/ids.hpp"
#include "explain/measure.hpp"
#include "table_model/rating_export.hpp"
#include "table_model/table_model.hpp"

namespace vostrel::py {

Result<RefMeasure> parse_ref_measure(std::optional<std::string_view> ref_measure, float laplace, float measure_floor);
Result<OverflowPolicy> parse_overflow(std::optional<std::string_view> overflow);
// No basis without a text; else the whole text as one RatingBasis, a reader
// error becoming the serialization error "could not parse RatingBasis JSON: "
// + the reader's message.
Result<std::optional<RatingBasis>> parse_basis_json(std::optional<std::string_view> basis_json);
// The measure an export builds its bank under on rows: exposure marginals
// floored by `measure_floor` under the joint measure (the floor floors this
// build only, never the projection), else `measure` itself.
RefMeasure export_build_measure(const RefMeasure& measure, float measure_floor);

// How a table-model export gets its bank, with M the call-time measure, else
// the stored one:
// - `Stored`: M not joint, no row mass, and no call-time measure or exactly the
//   stored one: the stored bank, read by reference;
// - `Reweighted`: M not joint, no row mass, another measure: the stored bank
//   recomputed under M from its supports, no row read;
// - `Recentred`: M not joint, a row mass: re-centred on the rows under M;
// - `Joint`: re-centred on the rows under `export_build_measure(M, floor)`,
//   then projected.
// `measure` is the one the bank is built under (M unless joint).
struct ExportBankPlan {
  enum class Kind : std::uint8_t { Stored, Reweighted, Recentred, Joint };
  Kind kind = Kind::Stored;
  RefMeasure measure;
};
ExportBankPlan plan_export_bank(const RefMeasure& stored, const std::optional<RefMeasure>& measure, bool has_mass,
                                float measure_floor);

// Whether an export needs the rows' exposure (refused without it on a model
// fitted with exposure): it is given rows and its bank is not the stored one
// but built under a measure that weighs rows by exposure. That holds for a
// bank re-centred on the rows or joint, and for one re-weighted from the
// stored supports, which reads no row: given the exposure the same call is
// re-centred on the rows, so without it the rows given would be passed over.
// Without rows no exposure is needed.
bool export_requires_exposure(const ExportBankPlan& plan, bool has_rows);

// The bank a table-model export reads, as `plan_export_bank` chooses: none
// keeps the stored bank (read by reference), else a bank built for the call.
// The rows are checked to reproduce the stored supports when a joint export
// has no mass; a joint bank is projected and measured for its joint variance.
Result<std::optional<TableBank>> check_joint_export_rows(const TableModel& model, const BinnedMatrix* rows,
                                                         std::optional<std::span<const float>> mass,
                                                         const std::optional<RefMeasure>& measure,
                                                         float measure_floor);

// Whether check_joint_export_rows keeps `model`'s stored bank for these
// arguments, building none.
bool keeps_stored_bank(const TableModel& model, const std::optional<RefMeasure>& measure, bool has_mass,
                       float measure_floor);

// Ascending, without repeats.
FeatureSet canonical_support(std::span<const std::uint32_t> ids);

// The class index of one label value, or the text of the built-in ValueError a
// caller raises: "label {} not in 0..{}".
std::expected<std::uint32_t, std::string> class_label_index(float value, std::uint64_t n_classes);
// Index of a multiclass target value: finite, not negative, integral, below K.
Result<std::uint32_t> check_multiclass_target(float value, std::uint64_t n_classes);

// Row gathers of fold fits; nothing partial is returned.
Result<std::vector<float>> gather_rows_f32(std::span<const float> column, std::span<const std::uint32_t> rows);
Result<std::vector<std::string>> gather_rows_str(std::span<const std::string> column,
                                                 std::span<const std::uint32_t> rows);
Result<std::vector<std::uint8_t>> gather_rows_u8(std::span<const std::uint8_t> column,
                                                 std::span<const std::uint32_t> rows);
Result<std::vector<std::uint32_t>> gather_bag_groups(std::span<const std::uint32_t> groups,
                                                     std::span<const std::uint32_t> rows);

}  // namespace vostrel::py
