#include "lib/serve_design.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "data/grid/serve_design.hpp"
#include "error/format.hpp"
#include "parallel/parallel.hpp"

namespace vostrel::py {

Result<std::uint8_t> bin_index_of(float value, const BorderGrid& grid) {
  if (value != value) return grid.missing_bin;
  const float* b = grid.borders.data();
  // The count of borders strictly below value.
  const auto lo = static_cast<std::size_t>(std::lower_bound(b, b + grid.borders.size(), value) - b);
  if (lo > 254) return fail(CoreError::internal("bin index exceeded u8 (borders.len() > 253?)"));
  return static_cast<std::uint8_t>(lo + 1);
}

Result<std::vector<std::uint8_t>> bin_x_column(std::span<const float> column, const BorderGrid& grid,
                                               std::size_t column_index, std::size_t n_rows) {
  if (column.size() != n_rows)
    return fail(CoreError::shape_mismatch(
        str_cat("x column ", column_index, " len ", column.size(), " != n_rows ", n_rows)));
  if (grid.borders.size() > 254)
    return fail(CoreError::internal("bin index exceeded u8 (borders.len() > 253?)"));
  std::vector<std::uint8_t> codes(n_rows);
  const float* b = grid.borders.data();
  const std::size_t nb = grid.borders.size();
  const std::uint8_t missing = grid.missing_bin;
  for (std::size_t r = 0; r < n_rows; ++r) {
    const float v = column[r];
    // Branch-free search: step down from the largest power of two.
    std::size_t pos = 0;
    for (std::size_t step = std::size_t{1} << 8; step > 0; step >>= 1) {
      const std::size_t probe = pos + step;
      pos = (probe <= nb && b[probe - 1] < v) ? probe : pos;
    }
    codes[r] = v != v ? missing : static_cast<std::uint8_t>(pos + 1);
  }
  return codes;
}

std::vector<std::uint8_t> categorical_channel_codes(std::span<const AxisProvenance> provenance, std::uint32_t raw) {
  std::vector<std::uint8_t> codes;
  for (const AxisProvenance& p : provenance)
    if (p.raw == raw && p.kind.tag == AxisKind::Tag::CategoricalTS) codes.push_back(p.kind.encoding.value);
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  return codes;
}

namespace {

// What a design binds to, and how its binding differs between the classes.
struct DesignTarget {
  std::span<const BorderGrid> grids;
  std::span<const AxisProvenance> provenance;
  const CatEncoderStore& encoders;
  const char* noun;           // the column-count error's name for the model
  std::size_t parallel_from;  // numeric columns bin in parallel from this many rows
};

Result<void> check_feature_count(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max())
    return fail(CoreError::invalid_input("more than u32::MAX features is out of scope for v1"));
  return {};
}

std::vector<NumericColumn> numeric_records(std::span<const std::vector<float>> x) {
  std::vector<NumericColumn> numeric;
  numeric.reserve(x.size());
  for (std::size_t j = 0; j < x.size(); ++j)
    numeric.push_back(NumericColumn{x[j], FeatureId{static_cast<std::uint32_t>(j)}});
  return numeric;
}

// One record per channel code of each categorical column's raw feature (the
// k-th column is raw feature n_x + k), in column order, then code order.
template <class Record, class Make>
std::vector<Record> channel_records(std::span<const AxisProvenance> provenance, std::size_t n_x,
                                    std::size_t n_columns, Make&& make) {
  std::vector<Record> records;
  for (std::size_t k = 0; k < n_columns; ++k) {
    const auto raw = static_cast<std::uint32_t>(n_x + k);
    for (std::uint8_t code : categorical_channel_codes(provenance, raw))
      records.push_back(make(k, FeatureId{raw}, TsEncodingId{code}));
  }
  return records;
}

std::vector<std::string_view> label_view(const std::vector<std::string>& labels) {
  return {labels.begin(), labels.end()};
}

Result<std::vector<std::vector<std::uint8_t>>> bin_numeric_columns(const DesignTarget& t,
                                                                   std::span<const std::vector<float>> x,
                                                                   std::size_t n_rows) {
  auto bin = [&](std::size_t j) { return bin_x_column(x[j], t.grids[j], j, n_rows); };
  // Columns bin independently; the codes do not depend on the pool width.
  if (n_rows >= t.parallel_from) return parallel::collect(x.size(), bin);
  std::vector<std::vector<std::uint8_t>> columns;
  columns.reserve(x.size());
  for (std::size_t j = 0; j < x.size(); ++j) columns.push_back(VOSTREL_TRY(bin(j)));
  return columns;
}

std::size_t categorical_axis_count(std::span<const AxisProvenance> provenance) {
  std::size_t n = 0;
  for (const AxisProvenance& p : provenance) n += p.kind.tag == AxisKind::Tag::CategoricalTS;
  return n;
}

Result<BinnedMatrix> bind_design(const DesignTarget& t, std::span<const std::vector<float>> x,
                                 const std::vector<std::vector<std::string>>* label_columns,
                                 const CatServeMaps* serve_maps) {
  const std::size_t n_cat_axes = categorical_axis_count(t.provenance);
  if (label_columns == nullptr || n_cat_axes == 0) {
    // Label columns of a model without categorical axes are ignored unread.
    if (n_cat_axes > 0)
      return fail(CoreError::invalid_input(str_cat("model was fit with ", n_cat_axes,
                                                   " native categorical column(s); pass cat_x with the raw "
                                                   "category labels")));
    if (x.size() != t.grids.size())
      return fail(CoreError::shape_mismatch(
          str_cat("x has ", x.size(), " columns, ", t.noun, " has ", t.grids.size(), " features")));
    const std::size_t n_rows = x.empty() ? 0 : x[0].size();
    BinnedMatrix m;
    m.columns = VOSTREL_TRY(bin_numeric_columns(t, x, n_rows));
    if (n_rows > std::numeric_limits<std::uint32_t>::max())
      return fail(CoreError::invalid_input("more than u32::MAX rows is out of scope"));
    m.grids.assign(t.grids.begin(), t.grids.end());
    m.provenance.assign(t.provenance.begin(), t.provenance.end());
    m.n_rows = static_cast<std::uint32_t>(n_rows);
    return m;
  }
  VOSTREL_CHECK(check_feature_count(x.size() + label_columns->size()));
  std::vector<std::vector<std::string_view>> views;
  for (const auto& column : *label_columns) views.push_back(label_view(column));
  const auto cats = channel_records<CatLabelColumn>(
      t.provenance, x.size(), views.size(),
      [&](std::size_t k, FeatureId raw, TsEncodingId code) { return CatLabelColumn{views[k], raw, code}; });
  return build_serve_columns(numeric_records(x), CatServeColumns::of_labels(cats), t.grids, t.provenance,
                             t.encoders, serve_maps);
}

DesignTarget tables_target(const TableModel& model) {
  return {model.grids, model.provenance, model.schema.cat_encoders, "tables model", kServeParallelRows};
}

}  // namespace

