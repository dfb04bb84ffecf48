/*
 * Decodes the four JSON documents by one path: read_doc fills an envelope from the whole text, the
 * schema versions are settled where the kind allows raising, and the envelope is moved into its
 * load check, which returns the model. Versions are settled first because the check takes the
 * document by value and sees only the final numbers. The multiclass tree document has no raising
 * step and goes straight from reading to its check.
 */
#include "serialize/json_load.hpp"

#include <algorithm>
#include <utility>

#include "error/format.hpp"
#include "serialize/doc_checks.hpp"
#include "serialize/documents.hpp"
#include "serialize/json_read/models.hpp"
#include "serialize/json_read/record.hpp"

namespace vostrel {
namespace {

// The order is the field index that the callback in read_doc switches on, so a change here must be
// matched there.
constexpr FieldSpec kModelDocFields[] = {{"format_version"}, {"schema_version"}, {"model"}};
constexpr FieldSpec kKindDocFields[] = {{"kind"}, {"format_version"}, {"schema_version"}, {"model"}};

// Reads the whole text as the envelope `Doc`; `read_model` reads its model.
template <class Doc, class ReadModel>
Result<Doc> read_doc(std::string_view text, const RecordTexts& texts, ReadModel&& read_model) {
  // Detected from the envelope type itself: ModelDoc has no kind member and gets the three-field
  // shape, while the other envelopes get four.
  constexpr bool kHasKind = requires(Doc d) { d.kind; };
  const RecordShape shape{texts, kHasKind ? std::span<const FieldSpec>(kKindDocFields)
                                          : std::span<const FieldSpec>(kModelDocFields)};
  return read_json_text(text, [&](JsonCursor& c) -> Result<Doc> {
    Doc doc;
    VOSTREL_CHECK(read_record(c, shape, [&](std::size_t i) -> Result<void> {
      if constexpr (kHasKind) {
        if (i == 0) {
          doc.kind = VOSTREL_TRY(read_string(c));
          return {};
        }
        // With a kind in front the indexes run 1 to 3; shifting them down lets both shapes share
        // one switch, so format_version is case 0 either way.
        --i;
      }
      switch (i) {
        case 0: doc.format_version = VOSTREL_TRY(read_u32(c)); break;
        case 1: doc.schema_version = VOSTREL_TRY(read_u32(c)); break;
        default: doc.model = VOSTREL_TRY(read_model(c)); break;
      }
      return {};
    }));
    return doc;
  });
}

CoreError no_migration_path(std::uint32_t reached, std::uint32_t required) {
  return CoreError::serialization(str_cat("no migration path registered from schema_version ", reached, " to ",
                                          required, "; ", kReexportHint));
}

// The range and below refusals of a tables version against requirement `o`.
Result<void> check_tables_version(std::string_view what, std::uint32_t version, std::uint32_t o) {
  // The range is tested before the requirement, so a version outside the supported range is
  // reported as unsupported even when it is also below `o`.
  if (version < kLowestSchemaVersion || version > kHighestSchemaVersion)
    return fail(unsupported_schema_version(what, version));
  if (version < o) return fail(schema_version_below(what, version, o));
  return {};
}

}  // namespace

Result<Model> decode_model_json(std::string_view text) {
  ModelDoc doc = VOSTREL_TRY(read_doc<ModelDoc>(text, kModelDocTexts, json_internal::deserialize_model_json));
  if (doc.schema_version > kHighestSchemaVersion) {
    return fail(CoreError::serialization(str_cat("unsupported schema_version ", doc.schema_version,
                                                 " (this build supports exactly ", kHighestSchemaVersion, "); ",
                                                 kReexportHint)));
  }
  // The requirement comes from the model's content, not from the version it declares.
  const std::uint32_t r = required_schema_version(doc.model);
  // A document already at or above its requirement skips this block with its versions untouched.
  // Below it, envelope and model must agree first, since raising overwrites both numbers and would
  // hide a disagreement.
  if (doc.schema_version < r) {
    if (doc.schema_version != doc.model.schema_version) {
      return fail(CoreError::serialization(str_cat("envelope schema_version ", doc.schema_version,
                                                   " disagrees with model schema_version ",
                                                   doc.model.schema_version)));
    }
    // The one registered step, 1 -> 2, changes the versions only.
    while (doc.schema_version < r) {
      // A document at 1 that needs 2 passes once and leaves the loop; one at 0 has no step to take
      // and is refused here.
      if (doc.schema_version != 1) return fail(no_migration_path(doc.schema_version, r));
      doc.schema_version = 2;
      doc.model.schema_version = 2;
    }
  }
  return check_model_envelope(std::move(doc));
}

Result<void> migrate_table_model_json(TableModel& model) {
  VOSTREL_CHECK(check_tables_version("tables JSON model", model.schema_version, model.required_schema_version()));
  // Reached only after both version rules pass, so a refused model keeps the version it came with.
  model.schema_version = kTablesSchemaVersion;
  return {};
}

Result<TableModel> decode_tables_json(std::string_view text) {
  TablesDoc doc = VOSTREL_TRY(read_doc<TablesDoc>(text, kTablesDocTexts, json_internal::deserialize_table_model_json));
  // The envelope is judged before the model's own version, so when both are bad the error names
  // "tables JSON".
  VOSTREL_CHECK(check_tables_version("tables JSON", doc.schema_version, doc.model.required_schema_version()));
  VOSTREL_CHECK(migrate_table_model_json(doc.model));
  // Keeps the envelope equal to the model version that was just raised.
  doc.schema_version = kTablesSchemaVersion;
  return check_tables_envelope(std::move(doc));
}

Result<MultiClassModel> decode_multiclass_json(std::string_view text) {
  return check_multiclass_envelope(VOSTREL_TRY(
      read_doc<MultiClassDoc>(text, kMultiClassDocTexts, json_internal::deserialize_multiclass_model_json)));
}

Result<MultiClassTableModel> decode_multiclass_tables_json(std::string_view text) {
  MultiClassTablesDoc doc = VOSTREL_TRY(read_doc<MultiClassTablesDoc>(
      text, kMultiClassTablesDocTexts, json_internal::deserialize_multiclass_table_model_json));
  // The strictest class sets the requirement for the whole document: if one class needs 2, an
  // envelope at 1 is refused even if the other classes would accept it. With no classes it stays
  // at the lowest version.
  std::uint32_t a = kLowestSchemaVersion;
  for (const TableModel& m : doc.model.classes) a = std::max(a, m.required_schema_version());
  VOSTREL_CHECK(check_tables_version("multiclass tables JSON", doc.schema_version, a));
  VOSTREL_CHECK(check_tables_version("multiclass tables JSON model", doc.model.schema_version, a));
  std::uint32_t top = kLowestSchemaVersion;
  // Each class is also checked against its own requirement while being raised, and the first
  // failure ends the decode.
  for (TableModel& m : doc.model.classes) {
    VOSTREL_CHECK(migrate_table_model_json(m));
    top = std::max(top, m.schema_version);
  }
  // Envelope and outer model both take the highest version found among the raised classes, or the
  // lowest supported one if there are none.
  doc.schema_version = top;
  doc.model.schema_version = top;
  return check_multiclass_tables_envelope(std::move(doc));
}

}  // namespace vostrel
