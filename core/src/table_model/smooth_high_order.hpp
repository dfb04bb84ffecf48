#pragma once
// Reference-preserving diffusion of a bank's factored effects along their
// numeric axes: wherever a box's low mask changes between two adjacent
// non-missing cells, part of the step is moved across the boundary, weighted
// so that every weighted mean along the axis stays as it was. The moves are
// appended as new boxes, so effects stay factored.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "explain/bank.hpp"

namespace vostrel {

// What the smoothing did to one factored effect.
struct GraduationBoxReport {
  std::vector<std::uint32_t> features;
  std::uint64_t factored_idx = 0;
  double alpha = 0.0;
  std::uint64_t boxes_before = 0;
  std::uint64_t boxes_after = 0;
  bool applied = false;
  std::optional<std::string> skipped;

  friend bool operator==(const GraduationBoxReport&, const GraduationBoxReport&) = default;
};

// The limits of one smoothing call; each effect is smoothed completely or not
// at all, its growth counted before any box is built.
struct SmoothingBudgets {
  std::uint64_t max_effect_boxes = 1024;   // boxes one effect may hold afterwards
  std::uint64_t box_headroom = 4096;       // boxes all effects together may add
  std::uint64_t mask_entries = 2000000;    // low-mask entries all effects together may add
};

struct SmoothedBank {
  TableBank bank;
  std::vector<GraduationBoxReport> reports;  // one per factored effect, none for alpha 0
};

// `eligible` holds the raw features whose axes may be diffused (the numeric
// ones). The input bank is only read.
Result<SmoothedBank> smooth_high_order(const TableBank& bank, std::span<const std::uint32_t> eligible, double alpha,
                                       const SmoothingBudgets& budgets);

}  // namespace vostrel
