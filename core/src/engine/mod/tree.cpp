/*
 * Builds an oblivious tree from its parts once depth, split count and leaf count agree, and
 * otherwise returns plain error text with no tree.
 */
#include "engine/mod/tree.hpp"

#include "error/format.hpp"

namespace vostrel {

std::string oblivious_tree_depth_outside(std::uint64_t depth) {
  return str_cat("oblivious tree depth ", depth, " outside 1..=", kMaxTreeDepth);
}

std::expected<ObliviousTree, std::string> oblivious_tree_checked(std::vector<Split> splits, std::vector<float> leaves,
                                                                 std::uint8_t depth) {
  if (splits.size() != depth)
    return std::unexpected(str_cat("oblivious tree depth ", depth, " != splits len ", splits.size()));
  // Has to precede leaf_slots, which shifts by the depth: a depth of 64 or more would overrun a
  // 64-bit size.
  if (depth < 1 || depth > kMaxTreeDepth)
    return std::unexpected(oblivious_tree_depth_outside(depth));
  const std::size_t need = leaf_slots(depth);
  if (leaves.size() != need)
    return std::unexpected(
        str_cat("oblivious tree at depth ", depth, " needs ", need, " leaf slots, got ", leaves.size()));
  return ObliviousTree{std::move(splits), std::move(leaves), depth};
}

}  // namespace vostrel
