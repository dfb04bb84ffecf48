/*
 * Turns a decoded envelope into a usable model, or into an error that says why it was refused. The
 * checks run from the cheapest and most general to the most specific: kind where there is one,
 * format version, schema version, and finally validation of the model itself. A document of the
 * wrong kind or version is therefore reported as such, not as a model with bad contents. Each
 * check takes the document by value and moves the model out only after everything has passed.
 */
#include "serialize/doc_checks.hpp"

#include <utility>

namespace vostrel {

std::string quoted_literal(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast they would pass the
    // b < 0x20 test and be escaped as control characters.
    const auto b = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (b < 0x20 || b == 0x7f) {
          out += "\\u{";
          if (b >= 0x10) out += kHex[b >> 4];
          out += kHex[b & 0xf];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

CoreError unsupported_schema_version(std::string_view what, std::uint32_t version) {
  return CoreError::serialization(str_cat("unsupported ", what, " schema_version ", version, " (this build supports ",
                                          kLowestSchemaVersion, "..=", kHighestSchemaVersion, "); ", kReexportHint));
}

// For a version this build supports but which is too low for what the document holds; a version
// outside the range goes to unsupported_schema_version instead.
CoreError schema_version_below(std::string_view what, std::uint32_t version, std::uint32_t required) {
  return CoreError::serialization(str_cat(what, " schema_version ", version, " is below the ", required,
                                          " its contents require (a tree deeper than the legacy cap needs "
                                          "schema_version ",
                                          kHighestSchemaVersion, ")"));
}

namespace {

// Both ends are included.
bool in_supported_range(std::uint32_t v) { return v >= kLowestSchemaVersion && v <= kHighestSchemaVersion; }

}  // namespace

Result<Model> check_model_envelope(ModelDoc doc) {
  if (doc.format_version != kFormatVersion)
    return fail(CoreError::serialization(str_cat("unsupported format_version ", doc.format_version,
                                                 " (this build supports exactly ", kFormatVersion, "); ",
                                                 kReexportHint)));
  // The version is stored in the envelope and in the model, and the two must agree. This comes
  // before the range check, so a mismatched pair is reported as a disagreement even if one of them
  // is also unsupported.
  if (doc.schema_version != doc.model.schema_version)
    return fail(CoreError::serialization(str_cat("envelope schema_version ", doc.schema_version,
                                                 " disagrees with model schema_version ", doc.model.schema_version)));
  if (!in_supported_range(doc.schema_version)) return fail(unsupported_schema_version("model", doc.schema_version));
  // The minimum is worked out from the model's contents, before validate has run on them.
  const std::uint32_t r = required_schema_version(doc.model);
  if (doc.schema_version < r) return fail(schema_version_below("model", doc.schema_version, r));
  VOSTREL_CHECK(validate(doc.model));
  // The explicit move is needed: returning a member of a local object would otherwise copy the
  // whole model.
  return std::move(doc.model);
}

// Only the model is set; the kind and version fields keep the defaults of TablesDoc.
TablesDoc TablesDoc::make(TableModel model) {
  TablesDoc doc;
  doc.model = std::move(model);
  return doc;
}

MultiClassTablesDoc MultiClassTablesDoc::make(MultiClassTableModel model) {
  MultiClassTablesDoc doc;
  // Must come before the move on the next line, because the version is computed from the model's
  // contents.
  doc.schema_version = model.required_schema_version();
  doc.model = std::move(model);
  return doc;
}

Result<TableModel> check_tables_envelope(TablesDoc doc) {
  // The kind is tested first, since the version numbers of another kind of document would make a
  // misleading message. The text comes from the document, so it is quoted with escapes.
  if (doc.kind != kTablesKind)
    return fail(CoreError::serialization(str_cat("not a tables-only envelope: kind ", quoted_literal(doc.kind), " != ",
                                                 quoted_literal(kTablesKind))));
  if (doc.format_version != kFormatVersion)
    return fail(CoreError::serialization(str_cat("unsupported tables format_version ", doc.format_version,
                                                 " (this build supports exactly ", kFormatVersion, ")")));
  if (!in_supported_range(doc.schema_version)) return fail(unsupported_schema_version("tables", doc.schema_version));
  // The floor is one constant for all tables documents, whereas the multiclass check below
  // computes it from the contents.
  if (doc.schema_version < kTablesSchemaVersion)
    return fail(schema_version_below("tables", doc.schema_version, kTablesSchemaVersion));
  VOSTREL_CHECK(doc.model.validate());
  return std::move(doc.model);
}

Result<MultiClassTableModel> check_multiclass_tables_envelope(MultiClassTablesDoc doc) {
  if (doc.kind != kMultiClassTablesKind)
    return fail(CoreError::serialization(str_cat("not a multiclass-tables envelope: kind ", quoted_literal(doc.kind),
                                                 " != ", quoted_literal(kMultiClassTablesKind))));
  if (doc.format_version != kFormatVersion)
    return fail(CoreError::serialization(str_cat("unsupported multiclass-tables format_version ", doc.format_version,
                                                 " (this build supports ", kFormatVersion, ")")));
  if (!in_supported_range(doc.schema_version)) return fail(unsupported_schema_version("tables", doc.schema_version));
  // The envelope version is held against what the contents need, not against a version stored in
  // the model.
  const std::uint32_t t = doc.model.required_schema_version();
  if (doc.schema_version < t) return fail(schema_version_below("tables", doc.schema_version, t));
  VOSTREL_CHECK(doc.model.validate());
  return std::move(doc.model);
}

Result<MultiClassModel> check_multiclass_envelope(MultiClassDoc doc) {
  if (doc.kind != kMultiClassKind)
    return fail(CoreError::serialization(str_cat("not a multiclass envelope: kind ", quoted_literal(doc.kind), " != ",
                                                 quoted_literal(kMultiClassKind))));
  if (doc.format_version != kFormatVersion)
    return fail(CoreError::serialization(str_cat("unsupported multiclass format_version ", doc.format_version,
                                                 " (this build supports exactly ", kFormatVersion, ")")));
  // As with a single model, the version is stored twice and must match before its range is
  // considered.
  if (doc.schema_version != doc.model.schema_version)
    return fail(CoreError::serialization(str_cat("multiclass envelope schema_version ", doc.schema_version,
                                                 " disagrees with model schema_version ",
                                                 doc.model.schema_version)));
  if (!in_supported_range(doc.schema_version))
    return fail(unsupported_schema_version("multiclass", doc.schema_version));
  const std::uint32_t r = required_schema_version(doc.model);
  if (doc.schema_version < r) return fail(schema_version_below("multiclass", doc.schema_version, r));
  // Runs last, so validation only sees a model whose version is supported and high enough for its
  // contents.
  VOSTREL_CHECK(validate(doc.model));
  return std::move(doc.model);
}

}  // namespace vostrel
