#include "engine/split/split.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "parallel/parallel.hpp"
#include "util/small_vector.hpp"

namespace vostrel {
namespace {

struct Step {
  double T = 0.0;
  double D = 0.0;
  double w = 0.0;  // unscaled, clamped
  bool ok = false;
};

Step newton_step(double G, double H, double lambda, double l1, std::optional<double> mds) {
  Step s;
  s.D = H + lambda;
  if (!(s.D > 0.0)) return s;
  if (l1 <= 0.0) {
    s.T = G;
  } else {
    const double sign = std::isnan(G) ? G : (std::signbit(G) ? -1.0 : 1.0);
    s.T = sign * std::max(std::fabs(G) - l1, 0.0);
  }
  s.w = -s.T / s.D;
  if (mds) s.w = std::min(*mds, std::max(-*mds, s.w));
  s.ok = true;
  return s;
}

bool is_constrained(MonotoneSign s) { return s == MonotoneSign::Increasing || s == MonotoneSign::Decreasing; }

using LeafSums = SmallVector<double, 128>;
using LeafCounts = SmallVector<std::uint64_t, 128>;

}  // namespace

double newton_leaf_value(double G, double H, double lambda, double l1, double scale, std::optional<double> mds) {
  const Step s = newton_step(G, H, lambda, l1, mds);
  if (!s.ok) return 0.0;
  return s.w * scale;
}

double side_score(double G, double H, double lambda, double l1, std::optional<double> mds) {
  const Step s = newton_step(G, H, lambda, l1, mds);
  if (!s.ok) return 0.0;
  return std::max(0.0, -2.0 * s.T * s.w - s.D * (s.w * s.w));
}

// Without an L1 term two pairs go through a step at once: each lane makes
// side_score's operations in their order, with its comparisons as selects.
void side_scores(const double* G, const double* H, std::size_t n, double lambda, double l1,
                 std::optional<double> mds, double* out) {
  std::size_t i = 0;
  if (l1 <= 0.0) {
    typedef double D2 __attribute__((vector_size(16)));
    const D2 lam = {lambda, lambda};
    const D2 zero = {0.0, 0.0};
    const D2 minus_two = {-2.0, -2.0};
    const bool clamp = mds.has_value();
    const D2 hi = {mds.value_or(0.0), mds.value_or(0.0)};
    const D2 lo = -hi;
    for (; i + 2 <= n; i += 2) {
      D2 g, h;
      std::memcpy(&g, G + i, sizeof g);
      std::memcpy(&h, H + i, sizeof h);
      const D2 d = h + lam;
      D2 w = -g / d;
      if (clamp) {
        const D2 up = lo < w ? w : lo;  // std::max(-mds, w)
        w = up < hi ? up : hi;          // std::min(mds, that)
      }
      const D2 v = minus_two * g * w - d * (w * w);
      const D2 kept = zero < v ? v : zero;  // std::max(0.0, v)
      const D2 r = d > zero ? kept : zero;
      std::memcpy(out + i, &r, sizeof r);
    }
  }
  for (; i < n; ++i) out[i] = side_score(G[i], H[i], lambda, l1, mds);
}

double split_score_noise(std::uint64_t seed, std::uint64_t level, double random_strength, std::uint32_t round,
                         std::uint32_t axis, std::uint64_t bin, bool missing_left) {
  constexpr std::uint64_t kPhi = 0x9E3779B97F4A7C15ULL;
  constexpr std::uint64_t kC1 = 0xBF58476D1CE4E5B9ULL;
  constexpr std::uint64_t kC2 = 0x94D049BB133111EBULL;
  const std::uint64_t ax = axis;
  std::uint64_t x = seed ^ (static_cast<std::uint64_t>(round) * kPhi) ^ (ax * kPhi) ^ (bin * kC1) ^ (ax * kC2) ^
                    static_cast<std::uint64_t>(missing_left) ^ (level * kC2) ^ 0x7C11AC8EAD5D6256ULL;
  x ^= x >> 30;
  x *= kC1;
  x ^= x >> 27;
  x *= kC2;
  x ^= x >> 31;
  const std::uint64_t u = x >> 11;
  return (2.0 * static_cast<double>(u) * 0x1p-53 - 1.0) * random_strength /
         std::sqrt(static_cast<double>(round) + 1.0);
}

LeafFlags reachable_leaves(std::span<const ReachEntry> entries) {
  LeafFlags flags;
  flags.fill(1);
  const std::size_t n = std::min<std::size_t>(entries.size(), 8);
  for (std::uint32_t x = 0; x < (1u << n); ++x) {
    for (std::size_t i = 0; i < n && flags[x]; ++i) {
      std::size_t same = 0;
      bool any_left = false, any_right = false, missing_ok = true;
      int A = -1;    // largest bin_le where x went right
      int B = 256;   // smallest bin_le where x went left
      for (std::size_t j = 0; j < n; ++j) {
        if (entries[j].axis != entries[i].axis) continue;
        ++same;
        const bool left = (x >> j) & 1u;
        if (left) {
          any_left = true;
          B = std::min<int>(B, entries[j].bin_le);
        } else {
          any_right = true;
          A = std::max<int>(A, entries[j].bin_le);
        }
        if (left != entries[j].missing_left) missing_ok = false;
      }
      if (same >= 2 && !missing_ok && any_left && any_right && A >= B) flags[x] = 0;
    }
  }
  return flags;
}

Result<bool> monotone_candidate_ok(const std::array<double, 256>& values, std::uint64_t n_leaves,
                                   std::uint64_t n_levels, std::span<const MonotoneSign> signs,
                                   std::span<const std::uint8_t> reachable) {
  if (n_levels > 8 || n_leaves != (std::uint64_t{1} << n_levels) || reachable.size() != n_leaves)
    return fail(internal_error("monotone candidate shape mismatch"));
  for (std::uint64_t i = 0; i < n_levels; ++i) {
    if (i >= signs.size()) return fail(internal_error("monotone candidate shape mismatch"));
    const MonotoneSign s = signs[i];
    if (!is_constrained(s)) continue;
    const std::uint64_t step = std::uint64_t{1} << i;
    for (std::uint64_t j = 0; j < n_leaves; ++j) {
      if (j & step) continue;
      const std::uint64_t lo = j + step;  // went left at level i: the lower bins
      if (!reachable[j] || !reachable[lo]) continue;
      const bool ok = s == MonotoneSign::Increasing ? values[j] >= values[lo] : values[j] <= values[lo];
      if (!ok) return false;
    }
  }
  return true;
}

namespace {

// What every axis of one search reads.
struct SearchInputs {
  const LevelHistogram& hist;
  std::span<const std::uint32_t> candidates;
  std::span<const std::uint64_t> data_bins;
  const SplitParams& params;
  std::uint64_t level;
  Hurdle hurdle;
  const MonotoneContext* monotone;
  std::optional<std::span<const std::pair<double, double>>> prior;
  std::optional<std::span<const BinSet256>> realized;
  bool cred;
  bool exempt_empty;
  // The ancestors' signs and splits with one slot for the candidate, and
  // the leaves the ancestors reach.
  std::span<const MonotoneSign> mono_signs;
  std::span<const ReachEntry> mono_entries;
  const LeafFlags* anc_reach;
};

// One axis's admissible candidates, in search order, reduced to the first of
// them and the first of the highest scores among those with a number score.
struct AxisBest {
  std::optional<SplitCandidate> first;
  std::optional<SplitCandidate> best;
};

inline void offer(AxisBest& out, const SplitCandidate& c) {
  if (!out.first) out.first = c;
  if (!std::isnan(c.score) && (!out.best || c.score > out.best->score)) out.best = c;
}

Result<AxisBest> search_axis(const SearchInputs& in, std::size_t p) {
  const LevelHistogram& hist = in.hist;
  const SplitParams& params = in.params;
  const bool cred = in.cred;
  const bool exempt_empty = in.exempt_empty;
  const MonotoneContext* monotone = in.monotone;
  const double lambda = params.lambda;
  const double l1 = params.l1_leaf;
  const auto mds = params.max_delta_step;
  const std::uint64_t n_leaves = hist.n_leaves;
  const std::uint64_t n_axes = hist.n_axes;
  const std::uint64_t n_bins = hist.n_bins;
  AxisBest out;
  if (p >= in.data_bins.size()) return fail(internal_error("n_data_bins index"));
  const std::uint64_t nb = in.data_bins[p];
  if (nb == 0) return out;
  if (p >= n_axes) return fail(internal_error("axis index"));
  if (nb > n_bins) return fail(internal_error("prefix offset"));
  const std::uint32_t axis = in.candidates[p];
  const std::size_t cells = hist.g.size();
  if (hist.h.size() != cells || hist.wsum.size() != cells || hist.count.size() != cells ||
      cells < n_leaves * n_axes * n_bins)
    return fail(internal_error("total_g"));

  std::vector<MonotoneSign> mono_signs(in.mono_signs.begin(), in.mono_signs.end());
  std::vector<ReachEntry> mono_entries(in.mono_entries.begin(), in.mono_entries.end());
  LeafSums tg, th, tw, g0, h0, w0, dlg, dlh, dlw;
  // Each candidate's left and right sums of every leaf and their side scores.
  LeafSums sgl, shl, sgr, shr, score_l, score_r;
  LeafCounts tc, c0, dlc;
  for (auto* v : {&tg, &th, &tw, &g0, &h0, &w0, &dlg, &dlh, &dlw, &sgl, &shl, &sgr, &shr, &score_l, &score_r})
    v->resize(n_leaves, 0.0);
  for (auto* v : {&tc, &c0, &dlc}) v->resize(n_leaves, 0);

  double parent = 0.0;
  for (std::uint64_t l = 0; l < n_leaves; ++l) {
    const std::uint64_t base = (l * n_axes + p) * n_bins;
    double G = 0.0, H = 0.0, W = 0.0;
    std::uint64_t C = 0;
    for (std::uint64_t b = 0; b < n_bins; ++b) {
      G += hist.g[base + b];
      H += hist.h[base + b];
    }
    if (cred)
      for (std::uint64_t b = 0; b < n_bins; ++b) {
        C += hist.count[base + b];
        W += hist.wsum[base + b];
      }
    tg[l] = G;
    th[l] = H;
    tc[l] = C;
    tw[l] = W;
    g0[l] = hist.g[base];
    h0[l] = hist.h[base];
    c0[l] = hist.count[base];
    w0[l] = hist.wsum[base];
    parent += side_score(G, H, lambda, l1, mds);
  }

  for (std::uint64_t b = 0; b < nb; ++b) {
    if (b >= 1) {
      for (std::uint64_t l = 0; l < n_leaves; ++l) {
        const std::uint64_t c = (l * n_axes + p) * n_bins + b;
        dlg[l] += hist.g[c];
        dlh[l] += hist.h[c];
        if (cred) {
          dlc[l] += hist.count[c];
          dlw[l] += hist.wsum[c];
        }
      }
    }
    for (int mi = (b == 0 ? 1 : 0); mi <= 1; ++mi) {
      const bool m = mi == 1;
      for (std::uint64_t l = 0; l < n_leaves; ++l) {
        sgl[l] = dlg[l] + (m ? g0[l] : 0.0);
        shl[l] = dlh[l] + (m ? h0[l] : 0.0);
        sgr[l] = tg[l] - sgl[l];
        shr[l] = th[l] - shl[l];
      }
      side_scores(sgl.data(), shl.data(), n_leaves, lambda, l1, mds, score_l.data());
      side_scores(sgr.data(), shr.data(), n_leaves, lambda, l1, mds, score_r.data());
      double sum = 0.0;
      for (std::uint64_t l = 0; l < n_leaves; ++l) sum += score_l[l] + score_r[l];
      bool credible = true;
      for (std::uint64_t l = 0; l < n_leaves && cred; ++l) {
        const double HL = shl[l];
        const double HR = shr[l];
        if (credible) {
          const std::uint64_t CL = dlc[l] + (m ? c0[l] : 0);
          const std::uint64_t CR = tc[l] > CL ? tc[l] - CL : 0;
          const double WL = dlw[l] + (m ? w0[l] : 0.0);
          const double WR = tw[l] - WL;
          auto fails = [&](std::uint64_t c, double w, double h) {
            return c < params.min_data_in_leaf || w < static_cast<double>(params.min_weight_sum_in_leaf) ||
                   h < static_cast<double>(params.min_sum_hessian_in_leaf);
          };
          const bool test_left = !exempt_empty || CL != 0;
          const bool test_right = !exempt_empty || tc[l] > CL;
          if ((test_left && fails(CL, WL, HL)) || (test_right && fails(CR, WR, HR))) credible = false;
        }
      }
      const double gain = 0.5 * (sum - parent);
      if (!std::isfinite(gain) || gain <= params.min_split_gain) continue;
      if (in.hurdle.on && gain < in.hurdle.value) continue;
      if (cred && !credible) continue;
      if (b > 255) return fail(internal_error("bin_le exceeded u8"));
      if (monotone) {
        if (p >= monotone->candidate_signs.size()) return fail(internal_error("monotone signs candidate slot"));
        mono_signs.back() = monotone->candidate_signs[p];
        mono_entries.back() = ReachEntry{axis, static_cast<std::uint8_t>(b), m};
        std::array<double, 256> vals{};
        for (std::uint64_t l = 0; l < n_leaves; ++l) {
          const double GL = dlg[l] + (m ? g0[l] : 0.0);
          const double HL = dlh[l] + (m ? h0[l] : 0.0);
          vals[l + n_leaves] = newton_leaf_value(GL, HL, lambda, monotone->l1_leaf, monotone->learning_rate,
                                                 monotone->max_delta_step);
          vals[l] = newton_leaf_value(tg[l] - GL, th[l] - HL, lambda, monotone->l1_leaf, monotone->learning_rate,
                                      monotone->max_delta_step);
        }
        bool repeats = false;
        for (std::size_t i = 0; i + 1 < mono_entries.size(); ++i) repeats = repeats || mono_entries[i].axis == axis;
        LeafFlags reach;
        if (repeats) {
          reach = reachable_leaves(mono_entries);
        } else {
          for (std::uint64_t x = 0; x < 2 * n_leaves; ++x) reach[x] = (*in.anc_reach)[x % n_leaves];
        }
        const bool ok = VOSTREL_TRY(monotone_candidate_ok(vals, 2 * n_leaves, mono_signs.size(), mono_signs,
                                                          std::span<const std::uint8_t>(reach.data(), 2 * n_leaves)));
        if (!ok) continue;
      }
      double weight = 1.0;
      if (in.prior) {
        if (p >= in.prior->size()) return fail(internal_error("ranking penalty index"));
        bool known = true;
        if (in.realized) {
          if (p >= in.realized->size()) return fail(internal_error("realized-bin index"));
          known = (*in.realized)[p].contains(static_cast<std::uint32_t>(b));
        }
        weight = known ? (*in.prior)[p].first : (*in.prior)[p].second;
      }
      double noise = 0.0;
      if (params.random_strength > 0.0)
        noise = split_score_noise(params.seed, in.level, params.random_strength, params.round, axis, b, m);
      const double score = std::max(gain, 0.0) * weight + noise;
      offer(out, SplitCandidate{score, gain, axis, static_cast<std::uint8_t>(b), m});
    }
  }
  return out;
}

// Histogram cells from which a search runs its axes on the pool.
constexpr std::uint64_t kPooledSearchCells = 4096;

}  // namespace

double best_score_bound(const LevelHistogram& hist, std::span<const std::uint32_t> candidates,
                        std::span<const std::uint64_t> data_bins, const SplitParams& params, std::uint64_t level,
                        std::optional<std::span<const std::pair<double, double>>> prior,
                        std::optional<std::span<const BinSet256>> realized, double err_g, double err_h) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The search's rounding is a few hundred units in the last place of the
  // terms it adds; these slacks stand far above it.
  constexpr double kRel = 1e-12;
  constexpr double kGainRel = 1e-9;
  constexpr double kUnit = 0x1p-53;
  const double lambda = params.lambda;
  const double l1 = params.l1_leaf;
  const auto mds = params.max_delta_step;
  const std::uint64_t n_leaves = hist.n_leaves;
  const std::uint64_t n_axes = hist.n_axes;
  const std::uint64_t n_bins = hist.n_bins;
  if (candidates.size() > n_axes || data_bins.size() < candidates.size() || hist.g.size() < n_leaves * n_axes * n_bins ||
      hist.h.size() < hist.g.size() || !(err_g >= 0.0 && err_g < kInf) || !(err_h >= 0.0 && err_h < kInf))
    return kInf;
  // A side score grows with |G| and falls with H (for H + lambda > 0), so
  // over a box of (G, H) it is largest at (|G| + e, H - e) and smallest at
  // (|G| - e, H + e).
  // Past these magnitudes a side score's products could overflow into a
  // quotient that is not a number, which it reads as 0.
  constexpr double kMaxG = 1e75;
  constexpr double kMinD = 1e-150;
  // The upper corner (g, h) of a side; true when it is past the magnitudes.
  auto corner_up = [&](double G, double e, double H, double eh, double& g, double& h) {
    h = H - eh - kRel * std::fabs(H);
    g = (std::fabs(G) + e) * (1.0 + kRel);
    return !(h + lambda > kMinD) || !(g < kMaxG);
  };
  auto side_up = [&](double G, double e, double H, double eh) {
    double g = 0.0, h = 0.0;
    if (corner_up(G, e, H, eh, g, h)) return kInf;
    return side_score(g, h, lambda, l1, mds);
  };
  auto side_lo = [&](double G, double e, double H, double eh) {
    const double h = H + eh + kRel * std::fabs(H);
    const double g = std::max(std::fabs(G) - e, 0.0) * (1.0 - kRel);
    return side_score(g, h, lambda, l1, mds);
  };
  const double nb_all = static_cast<double>(n_bins);
  std::vector<double> tg(n_leaves), th(n_leaves), g0(n_leaves), h0(n_leaves), dlg(n_leaves), dlh(n_leaves),
      eg(n_leaves), ehh(n_leaves), cg(2 * n_leaves), ch(2 * n_leaves), cs(2 * n_leaves);
  double best = -kInf;
  for (std::size_t p = 0; p < candidates.size(); ++p) {
    const std::uint64_t nb = data_bins[p];
    if (nb == 0) continue;
    if (nb > n_bins) return kInf;
    const std::uint32_t axis = candidates[p];
    double par_lo = 0.0, par_up = 0.0;
    for (std::uint64_t l = 0; l < n_leaves; ++l) {
      const std::uint64_t base = (l * n_axes + p) * n_bins;
      double G = 0.0, H = 0.0, ag = 0.0, ah = 0.0;
      for (std::uint64_t b = 0; b < n_bins; ++b) {
        G += hist.g[base + b];
        H += hist.h[base + b];
        ag += std::fabs(hist.g[base + b]);
        ah += std::fabs(hist.h[base + b]);
      }
      // A cell that is not finite could leave a side score at 0.
      if (!(ag < kInf) || !(ah < kInf)) return kInf;
      // Any sum the search forms of this leaf's cells (a prefix, the total,
      // the total less a prefix), from cells within the errors, lies within
      // this of the same sum here: the cells' errors plus both sides' rounding.
      eg[l] = 4.0 * nb_all * err_g + 16.0 * (nb_all + 2.0) * kUnit * (ag + nb_all * err_g);
      ehh[l] = 4.0 * nb_all * err_h + 16.0 * (nb_all + 2.0) * kUnit * (ah + nb_all * err_h);
      tg[l] = G;
      th[l] = H;
      g0[l] = hist.g[base];
      h0[l] = hist.h[base];
      dlg[l] = 0.0;
      dlh[l] = 0.0;
      par_lo += side_lo(G, eg[l], H, ehh[l]);
      par_up += side_up(G, eg[l], H, ehh[l]);
    }
    for (std::uint64_t b = 0; b < nb; ++b) {
      if (b >= 1) {
        for (std::uint64_t l = 0; l < n_leaves; ++l) {
          const std::uint64_t c = (l * n_axes + p) * n_bins + b;
          dlg[l] += hist.g[c];
          dlh[l] += hist.h[c];
        }
      }
      for (int mi = (b == 0 ? 1 : 0); mi <= 1; ++mi) {
        const bool m = mi == 1;
        // Every leaf's two corners, left sides then right sides, scored
        // together; a corner past the magnitudes bounds nothing.
        bool past = false;
        for (std::uint64_t l = 0; l < n_leaves; ++l) {
          const double GL = dlg[l] + (m ? g0[l] : 0.0);
          const double HL = dlh[l] + (m ? h0[l] : 0.0);
          past = corner_up(GL, eg[l], HL, ehh[l], cg[l], ch[l]) || past;
          past = corner_up(tg[l] - GL, eg[l], th[l] - HL, ehh[l], cg[n_leaves + l], ch[n_leaves + l]) || past;
        }
        if (past) return kInf;
        side_scores(cg.data(), ch.data(), 2 * n_leaves, lambda, l1, mds, cs.data());
        double sum_up = 0.0;
        for (std::uint64_t l = 0; l < n_leaves; ++l) sum_up += cs[l] + cs[n_leaves + l];
        const double gain_up = 0.5 * (sum_up - par_lo) + kGainRel * (sum_up + par_up);
        if (!(gain_up < kInf)) return kInf;
        double weight = 1.0;
        if (prior) {
          if (p >= prior->size()) return kInf;
          bool known = true;
          if (realized) {
            if (p >= realized->size()) return kInf;
            known = (*realized)[p].contains(static_cast<std::uint32_t>(b));
          }
          weight = known ? (*prior)[p].first : (*prior)[p].second;
        }
        double noise = 0.0;
        if (params.random_strength > 0.0)
          noise = split_score_noise(params.seed, level, params.random_strength, params.round, axis, b, m);
        // Rounding is monotone, so a larger gain cannot give a smaller score.
        const double score = std::max(gain_up, 0.0) * std::max(weight, 0.0) + noise;
        if (!(score < kInf)) return kInf;
        best = std::max(best, score);
      }
    }
  }
  return best;
}

