/*
 * Draws, fits and scores the boosters of an outer-bag ensemble. The parallel loop runs one
 * self-contained job per bag: it draws row ids, repairs their training mass, gathers a subset,
 * boosts on it and maps the result back to fit rows. Inside the subset everything is indexed by
 * bag entry, while membership and out-of-bag scores are indexed by fit row, and keeping the two
 * apart is the main thing to watch. Bags share their inputs read-only and meet only in the
 * profiling counter.
 */
#include "engine/boost/ensemble/bag_loop.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "engine/boost/ensemble/bag_draws.hpp"
#include "engine/boost/sample_refine/row_subset.hpp"
#include "parallel/parallel.hpp"
#include "scoring/predict.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

// NaN, zero and negative values give 0; values from 2^64 up saturate, as the cast would be
// undefined there.
std::uint64_t saturating_ceil_u64(double v) {
  if (!(v > 0.0)) return 0;
  const double c = std::ceil(v);
  if (c >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(c);
}

Result<std::vector<std::uint32_t>> gather_u32(std::span<const std::uint32_t> values,
                                              std::span<const std::uint32_t> rows, const char* label) {
  std::vector<std::uint32_t> out;
  VOSTREL_CHECK(try_reserve(out, rows.size(), label));
  for (std::uint32_t r : rows) {
    if (r >= values.size()) return fail(internal_error("train_idx row escaped strata"));
    out.push_back(values[r]);
  }
  return out;
}

}  // namespace

// With a holdout fixed by the caller, only the remaining rows are sampled, and the held-out ones
// are then added to every bag. Without one, all fit rows are sampled.
Result<BagRows> draw_bag_rows(const BagInputs& in, std::uint32_t bag) {
  const FitInputs& fit = *in.inputs;
  const std::uint64_t seed = fit.seed;
  BagRows out;
  if (fit.fixed_holdout.has_value()) {
    const std::span<const std::uint8_t> held = *fit.fixed_holdout;
    std::vector<std::uint32_t> candidates;
    VOSTREL_CHECK(try_reserve(candidates, held.size(), "bag candidate row"));
    for (std::size_t r = 0; r < held.size(); ++r) {
      if (held[r] != 0) continue;
      if (r > 0xFFFFFFFFull) return fail(internal_error("fixed_holdout row index exceeded u32"));
      candidates.push_back(static_cast<std::uint32_t>(r));
    }
    const std::uint64_t n_train = candidates.size();
    // Shrinks the bag target in proportion to the rows left for training: 50 of 100 rows with 81
    // candidates is 40.5, so 41. At least one row is asked for.
    const std::uint64_t target = std::max<std::uint64_t>(
        1, saturating_ceil_u64(static_cast<double>(in.bag_rows) * static_cast<double>(n_train) /
                               static_cast<double>(in.n_rows)));
    std::optional<std::vector<std::uint32_t>> cand_strata;
    // The bootstrap draw takes no strata, so labels are gathered just for the group and subagging
    // draws.
    if (in.strata.has_value() && (fit.bag_groups.has_value() || in.subagging)) {
      cand_strata = VOSTREL_TRY(gather_u32(*in.strata, candidates, "bag strata"));
    }
    std::optional<std::span<const std::uint32_t>> strata_view;
    if (cand_strata.has_value()) strata_view = std::span<const std::uint32_t>(*cand_strata);
    std::vector<std::uint32_t> positions;
    if (fit.bag_groups.has_value()) {
      const std::vector<std::uint32_t> groups = VOSTREL_TRY(gather_u32(*fit.bag_groups, candidates, "bag group"));
      positions = VOSTREL_TRY(group_subagging_partition(seed, bag, groups, strata_view, target));
    } else if (in.subagging) {
      positions = VOSTREL_TRY(subagging_partition(seed, bag, n_train, strata_view, target));
    } else {
      // A bootstrap ignores the target and draws as many entries as there are candidates.
      positions = VOSTREL_TRY(bootstrap_rows(seed, bag, n_train, n_train));
    }
    const std::size_t n_held = held.size() - candidates.size();
    VOSTREL_CHECK(try_reserve(out.rows, positions.size() + n_held, "bag row"));
    // The draws return positions in the candidate list, which have to be translated back to fit
    // row ids.
    for (std::uint32_t p : positions) {
      if (p >= candidates.size()) return fail(internal_error("bag position escaped the candidate rows"));
      out.rows.push_back(candidates[p]);
    }
    const std::size_t drawn = out.rows.size();
    for (std::size_t r = 0; r < held.size(); ++r) {
      if (held[r] != 0) out.rows.push_back(static_cast<std::uint32_t>(r));
    }
    out.mask.emplace();
    VOSTREL_CHECK(try_resize(*out.mask, out.rows.size(), "bag mask", std::uint8_t{0}));
    // Entries before drawn came from the sample and stay 0; the held-out rows appended after them
    // become 1.
    for (std::size_t e = drawn; e < out.rows.size(); ++e) (*out.mask)[e] = 1;
    return out;
  }
  if (fit.bag_groups.has_value()) {
    out.rows = VOSTREL_TRY(group_subagging_partition(seed, bag, *fit.bag_groups, in.strata, in.bag_rows));
  } else if (in.subagging) {
    out.rows = VOSTREL_TRY(subagging_partition(seed, bag, in.n_rows, in.strata, in.bag_rows));
  } else {
    out.rows = VOSTREL_TRY(bootstrap_rows(seed, bag, in.n_rows, in.n_rows));
  }
  // The caller's own holdout has returned above, so this split never competes with it. A subagging
  // fit leaves the mask unset.
  if (!in.subagging && in.config->validation_fraction.has_value()) {
    out.mask = VOSTREL_TRY(
        bag_holdout_mask(out.rows, true, *in.config->validation_fraction, seed, bag, in.strata));
  }
  return out;
}

