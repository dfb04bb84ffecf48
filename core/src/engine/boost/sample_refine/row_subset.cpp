/*
 * Copies the listed rows out of a binned matrix and its per-row floats into storage the result
 * owns. gather_row_subset walks the matrix column by column, then passes targets and any weights
 * or exposure through gather_float_subset. Output order follows the row list, and a row index
 * outside its source ends the call with an error.
 */
#include "engine/boost/sample_refine/row_subset.hpp"

#include "util/alloc.hpp"

namespace vostrel {

Result<std::vector<float>> gather_float_subset(std::string_view name, std::span<const float> values,
                                               std::span<const std::uint32_t> rows) {
  std::vector<float> out;
  VOSTREL_CHECK(try_reserve(out, rows.size(), str_cat(name, " subset")));
  for (std::uint32_t r : rows) {
    if (r >= values.size()) return fail(internal_error(str_cat(name, " subset escaped source rows")));
    out.push_back(values[r]);
  }
  return out;
}

Result<RowSubset> gather_row_subset(const BinnedMatrix& source, std::span<const float> y,
                                    std::optional<std::span<const float>> weight,
                                    std::optional<std::span<const float>> exposure,
                                    std::span<const std::uint32_t> rows) {
  // n_rows is a 32-bit field, so a list of 4294967296 rows would be stored as 0 by the cast below.
  if (rows.size() > 0xFFFFFFFFull) return fail(CoreError::invalid_input("row subset has more than u32::MAX rows"));
  RowSubset out;
  VOSTREL_CHECK(try_reserve(out.data.columns, source.columns.size(), "row subset column"));
  for (const std::vector<std::uint8_t>& col : source.columns) {
    std::vector<std::uint8_t> dst;
    VOSTREL_CHECK(try_reserve(dst, rows.size(), "row subset data"));
    for (std::uint32_t r : rows) {
      if (r >= col.size()) return fail(internal_error("row subset escaped binned column"));
      dst.push_back(col[r]);
    }
    out.data.columns.push_back(std::move(dst));
  }
  // Assigning the grids and provenance can throw when memory runs out; the catch turns that into
  // the Result error that callers already handle.
  try {
    out.data.grids = source.grids;
    out.data.provenance = source.provenance;
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed("row subset column"));
  }
  out.data.n_rows = static_cast<std::uint32_t>(rows.size());
  out.y = VOSTREL_TRY(gather_float_subset("y", y, rows));
  if (weight) out.weight = VOSTREL_TRY(gather_float_subset("weight", *weight, rows));
  if (exposure) out.exposure = VOSTREL_TRY(gather_float_subset("exposure", *exposure, rows));
  return out;
}

}  // namespace vostrel
