#pragma once
// Writers of the tree model record: intercept, weighted trees, the shared
// records and the optional cell corrections. The run-time gate report is
// never written.
#include <optional>

#include "engine/mod/correction.hpp"
#include "engine/mod/model.hpp"
#include "serialize/bin_writer.hpp"
#include "serialize/json_writer.hpp"

namespace vostrel {

void serialize_model_binary(BinWriter& w, const Model& m);
void serialize_correction_bank_binary(BinWriter& w, const std::optional<CorrectionBank>& bank);
// One model object at the value the writer is positioned at.
void serialize_model_json(JsonWriter& w, const Model& m);

}  // namespace vostrel
