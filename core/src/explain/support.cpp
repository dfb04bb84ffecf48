#include "explain/support.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include "explain/merged_grid.hpp"
#include "explain/row_mass.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

template <class Cell>
using RowCells = std::vector<std::vector<Cell>>;

CoreError out_of_range() { return CoreError::shape_mismatch("tensor add coord out of range"); }

// Rows per block of the table pass: a block of every row-cell column stays in
// cache while all tables of one task read it.
constexpr std::uint32_t kRowBlock = 4096;

// One table under filling: its new support and where its axes' cells are.
template <class Cell>
struct TableFill {
  EffectTable* table = nullptr;
  Tensor fresh;
  std::vector<const Cell*> cells;
  std::vector<std::uint64_t> strides;  // the fast path's, empty on the general path
  std::optional<CoreError> error;
};

template <class Cell>
Result<void> prepare(TableFill<Cell>& f, const RowCells<Cell>& row_cells, std::uint32_t n_rows) {
  f.fresh = VOSTREL_TRY(Tensor::zeros(widen_u32_to_u64(f.table->support.shape)));
  const std::size_t k = f.table->u.size();
  f.cells.resize(k);
  for (std::size_t i = 0; i < k; ++i) {
    const std::uint32_t raw = f.table->u[i].value;
    if (raw >= row_cells.size() || row_cells[raw].size() < n_rows)
      return fail(internal_error("support row-cells missing raw feature"));
    f.cells[i] = row_cells[raw].data();
  }
  const std::vector<std::uint32_t>& shape = f.fresh.shape;
  if (shape.size() == k && std::get<Tensor::Dense>(f.fresh.data).values.size() == f.fresh.n_cells() && k > 0) {
    f.strides.assign(k, 1);
    for (std::size_t i = k; i-- > 1;)
      if (__builtin_mul_overflow(f.strides[i], std::uint64_t{shape[i]}, &f.strides[i - 1]))
        return fail(internal_error("support tensor size overflowed"));
  }
  return {};
}

// The strided fast path over rows [lo, hi); K > 0 fixes the rank at compile
// time for the common orders, K = 0 reads it from the shape.
template <std::size_t K, class Cell>
Result<void> add_rows(TableFill<Cell>& f, std::uint32_t lo, std::uint32_t hi, const float* mass) {
  std::vector<double>& values = std::get<Tensor::Dense>(f.fresh.data).values;
  const std::vector<std::uint32_t>& shape = f.fresh.shape;
  const std::size_t k = K == 0 ? shape.size() : K;
  for (std::uint32_t r = lo; r < hi; ++r) {
    std::uint64_t flat = 0;
    for (std::size_t i = 0; i < k; ++i) {
      const std::uint32_t c = f.cells[i][r];
      if (c >= shape[i]) return fail(out_of_range());
      flat += c * f.strides[i];
    }
    if (flat >= values.size()) return fail(out_of_range());
    values[flat] += mass ? static_cast<double>(mass[r]) : 1.0;
  }
  return {};
}

template <class Cell>
Result<void> add_block(TableFill<Cell>& f, std::uint32_t lo, std::uint32_t hi, const float* mass) {
  if (f.strides.empty()) {
    std::vector<std::uint64_t> coord(f.cells.size());
    for (std::uint32_t r = lo; r < hi; ++r) {
      for (std::size_t i = 0; i < coord.size(); ++i) coord[i] = f.cells[i][r];
      VOSTREL_CHECK(f.fresh.add_at(coord, mass ? static_cast<double>(mass[r]) : 1.0));
    }
    return {};
  }
  switch (f.cells.size()) {
    case 1:
      return add_rows<1>(f, lo, hi, mass);
    case 2:
      return add_rows<2>(f, lo, hi, mass);
    case 3:
      return add_rows<3>(f, lo, hi, mass);
    default:
      return add_rows<0>(f, lo, hi, mass);
  }
}

