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
// The bank a table-model export reads: none keeps the stored bank (read by
// reference), else a bank built for the call. `measure` is the call-time
// measure; the stored one rules without it. Under the joint measure the rows
// are re-centred under exposure marginals floored by `measure_floor`, checked
// to reproduce the stored supports when no mass is given, projected and
// measured for their joint variance.
// The measure under which such an export reads the call's rows: exposure
// marginals floored by `measure_floor` under the joint measure, the effective
// measure (the call's, else the stored one) with a call-time mass; none when
// it reads no row (the stored bank, or one re-weighted from its supports).
std::optional<RefMeasure> export_row_measure(const RefMeasure& stored, const std::optional<RefMeasure>& measure,
                                             bool has_mass, float measure_floor);
Result<std::optional<TableBank>> check_joint_export_rows(const TableModel& model, const BinnedMatrix* rows,
                                                         std::optional<std::span<const float>> mass,
                                                         const std::optional<RefMeasure>& measure,
                                                         float measure_floor);

// Ascending, without repeats.
FeatureSet canonical_support(std::span<const std::uint32_t> ids);

// The class index of one label value, or the message of the ValueError a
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
