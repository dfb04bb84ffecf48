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

// A side score's terms, taken from the search's parameters once.
struct SideTerms {
  double lambda;
  double l1;
  std::optional<double> mds;
  explicit SideTerms(const SplitParams& p) : lambda(p.lambda), l1(p.l1_leaf), mds(p.max_delta_step) {}
  double one(double G, double H) const { return side_score(G, H, lambda, l1, mds); }
  void many(const double* G, const double* H, std::size_t n, double* out) const {
    side_scores(G, H, n, lambda, l1, mds, out);
  }
};

// What one axis's candidates read besides its cells.
struct AxisScan {
  const LevelHistogram& hist;
  std::size_t p;  // the axis's place among the candidates
  std::uint32_t axis;
  std::uint64_t nb;  // its data bins
  const SplitParams& params;
  std::uint64_t level;
  std::optional<std::span<const std::pair<double, double>>> prior;
  std::optional<std::span<const BinSet256>> realized;
};

// Walks one axis's candidates in search order (threshold bin up, at each the
// missing bin right then left) and scores each max(gain, 0) * weight + noise:
// the scorer's gain, the prior's weight of the bin, the keyed noise. The
// search and its bound both walk this one, so their candidates, sums, weights
// and noise cannot differ. A scorer has
//   cell(c)              each cell of a leaf, in bin order, as its totals add it;
//   leaf(l, base, G, H)  leaf l's cells start at `base`, G and H its totals;
//   bin(l, cell)         a cell of bin 1 on joins leaf l's running sums;
//   side(l, gl, hl, gr, hr)  leaf l's left and right sums of a candidate;
//   gain(b, m)           Result<std::optional<double>>: the gain of the
//                        candidate whose sides it was just given, none to
//                        drop it;
//   take(score, gain, weight, b, m)  a scored candidate;
//   stopped()            true once it needs no further candidate.
template <class Scorer>
Result<void> scan_axis(const AxisScan& in, Scorer& sc) {
  const LevelHistogram& hist = in.hist;
  const std::uint64_t n_leaves = hist.n_leaves;
  const std::uint64_t n_axes = hist.n_axes;
  const std::uint64_t n_bins = hist.n_bins;
  if (in.nb == 0) return {};
  if (in.p >= n_axes) return fail(internal_error("axis index"));
  if (in.nb > n_bins) return fail(internal_error("prefix offset"));
  if (hist.h.size() != hist.g.size() || hist.g.size() < n_leaves * n_axes * n_bins)
    return fail(internal_error("total_g"));
  LeafSums tg, th, g0, h0, dlg, dlh;
  for (auto* v : {&tg, &th, &g0, &h0, &dlg, &dlh}) v->resize(n_leaves, 0.0);
  for (std::uint64_t l = 0; l < n_leaves; ++l) {
    const std::uint64_t base = (l * n_axes + in.p) * n_bins;
    double G = 0.0, H = 0.0;
    for (std::uint64_t b = 0; b < n_bins; ++b) {
      G += hist.g[base + b];
      H += hist.h[base + b];
      sc.cell(base + b);
    }
    tg[l] = G;
    th[l] = H;
    g0[l] = hist.g[base];
    h0[l] = hist.h[base];
    sc.leaf(l, base, G, H);
  }
  if (sc.stopped()) return {};
  for (std::uint64_t b = 0; b < in.nb; ++b) {
    if (b >= 1) {
      for (std::uint64_t l = 0; l < n_leaves; ++l) {
        const std::uint64_t c = (l * n_axes + in.p) * n_bins + b;
        dlg[l] += hist.g[c];
        dlh[l] += hist.h[c];
        sc.bin(l, c);
      }
    }
    for (int mi = (b == 0 ? 1 : 0); mi <= 1; ++mi) {
      const bool m = mi == 1;
      for (std::uint64_t l = 0; l < n_leaves; ++l) {
        const double gl = dlg[l] + (m ? g0[l] : 0.0);
        const double hl = dlh[l] + (m ? h0[l] : 0.0);
        sc.side(l, gl, hl, tg[l] - gl, th[l] - hl);
      }
      const std::optional<double> gain = VOSTREL_TRY(sc.gain(b, m));
      if (sc.stopped()) return {};
      if (!gain) continue;
      double weight = 1.0;
      if (in.prior) {
        if (in.p >= in.prior->size()) return fail(internal_error("ranking penalty index"));
        bool known = true;
        if (in.realized) {
          if (in.p >= in.realized->size()) return fail(internal_error("realized-bin index"));
          known = (*in.realized)[in.p].contains(static_cast<std::uint32_t>(b));
        }
        weight = known ? (*in.prior)[in.p].first : (*in.prior)[in.p].second;
      }
      double noise = 0.0;
      const SplitParams& params = in.params;
      if (params.random_strength > 0.0)
        noise = split_score_noise(params.seed, in.level, params.random_strength, params.round, in.axis, b, m);
      sc.take(std::max(*gain, 0.0) * weight + noise, *gain, weight, b, m);
      if (sc.stopped()) return {};
    }
  }
  return {};
}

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

