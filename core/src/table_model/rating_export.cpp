/*
 * Turns a table bank into a rating export: dense tables with level labels, optional relativities
 * and variance shares, plus the factored effects expanded into boxes. The bank's mode, its
 * variance measure and the requested basis are checked before anything is built. Each table may
 * then be rebased on a reference cell, which moves a constant from the table into a running
 * intercept. That intercept is final only once all tables have been processed, so it is tested and
 * stored at the end. Any failure along the way ends the export with no partial result.
 */
#include "table_model/rating_export.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <map>

#include "explain/summaries.hpp"
#include "parallel/interrupt.hpp"
#include "table_model/table_model.hpp"
#include "util/alloc.hpp"

namespace vostrel {

namespace {

constexpr std::string_view kAllocLabel = "rating export";

std::string bracketed(std::span<const std::uint32_t> ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ids[i]);
  }
  out += "]";
  return out;
}

// The ids are compared position by position, so ids given as 3, 1 do not match a set held as 1, 3.
bool same_set(std::span<const std::uint32_t> ids, const FeatureSet& u) {
  if (ids.size() != u.size()) return false;
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (ids[i] != u[i].value) return false;
  return true;
}

// Factored effects are looked at first, so naming one gets its own message instead of being
// reported as absent from the bank. Each reference has to match a dense table, otherwise a
// misspelt one would be ignored silently during the export.
Result<void> check_basis(const TableBank& bank, const RatingBasis& basis) {
  for (const RatingReference& ref : basis.reference) {
    for (const FactoredEffect& f : bank.factored) {
      if (same_set(ref.feature_set, f.u)) {
        return fail(CoreError::invalid_config(
            str_cat("rating basis cannot rebase factored high-order effect ", bracketed(ref.feature_set))));
      }
    }
    const bool present = std::any_of(bank.tables.begin(), bank.tables.end(),
                                     [&](const EffectTable& t) { return same_set(ref.feature_set, t.u); });
    if (!present) {
      return fail(CoreError::invalid_config(
          str_cat("rating basis references support ", bracketed(ref.feature_set), " not present in the bank")));
    }
  }
  return {};
}

// The values of a table rebased on its reference cell, dense, when the basis
// names it (the shift goes to `f`); none for a table without a reference.
Result<std::optional<std::vector<double>>> rebased_values(const EffectTable& table, const std::optional<RatingBasis>& basis,
                                           double& f) {
  const RatingReference* ref = nullptr;
  if (basis) {
    // The first reference naming this table wins; later ones for the same set have no effect.
    for (const RatingReference& r : basis->reference) {
      if (same_set(r.feature_set, table.u)) {
        ref = &r;
        break;
      }
    }
  }
  if (ref == nullptr) return std::nullopt;
  const std::size_t order = table.u.size();
  if (ref->coord.size() != order) {
    return fail(CoreError::shape_mismatch(
        str_cat("rating basis for order-", order, " table has ", ref->coord.size(), " coordinates")));
  }
  const auto escaped = [] { return fail(internal_error("rating basis coordinate escaped table")); };
  // The coordinates are the caller's: a cell past an axis is bad input, not a fault.
  const auto outside = [&](std::size_t k, std::uint64_t c, std::uint64_t cells) {
    std::string ids;
    for (FeatureId id : table.u) ids += str_cat(ids.empty() ? "" : ", ", id.value);
    return fail(CoreError::invalid_input(str_cat("rating basis coordinate ", c, " is outside axis ", k, " (", cells,
                                                 " cells) of table [", ids, "]")));
  };
  std::vector<std::uint64_t> coord;
  for (std::size_t k = 0; k < order; ++k) {
    std::uint64_t c = ref->coord[k];
    // On a banded axis the caller's coordinate indexes band_of and is replaced by the band stored
    // there: with bands 0, 0, 1, 2, coordinate 3 becomes 2. The bound is therefore the length of
    // band_of, not the table's own extent, which applies only to an axis without bands.
    if (k < table.axes.size() && table.axes[k].band_of) {
      const std::vector<std::uint32_t>& band = *table.axes[k].band_of;
      if (c >= band.size()) return outside(k, c, band.size());
      c = band[static_cast<std::size_t>(c)];
    } else if (k < table.values.shape.size() && c >= table.values.shape[k]) {
      return outside(k, c, table.values.shape[k]);
    }
    coord.push_back(c);
  }
  // The caller's coordinates have been checked by now, so a failed lookup from here on is reported
  // as an internal error rather than as bad input.
  const auto flat = flat_index(table.values.shape, coord);
  if (!flat) return escaped();
  const auto value = table.values.get_flat(*flat);  // a binary search over sparse entries
  if (!value) return escaped();
  const double u = *value;
  std::vector<double> values = VOSTREL_TRY(table.values.to_dense());
  // Subtracting the reference value from each cell and adding it to the intercept leaves their sum
  // unchanged apart from rounding. Values 0.1, 0.3, 0.6 with reference cell 1 and intercept 2.0
  // become -0.2, 0, 0.3 with intercept 2.3, and the last cell still gives 2.6.
  for (double& v : values) v -= u;
  f += u;
  return values;
}

Result<std::vector<std::string>> names_of(const FeatureSet& u, std::span<const std::string> feature_names,
                                          std::span<const AxisProvenance> provenance) {
  std::vector<std::string> out;
  VOSTREL_CHECK(try_reserve(out, u.size(), kAllocLabel));
  for (FeatureId id : u) out.push_back(VOSTREL_TRY(feature_name_of_raw(feature_names, provenance, id.value)));
  return out;
}

