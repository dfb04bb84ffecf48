#pragma once
// The objective interface: what a single-output fit minimises, reached through
// seventeen operations in a fixed order, plus the records they share.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace vostrel {

// The link of a model; its numeric values and names are persisted.
enum class Link : std::uint8_t {
  Identity = 0,
  Log = 1,
  Logit = 2,
};

// The loss family; its numeric values and names are persisted.
enum class Loss : std::uint8_t {
  SquaredError = 0,
  Logistic = 1,
  Poisson = 2,
  Gamma = 3,
  Tweedie = 4,
  Softmax = 5,  // multiclass only; no Objective implements it
};

inline constexpr std::array<std::string_view, 3> kLinkNames = {"Identity", "Log", "Logit"};
inline constexpr std::array<std::string_view, 6> kLossNames = {"SquaredError", "Logistic", "Poisson",
                                                               "Gamma",        "Tweedie",  "Softmax"};

// The persisted variant names; a value outside the enum yields an empty view.
constexpr std::string_view link_name(Link l) {
  const auto i = static_cast<std::size_t>(l);
  return i < kLinkNames.size() ? kLinkNames[i] : std::string_view{};
}
constexpr std::string_view loss_name(Loss l) {
  const auto i = static_cast<std::size_t>(l);
  return i < kLossNames.size() ? kLossNames[i] : std::string_view{};
}
inline std::string to_string(Link l) { return std::string(link_name(l)); }
inline std::string to_string(Loss l) { return std::string(loss_name(l)); }

// The objective as recorded in a model schema and compared between models.
struct ObjectiveTag {
  Link link = Link::Identity;
  Loss loss = Loss::SquaredError;
  std::optional<float> tweedie_rho;  // set only for Tweedie

  friend bool operator==(const ObjectiveTag&, const ObjectiveTag&) = default;
};

// What loss_kind reports: the family, with the power for Tweedie.
struct LossKind {
  Loss loss = Loss::SquaredError;
  std::optional<float> tweedie_rho;

  friend bool operator==(const LossKind&, const LossKind&) = default;
};

// A loss's default rate-collapse gate.
struct DeltaStepGate {
  float collapse_threshold = 0.0f;
  float capped_step = 0.0f;

  friend bool operator==(const DeltaStepGate&, const DeltaStepGate&) = default;
};

// One pass's per-row gradients and hessians; owned by the caller and reused
// from round to round. The filling operation resizes both to the row count.
struct GradHess {
  std::vector<float> g;
  std::vector<float> h;
};

// Gradient and hessian sums by 8-bit index.
struct BinGradHess {
  std::array<double, 256> g{};
  std::array<double, 256> h{};
};

inline constexpr float kHessianFloor = 1e-16f;
inline constexpr float kDefaultMaxDeltaStep = 0.7f;
inline constexpr float kTweedieCollapseThreshold = 0.001f;
inline constexpr float kTweedieCappedStep = 0.3f;
// Exponents are clamped to [-kExpClamp, kExpClamp] before exp.
inline constexpr float kExpClamp = 30.0f;
// Rows per chunk of a parallel row pass; fixed so results do not depend on width.
inline constexpr std::size_t kLossChunkRows = 8192;
// A round's gradient pass is cut down to this many chunks a task: cut to one
// task per pool thread, it waits at its join for the slowest of them.
inline constexpr std::size_t kGradPassMinChunks = 2;

// Float64 to float32 with IEEE rounding; magnitudes that round past the
// largest float32 become infinities explicitly rather than through an
// out-of-range conversion.
inline float round_to_f32(double x) {
  constexpr double kOverflow = 0x1.ffffffp+127;  // FLT_MAX plus half an ulp
  if (x >= kOverflow) return std::numeric_limits<float>::infinity();
  if (x <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(x);
}

// Clamp to [-30, 30] that lets NaN through (std::min/std::max would not).
inline float clamp_exponent(float x) {
  return x < -kExpClamp ? -kExpClamp : (x > kExpClamp ? kExpClamp : x);
}

// Inverse links, float32 throughout.
inline float inverse_link_identity(float r) { return r; }
inline float inverse_link_log(float r) { return std::exp(clamp_exponent(r)); }
// Sign-safe sigmoid: exp never sees a positive argument.
inline float inverse_link_logit(float r) {
  if (r >= 0.0f) {
    const float e = std::exp(clamp_exponent(-r));
    return 1.0f / (1.0f + e);
  }
  const float e = std::exp(clamp_exponent(r));
  return e / (1.0f + e);
}
inline float inverse_link(Link link, float r) {
  switch (link) {
    case Link::Identity: return inverse_link_identity(r);
    case Link::Log: return inverse_link_log(r);
    case Link::Logit: return inverse_link_logit(r);
  }
  return r;
}

using FloatSpan = std::span<const float>;

// A single-output loss. Implementations are immutable and may be shared
// between threads. The virtual functions are declared in the interface's
// fixed order; the ones with bodies here are the shared defaults.
class Objective {
 public:
  virtual ~Objective() = default;

  // 0. g and h resized to y.size() and filled.
  virtual Result<void> grad_hess(FloatSpan y, FloatSpan raw, FloatSpan weight, GradHess& out) const = 0;
  // 1. The initial raw score.
  virtual Result<double> init_score(FloatSpan y, FloatSpan weight,
                                    std::optional<FloatSpan> offset) const = 0;
  // 2.
  virtual Link link() const = 0;
  // 3. Mean from one raw score, float32.
  virtual float inverse_link(float raw) const = 0;
  // 4. Weighted deviance sum (not a mean).
  virtual Result<float> deviance(FloatSpan y, FloatSpan raw, FloatSpan weight) const = 0;
  // 5. Default: grad_hess, then deviance.
  virtual Result<float> grad_hess_and_deviance(FloatSpan y, FloatSpan raw, FloatSpan weight,
                                               GradHess& out) const;
  // 6. Default: grad_hess into scratch, then sums over the paired prefix of rows/bins.
  virtual Result<BinGradHess> grad_hess_aggregate(FloatSpan y, FloatSpan raw, FloatSpan weight,
                                                  std::span<const std::uint32_t> rows,
                                                  std::span<const std::uint8_t> bins,
                                                  GradHess& scratch) const;
  // 7.
  virtual bool hessian_varies() const = 0;
  // 8. Default: grad_hess.
  virtual Result<void> grad_only(FloatSpan y, FloatSpan raw, FloatSpan weight, GradHess& out) const;
  // 9. Default: false.
  virtual bool supports_incremental_mu() const;
  // 10. Default: Internal error, nothing written.
  virtual Result<void> refresh_mu(FloatSpan raw, std::span<double> mu) const;
  // 11. Default: Internal error, nothing written.
  virtual Result<void> grad_hess_from_mu(FloatSpan y, std::span<const double> mu, FloatSpan weight,
                                         GradHess& out) const;
  // 12.
  virtual LossKind loss_kind() const = 0;
  // 13.
  virtual ObjectiveTag objective_tag() const = 0;
  // 14. Default: 1e-16.
  virtual float hessian_floor() const;
  // 15.
  virtual std::optional<float> default_max_delta_step() const = 0;
  // 16. Default: none.
  virtual std::optional<DeltaStepGate> default_delta_step_gate() const;
};

}  // namespace vostrel
