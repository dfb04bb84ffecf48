/*
 * Codes the raw rows of a serving call into a BinnedMatrix of u8 bins under a fitted model's
 * grids. Both build_binned_design overloads take the label path only when label columns are given
 * and the model has categorical axes; the block form then copies its values into columns and calls
 * the column form, which ends in build_serve_columns. Otherwise the column form codes whole
 * columns through bin_x_column, while the block form sizes all output columns first and then fills
 * them in parallel by ranges of rows.
 */
#include "lib/serve_design.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "data/grid/serve_design.hpp"
#include "error/format.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel::py {

// Finds the bin by binary search, so the borders must be ascending. With borders 1.0, 2.5 and 4.0,
// the value 2.5 has one border strictly below it and gets code 2, 3.0 gets 3 and 9.0 gets 4.
Result<std::uint8_t> bin_index_of(float value, const BorderGrid& grid) {
  // Only NaN differs from itself. It must leave before the search, where each comparison with it
  // is false and it would land in code 1.
  if (value != value) return grid.missing_bin;
  const float* b = grid.borders.data();
  // The count of borders strictly below value.
  const auto lo = static_cast<std::size_t>(std::lower_bound(b, b + grid.borders.size(), value) - b);
  // The code lo + 1 has to fit in a u8: 254 borders below give 255, the largest one.
  if (lo > 254) return fail(CoreError::internal("bin index exceeded u8 (borders.len() > 253?)"));
  return static_cast<std::uint8_t>(lo + 1);
}

Result<std::vector<std::uint8_t>> bin_x_column(std::span<const float> column, const BorderGrid& grid,
                                               std::size_t column_index, std::size_t n_rows) {
  if (column.size() != n_rows)
    return fail(CoreError::shape_mismatch(
        str_cat("x column ", column_index, " len ", column.size(), " != n_rows ", n_rows)));
  // Tests the grid and not the values, so an oversized grid is refused even when all values would
  // fall in low bins.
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
  // std::unique drops only adjacent duplicates, so the sort has to come first: 2, 0, 2 becomes 0,
  // 2, 2 and then 0, 2.
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  return codes;
}

namespace {

std::size_t count_categorical_axes(const Model& model) {
  std::size_t n = 0;
  for (const AxisProvenance& p : model.provenance) n += p.kind.tag == AxisKind::Tag::CategoricalTS;
  return n;
}

// The errors of a call bound without label columns, in the order the column
// form reports them.
Result<void> check_numeric_call(const Model& model, std::size_t n_cat_axes, std::size_t n_x_columns) {
  // Tested before the column count, so a caller who left out the labels is told so instead of
  // getting a count mismatch. Once both tests pass, every column index j has a grid.
  if (n_cat_axes > 0)
    return fail(CoreError::invalid_input(str_cat("model was fit with ", n_cat_axes,
                                                 " native categorical column(s); pass cat_x with the raw "
                                                 "category labels")));
  if (n_x_columns != model.grids.size())
    return fail(CoreError::shape_mismatch(
        str_cat("x has ", n_x_columns, " columns, model has ", model.grids.size(), " features")));
  return {};
}

// Rows coded together: a block's values of one column fit the first-level
// cache. Calls from kBucketRows rows on build a bucket table per column.
constexpr std::size_t kCodeBlockRows = 8192;
constexpr std::size_t kBucketRows = 32768;

}  // namespace

Result<BinnedMatrix> build_binned_design(const Model& model, std::span<const std::vector<float>> x,
                                         const std::vector<std::vector<std::string>>* label_columns) {
  const std::size_t n_cat_axes = count_categorical_axes(model);
  if (label_columns == nullptr || n_cat_axes == 0) {
    // Label columns of a model without categorical axes are ignored unread.
    VOSTREL_CHECK(check_numeric_call(model, n_cat_axes, x.size()));
    // The first column sets the row count, and bin_x_column refuses any other length. No columns
    // means zero rows.
    const std::size_t n_rows = x.empty() ? 0 : x[0].size();
    BinnedMatrix m;
    // Columns bin independently; the codes do not depend on the pool width.
    m.columns = VOSTREL_TRY(
        parallel::collect(x.size(), [&](std::size_t j) { return bin_x_column(x[j], model.grids[j], j, n_rows); }));
    // Must precede the narrowing cast of n_rows below, which would otherwise wrap.
    if (n_rows > std::numeric_limits<std::uint32_t>::max())
      return fail(CoreError::invalid_input("more than u32::MAX rows is out of scope"));
    m.grids = model.grids;
    m.provenance = model.provenance;
    m.n_rows = static_cast<std::uint32_t>(n_rows);
    return m;
  }
  if (x.size() + label_columns->size() > std::numeric_limits<std::uint32_t>::max())
    return fail(CoreError::invalid_input("more than u32::MAX features is out of scope for v1"));
  std::vector<NumericColumn> numeric;
  numeric.reserve(x.size());
  for (std::size_t j = 0; j < x.size(); ++j) numeric.push_back(NumericColumn{x[j], FeatureId{static_cast<std::uint32_t>(j)}});
  // The views point into the strings of label_columns and own no characters, so those strings must
  // stay unchanged until build_serve_columns returns.
  std::vector<std::vector<std::string_view>> views(label_columns->size());
  std::vector<CatLabelColumn> cats;
  for (std::size_t k = 0; k < label_columns->size(); ++k) {
    // Raw feature ids run over the numeric columns first: with 3 numeric columns, label column 1
    // is raw feature 4.
    const auto raw = static_cast<std::uint32_t>(x.size() + k);
    views[k].assign((*label_columns)[k].begin(), (*label_columns)[k].end());
    // A label column is passed once per distinct channel code, and not at all if no categorical
    // axis uses it.
    for (std::uint8_t code : categorical_channel_codes(model.provenance, raw))
      cats.push_back(CatLabelColumn{views[k], FeatureId{raw}, TsEncodingId{code}});
  }
  return build_serve_columns(numeric, CatServeColumns::of_labels(cats), model.grids, model.provenance,
                             model.schema.cat_encoders, nullptr);
}

