#include "data/grid/fit_design.hpp"

#include <algorithm>
#include <limits>

#include "cat/encode_columns.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel {

namespace {

Result<BinnedMatrix> assemble_numeric(std::vector<QuantizedColumn> quantized, std::size_t n) {
  BinnedMatrix m;
  m.columns.reserve(quantized.size());
  m.grids.reserve(quantized.size());
  m.provenance.reserve(quantized.size());
  for (std::size_t j = 0; j < quantized.size(); ++j) {
    m.columns.push_back(std::move(quantized[j].codes));
    m.grids.push_back(std::move(quantized[j].grid));
    m.provenance.push_back(AxisProvenance{static_cast<std::uint32_t>(j), AxisKind::numeric()});
  }
  m.n_rows = static_cast<std::uint32_t>(n);
  return m;
}

// The columns binned at once, whatever the pool's width, so that the
// binning's buffers do not grow with it: 4 columns' pairs are 32 bytes a row,
// less than the per-row buffers the rounds hold after it, so the binning does
// not set a fit's peak. A column's sort and coding walk run on the pool too,
// so the threads beyond the block's columns are not idle.
constexpr std::size_t kColumnsInFlight = 4;

// Grids and codes of n_rows rows of `columns`, column j's grid seeded with
// features[j]. A block of columns is read in one pass over the rows (each
// value once: into its row pairs, or with weights and `copy_weighted` into a
// copy of its column), then binned one column per task. Every buffer of a
// column's length is made here, on the calling thread, once: the block's
// pairs (and copies), reused by every block; each column's codes, reserved
// here and filled by its task; and the grids' other buffers (GridScratch),
// one set per column in flight. So no pool thread makes or frees one: glibc
// keeps what a thread frees in that thread's arena, where buffers freed on
// the workers stayed resident, once per worker.
Result<std::vector<QuantizedColumn>> quantize_in_blocks(std::span<const StridedColumn> columns, std::size_t n_rows,
                                                        std::span<const std::uint32_t> features,
                                                        std::optional<std::span<const float>> weights,
                                                        const BinningConfig& config, std::uint64_t seed,
                                                        bool copy_weighted) {
  const std::size_t n_cols = columns.size();
  std::vector<QuantizedColumn> quantized;
  quantized.reserve(n_cols);
  if (n_cols == 0) return quantized;
  const std::size_t block =
      std::min({n_cols, kColumnsInFlight, std::max<std::size_t>(1, parallel::current_num_threads())});
  std::vector<std::vector<std::uint8_t>> codes(n_cols);
  for (auto& c : codes) VOSTREL_CHECK(try_reserve(c, n_rows, "binning codes"));
  std::vector<GridScratch> grid_scratch(block);
  for (GridScratch& g : grid_scratch) VOSTREL_CHECK(g.reserve(n_rows, config, weights.has_value()));
  // The read pass is the first to touch the block's pages, on the pool: on
  // one thread, faulting in a block's pages held the other threads for tens
  // of milliseconds.
  RawBuffer<RowPair> row_pairs;
  RawBuffer<BinPair> bin_pairs;
  RawBuffer<float> copies;
  if (!weights) {
    row_pairs = VOSTREL_TRY(try_raw_buffer<RowPair>(block * n_rows, "binning pairs"));
  } else {
    bin_pairs = VOSTREL_TRY(try_raw_buffer<BinPair>(block * n_rows, "binning pairs"));
    if (copy_weighted) copies = VOSTREL_TRY(try_raw_buffer<float>(block * n_rows, "binning column"));
  }
  constexpr std::size_t kReadRows = 16384;
  for (std::size_t c0 = 0; c0 < n_cols; c0 += block) {
    VOSTREL_CHECK(parallel::check_interrupt());
    const std::size_t c1 = std::min(n_cols, c0 + block);
    std::vector<QuantizedColumn> part;
    if (!weights) {
      RowPair* pairs = row_pairs.get();
      parallel::for_range(0, n_rows, kReadRows, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i)
          for (std::size_t j = c0; j < c1; ++j)
            pairs[(j - c0) * n_rows + i] =
                RowPair{columns[j].data[i * columns[j].stride], static_cast<std::uint32_t>(i)};
      });
      part = VOSTREL_TRY(parallel::collect(c1 - c0, [&](std::size_t k) -> Result<QuantizedColumn> {
        VOSTREL_CHECK(parallel::check_interrupt());
        CodedColumn c = VOSTREL_TRY(code_row_pairs(std::span<RowPair>(pairs + k * n_rows, n_rows),
                                                   std::move(codes[c0 + k]), config, seed, features[c0 + k],
                                                   &grid_scratch[k]));
        return QuantizedColumn{std::move(c.grid), std::move(c.codes)};
      }));
    } else {
      float* copy = copies.get();
      if (copy != nullptr) {
        parallel::for_range(0, n_rows, kReadRows, [&](std::size_t lo, std::size_t hi) {
          for (std::size_t i = lo; i < hi; ++i)
            for (std::size_t j = c0; j < c1; ++j) copy[(j - c0) * n_rows + i] = columns[j].data[i * columns[j].stride];
        });
      }
      part = VOSTREL_TRY(parallel::collect(c1 - c0, [&](std::size_t k) -> Result<QuantizedColumn> {
        VOSTREL_CHECK(parallel::check_interrupt());
        const StridedColumn& at = columns[c0 + k];
        if (copy == nullptr && at.stride != 1) return fail(internal_error("a weighted column read in place"));
        const std::span<const float> values(copy != nullptr ? copy + k * n_rows : at.data, n_rows);
        BorderGrid grid = VOSTREL_TRY(build_border_grid(values, weights, config, seed, features[c0 + k],
                                                        std::span<BinPair>(bin_pairs.get() + k * n_rows, n_rows),
                                                        &grid_scratch[k]));
        std::vector<std::uint8_t> out = std::move(codes[c0 + k]);
        VOSTREL_CHECK(try_resize(out, n_rows, "binning codes"));
        VOSTREL_CHECK(bin_column_into(values, grid, out));
        return QuantizedColumn{std::move(grid), std::move(out)};
      }));
    }
    for (QuantizedColumn& q : part) quantized.push_back(std::move(q));
  }
  return quantized;
}

