/*
 * Decodes the body of each binary document into its envelope fields and model. One BinReader is
 * passed through every nested reader, so position and budget carry on from field to field, and the
 * order of the reads is the stored layout. The position after the last field is returned as the
 * consumed count; bytes left over are not an error at this level, since the caller compares the
 * count with the body length.
 */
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

// Kind, format version and schema version of a marked document.
template <class Doc>
BinResult<void> read_marked_envelope(BinReader& r, Doc& doc) {
  // The kind is stored as read and not compared with the expected one here.
  doc.kind = VOSTREL_TRY(r.read_string());
  doc.format_version = VOSTREL_TRY(r.read_u32());
  doc.schema_version = VOSTREL_TRY(r.read_u32());
  return {};
}

// A multiclass body: classes (each by the single-class reader), labels, the
// model's own schema version.
template <class Multi, class Class, class ReadClass>
BinResult<Multi> read_multiclass_body(BinReader& r, ReadClass&& read_class, std::size_t classes_cap) {
  Multi m;
  // The class reader is a parameter, so tree and table models share this body. Both pass the
  // reader of a full single-class model, so each class carries its own fields as well.
  m.classes = VOSTREL_TRY(r.read_list<Class>(read_class, classes_cap));
  m.class_labels = VOSTREL_TRY(deserialize_strings_binary(r));
  m.schema_version = VOSTREL_TRY(r.read_u32());
  return m;
}

}  // namespace

// This document has no kind string: it opens directly with the two versions, so
// read_marked_envelope would misread it.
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
  BinReader r(body, budget);
  DecodedDoc<TablesDoc> out;
  VOSTREL_TRY(read_marked_envelope(r, out.doc));
  out.doc.model = VOSTREL_TRY(deserialize_table_model_binary(r));
  out.consumed = r.position();
  return out;
}

BinResult<DecodedDoc<MultiClassDoc>> decode_multiclass_doc(std::span<const std::uint8_t> body, ByteBudget budget) {
  BinReader r(body, budget);
  DecodedDoc<MultiClassDoc> out;
  VOSTREL_TRY(read_marked_envelope(r, out.doc));
  // The inner parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  out.doc.model = VOSTREL_TRY(
      (read_multiclass_body<MultiClassModel, Model>(r, deserialize_model_binary, kModelClassesCap)));
  out.consumed = r.position();
  return out;
}

BinResult<DecodedDoc<MultiClassTablesDoc>> decode_multiclass_tables_doc(std::span<const std::uint8_t> body,
                                                                        ByteBudget budget) {
  BinReader r(body, budget);
  DecodedDoc<MultiClassTablesDoc> out;
  VOSTREL_TRY(read_marked_envelope(r, out.doc));
  out.doc.model = VOSTREL_TRY(
      (read_multiclass_body<MultiClassTableModel, TableModel>(r, deserialize_table_model_binary, kTableClassesCap)));
  out.consumed = r.position();
  return out;
}

}  // namespace vostrel
