#pragma once
// The native state behind one _Booster: plain values filled once by the
// constructor and copied by every fit. No Python dependency.
#include <cstdint>
#include <optional>

#include "cat/records.hpp"
#include "config/binning_config.hpp"
#include "config/boost_config.hpp"
#include "config/credibility_floor.hpp"
#include "config/interaction_config.hpp"
#include "loss/objective.hpp"

namespace vostrel {

// Which encoder channels each categorical feature gets.
struct CatChannels {
  bool mean = true;
  bool count = false;
  bool class_freq = false;

  friend bool operator==(const CatChannels&, const CatChannels&) = default;
};

// The target-statistic settings the constructor builds without options.
inline TsConfig default_booster_ts_config() {
  TsConfig t;
  t.leakage = LeakageScheme::kfold(5);
  t.smooth = Smooth::automatic();
  t.target = CatTarget::mean();
  t.target_borders = 16;
  t.one_hot_max_size = 16;
  t.min_data_per_group = 10.0f;
  return t;
}

struct PyBooster {
  BoostConfig config{};
  std::optional<std::uint64_t> n_jobs;          // never 0
  std::optional<std::uint64_t> fit_pool_width;  // never 0
  InteractionConfig interaction{};
  LossKind objective{};  // the Tweedie rho is meaningful only for Tweedie
  CredibilityFloor credibility{};
  std::uint64_t seed = 0;
  TsConfig ts = default_booster_ts_config();
  std::optional<TsConfig> count_ts;       // ts with target Count, exactly when channels.count
  std::optional<TsConfig> class_freq_ts;  // a copy of ts, exactly when channels.class_freq
  BinningConfig binning{};
  std::uint32_t cat_count_min_levels = 20;
  std::uint32_t cat_class_freq_min_levels = 3;
  CatChannels channels{};
};

}  // namespace vostrel
