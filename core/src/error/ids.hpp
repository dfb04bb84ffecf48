#pragma once
// Small identifier types that messages across the engine embed, with their print forms.
#include <compare>
#include <cstdint>
#include <string>

#include "util/small_vector.hpp"

namespace vostrel {

// A raw feature index.
struct FeatureId {
  std::uint32_t value = 0;
  friend auto operator<=>(const FeatureId&, const FeatureId&) = default;
};

// One target-statistic channel of a categorical raw feature:
// 0 target statistic, 1 count, 2 + c frequency of class c.
struct TsEncodingId {
  std::uint8_t value = 0;
  friend auto operator<=>(const TsEncodingId&, const TsEncodingId&) = default;
};

// A set of raw features in stored order; eight held inline. As a support its ids
// are sorted and distinct, and supports order lexicographically id by id with a
// proper prefix first ({0} < {0,1} < {0,1,2} < {0,2} < {1}): the `<=>` of
// SmallVector, which every ordered map or set keyed by supports relies on.
using FeatureSet = SmallVector<FeatureId, 8>;

// How an axis of a binned design was made.
struct AxisKind {
  // The order is each variant's index in saved models.
  enum class Tag : std::uint8_t { Numeric, CategoricalTS, Missing };
  Tag tag = Tag::Numeric;
  TsEncodingId encoding{};  // meaningful only for CategoricalTS

  static AxisKind numeric() { return {Tag::Numeric, {}}; }
  static AxisKind missing() { return {Tag::Missing, {}}; }
  static AxisKind categorical_ts(TsEncodingId e) { return {Tag::CategoricalTS, e}; }

  friend bool operator==(const AxisKind& a, const AxisKind& b) {
    return a.tag == b.tag && (a.tag != Tag::CategoricalTS || a.encoding == b.encoding);
  }
};

std::string to_string(FeatureId id);
std::string to_string(TsEncodingId id);
// Debug form: FeatureSet([FeatureId(0), FeatureId(3)]).
std::string to_string(const FeatureSet& set);
// Bare-list form: [FeatureId(0), FeatureId(3)].
std::string bare_list(const FeatureSet& set);
std::string to_string(const AxisKind& kind);

}  // namespace vostrel
