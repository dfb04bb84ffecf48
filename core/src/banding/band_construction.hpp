#pragma once
// Band construction: the two-fold cross-fitted per-row move of one table at
// given ladder states, and the combined mean squared move of all tables.
// Pass h bands every axis by the master cuts of half h, learns block means from
// the rows of half h plus every pseudo row, and writes the move of the rows of
// the other half, so every selection row is judged by bands it did not shape.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "banding/records.hpp"
#include "error/error.hpp"

namespace vostrel::banding {

// Per-worker dense block accumulators. The vectors only grow; an entry is valid
// only while its stamp equals `generation`, so a reused scratch is never cleared.
struct BlockScratch {
  std::vector<std::pair<double, double>> sums;  // (weight sum, weighted value sum)
  std::vector<std::uint32_t> sum_stamps;
  std::vector<double> priors;
  std::vector<std::uint32_t> prior_stamps;
  std::uint32_t generation = 0;
};

// The largest block grid kept in the dense scratch; larger grids use hash maps
// holding only the blocks that rows reach.
inline constexpr std::uint64_t kDenseBlockLimit = std::uint64_t{1} << 22;

// One move per selection row: the banded value of the row's block, learnt on the
// other half, minus the table's selection value. Only the first
// min(states, axes) axes take part; a state must be below 15.
Result<std::vector<double>> build_bands(const BandingContext& ctx, std::uint64_t table,
                                        std::span<const std::uint8_t> states, BlockScratch& scratch);

// build_bands with the dense/hash switch as an argument (grids above
// `dense_limit` blocks take the hash path); both paths give the same bits.
Result<std::vector<double>> build_bands_at(const BandingContext& ctx, std::uint64_t table,
                                           std::span<const std::uint8_t> states, BlockScratch& scratch,
                                           std::uint64_t dense_limit);

// Σ_i w_i · move_i² / W over the first min(selection rows, moves) rows, in row order.
double mean_squared_move(const BandingContext& ctx, std::span<const double> moves);

// Σ_i w_i · (Σ_t move_t,i)² / W, the tables' moves added in table order, so the
// value is the same at every pool width. `states` holds one assignment per table.
Result<double> combined_move(const BandingContext& ctx, std::span<const std::vector<std::uint8_t>> states,
                             std::uint64_t n_tables);

}  // namespace vostrel::banding
