#pragma once
// Scoring a tree model on a binned matrix: the matrix check, raw scores
// through the serving layouts, and predictions through the inverse link.
#include <optional>
#include <span>
#include <vector>

#include "data/grid/binned_matrix.hpp"
#include "engine/mod/model.hpp"
#include "error/error.hpp"
#include "scoring/tree_layout.hpp"

namespace vostrel {

Result<void> check_matrix_matches_model(const Model& m, const BinnedMatrix& x);

// x must have passed check_matrix_matches_model.
Result<void> score_trees_prevalidated(const Model& m, const BinnedMatrix& x, std::optional<std::span<const float>> offset,
                                      std::span<float> out);

Result<std::vector<float>> predict_matrix(const Model& m, const BinnedMatrix& x,
                                          std::optional<std::span<const float>> offset);

// The same two with m's tree layout taken from `layouts` (which must belong to
// m): the same bits and errors, without rebuilding the layout on every call.
Result<void> score_trees_prevalidated(const Model& m, const TreeLayoutCache& layouts, const BinnedMatrix& x,
                                      std::optional<std::span<const float>> offset, std::span<float> out);
Result<std::vector<float>> predict_matrix(const Model& m, const TreeLayoutCache& layouts, const BinnedMatrix& x,
                                          std::optional<std::span<const float>> offset);

// Scores (raw, or through the inverse link) of n_rows rows of n_cols axes
// that code() codes a tile at a time (see score_layout_coded); the caller has
// made sure their design would pass check_matrix_matches_model. The bits and
// errors of the forms above on that design.
Result<std::vector<float>> raw_scores_coded(const Model& m, const TreeLayoutCache& layouts, std::size_t n_rows,
                                            std::size_t n_cols, const TileCoder& code);
Result<std::vector<float>> predict_coded(const Model& m, const TreeLayoutCache& layouts, std::size_t n_rows,
                                         std::size_t n_cols, const TileCoder& code);

// Row-at-a-time forms over one row's bins.
Result<double> correction_for_row(const Model& m, std::span<const std::uint8_t> row_bins);
Result<double> raw_score_row(const Model& m, std::span<const std::uint8_t> row_bins);

// Serial; unlisted entries of out are untouched.
Result<void> score_trees_rows(const Model& m, const BinnedMatrix& x, std::span<const std::uint32_t> rows,
                              std::span<float> out);

}  // namespace vostrel
