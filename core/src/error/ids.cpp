/*
 * Builds message text for ids and axis kinds by nesting: a set wraps its bare list, which joins
 * the print form of each id.
 */
#include "error/ids.hpp"

namespace vostrel {

std::string to_string(FeatureId id) { return "FeatureId(" + std::to_string(id.value) + ")"; }

std::string to_string(TsEncodingId id) {
  return "TsEncodingId(" + std::to_string(static_cast<unsigned>(id.value)) + ")";
}

std::string bare_list(const FeatureSet& set) {
  std::string out = "[";
  // The separator goes before every id but the first, so an empty set gives "[]".
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i != 0) out += ", ";
    out += to_string(set[i]);
  }
  out += "]";
  return out;
}

std::string to_string(const FeatureSet& set) { return "FeatureSet(" + bare_list(set) + ")"; }

std::string to_string(const AxisKind& kind) {
  switch (kind.tag) {
    case AxisKind::Tag::Numeric:
      return "Numeric";
    case AxisKind::Tag::Missing:
      return "Missing";
    case AxisKind::Tag::CategoricalTS:
      return "CategoricalTS { encoding: " + to_string(kind.encoding) + " }";
  }
  // Reached only if the tag holds a value outside its three enumerators.
  return "Numeric";
}

}  // namespace vostrel
