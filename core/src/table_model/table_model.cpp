/*
 * Builds a table model from a trained model and its bank, works out which schema version the
 * contents need, and validates the whole. TableModel::validate runs from the outside in: list
 * lengths first, then grids, tables and factored effects one by one, then their agreement with the
 * merged grids, and last what scoring and export need. The order matters, as later checks index
 * lists whose lengths or ids earlier ones have confirmed. The first failure is returned, with a
 * message that names the part at fault, and nothing is modified.
 */
#include "table_model/table_model.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "cat/joint_axis.hpp"
#include "cat/label_map.hpp"
#include "engine/mod/axis_layout.hpp"
#include "explain/weights.hpp"
#include "util/alloc.hpp"

namespace vostrel {

// Takes over the bank and copies the rest from the model. Nothing is checked here; that is left to
// validate().
TableModel build_table_model(const Model& model, TableBank bank) {
  TableModel out;
  out.bank = std::move(bank);
  out.grids = model.grids;
  out.provenance = model.provenance;
  out.link = model.link;
  // An exact model gets the default mode, so a reason is carried over only from an inexact one.
  out.mode = model.mode.exact ? ExactnessMode{} : ExactnessMode{false, model.mode.reason};
  out.schema = model.schema;
  // A model version below 8 is replaced by the tables version, while a higher one is kept as it
  // is; validate() accepts kTablesSchemaVersion alone.
  out.schema_version = model.schema_version >= 8 ? model.schema_version : kTablesSchemaVersion;
  return out;
}

// Finds the version from the contents: exposure marginals decide first, then the highest effect
// order over tables and factored effects together. Tables of order 2 with a factored effect of
// order 3 need version 4 because something is factored; a factored effect of order 5 needs version
// 5.
std::uint32_t export_schema_version(const TableBank& bank) {
  if (bank.w.tag == RefMeasure::Tag::ExposureMarginals) return 6;
  std::size_t m = 0;
  for (const EffectTable& t : bank.tables) m = std::max(m, t.u.size());
  for (const FactoredEffect& f : bank.factored) m = std::max(m, f.u.size());
  if (m > 4) return 5;
  if (m == 4 || !bank.factored.empty()) return 4;
  return kLowestSchemaVersion;
}

// A single banded axis, in a table or a factored effect, is enough to require the tables version;
// otherwise the contents decide through export_schema_version.
std::uint32_t TableModel::required_schema_version() const {
  const auto banded = [](const std::vector<AxisId>& axes) {
    return std::any_of(axes.begin(), axes.end(), [](const AxisId& a) { return a.band_of.has_value(); });
  };
  for (const EffectTable& t : bank.tables)
    if (banded(t.axes)) return kTablesSchemaVersion;
  for (const FactoredEffect& f : bank.factored)
    if (banded(f.axes)) return kTablesSchemaVersion;
  return export_schema_version(bank);
}

std::uint64_t raw_feature_count(std::span<const AxisProvenance> provenance) {
  std::uint64_t r = 0;
  // The result is the highest raw id plus one, not the number of distinct ids: raws 0, 2, 2 give
  // 3. Widening before the addition keeps the largest 32-bit id from wrapping to 0, and an empty
  // provenance gives 0.
  for (const AxisProvenance& p : provenance) r = std::max<std::uint64_t>(r, std::uint64_t{p.raw} + 1);
  return r;
}

std::vector<std::uint32_t> axes_shape(std::span<const AxisId> axes) {
  std::vector<std::uint32_t> out;
  out.reserve(axes.size());
  // On a banded axis `cells` is the band count, so this is the shape of the stored tensors and not
  // that of the merged grid.
  for (const AxisId& a : axes) out.push_back(a.cells);
  return out;
}

namespace {

std::string list_text(std::span<const std::uint32_t> xs) {
  std::string out = "[";
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i) out += ", ";
    append_text(out, xs[i]);
  }
  out += ']';
  return out;
}

}  // namespace

