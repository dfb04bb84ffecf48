/*
 * Collects label texts from a store's encoders, merged per raw feature and keyed by its number.
 */
#include "cat/labels.hpp"

#include <set>

namespace vostrel {

std::map<std::uint32_t, std::vector<std::string>> CatEncoderStore::known_labels() const {
  std::map<std::uint32_t, std::vector<std::string>> out;
  std::map<std::uint32_t, std::set<std::string, std::less<>>> seen;
  for (const CatEncoder& enc : encoders) {
    auto& list = out[enc.raw.value];
    auto& have = seen[enc.raw.value];
    auto add = [&](const std::string& label) {
      // The pooled level's own name is left out; its members are listed in its place.
      if (label == kCatRareLabel) return;
      if (have.insert(label).second) list.push_back(label);
    };
    for (const CatLevel& level : enc.levels) {
      if (level.members.empty()) {
        add(level.label);
      } else {
        for (const std::string& m : level.members) add(m);
      }
    }
  }
  return out;
}

std::map<std::uint32_t, std::vector<std::string>> CatEncoderStore::rare_members() const {
  std::map<std::uint32_t, std::vector<std::string>> out;
  for (const CatEncoder& enc : encoders) {
    // The first encoder of a raw feature with a non-empty rare level decides; one without such a
    // level leaves the feature open for the next encoder.
    if (out.contains(enc.raw.value)) continue;
    for (const CatLevel& level : enc.levels) {
      if (level.label == kCatRareLabel && !level.members.empty()) {
        out.emplace(enc.raw.value, level.members);
        break;
      }
    }
  }
  return out;
}

}  // namespace vostrel
