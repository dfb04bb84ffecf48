/*
 * Refuses a fit whose settings, binned design or row-aligned inputs don't fit together, and turns
 * exposure and monotone constraints into arrays indexed by row or axis. validate_fit_inputs chains
 * the option, interaction and design checks, and only then compares the other inputs with the
 * design's row count. It checks the length of the exposure but not its values, which
 * check_exposure_entries reads when the offsets are made or the row values are checked. Faults
 * come back as a failed Result, and the caller's inputs are never changed.
 */
#include "engine/boost/fit_checks.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "config/validate.hpp"
#include "loss/target_range.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel {

namespace {
// Rows per task of the per-row exposure passes.
constexpr std::size_t kExposureChunkRows = 8192;
}  // namespace

// The two range checks come before the tests that build on them: the leaf shift below never sees a
// depth above 8, and the group sizes are compared with an order already known to lie in 1..8.
Result<void> validate_interaction_config(const BoostConfig& config, const FitInputs& inputs) {
  const InteractionConfig& ic = inputs.interaction;
  const EnsembleMode& ens = config.pipeline.ensemble;
  if (!inputs.monotone.empty() && ens.tag == EnsembleMode::Tag::OuterBag && ens.outer_bag.cell_refit.has_value()) {
    return fail(CoreError::invalid_config("cell_refit is incompatible with monotone constraints"));
  }
  if (ic.max_order < 1 || ic.max_order > 8) {
    return fail(CoreError::invalid_config(str_cat("interaction.max_order must be in 1..=", 8, ", got ", ic.max_order)));
  }
  if (ic.max_depth < 3 || ic.max_depth > 8) {
    return fail(
        CoreError::invalid_config(str_cat("interaction.max_depth must be in ", 3, "..=", 8, ", got ", ic.max_depth)));
  }
  // Both values are in range by now, so this catches pairs that are valid alone but not together,
  // such as order 5 at depth 4.
  if (ic.max_order > ic.max_depth) {
    return fail(CoreError::invalid_config(
        str_cat("interaction.max_order ", ic.max_order, " exceeds interaction.max_depth ", ic.max_depth,
                ": an oblivious tree needs one level per distinct raw feature, so order ", ic.max_order,
                " is unreachable at depth ", ic.max_depth)));
  }
  // Depth 3 has 1 << 3 = 8 leaves, which is the stride the refit assumes. Depth 4 has 16 leaves
  // and is reported as 16 / 8 = 2x growth, depth 8 has 256 and 32x.
  if (ic.max_depth >= 4 && config.pipeline.refit.has_value()) {
    const unsigned d = ic.max_depth;
    const unsigned leaves = 1u << d;
    return fail(CoreError::invalid_config(str_cat(
        "ridge_refit_l2 is not supported with max_depth ", d, " > ", 3,
        ": the fully-corrective refit assumes a fixed ", 8, "-leaf-column stride per tree (the design would grow ",
        leaves / 8, "x and be rank-deficient, since a depth-", d, " tree on k distinct raws realizes only prod(k_i) of its ",
        leaves, " leaves). Set ridge_refit_l2=None or max_depth=", 3, ".")));
  }
  // Leaving the groups unset is valid, but setting an empty list is not. A group is held to the
  // configured max_order and not to the general limit of 8, so three features in a group fail when
  // max_order is 2.
  if (ic.groups.has_value()) {
    if (ic.groups->empty()) return fail(CoreError::invalid_config("interaction groups must be non-empty when set"));
    for (const FeatureSet& g : *ic.groups) {
      if (g.size() == 0 || g.size() > ic.max_order) {
        return fail(CoreError::invalid_config(
            str_cat("interaction group order must be in 1..=", ic.max_order, ", got ", g.size())));
      }
    }
  }
  // The finite test is needed beside the sign test, because NaN < 0 is false and positive infinity
  // is not negative either.
  if (!std::isfinite(ic.table_budget_beta) || ic.table_budget_beta < 0.0f) {
    return fail(CoreError::invalid_config(
        str_cat("interaction.table_budget_beta must be finite and >= 0, got ", ic.table_budget_beta)));
  }
  if (ic.table_budget_cells == 0) return fail(CoreError::invalid_config("interaction.table_budget_cells must be > 0"));
  return validate_credibility_floor(inputs.credibility);
}

