#include "lib/common/serve_design.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "data/grid/serve_design.hpp"
#include "error/format.hpp"
#include "parallel/parallel.hpp"
#include "scoring/tree_layout.hpp"
#include "util/alloc.hpp"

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
  // The fit design's coder: the same count of borders strictly below each
  // value, with a bucket table on large columns.
  std::vector<std::uint8_t> codes(n_rows);
  VOSTREL_CHECK(bin_column_into(column, grid, codes));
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

// The model's numeric raw features: they come first, one x column each.
std::size_t numeric_feature_count(std::span<const AxisProvenance> provenance) {
  std::vector<std::uint32_t> raws;
  for (const AxisProvenance& p : provenance)
    if (p.kind.tag != AxisKind::Tag::CategoricalTS) raws.push_back(p.raw);
  std::sort(raws.begin(), raws.end());
  return static_cast<std::size_t>(std::unique(raws.begin(), raws.end()) - raws.begin());
}

// A call with label or code columns: x must hold the numeric features, checked
// before any column is looked for (a wrong count would else show as a missing
// categorical column). Columns are bound by position, so one column too many
// would be read as the next feature's; too few leave a feature's column to be
// reported missing by the serve-column builder.
Result<void> check_categorical_call(std::span<const AxisProvenance> provenance, std::size_t n_x_columns,
                                    std::size_t n_cat_columns, const char* form, const char* noun) {
  const std::size_t n_numeric = numeric_feature_count(provenance);
  if (n_x_columns != n_numeric)
    return fail(CoreError::shape_mismatch(
        str_cat("x has ", n_x_columns, " columns, ", noun, " has ", n_numeric, " numeric features")));
  const std::uint64_t n_raw = raw_feature_count(provenance);
  const std::uint64_t n_categorical = n_raw > n_numeric ? n_raw - n_numeric : 0;
  if (n_cat_columns > n_categorical)
    return fail(CoreError::shape_mismatch(
        str_cat(form, " has ", n_cat_columns, " columns, ", noun, " has ", n_categorical, " categorical features")));
  return {};
}

// The errors of a call bound without label columns, in the order the column
// form reports them.
Result<void> check_numeric_call(std::size_t n_cat_axes, std::size_t n_x_columns, std::size_t n_features,
                                const char* noun) {
  if (n_cat_axes > 0)
    return fail(CoreError::invalid_input(str_cat("model was fit with ", n_cat_axes,
                                                 " native categorical column(s); pass cat_x with the raw "
                                                 "category labels")));
  if (n_x_columns != n_features)
    return fail(CoreError::shape_mismatch(
        str_cat("x has ", n_x_columns, " columns, ", noun, " has ", n_features, " features")));
  return {};
}

// A label column's records: every row's text, or the distinct texts and the
// rows' indices into them.
CatLabelColumn label_record(const std::vector<std::string_view>& texts, const std::vector<std::string>&) {
  return CatLabelColumn{texts, {}, {}};
}
CatLabelColumn label_record(const std::vector<std::string_view>& texts, const CodedColumn& column) {
  return CatLabelColumn{texts, {}, {}, column.codes, true};
}
const std::vector<std::string>& label_texts(const std::vector<std::string>& column) { return column; }
const std::vector<std::string>& label_texts(const CodedColumn& column) { return column.labels; }

