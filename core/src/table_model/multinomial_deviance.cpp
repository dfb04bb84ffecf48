/*
 * Sums the weighted multinomial deviance row by row, gathering each row's logits from the
 * per-class columns into one reused scratch vector.
 */
#include "table_model/multinomial_deviance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "error/format.hpp"
#include "parallel/interrupt.hpp"
#include "util/alloc.hpp"

namespace vostrel {

Result<double> multinomial_deviance(std::span<const std::vector<double>> logits, std::span<const std::uint32_t> labels,
                                    std::span<const float> weight) {
  const std::size_t n = std::min(labels.size(), weight.size());
  const std::size_t k = logits.size();
  std::vector<double> z;
  VOSTREL_CHECK(try_resize(z, k, "multinomial deviance scratch", 0.0));
  double d = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    // A pass over a million rows is a long step of the graduation that judges
    // its candidate by it: an interrupted call stops within it.
    VOSTREL_CHECK(parallel::check_interrupt_at_row(r));
    for (std::size_t c = 0; c < k; ++c) {
      if (logits[c].size() <= r)
        return fail(CoreError::shape_mismatch(str_cat("multinomial deviance: a class has no logit for row ", r)));
      z[c] = logits[c][r];
    }
    // Subtracting the largest logit keeps exp within range: for logits 1000 and 1000 the terms are
    // 1 and 1, and the log norm is 1000 + log 2, where exp(1000) itself would overflow.
    double m = -std::numeric_limits<double>::infinity();
    for (double v : z)
      if (!std::isnan(v) && v > m) m = v;
    double sum = -0.0;
    for (double v : z) sum += std::exp(v - m);
    const double log_norm = m + std::log(sum);
    const std::uint32_t y = labels[r];
    // The label is checked before it indexes the scratch vector.
    if (y >= k) return fail(CoreError::invalid_input(str_cat("multinomial deviance: label ", y, " has no class")));
    const double w = static_cast<double>(weight[r]);
    // Adding the weight to itself supplies the factor 2: two equal logits and weight 1 contribute
    // 2 * log 2, about 1.386.
    d += (log_norm - z[y]) * (w + w);
  }
  return d;
}

}  // namespace vostrel