// The grid and provenance counts must match the column count before the loop, which uses one index
// for columns and grids. A matrix with no rows can pass here; validate_fit_inputs refuses it
// afterwards.
Result<void> validate_binned_matrix(const BinnedMatrix& design) {
  const std::size_t n_cols = design.columns.size();
  if (design.grids.size() != n_cols) {
    return fail(CoreError::shape_mismatch(
        str_cat("BinnedMatrix grids len ", design.grids.size(), " != data len ", n_cols)));
  }
  if (design.provenance.size() != n_cols) {
    return fail(CoreError::shape_mismatch(
        str_cat("BinnedMatrix provenance len ", design.provenance.size(), " != data len ", n_cols)));
  }
  // The scans for the largest code are the check's cost: every column's on
  // the pool first, then the checks in column order, so the first fault wins.
  std::vector<std::uint8_t> max_codes;
  // Each task writes only its own slot, so the pool needs no lock. The scan runs over a column's
  // actual length, so it stays in bounds even for a column whose length the loop below refuses,
  // and an empty column keeps a maximum of 0.
  VOSTREL_CHECK(try_resize(max_codes, n_cols, "binned matrix check", std::uint8_t{0}));
  parallel::for_each_index(n_cols, [&](std::size_t i) {
    std::uint8_t m = 0;
    for (std::uint8_t c : design.columns[i]) m = c > m ? c : m;
    max_codes[i] = m;
  });
  for (std::size_t i = 0; i < n_cols; ++i) {
    const std::vector<std::uint8_t>& col = design.columns[i];
    if (col.size() != design.n_rows) {
      return fail(CoreError::shape_mismatch(
          str_cat("BinnedMatrix column ", i, " len ", col.size(), " != n_rows ", design.n_rows)));
    }
    if (i >= design.grids.size()) return fail(internal_error("grid disappeared during BinnedMatrix validation"));
    const BorderGrid& g = design.grids[i];
    if (g.missing_bin != 0) {
      return fail(CoreError::invalid_input(
          str_cat("BinnedMatrix grid ", i, " missing_bin must be 0, got ", g.missing_bin)));
    }
    // With at most 255 bins the highest code that can pass the check below is 254.
    if (g.n_bins == 0 || g.n_bins > 255) {
      return fail(CoreError::invalid_input(
          str_cat("BinnedMatrix grid ", i, " n_bins must be in 1..=255, got ", g.n_bins)));
    }
    const std::size_t nb = g.borders.size();
    if (g.n_bins == 1 && nb != 0) {
      return fail(CoreError::invalid_input(str_cat("BinnedMatrix grid ", i, " has n_bins=1 but ", nb, " borders")));
    }
    // Bin 0 is kept for missing values and nb borders cut the rest into nb + 1 bins. Three borders
    // therefore need 1 + 4 = 5 bins, and a two-bin grid has no border at all.
    if (g.n_bins >= 2 && g.n_bins != nb + 2) {
      return fail(CoreError::invalid_input(
          str_cat("BinnedMatrix grid ", i, " n_bins ", g.n_bins, " != borders.len()+2 (", nb + 2, ")")));
    }
    for (std::size_t j = 0; j < nb; ++j) {
      if (!std::isfinite(g.borders[j])) {
        return fail(CoreError::invalid_input(str_cat("BinnedMatrix grid ", i, " border ", j, " must be finite")));
      }
    }
    for (std::size_t j = 1; j < nb; ++j) {
      // The strict comparison also refuses two equal borders, which would leave a bin no value can
      // reach. NaN was ruled out by the loop above.
      if (!(g.borders[j - 1] < g.borders[j])) {
        return fail(CoreError::invalid_input(str_cat("BinnedMatrix grid ", i, " borders must be strictly ascending")));
      }
    }
    // Most columns pass; the first offending row of one that does not.
    if (max_codes[i] >= g.n_bins) {
      // The row reported is the first one out of range, not the one holding the maximum. With 4
      // bins and codes 1, 4, 6 the maximum is 6, but row 1 with code 4 is named.
      for (std::size_t r = 0; r < col.size(); ++r) {
        if (col[r] >= g.n_bins) {
          return fail(CoreError::invalid_input(str_cat("BinnedMatrix column ", i, " row ", r, " bin ", col[r],
                                                       " outside grid n_bins ", g.n_bins)));
        }
      }
    }
  }
  return {};
}

