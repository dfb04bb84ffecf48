#include "prune/prune_model.hpp"

#include "error/format.hpp"
#include "util/alloc.hpp"

namespace vostrel {

Result<BinnedMatrix> gather_binned_rows(const BinnedMatrix& matrix, std::span<const std::uint64_t> rows) {
  VOSTREL_CHECK(check_row_limit(rows.size()));
  BinnedMatrix out;
  out.grids = matrix.grids;
  out.provenance = matrix.provenance;
  out.n_rows = static_cast<std::uint32_t>(rows.size());
  VOSTREL_CHECK(try_resize(out.columns, matrix.columns.size(), "prune fold columns"));
  for (std::size_t a = 0; a < matrix.columns.size(); ++a) {
    const std::vector<std::uint8_t>& src = matrix.columns[a];
    std::vector<std::uint8_t>& dst = out.columns[a];
    VOSTREL_CHECK(try_resize(dst, rows.size(), "prune fold columns", std::uint8_t{0}));
    for (std::size_t k = 0; k < rows.size(); ++k) {
      if (rows[k] >= src.size())
        return fail(CoreError::invalid_input(str_cat("prune selection row ", rows[k], " out of column range")));
      dst[k] = src[rows[k]];
    }
  }
  return out;
}

}  // namespace vostrel
