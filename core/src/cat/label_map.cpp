/*
 * Builds text-to-encoding maps from fitted encoders and finds the model axes they belong to.
 * categorical_label_maps goes from each target-statistic axis to its encoder in the store, then to
 * that encoder's map; lookup_label_encoding reads such a map and falls back to the encoder's base.
 */
#include "cat/label_map.hpp"

#include <algorithm>

namespace vostrel {

namespace {

inline std::uint32_t raw_value(std::uint32_t v) { return v; }
inline std::uint32_t raw_value(FeatureId f) { return f.value; }

}  // namespace

LabelMap build_label_map(const CatEncoder& encoder) {
  LabelMap out;
  std::size_t n = 0;
  for (const CatLevel& l : encoder.levels) n += 1 + l.members.size();
  // An upper bound: an ordinary level lists its own label as its member, so that text is counted
  // twice but stored once.
  out.map.reserve(n);
  for (const CatLevel& l : encoder.levels) {
    out.map.insert_or_assign(l.label, l.encoding);
    for (const std::string& m : l.members) out.map.insert_or_assign(m, l.encoding);
  }
  return out;
}

float lookup_label_encoding(std::string_view label, const LabelMap* cached, const LabelMap* built,
                            const CatEncoder& encoder) {
  // The two maps are not chained: a label absent from the cached map gets the base even if the
  // built map holds it.
  const LabelMap* map = cached != nullptr ? cached : built;
  if (map == nullptr) return encoder.base;
  const float* v = map->find(label);
  return v != nullptr ? *v : encoder.base;
}

const CatEncoder* find_cat_encoder(const CatEncoderStore& store, FeatureId raw, TsEncodingId id) {
  for (const CatEncoder& e : store.encoders) {
    if (e.raw == raw && e.id == id) return &e;
  }
  return nullptr;
}

Result<std::vector<std::optional<LabelMap>>> categorical_label_maps(std::span<const AxisProvenance> provenance,
                                                                    const CatEncoderStore& store) {
  std::vector<std::optional<LabelMap>> out(provenance.size());
  for (std::size_t a = 0; a < provenance.size(); ++a) {
    const AxisProvenance& p = provenance[a];
    if (p.kind.tag != AxisKind::Tag::CategoricalTS) continue;
    const FeatureId raw{raw_value(p.raw)};
    const CatEncoder* enc = find_cat_encoder(store, raw, p.kind.encoding);
    if (enc == nullptr) {
      return fail(internal_error(
          str_cat("categorical encoder ", p.kind.encoding, " for raw feature ", raw, " not found")));
    }
    out[a] = build_label_map(*enc);
  }
  return out;
}

std::vector<std::pair<std::size_t, TsEncodingId>> ts_axes_of_raw(std::span<const AxisProvenance> provenance,
                                                                 std::uint32_t raw) {
  std::vector<std::pair<std::size_t, TsEncodingId>> out;
  for (std::size_t a = 0; a < provenance.size(); ++a) {
    const AxisProvenance& p = provenance[a];
    if (raw_value(p.raw) == raw && p.kind.tag == AxisKind::Tag::CategoricalTS) out.emplace_back(a, p.kind.encoding);
  }
  // Axes were collected in ascending order, and the stable sort keeps that order within one
  // channel. Axes 2 and 5 with channels 1 and 0 come out as (5, 0), (2, 1).
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
  return out;
}

}  // namespace vostrel
