/*
 * Fits the encoder of one categorical column, turning labels and targets into one number per level
 * and one per training row. Rows become numerator and denominator terms, texts are grouped into
 * levels with light ones pooled, and the sums per level are shrunk towards the ratio over all
 * rows. Serving values come from the full data, while training rows get theirs from a leakage
 * scheme, unless the level count allows the plain ratio. A count target leaves this path early,
 * since its encoding depends on weights alone. Later steps index by the ids that interning and
 * grouping hand out, so those two come first.
 */
#include "cat/encoder_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "cat/level_bins.hpp"
#include "cat/schemes.hpp"
#include "config/validate.hpp"
#include "util/alloc.hpp"

namespace vostrel {

namespace {

// Ids stop at one below this value, which leaves the maximum itself free to act as the "no level
// yet" and "pooled" mark in the grouping.
constexpr std::uint64_t kMaxIds = std::numeric_limits<std::uint32_t>::max();

bool finite(double v) { return std::isfinite(v); }

}  // namespace

// Ids follow first appearance: "b", "a", "b" gives ids 0, 1, 0 and texts "b", "a". The texts are
// views, so the storage behind labels must outlive the result.
Result<InternedLabels> intern_labels(std::span<const std::string_view> labels) {
  InternedLabels out;
  VOSTREL_CHECK(try_resize(out.ids, labels.size(), "categorical label ids"));
  std::unordered_map<std::string_view, std::uint32_t> index;
  for (std::size_t r = 0; r < labels.size(); ++r) {
    // The current size is the id a new label would get; for a known label try_emplace ignores it
    // and returns the stored one.
    auto [it, fresh] = index.try_emplace(labels[r], static_cast<std::uint32_t>(out.texts.size()));
    if (fresh) {
      if (out.texts.size() >= kMaxIds) {
        return fail(CoreError::invalid_input("categorical fit supports at most u32::MAX distinct levels"));
      }
      out.texts.push_back(labels[r]);
    }
    out.ids[r] = it->second;
  }
  return out;
}

// The statistic is later formed as the sum of num over the sum of den. For Mean, y is a total over
// the exposure: y=6, weight 2 and exposure 3 give {12, 6}, a rate of 2. LogMean leaves exposure
// out of its terms, though a given exposure must still be valid. The first bad row ends the call,
// named through names.
Result<std::vector<RowTerm>> categorical_row_terms(std::span<const float> y,
                                                   std::optional<std::span<const float>> weight,
                                                   std::optional<std::span<const float>> exposure,
                                                   CatTarget target, RowNames names) {
  if (target.tag == CatTarget::Tag::Count) {
    return fail(internal_error("categorical_row_terms called with target-free CatTarget::Count"));
  }
  const std::size_t n = y.size();
  if (exposure && exposure->size() != n) {
    return fail(CoreError::shape_mismatch(
        str_cat("categorical fit: y=", n, ", exposure=", exposure->size())));
  }
  if (weight && weight->size() != n) {
    return fail(CoreError::shape_mismatch(str_cat("categorical fit: y=", n, ", weight=", weight->size())));
  }
  std::vector<RowTerm> terms;
  VOSTREL_CHECK(try_resize(terms, n, "categorical row terms"));
  const double cls = static_cast<double>(target.class_index);
  for (std::size_t r = 0; r < n; ++r) {
    const float yf = y[r];
    const float wf = weight ? (*weight)[r] : 1.0f;
    // A zero weight is accepted; the row then adds nothing to either sum but still belongs to a
    // level.
    if (!std::isfinite(yf) || !std::isfinite(wf) || wf < 0.0f) {
      return fail(CoreError::invalid_input(
          str_cat("invalid categorical row ", names(r), ": y=", yf, ", weight=", wf)));
    }
    float ef = 1.0f;
    if (exposure) {
      ef = (*exposure)[r];
      // NaN is caught by the finite test, and zero is refused because it would give a weighted row
      // an empty denominator.
      if (!std::isfinite(ef) || !(ef > 0.0f)) {
        return fail(CoreError::invalid_input(
            str_cat("categorical exposure[", names(r), "] must be finite and > 0, got ", ef)));
      }
    }
    const double yv = yf, w = wf, e = ef;
    switch (target.tag) {
      case CatTarget::Tag::Mean:
        terms[r] = {w * yv, w * e};
        break;
      case CatTarget::Tag::LogMean:
        if (!(yf > 0.0f)) {
          return fail(CoreError::invalid_input(
              str_cat("cat_target='log_mean' requires y[", names(r), "] > 0, got ", yf)));
        }
        terms[r] = {w * std::log(yv), w};
        break;
      case CatTarget::Tag::ClassFreq:
        // The match is exact: with class_index 2, only a target of 2.0 adds its weight to the
        // numerator, while the denominator grows for the other classes too.
        terms[r] = {yv == cls ? w : 0.0, w * e};
        break;
      case CatTarget::Tag::Count:
        break;
    }
  }
  return terms;
}

// Works in two passes. The first sums the denominator per text and decides which texts are pooled;
// the second walks the rows and numbers the levels as they first occur. Pooling has to be settled
// beforehand because a text's total is known only after its last row.
Result<LevelGrouping> group_levels_interned(std::span<const std::uint32_t> label_ids,
                                            std::span<const std::string_view> texts,
                                            std::span<const RowTerm> terms,
                                            float min_data_per_group) {
  const std::size_t n = label_ids.size();
  if (terms.size() != n) return fail(internal_error("categorical row terms lost a row"));
  const std::size_t n_texts = texts.size();
  // Per text: summed denominator and whether any row carries it.
  std::vector<double> den_sum;
  // Kept apart from den_sum because a text whose rows all have zero weight also sums to 0, yet
  // must get a level. Texts that no row uses must not join the rare members.
  std::vector<std::uint8_t> present;
  VOSTREL_CHECK(try_resize(den_sum, n_texts, "categorical label sums", 0.0));
  VOSTREL_CHECK(try_resize(present, n_texts, "categorical label sums", std::uint8_t{0}));
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint32_t t = label_ids[r];
    if (t >= n_texts) return fail(internal_error("categorical label id escaped"));
    den_sum[t] += terms[r].den;
    present[t] = 1;
  }
  constexpr std::uint32_t kRare = std::numeric_limits<std::uint32_t>::max();
  // Per text: kRare when pooled, else the text itself stands for its level.
  std::vector<std::uint32_t> rare_flag;
  VOSTREL_CHECK(try_resize(rare_flag, n_texts, "categorical label sums", std::uint32_t{0}));
  std::vector<std::string_view> rare_members;
  const bool pooling = min_data_per_group > 0.0f;
  if (pooling) {
    std::vector<std::uint32_t> order;
    for (std::uint32_t t = 0; t < n_texts; ++t) {
      if (!present[t]) continue;
      // A real label with this text could not be told apart from the pooled level. Without pooling
      // no such level is made, so the label is then allowed.
      if (texts[t] == kCatRareLabel) {
        return fail(CoreError::invalid_input(
            "categorical label `__vostrel_rare__` is reserved for rare buckets"));
      }
      order.push_back(t);
    }
    // Sorting by text makes the member list of the rare level independent of row order.
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return texts[a] < texts[b]; });
    const double threshold = min_data_per_group;
    for (std::uint32_t t : order) {
      // The comparison is strict and made per text: at a threshold of 10, a sum of 10 keeps its
      // own level and 9.5 is pooled. A single light text still becomes the rare level, and the
      // pool's own total is not tested.
      if (den_sum[t] < threshold) {
        rare_flag[t] = kRare;
        rare_members.push_back(texts[t]);
      }
    }
  }
  // Level ids by the first row of each level label.
  LevelGrouping out;
  VOSTREL_CHECK(try_resize(out.row_level, n, "categorical level ids"));
  std::vector<std::uint32_t> level_of_text;
  VOSTREL_CHECK(try_resize(level_of_text, n_texts, "categorical level ids", kRare));
  std::uint32_t rare_level = kRare;
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint32_t t = label_ids[r];
    // Pooled texts share one slot, the others have their own. If a and c are pooled and b is not,
    // rows a, b, c get levels 0, 1, 0. The reference matters, since the new id is written through
    // it for later rows to find.
    std::uint32_t& slot = rare_flag[t] == kRare ? rare_level : level_of_text[t];
    if (slot == kRare) {
      if (out.level_labels.size() >= kMaxIds) {
        return fail(CoreError::invalid_input("categorical fit supports at most u32::MAX distinct levels"));
      }
      slot = static_cast<std::uint32_t>(out.level_labels.size());
      if (rare_flag[t] == kRare) {
        out.level_labels.push_back(kCatRareLabel);
        // The rare level takes the full member list at its first row, including texts whose rows
        // come later.
        out.members.push_back(rare_members);
      } else {
        out.level_labels.push_back(texts[t]);
        out.members.push_back({texts[t]});
      }
    }
    out.row_level[r] = slot;
  }
  return out;
}

