#include "engine/mod/model.hpp"

#include <algorithm>
#include <cmath>

namespace vostrel {

std::vector<FeatureId> axis_raw_ids(std::span<const AxisProvenance> provenance) {
  std::vector<FeatureId> out;
  out.reserve(provenance.size());
  for (const AxisProvenance& p : provenance) out.push_back(FeatureId{p.raw});
  return out;
}

std::uint32_t count_distinct_ids(std::span<const Split> splits, std::span<const AxisProvenance> provenance) {
  FeatureSet seen;
  for (const Split& s : splits) {
    if (s.axis >= provenance.size()) continue;
    const FeatureId r{provenance[s.axis].raw};
    if (std::find(seen.begin(), seen.end(), r) == seen.end()) seen.push_back(r);
  }
  return static_cast<std::uint32_t>(seen.size());
}

std::uint32_t required_schema_version(const Model& m) {
  const auto raw = axis_raw_ids(m.provenance);
  return required_schema_version(m.trees, raw);
}

Result<void> validate(const Model& m) {
  const std::uint32_t req = required_schema_version(m);
  if (m.schema_version < req || m.schema_version > kHighestSchemaVersion)
    return fail(CoreError::serialization(str_cat("model schema_version ", m.schema_version, " outside ", req, "..=",
                                                 kHighestSchemaVersion, " for this model's contents")));
  if (!std::isfinite(m.f0)) return fail(CoreError::invalid_input(str_cat("model f0 must be finite, got ", m.f0)));
  const std::size_t n = m.grids.size();
  if (n != m.provenance.size())
    return fail(CoreError::shape_mismatch(
        str_cat("model grids len ", n, " != provenance len ", m.provenance.size())));
  if (m.schema.feature_names.size() != n)
    return fail(CoreError::shape_mismatch(
        str_cat("schema feature_names len ", m.schema.feature_names.size(), " != grid count ", n)));
  if (m.schema.feature_kinds.size() != n)
    return fail(CoreError::shape_mismatch(
        str_cat("schema feature_kinds len ", m.schema.feature_kinds.size(), " != grid count ", n)));
  if (m.schema.objective.link != m.link)
    return fail(CoreError::invalid_input("schema objective link does not match model link"));
  for (std::size_t k = 0; k < n; ++k) {
    const AxisKind& sk = m.schema.feature_kinds[k];
    const AxisKind& pk = m.provenance[k].kind;
    if (!(sk == pk))
      return fail(CoreError::shape_mismatch(
          str_cat("schema feature_kinds[", k, "] ", sk, " != provenance kind ", pk)));
    if (pk.tag == AxisKind::Tag::CategoricalTS) {
      const FeatureId raw{m.provenance[k].raw};
      const auto& enc = m.schema.cat_encoders.encoders;
      const bool found = std::any_of(enc.begin(), enc.end(),
                                     [&](const CatEncoder& e) { return e.raw == raw && e.id == pk.encoding; });
      if (!found)
        return fail(CoreError::invalid_input(
            str_cat("categorical axis ", k, " references missing encoder ", raw, "/", pk.encoding)));
    }
  }
  for (std::size_t g = 0; g < n; ++g) {
    const BorderGrid& grid = m.grids[g];
    if (grid.missing_bin != 0)
      return fail(CoreError::invalid_input(str_cat("grid ", g, " missing_bin must be 0, got ", grid.missing_bin)));
    if (grid.n_bins < 1 || grid.n_bins > 255)
      return fail(CoreError::invalid_input(str_cat("grid ", g, " n_bins must be in 1..=255, got ", grid.n_bins)));
    if (grid.borders.size() > 65533) return fail(CoreError::invalid_input(str_cat("grid ", g, " has too many borders")));
    const bool empty_single = grid.borders.empty() && grid.n_bins == 1;
    if (!empty_single && grid.n_bins != grid.borders.size() + 2)
      return fail(CoreError::invalid_input(
          str_cat("grid ", g, " n_bins ", grid.n_bins, " inconsistent with ", grid.borders.size(), " borders")));
    for (std::size_t i = 0; i < grid.borders.size(); ++i)
      if (!std::isfinite(grid.borders[i]))
        return fail(CoreError::invalid_input(str_cat("grid ", g, " border ", i, " must be finite")));
    for (std::size_t i = 1; i < grid.borders.size(); ++i)
      if (!(grid.borders[i - 1] < grid.borders[i]))
        return fail(CoreError::invalid_input(str_cat("grid ", g, " borders must be strictly ascending")));
  }
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    const float w = m.trees[t].weight;
    const ObliviousTree& tr = m.trees[t].tree;
    if (!std::isfinite(w)) return fail(CoreError::invalid_input(str_cat("tree ", t, " alpha must be finite, got ", w)));
    if (tr.depth < 1 || tr.depth > kMaxTreeDepth || tr.depth != tr.splits.size())
      return fail(CoreError::invariant_violated(Invariant::FeatureBudget));
    FeatureSet raws;
    for (const Split& s : tr.splits) {
      if (s.axis >= n)
        return fail(CoreError::shape_mismatch(str_cat("tree ", t, " split axis ", s.axis, " absent from provenance")));
      if (s.bin_le >= m.grids[s.axis].n_bins)
        return fail(CoreError::invalid_input(str_cat("tree ", t, " split bin_le ", s.bin_le, " outside grid ", s.axis,
                                                     " n_bins ", m.grids[s.axis].n_bins)));
      const FeatureId r{m.provenance[s.axis].raw};
      if (std::find(raws.begin(), raws.end(), r) == raws.end()) raws.push_back(r);
    }
    if (raws.size() < 1 || raws.size() > std::min<std::size_t>(tr.depth, 8))
      return fail(CoreError::invariant_violated(Invariant::FeatureBudget));
    const std::size_t need = leaf_slots(tr.depth);
    if (tr.leaves.size() != need)
      return fail(CoreError::shape_mismatch(
          str_cat("tree ", t, " at depth ", tr.depth, " needs ", need, " leaf slots, got ", tr.leaves.size())));
    for (std::size_t i = 0; i < tr.leaves.size(); ++i)
      if (!std::isfinite(tr.leaves[i]))
        return fail(CoreError::invalid_input(str_cat("tree ", t, " leaf ", i, " must be finite, got ", tr.leaves[i])));
  }
  if (m.correction) {
    std::vector<std::uint16_t> nb;
    nb.reserve(n);
    for (const BorderGrid& g : m.grids) nb.push_back(g.n_bins);
    VOSTREL_CHECK(validate_corrections(*m.correction, nb));
  }
  return {};
}

std::optional<DeltaStepGateReport> merge_delta_step_gate_reports(std::span<const Model> members) {
  std::vector<std::optional<DeltaStepGateReport>> reports;
  reports.reserve(members.size());
  for (const Model& m : members) reports.push_back(m.gate_report);
  return merge_delta_step_gate_reports(std::span<const std::optional<DeltaStepGateReport>>(reports));
}

}  // namespace vostrel
