#pragma once
// Binding the raw columns of a serving call to a fitted model's axes: the
// tree model's design and the tables-only model's, through one routine.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/grid/binned_matrix.hpp"
#include "data/grid/border_grid.hpp"
#include "data/grid/serve_design.hpp"
#include "engine/mod/model.hpp"
#include "error/error.hpp"
#include "lib/common/categorical_args.hpp"
#include "scoring/multiclass.hpp"
#include "table_model/multiclass_tables.hpp"
#include "table_model/table_model.hpp"

namespace vostrel::py {

// x's elements read in place, in the order they lie in: rows of n_cols values
// (C order) or columns of n_rows values (F order). Borrowed from the array a
// call was given: the caller's reference keeps it alive until the call
// returns, and the work with the lock released only reads it, all before any
// output is written (so an `out` that shares x's memory cannot change it).
struct XBlock {
  std::span<const float> values;
  std::size_t n_rows = 0;
  std::size_t n_cols = 0;
  bool row_major = true;
};

// NaN -> the missing bin; else 1 + the number of borders strictly below.
Result<std::uint8_t> bin_index_of(float value, const BorderGrid& grid);

// One numeric column of a serving call, coded under its grid.
Result<std::vector<std::uint8_t>> bin_x_column(std::span<const float> column, const BorderGrid& grid,
                                               std::size_t column_index, std::size_t n_rows);

// The ascending, distinct channel codes of raw feature `raw`.
std::vector<std::uint8_t> categorical_channel_codes(std::span<const AxisProvenance> provenance, std::uint32_t raw);

// The design of a serving call: numeric columns only (label_columns absent),
// or numeric and label columns bound through the model's encoders.
Result<BinnedMatrix> build_binned_design(const Model& model, std::span<const std::vector<float>> x,
                                         const std::vector<std::vector<std::string>>* label_columns);

// The same for a tables-only model, with the per-axis label maps of its serve
// cache or none; numeric columns bin in parallel from kServeParallelRows rows.
Result<BinnedMatrix> marshal_design(const TableModel& model, std::span<const std::vector<float>> x,
                                    const std::vector<std::vector<std::string>>* label_columns,
                                    const CatServeMaps* serve_maps);

// The same from label columns held as their distinct texts and row indices.
Result<BinnedMatrix> marshal_design(const TableModel& model, std::span<const std::vector<float>> x,
                                    const std::vector<CodedColumn>* label_columns, const CatServeMaps* serve_maps);

// A tables-only model's design from either categorical form of a call.
Result<BinnedMatrix> build_serve_design(const TableModel& model, std::span<const std::vector<float>> x,
                                        const CategoricalArgs& cats, const CatServeMaps* serve_maps);

// The same design from x as it lies. Numeric-only calls code blocks of rows on
// the pool, every column of a block while its values are in cache; calls that
// bind label columns go through the form above, so their callers copy x by
// columns in the first place (binds_label_columns).
Result<BinnedMatrix> build_binned_design(const Model& model, const XBlock& x,
                                         const std::vector<std::vector<std::string>>* label_columns);

// A tables-only model's design from x as it lies: its serving calls bind x so
// where the model reads no categorical columns (reads_categorical_columns).
Result<BinnedMatrix> build_serve_design(const TableModel& model, const XBlock& x);

// The coder of a numeric-only call to be scored as it is coded, no design
// kept, once the checks of its design have passed in their order (their first
// failure is returned). None where the call binds label columns, is too small
// to gain, or its design might fail the model's matrix check: the design path
// serves those and reports what it finds.
Result<std::optional<RowBlockCoder>> scoring_coder(const Model& model, const XBlock& x,
                                                   const std::vector<std::vector<std::string>>* label_columns);

// Whether a serving call binds label columns: it was given some and the model
// has categorical axes (otherwise they are ignored unread).
bool binds_label_columns(const Model& model, bool has_label_columns);

// Whether a model's calls read the label and code columns (cat_x, cat_codes)
// they are given: only a model with categorical axes binds any, so any other
// leaves them unread, not converted and not checked, whatever they are. A
// multiclass model's classes share the first one's axes.
bool reads_categorical_columns(const Model& model);
bool reads_categorical_columns(const TableModel& model);
bool reads_categorical_columns(const MultiClassModel& model);
bool reads_categorical_columns(const MultiClassTableModel& model);

}  // namespace vostrel::py
