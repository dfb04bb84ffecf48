#pragma once
// The load checks every decoded document passes before it yields its model.
// They take the document by value and are the only way a decoded document
// gives up its model: format, kind and version rules first, then the model
// kind's own validation, whose errors keep their kinds.
#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "serialize/documents.hpp"

namespace vostrel {

// Ends every message that refuses a document outright.
inline constexpr std::string_view kReexportHint =
    "pin the vostrel version that produced this artifact, or re-export it (refit or re-save) under this build";

// A kind as it appears in a message: in double quotes, with `"` and `\`
// escaped, tab, CR and LF as \t \r \n, other control bytes as \u{hex}.
std::string quoted_literal(std::string_view text);

// The shared version-rule messages; `what` names the checked kind ("model",
// "tables", "multiclass").
CoreError unsupported_schema_version(std::string_view what, std::uint32_t version);
CoreError schema_version_below(std::string_view what, std::uint32_t version, std::uint32_t required);

Result<Model> check_model_envelope(ModelDoc doc);
Result<TableModel> check_tables_envelope(TablesDoc doc);
Result<MultiClassModel> check_multiclass_envelope(MultiClassDoc doc);
Result<MultiClassTableModel> check_multiclass_tables_envelope(MultiClassTablesDoc doc);

}  // namespace vostrel
