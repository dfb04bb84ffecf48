/*
 * Reads the target-statistic settings and their three enumerations from a JSON cursor. Each
 * enumeration reader passes its variant list to read_enum and gets back a position in that list,
 * while a callback stores the variant's single field in a local. Position and local are then
 * combined through the type's factory function. The settings reader runs these three for its first
 * fields and reads bare numbers for the rest, all advancing the same cursor.
 */
#include "serialize/json_read/ts_config.hpp"

#include "serialize/json_read/record.hpp"

namespace vostrel {
namespace {

// Each list is in its Tag order.
constexpr VariantSpec kLeakageVariants[] = {
    {"Ordered", VariantForm::Struct}, {"KFold", VariantForm::Struct}, {"LeaveOneOut"}};
constexpr VariantSpec kSmoothVariants[] = {{"Fixed", VariantForm::Struct}, {"Auto"}};
constexpr VariantSpec kTargetVariants[] = {{"Mean"}, {"LogMean"}, {"Count"}, {"ClassFreq", VariantForm::Struct}};

constexpr FieldSpec kNPermsField[] = {{"n_perms"}};
constexpr FieldSpec kKField[] = {{"k"}};
constexpr FieldSpec kMField[] = {{"m"}};
constexpr FieldSpec kClassField[] = {{"class"}};

// The position of a name here is the case number in deserialize_ts_config_json, so the two must be
// changed together: "one_hot_max_size" stands at 4 and case 4 fills it.
constexpr FieldSpec kTsConfigFields[] = {{"leakage"},        {"smooth"},          {"target"},
                                         {"target_borders"}, {"one_hot_max_size"}, {"min_data_per_group"}};

}  // namespace

Result<LeakageScheme> deserialize_leakage_scheme_json(JsonCursor& c) {
  // Shared by both variants that carry a field, since each holds one u32. LeaveOneOut leaves it at
  // 0 and never uses it.
  std::uint32_t n = 0;
  auto read_n = [&](JsonCursor& in) -> Result<void> {
    n = VOSTREL_TRY(read_u32(in));
    return {};
  };
  const std::size_t v = VOSTREL_TRY(read_enum(c, kLeakageVariants, [&](std::size_t i) -> Result<void> {
    // Only positions 0 and 1 are marked Struct, so whatever is not 0 is KFold. {"KFold":{"k":5}}
    // gives position 1 and n = 5, hence kfold(5).
    if (i == 0) return read_one_field_variant(c, kLeakageSchemeOrderedTexts, kNPermsField, read_n);
    return read_one_field_variant(c, kLeakageSchemeKFoldTexts, kKField, read_n);
  }));
  if (v == 0) return LeakageScheme::ordered(n);
  if (v == 1) return LeakageScheme::kfold(n);
  return LeakageScheme::leave_one_out();
}

Result<Smooth> deserialize_smooth_json(JsonCursor& c) {
  float m = 0.0f;
  // The position is ignored because Fixed is the only variant here with a field.
  const std::size_t v = VOSTREL_TRY(read_enum(c, kSmoothVariants, [&](std::size_t) -> Result<void> {
    return read_one_field_variant(c, kSmoothFixedTexts, kMField, [&](JsonCursor& in) -> Result<void> {
      m = VOSTREL_TRY(read_f32(in));
      return {};
    });
  }));
  return v == 0 ? Smooth::fixed(m) : Smooth::automatic();
}

Result<CatTarget> deserialize_cat_target_json(JsonCursor& c) {
  std::uint32_t cls = 0;
  const std::size_t v = VOSTREL_TRY(read_enum(c, kTargetVariants, [&](std::size_t) -> Result<void> {
    return read_one_field_variant(c, kCatTargetClassFreqTexts, kClassField, [&](JsonCursor& in) -> Result<void> {
      cls = VOSTREL_TRY(read_u32(in));
      return {};
    });
  }));
  switch (v) {
    case 0: return CatTarget::mean();
    case 1: return CatTarget::log_mean();
    case 2: return CatTarget::count();
    // Position 3, ClassFreq, the one target that uses cls.
    default: return CatTarget::class_freq(cls);
  }
}

Result<TsConfig> deserialize_ts_config_json(JsonCursor& c) {
  TsConfig cfg;
  static constexpr RecordShape kShape{kTsConfigTexts, kTsConfigFields};
  VOSTREL_CHECK(read_record(c, kShape, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: cfg.leakage = VOSTREL_TRY(deserialize_leakage_scheme_json(c)); break;
      case 1: cfg.smooth = VOSTREL_TRY(deserialize_smooth_json(c)); break;
      case 2: cfg.target = VOSTREL_TRY(deserialize_cat_target_json(c)); break;
      case 3: cfg.target_borders = VOSTREL_TRY(read_u32(c)); break;
      case 4: cfg.one_hot_max_size = VOSTREL_TRY(read_u32(c)); break;
      // Position 5, min_data_per_group, the only float among the plain numbers.
      default: cfg.min_data_per_group = VOSTREL_TRY(read_f32(c)); break;
    }
    return {};
  }));
  return cfg;
}

}  // namespace vostrel