Result<void> check_feature_count(std::size_t n_cols) {
  if (n_cols > std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1)
    return fail(internal_error("feature index exceeded u32"));
  return {};
}

std::vector<std::uint32_t> positions(std::size_t n_cols) {
  std::vector<std::uint32_t> f(n_cols);
  for (std::size_t j = 0; j < n_cols; ++j) f[j] = static_cast<std::uint32_t>(j);
  return f;
}

}  // namespace

Result<std::vector<QuantizedColumn>> quantize_columns(std::span<const std::span<const float>> columns,
                                                      std::optional<std::span<const float>> weights,
                                                      const BinningConfig& config, std::uint64_t seed) {
  VOSTREL_CHECK(check_feature_count(columns.size()));
  const std::size_t n = columns.empty() ? 0 : columns[0].size();
  std::vector<StridedColumn> at(columns.size());
  for (std::size_t j = 0; j < columns.size(); ++j) {
    if (columns[j].size() != n) return fail(CoreError::shape_mismatch("feature columns have unequal lengths"));
    at[j] = StridedColumn{columns[j].data(), 1};
  }
  return quantize_in_blocks(at, n, positions(columns.size()), weights, config, seed, false);
}

Result<std::vector<QuantizedColumn>> quantize_numeric_raw_columns(std::span<const NumericColumn> columns,
                                                                  std::size_t n_rows,
                                                                  std::optional<std::span<const float>> weights,
                                                                  const BinningConfig& config, std::uint64_t seed) {
  std::vector<StridedColumn> at(columns.size());
  std::vector<std::uint32_t> features(columns.size());
  for (std::size_t j = 0; j < columns.size(); ++j) {
    const NumericColumn& c = columns[j];
    if (c.values.size() != n_rows) {
      return fail(CoreError::shape_mismatch(
          str_cat("numeric raw ", c.raw, " len ", c.values.size(), " != n_rows ", n_rows)));
    }
    at[j] = StridedColumn{c.values.data(), 1};
    // Seeded with the raw feature, so a column's grid does not depend on its position.
    features[j] = c.raw.value;
  }
  return quantize_in_blocks(at, n_rows, features, weights, config, seed, false);
}

Result<BinnedMatrix> build_fit_columns(std::span<const std::span<const float>> columns,
                                       std::optional<std::span<const float>> weights, const BinningConfig& config,
                                       std::uint64_t seed) {
  VOSTREL_CHECK(validate_binning_options(config));
  const std::size_t n = columns.empty() ? 0 : columns[0].size();
  for (const auto& c : columns) {
    if (c.size() != n) return fail(CoreError::shape_mismatch("feature columns have unequal lengths"));
  }
  if (weights && weights->size() != n) {
    return fail(CoreError::shape_mismatch(str_cat("weight len ", weights->size(), " != n_rows ", n)));
  }
  VOSTREL_CHECK(check_row_limit(n));
  auto quantized = VOSTREL_TRY(quantize_columns(columns, weights, config, seed));
  return assemble_numeric(std::move(quantized), n);
}

