/*
 * Evaluates and checks additive corrections stored as dense tables over a few binned axes. The
 * lookup turns a row's bins into cells, folds the cells into one flat index per table and sums the
 * values found there. The validator checks a whole bank against the grids' bin counts, including
 * the rule that each cell lies below its extent, which the lookup relies on without testing.
 */
#include "engine/mod/correction.hpp"

#include <cmath>
#include <stdexcept>

namespace vostrel {

// row_bins is indexed by axis id, not by position within a table. An empty bank gives 0.
Result<double> correction_for_row(const CorrectionBank& bank, std::span<const std::uint8_t> row_bins) {
  double total = 0.0;
  for (const CorrectionTable& t : bank.tables) {
    std::uint64_t flat = 0;
    for (std::size_t j = 0; j < t.axes.size(); ++j) {
      const std::uint32_t a = t.axes[j];
      if (a >= row_bins.size())
        return fail(CoreError::shape_mismatch(str_cat("row has no axis ", a, " for correction lookup")));
      if (j >= t.bin_to_cell.size()) return fail(internal_error("correction bin_to_cell shorter than axes"));
      const std::uint8_t b = row_bins[a];
      if (b >= t.bin_to_cell[j].size())
        return fail(CoreError::invalid_input(str_cat("correction: model bin ", b, " outside bin_to_cell for axis ", a)));
      if (j >= t.shape.size()) return fail(internal_error("correction shape shorter than axes"));
      // Row-major index, last axis fastest: shape {3, 4} with cells {2, 1} gives (0*3+2)*4+1 = 9.
      // Overflow throws, while the other failures return an error.
      if (__builtin_mul_overflow(flat, std::uint64_t{t.shape[j]}, &flat) ||
          __builtin_add_overflow(flat, std::uint64_t{t.bin_to_cell[j][b]}, &flat))
        throw std::overflow_error("correction flat index overflowed u64");
    }
    if (flat >= t.values.size()) return fail(internal_error("correction flat index escaped values"));
    total += t.values[flat];
  }
  return total;
}

Result<void> validate_corrections(const CorrectionBank& bank, std::span<const std::uint16_t> grid_n_bins) {
  for (std::size_t c = 0; c < bank.tables.size(); ++c) {
    const CorrectionTable& t = bank.tables[c];
    const std::size_t o = t.axes.size();
    if (o < 1 || o > kMaxCorrectionOrder)
      return fail(CoreError::invalid_input(
          str_cat("correction table ", c, " order ", o, " not in 1..=", kMaxCorrectionOrder)));
    // Must precede the loop below, which indexes both arrays by axis position.
    if (t.shape.size() != o || t.bin_to_cell.size() != o)
      return fail(CoreError::shape_mismatch(str_cat("correction table ", c, ": axes ", o, ", shape ", t.shape.size(),
                                                    ", bin_to_cell ", t.bin_to_cell.size())));
    for (std::size_t j = 0; j < o; ++j) {
      const std::uint32_t a = t.axes[j];
      // Strict order also rules out a repeated axis.
      if (j >= 1 && a <= t.axes[j - 1])
        return fail(CoreError::invalid_input(str_cat("correction table ", c, " axes not strictly ascending")));
      if (a >= grid_n_bins.size())
        return fail(CoreError::shape_mismatch(str_cat("correction table ", c, " axis ", a, " absent from grids")));
      if (t.bin_to_cell[j].size() != grid_n_bins[a])
        return fail(CoreError::shape_mismatch(str_cat("correction table ", c, " axis ", a, " bin_to_cell len ",
                                                      t.bin_to_cell[j].size(), " != n_bins ", grid_n_bins[a])));
      // A cell past its extent can still land inside values: with shape {3, 4}, cells {0, 5} give
      // 5, the slot of {1, 1}.
      for (std::uint32_t cell : t.bin_to_cell[j])
        if (cell >= t.shape[j])
          return fail(CoreError::invalid_input(
              str_cat("correction table ", c, " axis ", a, " cell ", cell, " >= shape ", t.shape[j])));
    }
    std::uint64_t cells = 1;
    // Checked, since a wrapped product could match a short values array.
    for (std::uint32_t e : t.shape)
      if (__builtin_mul_overflow(cells, std::uint64_t{e}, &cells))
        return fail(CoreError::shape_mismatch(str_cat("correction table ", c, " shape product overflow")));
    if (t.values.size() != cells)
      return fail(CoreError::shape_mismatch(
          str_cat("correction table ", c, " values len ", t.values.size(), " != cell count ", cells)));
    // One NaN or infinity would spoil the total of every row reaching that cell.
    for (std::size_t i = 0; i < t.values.size(); ++i)
      if (!std::isfinite(t.values[i]))
        return fail(CoreError::invalid_input(
            str_cat("correction table ", c, " value ", i, " must be finite, got ", t.values[i])));
  }
  return {};
}

}  // namespace vostrel