// The search keeps the first of the highest scores in (axis, bin, missing
// side) order. Axes are searched on their own, possibly in parallel, and
// reduced in axis order: a candidate whose score is not a number wins only
// as the very first admissible one (no comparison with it succeeds), so each
// axis reports its first candidate besides its best; an error is the lowest
// failing axis's, as in one pass.
Result<std::optional<SplitCandidate>> find_best_split(const LevelHistogram& hist,
                                                      std::span<const std::uint32_t> candidates,
                                                      std::span<const std::uint64_t> data_bins,
                                                      const SplitParams& params, std::uint64_t level, Hurdle hurdle,
                                                      const MonotoneContext* monotone,
                                                      std::optional<std::span<const std::pair<double, double>>> prior,
                                                      std::optional<std::span<const BinSet256>> realized) {
  const bool cred = !(params.min_data_in_leaf == 0 && params.min_sum_hessian_in_leaf <= 0.0f &&
                      params.min_weight_sum_in_leaf <= 0.0f);
  const bool exempt_empty = params.max_depth >= 4;

  // Monotone preparation: the ancestors' signs, entries and reachable table.
  std::vector<MonotoneSign> mono_signs;
  std::vector<ReachEntry> mono_entries;
  LeafFlags anc_reach{};
  if (monotone) {
    if (level > monotone->level_signs.size()) return fail(internal_error("monotone ancestor signs"));
    if (level > 8) return fail(internal_error("monotone signs capacity"));
    mono_signs.assign(monotone->level_signs.begin(), monotone->level_signs.begin() + level);
    const std::size_t ns = std::min<std::size_t>(level, monotone->splits.size());
    mono_entries.assign(monotone->splits.begin(), monotone->splits.begin() + ns);
    anc_reach = reachable_leaves(mono_entries);
    mono_signs.push_back(MonotoneSign::NoSign);
    mono_entries.push_back(ReachEntry{});
  }
  const SearchInputs in{hist,  candidates,   data_bins,  params,       level,        hurdle,    monotone,
                        prior, realized,     cred,       exempt_empty, mono_signs,   mono_entries, &anc_reach};

  const std::size_t n = candidates.size();
  std::vector<Result<AxisBest>> axes(n, AxisBest{});
  const std::uint64_t cells = hist.n_leaves * hist.n_bins * n;
  if (n > 1 && cells >= kPooledSearchCells && parallel::current_num_threads() > 1) {
    parallel::for_each_index(n, [&](std::size_t p) { axes[p] = search_axis(in, p); });
  } else {
    for (std::size_t p = 0; p < n; ++p) {
      axes[p] = search_axis(in, p);
      if (!axes[p]) break;
    }
  }
  std::optional<SplitCandidate> best;
  bool seen = false;
  for (Result<AxisBest>& a : axes) {
    if (!a) return fail(std::move(a).error());
    if (!a->first) continue;
    if (!seen && std::isnan(a->first->score)) return a->first;
    seen = true;
    if (a->best && (!best || a->best->score > best->score)) best = a->best;
  }
  return best;
}

}  // namespace vostrel
