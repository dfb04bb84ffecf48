#pragma once
// The softmax boosters of an outer-bag ensemble: one K-class booster per bag,
// all bags in one parallel loop, and the per-class soup members.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/boost/ensemble/bag_loop.hpp"
#include "engine/boost/multiclass/mc_round.hpp"

namespace vostrel {

// What every bag reads. `bag` carries the shared draw inputs (strata are the
// class indices); the rest is handed to the softmax booster.
struct MultiClassBagInputs {
  BagInputs bag;
  std::uint32_t n_classes = 0;
  std::span<const std::string> class_labels;
};

struct MultiClassBagOutput {
  MultiClassFit fit;
  std::vector<std::uint8_t> membership;                   // one byte per fit row
  std::optional<std::vector<std::vector<float>>> oob_columns;  // K columns, only with a cell refit
};

// Ascending rows whose membership byte is 0.
Result<std::vector<std::uint32_t>> oob_rows(std::span<const std::uint8_t> membership, std::uint64_t n_rows);

Result<MultiClassBagOutput> fit_one_multiclass_bag(const MultiClassBagInputs& in, std::uint64_t bag);

// One output per bag, in bag-index order.
Result<std::vector<MultiClassBagOutput>> multiclass_bag_loop(const MultiClassBagInputs& in, std::uint16_t n_bags);

// Every bag's class-c model with its stop records, paired with the member
// weight, in bag order.
Result<std::vector<std::pair<FittedModel, double>>> class_soup_members(std::span<const MultiClassBagOutput> bags,
                                                                      std::uint32_t c, double weight);

}  // namespace vostrel
