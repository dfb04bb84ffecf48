#pragma once
// The deployed tables-only model: a table bank plus what serving needs of the
// model it came from (serve grids, provenance, link, mode and schema).
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "data/grid/binned_matrix.hpp"
#include "data/grid/border_grid.hpp"
#include "engine/mod/model.hpp"
#include "error/error.hpp"
#include "explain/bank.hpp"
#include "loss/objective.hpp"
#include "table_model/cell_maps.hpp"

namespace vostrel {

// The only schema version a valid tables model carries.
inline constexpr std::uint32_t kTablesSchemaVersion = 7;

struct TableModel {
  TableBank bank;
  std::vector<BorderGrid> grids;             // serve grids, one per model axis
  std::vector<AxisProvenance> provenance;    // parallel to grids
  Link link = Link::Identity;
  ExactnessMode mode;
  ModelSchema schema;
  std::uint32_t schema_version = kTablesSchemaVersion;
  // Runtime only, never saved: which model this is to its cell maps.
  ModelSerial serial;

  // Every consistency rule a built, edited, saved or loaded tables model must
  // keep; the first failure is returned.
  Result<void> validate() const;
  // The lowest document schema version that holds this content: 2, 4, 5, 6 or 7.
  std::uint32_t required_schema_version() const;

  // Serving without the trees. A matrix must carry the model's own grids and
  // provenance; the scores are f0 plus every effect, summed in float64 and
  // narrowed to float32 before the offset is added.
  Result<void> check_matrix(const BinnedMatrix& matrix) const;
  Result<CellMaps> build_cell_maps() const;
  // The cell maps with the bank compiled under them, for a model served many
  // times: every call that passes them skips compiling the bank.
  Result<CellMaps> build_serve_maps() const;
  // Whether cell maps were built from this model as it is now (ModelStorage).
  Result<void> check_cell_maps(const CellMaps& cell_maps) const;
  Result<std::vector<float>> predict_raw(const BinnedMatrix& matrix, std::optional<std::span<const float>> offset,
                                         const CellMaps* cell_maps = nullptr) const;
  Result<std::vector<float>> predict(const BinnedMatrix& matrix, std::optional<std::span<const float>> offset,
                                     const CellMaps* cell_maps = nullptr) const;
  // The merged cell of every row on every raw feature; any matrix whose grids
  // the merged grids bind to is accepted.
  // With `cell_maps` (built from this model) the matrix must carry the model's
  // grids and the maps are read instead of built.
  Result<std::vector<std::vector<std::uint32_t>>> cell_indices(const BinnedMatrix& matrix,
                                                               const CellMaps* cell_maps = nullptr) const;
  // Per dense table in bank order, n_rows x order cells row-major, banded axes
  // reporting their band.
  Result<std::vector<std::vector<std::uint32_t>>> table_cell_indices(const BinnedMatrix& matrix,
                                                                     const CellMaps* cell_maps = nullptr) const;
  // One column of merged cells per raw feature of the merged grids, n_rows
  // long; filled in parallel over the features.
  Result<std::vector<std::vector<std::uint32_t>>> merged_cell_columns(const BinnedMatrix& matrix) const;
  // A copy of the bank re-weighted and re-centred on the matrix rows; the model is not changed.
  Result<TableBank> recentred_bank(const BinnedMatrix& matrix, std::optional<std::span<const float>> row_mass,
                                   const RefMeasure& measure) const;

  // Per-row explanations; the intercept is in neither. Effects are every table
  // in bank order, then every factored effect.
  static std::vector<std::vector<std::uint32_t>> effect_feature_sets(const TableBank& bank);
  // n_rows x n_effects, row-major. With `cell_maps` (built from this model)
  // the rows are read through them, and through their compiled bank when they
  // carry one.
  Result<std::vector<double>> effect_contributions(const BinnedMatrix& matrix,
                                                   const CellMaps* cell_maps = nullptr) const;
  // n_rows x n_features, row-major: every effect's value shared equally among
  // its raw features. `bank` is this model's or one re-expressed on its grids;
  // the compiled bank of `cell_maps` serves only this model's own bank.
  Result<std::vector<double>> feature_contributions(const TableBank& bank, const BinnedMatrix& matrix,
                                                    const CellMaps* cell_maps = nullptr) const;
};

// The inverse link of a raw score, as served: exponents clamped to [-30, 30], NaN kept.
float apply_link(Link link, float s);

// One set of cell maps per class model, in class order.
Result<std::vector<CellMaps>> class_cell_maps_collect(std::span<const TableModel> classes);
// The same with every class's bank compiled under its maps (build_serve_maps),
// each with a budget of its own for its group tables.
Result<std::vector<CellMaps>> class_serve_maps_collect(std::span<const TableModel> classes);

// Takes the bank over, copies the rest of the model; never validates.
TableModel build_table_model(const Model& model, TableBank bank);

// The version a rating export of this bank is stamped with: 2, 4, 5 or 6 (band
// maps play no part).
std::uint32_t export_schema_version(const TableBank& bank);

// One more than the largest raw feature id, 0 without axes.
std::uint64_t raw_feature_count(std::span<const AxisProvenance> provenance);

// The pieces of the check, reused by the loaders and by edits.
Result<void> validate_border_grid(std::string_view label, std::uint64_t index, const BorderGrid& grid);
Result<void> validate_effect_axis(std::string_view owner, std::uint64_t k, const AxisId& axis);
// Sparse tensors are checked from their entries, never densified.
Result<void> validate_tensor_cells(std::string_view name, const Tensor& tensor);
Result<void> check_feature_set_axes(std::string_view owner, const FeatureSet& u, std::span<const AxisId> axes,
                                    std::uint64_t n_raw);
std::vector<std::uint32_t> axes_shape(std::span<const AxisId> axes);
// Two tables or factored effects on one feature set: "{later} duplicates the
// feature set of {earlier}", each named "table {j} {u}" or "factored {j} {u}".
Result<void> check_unique_feature_sets(const TableBank& bank);

}  // namespace vostrel