Result<BagOutput> fit_one_bag(const BagInputs& in, std::uint64_t bag_index) {
  if (bag_index > 0xFFFFFFFFull) return fail(internal_error("OuterBag bag index exceeded u32"));
  const auto bag = static_cast<std::uint32_t>(bag_index);
  const FitInputs& fit = *in.inputs;
  BagRows drawn = VOSTREL_TRY(draw_bag_rows(in, bag));
  // Must precede the gather, since it can append rows and change the mask that the subset and the
  // booster rely on.
  VOSTREL_CHECK(ensure_bag_training_mass(drawn.rows, drawn.mask, fit));
  RowSubset subset = VOSTREL_TRY(gather_row_subset(*in.design, in.y, fit.weight, fit.exposure, drawn.rows));
  FitInputs bag_inputs = fit;
  bag_inputs.weight = std::nullopt;
  bag_inputs.exposure = std::nullopt;
  // These spans borrow from subset and drawn, so both must outlive the boost_rounds call.
  if (subset.weight.has_value()) bag_inputs.weight = std::span<const float>(*subset.weight);
  if (subset.exposure.has_value()) bag_inputs.exposure = std::span<const float>(*subset.exposure);
  bag_inputs.fixed_holdout = std::nullopt;
  // From here the holdout has one byte per bag entry, not per fit row.
  if (drawn.mask.has_value()) bag_inputs.fixed_holdout = std::span<const std::uint8_t>(*drawn.mask);
  // Group ids are indexed by fit row and would no longer line up with the subset.
  bag_inputs.bag_groups = std::nullopt;
  bag_inputs.seed = bag_booster_seed(fit.seed, bag);
  // A copy, because bag_index differs per bag and the base config is shared by all of them.
  BoostConfig bag_config = *in.base;
  bag_config.bag_index = bag;

  BagOutput out;
  out.fitted = VOSTREL_TRY(boost_rounds(bag_config, subset.data, subset.y, bag_inputs, in.cat_encoders));
  out.weight = in.member_weight;
  VOSTREL_CHECK(try_resize(out.membership, static_cast<std::size_t>(in.n_rows), "bag membership", std::uint8_t{0}));
  // Repeats collapse and held-out entries count as members: rows 2, 2, 0 of 4 give 1, 0, 1, 0.
  for (std::uint32_t r : drawn.rows) {
    if (r >= out.membership.size()) return fail(internal_error("bag row escaped the fit rows"));
    out.membership[r] = 1;
  }
  if (in.cell_refit) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::uint32_t> oob_rows;
    VOSTREL_CHECK(try_reserve(oob_rows, out.membership.size(), "out-of-bag row"));
    for (std::size_t r = 0; r < out.membership.size(); ++r) {
      if (out.membership[r] == 0) oob_rows.push_back(static_cast<std::uint32_t>(r));
    }
    BagOob oob;
    VOSTREL_CHECK(try_resize(oob.scores, out.membership.size(), "out-of-bag score", 0.0f));
    // Scores against the full design, as oob_rows holds fit row ids rather than subset entries.
    VOSTREL_CHECK(score_trees_rows(out.fitted.model, *in.design, oob_rows, oob.scores));
    VOSTREL_CHECK(try_reserve(oob.membership, out.membership.size(), "out-of-bag membership"));
    oob.membership = out.membership;
    out.oob = std::move(oob);
    if (in.profiling && in.oob_nanos != nullptr) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
      // Bags may add at the same time; relaxed order is enough because just the sum matters. The
      // clamp keeps a negative duration from wrapping to a huge unsigned value.
      in.oob_nanos->fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, ns.count())),
                              std::memory_order_relaxed);
    }
  }
  return out;
}

Result<std::vector<BagOutput>> outer_bag_loop(const BagInputs& in) {
  // Turns an allocation exception that reaches this point into an error result, as the checked
  // reserves inside a bag do.
  try {
    return parallel::collect(in.n_bags, [&](std::size_t bag) { return fit_one_bag(in, bag); });
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed("bag output"));
  }
}

}  // namespace vostrel
