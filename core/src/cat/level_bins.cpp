/*
 * Assigns bins to fitted levels and works out how strongly level means are pulled toward a centre.
 * For the automatic strength, row terms are summed per level, the level means and the scatter of
 * rows around them follow, and the estimator weighs that scatter against the spread of the means.
 * Binning is a separate step that needs the encodings already set.
 */
#include "cat/level_bins.hpp"

#include <algorithm>
#include <cmath>

#include "util/alloc.hpp"
#include "util/float_key.hpp"

namespace vostrel {

namespace {

// Levels ascend by encoding in the IEEE total order (-0 before +0), ties by label bytes.
bool level_less(const CatLevel& a, const CatLevel& b) {
  const std::uint32_t ka = total_key(a.encoding), kb = total_key(b.encoding);
  if (ka != kb) return ka < kb;
  return a.label < b.label;
}

constexpr double kTiny = 1e-12;
constexpr double kMaxStrength = 1000000.0;

}  // namespace

Result<void> fisher_rank_bins(std::vector<CatLevel>& levels) {
  std::stable_sort(levels.begin(), levels.end(), level_less);
  // Counted on sorted levels, so equal encodings are neighbours. The comparison is by value,
  // unlike the sort key, so -0 and +0 count once and share a bin.
  std::uint64_t distinct = 0;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (!std::isfinite(levels[i].encoding)) {
      return fail(CoreError::invalid_input(
          str_cat("categorical level `", levels[i].label, "` has non-finite encoding")));
    }
    if (i == 0 || levels[i].encoding != levels[i - 1].encoding) ++distinct;
  }
  if (levels.empty()) return {};
  const std::uint64_t n_bins = std::min<std::uint64_t>(distinct, 254);
  levels[0].bin = 1;
  std::uint64_t rank = 0;
  for (std::size_t i = 1; i < levels.size(); ++i) {
    if (levels[i].encoding != levels[i - 1].encoding) {
      if (rank == UINT64_MAX) return fail(internal_error("categorical rank overflow"));
      ++rank;
    }
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(rank, n_bins, &product)) {
      return fail(internal_error("categorical bin rank*n_bins overflow"));
    }
    // Up to 254 distinct encodings, the bin is rank + 1. Beyond that, neighbouring ranks share
    // bins: with 508 distinct values, ranks 0 and 1 give bin 1 and rank 507 gives 507 * 254 / 508
    // + 1 = 254. Rank stays below distinct, so the bin never passes n_bins.
    const std::uint64_t bin = product / distinct + 1;
    if (bin > 255) return fail(internal_error("categorical Fisher bin exceeded u8"));
    levels[i].bin = static_cast<std::uint8_t>(bin);
  }
  return {};
}

Result<float> estimate_smooth_strength(std::span<const LevelStat> levels, double ssw, double center) {
  const std::size_t n = levels.size();
  double total = 0.0;
  for (const LevelStat& l : levels) total += l.weight;
  double m = 0.0;
  if (n >= 3) {
    const double nn = static_cast<double>(n);
    // The within-level variance divides by the total weight less one per level; the floor covers a
    // total at or below the level count.
    const double sigma2 = ssw / std::max(total - nn, kTiny);
    if (sigma2 <= kTiny) {
      m = 0.0;
    } else {
      double a = 0.0, s = 0.0;
      for (const LevelStat& l : levels) {
        const double d = l.mean - center;
        const double z2 = l.weight * (d * d) / sigma2;
        // Only levels whose squared distance from the centre, in units of their mean's variance,
        // exceeds 9 count as evidence of real spread. If none does, the strength goes to its cap.
        if (z2 > 9.0) {
          a += z2 - 1.0;
          s += l.weight;
        }
      }
      if (s <= 0.0) {
        m = kMaxStrength;
      } else {
        // With sigma2 = 4, three levels, and one passing level of weight 10 at distance 3, z2 is
        // 22.5, a is 21.5, numer is about 85.7, tau2 about 8.57 and the strength about 0.47.
        const double numer = (a - 0.0266 * nn) * sigma2;
        const double tau2 = numer / s;
        if (numer <= 0.0 || tau2 <= kTiny) {
          m = kMaxStrength;
        } else {
          m = std::min(sigma2 / tau2, kMaxStrength);
        }
      }
    }
  } else if (n > 0) {
    // One or two levels use the plain ratio of variances. Weights 2 and 2, means 1 and 3, centre 2
    // and ssw 4 give within 1, between 1 and strength 1. The total weight must be positive, as it
    // divides here.
    const double within = ssw / total;
    double between = 0.0;
    for (const LevelStat& l : levels) {
      const double d = l.mean - center;
      between += l.weight * (d * d);
    }
    between = between / total;
    if (between <= kTiny) {
      m = within <= kTiny ? 0.0 : kMaxStrength;
    } else {
      m = std::min(within / between, kMaxStrength);
    }
  }
  const float out = static_cast<float>(m);
  if (!std::isfinite(out) || out < 0.0f) {
    return fail(CoreError::invalid_input("Smooth::Auto produced a non-finite shrinkage strength"));
  }
  return out;
}

