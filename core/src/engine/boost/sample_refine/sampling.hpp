#pragma once
// Per-round samples: a keyed share of the axes, and the minimal-variance row
// sample with its inverse-probability reweighting. Every draw is a pure
// function of (seed, round, id), so pool width and scheduling never matter.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/boost_config.hpp"
#include "error/error.hpp"
#include "loss/objective.hpp"

namespace vostrel {

// ceil(rate * n) in float64, converted with saturation (negative or NaN -> 0).
std::uint64_t sample_size(float rate, std::size_t n);

// The axes offered to one round's tree, ascending by id.
std::vector<std::uint32_t> axis_subsample(std::span<const std::uint32_t> axes, float colsample_bytree,
                                          std::uint64_t seed, std::uint32_t t);

// The key of axis a in round t.
std::uint64_t axis_key(std::uint64_t seed, std::uint32_t t, std::uint32_t a);

// The systematic-draw offset of round t, in [0, 1).
double mvs_offset(std::uint64_t seed, std::uint32_t t);

// Either the candidates unchanged (weights absent), or a sample: ascending
// rows with one inverse-inclusion weight each.
struct MvsResult {
  std::vector<std::uint32_t> rows;
  std::optional<std::vector<double>> weights;
};

Result<MvsResult> mvs_sample(const std::optional<MvsConfig>& setting, const GradHess& gh, std::uint64_t seed,
                             std::uint32_t t, std::span<const std::uint32_t> candidates);

// The pieces every minimal-variance sampler shares; only the gradient norm
// differs between the single-output and the softmax fits.
struct MvsScore {
  std::uint64_t key;  // total-order key of the score
  std::uint32_t row;
  double score;
};

// The fixed sample size of a round, or none when the sample keeps every candidate.
std::optional<std::uint64_t> mvs_sample_size(const std::optional<MvsConfig>& setting, std::size_t n);

// Every candidate, unweighted.
Result<MvsResult> mvs_keep_all(std::span<const std::uint32_t> candidates);

// A candidate's score from its gradient norm (floored away from zero), or the
// invalid-input error for a norm that is not finite.
Result<MvsScore> mvs_score(std::uint32_t row, double norm);

// The inclusion threshold and the systematic draw of k rows from the scored
// candidates (reordered in place).
Result<MvsResult> mvs_draw(std::vector<MvsScore>& scored, std::uint64_t k, std::uint64_t seed, std::uint32_t t);

// The same from candidates already in the draw's order (by row, then by
// score) and their scores, without the 24-byte records (8 bytes a row).
Result<MvsResult> mvs_draw_in_order(std::span<const std::uint32_t> rows, std::span<const double> scores,
                                    std::uint64_t k, std::uint64_t seed, std::uint32_t t);

// The same into out_rows and out_weights (k each), the threshold's sort in
// `scratch` (twice the candidates): nothing is allocated.
Result<void> mvs_draw_in_order_into(std::span<const std::uint32_t> rows, std::span<const double> scores,
                                    std::uint64_t k, std::uint64_t seed, std::uint32_t t, std::span<double> scratch,
                                    std::span<std::uint32_t> out_rows, std::span<double> out_weights);

// The inclusion threshold of a draw of k from the scores (in any order).
Result<double> mvs_threshold(std::vector<double> scores, std::uint64_t k);

// A copy of gh whose sampled rows carry their weights; the input is left as
// it is (the leaf refit still needs the unweighted pair).
Result<GradHess> mvs_reweight(const GradHess& gh, std::span<const std::uint32_t> rows,
                              std::span<const double> weights);
// The same into g and h, each of gh's length.
Result<void> mvs_reweight_into(const GradHess& gh, std::span<const std::uint32_t> rows,
                               std::span<const double> weights, std::span<float> g, std::span<float> h);

}  // namespace vostrel
