/*
 * Checks that a whole model is consistent enough to be served, explained and saved, and derives
 * facts such as the schema version from its trees. validate goes from the outside in: lengths
 * first, then grids, trees and correction tables, and last the helpers, which index grids,
 * provenance and table cells without bounds checks of their own. The first broken rule ends the
 * check and becomes the returned error. The borders that the trees cut at also fix the merged
 * cells that each correction table must be laid out on.
 */
#include "engine/mod/model.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "cat/joint_axis.hpp"
#include "cat/label_map.hpp"
#include "engine/mod/axis_layout.hpp"

namespace vostrel {

// Entry i is the raw feature of model axis i, so the result can be indexed by a split's axis;
// several axes may carry the same raw id.
std::vector<FeatureId> axis_raw_ids(std::span<const AxisProvenance> provenance) {
  std::vector<FeatureId> out;
  out.reserve(provenance.size());
  for (const AxisProvenance& p : provenance) out.push_back(FeatureId{p.raw});
  return out;
}

// Two splits on different axes of one raw feature count once. An axis past the provenance is
// skipped, not read, so the count can come out low for a tree whose axes are unchecked.
std::uint32_t count_distinct_ids(std::span<const Split> splits, std::span<const AxisProvenance> provenance) {
  FeatureSet seen;
  for (const Split& s : splits) {
    if (s.axis >= provenance.size()) continue;
    const FeatureId r{provenance[s.axis].raw};
    if (std::find(seen.begin(), seen.end(), r) == seen.end()) seen.push_back(r);
  }
  return static_cast<std::uint32_t>(seen.size());
}

// validate calls this before it has checked a single split axis. That works because the overload
// called here skips axes past the raw ids, so a malformed tree still yields a version and is
// rejected later.
std::uint32_t required_schema_version(const Model& m) {
  const auto raw = axis_raw_ids(m.provenance);
  return required_schema_version(m.trees, raw);
}

namespace {

// A split cuts at border bin_le - 1 of its grid, or at none when bin_le is 0;
// the fit's split search never goes past the last border.
Result<void> check_split_borders(const Model& m) {
  for (std::size_t t = 0; t < m.trees.size(); ++t)
    for (const Split& s : m.trees[t].tree.splits) {
      // Split axes must already be known to lie inside the grids, which the tree loop of validate
      // ensures.
      const std::size_t nb = m.grids[s.axis].borders.size();
      // Stricter than the n_bins check in validate: a grid of 3 borders has 5 bins, so bin_le 4
      // passes there, but it would cut at border index 3, which does not exist.
      if (s.bin_le > nb)
        return fail(CoreError::invalid_input(
            str_cat("tree ", t, " split bin_le ", s.bin_le, " beyond the ", nb, " borders of grid ", s.axis)));
    }
  return {};
}

// The merged cells of axis a: cell 0 the missing bin, then one cell per run of
// bins between the borders some split of the trees cuts at. `cells` is the cell
// of every model bin.
struct MergedAxisCells {
  std::vector<std::uint32_t> cells;
  // The missing cell plus one data cell, which is the count for an axis that no split cuts.
  std::uint32_t count = 2;
};

// With 4 borders, 6 bins and splits at bin_le 2 only, border index 1 is cut, so the bins map to
// cells 0, 1, 1, 2, 2, 2 and count is 3. Splits that repeat a cut, in the same tree or another,
// add nothing.
MergedAxisCells merged_cells_of_axis(const Model& m, std::size_t a) {
  std::array<bool, 256> cut{};
  for (const WeightedTree& wt : m.trees)
    for (const Split& s : wt.tree.splits)
      if (s.axis == a && s.bin_le >= 1) cut[s.bin_le - 1] = true;
  MergedAxisCells out;
  // Matches the last cell plus one only while each cut lies on a real border, hence
  // check_split_borders runs first. A grid of one bin still gets count 2, though its only bin is
  // in cell 0.
  out.count = 2 + static_cast<std::uint32_t>(std::count(cut.begin(), cut.end(), true));
  const std::uint16_t n_bins = m.grids[a].n_bins;
  out.cells.assign(n_bins, 0);
  std::uint32_t cell = 1;
  for (std::size_t b = 1; b < n_bins; ++b) {
    // Bin b starts just above border b - 2, the one cut by a split with bin_le b - 1; bin 1 has no
    // border below it.
    if (b >= 2 && cut[b - 2]) ++cell;
    out.cells[b] = cell;
  }
  return out;
}

// The decomposition folds each correction table into the merged cells of its
// raw features, so a table must be laid out on exactly those cells.
Result<void> check_correction_cells(const Model& m) {
  for (std::size_t c = 0; c < m.correction->tables.size(); ++c) {
    const CorrectionTable& t = m.correction->tables[c];
    for (std::size_t j = 0; j < t.axes.size(); ++j) {
      const std::uint32_t a = t.axes[j];
      const std::uint32_t raw = m.provenance[a].raw;
      // The merged cells come from the splits on one axis alone, so they describe the raw feature
      // only when it has no other axis.
      if (axes_of_raw(m.provenance, raw).size() != 1)
        return fail(CoreError::invalid_input(str_cat("correction table ", c, " axis ", a,
                                                     " is one channel of raw feature ", raw, ", which has several")));
      const MergedAxisCells merged_cells = merged_cells_of_axis(m, a);
      const std::vector<std::uint32_t>& cells = merged_cells.cells;
      const std::uint32_t merged = merged_cells.count;
      if (t.shape[j] != merged)
        return fail(CoreError::shape_mismatch(str_cat("correction table ", c, " axis ", a, " shape ", t.shape[j],
                                                      " != the ", merged, " merged cells of its trees")));
      for (std::size_t b = 0; b < cells.size(); ++b)
        if (t.bin_to_cell[j][b] != cells[b])
          return fail(CoreError::invalid_input(str_cat("correction table ", c, " axis ", a, " bin ", b, " in cell ",
                                                       t.bin_to_cell[j][b], ", its trees' merged cell is ", cells[b])));
    }
  }
  return {};
}

// The explanation reads the channels of a raw feature through their joint axis,
// so the encoders must give one, and every label they know must land on it.
Result<void> check_joint_axes(const Model& m) {
  // One past the largest raw id in use. Ids in between that no axis carries are visited too, find
  // no channels and are passed over.
  std::uint32_t n_raw = 0;
  for (const AxisProvenance& p : m.provenance) n_raw = std::max(n_raw, p.raw + 1);
  const std::vector<CatEncoder>& encoders = m.schema.cat_encoders.encoders;
  for (std::uint32_t raw = 0; raw < n_raw; ++raw) {
    std::vector<JointChannel> channels;
    for (const auto& [axis, encoding] : ts_axes_of_raw(m.provenance, raw)) channels.push_back({axis, encoding});
    // A single channel is its own axis; only two or more need joining.
    if (channels.size() < 2) continue;
    const JointCategoricalAxis axis =
        VOSTREL_TRY(build_joint_categorical_axis(FeatureId{raw}, std::move(channels), m.grids, encoders));
    VOSTREL_CHECK(check_joint_label_cells(axis, FeatureId{raw}, m.grids, encoders));
  }
  return {};
}

// A row's raw score sums f0, one weighted leaf per tree and one cell per
// correction table; the sum of their largest magnitudes bounds it, and it must
// stay within float32, as scores are served in float32.
Result<void> check_raw_score_bound(const Model& m) {
  double bound = std::fabs(static_cast<double>(m.f0));
  std::string largest = "f0";
  double largest_term = bound;
  // Adds a term to the bound and remembers the name of the largest one for the error text. The
  // name is built only when a term takes the lead, and on a tie the earlier one keeps it.
  const auto add = [&](double term, auto&&... part) {
    bound += term;
    if (term > largest_term) {
      largest_term = term;
      largest = str_cat(part...);
    }
  };
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    const WeightedTree& wt = m.trees[t];
    // A tree of depth 1 or 2 still has 8 leaf slots, but a row can reach only the first 2 or 4, so
    // values in the padding must not raise the bound.
    const std::size_t reachable = std::min(wt.tree.leaves.size(), std::size_t{1} << wt.tree.depth);
    double term = 0.0;
    // Multiplying in double keeps the product of two finite floats finite, so an excess shows up
    // in the sum and not as an early infinity.
    for (std::size_t i = 0; i < reachable; ++i)
      term = std::max(term, std::fabs(static_cast<double>(wt.weight) * static_cast<double>(wt.tree.leaves[i])));
    add(term, "tree ", t);
  }
  if (m.correction)
    for (std::size_t c = 0; c < m.correction->tables.size(); ++c) {
      double term = 0.0;
      for (const double v : m.correction->tables[c].values) term = std::max(term, std::fabs(v));
      add(term, "correction table ", c);
    }
  // Written as a negation so that a NaN bound fails as well. With f0 0.5, one tree of weight 0.5
  // whose largest leaf is -2 and a table peaking at 0.25, the bound is 0.5 + 1 + 0.25 = 1.75. No
  // single row need reach it.
  if (!(bound <= std::numeric_limits<float>::max()))
    return fail(CoreError::invalid_input(
        str_cat("model largest reachable raw score is not finite in float32 (", largest, " holds the largest part)")));
  return {};
}

}  // namespace

