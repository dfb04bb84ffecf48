/*
 * Corrects a finished ensemble in two independent ways. link_reanchor computes one shift that
 * makes weighted predicted and observed totals agree, in closed form or by bisection depending on
 * the link. affine_reanchor fits a slope and a shift on the given rows by damped Newton steps
 * under a ridge penalty, and answers none unless the map passes its final checks.
 * apply_affine_reanchor then carries that map into tree weights, raw scores and intercept
 * together, which keeps the three consistent. When both are used, the affine map comes first,
 * because the link shift is computed from the raw scores it has moved.
 */
#include "engine/boost/round/reanchor.hpp"

#include <cmath>
#include <cstdio>

#include "engine/profile/profile.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

constexpr double kF32Max = 3.4028234663852886e38;
// The ridge strength pulling the slope to 1 and the shift to 0: 1/(0.1*0.1)
// as evaluated in double, one ulp below 100.
const double kLambda = 1.0 / (0.1 * 0.1);

// NaN fails both comparisons and passes through unchanged.
double clamp30(double x) { return x < -30.0 ? -30.0 : (x > 30.0 ? 30.0 : x); }

// Both branches evaluate exp at an argument of at most zero, so the exponential stays within 0 and
// 1.
double sigmoid(double t) {
  t = clamp30(t);
  if (t >= 0.0) return 1.0 / (1.0 + std::exp(-t));
  const double e = std::exp(t);
  return e / (1.0 + e);
}

// Entry i of each vector belongs to the i-th listed row, not to row i of the fit. The score is the
// raw score without its offset.
struct AffineRows {
  std::vector<float> y, weight, raw;  // raw: the candidate buffer
  std::vector<double> score, offset;
};

// Besides returning the deviance, this leaves the candidate's scores in buffer, where the next
// Newton step reads them. At a = 1 and b = 0 they equal the original raw scores up to rounding.
Result<float> affine_candidate_deviance(double a, double b, std::span<const double> centred,
                                        std::span<const double> offset, double m, const Objective& objective,
                                        const AffineRows& rows, std::vector<float>& buffer) {
  for (std::size_t i = 0; i < centred.size(); ++i) {
    buffer[i] = round_to_f32(centred[i] * a + ((offset[i] + m) + b));
  }
  return objective.deviance(rows.y, buffer, rows.weight);
}

}  // namespace

// For two unit weights, targets 3 and 5 and scores 2 and 4, the identity shift is (8 - 6) / 2 = 1.
// Under the log link a shift multiplies every unclamped prediction by the same factor, so totals Y
// = 8 and P = 4 give log(2), about 0.693.
Result<double> link_reanchor(Link link, std::span<const float> y, std::span<const float> weight,
                             std::span<const float> raw, std::optional<std::span<const float>> offsets) {
  double W = 0.0;
  for (float w : weight) W += static_cast<double>(w);
  if (!std::isfinite(W) || !(W > 0.0)) {
    return fail(CoreError::invalid_input("reanchor requires positive finite total weight"));
  }
  double Y = 0.0;
  const std::size_t ny = std::min(y.size(), weight.size());
  for (std::size_t i = 0; i < ny; ++i) Y += static_cast<double>(y[i]) * static_cast<double>(weight[i]);
  if (!std::isfinite(Y)) return fail(CoreError::invalid_input("reanchor observed total is not finite"));
  const std::size_t n = std::min(weight.size(), raw.size());
  // eta reads offsets without a bounds check, so they must cover all n rows.
  if (offsets.has_value() && offsets->size() < n) {
    return fail(CoreError::shape_mismatch(str_cat("reanchor offsets len ", offsets->size(), " < rows ", n)));
  }
  auto eta = [&](std::size_t i) {
    const double off = offsets.has_value() ? static_cast<double>((*offsets)[i]) : 0.0;
    return static_cast<double>(raw[i]) + off;
  };
  switch (link) {
    case Link::Identity: {
      double M = 0.0;
      for (std::size_t i = 0; i < n; ++i) M += static_cast<double>(weight[i]) * eta(i);
      return (Y - M) / W;
    }
    case Link::Log: {
      if (Y <= 0.0) return fail(CoreError::invalid_input("log-link reanchor requires positive observed total"));
      double P = 0.0;
      for (std::size_t i = 0; i < n; ++i) P += static_cast<double>(weight[i]) * std::exp(clamp30(eta(i)));
      if (!std::isfinite(P) || !(P > 0.0)) {
        return fail(CoreError::invalid_input("log-link reanchor predicted total must be positive and finite"));
      }
      return std::log(Y / P);
    }
    case Link::Logit: {
      // Sigmoid values lie strictly between 0 and 1, so no finite shift could bring the total to 0
      // or to W.
      if (Y <= 0.0 || Y >= W) {
        return fail(CoreError::invalid_input(
            "logit-link reanchor requires observed positives strictly inside (0, total_weight)"));
      }
      // The predicted total does not fall as the shift grows, so bisection applies. If the total
      // at 0 is too small, the search moves to [0, 60] and tries 30 next. The fixed 96 halvings
      // shrink the bracket beyond double resolution, so no tolerance is needed.
      double lo = -60.0;
      double hi = 60.0;
      for (int step = 0; step < 96; ++step) {
        const double mid = (hi + lo) * 0.5;
        double S = 0.0;
        for (std::size_t i = 0; i < n; ++i) S += static_cast<double>(weight[i]) * sigmoid(eta(i) + mid);
        if (S < Y) {
          lo = mid;
        } else {
          hi = mid;
        }
      }
      return (hi + lo) * 0.5;
    }
  }
  return fail(internal_error("reanchor link is not known"));
}

