/*
 * Picks the rows of an outer bag, splits off its early-stopping entries and makes sure some weight
 * is left to train on. Group draws reduce to subagging over group numbers, and stratified draws
 * run through the same entry point, so the subagging variants share one shuffle. Bootstrap instead
 * hashes the draw index and needs no generator. No state is kept between calls; seeds and
 * generators are rebuilt from the arguments. The mask runs parallel to the row list, copies
 * included, so the training-mass repair, which edits both, belongs after the mask is drawn.
 */
#include "engine/boost/ensemble/bag_draws.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

#include "engine/boost/round/holdout.hpp"
#include "engine/mod/bag_rng.hpp"
#include "util/alloc.hpp"
#include "util/rng.hpp"

namespace vostrel {
namespace {

constexpr std::uint64_t kU32Count = std::uint64_t{1} << 32;

// A non-negative double to u64, saturating; NaN gives 0.
std::uint64_t saturating_u64(double v) {
  // Written as a negated comparison so that NaN, which compares false, leaves here too.
  if (!(v > 0.0)) return 0;
  // The literal is 2^64; casting a double at or above it to u64 would be undefined behaviour.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// The first `steps` entries of items become a uniform draw without
// replacement: entry k swaps with k + next mod (size - k).
void partial_shuffle(std::vector<std::uint32_t>& items, std::uint64_t steps, rng::Pcg64& g) {
  // Steps beyond the size are ignored, and k < n keeps the modulus n - k at 1 or more. Slot j lies
  // in k..n-1, so entries already drawn are never moved again.
  const std::uint64_t n = items.size();
  for (std::uint64_t k = 0; k < steps && k < n; ++k) {
    const std::uint64_t j = k + g.next_u64() % (n - k);
    std::swap(items[k], items[j]);
  }
}

Result<std::vector<std::uint32_t>> stratified_subagging(std::uint64_t seed, std::uint32_t bag, std::uint64_t n,
                                                        std::span<const std::uint32_t> strata, std::uint64_t m) {
  if (strata.size() != n) {
    return fail(
        CoreError::shape_mismatch(str_cat("stratified subagging strata len ", strata.size(), " != n_rows ", n)));
  }
  const std::uint64_t m_eff = std::min(n, m);
  // An ordered map, so that the strata list below, and with it the tie order, follows ascending
  // labels instead of a hash order.
  std::map<std::uint32_t, std::vector<std::uint32_t>> by_label;
  try {
    for (std::uint64_t p = 0; p < n; ++p) {
      if (p >= kU32Count) {
        return fail(CoreError::invalid_input("stratified subagging supports at most u32::MAX rows"));
      }
      by_label[strata[p]].push_back(static_cast<std::uint32_t>(p));
    }
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed("stratified subagging strata"));
  }
  struct Stratum {
    std::uint32_t label;
    const std::vector<std::uint32_t>* positions;
    std::uint64_t quota;
    double remainder;
  };
  std::vector<Stratum> strata_list;
  VOSTREL_CHECK(try_reserve(strata_list, by_label.size(), "stratified subagging strata"));
  std::uint64_t total = 0;
  for (const auto& [label, positions] : by_label) total += positions.size();
  // With no rows the map is empty and the loop below never runs, so its division by total is not
  // reached with 0.
  const std::uint64_t target = std::min(total, m_eff);
  std::uint64_t base_sum = 0;
  for (const auto& [label, positions] : by_label) {
    const std::uint64_t s = positions.size();
    const double exact = static_cast<double>(s) * static_cast<double>(target) / static_cast<double>(total);
    // The cap at s guards against rounding in the double product, as a quota may not exceed the
    // rows its label has.
    const std::uint64_t base = std::min(saturating_u64(std::floor(exact)), s);
    strata_list.push_back({label, &positions, base, exact - static_cast<double>(base)});
    base_sum += base;
  }
  std::uint64_t leftover = target > base_sum ? target - base_sum : 0;
  std::vector<std::size_t> order;
  VOSTREL_CHECK(try_resize(order, strata_list.size(), "stratified subagging strata", std::size_t{0}));
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The stable sort lets equal remainders keep ascending label order, which makes the choice of
  // who gets a leftover row deterministic.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return strata_list[a].remainder > strata_list[b].remainder;
  });
  // Hands out one row per label and pass, skipping labels that are already full. A pass that
  // changes nothing ends the loop, so it cannot spin when no label has room.
  while (leftover > 0) {
    bool changed = false;
    for (std::size_t i : order) {
      if (leftover == 0) break;
      Stratum& st = strata_list[i];
      if (st.quota < st.positions->size()) {
        ++st.quota;
        --leftover;
        changed = true;
      }
    }
    if (!changed) break;
  }
  std::vector<std::uint32_t> out;
  VOSTREL_CHECK(try_reserve(out, m_eff, "stratified subagging row"));
  std::vector<std::uint32_t> work;
  for (const Stratum& st : strata_list) {
    VOSTREL_CHECK(try_reserve(work, st.positions->size(), "stratified subagging row"));
    // Shuffles a copy, because the stratum only points at the list held by the map; the buffer is
    // reused from label to label.
    work.assign(st.positions->begin(), st.positions->end());
    // A separate generator per label, so the number of draws one label takes does not shift the
    // draws of the next.
    rng::Pcg64 g = seed_bag_rng(seed, bag, 4, st.label);
    partial_shuffle(work, st.quota, g);
    const std::uint64_t take = std::min<std::uint64_t>(st.quota, work.size());
    try {
      out.insert(out.end(), work.begin(), work.begin() + static_cast<std::ptrdiff_t>(take));
    } catch (const std::bad_alloc&) {
      return fail(allocation_failed("stratified subagging row"));
    }
  }
  // Rows were collected label by label; sorting restores ascending positions.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// For bag 0 the product is 0, so the key alone sets the mixed value apart from the plain seed.
std::uint64_t bag_stream_seed(std::uint64_t seed, std::uint32_t bag) {
  return rng::mix(seed ^ kBagDrawKey ^ (std::uint64_t{bag} * rng::kPhi));
}

// Xor does not depend on operand order, so this equals bag_stream_seed for the same seed and bag.
std::uint64_t bag_booster_seed(std::uint64_t seed, std::uint32_t bag) {
  return rng::mix((std::uint64_t{bag} * rng::kPhi) ^ seed ^ kBagDrawKey);
}

// Draw i is a hash of its own index, so a larger count extends the sequence without changing its
// earlier entries. An empty range yields no draws whatever the count, which also keeps the modulus
// below from being 0.
Result<std::vector<std::uint32_t>> bootstrap_rows(std::uint64_t seed, std::uint32_t bag, std::uint64_t n,
                                                  std::uint64_t count) {
  std::vector<std::uint32_t> out;
  if (n == 0) return out;
  // Checked before the cast to size_t, which could otherwise truncate the count on a platform with
  // a narrower size_t.
  if (count > out.max_size()) return fail(allocation_failed("bootstrap row"));
  VOSTREL_CHECK(try_reserve(out, static_cast<std::size_t>(count), "bootstrap row"));
  const std::uint64_t base = seed ^ kBagDrawKey ^ (std::uint64_t{bag} * rng::kPhi);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i >= kU32Count) return fail(CoreError::invalid_input("bootstrap supports at most u32::MAX sampled rows"));
    const std::uint64_t p = rng::mix(base ^ (i * rng::kC2)) % n;
    if (p >= kU32Count) return fail(internal_error("bootstrap row exceeded u32"));
    out.push_back(static_cast<std::uint32_t>(p));
  }
  return out;
}

