/*
 * Turns the bytes of a saved model into a checked model, for four kinds of document. Each entry
 * point runs the same chain: strip the magic where the kind has one, decode the whole body under a
 * byte budget, then hand the document to the kind's envelope check, which returns the model.
 * VOSTREL_TRY passes on the first failure, so a check never sees a partly decoded document.
 */
#include "serialize/bin_read/bin_load.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "error/format.hpp"
#include "serialize/bin_error.hpp"
#include "serialize/bin_read/doc_readers.hpp"
#include "serialize/doc_checks.hpp"

namespace vostrel {
namespace {

// The body after the kind's four-byte magic; the magic is never claimed.
Result<std::span<const std::uint8_t>> strip_magic(std::span<const std::uint8_t> input, std::string_view magic,
                                                  std::string_view kind_name) {
  // The length test comes first because std::equal reads as many input bytes as the magic has. The
  // cast matters where char is signed: a magic byte above 0x7F would otherwise compare as
  // negative. Short input and wrong bytes give the same message.
  if (input.size() < magic.size() ||
      !std::equal(magic.begin(), magic.end(), input.begin(),
                  [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; })) {
    return fail(CoreError::serialization(str_cat("not a vostrel ", kind_name, " model (missing magic prefix)")));
  }
  return input.subspan(magic.size());
}

// Decodes the body under the budget its length allows and demands that every
// byte of it was read.
template <class Doc, class DecodeDoc>
Result<Doc> decode_whole(std::span<const std::uint8_t> body, DecodeDoc&& decode_doc, std::string_view doc_name,
                         std::string_view length_name) {
  auto decoded = to_result(decode_doc(body, byte_budget_for(body.size())));
  if (!decoded) return fail(std::move(decoded).error());
  // A clean decode is not enough: if 96 bytes of a 100-byte body are read, the load fails and the
  // message gives both numbers.
  if (decoded->consumed != body.size()) {
    return fail(CoreError::serialization(str_cat("trailing bytes after ", doc_name, ": decoded ", decoded->consumed,
                                                 ", ", length_name, " ", body.size())));
  }
  return std::move(decoded->doc);
}

}  // namespace

// With no magic to strip, the body is the whole input, so the length in a trailing-bytes message
// is called "input" here and "body" in the other loaders.
Result<Model> decode_model_bytes(std::span<const std::uint8_t> input) {
  return check_model_envelope(VOSTREL_TRY(decode_whole<ModelDoc>(input, decode_model_doc, "ModelDoc", "input")));
}

Result<TableModel> decode_tables_bytes(std::span<const std::uint8_t> input) {
  const auto body = VOSTREL_TRY(strip_magic(input, kTablesMagic, "tables-only"));
  return check_tables_envelope(VOSTREL_TRY(decode_whole<TablesDoc>(body, decode_tables_doc, "TablesDoc", "body")));
}

Result<MultiClassModel> decode_multiclass_bytes(std::span<const std::uint8_t> input) {
  const auto body = VOSTREL_TRY(strip_magic(input, kMultiClassMagic, "multiclass"));
  return check_multiclass_envelope(
      VOSTREL_TRY(decode_whole<MultiClassDoc>(body, decode_multiclass_doc, "MultiClassDoc", "body")));
}

Result<MultiClassTableModel> decode_multiclass_tables_bytes(std::span<const std::uint8_t> input) {
  const auto body = VOSTREL_TRY(strip_magic(input, kMultiClassTablesMagic, "multiclass-tables"));
  return check_multiclass_tables_envelope(VOSTREL_TRY(
      decode_whole<MultiClassTablesDoc>(body, decode_multiclass_tables_doc, "MultiClassTablesDoc", "body")));
}

}  // namespace vostrel