// The search's scorer: each candidate's gain from its sides' scores, dropped
// by the gain floor, the hurdle, the credibility floor and the monotone
// checks; the first and the best admissible candidate kept.
class ExactScorer {
 public:
  ExactScorer(const SearchInputs& in, std::size_t p)
      : in_(in), p_(p), side_(in.params), mono_signs_(in.mono_signs.begin(), in.mono_signs.end()),
        mono_entries_(in.mono_entries.begin(), in.mono_entries.end()) {
    const std::uint64_t n_leaves = in.hist.n_leaves;
    for (auto* v : {&sgl_, &shl_, &sgr_, &shr_, &tw_, &w0_, &dlw_, &score_l_, &score_r_}) v->resize(n_leaves, 0.0);
    for (auto* v : {&tc_, &c0_, &dlc_}) v->resize(n_leaves, 0);
  }

  static void cell(std::uint64_t) {}

  void leaf(std::uint64_t l, std::uint64_t base, double G, double H) {
    const LevelHistogram& hist = in_.hist;
    double W = 0.0;
    std::uint64_t C = 0;
    if (in_.cred)
      for (std::uint64_t b = 0; b < hist.n_bins; ++b) {
        C += hist.count[base + b];
        W += hist.wsum[base + b];
      }
    tc_[l] = C;
    tw_[l] = W;
    c0_[l] = hist.count[base];
    w0_[l] = hist.wsum[base];
    parent_ += side_.one(G, H);
  }

  void bin(std::uint64_t l, std::uint64_t c) {
    if (in_.cred) {
      dlc_[l] += in_.hist.count[c];
      dlw_[l] += in_.hist.wsum[c];
    }
  }

  void side(std::uint64_t l, double gl, double hl, double gr, double hr) {
    sgl_[l] = gl;
    shl_[l] = hl;
    sgr_[l] = gr;
    shr_[l] = hr;
  }

