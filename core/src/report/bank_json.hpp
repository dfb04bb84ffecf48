#pragma once
// Texts of fit-time records that are reported, never loaded back: the
// per-bag banks of an outer-bag fit and the per-bag stop records. Non-finite
// values are written as null.
#include <span>
#include <string>
#include <vector>

#include "engine/boost/stop_record.hpp"
#include "error/error.hpp"
#include "explain/bank.hpp"
#include "serialize/json_value.hpp"

namespace vostrel {

// One compact text per bank, in order: the bank object as a tables document
// carries it under "bank" ("f0", "tables", "merged_grids", "w", "factored").
// The first failure ends the list: "could not serialize per-bag bank: {}".
Result<std::vector<std::string>> write_table_bank_json(std::span<const TableBank> banks);

// One object per record, in order: "eval_deviance" (non-finite entries null),
// "reason", "rounds_trained", "trees_kept" (the key order of a sorted map).
// The training history is not written.
Result<JsonArray> stop_records_json(std::span<const StopRecord> records);

}  // namespace vostrel