Result<LevelGrouping> group_levels(std::span<const std::string_view> labels,
                                   std::span<const RowTerm> terms, float min_data_per_group) {
  InternedLabels interned = VOSTREL_TRY(intern_labels(labels));
  return group_levels_interned(interned.ids, interned.texts, terms, min_data_per_group);
}

// Numbering levels is the same operation as interning, so the ids and label order follow the same
// first-appearance rule, and the labels stay borrowed.
Result<LevelIds> assign_level_ids(std::span<const std::string_view> row_level_labels) {
  InternedLabels interned = VOSTREL_TRY(intern_labels(row_level_labels));
  return LevelIds{std::move(interned.ids), std::move(interned.texts)};
}

// Divides the summed numerators by the summed denominators, so heavier rows count for more than in
// a mean of row ratios: {12, 6} and {1, 2} give 13/8 = 1.625.
Result<float> base_statistic(std::span<const RowTerm> terms, CatTarget target) {
  double num = 0.0, den = 0.0;
  for (const RowTerm& t : terms) {
    num += t.num;
    den += t.den;
  }
  // Written as a negated test so that a NaN sum fails too. An empty input also ends here, with a
  // message that depends on the target.
  if (!(den > 0.0)) {
    const char* text = "categorical base rate denominator Σw·e must be > 0";
    switch (target.tag) {
      case CatTarget::Tag::Mean: break;
      case CatTarget::Tag::LogMean: text = "categorical log-mean denominator Σw must be > 0"; break;
      case CatTarget::Tag::Count: text = "categorical count channel denominator Σw must be > 0"; break;
      case CatTarget::Tag::ClassFreq:
        text = "categorical class-frequency denominator Σw·e must be > 0";
        break;
    }
    return fail(CoreError::invalid_input(text));
  }
  const double q = num / den;
  const float base = static_cast<float>(q);
  // Tested after narrowing, since a finite double can still overflow a float.
  if (!std::isfinite(base)) {
    return fail(CoreError::invalid_input(
        str_cat("categorical base target statistic is not representable as f32: ", q)));
  }
  return base;
}

