/*
 * Decides which rows train and which are held out for early stopping. A caller's mask goes
 * straight to split_by_mask; otherwise holdout_partition draws a mask by sorting rows on a seeded
 * key, and the same splitter turns it into two ascending row lists. check_training_partition runs
 * afterwards, once weights are known, and may drop the held-out set or fold it back into training.
 * No random generator state is carried between rows, so a draw repeats exactly for the same
 * inputs.
 */
#include "engine/boost/round/holdout.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/boost/numeric.hpp"
#include "util/alloc.hpp"
#include "util/rng.hpp"

namespace vostrel {

// The key depends on nothing but the row id and the seed, so a row has the same key with or
// without strata, and the order in which rows are visited does not matter.
std::uint64_t holdout_row_key(std::uint64_t row, std::uint64_t seed) {
  return rng::mix((row * 0x94D049BB133111EBull) ^ seed ^ 0xBA1A82D6040C1381ull);
}

std::uint64_t holdout_count(std::uint64_t o, float fraction) {
  const std::uint64_t c = saturating_u64(std::ceil(static_cast<double>(o) * static_cast<double>(fraction)));
  if (c == 0) return 1;
  return std::min(c, o - 1);
}

namespace {

// Marks the first `count` rows of `rows` in (key, row) order. The pair order is
// total, so partial selection gives the same set as a full sort.
void mark_first_by_key(std::vector<std::pair<std::uint64_t, std::uint32_t>>& keyed, std::uint64_t count,
                       std::vector<std::uint8_t>& mask) {
  // After this the first count entries are the smallest keys in no particular order, which is
  // enough for setting mask bytes.
  if (count < keyed.size()) {
    std::nth_element(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(count), keyed.end());
  }
  const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(count, keyed.size()));
  for (std::size_t i = 0; i < m; ++i) mask[keyed[i].second] = 1;
}

}  // namespace

// With strata, every label is drawn from separately and rounds up separately. Three labels of 5
// rows at 0.25 hold out ceil(1.25) = 2 rows each, 6 in all, while an unstratified draw from the
// same 15 rows holds out ceil(3.75) = 4.
Result<std::optional<std::vector<std::uint8_t>>> holdout_partition(
    std::uint32_t n_rows, bool has_fraction, float fraction, std::uint64_t seed,
    std::optional<std::span<const std::uint32_t>> strata) {
  if (!has_fraction) return std::optional<std::vector<std::uint8_t>>{};
  if (n_rows < 2) return fail(CoreError::invalid_config("validation_fraction requires at least two rows"));
  const std::size_t n = n_rows;
  if (strata.has_value() && strata->size() != n) {
    return fail(CoreError::shape_mismatch(str_cat("holdout strata len ", strata->size(), " != n_rows ", n)));
  }
  std::vector<std::uint8_t> mask;
  VOSTREL_CHECK(try_resize(mask, n, "holdout mask", std::uint8_t{0}));
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
  VOSTREL_CHECK(try_reserve(keyed, n, "holdout key"));
  if (!strata.has_value()) {
    for (std::uint32_t r = 0; r < n_rows; ++r) keyed.emplace_back(holdout_row_key(r, seed), r);
    mark_first_by_key(keyed, holdout_count(n, fraction), mask);
    return std::optional<std::vector<std::uint8_t>>(std::move(mask));
  }
  // Rows grouped by label, ascending within a label: a stable sort of row ids by label.
  std::vector<std::uint32_t> by_label;
  VOSTREL_CHECK(try_resize(by_label, n, "holdout strata", 0u));
  for (std::uint32_t r = 0; r < n_rows; ++r) by_label[r] = r;
  const auto labels = *strata;
  std::stable_sort(by_label.begin(), by_label.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return labels[a] < labels[b]; });
  std::size_t lo = 0;
  while (lo < n) {
    std::size_t hi = lo + 1;
    while (hi < n && labels[by_label[hi]] == labels[by_label[lo]]) ++hi;
    const std::size_t o = hi - lo;
    // A label with a single row stays in training. If no label has two rows, the mask stays all
    // zero.
    if (o >= 2) {
      // Clearing keeps the capacity reserved for n keys, so no stratum allocates again.
      keyed.clear();
      for (std::size_t i = lo; i < hi; ++i) keyed.emplace_back(holdout_row_key(by_label[i], seed), by_label[i]);
      mark_first_by_key(keyed, holdout_count(o, fraction), mask);
    }
    lo = hi;
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(mask));
}

