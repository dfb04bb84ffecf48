#pragma once
// The envelope decoders of the four binary documents: envelope fields, then
// the model, all on one budgeted reader over the body (magic excluded). Each
// returns the document with the number of body bytes it consumed; the
// loaders in bin_load.hpp add the magic, the whole-body rule and the load
// check. Internal to the serialize module.
#include <cstddef>
#include <cstdint>
#include <span>

#include "serialize/bin_reader.hpp"
#include "serialize/documents.hpp"

namespace vostrel {

// Classes of a multiclass body, first reservation.
inline constexpr std::size_t kModelClassesCap = 2473;
inline constexpr std::size_t kTableClassesCap = 3542;

template <class Doc>
struct DecodedDoc {
  Doc doc;
  std::size_t consumed = 0;
};

BinResult<DecodedDoc<ModelDoc>> decode_model_doc(std::span<const std::uint8_t> body, ByteBudget budget);
BinResult<DecodedDoc<TablesDoc>> decode_tables_doc(std::span<const std::uint8_t> body, ByteBudget budget);
BinResult<DecodedDoc<MultiClassDoc>> decode_multiclass_doc(std::span<const std::uint8_t> body, ByteBudget budget);
BinResult<DecodedDoc<MultiClassTablesDoc>> decode_multiclass_tables_doc(std::span<const std::uint8_t> body,
                                                                        ByteBudget budget);

}  // namespace vostrel
