#pragma once
// Serve-time cell maps of one tables model: the binding of its serve grids to
// the bank's merged cells, built once for repeated scoring, with a record of
// the model they were built from (its serial and storage), which says in a
// pass over its tables which model they belong to. Made for serving, they also
// carry the bank compiled under them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "cat/records.hpp"
#include "data/grid/binned_matrix.hpp"
#include "data/grid/border_grid.hpp"
#include "explain/bank_scoring.hpp"

namespace vostrel {

struct TableModel;

// A number no other tables model of this process has had: drawn when a model
// is made or copied (a copy is another model, edited or not), kept by the
// model it is moved into. Cell maps name their model by it.
class ModelSerial {
 public:
  ModelSerial() noexcept : value_(draw()) {}
  ModelSerial(const ModelSerial&) noexcept : value_(draw()) {}
  ModelSerial(ModelSerial&& other) noexcept : value_(std::exchange(other.value_, draw())) {}
  ModelSerial& operator=(const ModelSerial&) noexcept {
    value_ = draw();
    return *this;
  }
  ModelSerial& operator=(ModelSerial&& other) noexcept {
    value_ = std::exchange(other.value_, draw());
    return *this;
  }
  std::uint64_t value() const { return value_; }

 private:
  static std::uint64_t draw() noexcept;
  std::uint64_t value_;
};

// Where a dense table keeps what a compiled bank reads of it at each call:
// its values and its axes (whose band maps the plans point at).
struct TableStorage {
  const void* values = nullptr;  // null for a table that is not dense
  std::size_t n_values = 0;
  const void* axes = nullptr;
  std::size_t n_axes = 0;

  friend bool operator==(const TableStorage&, const TableStorage&) = default;
};

// Which model cell maps and a compiled bank were built from: its serial, and
// where it keeps what they are built from and read through: the buffers of its
// grids, provenance, encoders, merged grids, tables and factored effects, and
// each table's values and axes. The serial tells the model apart from any
// other, a copy or one made later where it lay; the buffers, from itself
// edited so that what the maps point at moved (a table's values replaced, a
// list regrown). A model that is moved keeps both. The maps are for a model
// that outlives them unchanged: one edited in place without moving a buffer (a
// value overwritten, a border changed) must take a fresh serial
// (`model.serial = {}`), as every edit of the engine's does by making a new
// model.
struct ModelBuffers {
  const void* grids = nullptr;
  const void* provenance = nullptr;
  const void* encoders = nullptr;
  const void* merged_grids = nullptr;
  const void* tables = nullptr;
  const void* factored = nullptr;
  std::size_t n_grids = 0;
  std::size_t n_provenance = 0;
  std::size_t n_encoders = 0;
  std::size_t n_merged_grids = 0;
  std::size_t n_tables = 0;
  std::size_t n_factored = 0;

  friend bool operator==(const ModelBuffers&, const ModelBuffers&) = default;
};

struct ModelStorage {
  std::uint64_t serial = 0;
  ModelBuffers buffers;
  std::vector<TableStorage> tables;  // per table of the bank

  friend bool operator==(const ModelStorage&, const ModelStorage&) = default;
};

ModelStorage storage_of(const TableModel& model);
// Whether `storage` is the model's as it is now: storage_of(model) == storage,
// without building it.
bool stored_in(const ModelStorage& storage, const TableModel& model);

struct CellMaps {
  std::vector<CellMap> maps;  // one per raw feature of the bank
  ModelStorage built_for;
  // The model's bank compiled under `maps` (TableModel::build_serve_maps);
  // absent from TableModel::build_cell_maps, whose callers compile per call.
  std::shared_ptr<const CompiledBank> compiled;
};

}  // namespace vostrel