Result<Smooth> auto_smooth_strength(const LevelGrouping& grouping, std::span<const RowTerm> terms,
                                    float base, Smooth smooth) {
  if (smooth.tag == Smooth::Tag::Fixed) return smooth;
  const std::size_t n_levels = grouping.level_labels.size();
  std::vector<double> num, den;
  VOSTREL_CHECK(try_resize(num, n_levels, "categorical level sums", 0.0));
  VOSTREL_CHECK(try_resize(den, n_levels, "categorical level sums", 0.0));
  if (grouping.row_level.size() != terms.size()) {
    return fail(internal_error("auto-smooth level missing from aggregate"));
  }
  for (std::size_t r = 0; r < terms.size(); ++r) {
    const std::uint32_t l = grouping.row_level[r];
    if (l >= n_levels) return fail(internal_error("auto-smooth level missing from aggregate"));
    num[l] += terms[r].num;
    den[l] += terms[r].den;
  }
  // The aggregate is walked in label byte order.
  std::vector<std::uint32_t> order;
  VOSTREL_CHECK(try_reserve(order, n_levels, "categorical level sums"));
  for (std::uint32_t l = 0; l < n_levels; ++l) order.push_back(l);
  // Floating-point sums depend on their order, so sorting makes the estimator's sums over levels
  // independent of how the grouping numbered them.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return grouping.level_labels[a] < grouping.level_labels[b];
  });
  std::vector<LevelStat> stats;
  VOSTREL_CHECK(try_reserve(stats, n_levels, "categorical level sums"));
  std::vector<double> mean;
  VOSTREL_CHECK(try_resize(mean, n_levels, "categorical level sums", 0.0));
  double total = 0.0;
  for (std::uint32_t l : order) {
    if (!(den[l] > 0.0)) continue;
    mean[l] = num[l] / den[l];
    stats.push_back({den[l], mean[l]});
    total += den[l];
  }
  if (!(total > 0.0)) {
    return fail(CoreError::invalid_input("Smooth::Auto requires positive categorical weight"));
  }
  double ssw = 0.0;
  for (std::size_t r = 0; r < terms.size(); ++r) {
    const double d = terms[r].den;
    if (!(d > 0.0)) continue;
    // The row's own observation less its level's mean. The index is in range because the first
    // loop checked every row's level.
    const double dev = terms[r].num / d - mean[grouping.row_level[r]];
    ssw += d * (dev * dev);
  }
  const float m = VOSTREL_TRY(estimate_smooth_strength(stats, ssw, static_cast<double>(base)));
  return Smooth::fixed(m);
}

Result<std::uint64_t> post_pooling_level_count(std::span<const std::string_view> labels,
                                               std::optional<std::span<const float>> weight,
                                               std::optional<std::span<const float>> exposure,
                                               CatTarget target, float min_data_per_group) {
  if (weight && weight->size() != labels.size()) {
    return fail(CoreError::shape_mismatch(
        str_cat("post_pooling_level_count: levels=", labels.size(), ", weight=", weight->size())));
  }
  // The caller gives no targets, so ones fill that slot; only the number of levels is returned,
  // not their statistics.
  std::vector<float> ones;
  VOSTREL_CHECK(try_resize(ones, labels.size(), "categorical targets", 1.0f));
  std::vector<RowTerm> terms = VOSTREL_TRY(categorical_row_terms(ones, weight, exposure, target));
  LevelGrouping g = VOSTREL_TRY(group_levels(labels, terms, min_data_per_group));
  return static_cast<std::uint64_t>(g.level_labels.size());
}

}  // namespace vostrel
