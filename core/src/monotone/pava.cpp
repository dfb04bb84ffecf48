// Shifted pool-adjacent-violators: subtracting the running sum of floors turns
// "rise by at least the floor" into plain isotonic order, which pooling solves.
#include <cmath>

#include "monotone/monotone.hpp"
#include "monotone/monotone_internal.hpp"
#include "util/alloc.hpp"

namespace vostrel {

using monotone_detail::repair_error;

namespace {

// Fits a sequence to minimum steps by pooling neighbours that violate the order. shifted_pava
// checks the input, cuts it at absent floors and hands each segment to fit_segment, which appends
// its part to the result, so segments must be taken left to right. A block stands for a run of
// adjacent positions sharing one weighted mean, and count tells how many positions to write when
// the stack is unrolled.
struct Block {
  double mean = 0.0;
  double weight = 0.0;
  std::uint64_t count = 0;
};

// Per-segment buffers, reserved once for the longest segment.
struct Scratch {
  // Entry k is the sum of the segment's floors before position k; it is needed again to undo the
  // shift.
  std::vector<double> shift;
  std::vector<Block> stack;
};

// Fits positions e..h (every floor inside present) and appends them to `out`.
Result<void> fit_segment(std::span<const double> values, std::span<const double> weights,
                         std::span<const std::optional<double>> floors, double s, std::size_t e, std::size_t h,
                         Scratch& scratch, std::vector<double>& out) {
  if (h < e || h >= values.size()) return fail(repair_error("pava segment"));
  const std::size_t m = h - e + 1;
  std::vector<double>& shift = scratch.shift;
  std::vector<Block>& stack = scratch.stack;
  shift.clear();
  stack.clear();
  VOSTREL_CHECK(try_reserve(shift, m, "pava shifts"));
  VOSTREL_CHECK(try_reserve(stack, m, "pava blocks"));
  double running = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    if (k > 0) {
      const auto& f = floors[e + k - 1];
      if (!f) return fail(repair_error("pava segment"));
      running = running + *f;
    }
    shift.push_back(running);
    // Multiplying by s turns a falling fit into a rising one, so one pooling rule serves both
    // directions.
    const double sv = s * values[e + k];
    stack.push_back(Block{sv - running, weights[e + k], 1});
    // Block means must not decrease from bottom to top. Merging can push the lower block under its
    // own neighbour, so the check repeats down the stack. Values {1, 1.5} with weights 1 and floor
    // 1 shift to 1 and 0.5, and pool to 0.75.
    while (stack.size() >= 2) {
      const Block top = stack.back();
      Block& lower = stack[stack.size() - 2];
      if (top.mean >= lower.mean) break;
      const double num = top.mean * top.weight + lower.mean * lower.weight;
      const double den = top.weight + lower.weight;
      lower.mean = num / den;
      lower.weight = den;
      lower.count += top.count;
      stack.pop_back();
    }
  }
  std::size_t k = 0;
  for (const Block& b : stack) {
    for (std::uint64_t i = 0; i < b.count; ++i, ++k) {
      if (k >= m) return fail(repair_error("pava segment"));
      // Adds the shift back and restores the sign. The pooled 0.75 with shifts 0 and 1 becomes
      // 0.75 and 1.75, a rise of exactly the floor.
      out.push_back((b.mean + shift[k]) * s);
    }
  }
  if (k != m) return fail(repair_error("pava segment"));
  return {};
}

}  // namespace

Result<std::vector<double>> shifted_pava(std::span<const double> values, std::span<const double> weights,
                                         std::span<const std::optional<double>> floors, bool increasing) {
  const std::size_t n = values.size();
  // An empty input has no floors; n - 1 would wrap around in unsigned arithmetic.
  const std::size_t want_floors = n == 0 ? 0 : n - 1;
  if (weights.size() != n || floors.size() != want_floors) {
    return fail(CoreError::shape_mismatch(str_cat("shifted_pava: ", n, " values, ", weights.size(), " weights, ",
                                                  floors.size(), " floors")));
  }
  for (const double w : weights) {
    if (!std::isfinite(w) || !(w > 0.0)) {
      return fail(CoreError::invalid_input("shifted_pava weights must be finite and positive"));
    }
  }
  const double s = increasing ? 1.0 : -1.0;
  std::vector<double> out;
  VOSTREL_CHECK(try_reserve(out, n, "pava result"));
  Scratch scratch;
  std::size_t e = 0;
  while (e < n) {
    // Extends the segment while the next floor is present. Four values with floors {0.5, absent,
    // 0} split into positions 0 to 1 and 2 to 3.
    std::size_t h = e;
    while (h < n - 1 && floors[h].has_value()) ++h;
    VOSTREL_CHECK(fit_segment(values, weights, floors, s, e, h, scratch, out));
    e = h + 1;
  }
  return out;
}

}  // namespace vostrel
