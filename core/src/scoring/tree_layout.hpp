#pragma once
// Serving layouts of a model's trees and the tiled scorer over binned columns.
// All three layouts give the same bits: each row adds its trees in order to a
// float64 accumulator, weight x leaf formed in float64, rounded once.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "engine/hist/histogram.hpp"
#include "engine/mod/correction.hpp"
#include "engine/mod/tree.hpp"
#include "error/error.hpp"

namespace vostrel {

struct alignas(64) PackedTree {
  std::uint8_t axes[3] = {0, 0, 0};
  std::uint8_t bins[3] = {0, 0, 0};
  std::uint8_t missing_mask = 0;
  std::uint8_t depth = 0;
  float weight = 0.0f;
  float leaves[8] = {};
};
static_assert(sizeof(PackedTree) == 64);

struct alignas(32) ArenaTree {
  std::uint8_t axes[8] = {};
  std::uint8_t bins[8] = {};
  std::uint8_t missing_mask = 0;
  std::uint8_t depth = 0;
  float weight = 0.0f;
  std::uint32_t leaf_offset = 0;
};
static_assert(sizeof(ArenaTree) == 32);

struct WideTree {
  std::vector<float> leaves;
  std::uint32_t axes[8] = {};
  std::uint8_t bins[8] = {};
  float weight = 0.0f;
  std::uint8_t missing_mask = 0;
  std::uint8_t depth = 0;
};

struct PackedLayout {
  std::vector<PackedTree> trees;
};
struct ArenaLayout {
  std::vector<ArenaTree> trees;
  std::vector<float> arena;
};
struct WideLayout {
  std::vector<WideTree> trees;
};
using TreeLayout = std::variant<PackedLayout, ArenaLayout, WideLayout>;

inline constexpr std::size_t kScoreTileRows = 4096;

// Packed when every tree has depth <= 3 and every axis fits 8 bits, Arena when
// some tree is deeper, Wide when some axis does not fit.
Result<TreeLayout> build_tree_layout(std::span<const WeightedTree> trees);

// The layout of one model's trees, built on first use and kept for later
// calls; for an owner whose trees never change after the first call. Safe to
// use from several threads at once. A copy starts empty, so it never serves
// the layout of other trees.
class TreeLayoutCache {
 public:
  TreeLayoutCache() = default;
  TreeLayoutCache(const TreeLayoutCache&) {}
  TreeLayoutCache& operator=(const TreeLayoutCache&) {
    std::lock_guard lock(mu_);
    layout_.reset();
    return *this;
  }

  // A failed build is not kept: the next call builds again and fails alike.
  Result<std::shared_ptr<const TreeLayout>> get(std::span<const WeightedTree> trees) const;

 private:
  mutable std::mutex mu_;
  mutable std::shared_ptr<const TreeLayout> layout_;
};

// out[r] = f32(f64(base) + sum over trees of f64(leaf) * f64(weight) + corr),
// with base = f32(f0 + offset[r]) and corr the row's correction sum (its own
// accumulator from 0.0); tiles of 4096 rows run in parallel.
Result<void> score_layout(const TreeLayout& layout, const CorrectionBank* correction, const HistDesign& design,
                          float f0, std::optional<std::span<const float>> offset, std::span<float> out);

// Codes rows [r0, r0 + n) (n <= kScoreTileRows) of every axis into cols[axis][0, n).
using TileCoder = std::function<Result<void>(std::size_t r0, std::size_t n, std::uint8_t* const* cols)>;

// score_layout without an offset over out.size() rows of n_cols axes that are
// coded a tile at a time as they are scored, so no design is ever stored: the
// same bits, and the same errors where code() never fails.
Result<void> score_layout_coded(const TreeLayout& layout, const CorrectionBank* correction, std::size_t n_cols,
                                float f0, const TileCoder& code, std::span<float> out);

}  // namespace vostrel