Result<void> validate_fit_inputs(const BoostConfig& config, const BinnedMatrix& design, std::size_t n_y,
                                 const FitInputs& inputs) {
  VOSTREL_CHECK(validate_booster_options(config));
  VOSTREL_CHECK(validate_interaction_config(config, inputs));
  VOSTREL_CHECK(validate_binned_matrix(design));
  const std::size_t n = design.n_rows;
  // This must follow the design check, which compares the columns with n_rows but accepts zero for
  // both.
  if (n == 0) return fail(CoreError::invalid_input("fit requires at least one row"));
  if (inputs.fixed_holdout && inputs.fixed_holdout->size() != n) {
    return fail(
        CoreError::shape_mismatch(str_cat("fixed_holdout len ", inputs.fixed_holdout->size(), " != n_rows ", n)));
  }
  if (inputs.bag_groups && inputs.bag_groups->size() != n) {
    return fail(CoreError::shape_mismatch(str_cat("bag_groups len ", inputs.bag_groups->size(), " != n_rows ", n)));
  }
  if (n_y != n) return fail(CoreError::shape_mismatch(str_cat("y len ", n_y, " != n_rows ", n)));
  if (inputs.weight) {
    const std::span<const float> w = *inputs.weight;
    if (w.size() != n) return fail(CoreError::shape_mismatch(str_cat("weight len ", w.size(), " != n_rows ", n)));
    // The flag carries both failures to one message. In the weights 0, 2, NaN the 2 sets it and
    // the NaN clears it again; the break then keeps a later positive weight from setting it once
    // more. Weights that are all zero never set it.
    bool any_positive = false;
    for (float v : w) {
      // NaN fails both comparisons; -0.0 compares equal to zero.
      if (!(v >= 0.0f) || std::isinf(v)) {
        any_positive = false;
        break;
      }
      any_positive = any_positive || v > 0.0f;
    }
    if (!any_positive) {
      return fail(CoreError::invalid_input("sample weights must be finite, nonnegative, and have positive total mass"));
    }
  }
  if (inputs.exposure && inputs.exposure->size() != n) {
    return fail(CoreError::shape_mismatch(str_cat("exposure len ", inputs.exposure->size(), " != n_rows ", n)));
  }
  return {};
}

// The returned span views either the caller's weights or `ones`, so both must stay alive and
// unresized while it is used. When weights are given, `ones` is left as it was.
Result<std::span<const float>> fit_row_weights(const FitInputs& inputs, std::size_t n_rows, std::vector<float>& ones) {
  if (inputs.weight) {
    if (inputs.weight->size() != n_rows)
      return fail(CoreError::shape_mismatch(str_cat("weight len ", inputs.weight->size(), " != n_rows ", n_rows)));
    return *inputs.weight;
  }
  VOSTREL_CHECK(try_resize(ones, n_rows, "unit weight", 1.0f));
  return std::span<const float>(ones);
}

Result<void> check_exposure_entries(std::span<const float> exposure) {
  // The message names no row, so it reads the same whichever chunk meets a bad entry.
  return parallel::chunked_for(exposure.size(), kExposureChunkRows, [&](std::size_t lo, std::size_t hi) -> Result<void> {
    for (std::size_t r = lo; r < hi; ++r) {
      const float e = exposure[r];
      // Zero has to be refused along with negative values, since its logarithm is minus infinity
      // and could not serve as an offset.
      if (!std::isfinite(e) || !(e > 0.0f)) {
        return fail(CoreError::invalid_input("exposure entries must be finite and > 0"));
      }
    }
    return {};
  });
}

Result<void> check_row_values(Loss loss, const RowValues& rows) {
  if (rows.exposure) VOSTREL_CHECK(check_exposure_entries(*rows.exposure));
  return check_target_rows(loss, rows.y, rows.weight, rows.offset);
}