std::vector<double> centred_scores(std::span<const double> scores, double m) {
  std::vector<double> out(scores.size());
  for (std::size_t i = 0; i < scores.size(); ++i) out[i] = scores[i] - m;
  return out;
}

// Minimises the deviance plus kLambda * (a - 1)^2 + kLambda * b^2, starting from the identity map.
// An empty row list, no usable curvature or a negligible correction gives none; a row outside the
// inputs is an error.
Result<std::optional<AffineReanchor>> affine_reanchor(const Objective& objective, std::span<const float> y,
                                                      std::span<const float> raw, std::span<const float> weight,
                                                      std::optional<std::span<const float>> offsets,
                                                      std::span<const std::uint64_t> rows) {
  const std::optional<AffineReanchor> none;
  if (rows.empty()) return none;
  const std::size_t n = rows.size();
  AffineRows g;
  VOSTREL_CHECK(try_reserve(g.y, n, "affine reanchor y"));
  VOSTREL_CHECK(try_reserve(g.weight, n, "affine reanchor weight"));
  VOSTREL_CHECK(try_reserve(g.score, n, "affine reanchor score"));
  VOSTREL_CHECK(try_reserve(g.offset, n, "affine reanchor offset"));
  VOSTREL_CHECK(try_reserve(g.raw, n, "affine reanchor raw"));
  for (std::uint64_t r : rows) {
    if (r >= y.size() || r >= raw.size() || r >= weight.size() || (offsets && r >= offsets->size())) {
      return fail(internal_error("affine reanchor row escaped"));
    }
    const double off = offsets ? static_cast<double>((*offsets)[r]) : 0.0;
    g.y.push_back(y[r]);
    g.weight.push_back(weight[r]);
    g.offset.push_back(off);
    // Taking the offset out here means the slope scales the model's part of the score and leaves
    // the offset as it is.
    g.score.push_back(static_cast<double>(raw[r]) - off);
    g.raw.push_back(raw[r]);
  }
  std::vector<float> buffer = g.raw;
  // The penalty is zero at the identity map, so d0 is both the starting objective and the value
  // the final map has to match or beat.
  const double d0 = static_cast<double>(VOSTREL_TRY(objective.deviance(g.y, g.raw, g.weight)));
  GradHess gh;
  VOSTREL_CHECK(objective.grad_hess(g.y, g.raw, g.weight, gh));
  double sh = 0.0, shs = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sh += static_cast<double>(gh.h[i]);
    shs += static_cast<double>(gh.h[i]) * g.score[i];
  }
  if (!std::isfinite(sh) || !(sh > 0.0)) return none;
  // Centring on the curvature-weighted mean makes the sum of h * c zero at the start, so slope and
  // shift barely interact in the first step.
  const double m = shs / sh;
  const std::vector<double> c = centred_scores(g.score, m);

  const double two_lambda = 2.0 * kLambda;
  double a = 1.0, b = 0.0, V = d0;
  for (int iter = 0; iter < 25; ++iter) {
    // buffer holds the scores of the current a and b: the original ones at first, then those of
    // the last accepted candidate.
    VOSTREL_CHECK(objective.grad_hess(g.y, buffer, g.weight, gh));
    double Sh = 0.0, Shc = 0.0, Shcc = 0.0, Sg = 0.0, Sgc = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double h = static_cast<double>(gh.h[i]);
      const double gg = static_cast<double>(gh.g[i]);
      Sh += h;
      Shc += h * c[i];
      Shcc += h * c[i] * c[i];
      Sg += gg;
      Sgc += gg * c[i];
    }
    // The second derivative of each penalty term is 2 * kLambda, added to both diagonal entries;
    // the gradients below get the matching first derivatives.
    const double Hbb = Sh + two_lambda;
    const double Haa = Shcc + two_lambda;
    const double det = Haa * Hbb - Shc * Shc;
    if (!std::isfinite(det) || det <= std::max(Hbb, 1.0) * 1e-12) break;
    const double gb = Sg + two_lambda * b;
    const double ga = Sgc + two_lambda * (a - 1.0);
    // Cramer's rule for the two-by-two system, with the minus sign of the Newton step already
    // multiplied in.
    double da = (Shc * gb - ga * Hbb) / det;
    double db = (Shc * ga - gb * Haa) / det;
    if (!std::isfinite(da) || !std::isfinite(db)) break;
    bool accepted = false;
    double v_new = V;
    // Tries the full step, then halves it up to 1/128 of its length, and takes the first candidate
    // that does not raise the penalised objective.
    for (int tries = 0; tries < 8; ++tries) {
      const double a2 = a + da;
      const double b2 = b + db;
      const double d = static_cast<double>(
          VOSTREL_TRY(affine_candidate_deviance(a2, b2, c, g.offset, m, objective, g, buffer)));
      const double v2 = kLambda * (a2 - 1.0) * (a2 - 1.0) + kLambda * b2 * b2 + d;
      if (std::isfinite(v2) && v2 <= V) {
        a = a2;
        b = b2;
        v_new = v2;
        accepted = true;
        break;
      }
      da *= 0.5;
      db *= 0.5;
    }
    // After eight rejections a and b still hold the last accepted map, although buffer holds a
    // rejected candidate; the evaluation after the loop overwrites it.
    if (!accepted) break;
    if (std::fabs(da) + std::fabs(db) < 1e-9) break;
    V = v_new;
  }
  const double ac = a < 0.25 ? 0.25 : (a > 4.0 ? 4.0 : a);
  // Rewrites the centred map for plain scores: a * (s - m) + m + b equals a * s + (1 - a) * m + b.
  // With a = 0.5, m = 2 and b = 0.1, B is 1.1, and a score of 4 gives 3.1 either way.
  const double B = (1.0 - ac) * m + b;
  if (!std::isfinite(ac) || !std::isfinite(B) || std::fabs(B) > 20.0) return none;
  const double dc =
      static_cast<double>(VOSTREL_TRY(affine_candidate_deviance(ac, b, c, g.offset, m, objective, g, buffer)));
  // Limiting the slope can move the map away from the fitted optimum, so it is evaluated again and
  // dropped if it is worse than no correction.
  if (kLambda * (ac - 1.0) * (ac - 1.0) + kLambda * b * b + dc > d0) return none;
  if (std::fabs(ac - 1.0) < 0.001 && std::fabs(B) < 1e-4) return none;
  return std::optional<AffineReanchor>(AffineReanchor{ac, B});
}