Result<BinnedMatrix> build_fit_columns_in_place(std::span<const StridedColumn> columns, std::size_t n_rows,
                                                std::optional<std::span<const float>> weights,
                                                const BinningConfig& config, std::uint64_t seed) {
  VOSTREL_CHECK(validate_binning_options(config));
  if (weights && weights->size() != n_rows) {
    return fail(CoreError::shape_mismatch(str_cat("weight len ", weights->size(), " != n_rows ", n_rows)));
  }
  VOSTREL_CHECK(check_row_limit(n_rows));
  VOSTREL_CHECK(check_feature_count(columns.size()));
  auto quantized =
      VOSTREL_TRY(quantize_in_blocks(columns, n_rows, positions(columns.size()), weights, config, seed, true));
  return assemble_numeric(std::move(quantized), n_rows);
}

Result<FitDesign> build_fit_columns_with_holdout(std::span<const NumericColumn> numeric,
                                                 std::span<const CatColumn> categorical, std::span<const float> y,
                                                 std::optional<std::span<const float>> weights,
                                                 std::optional<std::span<const float>> exposure,
                                                 const BinningConfig& config, std::uint64_t seed,
                                                 std::optional<std::span<const std::uint8_t>> holdout) {
  VOSTREL_CHECK(validate_binning_options(config));
  const std::size_t n = y.size();
  if (holdout) {
    if (holdout->size() != n) {
      return fail(CoreError::shape_mismatch(str_cat("holdout mask len ", holdout->size(), " != n_rows ", n)));
    }
    bool any_train = false;
    for (const std::uint8_t f : *holdout) any_train |= f == 0;
    if (!any_train) return fail(CoreError::invalid_input("holdout mask leaves no train-proper rows"));
  }
  if (weights && weights->size() != n) {
    return fail(CoreError::shape_mismatch(str_cat("weight len ", weights->size(), " != n_rows ", n)));
  }
  if (exposure && exposure->size() != n) {
    return fail(CoreError::shape_mismatch(str_cat("exposure len ", exposure->size(), " != n_rows ", n)));
  }
  VOSTREL_CHECK(check_row_limit(n));

  // Numeric grids use all rows and all weights; the mask and exposure play no part.
  auto quantized = VOSTREL_TRY(quantize_numeric_raw_columns(numeric, n, weights, config, seed));

  for (std::size_t i = 0; i < categorical.size(); ++i) {
    const CatColumn& c = categorical[i];
    if (c.labels.size() != n) {
      return fail(CoreError::shape_mismatch(
          str_cat("categorical raw ", c.raw, " len ", c.labels.size(), " != n_rows ", n)));
    }
    for (std::size_t k = 0; k < i; ++k) {
      if (categorical[k].raw == c.raw && categorical[k].id == c.id) {
        return fail(CoreError::invalid_config(
            str_cat("duplicate categorical encoder ", c.id, " for raw ", c.raw)));
      }
    }
  }

  // The categorical encoding belongs to the categorical module.
  std::vector<CatColumnEncoding> encoded;
  if (!categorical.empty()) {
    encoded = VOSTREL_TRY(encode_categorical_train_holdout(categorical, y, weights, exposure, holdout, seed));
    if (encoded.size() != categorical.size()) {
      return fail(internal_error("categorical encodings escaped their column count"));
    }
  }

  // Numeric axes first, in list order, then the categorical axes in list order.
  FitDesign d;
  const std::size_t n_axes = numeric.size() + categorical.size();
  for (BinnedMatrix* m : {&d.full, &d.fit}) {
    m->columns.reserve(n_axes);
    m->grids.reserve(n_axes);
    m->provenance.reserve(n_axes);
    m->n_rows = static_cast<std::uint32_t>(n);
  }
  d.encoders.reserve(categorical.size());
  for (std::size_t j = 0; j < numeric.size(); ++j) {
    const AxisProvenance prov{numeric[j].raw.value, AxisKind::numeric()};
    d.fit.columns.push_back(quantized[j].codes);
    d.fit.grids.push_back(quantized[j].grid);
    d.fit.provenance.push_back(prov);
    d.full.columns.push_back(std::move(quantized[j].codes));
    d.full.grids.push_back(std::move(quantized[j].grid));
    d.full.provenance.push_back(prov);
  }
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const AxisProvenance prov{categorical[i].raw.value, AxisKind::categorical_ts(categorical[i].id)};
    d.fit.columns.push_back(std::move(encoded[i].fit_column));
    d.fit.grids.push_back(encoded[i].grid);
    d.fit.provenance.push_back(prov);
    d.full.columns.push_back(std::move(encoded[i].full_column));
    d.full.grids.push_back(std::move(encoded[i].grid));
    d.full.provenance.push_back(prov);
    d.encoders.push_back(std::move(encoded[i].encoder));
  }
  return d;
}

}  // namespace vostrel
