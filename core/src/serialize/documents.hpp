#pragma once
// The envelopes of the four saved model kinds. Fields in persisted order; the
// tree-model document has neither kind nor magic.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/mod/model.hpp"
#include "scoring/multiclass.hpp"
#include "table_model/multiclass_tables.hpp"
#include "table_model/table_model.hpp"

namespace vostrel {

inline constexpr std::uint32_t kFormatVersion = 1;

inline constexpr std::string_view kTablesKind = "vostrel-tables";
inline constexpr std::string_view kMultiClassKind = "vostrel-multiclass";
inline constexpr std::string_view kMultiClassTablesKind = "vostrel-multiclass-tables";
inline constexpr std::string_view kTablesMagic = "VRTM";
inline constexpr std::string_view kMultiClassMagic = "VRMC";
inline constexpr std::string_view kMultiClassTablesMagic = "VRMT";

struct ModelDoc {
  std::uint32_t format_version = kFormatVersion;
  std::uint32_t schema_version = kLowestSchemaVersion;
  Model model;
};

struct TablesDoc {
  std::string kind{kTablesKind};
  std::uint32_t format_version = kFormatVersion;
  std::uint32_t schema_version = kTablesSchemaVersion;
  TableModel model;

  // The envelope a tables model is saved in; the model keeps its own version.
  static TablesDoc make(TableModel model);
};

struct MultiClassDoc {
  std::string kind{kMultiClassKind};
  std::uint32_t format_version = kFormatVersion;
  std::uint32_t schema_version = kLowestSchemaVersion;
  MultiClassModel model;
};

struct MultiClassTablesDoc {
  std::string kind{kMultiClassTablesKind};
  std::uint32_t format_version = kFormatVersion;
  std::uint32_t schema_version = kTablesSchemaVersion;
  MultiClassTableModel model;

  // The envelope carries the multiclass tables requirement; the records keep theirs.
  static MultiClassTablesDoc make(MultiClassTableModel model);
};

}  // namespace vostrel
