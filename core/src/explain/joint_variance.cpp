#include <algorithm>
#include <cmath>
#include <optional>

#include "explain/bank_scoring.hpp"
#include "explain/row_mass.hpp"
#include "explain/summaries.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

// Rows a chunk evaluates, fixed whatever the pool's width; also the rows
// between two interrupt checks. A row reads every effect, a factored one box
// by box (about 0.1 ms a row on a 300-tree model of interaction order 3).
constexpr std::size_t kChunkRows = 256;

// Values one block of chunks may hold before its moments are applied: about
// 16 MiB of scratch, whatever the row count.
constexpr std::size_t kBlockValues = std::size_t{1} << 21;

// At most this many chunks a block, so its scratch stays small on narrow banks.
constexpr std::size_t kMaxBlockChunks = 64;

struct Moments {
  double mean = 0.0;
  double m2 = 0.0;

  // One weighted one-pass update; w_total already includes f.
  void add(double v, double f, double w_total) {
    const double delta = v - mean;
    mean += (f / w_total) * delta;
    m2 += f * delta * (v - mean);
  }
};

double positive_or_zero(double v) { return v > 0.0 ? v : 0.0; }

double mass_of(std::optional<std::span<const float>> row_mass, std::size_t r) {
  return row_mass ? static_cast<double>((*row_mass)[r]) : 1.0;
}

// Every effect's value at one row's cells, in bank order, then their sum in
// that order.
Result<void> evaluate_row(const TableBank& bank, std::span<const std::uint32_t> x_cells, std::span<double> out) {
  double row_total = 0.0;
  std::size_t k = 0;
  for (const EffectTable& t : bank.tables) {
    const double v = VOSTREL_TRY(t.value_at_cells(x_cells));
    out[k++] = v;
    row_total += v;
  }
  for (const FactoredEffect& e : bank.factored) {
    const double v = VOSTREL_TRY(e.value_at_cells(x_cells));
    out[k++] = v;
    row_total += v;
  }
  out[k] = row_total;
  return {};
}

}  // namespace

// The rows' values are evaluated in parallel, a block of fixed chunks at a
// time, and the moments then updated on this thread in row order, as one
// serial pass would: the bits do not depend on the pool. A row that fails ends
// its chunk; the first failure in row order is the one returned.
Result<void> measure_joint_variance(TableBank& bank, std::span<const CatEncoder> encoders, const BinnedMatrix& rows,
                                    std::optional<std::span<const float>> row_mass) {
  const std::uint32_t n = rows.n_rows;
  VOSTREL_CHECK(validate_row_mass(row_mass, n, "joint variance"));
  double total_mass = 0.0;
  if (row_mass) {
    for (float m : *row_mass) total_mass += static_cast<double>(m);
  } else {
    total_mass = static_cast<double>(n);
  }
  if (!(std::isfinite(total_mass) && total_mass > 0.0))
    return fail(CoreError::invalid_input("joint variance needs positive finite row mass"));
  VOSTREL_CHECK(check_matrix_layout(rows));
  const std::vector<CellMap> maps = VOSTREL_TRY(build_cell_maps(bank.merged_grids, encoders, rows.grids, rows.provenance));

  // Scratch first: the bank is written only once every row succeeded.
  const std::size_t n_effects = bank.tables.size() + bank.factored.size();
  const std::size_t stride = n_effects + 1;
  std::vector<Moments> effects;
  VOSTREL_CHECK(try_resize(effects, n_effects, "joint variance moments"));
  Moments whole;
  const std::size_t block_chunks = std::clamp<std::size_t>(kBlockValues / (kChunkRows * stride), 1, kMaxBlockChunks);
  const std::size_t block_rows = block_chunks * kChunkRows;
  std::vector<double> values;
  VOSTREL_CHECK(try_resize(values, std::min<std::size_t>(block_rows, n) * stride, "joint variance values"));
  // A chunk's first failing row ends it with that row's error.
  std::vector<std::optional<CoreError>> failures;
  VOSTREL_CHECK(try_resize(failures, block_chunks, "joint variance chunks"));
  // Each chunk of a block binds its rows' cells in its own slice.
  const std::size_t n_cells = bank.merged_grids.size();
  std::vector<std::uint32_t> x_cells;
  VOSTREL_CHECK(try_resize(x_cells, block_chunks * n_cells, "joint variance cells", 0u));

  double w_total = 0.0;
  for (std::size_t block_lo = 0; block_lo < n; block_lo += block_rows) {
    const std::size_t block_n = std::min<std::size_t>(block_rows, n - block_lo);
    VOSTREL_CHECK(parallel::chunked_for(
        block_n, kChunkRows, 1, [&](std::size_t lo, std::size_t hi) -> Result<void> {
          VOSTREL_CHECK(parallel::check_interrupt());
          const std::size_t c = lo / kChunkRows;
          std::optional<CoreError>& failure = failures[c];
          failure.reset();
          const std::span<std::uint32_t> cells = std::span<std::uint32_t>(x_cells).subspan(c * n_cells, n_cells);
          for (std::size_t i = lo; i < hi; ++i) {
            const std::size_t r = block_lo + i;
            // Zero-mass rows are skipped unevaluated, even where their cells would not bind.
            if (mass_of(row_mass, r) == 0.0) continue;
            Result<void> ok = row_cell_coords(rows.columns, maps, r, cells);
            if (ok) ok = evaluate_row(bank, cells, std::span<double>(values).subspan(i * stride, stride));
            if (!ok) {
              failure = std::move(ok).error();
              break;
            }
          }
          return {};
        }));

    // A failure drops the moments, so none is applied before every chunk is known to hold.
    for (std::size_t c = 0; c * kChunkRows < block_n; ++c)
      if (failures[c]) return fail(std::move(*failures[c]));
    for (std::size_t lo = 0; lo < block_n; lo += kChunkRows) {
      VOSTREL_CHECK(parallel::check_interrupt());
      const std::size_t hi = std::min(lo + kChunkRows, block_n);
      for (std::size_t i = lo; i < hi; ++i) {
        const double f = mass_of(row_mass, block_lo + i);
        if (f == 0.0) continue;
        w_total += f;
        const double* v = values.data() + i * stride;
        for (std::size_t k = 0; k < n_effects; ++k) effects[k].add(v[k], f, w_total);
        whole.add(v[n_effects], f, w_total);
      }
    }
  }

  std::size_t k = 0;
  for (EffectTable& t : bank.tables) t.variance = positive_or_zero(effects[k++].m2 / total_mass);
  for (FactoredEffect& e : bank.factored) e.variance = positive_or_zero(effects[k++].m2 / total_mass);
  bank.joint_total_variance = positive_or_zero(whole.m2 / total_mass);
  return {};
}

}  // namespace vostrel