Result<void> validate_border_grid(std::string_view label, std::uint64_t index, const BorderGrid& grid) {
  if (grid.missing_bin != 0)
    return fail(CoreError::invalid_input(
        str_cat(label, " grid ", index, " missing_bin must be 0, got ", grid.missing_bin)));
  if (grid.n_bins < 1 || grid.n_bins > 255)
    return fail(CoreError::invalid_input(
        str_cat(label, " grid ", index, " n_bins must be in 1..=255, got ", grid.n_bins)));
  const std::size_t nb = grid.borders.size();
  // Up to this limit, nb + 2 still fits in 16 bits.
  if (nb > 65533) return fail(CoreError::invalid_input(str_cat(label, " grid ", index, " has too many borders")));
  // One bin for missing values and nb + 1 intervals make nb + 2 bins, so three borders need n_bins
  // 5. The one exception is a grid with the missing bin alone, which has no borders and n_bins 1.
  if (!(nb == 0 && grid.n_bins == 1) && grid.n_bins != nb + 2)
    return fail(CoreError::invalid_input(
        str_cat(label, " grid ", index, " n_bins ", grid.n_bins, " inconsistent with ", nb, " borders")));
  for (std::size_t i = 0; i < nb; ++i)
    if (!std::isfinite(grid.borders[i]))
      return fail(CoreError::invalid_input(str_cat(label, " grid ", index, " border ", i, " must be finite")));
  // Equal neighbours are refused too, as they would enclose an interval that no value can reach.
  for (std::size_t i = 1; i < nb; ++i)
    if (!(grid.borders[i - 1] < grid.borders[i]))
      return fail(CoreError::invalid_input(str_cat(label, " grid ", index, " borders must be strictly ascending")));
  return {};
}

// Checks one axis of an effect on its own, without looking at the grids. A band map, if present,
// must send every merged cell to an existing band and use each band. After that an ordinary axis
// is held to its borders, and a joint axis to having none.
Result<void> validate_effect_axis(std::string_view owner, std::uint64_t k, const AxisId& axis) {
  if (axis.band_of) {
    const std::vector<std::uint32_t>& map = *axis.band_of;
    if (map.empty() || axis.cells == 0)
      return fail(CoreError::invalid_input(str_cat(owner, " axis ", k, " band map must be non-empty")));
    // This has to come before the marking below, which uses the bands as indices into `used`.
    for (const std::uint32_t b : map)
      if (b >= axis.cells)
        return fail(CoreError::invalid_input(str_cat(owner, " axis ", k, " band ", b, " >= band count ", axis.cells)));
    // More bands than merged cells leaves one unused; otherwise the marks fit in
    // a buffer no longer than the map itself.
    bool unused = axis.cells > map.size();
    if (!unused) {
      std::vector<bool> used(axis.cells, false);
      for (const std::uint32_t b : map) used[b] = true;
      unused = std::find(used.begin(), used.end(), false) != used.end();
    }
    if (unused)
      return fail(CoreError::invalid_input(str_cat(owner, " axis ", k, " band map leaves a band unused")));
    // Cell 0 is the missing cell, and on an ordinary axis its band may not appear again: {0, 1, 1}
    // passes and {0, 1, 0} is refused. Joint axes are exempt from this rule.
    if (!axis.joint_channels && map.size() > 1 &&
        std::find(map.begin() + 1, map.end(), map[0]) != map.end())
      return fail(CoreError::invalid_input(str_cat(owner, " axis ", k, " missing cell must be its own band")));
  }
  const std::size_t nb = axis.borders.size();
  if (!axis.joint_channels) {
    for (std::size_t i = 0; i < nb; ++i)
      if (!std::isfinite(axis.borders[i]))
        return fail(CoreError::invalid_input(str_cat(owner, " axis ", k, " border ", i, " must be finite")));
    for (std::size_t i = 1; i < nb; ++i)
      if (!(axis.borders[i - 1] < axis.borders[i]))
        return fail(CoreError::invalid_input(str_cat(owner, " axis ", k, " borders must be strictly ascending")));
    constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
    // With this limit nb + 2 stays within 32 bits, the range to which the merged count is clamped.
    if (nb >= kU32Max - 1) return fail(internal_error("axis border count overflow"));
    // Borders separate merged cells, not bands, so a banded axis is measured by its map length:
    // three borders need a map of five entries, however few bands these are pooled into.
    const std::uint64_t merged =
        axis.band_of ? std::min<std::uint64_t>(axis.band_of->size(), kU32Max) : std::uint64_t{axis.cells};
    if (merged != nb + 2)
      return fail(CoreError::shape_mismatch(
          str_cat(owner, " axis ", k, " cells ", merged, " inconsistent with ", nb, " borders")));
  } else {
    // The cells of a joint axis come from several encoding channels together, so it carries a cell
    // count and no borders.
    if (nb != 0)
      return fail(CoreError::invalid_input(
          str_cat(owner, " axis ", k, " is P1 multi-channel but has ", nb, " non-empty border(s)")));
    if (axis.cells == 0)
      return fail(CoreError::invalid_input(str_cat(owner, " axis ", k, " joint cell count must be > 0")));
  }
  return {};
}

// Requires strictly ascending features, which also excludes repeats, and the same raw id at the
// same position in the axes, below n_raw. Only the common length is compared, so callers must
// check the two sizes themselves, as check_effect_head does just before.
Result<void> check_feature_set_axes(std::string_view owner, const FeatureSet& u, std::span<const AxisId> axes,
                                    std::uint64_t n_raw) {
  bool ok = true;
  for (std::size_t i = 1; i < u.size() && ok; ++i) ok = u[i - 1] < u[i];
  const std::size_t n = std::min<std::size_t>(axes.size(), u.size());
  for (std::size_t i = 0; i < n && ok; ++i) ok = u[i].value == axes[i].raw && u[i].value < n_raw;
  if (!ok) return fail(CoreError::shape_mismatch(str_cat(owner, " feature set does not match its ordered raw axes")));
  return {};
}