Result<std::vector<float>> log_exposure_offsets(std::span<const float> exposure, std::size_t n_rows) {
  if (exposure.size() != n_rows) {
    return fail(CoreError::shape_mismatch(str_cat("exposure len ", exposure.size(), " != n_rows ", n_rows)));
  }
  VOSTREL_CHECK(check_exposure_entries(exposure));
  std::vector<float> out;
  VOSTREL_CHECK(try_resize(out, n_rows, "exposure offsets", 0.0f));
  VOSTREL_CHECK(parallel::chunked_for(n_rows, kExposureChunkRows, [&](std::size_t lo, std::size_t hi) -> Result<void> {
    // The entries were checked above, so every logarithm is finite: an exposure of 1 gives 0 and
    // 0.5 gives about -0.693. Chunks write disjoint rows of an array sized beforehand.
    for (std::size_t r = lo; r < hi; ++r) out[r] = std::log(exposure[r]);
    return {};
  }));
  return out;
}

Result<void> check_exposure_link(Link link) {
  if (link != Link::Identity) return {};
  return fail(CoreError::invalid_input(
      "exposure is a log-scale offset, which the identity link of squared_error, the default objective, does not "
      "take: fit a log-link objective with it (objective=\"poisson\" for claim counts, \"gamma\" or \"tweedie\" "
      "for amounts), or pass it as weight to stay with squared_error"));
}

// Of the eight combinations only one fails: fitted with exposure, about to read it, and not given
// it.
Result<void> check_fit_exposure(bool fitted_with_exposure, bool reads_exposure, bool exposure_given) {
  if (!fitted_with_exposure || !reads_exposure || exposure_given) return {};
  return fail(CoreError::invalid_input(kFitExposureRequired));
}

// The entries are checked before the link, so a fit with a bad exposure under the identity link
// hears about the exposure first.
Result<std::vector<float>> fit_exposure_offsets(Link link, std::span<const float> exposure, std::size_t n_rows) {
  std::vector<float> out = VOSTREL_TRY(log_exposure_offsets(exposure, n_rows));
  VOSTREL_CHECK(check_exposure_link(link));
  return out;
}

namespace {

// "f", an optional "+", then decimal digits fitting u64.
std::optional<std::uint64_t> parse_axis_key(std::string_view key) {
  // "f12" gives 12, and "f+3" and "f03" both give 3. "f", "f+", "f-1" and "f1x" give nothing, as
  // does a key without the leading letter.
  if (key.size() < 2 || key[0] != 'f') return std::nullopt;
  std::size_t pos = 1;
  if (key[pos] == '+') ++pos;
  if (pos >= key.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (; pos < key.size(); ++pos) {
    const char c = key[pos];
    if (c < '0' || c > '9') return std::nullopt;
    // Without the overflow tests a very long number could wrap round to a small one and constrain
    // the wrong axis.
    if (__builtin_mul_overflow(v, std::uint64_t{10}, &v)) return std::nullopt;
    if (__builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v)) return std::nullopt;
  }
  return v;
}

}  // namespace

// Different spellings can name one axis. The map visits "f+2", then "f02", then "f2", so the sign
// of "f2" stands, and a None there clears what the earlier keys set.
Result<std::vector<MonotoneSign>> monotone_signs_by_axis(const MonotoneMap& monotone, std::size_t n_axes) {
  std::vector<MonotoneSign> signs;
  VOSTREL_CHECK(try_resize(signs, n_axes, "monotone signs", MonotoneSign::NoSign));
  for (const auto& [key, direction] : monotone) {
    const std::optional<std::uint64_t> axis = parse_axis_key(key);
    if (!axis.has_value()) {
      return fail(CoreError::invalid_config(
          str_cat("unknown monotone feature `", key, "`; expected default name f{axis}")));
    }
    if (*axis >= n_axes) {
      return fail(CoreError::invalid_config(
          str_cat("monotone feature `", key, "` is outside ", n_axes, " model axes")));
    }
    if (*axis >= signs.size()) return fail(internal_error("monotone axis escaped bounds"));
    switch (direction) {
      case MonotoneDirection::None: signs[*axis] = MonotoneSign::NoSign; break;
      case MonotoneDirection::Increasing: signs[*axis] = MonotoneSign::Increasing; break;
      case MonotoneDirection::Decreasing: signs[*axis] = MonotoneSign::Decreasing; break;
    }
  }
  return signs;
}

}  // namespace vostrel