// The plain draw starts from the identity order, shuffles just the first m_eff slots and keeps
// those. Strata, when given, must have one label per position; the stratified path checks that.
Result<std::vector<std::uint32_t>> subagging_partition(std::uint64_t seed, std::uint32_t bag, std::uint64_t n,
                                                       std::optional<std::span<const std::uint32_t>> strata,
                                                       std::uint64_t m) {
  if (strata.has_value()) return stratified_subagging(seed, bag, n, *strata, m);
  if (n >= kU32Count) return fail(CoreError::invalid_input("subagging supports at most u32::MAX rows"));
  std::vector<std::uint32_t> idx;
  VOSTREL_CHECK(try_resize(idx, static_cast<std::size_t>(n), "subagging index", 0u));
  for (std::uint64_t i = 0; i < n; ++i) idx[i] = static_cast<std::uint32_t>(i);
  const std::uint64_t m_eff = std::min(n, m);
  if (m_eff > 0) {
    rng::Pcg64 g = rng::Pcg64::from_seed(bag_stream_seed(seed, bag));
    partial_shuffle(idx, m_eff, g);
  }
  // The first m_eff slots hold the sample and the rest is undrawn. Sorting drops the shuffle
  // order, so callers must not read the result as a draw sequence.
  idx.resize(static_cast<std::size_t>(m_eff));
  std::sort(idx.begin(), idx.end());
  return idx;
}