template <class Column>
Result<BinnedMatrix> bind_design(const DesignTarget& t, std::span<const std::vector<float>> x,
                                 const std::vector<Column>* label_columns, const CatServeMaps* serve_maps) {
  const std::size_t n_cat_axes = categorical_axis_count(t.provenance);
  if (label_columns == nullptr || n_cat_axes == 0) {
    // Label columns of a model without categorical axes are ignored unread.
    VOSTREL_CHECK(check_numeric_call(n_cat_axes, x.size(), t.grids.size(), t.noun));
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
  VOSTREL_CHECK(check_categorical_call(t.provenance, x.size(), label_columns->size(), "cat_x", t.noun));
  VOSTREL_CHECK(check_feature_count(x.size() + label_columns->size()));
  std::vector<std::vector<std::string_view>> views;
  for (const auto& column : *label_columns) views.push_back(label_view(label_texts(column)));
  const auto cats = channel_records<CatLabelColumn>(
      t.provenance, x.size(), views.size(), [&](std::size_t k, FeatureId raw, TsEncodingId code) {
        CatLabelColumn c = label_record(views[k], (*label_columns)[k]);
        c.raw = raw;
        c.encoding = code;
        return c;
      });
  return build_serve_columns(numeric_records(x), CatServeColumns::of_labels(cats), t.grids, t.provenance,
                             t.encoders, serve_maps);
}

// The tree model's numeric columns bin in parallel at every row count.
DesignTarget tree_target(const Model& model) {
  return {model.grids, model.provenance, model.schema.cat_encoders, "model", 0};
}

DesignTarget tables_target(const TableModel& model) {
  return {model.grids, model.provenance, model.schema.cat_encoders, "tables model", kServeParallelRows};
}

// Rows coded together: a block's values of one column fit the first-level
// cache.
constexpr std::size_t kCodeBlockRows = 8192;

}  // namespace

Result<BinnedMatrix> build_binned_design(const Model& model, std::span<const std::vector<float>> x,
                                         const std::vector<std::vector<std::string>>* label_columns) {
  return bind_design(tree_target(model), x, label_columns, nullptr);
}

Result<BinnedMatrix> marshal_design(const TableModel& model, std::span<const std::vector<float>> x,
                                    const std::vector<std::vector<std::string>>* label_columns,
                                    const CatServeMaps* serve_maps) {
  return bind_design(tables_target(model), x, label_columns, serve_maps);
}

Result<BinnedMatrix> marshal_design(const TableModel& model, std::span<const std::vector<float>> x,
                                    const std::vector<CodedColumn>* label_columns, const CatServeMaps* serve_maps) {
  return bind_design(tables_target(model), x, label_columns, serve_maps);
}

