#include "engine/mod/axis_layout.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "cat/encoder_grid.hpp"
#include "config/validate.hpp"
#include "error/format.hpp"

namespace vostrel {
namespace {

bool categorical(const AxisProvenance& p) { return p.kind.tag == AxisKind::Tag::CategoricalTS; }

// Fewer levels than this always give a grid of at most 65533 borders, so the
// encoder's grid can be derived without overflowing a bin count.
constexpr std::size_t kMaxDerivableLevels = 65534;

}  // namespace

Result<void> validate_axis_layout(std::string_view owner, std::span<const AxisProvenance> provenance) {
  // Serving binds x column j to raw feature j and the label columns to the
  // raw features after x's; the decomposition and the table scorers index
  // merged grids by raw feature and build a joint axis from every raw feature
  // of several axes.
  std::size_t n_plain = 0;
  while (n_plain < provenance.size() && !categorical(provenance[n_plain])) ++n_plain;
  for (std::size_t a = 0; a < provenance.size(); ++a) {
    const AxisProvenance& p = provenance[a];
    if (!categorical(p) && (a >= n_plain || p.raw != a))
      return fail(CoreError::invalid_input(str_cat(owner, "axis ", a, " (", p.kind, ") has raw feature ", p.raw,
                                                   ": the axes that are not categorical come first, axis j on raw "
                                                   "feature j")));
    if (categorical(p) && p.raw < n_plain)
      return fail(CoreError::invalid_input(str_cat(owner, "categorical axis ", a, " has raw feature ", p.raw,
                                                   ", one of the ", n_plain, " raw features before the categorical "
                                                   "ones")));
    for (std::size_t b = n_plain; b < a; ++b)
      if (provenance[b].raw == p.raw && provenance[b].kind == p.kind)
        return fail(CoreError::invalid_input(str_cat(owner, "categorical axes ", b, " and ", a, " repeat raw feature ",
                                                     p.raw, " channel ", p.kind.encoding.value)));
  }
  // The categorical raw features run on from n_plain without a gap; sorted,
  // so a stray large id costs nothing.
  std::vector<std::uint32_t> raws;
  raws.reserve(provenance.size() - n_plain);
  for (std::size_t a = n_plain; a < provenance.size(); ++a) raws.push_back(provenance[a].raw);
  std::sort(raws.begin(), raws.end());
  raws.erase(std::unique(raws.begin(), raws.end()), raws.end());
  for (std::size_t i = 0; i < raws.size(); ++i)
    if (raws[i] != n_plain + i)
      return fail(CoreError::invalid_input(str_cat(owner, "raw feature ", n_plain + i, " has no axis")));
  return {};
}

Result<void> validate_axis_encoders(std::string_view owner, const CatEncoderStore& store,
                                    std::span<const AxisProvenance> provenance, std::span<const BorderGrid> grids) {
  const std::vector<CatEncoder>& enc = store.encoders;
  for (std::size_t e = 0; e < enc.size(); ++e) {
    const CatEncoder& c = enc[e];
    for (std::size_t f = 0; f < e; ++f)
      if (enc[f].raw == c.raw && enc[f].id == c.id)
        return fail(CoreError::invalid_input(str_cat(owner, "categorical encoders ", f, " and ", e,
                                                     " share raw feature ", c.raw.value, " channel ", c.id.value)));
    const auto axis = std::find_if(provenance.begin(), provenance.end(), [&](const AxisProvenance& p) {
      return categorical(p) && p.raw == c.raw.value && p.kind.encoding == c.id;
    });
    if (axis == provenance.end())
      return fail(CoreError::invalid_input(str_cat(owner, "categorical encoder ", e, " (raw feature ", c.raw.value,
                                                   " channel ", c.id.value, ") belongs to no categorical axis")));
    if (auto ok = validate_ts_config(c.config); !ok)
      return fail(CoreError::invalid_config(str_cat(owner, "categorical encoder ", e, ": ", ok.error().message)));
    if (!std::isfinite(c.base))
      return fail(CoreError::invalid_input(str_cat(owner, "categorical encoder ", e, " base must be finite, got ",
                                                   c.base)));
    for (std::size_t l = 0; l < c.levels.size(); ++l) {
      const CatLevel& level = c.levels[l];
      if (!std::isfinite(level.encoding))
        return fail(CoreError::invalid_input(str_cat(owner, "categorical encoder ", e, " level ", l,
                                                     " encoding must be finite, got ", level.encoding)));
      if (!option_class::non_negative(level.weight))
        return fail(CoreError::invalid_input(str_cat(owner, "categorical encoder ", e, " level ", l,
                                                     " weight must be finite and >= 0, got ", level.weight)));
    }
    // The fit bins an axis by its encoder's grid; serving bins the label
    // encodings by the axis's grid and the rating export by the encoder's.
    const std::size_t a = static_cast<std::size_t>(axis - provenance.begin());
    bool same = a < grids.size() && c.levels.size() <= kMaxDerivableLevels;
    if (same) {
      const Result<BorderGrid> own = validate_cat_encoder(c);
      if (!own) return fail(own.error());
      same = own->n_bins == grids[a].n_bins && own->missing_bin == grids[a].missing_bin &&
             std::equal(own->borders.begin(), own->borders.end(), grids[a].borders.begin(), grids[a].borders.end());
    }
    if (!same)
      return fail(CoreError::invalid_input(str_cat(owner, "categorical axis ", a, " grid is not the grid of its "
                                                   "encoder ", e, "'s levels")));
  }
  return {};
}

Result<void> validate_objective_tag(std::string_view owner, const ObjectiveTag& tag) {
  // A power outside (1, 2) is refused by the edits that need one; a saved
  // document only needs it to be a number.
  if (tag.tweedie_rho && !std::isfinite(*tag.tweedie_rho))
    return fail(CoreError::invalid_input(
        str_cat(owner, "schema objective tweedie_rho must be finite, got ", *tag.tweedie_rho)));
  return {};
}

}  // namespace vostrel
