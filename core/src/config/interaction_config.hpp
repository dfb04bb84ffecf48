#pragma once
// Limits on tree shape and on the table budget of a fit.
#include <cstdint>
#include <optional>
#include <vector>

#include "error/ids.hpp"

namespace vostrel {

struct InteractionConfig {
  std::optional<std::vector<FeatureSet>> groups;  // no option sets it
  std::uint64_t table_budget_cells = 2000000;
  float table_budget_beta = 0.5f;  // fixed by the bindings
  float table_budget_order_shrink = 2.0f;
  std::uint8_t max_order = 3;
  std::uint8_t max_depth = 3;

  friend bool operator==(const InteractionConfig&, const InteractionConfig&) = default;
};

}  // namespace vostrel
