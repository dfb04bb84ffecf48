/*
 * Reads the category encoder store from JSON in three nested levels: the store holds encoders, and
 * each encoder holds its levels beside a config read elsewhere. Record readers fill one object
 * field by field, and the list readers repeat them over an array using the same cursor. A failure
 * at any depth ends the whole read.
 */
#include "serialize/json_read/cat_encoder.hpp"

#include "serialize/json_read/record.hpp"
#include "serialize/json_read/ts_config.hpp"

namespace vostrel {
namespace {

// Entry order in these tables fixes the indexes used in the callbacks below, so tables and
// switches must change together.
constexpr FieldSpec kStoreFields[] = {{"encoders"}};
constexpr FieldSpec kEncoderFields[] = {{"raw"}, {"id"}, {"levels"}, {"base"}, {"config"}};
constexpr FieldSpec kLevelFields[] = {{"label"}, {"members"}, {"encoding"}, {"bin"}, {"weight"}};

Result<CatLevel> read_level(JsonCursor& c) {
  CatLevel level;
  static constexpr RecordShape kShape{kCatLevelTexts, kLevelFields};
  VOSTREL_CHECK(read_record(c, kShape, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: level.label = VOSTREL_TRY(read_string(c)); break;
      // Members are kept in document order, with no check for repeats or for an empty list.
      case 1: level.members = VOSTREL_TRY(read_list(c, read_string, "category members")); break;
      case 2: level.encoding = VOSTREL_TRY(read_f32(c)); break;
      // Read as an 8-bit value, unlike the float32 encoding and weight around it.
      case 3: level.bin = VOSTREL_TRY(read_u8(c)); break;
      default: level.weight = VOSTREL_TRY(read_f32(c)); break;
    }
    return {};
  }));
  return level;
}

Result<CatEncoder> read_encoder(JsonCursor& c) {
  CatEncoder enc;
  static constexpr RecordShape kShape{kCatEncoderTexts, kEncoderFields};
  VOSTREL_CHECK(read_record(c, kShape, [&](std::size_t i) -> Result<void> {
    switch (i) {
      // The raw feature id is 32 bits wide and the encoding id 8 bits; each is wrapped in its own
      // id type right after reading.
      case 0: enc.raw = FeatureId{VOSTREL_TRY(read_u32(c))}; break;
      case 1: enc.id = TsEncodingId{VOSTREL_TRY(read_u8(c))}; break;
      case 2: enc.levels = VOSTREL_TRY(deserialize_cat_levels_json(c)); break;
      case 3: enc.base = VOSTREL_TRY(read_f32(c)); break;
      default: enc.config = VOSTREL_TRY(deserialize_ts_config_json(c)); break;
    }
    return {};
  }));
  return enc;
}

}  // namespace

Result<std::vector<CatLevel>> deserialize_cat_levels_json(JsonCursor& c) {
  return read_list(c, read_level, "category levels");
}

Result<std::vector<CatEncoder>> deserialize_cat_encoders_json(JsonCursor& c) {
  return read_list(c, read_encoder, "category encoders");
}

Result<CatEncoderStore> deserialize_cat_encoder_store_json(JsonCursor& c) {
  CatEncoderStore store;
  static constexpr RecordShape kShape{kCatEncoderStoreTexts, kStoreFields};
  // There is a single field, so the index is not needed.
  VOSTREL_CHECK(read_record(c, kShape, [&](std::size_t) -> Result<void> {
    store.encoders = VOSTREL_TRY(deserialize_cat_encoders_json(c));
    return {};
  }));
  return store;
}

}  // namespace vostrel