// Each block relies on the ones before it, so new checks that index by axis belong after the
// length checks, and those that follow splits into grids after the tree loop.
Result<void> validate(const Model& m) {
  const std::uint32_t req = required_schema_version(m);
  // A version higher than the trees need is accepted up to the highest known one; a lower one is
  // not.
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
  // The kinds are stored twice, in the schema and in the provenance, and must agree. An encoder is
  // matched on raw feature and encoding id together, since one raw feature can have several
  // encodings.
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
    // goes_left treats bin 0 as missing, so another missing bin would send rows the wrong way.
    if (grid.missing_bin != 0)
      return fail(CoreError::invalid_input(str_cat("grid ", g, " missing_bin must be 0, got ", grid.missing_bin)));
    if (grid.n_bins < 1 || grid.n_bins > 255)
      return fail(CoreError::invalid_input(str_cat("grid ", g, " n_bins must be in 1..=255, got ", grid.n_bins)));
    if (grid.borders.size() > 65533) return fail(CoreError::invalid_input(str_cat("grid ", g, " has too many borders")));
    // A grid normally has the missing bin plus one more data bin than borders, so 3 borders make 5
    // bins. Without borders both 2 bins and the lone missing bin are accepted.
    const bool empty_single = grid.borders.empty() && grid.n_bins == 1;
    if (!empty_single && grid.n_bins != grid.borders.size() + 2)
      return fail(CoreError::invalid_input(
          str_cat("grid ", g, " n_bins ", grid.n_bins, " inconsistent with ", grid.borders.size(), " borders")));
    for (std::size_t i = 0; i < grid.borders.size(); ++i)
      if (!std::isfinite(grid.borders[i]))
        return fail(CoreError::invalid_input(str_cat("grid ", g, " border ", i, " must be finite")));
    // Equal neighbours fail too, as they would leave a bin that no value can fall in.
    for (std::size_t i = 1; i < grid.borders.size(); ++i)
      if (!(grid.borders[i - 1] < grid.borders[i]))
        return fail(CoreError::invalid_input(str_cat("grid ", g, " borders must be strictly ascending")));
  }
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    const float w = m.trees[t].weight;
    const ObliviousTree& tr = m.trees[t].tree;
    if (!std::isfinite(w)) return fail(CoreError::invalid_input(str_cat("tree ", t, " alpha must be finite, got ", w)));
    // Depth must equal the number of splits because the leaf index takes one bit from each.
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
    // Depth 2 needs 8 slots, not 4, and depth 4 needs 16.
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
  // What serving, explaining and saving read beyond the shapes above.
  VOSTREL_CHECK(validate_axis_layout("", m.provenance));
  VOSTREL_CHECK(validate_axis_encoders("", m.schema.cat_encoders, m.provenance, m.grids));
  VOSTREL_CHECK(validate_objective_tag("", m.schema.objective));
  // Must come before check_correction_cells, whose merged cells assume that each cut is at an
  // existing border.
  VOSTREL_CHECK(check_split_borders(m));
  if (m.correction) VOSTREL_CHECK(check_correction_cells(m));
  VOSTREL_CHECK(check_joint_axes(m));
  VOSTREL_CHECK(check_raw_score_bound(m));
  return {};
}

// Copies out only the reports, keeping member order, which matters because the first present
// report supplies the fields that are not merged.
std::optional<DeltaStepGateReport> merge_delta_step_gate_reports(std::span<const Model> members) {
  std::vector<std::optional<DeltaStepGateReport>> reports;
  reports.reserve(members.size());
  for (const Model& m : members) reports.push_back(m.gate_report);
  return merge_delta_step_gate_reports(std::span<const std::optional<DeltaStepGateReport>>(reports));
}

}  // namespace vostrel
