/*
 * Turns the per-class raw score columns of a K-class fit into probabilities, gradient and hessian
 * pairs, and a weighted log loss, and derives start scores from the labels. Float labels first
 * become class indices, which the start scores, both gradient routines and the loss then read.
 * Gradients come by one of two routes: one class per call from a stored n x K probability table,
 * or all classes in one pass from the raw columns through a small per-thread buffer. Both routes
 * share the same scalar formula, so a change to it must also be made in its four-lane twin. Shapes
 * are checked and outputs sized before the parallel loops, whose chunks then write separate
 * ranges.
 */
#include "engine/boost/multiclass/softmax_loss.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "loss/objective.hpp"
#include "parallel/parallel.hpp"
#include "scoring/softmax.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

constexpr std::size_t kSoftmaxChunk = 4096;
constexpr std::size_t kRowChunk = 8192;
// Without the floor a row with p = 1, p = 0 or zero weight would have a hessian of exactly 0.
constexpr float kHessFloor = 1e-16f;

// A NaN fails both comparisons and comes back unchanged, so the caller has to handle it.
float clamp30(float x) { return x < -30.0f ? -30.0f : (x > 30.0f ? 30.0f : x); }

// Rows [lo, hi) of the raw columns, row-major into out, then their
// probabilities by the serving kernel, so fitted and served probabilities
// share one rule.
Result<void> softmax_block(std::span<const std::vector<float>> raw, std::size_t lo, std::size_t hi, float* out) {
  const std::size_t k = raw.size();
  for (std::size_t i = lo; i < hi; ++i) {
    float* row = out + (i - lo) * k;
    // Row i lands relative to lo because out already points at the block's own start: with k = 3
    // and lo = 4096, row 4097 begins at out[3].
    for (std::size_t j = 0; j < k; ++j) row[j] = raw[j][i];
  }
  return softmax_rows(std::span<float>(out, (hi - lo) * k), hi - lo, k, "multiclass");
}

// One row's pair of one class from its probability p, weight w and label y.
void class_grad_hess(float p, float w, float y, float& g, float& h) {
  // With p = 0.7, w = 2 and y = 1, g is -0.6 and h is 0.3 * 1.4 = 0.42.
  g = (p - y) * w;
  // Float products depend on grouping, so w * p is formed first here and in class_block_grad_hess;
  // regrouping one alone would break their bit equality.
  const float hv = (1.0f - p) * (w * p);
  // max() with the floor first keeps a NaN hessian out.
  h = std::isnan(hv) ? kHessFloor : std::max(hv, kHessFloor);
}

// class_grad_hess over m rows of one class, four rows at a time: each lane
// makes the scalar steps in their order, so every pair has its scalar bits.
void class_block_grad_hess(const float* p, const std::uint32_t* cls, const float* w, std::uint32_t c, float* g,
                           float* h, std::size_t m) {
  // With these vector types a comparison gives an integer mask per lane, and ?: picks lane by
  // lane, so the loop below needs no branches.
  typedef float F4 __attribute__((vector_size(16)));
  typedef std::int32_t I4 __attribute__((vector_size(16)));
  typedef std::uint32_t U4 __attribute__((vector_size(16)));
  const F4 one = {1.0f, 1.0f, 1.0f, 1.0f};
  const F4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
  const F4 floor = {kHessFloor, kHessFloor, kHessFloor, kHessFloor};
  const U4 cv = {c, c, c, c};
  std::size_t i = 0;
  for (; i + 4 <= m; i += 4) {
    F4 pv, wv;
    U4 kv;
    // Copying through memcpy is needed because p + i, w + i and cls + i need not be 16-byte
    // aligned.
    std::memcpy(&pv, p + i, sizeof pv);
    std::memcpy(&wv, w + i, sizeof wv);
    std::memcpy(&kv, cls + i, sizeof kv);
    const F4 y = kv == cv ? one : zero;
    const F4 gv = (pv - y) * wv;
    const F4 hv = (one - pv) * (wv * pv);
    // Only NaN differs from itself. The floor comparison is false for NaN and would let it
    // through, so NaN lanes are replaced in a separate step.
    const I4 nan = hv != hv;
    const F4 kept = hv < floor ? floor : hv;
    const F4 hh = nan ? floor : kept;
    std::memcpy(g + i, &gv, sizeof gv);
    std::memcpy(h + i, &hh, sizeof hh);
  }
  // The tail takes the rows that do not fill a vector: for m = 10 the loop above does rows 0 to 7
  // and this one does 8 and 9.
  for (; i < m; ++i) class_grad_hess(p[i], w[i], cls[i] == c ? 1.0f : 0.0f, g[i], h[i]);
}

