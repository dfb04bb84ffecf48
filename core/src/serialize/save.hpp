#pragma once
// Saving the four model kinds as documents. Each save validates the caller's
// model as stored (an error comes back unchanged and nothing is written),
// stamps the schema versions into a private copy, and writes envelope and
// record in one pass. The caller's model is never touched, and saving twice
// gives the same output. A JSON save refuses a non-finite float (it could not
// load back); the binary form keeps every float's bits.
#include <cstdint>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "serialize/documents.hpp"

namespace vostrel {

using DocBytes = std::vector<std::uint8_t>;

Result<std::string> encode_model_json(const Model& model);
Result<DocBytes> encode_model_bytes(const Model& model);
// An envelope written as it stands: no validation, no stamping (the save
// operations above call these; tests build documents in memory with them).
Result<std::string> write_model_doc_json(const ModelDoc& doc);
Result<DocBytes> write_model_doc_bytes(const ModelDoc& doc);
Result<std::string> write_tables_doc_json(const TablesDoc& doc);
Result<DocBytes> write_tables_doc_bytes(const TablesDoc& doc);
Result<std::string> write_multiclass_doc_json(const MultiClassDoc& doc);
Result<DocBytes> write_multiclass_doc_bytes(const MultiClassDoc& doc);
Result<std::string> write_multiclass_tables_doc_json(const MultiClassTablesDoc& doc);
Result<DocBytes> write_multiclass_tables_doc_bytes(const MultiClassTablesDoc& doc);

Result<std::string> encode_tables_json(const TableModel& model);
Result<DocBytes> encode_tables_bytes(const TableModel& model);

Result<std::string> encode_multiclass_json(const MultiClassModel& model);
Result<DocBytes> encode_multiclass_bytes(const MultiClassModel& model);

Result<std::string> encode_multiclass_tables_json(const MultiClassTableModel& model);
Result<DocBytes> encode_multiclass_tables_bytes(const MultiClassTableModel& model);

}  // namespace vostrel
