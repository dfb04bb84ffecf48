#pragma once
// One level's histograms: at levels below the root only the smaller child of
// each leaf pair is counted from rows; its sibling is the parent minus it.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/hist/fold.hpp"
#include "engine/hist/histogram.hpp"
#include "engine/hist/quant.hpp"
#include "error/error.hpp"

namespace vostrel {

struct SiblingPair {
  std::uint64_t parent_leaf = 0;
  std::uint64_t smaller = 0;
  std::uint64_t larger = 0;
};

// The parent level's record and its admissible axes.
struct ParentLevel {
  const LevelHistogram* hist = nullptr;
  std::span<const std::uint32_t> axes;
};

// The smaller child of every sibling pair of a level and the rows of those
// children, in the order of the row list. They depend only on the rows and
// their leaves, so every axis set counted at one level shares them.
struct SiblingRows {
  std::vector<SiblingPair> pairs;
  std::vector<std::uint32_t> rows;
};

// The rows of each leaf id in every kHistChunkRows chunk of a row list
// (counts[c * n_ids + l]), counted by the pass that last wrote the leaf map
// (the partition before the level).
struct ChunkLeafCounts {
  std::vector<std::uint32_t> counts;
  std::size_t n_ids = 0;
  std::span<const std::uint32_t> rows;
  std::span<const std::uint8_t> leaf_of_row;
};

// With `counts` that match the rows and leaves, skips its own count. With
// `share`, the pass that writes the smaller children's rows also groups them
// by leaf, as the level's histogram passes would, and keeps that scan there.
// spare: storage the rows reuse (its contents are discarded).
Result<SiblingRows> sibling_rows(const HistRows& in, std::uint64_t n_leaves, const ChunkLeafCounts* counts = nullptr,
                                 hist_fold::ScanShare* share = nullptr, std::vector<std::uint32_t> spare = {});

struct LevelBuild {
  std::uint64_t level = 0;
  std::span<const std::uint32_t> axes;
  std::optional<ParentLevel> parent;
  bool subtraction = true;
  const QuantGradHess* quant = nullptr;  // set for quantized precision
  bool quantized = false;
  // When set, filled by the first build of the level that subtracts and
  // reused by the later ones.
  std::optional<SiblingRows>* siblings = nullptr;
  // When set, the passes of the level share their row grouping.
  hist_fold::ScanShare* share = nullptr;
  // When set, the leaf counts the partition before this level made.
  const ChunkLeafCounts* counts = nullptr;
  // The full-precision passes sum only g and h (assemble_gh_histograms): the
  // split search reads no counts or weight sums.
  bool gh_only = false;
  // When set, the storage the level's smaller children's rows take over.
  std::vector<std::uint32_t>* spare_rows = nullptr;
};

// in.n_leaves is ignored: the level has 2^level leaves.
Result<LevelHistogram> build_level_histograms(const HistDesign& design, const HistRows& in, const LevelBuild& lb);

Result<void> subtract_sibling_into(LevelHistogram& child, const LevelHistogram& parent,
                                   std::span<const SiblingPair> pairs, std::span<const std::uint64_t> axis_map);

}  // namespace vostrel
