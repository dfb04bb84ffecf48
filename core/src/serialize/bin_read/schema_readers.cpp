/*
 * Reads the parts of a model that describe its inputs: border grids, axis provenance, categorical
 * encoders, link, exactness mode and schema. Small record readers are handed to read_list or
 * read_option, which call them on the same reader. Choices are stored as a variant index followed
 * by the payload of that variant alone, so each branch must read exactly its own payload or the
 * fields after it shift. The public functions are shared with the other document readers.
 */
#include "serialize/bin_read/schema_readers.hpp"

#include <utility>

#include "error/error.hpp"

namespace vostrel {
namespace {

BinResult<BorderGrid> read_grid(BinReader& r) {
  BorderGrid g;
  g.borders = VOSTREL_TRY(r.read_f32_list());
  // The bin count is a u16 and can hold 256, one more than a byte can; the missing bin is a bin
  // index and fits a byte.
  g.n_bins = VOSTREL_TRY(r.read_u16());
  g.missing_bin = VOSTREL_TRY(r.read_byte());
  return g;
}

BinResult<TsConfig> read_ts_config(BinReader& r) {
  TsConfig c;
  // Indexes 0 and 1 are followed by a u32 and the last variant by nothing, so the default branch
  // must not read.
  switch (VOSTREL_TRY(r.read_variant_index(3))) {
    case 0: c.leakage = LeakageScheme::ordered(VOSTREL_TRY(r.read_u32())); break;
    case 1: c.leakage = LeakageScheme::kfold(VOSTREL_TRY(r.read_u32())); break;
    default: c.leakage = LeakageScheme::leave_one_out(); break;
  }
  // Only the fixed form stores a float; automatic smoothing goes straight on to the target.
  if (VOSTREL_TRY(r.read_variant_index(2)) == 0) {
    c.smooth = Smooth::fixed(VOSTREL_TRY(r.read_f32()));
  } else {
    c.smooth = Smooth::automatic();
  }
  switch (VOSTREL_TRY(r.read_variant_index(4))) {
    case 0: c.target = CatTarget::mean(); break;
    case 1: c.target = CatTarget::log_mean(); break;
    case 2: c.target = CatTarget::count(); break;
    // The one target with a payload, a u32 after the index.
    default: c.target = CatTarget::class_freq(VOSTREL_TRY(r.read_u32())); break;
  }
  c.target_borders = VOSTREL_TRY(r.read_u32());
  c.one_hot_max_size = VOSTREL_TRY(r.read_u32());
  c.min_data_per_group = VOSTREL_TRY(r.read_f32());
  return c;
}

BinResult<CatLevel> read_level(BinReader& r) {
  CatLevel l;
  l.label = VOSTREL_TRY(r.read_string());
  l.members = VOSTREL_TRY(deserialize_strings_binary(r));
  l.encoding = VOSTREL_TRY(r.read_f32());
  l.bin = VOSTREL_TRY(r.read_byte());
  l.weight = VOSTREL_TRY(r.read_f32());
  return l;
}

BinResult<CatEncoder> read_encoder(BinReader& r) {
  CatEncoder e;
  e.raw = FeatureId{VOSTREL_TRY(r.read_u32())};
  e.id = TsEncodingId{VOSTREL_TRY(r.read_byte())};
  e.levels = VOSTREL_TRY(r.read_list<CatLevel>(read_level, kLevelsCap));
  e.base = VOSTREL_TRY(r.read_f32());
  e.config = VOSTREL_TRY(read_ts_config(r));
  return e;
}

// Wraps the member function as a plain function of the reader, the form read_list calls.
BinResult<std::string> read_string(BinReader& r) { return r.read_string(); }

}  // namespace

BinResult<std::vector<BorderGrid>> deserialize_border_grids_binary(BinReader& r) {
  return r.read_list<BorderGrid>(read_grid, kGridsCap);
}

// Only the categorical kind carries a payload, one byte for the encoding id. Used for both axis
// provenance and the schema's feature kinds, so a change here alters both.
BinResult<AxisKind> deserialize_axis_kind_binary(BinReader& r) {
  switch (VOSTREL_TRY(r.read_variant_index(3))) {
    case 0: return AxisKind::numeric();
    case 1: return AxisKind::categorical_ts(TsEncodingId{VOSTREL_TRY(r.read_byte())});
    default: return AxisKind::missing();
  }
}

BinResult<std::vector<AxisProvenance>> deserialize_axis_provenance_binary(BinReader& r) {
  return r.read_list<AxisProvenance>(
      [](BinReader& br) -> BinResult<AxisProvenance> {
        AxisProvenance p;
        p.raw = VOSTREL_TRY(br.read_u32());
        p.kind = VOSTREL_TRY(deserialize_axis_kind_binary(br));
        return p;
      },
      kProvenanceCap);
}

BinResult<Link> deserialize_link_binary(BinReader& r) {
  // The stored index is cast straight to the enum, so the enumerator values are part of the file
  // format: renumbering Link would change what saved models mean.
  return static_cast<Link>(VOSTREL_TRY(r.read_variant_index(3)));
}

BinResult<ExactnessMode> deserialize_exactness_mode_binary(BinReader& r) {
  ExactnessMode m;
  // Index 0 means exact and ends the record; index 1 is followed by the reason string.
  m.exact = VOSTREL_TRY(r.read_variant_index(2)) == 0;
  if (!m.exact) m.reason = VOSTREL_TRY(r.read_string());
  return m;
}

BinResult<std::vector<std::string>> deserialize_strings_binary(BinReader& r) {
  return r.read_list<std::string>(read_string, kStringsCap);
}

BinResult<ObjectiveTag> deserialize_objective_tag_binary(BinReader& r) {
  ObjectiveTag t;
  // A model record holds a link twice, here and as a field of its own; each is read independently.
  t.link = VOSTREL_TRY(deserialize_link_binary(r));
  // As with the link, the six Loss values are tied to their stored numbers.
  t.loss = static_cast<Loss>(VOSTREL_TRY(r.read_variant_index(6)));
  t.tweedie_rho = VOSTREL_TRY(r.read_option<float>([](BinReader& br) { return br.read_f32(); }));
  return t;
}

BinResult<ModelSchema> deserialize_model_schema_binary(BinReader& r) {
  ModelSchema s;
  s.feature_names = VOSTREL_TRY(deserialize_strings_binary(r));
  s.feature_kinds = VOSTREL_TRY(r.read_list<AxisKind>(deserialize_axis_kind_binary, kFeatureKindsCap));
  s.cat_encoders.encoders = VOSTREL_TRY(r.read_list<CatEncoder>(read_encoder, kEncodersCap));
  // Labels are optional: an absent list stays distinct from one that is present but empty.
  s.class_labels = VOSTREL_TRY(r.read_option<std::vector<std::string>>(deserialize_strings_binary));
  s.objective = VOSTREL_TRY(deserialize_objective_tag_binary(r));
  return s;
}

}  // namespace vostrel