  Result<std::optional<double>> gain(std::uint64_t b, bool m) {
    const SplitParams& params = in_.params;
    const std::uint64_t n_leaves = in_.hist.n_leaves;
    side_.many(sgl_.data(), shl_.data(), n_leaves, score_l_.data());
    side_.many(sgr_.data(), shr_.data(), n_leaves, score_r_.data());
    double sum = 0.0;
    for (std::uint64_t l = 0; l < n_leaves; ++l) sum += score_l_[l] + score_r_[l];
    bool credible = true;
    for (std::uint64_t l = 0; l < n_leaves && in_.cred; ++l) {
      const double HL = shl_[l];
      const double HR = shr_[l];
      if (credible) {
        const std::uint64_t CL = dlc_[l] + (m ? c0_[l] : 0);
        const std::uint64_t CR = tc_[l] > CL ? tc_[l] - CL : 0;
        const double WL = dlw_[l] + (m ? w0_[l] : 0.0);
        const double WR = tw_[l] - WL;
        auto fails = [&](std::uint64_t c, double w, double h) {
          return c < params.min_data_in_leaf || w < static_cast<double>(params.min_weight_sum_in_leaf) ||
                 h < static_cast<double>(params.min_sum_hessian_in_leaf);
        };
        const bool test_left = !in_.exempt_empty || CL != 0;
        const bool test_right = !in_.exempt_empty || tc_[l] > CL;
        if ((test_left && fails(CL, WL, HL)) || (test_right && fails(CR, WR, HR))) credible = false;
      }
    }
    const double gain = 0.5 * (sum - parent_);
    if (!std::isfinite(gain) || gain <= params.min_split_gain) return std::optional<double>{};
    if (in_.hurdle.on && gain < in_.hurdle.value) return std::optional<double>{};
    if (in_.cred && !credible) return std::optional<double>{};
    if (b > 255) return fail(internal_error("bin_le exceeded u8"));
    if (const MonotoneContext* monotone = in_.monotone) {
      if (p_ >= monotone->candidate_signs.size()) return fail(internal_error("monotone signs candidate slot"));
      const std::uint32_t axis = in_.candidates[p_];
      mono_signs_.back() = monotone->candidate_signs[p_];
      mono_entries_.back() = ReachEntry{axis, static_cast<std::uint8_t>(b), m};
      std::array<double, 256> vals{};
      for (std::uint64_t l = 0; l < n_leaves; ++l) {
        vals[l + n_leaves] = newton_leaf_value(sgl_[l], shl_[l], params.lambda, monotone->l1_leaf,
                                               monotone->learning_rate, monotone->max_delta_step);
        vals[l] = newton_leaf_value(sgr_[l], shr_[l], params.lambda, monotone->l1_leaf, monotone->learning_rate,
                                    monotone->max_delta_step);
      }
      bool repeats = false;
      for (std::size_t i = 0; i + 1 < mono_entries_.size(); ++i) repeats = repeats || mono_entries_[i].axis == axis;
      LeafFlags reach;
      if (repeats) {
        reach = reachable_leaves(mono_entries_);
      } else {
        for (std::uint64_t x = 0; x < 2 * n_leaves; ++x) reach[x] = (*in_.anc_reach)[x % n_leaves];
      }
      const bool ok = VOSTREL_TRY(monotone_candidate_ok(vals, 2 * n_leaves, mono_signs_.size(), mono_signs_,
                                                        std::span<const std::uint8_t>(reach.data(), 2 * n_leaves)));
      if (!ok) return std::optional<double>{};
    }
    return std::optional<double>(gain);
  }

  void take(double score, double gain, double /*weight*/, std::uint64_t b, bool m) {
    const SplitCandidate c{score, gain, in_.candidates[p_], static_cast<std::uint8_t>(b), m};
    if (!out_.first) out_.first = c;
    if (!std::isnan(c.score) && (!out_.best || c.score > out_.best->score)) out_.best = c;
  }

  static constexpr bool stopped() { return false; }

  const AxisBest& out() const { return out_; }

 private:
  const SearchInputs& in_;
  std::size_t p_;
  SideTerms side_;
  std::vector<MonotoneSign> mono_signs_;
  std::vector<ReachEntry> mono_entries_;
  double parent_ = 0.0;
  // Per leaf: a candidate's left and right sums; the totals, the missing
  // bin's and the running count and weight sums; the side scores.
  LeafSums sgl_, shl_, sgr_, shr_, tw_, w0_, dlw_, score_l_, score_r_;
  LeafCounts tc_, c0_, dlc_;
  AxisBest out_;
};

Result<AxisBest> search_axis(const SearchInputs& in, std::size_t p) {
  const LevelHistogram& hist = in.hist;
  if (p >= in.data_bins.size()) return fail(internal_error("n_data_bins index"));
  const std::uint64_t nb = in.data_bins[p];
  if (nb != 0 && (hist.wsum.size() != hist.g.size() || hist.count.size() != hist.g.size()))
    return fail(internal_error("total_g"));
  ExactScorer sc(in, p);
  const AxisScan scan{hist, p, in.candidates[p], nb, in.params, in.level, in.prior, in.realized};
  VOSTREL_CHECK(scan_axis(scan, sc));
  return sc.out();
}

