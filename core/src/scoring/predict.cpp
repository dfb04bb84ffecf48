/*
 * Checks that a binned matrix fits a model, sums the model's trees over its rows and, in the
 * predict forms, maps the sums through the inverse link. The matrix predictions run in a fixed
 * order: check, layout, scores, link. The paired overloads differ only in whether the tree layout
 * is built for the call or taken from a cache. The coded forms receive no matrix, so they run no
 * matrix check and leave that duty to the caller.
 */
#include "scoring/predict.hpp"

#include <algorithm>

#include "engine/hist/binned_view.hpp"
#include "parallel/parallel.hpp"
#include "scoring/tree_layout.hpp"
#include "scoring/tree_scorer.hpp"
#include "util/alloc.hpp"

namespace vostrel {

// Shapes and grids are compared before any cell is read, so the bin scan can rely on one grid per
// column.
Result<void> check_matrix_matches_model(const Model& m, const BinnedMatrix& x) {
  if (x.columns.size() != m.grids.size())
    return fail(CoreError::shape_mismatch(
        str_cat("matrix has ", x.columns.size(), " columns, model has ", m.grids.size(), " features")));
  if (x.grids.size() != x.columns.size() || !(x.grids == m.grids))
    return fail(CoreError::shape_mismatch("matrix grids do not match model grids"));
  if (!(x.provenance == m.provenance))
    return fail(CoreError::shape_mismatch("matrix provenance does not match model provenance"));
  for (std::size_t c = 0; c < x.columns.size(); ++c) {
    const auto& col = x.columns[c];
    if (col.size() != x.n_rows)
      return fail(CoreError::shape_mismatch(str_cat("column ", c, " len ", col.size(), " != n_rows ", x.n_rows)));
    if (c >= m.grids.size()) return fail(internal_error("model grid disappeared during score validation"));
    // Valid codes run from 0 to n_bins - 1: with 16 bins a largest code of 15 passes and 16 goes
    // on to the row scan. A one-byte code cannot reach an n_bins above 255.
    const std::uint16_t nb = m.grids[c].n_bins;
    // The rows are searched for the first bad bin only when there is one.
    if (nb > 255 || largest_code(col) < nb) continue;
    for (std::size_t r = 0; r < col.size(); ++r)
      if (col[r] >= nb)
        return fail(CoreError::invalid_input(
            str_cat("column ", c, " row ", r, " bin ", col[r], " outside grid n_bins ", nb)));
  }
  return {};
}

namespace {

Result<void> score_with_layout(const Model& m, const TreeLayout& layout, const BinnedMatrix& x,
                               std::optional<std::span<const float>> offset, std::span<float> out) {
  const BinnedView view(x);
  // A null correction pointer means the model has none, and the scorer then adds zero to each row.
  return score_layout(layout, m.correction ? &*m.correction : nullptr, view.design(), m.f0, offset, out);
}

// Element by element, so the cut into ranges does not matter.
void apply_inverse_link(Link link, std::span<float> out) {
  // Raw scores are overwritten in place, so this must run once per buffer, after scoring has
  // succeeded.
  parallel::for_range(0, out.size(), std::size_t{1} << 15, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) out[r] = inverse_link(link, out[r]);
  });
}

}  // namespace

Result<void> score_trees_prevalidated(const Model& m, const BinnedMatrix& x, std::optional<std::span<const float>> offset,
                                      std::span<float> out) {
  // The scorer's plan points into the leaves of this layout, so the layout has to outlive the
  // scoring call.
  const TreeLayout layout = VOSTREL_TRY(build_tree_layout(m.trees));
  return score_with_layout(m, layout, x, offset, out);
}

Result<void> score_trees_prevalidated(const Model& m, const TreeLayoutCache& layouts, const BinnedMatrix& x,
                                      std::optional<std::span<const float>> offset, std::span<float> out) {
  // The cache builds on its first successful get and then returns that layout whatever trees it is
  // given, so a cache shared between models would score the wrong trees.
  const std::shared_ptr<const TreeLayout> layout = VOSTREL_TRY(layouts.get(m.trees));
  return score_with_layout(m, *layout, x, offset, out);
}

Result<std::vector<float>> predict_matrix(const Model& m, const BinnedMatrix& x,
                                          std::optional<std::span<const float>> offset) {
  std::vector<float> out(x.n_rows);
  VOSTREL_CHECK(check_matrix_matches_model(m, x));
  // The scorer rejects an offset whose length differs from the row count; any failure returns
  // before the link, so no partial scores reach the caller.
  VOSTREL_CHECK(score_trees_prevalidated(m, x, offset, out));
  apply_inverse_link(m.link, out);
  return out;
}

Result<std::vector<float>> predict_matrix(const Model& m, const TreeLayoutCache& layouts, const BinnedMatrix& x,
                                          std::optional<std::span<const float>> offset) {
  std::vector<float> out(x.n_rows);
  VOSTREL_CHECK(check_matrix_matches_model(m, x));
  VOSTREL_CHECK(score_trees_prevalidated(m, layouts, x, offset, out));
  apply_inverse_link(m.link, out);
  return out;
}

Result<std::vector<float>> raw_scores_coded(const Model& m, const TreeLayoutCache& layouts, std::size_t n_rows,
                                            std::size_t n_cols, const TileCoder& code) {
  std::vector<float> out;
  VOSTREL_CHECK(try_resize(out, n_rows, "scores"));
  const std::shared_ptr<const TreeLayout> layout = VOSTREL_TRY(layouts.get(m.trees));
  // The row count reaches the scorer only as the length of out. There is no offset here, so each
  // row starts from f0 alone.
  VOSTREL_CHECK(score_layout_coded(*layout, m.correction ? &*m.correction : nullptr, n_cols, m.f0, code, out));
  return out;
}

Result<std::vector<float>> predict_coded(const Model& m, const TreeLayoutCache& layouts, std::size_t n_rows,
                                         std::size_t n_cols, const TileCoder& code) {
  std::vector<float> out = VOSTREL_TRY(raw_scores_coded(m, layouts, n_rows, n_cols, code));
  apply_inverse_link(m.link, out);
  return out;
}

Result<double> correction_for_row(const Model& m, std::span<const std::uint8_t> row_bins) {
  if (!m.correction) return 0.0;
  return correction_for_row(*m.correction, row_bins);
}

Result<double> raw_score_row(const Model& m, std::span<const std::uint8_t> row_bins) {
  // f0 is not passed, so this sum covers the trees and the correction only.
  return raw_score_row(m.trees, m.correction ? &*m.correction : nullptr, row_bins);
}

Result<void> score_trees_rows(const Model& m, const BinnedMatrix& x, std::span<const std::uint32_t> rows,
                              std::span<float> out) {
  VOSTREL_CHECK(check_matrix_matches_model(m, x));
  // out is as long as the matrix, not the row list: scoring rows 2 and 5 of ten still needs ten
  // entries.
  if (out.size() != x.n_rows)
    return fail(CoreError::shape_mismatch(str_cat("out len ", out.size(), " != n_rows ", x.n_rows)));
  const BinnedView view(x);
  return score_trees_rows(m.trees, m.correction ? &*m.correction : nullptr, m.f0, view.columns, rows, out);
}

}  // namespace vostrel
