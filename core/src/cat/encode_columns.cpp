/*
 * Turns each categorical column into a fitted encoder, a bin grid and two binned code columns. A
 * column's labels are interned, the encoder is fitted on the rows outside the holdout, and the
 * value it would serve is looked up per distinct label. Those values and the fit's own training
 * encodings are then spread back over the rows and binned on one shared grid. Columns are
 * independent of each other, so the multi-column entry point runs the single-column one as
 * parallel tasks.
 */
#include "cat/encode_columns.hpp"

#include "cat/encoder_fit.hpp"
#include "cat/encoder_grid.hpp"
#include "cat/label_map.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel {

Result<CatColumnEncoding> encode_categorical_column(const CatColumn& column, std::span<const float> targets,
                                                    std::optional<std::span<const float>> weight,
                                                    std::optional<std::span<const float>> exposure,
                                                    std::optional<std::span<const std::uint8_t>> holdout,
                                                    std::uint64_t seed) {
  // Labels are interned once; the kept rows of a holdout fit copy ids, not texts.
  InternedLabels interned = VOSTREL_TRY(intern_labels(column.labels));
  // Interning, the encoder's fit and the coding are the column's steps of a
  // fit's set-up; an interrupted fit takes no further one.
  VOSTREL_CHECK(parallel::check_interrupt());
  const std::size_t n = interned.ids.size();
  CatFitInput input;
  input.config = column.config;
  input.seed = seed;
  input.raw = column.raw;
  input.id = column.id;
  CatFitResult fit;
  if (holdout) {
    std::vector<std::uint32_t> ids;
    std::vector<float> y, w, e;
    std::vector<std::uint64_t> rows;
    const std::size_t cap = std::min(n, holdout->size());
    VOSTREL_CHECK(try_reserve(ids, cap, "categorical train rows"));
    VOSTREL_CHECK(try_reserve(y, cap, "categorical train rows"));
    VOSTREL_CHECK(try_reserve(rows, cap, "categorical train rows"));
    if (weight) VOSTREL_CHECK(try_reserve(w, cap, "categorical train rows"));
    if (exposure) VOSTREL_CHECK(try_reserve(e, cap, "categorical train rows"));
    for (std::size_t r = 0; r < n; ++r) {
      // A row past the end of the mask counts as a training row.
      if (r < holdout->size() && (*holdout)[r] != 0) continue;
      ids.push_back(interned.ids[r]);
      // The bounds checks here and below keep a short input from being read past its end; the kept
      // vector then comes out shorter than ids, and the fit reports a shape mismatch.
      if (r < targets.size()) y.push_back(targets[r]);
      if (weight && r < weight->size()) w.push_back((*weight)[r]);
      if (exposure && r < exposure->size()) e.push_back((*exposure)[r]);
      // The original row number travels along so that errors name the caller's row: with mask {0,
      // 1, 0}, kept row 1 is reported as row 2.
      rows.push_back(r);
    }
    if (weight) input.weight = std::span<const float>(w);
    if (exposure) input.exposure = std::span<const float>(e);
    input.row_numbers = std::span<const std::uint64_t>(rows);
    fit = VOSTREL_TRY(fit_cat_encoder_interned(ids, interned.texts, y, input));
  } else {
    input.weight = weight;
    input.exposure = exposure;
    fit = VOSTREL_TRY(fit_cat_encoder_interned(interned.ids, interned.texts, targets, input));
  }
  VOSTREL_CHECK(parallel::check_interrupt());
  // Each distinct label's serving encoding, looked up once.
  const LabelMap map = build_label_map(fit.encoder);
  std::vector<float> serve_of_text;
  VOSTREL_CHECK(try_resize(serve_of_text, interned.texts.size(), "categorical label encodings", 0.0f));
  // texts covers the whole column, so labels seen only in holdout rows get a serving value here
  // too.
  for (std::size_t t = 0; t < interned.texts.size(); ++t) {
    serve_of_text[t] = lookup_label_encoding(interned.texts[t], nullptr, &map, fit.encoder);
  }
  std::vector<float> row_enc;
  if (holdout) {
    VOSTREL_CHECK(try_resize(row_enc, n, "categorical row encodings", 0.0f));
    // next walks the training encodings in the order the kept rows were pushed, so this loop must
    // skip exactly the rows the first one skipped. With mask {0, 1, 0}, rows 0 and 2 take
    // encodings 0 and 1, and row 1 takes its label's serving value.
    std::size_t next = 0;
    for (std::size_t r = 0; r < n; ++r) {
      if (r < holdout->size() && (*holdout)[r] != 0) {
        row_enc[r] = serve_of_text[interned.ids[r]];
      } else {
        if (next >= fit.train_encodings.size()) {
          return fail(internal_error("holdout scatter exhausted train encodings"));
        }
        row_enc[r] = fit.train_encodings[next++];
      }
    }
  } else {
    row_enc = std::move(fit.train_encodings);
  }
  CatColumnEncoding out;
  out.grid = VOSTREL_TRY(validate_cat_encoder(fit.encoder));
  // Must run before the next loop, which reuses row_enc for the serving values of all rows.
  out.fit_column = VOSTREL_TRY(bin_column(row_enc, out.grid));
  for (std::size_t r = 0; r < n; ++r) row_enc[r] = serve_of_text[interned.ids[r]];
  out.full_column = VOSTREL_TRY(bin_column(row_enc, out.grid));
  out.encoder = std::move(fit.encoder);
  return out;
}

Result<std::vector<CatColumnEncoding>> encode_categorical_train_holdout(
    std::span<const CatColumn> columns, std::span<const float> targets,
    std::optional<std::span<const float>> weight, std::optional<std::span<const float>> exposure,
    std::optional<std::span<const std::uint8_t>> holdout, std::uint64_t seed) {
  return parallel::collect(columns.size(), [&](std::size_t c) -> Result<CatColumnEncoding> {
    VOSTREL_CHECK(parallel::check_interrupt());
    return encode_categorical_column(columns[c], targets, weight, exposure, holdout, seed);
  });
}

}  // namespace vostrel
