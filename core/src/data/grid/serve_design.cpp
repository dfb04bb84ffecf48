/*
 * Turns raw serving rows into bin codes under a fitted model's grids, by two routes.
 * build_serve_columns settles one row count, then has bind_serve_axis find each axis's column by
 * its feature identity and bin it, passing categorical axes on to their own binder. RowBlockCoder
 * takes a plain float matrix whose columns already stand in grid order: make checks the shape and
 * may prepare bucket tables, after which code fills any block of rows on request.
 */
#include "data/grid/serve_design.hpp"

#include "data/grid/cat_seam.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel {

namespace {

// Finds the length shared by all serve columns, whether or not an axis uses them, and gives 0 when
// there are none. In the Codes form the first column seen sets the length, numeric ones first, so
// numeric lengths 5 and 5 with a code column of 4 fail.
Result<std::size_t> serve_row_count(std::span<const NumericColumn> numeric, const CatServeColumns& cat) {
  if (cat.form == CatServeColumns::Form::Codes) {
    std::optional<std::size_t> len;
    auto same = [&](std::size_t l) {
      if (!len) len = l;
      return *len == l;
    };
    for (const auto& c : numeric) {
      if (!same(c.values.size())) return fail(CoreError::shape_mismatch("serve columns have unequal lengths"));
    }
    for (const auto& c : cat.codes) {
      if (!same(c.codes.size())) return fail(CoreError::shape_mismatch("serve columns have unequal lengths"));
    }
    return len.value_or(0);
  }
  for (const auto& c : numeric) {
    if (c.values.size() != numeric[0].values.size()) {
      return fail(CoreError::shape_mismatch("serve numeric columns have unequal lengths"));
    }
  }
  // The first numeric column decides, else the first label column. The loop below runs only with a
  // label column present, so `common` holds a value wherever it is dereferenced.
  const std::optional<std::size_t> common = numeric.empty()
                                                ? (cat.labels.empty() ? std::nullopt
                                                                      : std::optional(cat.labels[0].rows()))
                                                : std::optional(numeric[0].values.size());
  for (const auto& c : cat.labels) {
    if (c.rows() != *common) {
      return fail(CoreError::shape_mismatch("serve categorical columns have unequal lengths"));
    }
  }
  return common.value_or(0);
}

}  // namespace

// Columns are matched by raw feature and not by position, so callers may pass them in any order. A
// numeric column that no axis names is skipped, while two with the same raw feature fail as soon
// as an axis asks for it.
Result<std::vector<std::uint8_t>> bind_serve_axis(const ServeBindContext& ctx, std::size_t axis,
                                                  const AxisProvenance& prov, const BorderGrid& grid) {
  switch (prov.kind.tag) {
    case AxisKind::Tag::Numeric: {
      const NumericColumn* found = nullptr;
      for (const auto& c : ctx.numeric) {
        if (c.raw.value != prov.raw) continue;
        if (found) return fail(CoreError::shape_mismatch(str_cat("duplicate numeric raw column ", c.raw)));
        found = &c;
      }
      if (!found) {
        return fail(CoreError::shape_mismatch(str_cat("missing numeric raw column ", FeatureId{prov.raw})));
      }
      if (found->values.size() != ctx.n_rows) {
        return fail(CoreError::shape_mismatch(
            str_cat("numeric raw ", found->raw, " len ", found->values.size(), " != n_rows ", ctx.n_rows)));
      }
      return bin_column(found->values, grid);
    }
    case AxisKind::Tag::CategoricalTS:
      return bind_categorical_serve_axis(ctx, axis, prov, grid);
    case AxisKind::Tag::Missing:
      return fail(CoreError::invalid_input(
          str_cat("serve axis ", axis, " is a standalone Missing axis; unsupported in v1")));
  }
  return fail(internal_error("serve axis kind escaped its variants"));
}

