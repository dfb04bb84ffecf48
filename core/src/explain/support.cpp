/*
 * Adds up how much row mass lands in each cell tuple of each table and installs the sums as the
 * table's support. The feature columns are turned into merged cell numbers once, narrowed to bytes
 * when they fit, and then shared read-only by the parallel table tasks. Each task sums into a
 * fresh tensor and swaps it in last, so a table that fails keeps its old support. Mass validation
 * and column building come first, because the row passes read both without further checks per row.
 */
#include "explain/support.hpp"

#include <atomic>
#include <limits>

#include "explain/merged_grid.hpp"
#include "explain/row_mass.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

// Indexed by raw feature first, then by row.
template <class Cell>
using RowCells = std::vector<std::vector<Cell>>;

// Same kind and text as the error of Tensor::add_at, so both paths of fill_one report a bad cell
// alike.
CoreError out_of_range() { return CoreError::shape_mismatch("tensor add coord out of range"); }

// The strided pass over the rows; K > 0 fixes the rank at compile time for
// the common orders, K = 0 reads it from the shape.
template <std::size_t K, class Cell>
Result<void> add_rows(std::vector<double>& values, std::span<const std::uint32_t> shape,
                      std::span<const std::uint64_t> strides, std::span<const Cell* const> cells,
                      std::uint32_t n_rows, std::optional<std::span<const float>> row_mass) {
  const std::size_t k = K == 0 ? shape.size() : K;
  const float* mass = row_mass ? row_mass->data() : nullptr;
  for (std::uint32_t r = 0; r < n_rows; ++r) {
    std::uint64_t flat = 0;
    for (std::size_t i = 0; i < k; ++i) {
      const std::uint32_t c = cells[i][r];
      // Each axis needs its own check, since a bad cell can still give a valid flat index: with
      // shape {2, 3}, cells (0, 4) would land on 4, which is the place of (1, 1).
      if (c >= shape[i]) return fail(out_of_range());
      flat += c * strides[i];
    }
    if (flat >= values.size()) return fail(out_of_range());
    // Without a mass column each row counts as 1, so the support is then a plain row count.
    values[flat] += mass ? static_cast<double>(mass[r]) : 1.0;
  }
  return {};
}

template <class Cell>
Result<void> fill_one(EffectTable& table, const RowCells<Cell>& row_cells, std::uint32_t n_rows,
                      std::optional<std::span<const float>> row_mass) {
  // The extents come from the support already in the table, so its shape must be set before this
  // call; only its values are replaced.
  Tensor fresh = VOSTREL_TRY(Tensor::zeros(widen_u32_to_u64(table.support.shape)));
  const std::size_t k = table.u.size();
  std::vector<const Cell*> cells(k);
  for (std::size_t i = 0; i < k; ++i) {
    const std::uint32_t raw = table.u[i].value;
    // Covers the unchecked reads cells[i][r] in the row passes below.
    if (raw >= row_cells.size() || row_cells[raw].size() < n_rows)
      return fail(internal_error("support row-cells missing raw feature"));
    cells[i] = row_cells[raw].data();
  }
  if (row_mass && row_mass->size() < n_rows) return fail(internal_error("support mass row escaped column"));
  auto addend = [&](std::uint32_t r) { return row_mass ? static_cast<double>((*row_mass)[r]) : 1.0; };

  std::vector<double>& values = std::get<Tensor::Dense>(fresh.data).values;
  const std::vector<std::uint32_t>& shape = fresh.shape;
  // A rank that differs from the feature count goes to the else branch, where add_at rejects the
  // first row.
  if (shape.size() == k && values.size() == fresh.n_cells()) {
    std::vector<std::uint64_t> strides(k, 1);
    // Row-major strides, last axis fastest: shape {2, 3, 4} gives {12, 4, 1}.
    for (std::size_t i = k; i-- > 1;)
      if (__builtin_mul_overflow(strides[i], std::uint64_t{shape[i]}, &strides[i - 1]))
        return fail(internal_error("support tensor size overflowed"));
    switch (k) {
      case 1:
        VOSTREL_CHECK((add_rows<1, Cell>(values, shape, strides, cells, n_rows, row_mass)));
        break;
      case 2:
        VOSTREL_CHECK((add_rows<2, Cell>(values, shape, strides, cells, n_rows, row_mass)));
        break;
      case 3:
        VOSTREL_CHECK((add_rows<3, Cell>(values, shape, strides, cells, n_rows, row_mass)));
        break;
      default:
        VOSTREL_CHECK((add_rows<0, Cell>(values, shape, strides, cells, n_rows, row_mass)));
        break;
    }
  } else {
    std::vector<std::uint64_t> coord(k);
    for (std::uint32_t r = 0; r < n_rows; ++r) {
      for (std::size_t i = 0; i < k; ++i) coord[i] = cells[i][r];
      VOSTREL_CHECK(fresh.add_at(coord, addend(r)));
    }
  }
  table.support = std::move(fresh);
  return {};
}

