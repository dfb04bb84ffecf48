#pragma once
// The envelopes of the four saved model kinds. Fields in persisted order; the
// tree-model document has neither kind nor magic.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/mod/model.hpp"
#include "scoring/multiclass.hpp"

namespace vostrel {

inline constexpr std::uint32_t kFormatVersion = 1;

inline constexpr std::string_view kMultiClassKind = "vostrel-multiclass";
inline constexpr std::string_view kMultiClassMagic = "VRMC";

struct ModelDoc {
  std::uint32_t format_version = kFormatVersion;
  std::uint32_t schema_version = kLowestSchemaVersion;
  Model model;
};

struct MultiClassDoc {
  std::string kind{kMultiClassKind};
  std::uint32_t format_version = kFormatVersion;
  std::uint32_t schema_version = kLowestSchemaVersion;
  MultiClassModel model;
};

}  // namespace vostrel
