/*
 * Bins one categorical column of serving rows into the codes of one model axis. The axis's
 * provenance picks the encoder and the one matching column, and a label map, taken from the
 * context or built here, backs the label lookups. One label per row is encoded row by row and
 * binned as a float column; indices into a label list go through rows_by_label, which bins each
 * listed label once and copies codes by index. The length check precedes both paths, so their
 * loops can rely on n_rows entries.
 */
#include "data/grid/cat_seam.hpp"

#include "cat/label_map.hpp"
#include "data/grid/border_grid.hpp"
#include "util/alloc.hpp"

namespace vostrel {

namespace {

// Each text of a label list is looked up and binned once (the code bin_column
// gives its encoding); a row takes its text's code. `escaped(code, n_labels)`
// is the error of a row whose index is not one of a label.
template <class Escaped>
Result<std::vector<std::uint8_t>> rows_by_label(std::span<const std::string_view> labels,
                                                std::span<const std::uint32_t> codes, const LabelMap* cached,
                                                const LabelMap* own, const CatEncoder& encoder, const BorderGrid& grid,
                                                Escaped&& escaped) {
  std::vector<std::uint8_t> label_codes;
  VOSTREL_CHECK(try_resize(label_codes, labels.size(), "categorical serve label codes", std::uint8_t{0}));
  // A listed label is binned even if no row points to it, so its failure to bin fails the whole
  // call.
  for (std::size_t i = 0; i < labels.size(); ++i)
    label_codes[i] = VOSTREL_TRY(bin_of(lookup_label_encoding(labels[i], cached, own, encoder), grid));
  std::vector<std::uint8_t> out;
  VOSTREL_CHECK(try_resize(out, codes.size(), "categorical serve codes", std::uint8_t{0}));
  for (std::size_t r = 0; r < codes.size(); ++r) {
    const std::uint32_t code = codes[r];
    // Checked before the read: with 2 labels, index 2 is already outside, and an empty list
    // rejects the first row. With labels binned to 3 and 7, rows 1, 0, 1 become 7, 3, 7.
    if (code >= label_codes.size()) return fail(escaped(code, label_codes.size()));
    out[r] = label_codes[code];
  }
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> bind_categorical_serve_axis(const ServeBindContext& ctx, std::size_t axis,
                                                              const AxisProvenance& prov, const BorderGrid& grid) {
  const FeatureId raw{prov.raw};
  const TsEncodingId enc_id = prov.kind.encoding;
  const CatEncoder* encoder = ctx.encoders != nullptr ? find_cat_encoder(*ctx.encoders, raw, enc_id) : nullptr;
  if (encoder == nullptr) {
    return fail(internal_error(str_cat("categorical encoder ", enc_id, " for raw feature ", raw, " not found")));
  }
  // A cached map is only read; a map built here is private to this axis.
  const LabelMap* cached = nullptr;
  // No maps, too few maps or an empty slot for this axis all fall back to building one.
  if (ctx.serve_maps != nullptr && axis < ctx.serve_maps->size() && (*ctx.serve_maps)[axis].has_value()) {
    cached = &*(*ctx.serve_maps)[axis];
  }
  // Declared at function scope because `own` points into it until the return. Exactly one of
  // `cached` and `own` ends up non-null.
  std::optional<LabelMap> built;
  if (cached == nullptr) built = build_label_map(*encoder);
  const LabelMap* own = built ? &*built : nullptr;

  const bool labels_form = ctx.categorical.form == CatServeColumns::Form::Labels;
  const CatLabelColumn* label_col = nullptr;
  const CatCodeColumn* code_col = nullptr;
  // The scans go on after a hit so that a second match is an error rather than silently ignored.
  // Past the zero check, the pointer of the active form is set.
  std::size_t matches = 0;
  auto duplicate = [&] {
    return fail(CoreError::shape_mismatch(str_cat("duplicate categorical raw/id column ", raw, "/", enc_id)));
  };
  if (labels_form) {
    for (const CatLabelColumn& c : ctx.categorical.labels) {
      if (c.raw == raw && c.encoding == enc_id) {
        if (++matches > 1) return duplicate();
        label_col = &c;
      }
    }
  } else {
    for (const CatCodeColumn& c : ctx.categorical.codes) {
      if (c.raw == raw && c.encoding == enc_id) {
        if (++matches > 1) return duplicate();
        code_col = &c;
      }
    }
  }
  if (matches == 0) {
    return fail(CoreError::shape_mismatch(str_cat("missing categorical raw/id column ", raw, "/", enc_id)));
  }
  const std::size_t len = labels_form ? label_col->rows() : code_col->codes.size();
  if (len != ctx.n_rows) {
    return fail(CoreError::shape_mismatch(
        str_cat("categorical raw ", raw, "/", enc_id, " len ", len, " != n_rows ", ctx.n_rows)));
  }
  if (labels_form && !label_col->coded) {
    std::vector<float> values;
    VOSTREL_CHECK(try_resize(values, len, "categorical serve encodings", 0.0f));
    for (std::size_t r = 0; r < len; ++r) {
      values[r] = lookup_label_encoding(label_col->labels[r], cached, own, *encoder);
    }
    return bin_column(values, grid);
  }
  // The two indexed forms differ only in blame: a bad index is an internal error here, but invalid
  // input for a code column.
  if (labels_form) {
    return rows_by_label(label_col->labels, label_col->codes, cached, own, *encoder, grid,
                         [](std::uint32_t, std::size_t) {
                           return internal_error("coded label column: a row's index escaped its labels");
                         });
  }
  return rows_by_label(code_col->labels, code_col->codes, cached, own, *encoder, grid,
                       [&](std::uint32_t code, std::size_t n_labels) {
                         return CoreError::invalid_input(
                             str_cat("categorical raw ", raw, " code ", code, " outside its ", n_labels, " labels"));
                       });
}

}  // namespace vostrel