// Blends a level's ratio with base as if m extra units of weight had been seen at base. With
// sum_wy=12, sum_w=6, base=1 and m=2 the result is (12 + 2) / 8 = 1.75. With m=0 it is the plain
// ratio, which is why a level without weight is then refused.
Result<float> shrink_statistic(double sum_wy, double sum_w, float base, Smooth smooth) {
  if (!finite(sum_wy) || !std::isfinite(base) || !finite(sum_w) || sum_w < 0.0) {
    return fail(CoreError::invalid_input(str_cat("invalid categorical shrinkage inputs: sum_wy=", sum_wy,
                                                 ", sum_w=", sum_w, ", base=", base)));
  }
  // Auto carries no strength that could be used here; callers resolve it to a fixed one first.
  if (smooth.tag == Smooth::Tag::Auto) {
    return fail(CoreError::invalid_config("Smooth::Auto requires the full encoder-fit variance estimator"));
  }
  if (!std::isfinite(smooth.m) || smooth.m < 0.0f) {
    return fail(CoreError::invalid_config(str_cat("Smooth::Fixed m must be finite and >= 0, got ", smooth.m)));
  }
  const double m = smooth.m;
  const double d = sum_w + m;
  if (!(d > 0.0)) {
    return fail(CoreError::invalid_input("categorical shrinkage denominator sum_w + m must be > 0"));
  }
  const float out = static_cast<float>((sum_wy + static_cast<double>(base) * m) / d);
  if (!std::isfinite(out)) return fail(CoreError::invalid_input("categorical shrinkage output is not finite"));
  return out;
}

