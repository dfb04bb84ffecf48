/*
 * Finds the leaf a row reaches in each oblivious tree and sums leaf times weight in float64. The
 * column path first gathers, per tree, the bin columns its splits read, then turns a row id into a
 * leaf index; the row path indexes one row's bins by axis directly. Both set bit i when split i
 * sends the row left, so they number leaves alike. A bad axis, row or leaf index comes back as a
 * failed Result and ends the sum.
 */
#include "scoring/tree_scorer.hpp"

#include <vector>

namespace vostrel {

// Column i of the result belongs to split i, and two splits on one axis list that column twice.
// The spans are views, so the binned data must outlive the result.
Result<SplitColumns> gather_split_columns(std::span<const Split> splits,
                                          std::span<const std::span<const std::uint8_t>> columns) {
  SplitColumns out;
  for (const Split& s : splits) {
    if (s.axis >= columns.size()) return fail(internal_error("tree scorer: split axis out of range"));
    out.push_back(columns[s.axis]);
  }
  return out;
}

Result<std::uint32_t> tree_leaf_index(std::span<const Split> splits, const SplitColumns& cols, std::size_t row) {
  if (splits.size() != cols.size()) return fail(internal_error("tree scorer: split column count mismatch"));
  std::uint64_t idx = 0;
  for (std::size_t i = 0; i < splits.size(); ++i) {
    if (row >= cols[i].size()) return fail(internal_error("tree scorer: row out of split column"));
    // A row that goes left at splits 0 and 2 but not at 1 gets 1 + 4 = leaf 5; going right
    // everywhere gives leaf 0.
    if (goes_left(splits[i], cols[i][row])) idx |= std::uint64_t{1} << i;
  }
  if (idx > 255) return fail(internal_error(str_cat("tree scorer: leaf index ", idx, " escaped 0..", 256)));
  return static_cast<std::uint32_t>(idx);
}

Result<float> tree_leaf_value(const ObliviousTree& tree, const SplitColumns& cols, std::size_t row) {
  const std::uint32_t idx = VOSTREL_TRY(tree_leaf_index(tree.splits, cols, row));
  if (idx >= tree.leaves.size())
    return fail(internal_error(str_cat("tree scorer: leaf index ", idx, " escaped 0..", tree.leaves.size())));
  return tree.leaves[idx];
}

Result<float> tree_leaf_value_row(const ObliviousTree& tree, std::span<const std::uint8_t> row_bins) {
  std::uint64_t idx = 0;
  for (std::size_t i = 0; i < tree.splits.size(); ++i) {
    const Split& s = tree.splits[i];
    if (s.axis >= row_bins.size())
      return fail(CoreError::shape_mismatch(str_cat("row has no axis ", s.axis, " for tree lookup")));
    // Shifting a 64-bit value by 64 or more is undefined, hence the bound on i.
    if (goes_left(s, row_bins[s.axis]) && i < 64) idx |= std::uint64_t{1} << i;
  }
  if (idx >= tree.leaves.size())
    return fail(internal_error(str_cat("oblivious leaf index ", idx, " escaped 0..", tree.leaves.size())));
  return tree.leaves[idx];
}

Result<double> raw_score_row(std::span<const WeightedTree> trees, const CorrectionBank* correction,
                             std::span<const std::uint8_t> row_bins) {
  // The correction is the starting value here, while score_trees_rows adds it last; float64
  // addition depends on order, so the low bits of the two sums can differ.
  double s = correction ? VOSTREL_TRY(correction_for_row(*correction, row_bins)) : 0.0;
  for (const WeightedTree& wt : trees)
    s += static_cast<double>(VOSTREL_TRY(tree_leaf_value_row(wt.tree, row_bins))) * static_cast<double>(wt.weight);
  return s;
}

Result<void> score_trees_rows(std::span<const WeightedTree> trees, const CorrectionBank* correction, float f0,
                              std::span<const std::span<const std::uint8_t>> columns,
                              std::span<const std::uint32_t> rows, std::span<float> out) {
  std::vector<SplitColumns> gathered;
  gathered.reserve(trees.size());
  // Gathered once per tree before the row loop, so a bad split axis fails before anything is
  // written to out.
  for (const WeightedTree& wt : trees) gathered.push_back(VOSTREL_TRY(gather_split_columns(wt.tree.splits, columns)));
  std::vector<std::uint8_t> bins(columns.size());
  for (std::uint32_t r : rows) {
    double s = static_cast<double>(f0);
    for (std::size_t t = 0; t < trees.size(); ++t)
      s += static_cast<double>(VOSTREL_TRY(tree_leaf_value(trees[t].tree, gathered[t], r))) *
           static_cast<double>(trees[t].weight);
    if (correction) {
      // The trees check only the columns they split on, but the correction gets the whole row, so
      // every column is checked. The bins buffer is reused and fully overwritten for each row.
      for (std::size_t c = 0; c < columns.size(); ++c) {
        if (r >= columns[c].size()) return fail(internal_error("score_trees_rows column shorter than n_rows"));
        bins[c] = columns[c][r];
      }
      s += VOSTREL_TRY(correction_for_row(*correction, bins));
    }
    // Rows written before a failure keep their new scores.
    if (r >= out.size()) return fail(internal_error("score_trees_rows row escaped out"));
    out[r] = static_cast<float>(s);
  }
  return {};
}

}  // namespace vostrel
