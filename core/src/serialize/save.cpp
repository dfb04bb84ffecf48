/*
 * Turns in-memory models into complete documents, as JSON text or bytes. Each encode function
 * validates the model, builds a document struct from it and passes that to the matching document
 * writer, which puts the envelope first and the model record after it. Tree models also get their
 * schema versions computed and set on the way, while tables models go through their document's
 * make function. Two templates serve both multiclass kinds and take the per-class writer as an
 * argument.
 */
#include "serialize/save.hpp"

#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "serialize/bin_writer.hpp"
#include "serialize/json_writer.hpp"
#include "serialize/model_writers.hpp"
#include "serialize/schema_writers.hpp"
#include "serialize/table_writers.hpp"

namespace vostrel {
namespace {

// The writer refuses a non-finite float as "non-finite float {v} at {path}";
// a saved document says what to do instead.
CoreError save_error(CoreError e) {
  // The match is on the writer's own wording, so this prefix and that message must change
  // together. For "non-finite float inf at P", rest is "inf at P", the separator is found at 3 and
  // the path starts at 3 + 4 = 7, which gives "cannot save non-finite value inf at P as JSON" plus
  // the hint about the binary form.
  constexpr std::string_view kWriterText = "non-finite float ";
  constexpr std::string_view kAt = " at ";
  if (e.kind != ErrorKind::Serialization || !e.message.starts_with(kWriterText)) return e;
  const std::string_view rest = std::string_view(e.message).substr(kWriterText.size());
  // The value comes before the path, so taking the first match keeps a path whole even if it
  // contains the separator itself.
  const std::size_t at = rest.find(kAt);
  if (at == std::string_view::npos) return e;
  return CoreError::serialization(str_cat("cannot save non-finite value ", rest.substr(0, at), " at ",
                                          rest.substr(at + kAt.size()),
                                          " as JSON; the binary form (to_bytes) keeps it"));
}

// The write calls made before this have no result that is looked at, so a refused float surfaces
// only here, when the writer is consumed.
Result<std::string> finish_json(JsonWriter&& w) {
  auto text = std::move(w).finish();
  if (!text) return fail(save_error(std::move(text).error()));
  return std::move(*text);
}

// Opens the document object and writes the envelope members before "model".
// The tree-model document has no kind.
JsonWriter begin_json_doc(std::optional<std::string_view> kind, std::uint32_t format_version,
                          std::uint32_t schema_version) {
  JsonWriter w(JsonLayout::Pretty, NonFinite::Refuse, "JSON document");
  w.begin_object();
  if (kind) w.member_string("kind", *kind);
  w.member_u64("format_version", format_version);
  w.member_u64("schema_version", schema_version);
  // Leaves the object open with the key just written, so the caller owes exactly one value and
  // then one end_object.
  w.key("model");
  return w;
}

// The magic, then kind, format version and schema version of a marked document.
BinWriter begin_marked_doc(std::string_view magic, std::string_view kind, std::uint32_t format_version,
                           std::uint32_t schema_version) {
  BinWriter w("binary document");
  w.write_raw(std::span(reinterpret_cast<const std::uint8_t*>(magic.data()), magic.size()));
  w.write_string(kind);
  w.write_u32(format_version);
  w.write_u32(schema_version);
  return w;
}

// The multiclass bodies: classes, class labels, the multiclass schema version.
template <class Doc, class WriteClass>
Result<std::string> multiclass_doc_json(const Doc& doc, WriteClass&& write_class) {
  JsonWriter w = begin_json_doc(doc.kind, doc.format_version, doc.schema_version);
  w.begin_object();
  w.key("classes");
  w.begin_array();
  for (const auto& c : doc.model.classes) write_class(w, c);
  w.end_array();
  w.key("class_labels");
  w.write_string_array(doc.model.class_labels);
  w.member_u64("schema_version", doc.model.schema_version);
  // Closes the model body; the next call closes the document object that begin_json_doc left open.
  w.end_object();
  w.end_object();
  return finish_json(std::move(w));
}

template <class Doc, class WriteClass>
Result<DocBytes> multiclass_doc_bytes(std::string_view magic, const Doc& doc, WriteClass&& write_class) {
  BinWriter w = begin_marked_doc(magic, doc.kind, doc.format_version, doc.schema_version);
  // The count is followed by the class records back to back. A record has no length of its own, so
  // a reader must decode one fully to find the next.
  w.write_len(doc.model.classes.size());
  for (const auto& c : doc.model.classes) write_class(w, c);
  serialize_strings_binary(w, doc.model.class_labels);
  w.write_u32(doc.model.schema_version);
  return std::move(w).finish();
}

Result<ModelDoc> stamped_model_doc(const Model& model) {
  VOSTREL_CHECK(validate(model));
  ModelDoc doc;
  doc.model = model;
  // The version is worked out on the copy and stored both in the envelope and in the model, so the
  // two agree.
  doc.schema_version = required_schema_version(doc.model);
  doc.model.schema_version = doc.schema_version;
  return doc;
}

Result<MultiClassDoc> stamped_multiclass_doc(const MultiClassModel& model) {
  VOSTREL_CHECK(validate(model));
  MultiClassDoc doc;
  doc.model = model;
  // One version is computed for the whole model before any class is changed, then set on every
  // class, the model and the envelope. If it comes to 2, a class stored with 1 leaves with 2.
  const std::uint32_t r = required_schema_version(doc.model);
  for (Model& c : doc.model.classes) c.schema_version = r;
  doc.model.schema_version = r;
  doc.schema_version = r;
  return doc;
}

// Validation runs first as for the tree models, but no version is set at this point.
Result<TablesDoc> tables_doc(const TableModel& model) {
  VOSTREL_CHECK(model.validate());
  return TablesDoc::make(model);
}

Result<MultiClassTablesDoc> multiclass_tables_doc(const MultiClassTableModel& model) {
  VOSTREL_CHECK(model.validate());
  return MultiClassTablesDoc::make(model);
}

}  // namespace

Result<std::string> write_model_doc_json(const ModelDoc& doc) {
  JsonWriter w = begin_json_doc(std::nullopt, doc.format_version, doc.schema_version);
  serialize_model_json(w, doc.model);
  w.end_object();
  return finish_json(std::move(w));
}

// This form has neither magic nor kind and begins directly with the format version, so it does not
// go through begin_marked_doc.
Result<DocBytes> write_model_doc_bytes(const ModelDoc& doc) {
  BinWriter w("binary document");
  w.write_u32(doc.format_version);
  w.write_u32(doc.schema_version);
  serialize_model_binary(w, doc.model);
  return std::move(w).finish();
}

Result<std::string> encode_model_json(const Model& model) {
  // A validation error leaves through VOSTREL_TRY before any writer exists.
  return write_model_doc_json(VOSTREL_TRY(stamped_model_doc(model)));
}

Result<DocBytes> encode_model_bytes(const Model& model) {
  return write_model_doc_bytes(VOSTREL_TRY(stamped_model_doc(model)));
}

Result<std::string> write_tables_doc_json(const TablesDoc& doc) {
  JsonWriter w = begin_json_doc(doc.kind, doc.format_version, doc.schema_version);
  serialize_table_model_json(w, doc.model);
  w.end_object();
  return finish_json(std::move(w));
}

Result<DocBytes> write_tables_doc_bytes(const TablesDoc& doc) {
  BinWriter w = begin_marked_doc(kTablesMagic, doc.kind, doc.format_version, doc.schema_version);
  serialize_table_model_binary(w, doc.model);
  return std::move(w).finish();
}

Result<std::string> write_multiclass_doc_json(const MultiClassDoc& doc) {
  return multiclass_doc_json(doc, serialize_model_json);
}

Result<DocBytes> write_multiclass_doc_bytes(const MultiClassDoc& doc) {
  // Each class is written exactly as a single model is, so a change to that record changes this
  // document too.
  return multiclass_doc_bytes(kMultiClassMagic, doc, serialize_model_binary);
}

Result<std::string> write_multiclass_tables_doc_json(const MultiClassTablesDoc& doc) {
  return multiclass_doc_json(doc, serialize_table_model_json);
}

Result<DocBytes> write_multiclass_tables_doc_bytes(const MultiClassTablesDoc& doc) {
  return multiclass_doc_bytes(kMultiClassTablesMagic, doc, serialize_table_model_binary);
}

Result<std::string> encode_tables_json(const TableModel& model) {
  return write_tables_doc_json(VOSTREL_TRY(tables_doc(model)));
}

Result<DocBytes> encode_tables_bytes(const TableModel& model) {
  return write_tables_doc_bytes(VOSTREL_TRY(tables_doc(model)));
}

Result<std::string> encode_multiclass_json(const MultiClassModel& model) {
  return write_multiclass_doc_json(VOSTREL_TRY(stamped_multiclass_doc(model)));
}

Result<DocBytes> encode_multiclass_bytes(const MultiClassModel& model) {
  return write_multiclass_doc_bytes(VOSTREL_TRY(stamped_multiclass_doc(model)));
}

Result<std::string> encode_multiclass_tables_json(const MultiClassTableModel& model) {
  return write_multiclass_tables_doc_json(VOSTREL_TRY(multiclass_tables_doc(model)));
}

Result<DocBytes> encode_multiclass_tables_bytes(const MultiClassTableModel& model) {
  return write_multiclass_tables_doc_bytes(VOSTREL_TRY(multiclass_tables_doc(model)));
}

}  // namespace vostrel
