#pragma once
// A fitted single-output tree model and its whole-model check.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cat/records.hpp"
#include "data/grid/binned_matrix.hpp"
#include "data/grid/border_grid.hpp"
#include "engine/mod/correction.hpp"
#include "engine/mod/gate_report.hpp"
#include "engine/mod/schema_version.hpp"
#include "engine/mod/tree.hpp"
#include "error/error.hpp"
#include "loss/objective.hpp"

namespace vostrel {

// Exact, or Approximate with its reason.
struct ExactnessMode {
  bool exact = true;
  std::string reason;  // Approximate only
  friend bool operator==(const ExactnessMode&, const ExactnessMode&) = default;
};

struct ModelSchema {
  std::vector<std::string> feature_names;
  std::vector<AxisKind> feature_kinds;
  CatEncoderStore cat_encoders;
  std::optional<std::vector<std::string>> class_labels;  // absent differs from empty
  ObjectiveTag objective;
};

struct Model {
  float f0 = 0.0f;
  std::vector<WeightedTree> trees;
  std::vector<BorderGrid> grids;
  std::vector<AxisProvenance> provenance;
  Link link = Link::Identity;
  ExactnessMode mode;
  ModelSchema schema;
  std::uint32_t schema_version = kLowestSchemaVersion;
  std::optional<CorrectionBank> correction;
  // Run time only, never written to a document.
  std::optional<DeltaStepGateReport> gate_report;
};

std::vector<FeatureId> axis_raw_ids(std::span<const AxisProvenance> provenance);
std::uint32_t count_distinct_ids(std::span<const Split> splits, std::span<const AxisProvenance> provenance);
std::uint32_t required_schema_version(const Model& m);
Result<void> validate(const Model& m);

// The gate reports of a model soup's members, merged in member order.
std::optional<DeltaStepGateReport> merge_delta_step_gate_reports(std::span<const Model> members);

}  // namespace vostrel
