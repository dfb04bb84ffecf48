#pragma once
// Integer-quantized gradient histograms: gradients and hessians scaled to
// about +-2^30 and summed as 64-bit integers (exact, order-free), then turned
// back into the float64 level record with the reciprocal scales.
#include <cstdint>
#include <span>
#include <vector>

#include "engine/hist/histogram.hpp"
#include "error/error.hpp"

namespace vostrel {

struct QuantGradHess {
  std::vector<std::int32_t> g;
  std::vector<std::int32_t> h;
  float g_scale = 1.0f;
  float h_scale = 1.0f;
};

// The reproducible rounding coin of one quantized value, in (0, 1].
double quant_coin(std::uint64_t seed, std::uint32_t round, std::uint32_t key);

// spare: pairs of an earlier quantization whose storage the result reuses
// (their contents are discarded).
Result<QuantGradHess> quantize_grad_hess(std::span<const float> g, std::span<const float> h, std::uint64_t seed,
                                         std::uint32_t round, QuantGradHess spare = {});

// in.g and in.h are not read; the quantized pairs take their place. With
// `share`, as assemble_histograms.
Result<LevelHistogram> assemble_quant_histograms(const HistDesign& design, const QuantGradHess& q,
                                                 const HistRows& in, std::span<const std::uint32_t> axes,
                                                 hist_fold::ScanShare* share = nullptr);

}  // namespace vostrel