// Tasks over runs of tables, each walking the rows block by block for all its
// tables; every entry still sums its rows in row order, so neither the task
// split nor the pool width changes a bit. After a failure tables not yet
// started are skipped, and the earliest failing table in list order is reported.
template <class Cell>
Result<void> fill_tables(std::span<EffectTable> tables, const RowCells<Cell>& row_cells, std::uint32_t n_rows,
                         std::optional<std::span<const float>> row_mass) {
  std::vector<TableFill<Cell>> fills(tables.size());
  for (std::size_t i = 0; i < tables.size(); ++i) fills[i].table = &tables[i];
  if (row_mass && row_mass->size() < n_rows) return fail(internal_error("support mass row escaped column"));
  const float* mass = row_mass ? row_mass->data() : nullptr;
  std::atomic<bool> stop{false};
  const std::size_t per_task =
      std::max<std::size_t>(1, tables.size() / (4 * std::max<std::size_t>(1, parallel::current_num_threads())));
  parallel::for_range(0, tables.size(), per_task, [&](std::size_t t_lo, std::size_t t_hi) {
    if (stop.load(std::memory_order_relaxed)) return;
    for (std::size_t i = t_lo; i < t_hi; ++i) {
      auto ready = prepare(fills[i], row_cells, n_rows);
      if (!ready) fills[i].error = std::move(ready).error();
    }
    for (std::uint32_t lo = 0; lo < n_rows; lo += std::min(kRowBlock, n_rows - lo)) {
      const std::uint32_t hi = lo + std::min(kRowBlock, n_rows - lo);
      for (std::size_t i = t_lo; i < t_hi; ++i) {
        if (fills[i].error) continue;
        auto done = add_block(fills[i], lo, hi, mass);
        if (!done) fills[i].error = std::move(done).error();
      }
    }
    for (std::size_t i = t_lo; i < t_hi; ++i) {
      if (fills[i].error) {
        stop.store(true, std::memory_order_relaxed);
      } else {
        fills[i].table->support = std::move(fills[i].fresh);
      }
    }
  });
  for (auto& f : fills)
    if (f.error) return fail(std::move(*f.error));
  return {};
}

}  // namespace

Result<void> fill_support(std::span<EffectTable> tables, const MergedGrids& grids, const BinnedMatrix& serve,
                          std::optional<std::span<const float>> row_mass) {
  VOSTREL_CHECK(validate_row_mass(row_mass, serve.n_rows, "support"));

  // Every raw feature's cells, used by some table or not, computed once for
  // all tables. The features run in parallel, but the error reported is that
  // of the lowest failing feature, as a pass in feature order would report.
  const std::size_t n_raw = grids.by_raw.size();
  const std::size_t n_listed = std::min<std::size_t>(n_raw, std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1);
  RowCells<std::uint32_t> row_cells;
  VOSTREL_CHECK(try_resize(row_cells, n_listed, "support row-cells"));
  std::vector<std::optional<CoreError>> errors(n_listed);
  std::vector<std::uint8_t> fits_byte(n_listed, 1);
  parallel::for_each_index(n_listed, [&](std::size_t j) {
    auto cells = cell_for_every_row(grids.by_raw[j], serve);
    if (!cells) {
      errors[j] = std::move(cells).error();
      return;
    }
    for (std::uint32_t c : *cells) fits_byte[j] &= c <= 0xFF ? 1 : 0;
    row_cells[j] = std::move(*cells);
  });
  for (std::size_t j = 0; j < n_listed; ++j)
    if (errors[j]) return fail(std::move(*errors[j]));
  if (n_raw > n_listed) return fail(internal_error("raw feature id exceeded u32 building support maps"));
  if (std::find(fits_byte.begin(), fits_byte.end(), 0) != fits_byte.end())
    return fill_tables(tables, row_cells, serve.n_rows, row_mass);

  // Single-channel merged grids have at most 256 cells: the same cells in one
  // byte each cut the memory traffic of the row passes by four.
  RowCells<std::uint8_t> bytes;
  VOSTREL_CHECK(try_resize(bytes, n_listed, "support row-cells"));
  parallel::for_each_index(n_listed, [&](std::size_t j) {
    auto sized = try_resize(bytes[j], row_cells[j].size(), "support row-cells", std::uint8_t{0});
    if (!sized) {
      errors[j] = std::move(sized).error();
      return;
    }
    for (std::size_t r = 0; r < row_cells[j].size(); ++r) bytes[j][r] = static_cast<std::uint8_t>(row_cells[j][r]);
    std::vector<std::uint32_t>().swap(row_cells[j]);
  });
  for (std::size_t j = 0; j < n_listed; ++j)
    if (errors[j]) return fail(std::move(*errors[j]));
  return fill_tables(tables, bytes, serve.n_rows, row_mass);
}

}  // namespace vostrel