// One task per table; after a failure unstarted tables are skipped, and the
// earliest failing table in list order is reported. A table's pass over the
// rows is a step of the long calls: an interrupted call fills no further one.
template <class Cell>
Result<void> fill_tables(std::span<EffectTable> tables, const RowCells<Cell>& row_cells, std::uint32_t n_rows,
                         std::optional<std::span<const float>> row_mass) {
  // One slot per table, so tasks record failures without a lock.
  std::vector<std::optional<CoreError>> errors(tables.size());
  std::atomic<bool> stop{false};
  parallel::for_each_index(tables.size(), [&](std::size_t i) {
    // The flag only saves work, so relaxed order is enough; a table already started still runs to
    // its end.
    if (stop.load(std::memory_order_relaxed) || parallel::interrupted()) return;
    auto done = fill_one(tables[i], row_cells, n_rows, row_mass);
    if (!done) {
      errors[i] = std::move(done).error();
      stop.store(true, std::memory_order_relaxed);
    }
  });
  // Must come before success is returned: tables skipped by an interrupt leave no entry in errors
  // and would pass as filled.
  VOSTREL_CHECK(parallel::check_interrupt());
  for (auto& e : errors)
    if (e) return fail(std::move(*e));
  return {};
}

}  // namespace

Result<void> fill_support(std::span<EffectTable> tables, const MergedGrids& grids, const BinnedMatrix& serve,
                          std::optional<std::span<const float>> row_mass) {
  VOSTREL_CHECK(validate_row_mass(row_mass, serve.n_rows, "support"));

  // Every raw feature's cells, used by some table or not, computed once for all tables.
  RowCells<std::uint32_t> row_cells;
  VOSTREL_CHECK(try_reserve(row_cells, grids.by_raw.size(), "support row-cells"));
  bool narrow = true;
  for (std::size_t j = 0; j < grids.by_raw.size(); ++j) {
    if (j > std::numeric_limits<std::uint32_t>::max())
      return fail(internal_error("raw feature id exceeded u32 building support maps"));
    row_cells.push_back(VOSTREL_TRY(cell_for_every_row(grids.by_raw[j], serve)));
    // A single cell number above 255 in one column keeps all columns at 32 bits.
    for (std::uint32_t c : row_cells.back()) narrow &= c <= 0xFF;
  }
  if (!narrow) return fill_tables(tables, row_cells, serve.n_rows, row_mass);
  // Single-channel merged grids have at most 255 cells: the same cells in one
  // byte each cut the memory traffic of the row passes by four.
  RowCells<std::uint8_t> bytes;
  VOSTREL_CHECK(try_reserve(bytes, row_cells.size(), "support row-cells"));
  for (std::vector<std::uint32_t>& cells : row_cells) {
    std::vector<std::uint8_t> b;
    VOSTREL_CHECK(try_resize(b, cells.size(), "support row-cells", std::uint8_t{0}));
    for (std::size_t r = 0; r < cells.size(); ++r) b[r] = static_cast<std::uint8_t>(cells[r]);
    bytes.push_back(std::move(b));
    // Swapping with an empty vector releases the wide column at once, where clear() would keep its
    // capacity; the two copies overlap for one column at a time.
    std::vector<std::uint32_t>().swap(cells);
  }
  return fill_tables(tables, bytes, serve.n_rows, row_mass);
}

}  // namespace vostrel