namespace {

// One stored sparse entry by index, the later of equal indices last.
struct EntryRef {
  std::uint64_t index;
  std::size_t position;
};

// The value a stored index reads by binary search over the entries as stored.
double sparse_lookup(std::span<const SparseEntry> entries, std::uint64_t index) {
  // The search presumes ascending entries and stops at the first of equal indices. An index that
  // is not found reads 0.0.
  const auto it = std::lower_bound(entries.begin(), entries.end(), index,
                                   [](const SparseEntry& e, std::uint64_t i) { return e.index < i; });
  return it != entries.end() && it->index == index ? it->value : 0.0;
}

// Makes sure that both ways of reading a sparse tensor agree: writing the entries into a dense
// array in list order, and looking up an index by binary search. They differ when the entries are
// unsorted or when duplicates hold different values.
Result<void> validate_sparse_cells(std::string_view name, std::span<const SparseEntry> entries, std::uint64_t cells) {
  // Densifying writes entries in list order, so it succeeds exactly when the
  // cell count is non-zero and every index lies below it; a later duplicate wins.
  const bool densifies = cells != 0 && std::all_of(entries.begin(), entries.end(),
                                                   [&](const SparseEntry& e) { return e.index < cells; });
  if (!densifies) {
    // A shape without cells is accepted here, and its entries are not looked at.
    if (cells != 0)
      return fail(CoreError::shape_mismatch(str_cat(name, " data length 0 != shape product ", cells)));
    return {};
  }
  std::vector<EntryRef> order;
  VOSTREL_CHECK(try_reserve(order, entries.size(), "sparse entry order"));
  for (std::size_t i = 0; i < entries.size(); ++i) order.push_back({entries[i].index, i});
  // The sort must be stable: among equal indices the last one in list order then ends the run, and
  // that is the value a dense write would leave.
  std::stable_sort(order.begin(), order.end(), [](const EntryRef& a, const EntryRef& b) { return a.index < b.index; });
  // Only the cells that hold an entry can differ from 0.0 on either reading.
  const auto materialized = [&](std::size_t last_of_run) { return entries[order[last_of_run].position].value; };
  // All values are tested for being finite before any lookup is compared, so a non-finite cell is
  // reported as such and not as a disagreement.
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1].index == order[i].index) continue;
    const double v = materialized(i);
    if (!std::isfinite(v))
      return fail(CoreError::invalid_input(str_cat(name, " cell ", order[i].index, " must be finite, got ", v)));
  }
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1].index == order[i].index) continue;
    const double v = materialized(i);
    // With the entries (4, 1.0) and (4, 2.0) the dense value of cell 4 is 2.0, but the lookup
    // stops at 1.0, so the tensor is refused. Duplicates with equal values pass.
    const double looked = sparse_lookup(entries, order[i].index);
    if (!(looked == v))
      return fail(CoreError::invalid_input(str_cat(name, " cell ", order[i].index, " sparse lookup (", looked,
                                                   ") disagrees with materialized value (", v,
                                                   "); corrupt or unsorted sparse entries")));
  }
  return {};
}

}  // namespace

Result<void> validate_tensor_cells(std::string_view name, const Tensor& tensor) {
  // An empty shape keeps the product at 1, so such a tensor must hold one value.
  std::uint64_t cells = 1;
  bool zero = false;
  for (const std::uint32_t e : tensor.shape) {
    if (e == 0) zero = true;
    // Once an extent of zero is seen the product is zero whatever follows, so multiplying stops.
    // An overflow in the extents before it is still an error.
    if (!zero && __builtin_mul_overflow(cells, std::uint64_t{e}, &cells))
      return fail(CoreError::shape_mismatch(str_cat(name, " shape cell count overflows u64")));
  }
  if (zero) cells = 0;
  if (const auto* sparse = std::get_if<Tensor::Sparse>(&tensor.data))
    return validate_sparse_cells(name, sparse->entries, cells);
  const std::vector<double>& values = std::get<Tensor::Dense>(tensor.data).values;
  if (values.size() != cells)
    return fail(CoreError::shape_mismatch(str_cat(name, " data length ", values.size(), " != shape product ", cells)));
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!std::isfinite(values[i]))
      return fail(CoreError::invalid_input(str_cat(name, " cell ", i, " must be finite, got ", values[i])));
  return {};
}

