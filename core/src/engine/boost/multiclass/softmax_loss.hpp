#pragma once
// The softmax machinery of a K-class fit: class indices from float labels,
// initial scores from the weighted class shares, row probabilities, one
// class's gradient pair and the true-class negative log-likelihood. Every
// class has its own raw column; there is no reference class.
#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "loss/objective.hpp"

namespace vostrel {

// One u32 class index per row; the first bad label fails.
Result<std::vector<std::uint32_t>> multiclass_class_indices(std::span<const float> y, std::uint32_t n_classes);

// ln(max(weighted share, 1e-12)) per class, in float64.
Result<std::vector<double>> multiclass_init_scores(std::span<const std::uint32_t> class_index,
                                                   std::span<const float> weight, std::uint32_t n_classes);

// Row-major probabilities: class j of row i at i*K + j. `probs` is resized.
Result<void> multiclass_softmax(std::span<const std::vector<float>> raw, std::uint32_t n_classes,
                                std::size_t n_rows, std::vector<float>& probs);

// g = (p - y) * w and h = max((1 - p) * (w * p), 1e-16f) of class c, all rows.
Result<void> softmax_grad_hess(std::span<const float> probs, std::span<const std::uint32_t> class_index,
                               std::span<const float> weight, std::uint32_t c, std::uint32_t n_classes,
                               GradHess& out);

// Every class's pair from the raw columns in one pass over the rows, without
// the n x K probabilities: each row's probabilities are multiclass_softmax's
// and each class's pair softmax_grad_hess's, bit for bit. `out` holds one
// pair per class; its columns are resized.
Result<void> multiclass_grad_hess(std::span<const std::vector<float>> raw, std::span<const std::uint32_t> class_index,
                                  std::span<const float> weight, std::uint32_t n_classes, std::span<GradHess> out);

// The weighted mean of -ln p(true class) over the evaluation rows (half the
// multinomial deviance per unit weight). `scratch` holds one term per row.
Result<double> multiclass_deviance(std::span<const std::vector<float>> raw, std::span<const std::uint32_t> class_index,
                                   std::span<const float> weight, std::span<const std::uint64_t> eval_rows,
                                   std::vector<double>& scratch);

}  // namespace vostrel
