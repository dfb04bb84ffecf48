#pragma once
// Records of the categorical encoders: the target-statistic settings of a
// channel, the fitted encoders and the store a model keeps them in. Shared by
// the fit design, the serve binding, the tree-model checks and the channel plans.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error/ids.hpp"

namespace vostrel {

// How training rows are encoded without seeing their own target.
struct LeakageScheme {
  // The order is each variant's persisted index.
  enum class Tag : std::uint8_t { Ordered, KFold, LeaveOneOut };
  Tag tag = Tag::Ordered;
  std::uint32_t n_perms = 0;  // Ordered only: number of permutations
  std::uint32_t k = 0;        // KFold only: number of folds

  static LeakageScheme ordered(std::uint32_t n_perms) { return {Tag::Ordered, n_perms, 0}; }
  static LeakageScheme kfold(std::uint32_t k) { return {Tag::KFold, 0, k}; }
  static LeakageScheme leave_one_out() { return {Tag::LeaveOneOut, 0, 0}; }

  friend bool operator==(const LeakageScheme& a, const LeakageScheme& b) {
    if (a.tag != b.tag) return false;
    switch (a.tag) {
      case Tag::Ordered: return a.n_perms == b.n_perms;
      case Tag::KFold: return a.k == b.k;
      case Tag::LeaveOneOut: return true;
    }
    return false;
  }
};

// Strength of the pull of a level's statistic toward the base.
struct Smooth {
  enum class Tag : std::uint8_t { Fixed, Auto };
  Tag tag = Tag::Fixed;
  float m = 0.0f;  // Fixed only: the prior strength, finite and >= 0

  static Smooth fixed(float m) { return {Tag::Fixed, m}; }
  static Smooth automatic() { return {Tag::Auto, 0.0f}; }
  bool is_auto() const { return tag == Tag::Auto; }

  friend bool operator==(const Smooth& a, const Smooth& b) {
    return a.tag == b.tag && (a.tag != Tag::Fixed || a.m == b.m);
  }
};

// Which statistic of the target a channel encodes.
struct CatTarget {
  enum class Tag : std::uint8_t { Mean, LogMean, Count, ClassFreq };
  Tag tag = Tag::Mean;
  std::uint32_t class_index = 0;  // ClassFreq only: the class whose frequency is encoded

  static CatTarget mean() { return {Tag::Mean, 0}; }
  static CatTarget log_mean() { return {Tag::LogMean, 0}; }
  static CatTarget count() { return {Tag::Count, 0}; }
  static CatTarget class_freq(std::uint32_t c) { return {Tag::ClassFreq, c}; }

  friend bool operator==(const CatTarget& a, const CatTarget& b) {
    return a.tag == b.tag && (a.tag != Tag::ClassFreq || a.class_index == b.class_index);
  }
};

// The target-statistic settings of one channel, fields in persisted order.
struct TsConfig {
  LeakageScheme leakage = LeakageScheme::ordered(1);
  Smooth smooth = Smooth::fixed(0.0f);
  CatTarget target = CatTarget::mean();
  std::uint32_t target_borders = 16;  // carried and persisted; the encoder fit does not read it
  std::uint32_t one_hot_max_size = 0; // direct encoding when 3 <= levels <= this
  float min_data_per_group = 0.0f;    // rare-pooling threshold; 0 turns pooling off

  friend bool operator==(const TsConfig&, const TsConfig&) = default;
};

// The label of the pooled level of rare labels (16 bytes).
inline constexpr std::string_view kCatRareLabel = "__vostrel_rare__";

// One level of an encoder.
struct CatLevel {
  std::string label;
  // Its own label alone for an ordinary level; the pooled labels, ascending by
  // bytes, for the rare level.
  std::vector<std::string> members;
  float encoding = 0.0f;    // full-data target statistic, finite
  std::uint8_t bin = 0;     // 1..254; 0 is every axis's missing code
  float weight = 0.0f;      // summed denominator weight (count channel: summed row weight)

  friend bool operator==(const CatLevel&, const CatLevel&) = default;
};

// One fitted channel of a categorical raw feature.
struct CatEncoder {
  FeatureId raw{};
  TsEncodingId id{};
  std::vector<CatLevel> levels;  // ascending by encoding (total order), ties by label bytes
  float base = 0.0f;             // encoding of labels unseen in training; 0 for the count channel
  TsConfig config{};             // smooth holds the strength used (count channel: as given)

  friend bool operator==(const CatEncoder&, const CatEncoder&) = default;
};

// The categorical encoders of a model, in the order the fit design built them.
struct CatEncoderStore {
  std::vector<CatEncoder> encoders;

  // Every training label per raw feature, in first-appearance order.
  std::map<std::uint32_t, std::vector<std::string>> known_labels() const;
  // The labels each raw feature pooled into its rare level.
  std::map<std::uint32_t, std::vector<std::string>> rare_members() const;

  friend bool operator==(const CatEncoderStore&, const CatEncoderStore&) = default;
};

// One categorical input column of a fit design with its channel settings.
// The labels are borrowed from the caller and outlive the design build.
struct CatColumn {
  std::span<const std::string_view> labels;
  TsConfig config{};
  FeatureId raw{};
  TsEncodingId id{};
};

// What fit_cat_encoder receives beside the labels and targets.
struct CatFitInput {
  TsConfig config{};
  std::optional<std::span<const float>> weight;
  std::optional<std::span<const float>> exposure;
  std::uint64_t seed = 0;
  FeatureId raw{};
  TsEncodingId id{};
  // When the rows are a subset of the caller's rows (a holdout mask), the
  // caller's index of each row; used only to name rows in messages.
  std::optional<std::span<const std::uint64_t>> row_numbers;
};

// Hash of label texts that accepts string views, so lookups never build a string.
struct LabelHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Every training label of one encoder (level labels and pooled members) to its
// level's encoding.
struct LabelMap {
  std::unordered_map<std::string, float, LabelHash, std::equal_to<>> map;

  const float* find(std::string_view label) const {
    auto it = map.find(label);
    return it == map.end() ? nullptr : &it->second;
  }
  friend bool operator==(const LabelMap&, const LabelMap&) = default;
};

}  // namespace vostrel