namespace {

std::string effect_name(std::string_view what, std::size_t j, const FeatureSet& u) {
  return str_cat(what, " ", j, " ", to_string(u));
}

// The rules shared by tables and factored effects before their own parts.
Result<void> check_effect_head(const std::string& name, double variance, const FeatureSet& u,
                               std::span<const AxisId> axes, std::uint64_t n_raw) {
  if (!std::isfinite(variance))
    return fail(CoreError::invalid_input(str_cat(name, " variance must be finite, got ", variance)));
  // The sizes must match before the next check, which compares only the length that both lists
  // share.
  if (axes.size() != u.size())
    return fail(CoreError::shape_mismatch(
        str_cat(name, " has ", axes.size(), " axes but feature_set order ", u.size())));
  VOSTREL_CHECK(check_feature_set_axes(name, u, axes, n_raw));
  for (std::size_t k = 0; k < axes.size(); ++k) VOSTREL_CHECK(validate_effect_axis(name, k, axes[k]));
  return {};
}

// Checks the axes first and then requires values, support and the optional error band to share the
// shape those axes give. One cell index can therefore be used in all of them.
Result<void> check_table(const std::string& name, const EffectTable& t, std::uint64_t n_raw) {
  VOSTREL_CHECK(check_effect_head(name, t.variance, t.u, t.axes, n_raw));
  const std::vector<std::uint32_t> cells = axes_shape(t.axes);
  if (t.values.shape != cells)
    return fail(CoreError::shape_mismatch(
        str_cat(name, " values tensor shape ", list_text(t.values.shape), " != axes cells ", list_text(cells))));
  if (t.support.shape != t.values.shape)
    return fail(CoreError::shape_mismatch(str_cat(name, " support tensor shape != values tensor shape")));
  VOSTREL_CHECK(validate_tensor_cells(str_cat(name, " values"), t.values));
  VOSTREL_CHECK(validate_tensor_cells(str_cat(name, " support"), t.support));
  if (t.se_band) {
    if (t.se_band->per_cell.shape != t.values.shape)
      return fail(CoreError::shape_mismatch(str_cat(name, " se_band tensor shape != values tensor shape")));
    VOSTREL_CHECK(validate_tensor_cells(str_cat(name, " se_band"), t.se_band->per_cell));
  }
  return {};
}

// The encoding channels of every raw feature's CategoricalTS axes, in axis order.
using RawChannels = std::vector<std::vector<std::uint8_t>>;

// Lists the encodings by raw feature; features without a categorical axis keep an empty list.
// p.raw is used directly as an index, so n_raw must come from raw_feature_count over the same
// provenance.
Result<RawChannels> channels_by_raw(std::span<const AxisProvenance> provenance, std::uint64_t n_raw) {
  RawChannels out;
  VOSTREL_CHECK(try_resize(out, static_cast<std::size_t>(n_raw), "raw channel list"));
  for (const AxisProvenance& p : provenance)
    if (p.kind.tag == AxisKind::Tag::CategoricalTS) out[p.raw].push_back(p.kind.encoding.value);
  return out;
}

// An axis agrees with its raw feature's merged grid: the same borders (as
// numbers), as many merged cells as the grid has bins, and joint channels
// exactly on a raw feature with two or more channels, each one of its own.
bool axis_matches_merged(const AxisId& axis, const BorderGrid& grid, std::span<const std::uint8_t> channels) {
  if (axis.borders.size() != grid.borders.size()) return false;
  for (std::size_t i = 0; i < axis.borders.size(); ++i)
    if (!(axis.borders[i] == grid.borders[i])) return false;
  // The grid's bins are merged cells, so a banded axis is compared by the length of its map and
  // not by its band count.
  const std::uint64_t merged = axis.band_of ? axis.band_of->size() : std::uint64_t{axis.cells};
  if (merged != grid.n_bins) return false;
  const bool joint = channels.size() >= 2;
  // The flag must agree in both directions: joint channels on a raw feature with one channel fail
  // just like their absence on one with several.
  if (axis.joint_channels.has_value() != joint) return false;
  // Only membership is tested: each named channel must belong to the raw feature, in whatever
  // order.
  if (joint)
    for (const std::uint8_t c : *axis.joint_channels)
      if (std::find(channels.begin(), channels.end(), c) == channels.end()) return false;
  return true;
}

// Both lists are indexed by raw id without a bound test. validate() calls this after
// check_effect_head has confirmed each id and after the number of merged grids has been compared.
Result<void> check_axes_against_merged(const std::string& name, std::span<const AxisId> axes,
                                       std::span<const BorderGrid> merged, const RawChannels& channels) {
  for (std::size_t k = 0; k < axes.size(); ++k) {
    const std::uint32_t raw = axes[k].raw;
    if (!axis_matches_merged(axes[k], merged[raw], channels[raw]))
      return fail(CoreError::shape_mismatch(str_cat(name, " axis ", k, " disagrees with bank merged grid ", raw)));
  }
  return {};
}

// Compares the schema with the provenance axis by axis and requires an encoder for each
// categorical axis, matched by raw feature and encoding together. The lists are indexed in step,
// so their lengths must have been compared beforehand.
Result<void> check_schema_indices(const TableModel& m) {
  if (m.schema.objective.link != m.link)
    return fail(CoreError::invalid_input("tables model schema objective link does not match model link"));
  const auto& enc = m.schema.cat_encoders.encoders;
  for (std::size_t k = 0; k < m.grids.size(); ++k) {
    const AxisKind& sk = m.schema.feature_kinds[k];
    const AxisKind& pk = m.provenance[k].kind;
    if (!(sk == pk))
      return fail(CoreError::shape_mismatch(
          str_cat("tables model schema feature_kinds[", k, "] ", sk, " != provenance kind ", pk)));
    if (pk.tag == AxisKind::Tag::CategoricalTS) {
      const FeatureId raw{m.provenance[k].raw};
      const bool found = std::any_of(enc.begin(), enc.end(),
                                     [&](const CatEncoder& e) { return e.raw == raw && e.id == pk.encoding; });
      if (!found)
        return fail(CoreError::invalid_input(
            str_cat("tables model categorical axis ", k, " references missing encoder ", raw, "/", pk.encoding)));
    }
  }
  return {};
}

// A level's bin must address a bin of the serve grid of its encoder's axis.
Result<void> check_level_bins(const TableModel& m) {
  // Each encoder is matched with the axes that share its raw feature and encoding. With n_bins 5,
  // level bins 0 to 4 pass and 5 is refused; an encoder that matches no axis is not tested.
  const auto& enc = m.schema.cat_encoders.encoders;
  for (std::size_t e = 0; e < enc.size(); ++e) {
    for (std::size_t k = 0; k < m.provenance.size(); ++k) {
      const AxisProvenance& p = m.provenance[k];
      if (p.kind.tag != AxisKind::Tag::CategoricalTS || p.raw != enc[e].raw.value || !(p.kind.encoding == enc[e].id))
        continue;
      const std::uint16_t nb = m.grids[k].n_bins;
      for (std::size_t l = 0; l < enc[e].levels.size(); ++l)
        if (enc[e].levels[l].bin >= nb)
          return fail(CoreError::invalid_input(str_cat("tables model encoder ", e, " level ", l, " bin ",
                                                       enc[e].levels[l].bin, " outside grid ", k, " n_bins ", nb)));
    }
  }
  return {};
}

// Scoring maps a raw feature of several channels through the joint axis its
// encoders give; the bank's tables are laid out on that axis's cells.
Result<void> check_joint_cells(const TableModel& m, const RawChannels& channels) {
  for (std::size_t r = 0; r < channels.size(); ++r) {
    // A raw feature with fewer than two channels has no joint axis to rebuild.
    if (channels[r].size() < 2) continue;
    const auto raw = static_cast<std::uint32_t>(r);
    std::vector<JointChannel> joint;
    for (const auto& [axis, encoding] : ts_axes_of_raw(m.provenance, raw)) joint.push_back({axis, encoding});
    const JointCategoricalAxis axis = VOSTREL_TRY(
        build_joint_categorical_axis(FeatureId{raw}, std::move(joint), m.grids, m.schema.cat_encoders.encoders));
    // Joint cell numbers index the bank's tables, so a different count would make scoring read
    // other cells or run past the end.
    if (axis.n_cells != m.bank.merged_grids[r].n_bins)
      return fail(CoreError::shape_mismatch(str_cat("tables model raw feature ", r, " joint axis has ", axis.n_cells,
                                                    " cells, bank merged grid ", r, " has ",
                                                    m.bank.merged_grids[r].n_bins)));
    VOSTREL_CHECK(check_joint_label_cells(axis, FeatureId{raw}, m.grids, m.schema.cat_encoders.encoders));
  }
  return {};
}

// Scoring maps a raw feature of one axis onto its merged cells by finding every
// merged border, bit for bit, among the borders of the axis's serve grid, and
// every bin past the missing one onto a cell after the missing cell.
Result<void> check_merged_borders_served(const TableModel& m) {
  // axis_of keeps the last axis seen for a raw feature, which is only meaningful where count is 1;
  // the loop below skips the others.
  std::vector<std::size_t> axis_of(m.bank.merged_grids.size(), 0);
  std::vector<std::uint32_t> count(m.bank.merged_grids.size(), 0);
  for (std::size_t a = 0; a < m.provenance.size(); ++a) {
    axis_of[m.provenance[a].raw] = a;
    ++count[m.provenance[a].raw];
  }
  for (std::size_t r = 0; r < m.bank.merged_grids.size(); ++r) {
    if (count[r] != 1) continue;
    // A merged grid of the missing cell alone has no cell for the other bins.
    if (m.bank.merged_grids[r].n_bins < 2 && m.grids[axis_of[r]].n_bins >= 2)
      return fail(CoreError::invalid_input(str_cat("tables model bank merged grid ", r,
                                                   " has only the missing cell, serve grid ", axis_of[r], " has ",
                                                   m.grids[axis_of[r]].n_bins, " bins")));
    const std::vector<float>& served = m.grids[axis_of[r]].borders;
    const std::vector<float>& merged = m.bank.merged_grids[r].borders;
    for (std::size_t i = 0; i < merged.size(); ++i) {
      // The serve borders are strictly ascending: only the first not below can match.
      const auto at = std::lower_bound(served.begin(), served.end(), merged[i]);
      // Comparing bits is stricter than comparing numbers: 0.0 and -0.0 are equal as floats but do
      // not match here.
      const bool found =
          at != served.end() && std::bit_cast<std::uint32_t>(*at) == std::bit_cast<std::uint32_t>(merged[i]);
      if (!found)
        return fail(CoreError::invalid_input(str_cat("tables model bank merged grid ", r, " border ", i, " (",
                                                     merged[i], ") is absent from serve grid ", axis_of[r])));
    }
  }
  return {};
}

// A factored effect lives on merged cells: one mask entry and one weight per
// merged cell of each axis, as the export and the re-weighting read them.
Result<void> check_factored_lengths(const std::string& name, const FactoredEffect& f) {
  for (std::size_t k = 0; k < f.axes.size(); ++k) {
    const AxisId& axis = f.axes[k];
    // Weights and masks have one entry per merged cell even on a banded axis, hence the map length
    // and not the band count.
    const std::uint64_t merged = axis.band_of ? axis.band_of->size() : std::uint64_t{axis.cells};
    if (f.per_axis_w[k].size() != merged)
      return fail(CoreError::shape_mismatch(str_cat(name, " axis ", k, ": ", f.per_axis_w[k].size(),
                                                    " weights for ", merged, " merged cells")));
    for (std::size_t i = 0; i < f.boxes.size(); ++i)
      if (f.boxes[i].low[k].size() != merged)
        return fail(CoreError::shape_mismatch(str_cat(name, " box ", i, " axis ", k, ": mask of ",
                                                      f.boxes[i].low[k].size(), " for ", merged, " merged cells")));
  }
  return {};
}

double largest_magnitude(const Tensor& t) {
  double out = 0.0;
  if (const auto* sparse = std::get_if<Tensor::Sparse>(&t.data)) {
    // Cells without an entry read 0 and cannot raise the maximum, so the stored entries are
    // enough. A tensor without entries gives 0.
    for (const SparseEntry& e : sparse->entries) out = std::max(out, std::fabs(e.value));
  } else {
    for (const double v : std::get<Tensor::Dense>(t.data).values) out = std::max(out, std::fabs(v));
  }
  return out;
}

// A row's raw score sums f0, one cell per table and one corner per factored
// box; the sum of their largest magnitudes bounds it, and it must stay within
// float32, as scores are served in float32.
Result<void> check_raw_score_bound(const TableBank& bank) {
  double bound = std::fabs(bank.f0);
  std::string largest = "bank.f0";
  double largest_term = bound;
  // Adds one term to the bound and remembers the largest for the message. The name comes as a
  // function so that its text is built only when the term takes the lead.
  const auto add = [&](double term, const auto& name) {
    bound += term;
    if (term > largest_term) {
      largest_term = term;
      largest = name();
    }
  };
  for (std::size_t j = 0; j < bank.tables.size(); ++j)
    add(largest_magnitude(bank.tables[j].values), [&] { return effect_name("table", j, bank.tables[j].u); });
  for (std::size_t j = 0; j < bank.factored.size(); ++j) {
    double term = 0.0;
    // A row picks one corner from every box, so the largest corner of each box is summed: corners
    // {0.5, -2} and {1, 0} give 2 + 1 = 3.
    for (const FactoredBox& box : bank.factored[j].boxes) {
      double corner = 0.0;
      for (const double p : box.p) corner = std::max(corner, std::fabs(p));
      term += corner;
    }
    add(term, [&] { return effect_name("factored", j, bank.factored[j].u); });
  }
  // Written as a negated comparison so that a NaN bound is refused along with an infinite one.
  if (!(bound <= std::numeric_limits<float>::max()))
    return fail(CoreError::invalid_input(
        str_cat("tables model largest reachable raw score is not finite in float32 (", largest,
                " holds the largest part)")));
  return {};
}

// Under the log link the rating tables carry exp of every cell and of the
// intercept; a value whose exponential is not a positive finite double has no
// relativity, so the tables could not be exported.
Result<void> check_log_relativities(const TableModel& m) {
  if (m.link != Link::Log) return {};
  const auto representable = [](double v) {
    // exp overflows a double a little above 709 and reaches zero a little below -745, so values
    // such as 800 or -800 are refused. Results between zero and the smallest normal number still
    // count as positive.
    const double r = std::exp(v);
    return r > 0.0 && std::isfinite(r);
  };
  if (!representable(m.bank.f0))
    return fail(CoreError::invalid_input(
        str_cat("tables model bank.f0 ", m.bank.f0, " has no relativity under the log link (exp of it is not a "
                "positive finite number)")));
  for (std::size_t j = 0; j < m.bank.tables.size(); ++j) {
    const EffectTable& t = m.bank.tables[j];
    // Names the table and cell in the error. A dense tensor passes its row position and a sparse
    // one the stored index, so both refer to the same cell numbering.
    const auto check = [&](std::uint64_t cell, double v) -> Result<void> {
      if (representable(v)) return {};
      return fail(CoreError::invalid_input(str_cat(effect_name("table", j, t.u), " values cell ", cell, " ", v,
                                                   " has no relativity under the log link (exp of it is not a "
                                                   "positive finite number)")));
    };
    if (const auto* sparse = std::get_if<Tensor::Sparse>(&t.values.data)) {
      for (const SparseEntry& e : sparse->entries) VOSTREL_CHECK(check(e.index, e.value));
      // The cells no entry holds read 0, whose relativity is 1.
    } else {
      const std::vector<double>& values = std::get<Tensor::Dense>(t.values.data).values;
      for (std::size_t c = 0; c < values.size(); ++c) VOSTREL_CHECK(check(c, values[c]));
    }
  }
  return {};
}

}  // namespace