Result<void> check_raw_columns(std::span<const std::vector<float>> raw, std::uint32_t n_classes,
                               std::size_t n_rows) {
  if (raw.size() != n_classes) {
    return fail(CoreError::shape_mismatch(
        str_cat("multiclass softmax has ", raw.size(), " raw columns, expected ", n_classes)));
  }
  for (std::size_t c = 0; c < raw.size(); ++c) {
    if (raw[c].size() != n_rows) {
      return fail(CoreError::shape_mismatch(
          str_cat("multiclass softmax raw class ", c, " has ", raw[c].size(), " rows, expected ", n_rows)));
    }
  }
  // The product is not kept; the check is what lets multiclass_softmax form n_rows * k without
  // wrapping.
  std::size_t total = 0;
  if (__builtin_mul_overflow(n_rows, static_cast<std::size_t>(n_classes), &total)) {
    return fail(internal_error("multiclass softmax size overflows usize"));
  }
  return {};
}

}  // namespace

Result<std::vector<std::uint32_t>> multiclass_class_indices(std::span<const float> y, std::uint32_t n_classes) {
  std::vector<std::uint32_t> out;
  VOSTREL_CHECK(try_reserve(out, y.size(), "multiclass class index"));
  for (std::size_t i = 0; i < y.size(); ++i) {
    const float v = y[i];
    // -0.0 passes the sign test and truncates to 0.
    if (!std::isfinite(v) || v < 0.0f || std::trunc(v) != v) {
      return fail(CoreError::invalid_input(
          str_cat("multiclass label[", i, "] must be a non-negative integer, got ", v)));
    }
    // Casting a float of 2^32 or more to uint32 is undefined, so such labels become the largest
    // index, which is at least as big as any n_classes and fails the next test.
    const std::uint32_t idx = v >= 4294967296.0f ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
    if (idx >= n_classes) {
      return fail(CoreError::invalid_input(str_cat("multiclass label[", i, "] = ", idx, " >= n_classes ", n_classes)));
    }
    out.push_back(idx);
  }
  return out;
}

// Sums the weight of each class serially in float64, then overwrites each total in place with the
// log of its share. Weights 3 and 1 for two classes give ln 0.75 = -0.288 and ln 0.25 = -1.386.
Result<std::vector<double>> multiclass_init_scores(std::span<const std::uint32_t> class_index,
                                                   std::span<const float> weight, std::uint32_t n_classes) {
  std::vector<double> totals;
  VOSTREL_CHECK(try_resize(totals, n_classes, "multiclass init totals", 0.0));
  double grand = 0.0;
  for (std::size_t i = 0; i < class_index.size(); ++i) {
    if (i >= weight.size()) return fail(internal_error("multiclass init weight row escaped"));
    const std::uint32_t c = class_index[i];
    if (c >= n_classes) return fail(internal_error("multiclass init label escaped"));
    const double w = static_cast<double>(weight[i]);
    totals[c] += w;
    grand += w;
  }
  // Written as a negated comparison so that a NaN total is refused along with zero and negative
  // ones, before the division below.
  if (class_index.empty() || !(grand > 0.0)) {
    return fail(CoreError::invalid_input("multiclass init: non-positive total weight"));
  }
  for (double& t : totals) {
    const double share = t / grand;
    // A class with no rows has share 0 and would give minus infinity; the floor gives about -27.6
    // instead.
    t = std::log(std::isnan(share) ? 1e-12 : std::max(share, 1e-12));
  }
  return totals;
}

Result<void> multiclass_softmax(std::span<const std::vector<float>> raw, std::uint32_t n_classes,
                                std::size_t n_rows, std::vector<float>& probs) {
  VOSTREL_CHECK(check_raw_columns(raw, n_classes, n_rows));
  const std::size_t k = n_classes;
  // Sizing happens before the pointer is taken, and no chunk resizes probs, so out stays valid
  // throughout the parallel loop.
  VOSTREL_CHECK(try_resize(probs, n_rows * k, "multiclass probabilities", 0.0f));
  float* out = probs.data();
  return parallel::chunked_for(n_rows, kSoftmaxChunk, [&](std::size_t lo, std::size_t hi) -> Result<void> {
    // Chunk [lo, hi) owns the k * (hi - lo) floats from lo * k on, so chunks never write the same
    // cell.
    return softmax_block(raw, lo, hi, out + lo * k);
  });
}