Result<BinnedMatrix> build_serve_design(const TableModel& model, std::span<const std::vector<float>> x,
                                        const CategoricalArgs& cats, const CatServeMaps* serve_maps) {
  // Codes for a model without categorical axes are ignored, as labels are.
  if (cats.form == CategoricalArgs::Form::Labels || categorical_axis_count(model.provenance) == 0)
    return marshal_design(model, x, cats.labels ? &*cats.labels : nullptr, serve_maps);
  VOSTREL_CHECK(
      check_categorical_call(model.provenance, x.size(), cats.codes.size(), "cat_codes", tables_target(model).noun));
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

namespace {

// The checks of a numeric-only call bound from x as it lay, in the order
// bin_x_column would report them column by column.
Result<void> check_block_call(const DesignTarget& t, const XBlock& x) {
  VOSTREL_CHECK(check_numeric_call(categorical_axis_count(t.provenance), x.n_cols, t.grids.size(), t.noun));
  for (std::size_t j = 0; j < x.n_cols; ++j)
    if (t.grids[j].borders.size() > 254)
      return fail(CoreError::internal("bin index exceeded u8 (borders.len() > 253?)"));
  if (x.n_rows > std::numeric_limits<std::uint32_t>::max())
    return fail(CoreError::invalid_input("more than u32::MAX rows is out of scope"));
  return {};
}

RawRows raw_rows(const XBlock& x) { return {x.values, x.n_rows, x.n_cols, x.row_major}; }

// The numeric-only design of x under the target's grids: blocks of rows coded
// on the pool, every column of a block while its values are in cache.
Result<BinnedMatrix> bind_block(const DesignTarget& t, const XBlock& x) {
  VOSTREL_CHECK(check_block_call(t, x));
  const std::size_t n_rows = x.n_rows, n_cols = x.n_cols;
  BinnedMatrix m;
  m.columns.resize(n_cols);
  VOSTREL_CHECK(parallel::try_for_each(
      n_cols, [&](std::size_t j) { return try_resize(m.columns[j], n_rows, "serve design column"); }));
  // The coder gives the codes of bin_column_into, so neither the cut into
  // blocks nor the pool width changes a code.
  const RowBlockCoder coder = VOSTREL_TRY(RowBlockCoder::make(t.grids, raw_rows(x)));
  const std::size_t n_blocks = (n_rows + kCodeBlockRows - 1) / kCodeBlockRows;
  VOSTREL_CHECK(parallel::try_for_each(n_blocks, [&](std::size_t blk) -> Result<void> {
    const std::size_t r0 = blk * kCodeBlockRows;
    std::vector<std::uint8_t*> at(n_cols);
    for (std::size_t j = 0; j < n_cols; ++j) at[j] = m.columns[j].data() + r0;
    return coder.code(r0, std::min(kCodeBlockRows, n_rows - r0), at.data());
  }));
  m.grids.assign(t.grids.begin(), t.grids.end());
  m.provenance.assign(t.provenance.begin(), t.provenance.end());
  m.n_rows = static_cast<std::uint32_t>(n_rows);
  return m;
}

}  // namespace

Result<BinnedMatrix> build_serve_design(const TableModel& model, const XBlock& x) {
  return bind_block(tables_target(model), x);
}

Result<BinnedMatrix> build_binned_design(const Model& model, const XBlock& x,
                                         const std::vector<std::vector<std::string>>* label_columns) {
  const std::size_t n_cat_axes = categorical_axis_count(model.provenance);
  if (label_columns != nullptr && n_cat_axes > 0) {
    // Callers copy x by columns for these (binds_label_columns); a block is
    // turned into columns here.
    std::vector<std::vector<float>> columns(x.n_cols);
    if (x.n_rows > 0)
      for (std::size_t j = 0; j < x.n_cols; ++j) {
        columns[j].resize(x.n_rows);
        for (std::size_t r = 0; r < x.n_rows; ++r)
          columns[j][r] = x.row_major ? x.values[r * x.n_cols + j] : x.values[j * x.n_rows + r];
      }
    return build_binned_design(model, columns, label_columns);
  }
  return bind_block(tree_target(model), x);
}

namespace {

// Whether check_matrix_matches_model passes on every design bound under these
// grids: each grid equals itself (no NaN border) and no code it can give (the
// missing bin, or 1 to borders + 1) reaches its bin count.
bool designs_pass_matrix_check(std::span<const BorderGrid> grids) {
  for (const BorderGrid& g : grids) {
    if (!(g == g)) return false;
    const std::size_t top = std::max<std::size_t>(g.missing_bin, g.borders.size() + 1);
    if (g.n_bins <= 255 && top >= g.n_bins) return false;
  }
  return true;
}

}  // namespace

Result<std::optional<RowBlockCoder>> scoring_coder(const Model& model, const XBlock& x,
                                                   const std::vector<std::vector<std::string>>* label_columns) {
  if (label_columns != nullptr && categorical_axis_count(model.provenance) > 0) return std::nullopt;
  VOSTREL_CHECK(check_block_call(tree_target(model), x));
  // Smaller calls gain nothing, and their row-by-row scoring needs a design.
  if (x.n_rows < kScoreTileRows || !designs_pass_matrix_check(model.grids)) return std::nullopt;
  return RowBlockCoder::make(model.grids, raw_rows(x));
}

bool binds_label_columns(const Model& model, bool has_label_columns) {
  return has_label_columns && reads_categorical_columns(model);
}

bool reads_categorical_columns(const Model& model) { return categorical_axis_count(model.provenance) > 0; }
bool reads_categorical_columns(const TableModel& model) { return categorical_axis_count(model.provenance) > 0; }
bool reads_categorical_columns(const MultiClassModel& model) {
  return !model.classes.empty() && reads_categorical_columns(model.classes.front());
}
bool reads_categorical_columns(const MultiClassTableModel& model) {
  return !model.classes.empty() && reads_categorical_columns(model.classes.front());
}

}  // namespace vostrel::py