Result<BinnedMatrix> build_binned_design(const Model& model, const XBlock& x,
                                         const std::vector<std::vector<std::string>>* label_columns) {
  const std::size_t n_cat_axes = count_categorical_axes(model);
  if (label_columns != nullptr && n_cat_axes > 0) {
    // Callers copy x by columns for these (binds_label_columns); a block is
    // turned into columns here.
    std::vector<std::vector<float>> columns(x.n_cols);
    // With zero rows the columns stay empty, but there are still n_cols of them, so the column
    // count stays right.
    if (x.n_rows > 0)
      for (std::size_t j = 0; j < x.n_cols; ++j) {
        columns[j].resize(x.n_rows);
        for (std::size_t r = 0; r < x.n_rows; ++r)
          columns[j][r] = x.row_major ? x.values[r * x.n_cols + j] : x.values[j * x.n_rows + r];
      }
    return build_binned_design(model, columns, label_columns);
  }
  VOSTREL_CHECK(check_numeric_call(model, n_cat_axes, x.n_cols));
  const std::size_t n_rows = x.n_rows, n_cols = x.n_cols;
  // The per-column checks of bin_x_column, in column order.
  for (std::size_t j = 0; j < n_cols; ++j)
    if (model.grids[j].borders.size() > 254)
      return fail(CoreError::internal("bin index exceeded u8 (borders.len() > 253?)"));
  // Placed after the border checks so that errors come in the same order as in the column form.
  if (n_rows > std::numeric_limits<std::uint32_t>::max())
    return fail(CoreError::invalid_input("more than u32::MAX rows is out of scope"));
  BinnedMatrix m;
  m.columns.resize(n_cols);
  // Every coder gives the codes of bin_x_column, so neither the cut into
  // blocks nor the pool width changes a code.
  std::vector<std::optional<BucketCoder>> coders(n_cols);
  // Runs to completion before any block is coded: the blocks take pointers into these columns, so
  // their sizes must be final, and all blocks of a column share its one coder.
  VOSTREL_CHECK(parallel::try_for_each(n_cols, [&](std::size_t j) -> Result<void> {
    VOSTREL_CHECK(try_resize(m.columns[j], n_rows, "serve design column"));
    if (n_rows >= kBucketRows && !model.grids[j].borders.empty()) coders[j].emplace(model.grids[j]);
    return {};
  }));
  // Rounds up: 20000 rows give 3 blocks, of 8192, 8192 and 3616 rows, and zero rows give none.
  const std::size_t n_blocks = (n_rows + kCodeBlockRows - 1) / kCodeBlockRows;
  // Each task writes only rows r0 to r0 + n - 1 of every column, so tasks never share an output
  // byte and need no lock.
  VOSTREL_CHECK(parallel::try_for_each(n_blocks, [&](std::size_t blk) -> Result<void> {
    const std::size_t r0 = blk * kCodeBlockRows;
    const std::size_t n = std::min(kCodeBlockRows, n_rows - r0);
    std::vector<float> buffer;
    if (x.row_major) VOSTREL_CHECK(try_resize(buffer, n, "serve design block"));
    for (std::size_t j = 0; j < n_cols; ++j) {
      std::span<const float> values;
      if (x.row_major) {
        // Starts at row r0, column j and steps one row at a time. With 3 columns, column 1 of the
        // first block reads values 1, 4, 7 and so on.
        const float* src = x.values.data() + r0 * n_cols + j;
        for (std::size_t k = 0; k < n; ++k) buffer[k] = src[k * n_cols];
        values = buffer;
      } else {
        // Column order already keeps the block's values side by side, so they are read in place
        // without the buffer.
        values = std::span<const float>(x.values.data() + j * n_rows + r0, n);
      }
      const std::span<std::uint8_t> out(m.columns[j].data() + r0, n);
      if (coders[j]) {
        coders[j]->code(values, out);
      } else {
        VOSTREL_CHECK(bin_column_into(values, model.grids[j], out));
      }
    }
    return {};
  }));
  m.grids = model.grids;
  m.provenance = model.provenance;
  m.n_rows = static_cast<std::uint32_t>(n_rows);
  return m;
}

// Repeats the condition that selects the label path in build_binned_design, and the two must stay
// in step.
bool binds_label_columns(const Model& model, bool has_label_columns) {
  return has_label_columns && count_categorical_axes(model) > 0;
}

}  // namespace vostrel::py