Result<void> multiclass_grad_hess(std::span<const std::vector<float>> raw, std::span<const std::uint32_t> class_index,
                                  std::span<const float> weight, std::uint32_t n_classes, std::span<GradHess> out) {
  const std::size_t n = weight.size();
  VOSTREL_CHECK(check_raw_columns(raw, n_classes, n));
  if (n != class_index.size()) {
    return fail(CoreError::shape_mismatch(
        str_cat("multiclass gradient weight len ", n, " != label len ", class_index.size())));
  }
  const std::size_t k = n_classes;
  if (out.size() != k) {
    return fail(internal_error(str_cat("multiclass gradients for ", out.size(), " of ", k, " classes")));
  }
  // All columns get their full length here because the workers write through raw pointers and must
  // not trigger a reallocation.
  for (GradHess& gh : out) {
    VOSTREL_CHECK(try_resize(gh.g, n, "multiclass gradients", 0.0f));
    VOSTREL_CHECK(try_resize(gh.h, n, "multiclass hessians", 0.0f));
  }
  // Blocks of about kSoftmaxChunk x 8 probabilities per thread, whatever K.
  const std::size_t block = std::clamp<std::size_t>(kSoftmaxChunk * 8 / std::max<std::size_t>(k, 1), 64, kSoftmaxChunk);
  // The block size follows from K: 3 classes hit the cap of 4096 rows, 100 classes give 32768 /
  // 100 = 327, and 1000 classes give 32, raised to 64.
  return parallel::chunked_for(n, block, kGradPassMinChunks, [&](std::size_t lo, std::size_t hi) -> Result<void> {
    // Blocks of rows class by class, so that every step but exp takes a
    // vector of rows at a time; a short last block is padded with zeros.
    constexpr std::size_t B = kSoftmaxBlockRows;
    const auto lease = VOSTREL_TRY(thread_scratch<std::vector<float>>("multiclass probabilities", [] {}));
    auto& probs = *lease;
    // The buffer only grows, so it may be longer than B * k and hold old values. The copy and fill
    // below overwrite all B * k cells before the kernel reads them.
    if (probs.size() < B * k) VOSTREL_CHECK(try_resize(probs, B * k, "multiclass probabilities"));
    float* const p = probs.data();
    for (std::size_t r0 = lo; r0 < hi; r0 += B) {
      const std::size_t m = std::min(B, hi - r0);
      for (std::size_t c = 0; c < k; ++c) {
        // The buffer is class-major: class c fills p[c * B] to p[c * B + B - 1], so the rows of
        // one class are adjacent for the vector code.
        std::copy_n(raw[c].data() + r0, m, p + c * B);
        std::fill(p + c * B + m, p + (c + 1) * B, 0.0f);
      }
      // The kernel works in place, replacing raw scores by probabilities over all B rows. Results
      // of padding rows are never read, since the gradient step stops at m.
      softmax_kernel([&](std::size_t i, std::size_t j) -> float& { return p[j * B + i]; }, B, k);
      for (std::size_t c = 0; c < k; ++c)
        class_block_grad_hess(p + c * B, class_index.data() + r0, weight.data() + r0, static_cast<std::uint32_t>(c),
                              out[c].g.data() + r0, out[c].h.data() + r0, m);
    }
    return {};
  });
}

Result<void> softmax_grad_hess(std::span<const float> probs, std::span<const std::uint32_t> class_index,
                               std::span<const float> weight, std::uint32_t c, std::uint32_t n_classes,
                               GradHess& out) {
  const std::size_t n = weight.size();
  if (n != class_index.size()) {
    return fail(CoreError::shape_mismatch(
        str_cat("multiclass gradient weight len ", n, " != label len ", class_index.size())));
  }
  if (c >= n_classes) return fail(internal_error(str_cat("multiclass gradient class ", c, " >= n_classes ", n_classes)));
  std::size_t total = 0;
  if (__builtin_mul_overflow(n, static_cast<std::size_t>(n_classes), &total)) {
    return fail(internal_error("multiclass gradient size overflows usize"));
  }
  // The loop reads probs[i * k + c] without a bounds check, so it relies on this exact length and
  // on c < n_classes. With k = 3 and c = 2, row 5 reads index 17.
  if (probs.size() != total) {
    return fail(CoreError::shape_mismatch(
        str_cat("multiclass gradient probability len ", probs.size(), " != n*K ", total)));
  }
  VOSTREL_CHECK(try_resize(out.g, n, "multiclass gradients", 0.0f));
  VOSTREL_CHECK(try_resize(out.h, n, "multiclass hessians", 0.0f));
  const std::size_t k = n_classes;
  float* g = out.g.data();
  float* h = out.h.data();
  return parallel::chunked_for(n, kRowChunk, [&](std::size_t lo, std::size_t hi) -> Result<void> {
    for (std::size_t i = lo; i < hi; ++i) {
      const float y = class_index[i] == c ? 1.0f : 0.0f;
      class_grad_hess(probs[i * k + c], weight[i], y, g[i], h[i]);
    }
    return {};
  });
}