namespace {

// Copies the borrowed views into strings, so that the encoder can outlive the column's labels. A
// level with no member list, or an empty one, stands for its own label.
std::vector<std::string> owned_members(std::span<const std::vector<std::string_view>> members,
                                       std::size_t level, std::string_view label) {
  std::vector<std::string> out;
  if (level < members.size() && !members[level].empty()) {
    out.reserve(members[level].size());
    for (std::string_view m : members[level]) out.emplace_back(m);
  } else {
    out.emplace_back(label);
  }
  return out;
}

struct LevelSums {
  std::vector<double> num;
  std::vector<double> den;
};

// The caller passes its own message in escaped, which tells from where a size mismatch or an id
// outside n_levels came.
Result<LevelSums> sums_by_level(std::span<const std::uint32_t> level_ids, std::size_t n_levels,
                                std::span<const RowTerm> terms, const char* escaped) {
  LevelSums s;
  VOSTREL_CHECK(try_resize(s.num, n_levels, "categorical level sums", 0.0));
  VOSTREL_CHECK(try_resize(s.den, n_levels, "categorical level sums", 0.0));
  if (level_ids.size() != terms.size()) return fail(internal_error(escaped));
  for (std::size_t r = 0; r < terms.size(); ++r) {
    const std::uint32_t l = level_ids[r];
    if (l >= n_levels) return fail(internal_error(escaped));
    s.num[l] += terms[r].num;
    s.den[l] += terms[r].den;
  }
  return s;
}

}  // namespace

// Computes the values used for serving, from all the rows it is given. config.smooth must already
// be fixed, because shrink_statistic refuses Auto; config is also stored in the encoder as passed.
Result<CatEncoder> full_data_encodings(FeatureId raw, TsEncodingId id,
                                       std::span<const std::uint32_t> level_ids,
                                       std::span<const std::string_view> level_labels,
                                       std::span<const RowTerm> terms, float base,
                                       const TsConfig& config,
                                       std::span<const std::vector<std::string_view>> members) {
  const std::size_t n_levels = level_labels.size();
  LevelSums s = VOSTREL_TRY(sums_by_level(level_ids, n_levels, terms, "full-data encoder level id escaped"));
  CatEncoder enc;
  enc.raw = raw;
  enc.id = id;
  enc.base = base;
  enc.config = config;
  VOSTREL_CHECK(try_reserve(enc.levels, n_levels, "categorical levels"));
  for (std::size_t l = 0; l < n_levels; ++l) {
    CatLevel level;
    level.label = std::string(level_labels[l]);
    // A level made up of zero-weight rows has no ratio of its own. It takes base directly, since
    // with m=0 the shrinkage would fail on a zero denominator.
    level.encoding = s.den[l] > 0.0 ? VOSTREL_TRY(shrink_statistic(s.num[l], s.den[l], base, config.smooth))
                                    : base;
    level.weight = static_cast<float>(s.den[l]);
    level.members = owned_members(members, l, level_labels[l]);
    level.bin = 0;
    enc.levels.push_back(std::move(level));
  }
  // Needs the encodings of all levels in place. The bin of 0 set above is only a placeholder, and
  // validate_cat_encoder rejects an encoder that still holds it.
  VOSTREL_CHECK(fisher_rank_bins(enc.levels));
  return enc;
}