Result<std::vector<double>> relativities_of(std::span<const double> values) {
  std::vector<double> out;
  VOSTREL_CHECK(try_reserve(out, values.size(), kAllocLabel));
  for (const double v : values) out.push_back(VOSTREL_TRY(next_rating_relativity(v)));
  return out;
}

bool positive_finite(double r) { return r > 0.0 && std::isfinite(r); }

}  // namespace

// Fails when exp leaves the positive finite range of a double: 800 overflows to infinity, -800
// underflows to zero, and NaN is refused as well. A relativity of zero or infinity would destroy
// the multiplicative form of the rating.
Result<double> next_rating_relativity(double value) {
  const double r = std::exp(value);
  if (!positive_finite(r)) {
    return fail(CoreError::invalid_input("rating relativity cannot represent exp(component); use raw values"));
  }
  return r;
}

Result<RatingExport> build_rating_export(const TableBank& bank, Link link, const ExactnessMode& mode,
                                         const ModelSchema& schema, std::span<const AxisProvenance> provenance,
                                         const CatEncoderStore& encoders, const std::optional<RatingBasis>& basis) {
  if (!mode.exact) return fail(CoreError::exactness_firewall(mode.reason));
  // Shares under a joint measure need the total variance measured beforehand, so the export stops
  // here rather than working without it.
  if (bank.w.tag == RefMeasure::Tag::Joint && !bank.joint_total_variance) {
    return fail(CoreError::invalid_input(
        "joint variance shares require aligned rows: call measure_joint_variance before export"));
  }
  if (basis && !basis->reference.empty()) VOSTREL_CHECK(check_basis(bank, *basis));

  std::map<FeatureSet, double> sobol;
  for (auto& [u, share] : sobol_shares(bank)) sobol[u] = share;
  const auto share_of = [&](const FeatureSet& u) {
    const auto it = sobol.find(u);
    // An effect with no computed share is exported with 0.
    return it == sobol.end() ? 0.0 : it->second;
  };

  const std::span<const std::string> names(schema.feature_names);
  // Starts at the bank's intercept and collects the shift of each rebased table, so the exported
  // intercept can differ from the stored one.
  double f = bank.f0;
  std::vector<RatingTable> tables;
  VOSTREL_CHECK(try_reserve(tables, bank.tables.size(), kAllocLabel));
  for (const EffectTable& t : bank.tables) {
    VOSTREL_CHECK(parallel::check_interrupt());
    RatingTable out;
    std::optional<std::vector<double>> rebased = VOSTREL_TRY(rebased_values(t, basis, f));
    out.feature_set = t.u;
    out.feature_names = VOSTREL_TRY(names_of(t.u, names, provenance));
    out.axes = VOSTREL_TRY(export_levels_of_axes(t.axes, names, provenance, encoders));
    out.shape = t.values.shape;
    out.values = rebased ? std::move(*rebased) : VOSTREL_TRY(t.values.to_dense());
    // Relativities are taken from the values after rebasing, so the reference cell of a rebased
    // table gets exp(0) = 1. One cell that cannot be represented fails the whole export.
    if (link == Link::Log) out.relativities = VOSTREL_TRY(relativities_of(out.values));
    if (t.se_band) out.se_band = VOSTREL_TRY(t.se_band->per_cell.to_dense());
    out.support = VOSTREL_TRY(t.support.to_dense());
    out.variance = t.variance;
    out.sobol = share_of(t.u);
    tables.push_back(std::move(out));
  }
  // The largest share comes first, and equal shares are ordered by feature set: shares 0.2, 0.5,
  // 0.2 put the 0.5 table in front. strong_order ranks every double, NaN included, which keeps the
  // comparison a valid ordering for the sort.
  std::stable_sort(tables.begin(), tables.end(), [](const RatingTable& a, const RatingTable& b) {
    const std::strong_ordering c = std::strong_order(a.sobol, b.sobol);
    if (c != 0) return c > 0;
    return a.feature_set < b.feature_set;
  });

  std::vector<RatingFactored> factored;
  VOSTREL_CHECK(try_reserve(factored, bank.factored.size(), kAllocLabel));
  // Factored effects stay in bank order; the sort above covers only the dense tables.
  for (const FactoredEffect& e : bank.factored) {
    // A deep effect's boxes expand into many pieces each.
    VOSTREL_CHECK(parallel::check_interrupt());
    RatingFactored out;
    out.feature_set = e.u;
    out.feature_names = VOSTREL_TRY(names_of(e.u, names, provenance));
    out.boxes = VOSTREL_TRY(export_factored_effects(e));
    out.variance = e.variance;
    out.sobol = share_of(e.u);
    factored.push_back(std::move(out));
  }

  // Tested after the table loop because rebasing can push the intercept out of range even when the
  // bank's own value was fine. Links other than log need no exponential and skip the test.
  if (link == Link::Log && !positive_finite(std::exp(f))) {
    return fail(CoreError::invalid_input("rating intercept exponential cannot be represented; use raw values"));
  }

  RatingExport out;
  out.format_version = 1;
  out.schema_version = export_schema_version(bank);
  out.mode = ExactnessMode{};
  out.link = link;
  out.objective = schema.objective;
  // The shifted intercept must be stored here: the rebased tables add up to the model's score only
  // together with it.
  out.f0 = f;
  out.reference_measure = bank.w;
  out.tables = std::move(tables);
  out.factored = std::move(factored);
  return out;
}

}  // namespace vostrel
