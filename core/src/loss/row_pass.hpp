#pragma once
// The shared machinery of the per-row passes: check order and texts, chunked
// execution and the chunk-order float64 deviance reduction. Internal to the
// loss module.
//
// A pass is parameterised by three compile-time callables, so the loss formula is
// inlined into the row loop (one dispatch per pass, none per row):
//   range(y) -> bool       the loss's target-range check (deviance passes only)
//   gh(y, r, w, g, h)      g and h in float32, before the floor
//   dev(y, r, w) -> double the row's weighted deviance term
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string_view>

#include "loss/objective.hpp"
#include "parallel/parallel.hpp"

namespace vostrel::loss_detail {

// +0, -0 or finite positive (subnormals included).
inline bool weight_ok(float w) { return w == 0.0f || (w > 0.0f && std::isfinite(w)); }

[[gnu::cold]] CoreError not_finite_error(std::string_view loss, std::string_view word, std::size_t row, float v);
[[gnu::cold]] CoreError mu_not_finite_error(std::string_view loss, std::size_t row, double v);
[[gnu::cold]] CoreError weight_error(std::string_view loss, std::size_t row, float w);

// The checks every pass makes of a row, in their fixed order: y finite, raw
// finite, weight valid. row_error names the first that fails.
inline bool row_ok(float y, float raw, float w) { return std::isfinite(y) && std::isfinite(raw) && weight_ok(w); }
[[gnu::cold]] inline CoreError row_error(std::string_view loss, std::size_t row, float y, float raw, float w) {
  if (!std::isfinite(y)) return not_finite_error(loss, "y", row, y);
  if (!std::isfinite(raw)) return not_finite_error(loss, "raw", row, raw);
  return weight_error(loss, row, w);
}
[[gnu::cold]] CoreError non_finite_gh_error(std::string_view loss, std::size_t row, float g, float h);
[[gnu::cold]] CoreError length_error(std::string_view loss, std::string_view op, std::size_t n_first,
                                     std::string_view word, std::size_t n_other);
[[gnu::cold]] CoreError not_representable_error(std::string_view loss, double sum);
// The init_score failure of the log-link losses (numerator not finite, or
// denominator not a finite number > 0).
[[gnu::cold]] CoreError init_exposure_error(std::string_view loss);

// Running pair of one chunk (or of a whole serial pass).
struct DevPair {
  double weight = 0.0;
  double dev = 0.0;
};

// Final steps of every deviance: weight test, then float32 representability.
Result<float> finish_deviance(std::string_view loss, std::string_view zero_weights_text, double weight_sum,
                              double dev_sum);

// Adds the per-chunk pairs in chunk order, starting at 0, then finishes.
Result<float> reduce_deviance(std::string_view loss, std::string_view zero_weights_text,
                              std::span<const DevPair> pairs);

// The three lengths of a (y, raw, weight) operation, in the shared template.
inline Result<void> check_lengths3(std::string_view loss, std::string_view op, std::size_t ny,
                                   std::size_t nr, std::string_view word_r, std::size_t nw) {
  if (nr != ny) return fail(length_error(loss, op, ny, word_r, nr));
  if (nw != nr) return fail(length_error(loss, op, ny, "weight", nw));
  return {};
}

// g and h resized to exactly n: new entries 0, surplus dropped.
inline void resize_grad_hess(GradHess& out, std::size_t n) {
  out.g.resize(n, 0.0f);
  out.h.resize(n, 0.0f);
}

// Rows [lo, hi) of a gradient pass; stops at the first bad row.
template <class GH>
Result<void> gh_rows(std::string_view loss, const float* y, const float* raw, const float* w, float* g_out,
                     float* h_out, std::size_t lo, std::size_t hi, GH gh) {
  for (std::size_t i = lo; i < hi; ++i) {
    const float yi = y[i];
    const float ri = raw[i];
    const float wi = w[i];
    if (!row_ok(yi, ri, wi)) [[unlikely]] return fail(row_error(loss, i, yi, ri, wi));
    float g, h;
    gh(yi, ri, wi, g, h);
    h = std::max(h, kHessianFloor);  // NaN stays NaN: max(a, b) returns a unless a < b
    if (!std::isfinite(g) || !std::isfinite(h)) [[unlikely]]
      return fail(non_finite_gh_error(loss, i, g, h));
    g_out[i] = g;
    h_out[i] = h;
  }
  return {};
}

// Rows [lo, hi) of a deviance pass, into one running pair.
template <class Range, class Dev>
Result<DevPair> dev_rows(std::string_view loss, const float* y, const float* raw, const float* w,
                         std::size_t lo, std::size_t hi, Range range, Dev dev) {
  DevPair p;
  for (std::size_t i = lo; i < hi; ++i) {
    const float yi = y[i];
    const float ri = raw[i];
    const float wi = w[i];
    if (!row_ok(yi, ri, wi)) [[unlikely]] return fail(row_error(loss, i, yi, ri, wi));
    if (!range(yi)) [[unlikely]] return fail(range.error(i, yi));
    p.weight += static_cast<double>(wi);
    p.dev += dev(yi, ri, wi);
  }
  return p;
}

// Rows [lo, hi) of a fused pass. fused(y, r, w, g, h) -> double computes g and
// h (before the floor) and returns the deviance term.
template <class Range, class Fused>
Result<DevPair> fused_rows(std::string_view loss, const float* y, const float* raw, const float* w,
                           float* g_out, float* h_out, std::size_t lo, std::size_t hi, Range range,
                           Fused fused) {
  DevPair p;
  for (std::size_t i = lo; i < hi; ++i) {
    const float yi = y[i];
    const float ri = raw[i];
    const float wi = w[i];
    if (!row_ok(yi, ri, wi)) [[unlikely]] return fail(row_error(loss, i, yi, ri, wi));
    if (!range(yi)) [[unlikely]] return fail(range.error(i, yi));
    float g, h;
    const double d = fused(yi, ri, wi, g, h);
    h = std::max(h, kHessianFloor);
    if (!std::isfinite(g) || !std::isfinite(h)) [[unlikely]]
      return fail(non_finite_gh_error(loss, i, g, h));
    g_out[i] = g;
    h_out[i] = h;
    p.weight += static_cast<double>(wi);
    p.dev += d;
  }
  return p;
}

// Whole gradient pass: one run below one chunk, fixed chunks from there on.
// The facility runs the body on the calling thread below one chunk.
template <class GH>
Result<void> gh_pass(std::string_view loss, FloatSpan y, FloatSpan raw, FloatSpan w, GradHess& out, GH gh) {
  const std::size_t n = y.size();
  resize_grad_hess(out, n);
  const float* yp = y.data();
  const float* rp = raw.data();
  const float* wp = w.data();
  float* gp = out.g.data();
  float* hp = out.h.data();
  return parallel::chunked_for(n, kLossChunkRows, kGradPassMinChunks,
                               [&](std::size_t lo, std::size_t hi) -> Result<void> {
                                 return gh_rows(loss, yp, rp, wp, gp, hp, lo, hi, gh);
                               });
}

// Whole deviance pass: one pair per chunk, reduced in chunk order.
template <class Range, class Dev>
Result<float> dev_pass(std::string_view loss, std::string_view zero_text, FloatSpan y, FloatSpan raw,
                       FloatSpan w, Range range, Dev dev) {
  const std::size_t n = y.size();
  const float* yp = y.data();
  const float* rp = raw.data();
  const float* wp = w.data();
  auto pairs = VOSTREL_TRY(parallel::chunked_collect(
      n, kLossChunkRows,
      [&](std::size_t lo, std::size_t hi) -> Result<DevPair> { return dev_rows(loss, yp, rp, wp, lo, hi, range, dev); }));
  return reduce_deviance(loss, zero_text, pairs);
}

template <class Range, class Fused>
Result<float> fused_pass(std::string_view loss, std::string_view zero_text, FloatSpan y, FloatSpan raw,
                         FloatSpan w, GradHess& out, Range range, Fused fused) {
  const std::size_t n = y.size();
  resize_grad_hess(out, n);
  const float* yp = y.data();
  const float* rp = raw.data();
  const float* wp = w.data();
  float* gp = out.g.data();
  float* hp = out.h.data();
  auto pairs = VOSTREL_TRY(parallel::chunked_collect(
      n, kLossChunkRows, [&](std::size_t lo, std::size_t hi) -> Result<DevPair> {
        return fused_rows(loss, yp, rp, wp, gp, hp, lo, hi, range, fused);
      }));
  return reduce_deviance(loss, zero_text, pairs);
}

// init_score length checks: y against weight, then weight against offset.
inline Result<void> check_init_lengths(std::string_view loss, FloatSpan y, FloatSpan w,
                                       const std::optional<FloatSpan>& offset) {
  if (w.size() != y.size()) return fail(length_error(loss, "init_score", y.size(), "weight", w.size()));
  if (offset && offset->size() != w.size())
    return fail(length_error(loss, "init_score", y.size(), "offset", offset->size()));
  return {};
}

}  // namespace vostrel::loss_detail