namespace {

// Encodes how common a level is and never sees the target. Exposure affects only which levels are
// pooled, through the row terms; the encoding itself is built from weights. The weight's length is
// not tested here, so the caller must have done so.
Result<CatFitResult> fit_count_channel(std::span<const std::uint32_t> label_ids,
                                       std::span<const std::string_view> texts,
                                       const CatFitInput& input, RowNames names) {
  const std::size_t n = label_ids.size();
  if (input.exposure && input.exposure->size() != n) {
    return fail(CoreError::shape_mismatch(
        str_cat("categorical count fit: levels=", n, ", exposure=", input.exposure->size())));
  }
  std::vector<RowTerm> terms;
  VOSTREL_CHECK(try_resize(terms, n, "categorical row terms"));
  for (std::size_t r = 0; r < n; ++r) {
    const float wf = input.weight ? (*input.weight)[r] : 1.0f;
    if (!std::isfinite(wf) || wf < 0.0f) {
      return fail(CoreError::invalid_input(str_cat("invalid categorical count row ", names(r), ": weight=", wf)));
    }
    float ef = 1.0f;
    if (input.exposure) {
      if (r >= input.exposure->size()) return fail(internal_error("validated exposure lost a row"));
      ef = (*input.exposure)[r];
      if (!std::isfinite(ef) || !(ef > 0.0f)) {
        return fail(CoreError::invalid_input(
            str_cat("categorical count exposure[", names(r), "] must be finite and > 0, got ", ef)));
      }
    }
    // There is no target, so the numerator stays 0; the grouping reads only the denominator.
    terms[r] = {0.0, static_cast<double>(wf) * static_cast<double>(ef)};
  }
  LevelGrouping g =
      VOSTREL_TRY(group_levels_interned(label_ids, texts, terms, input.config.min_data_per_group));
  const std::size_t n_levels = g.level_labels.size();
  std::vector<double> level_w;
  VOSTREL_CHECK(try_resize(level_w, n_levels, "categorical level sums", 0.0));
  double total = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    const double w = input.weight ? static_cast<double>((*input.weight)[r]) : 1.0;
    const std::uint32_t l = g.row_level[r];
    if (l >= n_levels) return fail(internal_error("count-channel level id escaped"));
    level_w[l] += w;
    total += w;
  }
  // Also stops an empty column, and protects the division by total below.
  if (!(total > 0.0)) {
    return fail(CoreError::invalid_input("categorical count channel requires positive total weight"));
  }
  const double rows = static_cast<double>(n);
  std::vector<float> enc_of_level;
  VOSTREL_CHECK(try_resize(enc_of_level, n_levels, "categorical level encodings", 0.0f));
  CatEncoder enc;
  enc.raw = input.raw;
  enc.id = input.id;
  enc.base = 0.0f;
  enc.config = input.config;
  VOSTREL_CHECK(try_reserve(enc.levels, n_levels, "categorical levels"));
  for (std::size_t l = 0; l < n_levels; ++l) {
    if (l >= g.level_labels.size()) return fail(internal_error("count-channel id label escaped"));
    // The weight share is scaled to a row count before the logarithm, so multiplying all weights
    // by one factor changes nothing beyond rounding. With 4 rows of weight 1, a level holding 3 of
    // them gets log1p(3/4 * 4) = ln 4, about 1.386.
    const float v = static_cast<float>(std::log1p((level_w[l] / total) * rows));
    if (!std::isfinite(v)) {
      return fail(CoreError::invalid_input(
          str_cat("categorical count channel produced a non-finite value for `", g.level_labels[l], "`")));
    }
    enc_of_level[l] = v;
    CatLevel level;
    level.label = std::string(g.level_labels[l]);
    level.members = owned_members(g.members, l, g.level_labels[l]);
    level.encoding = v;
    level.weight = static_cast<float>(level_w[l]);
    enc.levels.push_back(std::move(level));
  }
  VOSTREL_CHECK(fisher_rank_bins(enc.levels));
  CatFitResult out;
  VOSTREL_CHECK(try_resize(out.train_encodings, n, "categorical training encodings"));
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint32_t l = g.row_level[r];
    if (l >= n_levels) return fail(internal_error("count-channel train encoding id escaped"));
    // Training rows can take the level's serving value as it is, because no row's target went into
    // it. Reading enc_of_level by level id keeps this apart from whatever the ranking did to
    // enc.levels.
    out.train_encodings[r] = enc_of_level[l];
  }
  out.encoder = std::move(enc);
  return out;
}

}  // namespace