// A raw score is the intercept plus the offset plus the weighted trees. Scaling intercept and
// trees by a, and adding b once through the intercept, therefore matches the change made to raw
// here.
Result<void> apply_affine_reanchor(const AffineReanchor& map, std::span<WeightedTree> trees, std::span<float> raw,
                                   std::optional<std::span<const float>> offsets, double& intercept,
                                   std::size_t n_holdout_rows) {
  for (WeightedTree& t : trees) {
    const double w = static_cast<double>(t.weight) * map.a;
    if (!std::isfinite(w) || std::fabs(w) > kF32Max) {
      return fail(CoreError::invalid_input("affine-reanchored tree weight is not representable as f32"));
    }
    t.weight = static_cast<float>(w);
  }
  for (std::size_t r = 0; r < raw.size(); ++r) {
    const double v = static_cast<double>(raw[r]);
    if (offsets.has_value() && r < offsets->size()) {
      const double off = static_cast<double>((*offsets)[r]);
      // The offset is removed before scaling and put back after: v = 3, off = 1, a = 0.5 and b =
      // 0.2 give (2 * 0.5 + 1) + 0.2 = 2.2.
      raw[r] = round_to_f32(((v - off) * map.a + off) + map.b);
    } else {
      raw[r] = round_to_f32(v * map.a + map.b);
    }
  }
  intercept = intercept * map.a + map.b;
  if (profile_enabled()) {
    std::fprintf(stderr, "[affine] a=%.4f b=%.5f (%zu holdout rows)\n", map.a, map.b, n_holdout_rows);
  }
  return {};
}

}  // namespace vostrel