// The bound's scorer: each candidate's gain taken at the corners of the
// box its sums may lie in, the highest score kept; +infinity once a corner
// or score bounds nothing.
class CornerScorer {
 public:
  static constexpr double kInf = std::numeric_limits<double>::infinity();

  CornerScorer(const LevelHistogram& hist, const SplitParams& params, double err_g, double err_h)
      : hist_(hist), side_(params), err_g_(err_g), err_h_(err_h) {
    const std::uint64_t n = hist.n_leaves;
    for (auto* v : {&eg_, &ehh_}) v->resize(n, 0.0);
    for (auto* v : {&cg_, &ch_, &cs_}) v->resize(2 * n, 0.0);
  }

  void cell(std::uint64_t c) {
    ag_ += std::fabs(hist_.g[c]);
    ah_ += std::fabs(hist_.h[c]);
  }

  void leaf(std::uint64_t l, std::uint64_t, double G, double H) {
    const double nb_all = static_cast<double>(hist_.n_bins);
    const double ag = ag_, ah = ah_;
    ag_ = 0.0;
    ah_ = 0.0;
    // A cell that is not finite could leave a side score at 0.
    if (!(ag < kInf) || !(ah < kInf)) give_up();
    // Any sum the search forms of this leaf's cells (a prefix, the total,
    // the total less a prefix), from cells within the errors, lies within
    // this of the same sum here: the cells' errors plus both sides' rounding.
    eg_[l] = 4.0 * nb_all * err_g_ + 16.0 * (nb_all + 2.0) * kUnit * (ag + nb_all * err_g_);
    ehh_[l] = 4.0 * nb_all * err_h_ + 16.0 * (nb_all + 2.0) * kUnit * (ah + nb_all * err_h_);
    par_lo_ += side_lo(G, eg_[l], H, ehh_[l]);
    par_up_ += side_up(G, eg_[l], H, ehh_[l]);
  }

  static void bin(std::uint64_t, std::uint64_t) {}

  // Every leaf's two corners, left sides then right sides, to be scored
  // together; a corner past the magnitudes bounds nothing.
  void side(std::uint64_t l, double gl, double hl, double gr, double hr) {
    const std::uint64_t n = hist_.n_leaves;
    const double lambda = side_.lambda;  // read before the corners' stores
    const bool past = corner_up(lambda, gl, eg_[l], hl, ehh_[l], cg_[l], ch_[l]);
    past_ = corner_up(lambda, gr, eg_[l], hr, ehh_[l], cg_[n + l], ch_[n + l]) || past || past_;
  }

  Result<std::optional<double>> gain(std::uint64_t, bool) {
    const std::uint64_t n = hist_.n_leaves;
    if (past_) return give_up();
    side_.many(cg_.data(), ch_.data(), 2 * n, cs_.data());
    double sum_up = 0.0;
    for (std::uint64_t l = 0; l < n; ++l) sum_up += cs_[l] + cs_[n + l];
    const double gain_up = 0.5 * (sum_up - par_lo_) + kGainRel * (sum_up + par_up_);
    if (!(gain_up < kInf)) return give_up();
    return std::optional<double>(gain_up);
  }

  // Rounding is monotone, so a larger gain cannot give a smaller score at a
  // weight of 0 or more.
  void take(double score, double, double weight, std::uint64_t, bool) {
    if (!(weight >= 0.0) || !(score < kInf)) {
      give_up();
      return;
    }
    best_ = std::max(best_, score);
  }

  bool stopped() const { return best_ == kInf; }
  double best() const { return best_; }