// Row r's loss is taken relative to its largest raw score m. Raw scores (2, 0) give exponentials 1
// and 0.135, so class 0 has p = 0.881 and a loss of 0.127 per unit weight.
Result<double> multiclass_deviance(std::span<const std::vector<float>> raw, std::span<const std::uint32_t> class_index,
                                   std::span<const float> weight, std::span<const std::uint64_t> eval_rows,
                                   std::vector<double>& scratch) {
  const std::size_t k = raw.size();
  if (k == 0) return fail(CoreError::invalid_input("multiclass deviance requires at least one raw class"));
  const std::size_t n = weight.size();
  if (n != class_index.size()) {
    return fail(CoreError::shape_mismatch(
        str_cat("multiclass deviance weight len ", n, " != label len ", class_index.size())));
  }
  for (std::size_t c = 0; c < k; ++c) {
    if (raw[c].size() != n) {
      return fail(CoreError::shape_mismatch(
          str_cat("multiclass deviance raw class ", c, " has ", raw[c].size(), " rows, expected ", n)));
    }
  }
  // Terms are stored by position in eval_rows, not by row number, so a row listed twice has two
  // slots and counts twice.
  VOSTREL_CHECK(try_resize(scratch, eval_rows.size(), "multiclass deviance scratch", 0.0));
  double* terms = scratch.data();
  VOSTREL_CHECK(parallel::chunked_for(eval_rows.size(), kRowChunk, [&](std::size_t lo, std::size_t hi) -> Result<void> {
    for (std::size_t j = lo; j < hi; ++j) {
      const std::uint64_t r = eval_rows[j];
      float m = -std::numeric_limits<float>::infinity();
      for (std::size_t c = 0; c < k; ++c) {
        if (r >= raw[c].size()) return fail(internal_error("multiclass deviance raw row escaped"));
        const float z = raw[c][r];
        // NaN fails this comparison and so never becomes the maximum.
        if (z > m) m = z;
      }
      // If no score beat minus infinity, or one is plus infinity, subtracting m would give
      // infinities or NaN; zero leaves the scores unshifted and clamp30 bounds them.
      if (!std::isfinite(m)) m = 0.0f;
      double s = 0.0;
      for (std::size_t c = 0; c < k; ++c) {
        s += static_cast<double>(std::exp(clamp30(raw[c][r] - m)));
      }
      s = std::isnan(s) ? 1e-30 : std::max(s, 1e-30);
      if (r >= class_index.size()) return fail(internal_error("multiclass deviance label escaped"));
      const std::uint32_t y = class_index[r];
      if (y >= k) return fail(internal_error("multiclass deviance label class escaped"));
      if (r >= raw[y].size()) return fail(internal_error("multiclass deviance label row escaped"));
      double p = static_cast<double>(std::exp(clamp30(raw[y][r] - m))) / s;
      // The floor keeps the logarithm finite: -ln p cannot exceed about 69.1.
      p = std::isnan(p) ? 1e-30 : std::max(p, 1e-30);
      if (r >= weight.size()) return fail(internal_error("multiclass deviance weight escaped"));
      terms[j] = (-std::log(p)) * static_cast<double>(weight[r]);
    }
    return {};
  }));
  // The terms are added serially in eval_rows order, so the float64 result does not depend on how
  // chunks were scheduled. The unchecked weight lookup is in range because the parallel loop
  // failed on any row outside it.
  double sum = 0.0;
  double wsum = 0.0;
  for (std::size_t j = 0; j < eval_rows.size(); ++j) {
    sum += terms[j];
    wsum += static_cast<double>(weight[eval_rows[j]]);
  }
  if (eval_rows.empty() || !(wsum > 0.0)) {
    return fail(CoreError::invalid_input("multiclass deviance: non-positive total weight over eval rows"));
  }
  return sum / wsum;
}

}  // namespace vostrel
