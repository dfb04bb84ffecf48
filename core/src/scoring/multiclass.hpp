#pragma once
// Multiclass tree models: one single-output model per class, combined by a
// row softmax.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "data/grid/binned_matrix.hpp"
#include "engine/mod/model.hpp"
#include "error/error.hpp"

namespace vostrel {

struct MultiClassModel {
  std::vector<Model> classes;
  std::vector<std::string> class_labels;
  std::uint32_t schema_version = kLowestSchemaVersion;
};

// n x K raw scores, row-major (row r, class k at r * K + k).
Result<std::vector<float>> multiclass_predict_raw(const MultiClassModel& mc, const BinnedMatrix& x);
Result<std::vector<float>> multiclass_predict_proba(const MultiClassModel& mc, const BinnedMatrix& x);
std::uint32_t required_schema_version(const MultiClassModel& mc);
// A repeated label would lose a class wherever classes are keyed by label, so
// every fit, save and load refuses it: invalid input naming the first repeat.
Result<void> check_unique_class_labels(std::span<const std::string> labels);
Result<void> validate(const MultiClassModel& mc);

// Every class's known labels, per raw feature: each label once, in the order
// first met over the classes in class order. The class encoder stores come in
// class order (the tree and the tables multiclass models share these rules).
std::map<std::uint32_t, std::vector<std::string>> merged_known_labels(std::span<const CatEncoderStore* const> stores);
std::map<std::uint32_t, std::vector<std::string>> merged_known_labels(const MultiClassModel& mc);
// Per raw feature, the pooled members of the first class that pooled it.
std::map<std::uint32_t, std::vector<std::string>> first_rare_members(std::span<const CatEncoderStore* const> stores);
std::map<std::uint32_t, std::vector<std::string>> first_rare_members(const MultiClassModel& mc);

}  // namespace vostrel
