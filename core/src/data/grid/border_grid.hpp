#pragma once
// Border grids of numeric features: weighted-quantile borders learned once
// from a training column, and the bin rule that turns values into 8-bit codes.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/binning_config.hpp"
#include "error/error.hpp"

namespace vostrel {

struct BorderGrid {
  std::vector<float> borders;  // strictly ascending, finite; at most 253 when built here
  std::uint16_t n_bins = 2;    // borders + 2
  std::uint8_t missing_bin = 0;

  // Compares bin counts, missing bins and the borders as numbers; a NaN border
  // never matches.
  friend bool operator==(const BorderGrid& a, const BorderGrid& b) {
    if (a.n_bins != b.n_bins || a.missing_bin != b.missing_bin || a.borders.size() != b.borders.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a.borders.size(); ++i) {
      if (!(a.borders[i] == b.borders[i])) return false;
    }
    return true;
  }
};

// One (value, weight) pair of a column; only finite values form pairs.
struct BinPair {
  float value = 0.0f;
  float weight = 0.0f;  // from a float32 weight, so exact as float64 too
};

Result<void> validate_binning_options(const BinningConfig& b);

// The buffers a column's grid uses besides its sorted pairs: the subsample
// draw, and with weights the sample and its running weights (a column of
// weight 1 takes its quantiles from the drawn positions). A caller that bins
// many columns
// on the pool keeps one per column in flight, reserved on its own thread, so
// the tasks make and free none (glibc keeps what a pool thread frees in that
// thread's arena).
struct GridScratch {
  std::vector<std::uint32_t> positions;
  std::vector<std::uint64_t> slots, marks;
  std::vector<BinPair> sample;
  std::vector<double> cum;
  // Reserves what a column of n_rows rows uses under config.
  Result<void> reserve(std::size_t n_rows, const BinningConfig& config, bool weighted);
};

// NaN -> missing_bin; any other value -> 1 + number of borders strictly below it.
Result<std::uint8_t> bin_of(float x, const BorderGrid& grid);
Result<std::vector<std::uint8_t>> bin_column(std::span<const float> values, const BorderGrid& grid);
// Bins into a caller's buffer of values.size() codes.
Result<void> bin_column_into(std::span<const float> values, const BorderGrid& grid, std::span<std::uint8_t> out);

// The codes of bin_column_into for a grid of 1 to 254 borders, through a table
// over the top 16 bits of each value's total-order key: each value lies
// between its bucket's two lower-border counts, most buckets hold no border
// and answer at once. Built once, so the row blocks of one column share it.
class BucketCoder {
 public:
  explicit BucketCoder(const BorderGrid& grid);  // grid outlives the coder
  void code(std::span<const float> values, std::span<std::uint8_t> out) const;
  // The same for the n values values[0], values[stride], ... (a column of
  // row-major rows read in place).
  void code_strided(const float* values, std::size_t stride, std::size_t n, std::uint8_t* out) const;

 private:
  // Per bucket, its two lower-border counts: the low byte for its first
  // value, the high byte for its last.
  std::vector<std::uint16_t> counts_;
  std::array<float, 257> padded_{};
  const std::vector<float>* borders_;
  std::uint8_t missing_;
};

Result<BorderGrid> build_border_grid(std::span<const float> values, std::optional<std::span<const float>> weights,
                                     const BinningConfig& config, std::uint64_t seed, std::uint32_t feature);
// The same grid, its sorted pairs in the caller's scratch of at least
// values.size() pairs (and its other buffers in grid_scratch, when given), so
// that a fit's binning reuses one set of buffers per column in flight.
Result<BorderGrid> build_border_grid(std::span<const float> values, std::optional<std::span<const float>> weights,
                                     const BinningConfig& config, std::uint64_t seed, std::uint32_t feature,
                                     std::span<BinPair> scratch, GridScratch* grid_scratch);

// A column's grid and its codes, one per row.
struct CodedColumn {
  BorderGrid grid;
  std::vector<std::uint8_t> codes;
};

// build_border_grid without weights, then bin_column, on the n values
// values[0], values[stride], ...: the same grid and codes, with each value read
// exactly once (so a column that changes while it is read still gets codes
// that agree with its grid) and 8 bytes per row in flight.
Result<CodedColumn> code_unweighted_column(const float* values, std::size_t stride, std::size_t n,
                                           const BinningConfig& config, std::uint64_t seed, std::uint32_t feature);

// A value of an unweighted column with its row.
struct RowPair {
  float value = 0.0f;
  std::uint32_t row = 0;
};

// code_unweighted_column on pairs filled by the caller, entry i = {row i's
// value, i}, so that a block of columns can be read in one pass over the rows.
// The pairs are sorted in place and stay the caller's; the codes are `codes`
// resized to one per pair, so a capacity the caller reserved is kept; the
// grid's other buffers are scratch's, when given.
Result<CodedColumn> code_row_pairs(std::span<RowPair> pairs, std::vector<std::uint8_t> codes,
                                   const BinningConfig& config, std::uint64_t seed, std::uint32_t feature,
                                   GridScratch* scratch);

// The border between neighbouring distinct values a < b: their float64 midpoint
// rounded to float32, or a when that rounding reaches b.
float midpoint_border(float a, float b);

// The column's finite (value, weight) pairs sorted by value, then weight, both
// in total order (weight 1 without weights); none when no weight is positive.
Result<std::vector<BinPair>> sorted_bin_pairs(std::span<const float> values,
                                              std::optional<std::span<const float>> weights);
// The same pairs in the first entries of `out` (at least values.size() long);
// returns their count.
Result<std::size_t> sorted_bin_pairs_into(std::span<const float> values, std::optional<std::span<const float>> weights,
                                          std::span<BinPair> out);
// Inner steps of the builder; pairs are sorted by value (total order).
Result<std::vector<float>> weighted_quantile_borders(std::span<const BinPair> pairs, std::uint32_t max_bin);
// Positions (ascending) of a seeded draw of min(m, n) out of n pairs.
std::vector<std::uint32_t> binning_subsample_positions(std::size_t n, std::uint32_t m, std::uint64_t seed,
                                                       std::uint32_t feature);
std::vector<BinPair> binning_subsample(std::span<const BinPair> pairs, std::uint32_t m, std::uint64_t seed,
                                       std::uint32_t feature);
void split_heaviest_bins(std::span<const BinPair> pairs, std::vector<float>& borders, std::uint32_t max_bin);
void enforce_min_bin_rows(std::span<const BinPair> pairs, std::vector<float>& borders, std::uint32_t min_rows);
// Ascending by total order; the first of every run of equal values is kept (so
// of -0 and +0, -0 survives).
void sort_dedup_borders(std::vector<float>& borders);

}  // namespace vostrel
