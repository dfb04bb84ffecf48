/*
 * Joins fitted models into one by concatenating their trees with rescaled weights and taking the
 * weighted sum of their intercepts. Grids, provenance, link and schema are copied from the first
 * member, which is why the others must match it in what the trees and the score depend on. Each
 * member is checked before its trees are copied, the totals are checked after the loop, and the
 * joined model is validated before it is returned.
 */
#include "engine/boost/ensemble/soup.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "util/alloc.hpp"

namespace vostrel {
namespace {

// Held as a double so that values can be range-checked before they are narrowed to float, where an
// out-of-range conversion would be undefined.
constexpr double kF32Max = static_cast<double>(std::numeric_limits<float>::max());

bool same_objective(const ObjectiveTag& a, const ObjectiveTag& b) {
  // Comparing has_value here lets the next line dereference both values after testing only one.
  if (a.link != b.link || a.loss != b.loss || a.tweedie_rho.has_value() != b.tweedie_rho.has_value()) return false;
  return !a.tweedie_rho.has_value() || *a.tweedie_rho == *b.tweedie_rho;
}

bool same_provenance(const AxisProvenance& a, const AxisProvenance& b) {
  if (a.raw != b.raw || a.kind.tag != b.kind.tag) return false;
  // The encoding counts for CategoricalTS axes only; a difference there does not separate axes of
  // another kind.
  return a.kind.tag != AxisKind::Tag::CategoricalTS || a.kind.encoding == b.kind.encoding;
}

bool matches(const Model& m, const Model& first) {
  // Equal sizes come first because the loops below index both models with one counter.
  if (m.grids.size() != first.grids.size() || m.provenance.size() != first.provenance.size()) return false;
  for (std::size_t g = 0; g < m.grids.size(); ++g) {
    if (!(m.grids[g] == first.grids[g])) return false;
  }
  for (std::size_t p = 0; p < m.provenance.size(); ++p) {
    if (!same_provenance(m.provenance[p], first.provenance[p])) return false;
  }
  return m.link == first.link && same_objective(m.schema.objective, first.schema.objective);
}

}  // namespace

Result<FittedModel> model_soup(std::span<const SoupMember> members) {
  if (members.empty()) return fail(CoreError::invalid_config("model soup requires at least one member"));
  for (const SoupMember& mem : members) {
    if (mem.fitted == nullptr) return fail(internal_error("model soup member is missing"));
  }
  const Model& first = members[0].fitted->model;
  FittedModel out;
  VOSTREL_CHECK(try_reserve(out.bag_partition, members.size(), "model soup span"));
  VOSTREL_CHECK(try_reserve(out.bag_intercepts, members.size(), "model soup intercept"));
  std::vector<std::optional<DeltaStepGateReport>> gates;
  VOSTREL_CHECK(try_reserve(gates, members.size(), "model soup gate report"));
  double total = 0.0;
  double intercept = 0.0;
  bool every_member_reports = true;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const double w = members[i].weight;
    const Model& m = members[i].fitted->model;
    if (!std::isfinite(w) || w < 0.0) {
      return fail(CoreError::invalid_config(str_cat("model soup member ", i, " alpha must be finite and >= 0")));
    }
    if (!m.mode.exact) return fail(CoreError::exactness_firewall("model soup accepts only Exact members"));
    if (!matches(m, first)) {
      return fail(CoreError::shape_mismatch("model soup members must share grids, provenance, link, and objective"));
    }
    VOSTREL_CHECK(validate(m));
    total += w;
    VOSTREL_CHECK(try_reserve(out.model.trees, out.model.trees.size() + m.trees.size(), "model soup tree"));
    const std::size_t start = out.model.trees.size();
    for (const WeightedTree& t : m.trees) {
      // A member weight of 0 scales each finite tree weight to 0, so that member adds no trees and
      // its span stays empty.
      const double scaled = static_cast<double>(t.weight) * w;
      if (scaled == 0.0) continue;
      if (!std::isfinite(scaled) || std::fabs(scaled) > kF32Max) {
        return fail(CoreError::invalid_input("model soup tree alpha is not representable as f32"));
      }
      out.model.trees.push_back(WeightedTree{static_cast<float>(scaled), t.tree});
    }
    if (out.model.trees.size() > 0xFFFFFFFFull) return fail(internal_error("model soup tree count exceeded u32"));
    // Spans are half-open and count kept trees only: a second member keeping 40 trees after a
    // first with 100 gets 100 to 140.
    out.bag_partition.push_back(
        BagSpan{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(out.model.trees.size())});
    out.bag_intercepts.push_back(m.f0);
    intercept += w * static_cast<double>(m.f0);
    gates.push_back(m.gate_report);
    // A single member without stop records leaves the joined list empty, so it never holds the
    // records of just some members.
    if (members[i].fitted->fit_reports.empty()) every_member_reports = false;
  }
  // The tolerance absorbs rounding in shares such as 1/3, which need not add up to exactly 1.
  if (std::fabs(total - 1.0) > 1e-6) {
    return fail(CoreError::invalid_config(str_cat("model soup alphas must sum to 1.0, got ", total)));
  }
  if (!std::isfinite(intercept) || std::fabs(intercept) > kF32Max) {
    return fail(CoreError::invalid_input("model soup intercept is not representable as f32"));
  }
  try {
    if (every_member_reports) {
      for (const SoupMember& mem : members) {
        out.fit_reports.insert(out.fit_reports.end(), mem.fitted->fit_reports.begin(), mem.fitted->fit_reports.end());
      }
    }
    out.model.f0 = static_cast<float>(intercept);
    out.model.grids = first.grids;
    out.model.provenance = first.provenance;
    out.model.link = first.link;
    out.model.schema = first.schema;
    out.model.mode = ExactnessMode{};
    out.model.correction = std::nullopt;
    out.model.gate_report = merge_delta_step_gate_reports(gates);
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed("model soup"));
  } catch (const std::overflow_error&) {
    return fail(internal_error("model soup gate report count overflowed"));
  }
  // Derived from the finished model, so it must follow the field assignments above and precede the
  // validation.
  out.model.schema_version = required_schema_version(out.model);
  VOSTREL_CHECK(validate(out.model));
  return out;
}

}  // namespace vostrel