// Numbers the groups, converts the row target to a group count, draws group numbers and expands
// them back to positions. As groups differ in size, the number of rows returned can be above or
// below m.
Result<std::vector<std::uint32_t>> group_subagging_partition(std::uint64_t seed, std::uint32_t bag,
                                                             std::span<const std::uint32_t> groups,
                                                             std::optional<std::span<const std::uint32_t>> strata,
                                                             std::uint64_t m) {
  const std::uint64_t n = groups.size();
  std::vector<std::uint32_t> out;
  if (n == 0) return out;
  if (strata.has_value() && strata->size() != n) {
    return fail(CoreError::shape_mismatch(str_cat("bag strata len ", strata->size(), " != groups len ", n)));
  }
  std::vector<std::vector<std::uint32_t>> members;
  try {
    // Looked up only, never iterated: group numbers follow first appearance.
    std::unordered_map<std::uint32_t, std::uint32_t> number;
    for (std::uint64_t p = 0; p < n; ++p) {
      if (p >= kU32Count) return fail(CoreError::invalid_input("group subagging supports at most u32::MAX rows"));
      // The size is read before the new list is added, so a fresh group's number is the index its
      // list is about to get. Groups 7, 3, 7 give numbers 0, 1, 0 and member lists {0, 2} and {1}.
      auto [it, fresh] = number.try_emplace(groups[p], static_cast<std::uint32_t>(members.size()));
      if (fresh) members.emplace_back();
      members[it->second].push_back(static_cast<std::uint32_t>(p));
    }
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed("group subagging"));
  }
  const std::uint64_t g_count = members.size();
  std::optional<std::vector<std::uint32_t>> group_labels;
  // The draw works on whole groups and needs one label for each, so a group takes the label most
  // of its positions carry: 5, 2, 5 gives 5. A group exists only once a position has created it,
  // so labels[0] below is valid.
  if (strata.has_value()) {
    group_labels.emplace();
    VOSTREL_CHECK(try_reserve(*group_labels, members.size(), "group subagging label"));
    std::vector<std::uint32_t> labels;
    for (const auto& ps : members) {
      VOSTREL_CHECK(try_reserve(labels, ps.size(), "group subagging label"));
      labels.clear();
      for (std::uint32_t p : ps) labels.push_back((*strata)[p]);
      std::sort(labels.begin(), labels.end());
      // Runs in ascending label order; a strictly longer run wins, so ties
      // keep the smaller label.
      std::uint32_t best = labels[0];
      std::size_t best_len = 0;
      for (std::size_t lo = 0; lo < labels.size();) {
        std::size_t hi = lo + 1;
        while (hi < labels.size() && labels[hi] == labels[lo]) ++hi;
        if (hi - lo > best_len) {
          best_len = hi - lo;
          best = labels[lo];
        }
        lo = hi;
      }
      group_labels->push_back(best);
    }
  }
  // Scales the row target by groups per row: m = 30 with 100 rows in 8 groups gives 2.4, so 2
  // groups are drawn.
  std::uint64_t mg = saturating_u64(
      std::round(static_cast<double>(m) * static_cast<double>(g_count) / static_cast<double>(n)));
  // At least one group is drawn even when the share rounds to 0, since the bag would otherwise be
  // empty.
  mg = mg == 0 ? 1 : std::min(mg, g_count);
  std::optional<std::span<const std::uint32_t>> label_view;
  // The view borrows from group_labels, which therefore has to stay alive and unchanged through
  // the draw.
  if (group_labels.has_value()) label_view = std::span<const std::uint32_t>(*group_labels);
  const std::vector<std::uint32_t> drawn = VOSTREL_TRY(subagging_partition(seed, bag, g_count, label_view, mg));
  std::size_t total = 0;
  // The drawn values are group numbers, not rows; they index members.
  for (std::uint32_t g : drawn) total += members[g].size();
  VOSTREL_CHECK(try_reserve(out, total, "group subagging row"));
  for (std::uint32_t g : drawn) out.insert(out.end(), members[g].begin(), members[g].end());
  // Members of different groups can interleave, so the joined lists need sorting. There are no
  // duplicates, because a position belongs to one group and a group is drawn at most once.
  std::sort(out.begin(), out.end());
  return out;
}