Result<BinnedMatrix> build_binned_design(const Model& model, std::span<const std::vector<float>> x,
                                         const std::vector<std::vector<std::string>>* label_columns) {
  // The tree model's numeric columns bin in parallel at every row count.
  const DesignTarget target{model.grids, model.provenance, model.schema.cat_encoders, "model", 0};
  return bind_design(target, x, label_columns, nullptr);
}

Result<BinnedMatrix> marshal_design(const TableModel& model, std::span<const std::vector<float>> x,
                                    const std::vector<std::vector<std::string>>* label_columns,
                                    const CatServeMaps* serve_maps) {
  return bind_design(tables_target(model), x, label_columns, serve_maps);
}

Result<BinnedMatrix> build_serve_design(const TableModel& model, std::span<const std::vector<float>> x,
                                        const CategoricalArgs& cats, const CatServeMaps* serve_maps) {
  // Codes for a model without categorical axes are ignored, as labels are.
  if (cats.form == CategoricalArgs::Form::Labels || categorical_axis_count(model.provenance) == 0)
    return marshal_design(model, x, cats.labels ? &*cats.labels : nullptr, serve_maps);
  VOSTREL_CHECK(check_feature_count(x.size() + cats.codes.size()));
  std::vector<std::vector<std::string_view>> labels;
  for (const CodedColumn& column : cats.codes) labels.push_back(label_view(column.labels));
  const auto coded = channel_records<CatCodeColumn>(
      model.provenance, x.size(), cats.codes.size(), [&](std::size_t k, FeatureId raw, TsEncodingId code) {
        return CatCodeColumn{cats.codes[k].codes, labels[k], raw, code};
      });
  return build_serve_columns(numeric_records(x), CatServeColumns::of_codes(coded), model.grids, model.provenance,
                             model.schema.cat_encoders, serve_maps);
}

}  // namespace vostrel::py
