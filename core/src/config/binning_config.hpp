#pragma once
// Border placement settings of every numeric feature.
#include <cstdint>

namespace vostrel {

enum class BorderFamily : std::uint8_t { EqualCount, HessianWeighted };

struct BinningConfig {
  std::uint32_t subsample_for_binning = 200000;  // most (value, weight) pairs the quantile pass looks at
  std::uint32_t min_data_in_bin = 0;             // 0: no minimum-rows pass, fill-up pass instead
  std::uint8_t max_bin = 254;                    // most bins for non-missing values, 2..254
  BorderFamily border_family = BorderFamily::EqualCount;

  friend bool operator==(const BinningConfig&, const BinningConfig&) = default;
};

}  // namespace vostrel