// Output entry i is the label of positions[i], so the result lines up with the position list and
// not with the full label array.
Result<std::vector<std::uint32_t>> gather_strata(std::span<const std::uint32_t> labels,
                                                 std::span<const std::uint32_t> positions) {
  std::vector<std::uint32_t> out;
  VOSTREL_CHECK(try_reserve(out, positions.size(), "strata gather"));
  for (std::uint32_t p : positions) {
    if (p >= labels.size()) return fail(internal_error("train_idx row escaped strata"));
    out.push_back(labels[p]);
  }
  return out;
}

// Splits the distinct rows first and then copies the side to every entry, so a row drawn twice
// cannot both train and be held out. Rows 4, 1, 4 have the distinct list {1, 4}; if the split
// marks it {0, 1}, the mask is 1, 0, 1.
Result<std::optional<std::vector<std::uint8_t>>> bag_holdout_mask(
    std::span<const std::uint32_t> rows, bool enabled, float fraction, std::uint64_t seed, std::uint32_t bag,
    std::optional<std::span<const std::uint32_t>> strata) {
  using Mask = std::optional<std::vector<std::uint8_t>>;
  if (!enabled) return Mask{};
  std::vector<std::uint32_t> distinct;
  VOSTREL_CHECK(try_reserve(distinct, rows.size(), "bag holdout row"));
  distinct.assign(rows.begin(), rows.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // A single distinct row cannot fill both sides of a split.
  if (distinct.size() <= 1) return Mask{};
  if (distinct.size() > 0xFFFFFFFFull) return fail(internal_error("bag holdout row count exceeded u32"));
  std::optional<std::vector<std::uint32_t>> labels;
  // Strata are indexed by row id, whereas the split below sees positions in distinct, so the
  // labels are regathered in that order.
  if (strata.has_value()) labels = VOSTREL_TRY(gather_strata(*strata, distinct));
  std::optional<std::span<const std::uint32_t>> label_view;
  if (labels.has_value()) label_view = std::span<const std::uint32_t>(*labels);
  Mask drawn = VOSTREL_TRY(holdout_partition(static_cast<std::uint32_t>(distinct.size()), true, fraction,
                                              bag_stream_seed(seed, bag), label_view));
  if (!drawn.has_value()) return Mask{};
  std::vector<std::uint8_t> out;
  VOSTREL_CHECK(try_resize(out, rows.size(), "bag holdout mask", std::uint8_t{0}));
  for (std::size_t e = 0; e < rows.size(); ++e) {
    // Every entry is present in the sorted distinct list, which was built from the same rows, so
    // the search lands on its exact index.
    const auto at = std::lower_bound(distinct.begin(), distinct.end(), rows[e]) - distinct.begin();
    const auto d = static_cast<std::size_t>(at);
    out[e] = d < drawn->size() ? (*drawn)[d] : std::uint8_t{0};
  }
  return Mask(std::move(out));
}

// Leaves the bag untouched if the fit has no weights or a training entry already has positive
// weight. Otherwise it picks the lowest eligible row id, turns held-out entries of that row and
// its mates into training entries, and appends those not in the bag.
Result<void> ensure_bag_training_mass(std::vector<std::uint32_t>& rows, std::optional<std::vector<std::uint8_t>>& mask,
                                      const FitInputs& inputs) {
  if (!inputs.weight.has_value()) return {};
  const std::span<const float> w = *inputs.weight;
  for (std::size_t e = 0; e < rows.size(); ++e) {
    // A zero byte means training, and entries past the end of the mask count as training too.
    const bool training = !mask.has_value() || e >= mask->size() || (*mask)[e] == 0;
    if (training && rows[e] < w.size() && w[rows[e]] > 0.0f) return {};
  }
  auto caller_holds_out = [&](std::size_t k) {
    return inputs.fixed_holdout.has_value() && k < inputs.fixed_holdout->size() && (*inputs.fixed_holdout)[k] != 0;
  };
  // The size serves as the "none found" value tested after the search.
  std::size_t first = w.size();
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] > 0.0f && !caller_holds_out(i)) {
      first = i;
      break;
    }
  }
  if (first == w.size()) return fail(CoreError::invalid_input("bag has no eligible positive training mass"));
  // Without groups covering this row, it is its own only mate.
  const bool grouped = inputs.bag_groups.has_value() && first < inputs.bag_groups->size();
  auto is_mate = [&](std::size_t k) {
    if (k == first) return true;
    return grouped && k < inputs.bag_groups->size() && (*inputs.bag_groups)[k] == (*inputs.bag_groups)[first];
  };
  // Mates the caller holds out stay early-stopping entries: they sit in every
  // bag as held-out rows and must never train.
  if (mask.has_value()) {
    const std::size_t both = std::min(rows.size(), mask->size());
    for (std::size_t e = 0; e < both; ++e) {
      if (is_mate(rows[e]) && !caller_holds_out(rows[e])) (*mask)[e] = 0;
    }
  }
  // Flags rows already in the bag, so that no mate is added a second time; those present were
  // dealt with through the mask above.
  std::vector<std::uint8_t> listed;
  VOSTREL_CHECK(try_resize(listed, w.size(), "bag training mass", std::uint8_t{0}));
  for (std::uint32_t r : rows) {
    if (r < listed.size()) listed[r] = 1;
  }
  for (std::size_t k = 0; k < w.size(); ++k) {
    if (!is_mate(k) || listed[k] != 0 || caller_holds_out(k)) continue;
    if (k > 0xFFFFFFFFull) return fail(internal_error("bag row index exceeded u32"));
    try {
      rows.push_back(static_cast<std::uint32_t>(k));
      // Rows and mask grow together to keep one byte per entry, with 0 marking the new entry as
      // training.
      if (mask.has_value()) mask->push_back(0);
    } catch (const std::bad_alloc&) {
      return fail(allocation_failed("bag training mass"));
    }
    listed[k] = 1;
  }
  return {};
}

// Half of 5 rows is 2.5 and gives 3; a tenth of 3 rows rounds to 0 and is raised to 1. NaN or a
// negative fraction fails the v > 0.0 test and also ends at 1.
std::uint64_t bag_row_target(float bag_subsample, std::uint64_t n_rows) {
  const double v = std::round(static_cast<double>(bag_subsample) * static_cast<double>(n_rows));
  std::uint64_t rows = 0;
  if (v > 0.0) rows = v >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                  : static_cast<std::uint64_t>(v);
  rows = std::min(rows, n_rows);
  return rows == 0 ? 1 : rows;
}

}  // namespace vostrel