namespace {

// Counting the marked rows first lets both lists be reserved at their exact size before any push.
Result<HoldoutSplit> split_by_mask(std::span<const std::uint8_t> mask, bool absent_when_empty) {
  std::size_t marked = 0;
  for (std::uint8_t b : mask) marked += b != 0;
  HoldoutSplit out;
  VOSTREL_CHECK(try_reserve(out.train, mask.size() - marked, "training rows"));
  std::vector<std::uint64_t> es;
  VOSTREL_CHECK(try_reserve(es, marked, "early-stopping rows"));
  for (std::size_t r = 0; r < mask.size(); ++r) {
    if (mask[r] != 0) {
      es.push_back(r);
    } else {
      out.train.push_back(static_cast<std::uint32_t>(r));
    }
  }
  // Absent and empty differ for the caller: an absent list switches early stopping off, while an
  // empty one from a drawn mask is left for check_training_partition to drop.
  if (!(absent_when_empty && es.empty())) out.early_stop = std::move(es);
  return out;
}

}  // namespace

Result<HoldoutSplit> fixed_holdout_split(std::uint32_t n_rows, std::span<const std::uint8_t> mask) {
  if (mask.size() != n_rows) {
    return fail(CoreError::shape_mismatch(str_cat("fixed_holdout len ", mask.size(), " != n_rows ", n_rows)));
  }
  return split_by_mask(mask, true);
}

Result<HoldoutSplit> validation_split(std::uint32_t n_rows, bool has_fraction, float fraction,
                                      std::uint64_t seed,
                                      std::optional<std::span<const std::uint32_t>> strata) {
  auto mask = VOSTREL_TRY(holdout_partition(n_rows, has_fraction, fraction, seed, strata));
  if (!mask.has_value()) {
    HoldoutSplit out;
    VOSTREL_CHECK(try_resize(out.train, n_rows, "training rows", 0u));
    for (std::uint32_t r = 0; r < n_rows; ++r) out.train[r] = r;
    return out;
  }
  if (mask->size() != n_rows) return fail(internal_error("holdout row escaped final mask"));
  return split_by_mask(*mask, false);
}

Result<void> check_training_partition(HoldoutSplit& split, std::span<const float> weight, bool strict) {
  // A row beyond the weights, or one whose weight is NaN, counts as carrying none.
  auto carries = [&](std::uint64_t r) { return r < weight.size() && weight[r] > 0.0f; };
  const bool train_has_weight = std::any_of(split.train.begin(), split.train.end(), carries);
  if (train_has_weight) {
    // none_of is true for an empty list, so an empty early-stopping set is dropped here as well.
    if (split.early_stop.has_value() &&
        std::none_of(split.early_stop->begin(), split.early_stop->end(), carries)) {
      split.early_stop.reset();
    }
    return {};
  }
  if (strict) return fail(CoreError::invalid_input("training partition has no positive sample weight"));
  if (split.early_stop.has_value()) {
    // The splitter puts each row in exactly one list, so appending creates no duplicates, and the
    // sort restores the ascending order of train.
    VOSTREL_CHECK(try_reserve(split.train, split.train.size() + split.early_stop->size(), "training rows"));
    for (std::uint64_t r : *split.early_stop) {
      // Early-stopping ids are 64-bit and training ids 32-bit, so the range is checked before
      // narrowing.
      if (r > 0xFFFFFFFFull) return fail(internal_error("validation row exceeds u32"));
      split.train.push_back(static_cast<std::uint32_t>(r));
    }
    std::sort(split.train.begin(), split.train.end());
    split.early_stop.reset();
  }
  return {};
}

}  // namespace vostrel
