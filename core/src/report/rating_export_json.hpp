#pragma once
// The JSON forms of a rating export, and the small member writers that other
// exports share.
//
// Two forms of one export, from one walker: the pretty text in record field
// order with every float32 at its own width (what the single-output `tables`
// methods return), and the generic value whose objects sort their keys, every
// float32 widened to float64 (one class of a multiclass `tables` result).
// Every member is always written; an absent option and a NaN or infinity are
// null. Nothing here refuses a value: these texts are read, never loaded back.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "explain/bank.hpp"
#include "loss/objective.hpp"
#include "serialize/json_value.hpp"
#include "serialize/json_writer.hpp"
#include "table_model/rating_export.hpp"

namespace vostrel {

// The pretty text of one export; a writer failure comes back as the
// serialization error "could not serialize RatingExport JSON: " + its message.
Result<std::string> write_rating_export_json(const RatingExport& e);
// The export as a value with byte-ordered keys; a failure is the
// serialization error "rating export to JSON value: " + its message.
Result<JsonValue> rating_export_value(const RatingExport& e);
// Class c's rating export, built when the multiclass writer asks for it and
// held by the writer only while it makes the class's value, so a caller that
// keeps no share of it has one class's export alive at a time.
using ClassExport = std::function<Result<std::shared_ptr<const RatingExport>>(std::size_t c)>;
// One pretty object keyed by class label, each value class c's export (asked
// of `export_of` in class order, its value made before the next is asked for)
// as rating_export_value gives it. A label given twice is refused before any
// export is asked for ("duplicate class label `a`"); an export's error is the
// call's; writer failures come back as serialization errors with the
// caller-facing prefixes.
Result<std::string> write_multiclass_tables_json(std::span<const std::string> labels, const ClassExport& export_of);
// The same for exports already built, one per label (else a shape mismatch).
Result<std::string> write_multiclass_tables_json(std::span<const std::string> labels,
                                                 std::span<const RatingExport> exports);

// One rating axis object where the writer stands ("raw", "name", "borders",
// "cells", "levels", "default_cell"); also the element of the merged-axes export.
void write_rating_axis_json(JsonWriter& w, const RatingAxis& axis);

// Member writers into an open object (the writer puts the comma).
void write_link_json(JsonWriter& w, Link link);                          // "link"
void write_feature_set_json(JsonWriter& w, const FeatureSet& u);         // "feature_set"
void write_axis_json(JsonWriter& w, std::span<const AxisId> axes);       // "axes", the AxisId form
void write_borders_json(JsonWriter& w, std::span<const float> borders);  // "borders", float32 rule
void write_tensor_json(JsonWriter& w, std::string_view key, const Tensor& t);  // "shape" then "data"
void write_skipped_json(JsonWriter& w, const std::optional<std::string>& skipped);  // "skipped"

}  // namespace vostrel
