#pragma once
// Multiclass tree models: one single-output model per class, combined by a
// row softmax.
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "data/grid/binned_matrix.hpp"
#include "engine/mod/model.hpp"
#include "error/error.hpp"
#include "scoring/tree_layout.hpp"

namespace vostrel {

struct MultiClassModel {
  std::vector<Model> classes;
  std::vector<std::string> class_labels;
  std::uint32_t schema_version = kLowestSchemaVersion;
};

// n x K raw scores, row-major (row r, class k at r * K + k).
Result<std::vector<float>> multiclass_predict_raw(const MultiClassModel& mc, const BinnedMatrix& x);
Result<std::vector<float>> multiclass_predict_proba(const MultiClassModel& mc, const BinnedMatrix& x);

// Each class's tree layout, kept for the model it belongs to: built on the
// first call that scores the class, then shared by every later call and
// thread. Copying or assigning empties it, so it never serves another
// model's trees.
class ClassLayoutCaches {
 public:
  ClassLayoutCaches() = default;
  ClassLayoutCaches(const ClassLayoutCaches&) {}
  ClassLayoutCaches& operator=(const ClassLayoutCaches&) {
    std::lock_guard lock(mu_);
    classes_.clear();
    return *this;
  }

  // The cache of class c of a model of n_classes classes.
  Result<const TreeLayoutCache*> of_class(std::size_t c, std::size_t n_classes) const;

 private:
  mutable std::mutex mu_;
  // Sized once and never resized, so the caches handed out stay in place.
  mutable std::vector<TreeLayoutCache> classes_;
};

// The same two with each class's layout taken from `layouts` (which must
// belong to mc): the same bits and errors, without rebuilding the layouts on
// every call.
Result<std::vector<float>> multiclass_predict_raw(const MultiClassModel& mc, const ClassLayoutCaches& layouts,
                                                  const BinnedMatrix& x);
Result<std::vector<float>> multiclass_predict_proba(const MultiClassModel& mc, const ClassLayoutCaches& layouts,
                                                    const BinnedMatrix& x);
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
