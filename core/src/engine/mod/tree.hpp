#pragma once
// One oblivious tree: every leaf of a level shares that level's split.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vostrel {

inline constexpr std::uint8_t kMaxTreeDepth = 8;

struct Split {
  std::uint32_t axis = 0;
  std::uint8_t bin_le = 0;  // data bins 1..=bin_le go left
  bool missing_left = false;
  friend bool operator==(const Split&, const Split&) = default;
};

struct ObliviousTree {
  std::vector<Split> splits;  // level 0 first
  std::vector<float> leaves;  // max(2^depth, 8) slots
  std::uint8_t depth = 0;
  friend bool operator==(const ObliviousTree&, const ObliviousTree&) = default;
};

// One ensemble member: the weight multiplies every leaf of its tree.
struct WeightedTree {
  float weight = 1.0f;
  ObliviousTree tree;
  friend bool operator==(const WeightedTree&, const WeightedTree&) = default;
};

constexpr std::size_t leaf_slots(std::uint32_t depth) {
  return depth >= 3 ? (std::size_t{1} << depth) : std::size_t{8};
}

// Whether a row with bin b goes left at a split (bit set in its leaf index).
constexpr bool goes_left(const Split& s, std::uint8_t b) {
  return b == 0 ? s.missing_left : b <= s.bin_le;
}

// The leaf index of one row, from its bin on each split's axis; level 0 is
// the least significant bit.
template <class BinOf>
std::uint32_t leaf_index(std::span<const Split> splits, BinOf&& bin_of) {
  std::uint32_t idx = 0;
  for (std::size_t i = 0; i < splits.size(); ++i)
    idx |= static_cast<std::uint32_t>(goes_left(splits[i], bin_of(splits[i].axis))) << i;
  return idx;
}

// The text of a tree depth outside 1..=8; the depth may be any split count.
std::string oblivious_tree_depth_outside(std::uint64_t depth);

// The shape check of a tree rebuilt by a model reader: the tree, or the bare
// text the reader wraps as its own error.
std::expected<ObliviousTree, std::string> oblivious_tree_checked(std::vector<Split> splits, std::vector<float> leaves,
                                                                 std::uint8_t depth);

}  // namespace vostrel
