#include "serialize/bin_read/doc_readers.hpp"

#include <string>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "serialize/bin_read/model_reader.hpp"
#include "serialize/bin_read/schema_readers.hpp"
#include "serialize/bin_read/table_readers.hpp"

namespace vostrel {
namespace {

// A marked document: kind, format version, schema version, then the model.
template <class Doc, class ReadModel>
BinResult<DecodedDoc<Doc>> decode_marked(std::span<const std::uint8_t> body, ByteBudget budget,
                                         ReadModel&& read_model) {
  BinReader r(body, budget);
  DecodedDoc<Doc> out;
  out.doc.kind = VOSTREL_TRY(r.read_string());
  out.doc.format_version = VOSTREL_TRY(r.read_u32());
  out.doc.schema_version = VOSTREL_TRY(r.read_u32());
  out.doc.model = VOSTREL_TRY(read_model(r));
  out.consumed = r.position();
  return out;
}

// A multiclass body: classes (each by the single-class reader), labels, the
// model's own schema version.
template <class Multi, class Class, class ReadClass>
BinResult<Multi> read_multiclass_body(BinReader& r, ReadClass&& read_class, std::size_t classes_cap) {
  Multi m;
  m.classes = VOSTREL_TRY(r.read_list<Class>(read_class, classes_cap));
  m.class_labels = VOSTREL_TRY(deserialize_strings_binary(r));
  m.schema_version = VOSTREL_TRY(r.read_u32());
  return m;
}

}  // namespace

BinResult<DecodedDoc<ModelDoc>> decode_model_doc(std::span<const std::uint8_t> body, ByteBudget budget) {
  BinReader r(body, budget);
  DecodedDoc<ModelDoc> out;
  out.doc.format_version = VOSTREL_TRY(r.read_u32());
  out.doc.schema_version = VOSTREL_TRY(r.read_u32());
  out.doc.model = VOSTREL_TRY(deserialize_model_binary(r));
  out.consumed = r.position();
  return out;
}

BinResult<DecodedDoc<TablesDoc>> decode_tables_doc(std::span<const std::uint8_t> body, ByteBudget budget) {
  return decode_marked<TablesDoc>(body, budget, deserialize_table_model_binary);
}

BinResult<DecodedDoc<MultiClassDoc>> decode_multiclass_doc(std::span<const std::uint8_t> body, ByteBudget budget) {
  return decode_marked<MultiClassDoc>(body, budget, [](BinReader& r) {
    return read_multiclass_body<MultiClassModel, Model>(r, deserialize_model_binary, kModelClassesCap);
  });
}

BinResult<DecodedDoc<MultiClassTablesDoc>> decode_multiclass_tables_doc(std::span<const std::uint8_t> body,
                                                                        ByteBudget budget) {
  return decode_marked<MultiClassTablesDoc>(body, budget, [](BinReader& r) {
    return read_multiclass_body<MultiClassTableModel, TableModel>(r, deserialize_table_model_binary,
                                                                  kTableClassesCap);
  });
}

}  // namespace vostrel