// A repeated feature set would be dropped by every map keyed by support.
Result<void> check_unique_feature_sets(const TableBank& bank) {
  // Tables and factored effects go into one map, so a table and a factored effect over the same
  // features clash as well. The stored name lets the message point to the earlier of the two.
  std::map<std::vector<std::uint32_t>, std::string> seen;
  const auto visit = [&](const FeatureSet& u, std::string name) -> Result<void> {
    std::vector<std::uint32_t> key;
    key.reserve(u.size());
    for (const FeatureId id : u) key.push_back(id.value);
    // The name is copied into the map, not moved, because the message below still needs it.
    auto [it, fresh] = seen.try_emplace(std::move(key), name);
    if (!fresh)
      return fail(CoreError::invalid_input(str_cat(name, " duplicates the feature set of ", it->second)));
    return {};
  };
  for (std::size_t j = 0; j < bank.tables.size(); ++j)
    VOSTREL_CHECK(visit(bank.tables[j].u, effect_name("table", j, bank.tables[j].u)));
  for (std::size_t j = 0; j < bank.factored.size(); ++j)
    VOSTREL_CHECK(visit(bank.factored[j].u, effect_name("factored", j, bank.factored[j].u)));
  return {};
}

// Runs all checks in an order where each may rely on those before it, and stops at the first
// failure. Keep the length comparisons ahead of the calls that index by axis or by raw feature
// when adding a check.
Result<void> TableModel::validate() const {
  if (schema_version != kTablesSchemaVersion)
    return fail(CoreError::serialization(str_cat("tables model schema_version ", schema_version, " outside ",
                                                 kTablesSchemaVersion, "..=", kTablesSchemaVersion)));
  if (!std::isfinite(bank.f0))
    return fail(CoreError::invalid_input(str_cat("tables model bank.f0 must be finite, got ", bank.f0)));
  // The number of model axes; grids, provenance, feature names and feature kinds must all have
  // this length, as they are read side by side.
  const std::size_t n = grids.size();
  if (n != provenance.size())
    return fail(CoreError::shape_mismatch(
        str_cat("tables model grids len ", n, " != provenance len ", provenance.size())));
  const std::uint64_t n_raw = raw_feature_count(provenance);
  // Merged grids are kept per raw feature and not per model axis, so two encoding channels of one
  // raw feature share a single merged grid.
  if (bank.merged_grids.size() != n_raw)
    return fail(CoreError::shape_mismatch(str_cat("tables model bank merged_grids len ", bank.merged_grids.size(),
                                                  " != raw feature count ", n_raw)));
  if (schema.feature_names.size() != n)
    return fail(CoreError::shape_mismatch(
        str_cat("tables model feature_names len ", schema.feature_names.size(), " != feature count ", n)));
  if (schema.feature_kinds.size() != n)
    return fail(CoreError::shape_mismatch(
        str_cat("tables model feature_kinds len ", schema.feature_kinds.size(), " != feature count ", n)));
  VOSTREL_CHECK(check_schema_indices(*this));
  for (std::size_t i = 0; i < n; ++i) VOSTREL_CHECK(validate_border_grid("serve", i, grids[i]));
  VOSTREL_CHECK(check_level_bins(*this));

  // Built once and passed on, since the grid, axis and joint checks below all depend on how many
  // channels a raw feature has.
  const RawChannels channels = VOSTREL_TRY(channels_by_raw(provenance, n_raw));
  for (std::size_t r = 0; r < bank.merged_grids.size(); ++r) {
    if (r > std::numeric_limits<std::uint32_t>::max())
      return fail(internal_error("raw feature index exceeded u32 validating merged grids"));
    const BorderGrid& g = bank.merged_grids[r];
    // With fewer than two channels the merged grid is an ordinary one and meets the same rules as
    // a serve grid. With more it only carries a cell count, which is why its borders must be
    // empty.
    if (channels[r].size() < 2) {
      VOSTREL_CHECK(validate_border_grid("bank merged", r, g));
      continue;
    }
    if (g.missing_bin != 0)
      return fail(CoreError::invalid_input(
          str_cat("bank merged joint grid ", r, " missing_bin must be 0, got ", g.missing_bin)));
    if (g.n_bins < 2)
      return fail(CoreError::invalid_input(str_cat("bank merged joint grid ", r, " n_bins must be >= 2, got ", g.n_bins)));
    if (!g.borders.empty())
      return fail(CoreError::invalid_input(str_cat("bank merged joint grid ", r,
                                                   " must have empty borders (P1 multi-channel placeholder), got ",
                                                   g.borders.size(), " border(s)")));
  }

  for (std::size_t j = 0; j < bank.tables.size(); ++j)
    VOSTREL_CHECK(check_table(effect_name("table", j, bank.tables[j].u), bank.tables[j], n_raw));
  for (std::size_t j = 0; j < bank.factored.size(); ++j) {
    const FactoredEffect& f = bank.factored[j];
    // The shared checks run before the effect's own validation, so a bad axis or feature set is
    // reported with the effect's name and position.
    VOSTREL_CHECK(check_effect_head(effect_name("factored", j, f.u), f.variance, f.u, f.axes, n_raw));
    // The effect's own check treats an order out of range as a broken invariant.
    if (f.u.size() < kMinFactoredOrder || f.u.size() > kMaxFactoredOrder)
      return fail(CoreError::invalid_input(str_cat(effect_name("factored", j, f.u), " order ", f.u.size(),
                                                   " outside ", kMinFactoredOrder, "..=", kMaxFactoredOrder)));
    VOSTREL_CHECK(f.validate());
    // Needs the effect's own check to have passed, because it indexes the weights and masks by
    // axis.
    VOSTREL_CHECK(check_factored_lengths(effect_name("factored", j, f.u), f));
  }

  // Scoring reads every axis through its raw feature's merged grid.
  for (std::size_t j = 0; j < bank.tables.size(); ++j)
    VOSTREL_CHECK(check_axes_against_merged(effect_name("table", j, bank.tables[j].u), bank.tables[j].axes,
                                            bank.merged_grids, channels));
  for (std::size_t j = 0; j < bank.factored.size(); ++j)
    VOSTREL_CHECK(check_axes_against_merged(effect_name("factored", j, bank.factored[j].u), bank.factored[j].axes,
                                            bank.merged_grids, channels));
  VOSTREL_CHECK(check_unique_feature_sets(bank));
  // What serving, explaining, exporting and saving read beyond the shapes above.
  VOSTREL_CHECK(validate_axis_layout("tables model ", provenance));
  VOSTREL_CHECK(validate_axis_encoders("tables model ", schema.cat_encoders, provenance, grids));
  VOSTREL_CHECK(validate_objective_tag("tables model ", schema.objective));
  // Rebuilds joint axes from the encoders and serve grids, so it follows the checks of both.
  VOSTREL_CHECK(check_joint_cells(*this, channels));
  // Reads the merged and serve grids by raw feature and axis, and its binary search needs the
  // ascending serve borders confirmed earlier.
  VOSTREL_CHECK(check_merged_borders_served(*this));
  // By now every table value is known to be finite, so the largest magnitudes are real numbers and
  // only their sum can grow too large.
  VOSTREL_CHECK(check_raw_score_bound(bank));
  VOSTREL_CHECK(check_log_relativities(*this));
  // The explanations re-weight a bank under its own measure; a joint bank is
  // read as the tables it holds.
  if (bank.w.tag != RefMeasure::Tag::Joint)
    if (auto measure = validate_ref_measure(bank.w); !measure)
      return fail(CoreError::invalid_config(str_cat("tables model bank measure: ", measure.error().message)));
  return {};
}

}  // namespace vostrel