Result<BinnedMatrix> build_serve_columns(std::span<const NumericColumn> numeric, CatServeColumns categorical,
                                         std::span<const BorderGrid> grids,
                                         std::span<const AxisProvenance> provenance,
                                         const CatEncoderStore& encoders, const CatServeMaps* serve_maps) {
  // Both size checks come first because the binding indexes grids and maps by the axis's position
  // in the provenance. Null maps are allowed and mean nothing is cached.
  if (serve_maps && serve_maps->size() != provenance.size()) {
    return fail(CoreError::shape_mismatch(str_cat("categorical serve maps cover ", serve_maps->size(),
                                                  " axes, provenance has ", provenance.size())));
  }
  if (grids.size() != provenance.size()) {
    return fail(CoreError::shape_mismatch(
        str_cat("serve grids len ", grids.size(), " != provenance len ", provenance.size())));
  }
  const std::size_t n = VOSTREL_TRY(serve_row_count(numeric, categorical));
  const ServeBindContext ctx{numeric, categorical, &encoders, serve_maps, n};

  BinnedMatrix m;
  // Small calls bind their axes one after another and stop at the first error; 16383 rows take
  // this path, 16384 the other. Column a must belong to axis a either way, since grids and
  // provenance are copied in that order.
  if (n < kServeParallelRows) {
    m.columns.reserve(provenance.size());
    for (std::size_t a = 0; a < provenance.size(); ++a) {
      m.columns.push_back(VOSTREL_TRY(bind_serve_axis(ctx, a, provenance[a], grids[a])));
    }
  } else {
    m.columns = VOSTREL_TRY(parallel::collect(provenance.size(), [&](std::size_t a) {
      return bind_serve_axis(ctx, a, provenance[a], grids[a]);
    }));
  }
  // Must precede the narrowing of n to 32 bits below.
  VOSTREL_CHECK(check_row_limit(n));
  m.grids.assign(grids.begin(), grids.end());
  m.provenance.assign(provenance.begin(), provenance.end());
  m.n_rows = static_cast<std::uint32_t>(n);
  return m;
}

Result<RowBlockCoder> RowBlockCoder::make(std::span<const BorderGrid> grids, RawRows rows) {
  if (grids.size() != rows.n_cols || rows.values.size() != rows.n_rows * rows.n_cols)
    return fail(internal_error("row coder: rows do not match their grids"));
  RowBlockCoder c;
  c.grids_ = grids;
  c.rows_ = rows;
  // Sized before the parallel loop, so each task fills only its own slot and the vector never
  // moves under it.
  VOSTREL_CHECK(try_resize(c.buckets_, rows.n_cols, "serve row coder"));
  // The total row count decides, not the size of the blocks asked for later. Slots left empty, as
  // for fewer rows or a grid without borders, make code() use bin_column_into.
  if (rows.n_rows >= kRowCoderBucketRows)
    parallel::for_each_index(rows.n_cols, [&](std::size_t j) {
      if (!grids[j].borders.empty()) c.buckets_[j].emplace(grids[j]);
    });
  return c;
}

Result<void> RowBlockCoder::code(std::size_t r0, std::size_t n, std::uint8_t* const* cols) const {
  // Testing r0 first keeps the subtraction from wrapping, and comparing n with the remainder
  // avoids a sum that could overflow. With 10 rows, r0 = 8 and n = 3 fail because only 2 remain.
  if (r0 > rows_.n_rows || n > rows_.n_rows - r0) return fail(internal_error("row coder: block escaped the rows"));
  const std::size_t n_cols = rows_.n_cols, n_rows = rows_.n_rows;
  // Row-major values are read in place by the bucket tables, else gathered a
  // column at a time through this buffer.
  constexpr std::size_t kGather = 2048;
  float buffer[kGather];
  // b0 counts from the start of the block and offsets the output, while `row` offsets the input.
  // For n = 5000 the steps cover 2048, 2048 and 904 rows.
  for (std::size_t b0 = 0; b0 < n; b0 += kGather) {
    const std::size_t m = std::min(kGather, n - b0);
    const std::size_t row = r0 + b0;
    for (std::size_t j = 0; j < n_cols; ++j) {
      if (rows_.row_major && buckets_[j]) {
        buckets_[j]->code_strided(rows_.values.data() + row * n_cols + j, n_cols, m, cols[j] + b0);
        continue;
      }
      std::span<const float> values;
      if (rows_.row_major) {
        // Row r of column j lies at r * n_cols + j: with 3 columns, column 1 of row 2 is at 7 and
        // its next value at 10.
        const float* src = rows_.values.data() + row * n_cols + j;
        for (std::size_t k = 0; k < m; ++k) buffer[k] = src[k * n_cols];
        values = std::span<const float>(buffer, m);
      } else {
        // Column j starts at j * n_rows and is contiguous, so it needs no copy.
        values = rows_.values.subspan(j * n_rows + row, m);
      }
      const std::span<std::uint8_t> out(cols[j] + b0, m);
      if (buckets_[j]) {
        buckets_[j]->code(values, out);
      } else {
        VOSTREL_CHECK(bin_column_into(values, grids_[j], out));
      }
    }
  }
  return {};
}

}  // namespace vostrel
