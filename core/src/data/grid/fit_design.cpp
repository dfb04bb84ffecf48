#include "data/grid/fit_design.hpp"

#include <algorithm>
#include <limits>

#include "cat/encode_columns.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel {

namespace {

Result<QuantizedColumn> quantize_one(std::span<const float> values, std::optional<std::span<const float>> weights,
                                     const BinningConfig& config, std::uint64_t seed, std::uint32_t feature) {
  QuantizedColumn q;
  if (!weights) {
    CodedColumn c = VOSTREL_TRY(code_unweighted_column(values.data(), 1, values.size(), config, seed, feature));
    q.grid = std::move(c.grid);
    q.codes = std::move(c.codes);
    return q;
  }
  q.grid = VOSTREL_TRY(build_border_grid(values, weights, config, seed, feature));
  q.codes = VOSTREL_TRY(bin_column(values, q.grid));
  return q;
}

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

}  // namespace

Result<std::vector<QuantizedColumn>> quantize_columns(std::span<const std::span<const float>> columns,
                                                      std::optional<std::span<const float>> weights,
                                                      const BinningConfig& config, std::uint64_t seed) {
  return parallel::collect(columns.size(), [&](std::size_t j) -> Result<QuantizedColumn> {
    // A column is one step of the fit's set-up: an interrupted fit bins no more.
    VOSTREL_CHECK(parallel::check_interrupt());
    if (j > std::numeric_limits<std::uint32_t>::max()) return fail(internal_error("feature index exceeded u32"));
    return quantize_one(columns[j], weights, config, seed, static_cast<std::uint32_t>(j));
  });
}

Result<std::vector<QuantizedColumn>> quantize_numeric_raw_columns(std::span<const NumericColumn> columns,
                                                                  std::size_t n_rows,
                                                                  std::optional<std::span<const float>> weights,
                                                                  const BinningConfig& config, std::uint64_t seed) {
  return parallel::collect(columns.size(), [&](std::size_t j) -> Result<QuantizedColumn> {
    VOSTREL_CHECK(parallel::check_interrupt());
    const NumericColumn& c = columns[j];
    if (c.values.size() != n_rows) {
      return fail(CoreError::shape_mismatch(
          str_cat("numeric raw ", c.raw, " len ", c.values.size(), " != n_rows ", n_rows)));
    }
    // Seeded with the raw feature, so a column's grid does not depend on its position.
    return quantize_one(c.values, weights, config, seed, c.raw.value);
  });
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
  // A block of as many columns as the pool has threads is read in one pass
  // over the rows (each value once: into its row pairs, or with weights into
  // a copy of its column), then binned one column per task; so one column's
  // buffer per thread is in flight, and the matrix is streamed once per block.
  const std::size_t n_cols = columns.size();
  const std::size_t block = std::max<std::size_t>(1, parallel::current_num_threads());
  std::vector<QuantizedColumn> quantized;
  quantized.reserve(n_cols);
  constexpr std::size_t kReadRows = 16384;
  for (std::size_t c0 = 0; c0 < n_cols; c0 += block) {
    VOSTREL_CHECK(parallel::check_interrupt());
    const std::size_t c1 = std::min(n_cols, c0 + block);
    if (c1 - 1 > std::numeric_limits<std::uint32_t>::max()) return fail(internal_error("feature index exceeded u32"));
    std::vector<QuantizedColumn> part;
    if (!weights) {
      // Each buffer is zeroed on the pool: the block's pages are faulted in
      // by as many threads as it has columns, not by one while the rest wait.
      std::vector<std::vector<RowPair>> pairs(c1 - c0);
      VOSTREL_CHECK(parallel::try_for_each(c1 - c0, [&](std::size_t k) { return try_resize(pairs[k], n_rows, "binning pairs"); }));
      parallel::for_range(0, n_rows, kReadRows, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i)
          for (std::size_t j = c0; j < c1; ++j)
            pairs[j - c0][i] = RowPair{columns[j].data[i * columns[j].stride], static_cast<std::uint32_t>(i)};
      });
      part = VOSTREL_TRY(parallel::collect(c1 - c0, [&](std::size_t k) -> Result<QuantizedColumn> {
        VOSTREL_CHECK(parallel::check_interrupt());
        CodedColumn c = VOSTREL_TRY(code_row_pairs(std::move(pairs[k]), config, seed, static_cast<std::uint32_t>(c0 + k)));
        return QuantizedColumn{std::move(c.grid), std::move(c.codes)};
      }));
    } else {
      std::vector<std::vector<float>> values(c1 - c0);
      VOSTREL_CHECK(parallel::try_for_each(c1 - c0, [&](std::size_t k) { return try_resize(values[k], n_rows, "binning column"); }));
      parallel::for_range(0, n_rows, kReadRows, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i)
          for (std::size_t j = c0; j < c1; ++j) values[j - c0][i] = columns[j].data[i * columns[j].stride];
      });
      part = VOSTREL_TRY(parallel::collect(c1 - c0, [&](std::size_t k) -> Result<QuantizedColumn> {
        VOSTREL_CHECK(parallel::check_interrupt());
        const std::vector<float> column = std::move(values[k]);
        return quantize_one(column, weights, config, seed, static_cast<std::uint32_t>(c0 + k));
      }));
    }
    for (QuantizedColumn& q : part) quantized.push_back(std::move(q));
  }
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