 private:
  // The search's rounding is a few hundred units in the last place of the
  // terms it adds; these slacks stand far above it.
  static constexpr double kRel = 1e-12;
  static constexpr double kGainRel = 1e-9;
  static constexpr double kUnit = 0x1p-53;
  // Past these magnitudes a side score's products could overflow into a
  // quotient that is not a number, which it reads as 0.
  static constexpr double kMaxG = 1e75;
  static constexpr double kMinD = 1e-150;

  std::optional<double> give_up() {
    best_ = kInf;
    return std::nullopt;
  }

  // A side score grows with |G| and falls with H (for H + lambda > 0), so
  // over a box of (G, H) it is largest at (|G| + e, H - e) and smallest at
  // (|G| - e, H + e). The upper corner (g, h) of a side; true when it is
  // past the magnitudes.
  static bool corner_up(double lambda, double G, double e, double H, double eh, double& g, double& h) {
    const double hc = H - eh - kRel * std::fabs(H);
    const double gc = (std::fabs(G) + e) * (1.0 + kRel);
    g = gc;
    h = hc;
    return !(hc + lambda > kMinD) || !(gc < kMaxG);
  }
  double side_up(double G, double e, double H, double eh) const {
    double g = 0.0, h = 0.0;
    if (corner_up(side_.lambda, G, e, H, eh, g, h)) return kInf;
    return side_.one(g, h);
  }
  double side_lo(double G, double e, double H, double eh) const {
    const double h = H + eh + kRel * std::fabs(H);
    const double g = std::max(std::fabs(G) - e, 0.0) * (1.0 - kRel);
    return side_.one(g, h);
  }

  const LevelHistogram& hist_;
  SideTerms side_;
  double err_g_;
  double err_h_;
  // The sums of |g| and |h| over the current leaf's cells.
  double ag_ = 0.0;
  bool past_ = false;
  double ah_ = 0.0;
  double par_lo_ = 0.0;
  double par_up_ = 0.0;
  double best_ = -kInf;
  LeafSums eg_, ehh_, cg_, ch_, cs_;
};

// Histogram cells from which a search runs its axes on the pool.
constexpr std::uint64_t kPooledSearchCells = 4096;

}  // namespace

bool split_reads_counts(const SplitParams& p) {
  return !(p.min_data_in_leaf == 0 && p.min_sum_hessian_in_leaf <= 0.0f && p.min_weight_sum_in_leaf <= 0.0f);
}

double best_score_bound(const LevelHistogram& hist, std::span<const std::uint32_t> candidates,
                        std::span<const std::uint64_t> data_bins, const SplitParams& params, std::uint64_t level,
                        std::optional<std::span<const std::pair<double, double>>> prior,
                        std::optional<std::span<const BinSet256>> realized, double err_g, double err_h) {
  constexpr double kInf = CornerScorer::kInf;
  if (candidates.size() > hist.n_axes || data_bins.size() < candidates.size() || !(err_g >= 0.0 && err_g < kInf) ||
      !(err_h >= 0.0 && err_h < kInf))
    return kInf;
  // Each axis's bound on its own, on the pool where the search would be:
  // the largest of them is the same in any order (none is a NaN).
  auto axis_bound = [&](std::size_t p) {
    CornerScorer sc(hist, params, err_g, err_h);
    const AxisScan scan{hist, p, candidates[p], data_bins[p], params, level, prior, realized};
    return scan_axis(scan, sc) ? sc.best() : kInf;
  };
  const std::size_t n = candidates.size();
  double best = -kInf;
  if (n > 1 && hist.n_leaves * hist.n_bins * n >= kPooledSearchCells && parallel::current_num_threads() > 1) {
    std::vector<double> bounds(n, -kInf);
    parallel::for_each_index(n, [&](std::size_t p) { bounds[p] = axis_bound(p); });
    for (double b : bounds) best = std::max(best, b);
    return best;
  }
  for (std::size_t p = 0; p < n; ++p) {
    best = std::max(best, axis_bound(p));
    if (best == kInf) return kInf;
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
  const bool cred = split_reads_counts(params);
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
