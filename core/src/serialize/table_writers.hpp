#pragma once
// Writers of the tables-only model record and the bank types it carries:
// effect tables, axes, tensors, standard-error bands, the reference measure and
// factored effects. The bank's run-time joint variance is never written.
#include <span>
#include <string_view>

#include "explain/bank.hpp"
#include "serialize/bin_writer.hpp"
#include "serialize/json_writer.hpp"
#include "table_model/table_model.hpp"

namespace vostrel {

void serialize_table_model_binary(BinWriter& w, const TableModel& m);
void serialize_axis_ids_binary(BinWriter& w, std::span<const AxisId> axes);
void serialize_tensor_binary(BinWriter& w, const Tensor& t);

// One tables model object at the value the writer is positioned at.
void serialize_table_model_json(JsonWriter& w, const TableModel& m);
// One bank object at the value the writer is positioned at.
void serialize_table_bank_json(JsonWriter& w, const TableBank& bank);
// Member writers into an open object: "axes", "u", and a tensor under `key`.
void serialize_axis_ids_json(JsonWriter& w, std::span<const AxisId> axes);
void serialize_feature_set_json(JsonWriter& w, const FeatureSet& u);
void serialize_tensor_json(JsonWriter& w, std::string_view key, const Tensor& t);

}  // namespace vostrel