// Ties the steps together: checks the sizes, builds terms, groups levels, finds the base and the
// smoothing strength, fits the serving encoder, then fills one training encoding per row.
// label_ids must index into texts, which the grouping verifies. The length of y is checked for a
// count target as well, although its values go unread there.
Result<CatFitResult> fit_cat_encoder_interned(std::span<const std::uint32_t> label_ids,
                                              std::span<const std::string_view> texts,
                                              std::span<const float> y, const CatFitInput& input) {
  VOSTREL_CHECK(validate_ts_config(input.config));
  const std::size_t n = label_ids.size();
  if (n != y.size()) {
    return fail(CoreError::shape_mismatch(str_cat("categorical fit: levels=", n, ", y=", y.size())));
  }
  if (input.weight && input.weight->size() != n) {
    return fail(CoreError::shape_mismatch(
        str_cat("categorical fit: y=", n, ", weight=", input.weight->size())));
  }
  const RowNames names{input.row_numbers};
  if (input.config.target.tag == CatTarget::Tag::Count) {
    return fit_count_channel(label_ids, texts, input, names);
  }
  std::vector<RowTerm> terms =
      VOSTREL_TRY(categorical_row_terms(y, input.weight, input.exposure, input.config.target, names));
  LevelGrouping g =
      VOSTREL_TRY(group_levels_interned(label_ids, texts, terms, input.config.min_data_per_group));
  const std::size_t n_levels = g.level_labels.size();
  const float base = VOSTREL_TRY(base_statistic(terms, input.config.target));
  // With one_hot_max_size 10, columns of 3 to 10 levels are direct: no smoothing and no leakage
  // scheme. Columns of 1, 2 or 11 levels take the normal path. The count is taken after pooling,
  // so the rare level is included.
  const bool direct = n_levels >= 3 && n_levels <= input.config.one_hot_max_size;
  const Smooth m = direct ? Smooth::fixed(0.0f)
                          : VOSTREL_TRY(auto_smooth_strength(g, terms, base, input.config.smooth));
  TsConfig stored = input.config;
  // The encoder records the strength that was really used, 0 in the direct case. The leakage
  // schemes below are still handed the configured smoothing, which may be Auto.
  stored.smooth = m;
  CatFitResult out;
  out.encoder = VOSTREL_TRY(
      full_data_encodings(input.raw, input.id, g.row_level, g.level_labels, terms, base, stored, g.members));
  if (direct) {
    LevelSums s = VOSTREL_TRY(sums_by_level(g.row_level, n_levels, terms, "direct-bypass encoder level id escaped"));
    std::vector<float> value;
    VOSTREL_CHECK(try_resize(value, n_levels, "categorical level encodings", 0.0f));
    for (std::size_t l = 0; l < n_levels; ++l) {
      // Same formula and same zero-weight fallback as in full_data_encodings, so in the direct
      // case a training row and a served row of one level get equal values.
      value[l] = s.den[l] > 0.0 ? VOSTREL_TRY(shrink_statistic(s.num[l], s.den[l], base, Smooth::fixed(0.0f)))
                                : base;
    }
    VOSTREL_CHECK(try_resize(out.train_encodings, n, "categorical training encodings"));
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint32_t l = g.row_level[r];
      if (l >= n_levels) return fail(internal_error("direct-bypass train encoding id escaped"));
      out.train_encodings[r] = value[l];
    }
    return out;
  }
  const std::uint32_t L = static_cast<std::uint32_t>(n_levels);
  const LeakageScheme& scheme = input.config.leakage;
  // Ordered and KFold also depend on input.seed, while LeaveOneOut takes no seed. Each returns the
  // training encodings for the rows in g.row_level.
  switch (scheme.tag) {
    case LeakageScheme::Tag::Ordered:
      out.train_encodings = VOSTREL_TRY(
          ordered_statistics(g.row_level, L, terms, input.config.smooth, input.seed, scheme.n_perms));
      break;
    case LeakageScheme::Tag::KFold:
      out.train_encodings =
          VOSTREL_TRY(kfold_statistics(g.row_level, L, terms, input.config.smooth, input.seed, scheme.k));
      break;
    case LeakageScheme::Tag::LeaveOneOut:
      out.train_encodings = VOSTREL_TRY(loo_statistics(g.row_level, L, terms, input.config.smooth));
      break;
  }
  return out;
}

// The interned views live only for this call; the returned encoder holds its labels and members as
// strings of its own.
Result<CatFitResult> fit_cat_encoder(std::span<const std::string_view> labels, std::span<const float> y,
                                     const CatFitInput& input) {
  InternedLabels interned = VOSTREL_TRY(intern_labels(labels));
  return fit_cat_encoder_interned(interned.ids, interned.texts, y, input);
}

}  // namespace vostrel
