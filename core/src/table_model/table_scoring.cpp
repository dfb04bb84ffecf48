/*
 * Scores binned rows straight from a model's table bank and guards the reuse of precomputed cell
 * maps. A matrix is first checked against the model, cell maps then turn its bins into merged
 * cells, and table values are summed per row before the offset and the link are applied. Cell maps
 * carry a snapshot of the model's serial, buffer addresses and sizes, and the calls here that
 * accept ready-made maps compare that snapshot before reading them. Maps must therefore be built
 * after the last edit that changes a buffer. Errors travel back as Result values, including failed
 * allocations.
 */
#include <atomic>
#include <cmath>
#include <cstdint>
#include <new>
#include <utility>
#include <variant>

#include "error/format.hpp"
#include "explain/reweight.hpp"
#include "parallel/interrupt.hpp"
#include "table_model/table_model.hpp"
#include "util/alloc.hpp"

namespace vostrel {

Result<void> TableModel::check_matrix(const BinnedMatrix& matrix) const {
  if (matrix.columns.size() != grids.size()) {
    return fail(CoreError::shape_mismatch(
        str_cat("matrix has ", matrix.columns.size(), " columns, tables model has ", grids.size(), " features")));
  }
  // Equal column counts are not enough, because a bin number has meaning only relative to the
  // borders it was cut on. The same bin from another grid could land in a different merged cell.
  if (!(matrix.grids == grids)) return fail(CoreError::shape_mismatch("matrix grids do not match tables model grids"));
  if (!(matrix.provenance == provenance)) {
    return fail(CoreError::shape_mismatch("matrix provenance does not match tables model provenance"));
  }
  return {};
}

// The counter is shared by the whole process and starts at 1, so the first two draws give 1 and 2.
// Relaxed order is enough: concurrent callers need distinct numbers, and no other data is
// published through the counter.
std::uint64_t ModelSerial::draw() noexcept {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// Records where the table's arrays live and how long they are, without copying or owning them. For
// a tensor that is not dense, the value fields keep their defaults and only the axes are
// described.
TableStorage table_storage_of(const EffectTable& t) {
  TableStorage s;
  if (const auto* dense = std::get_if<Tensor::Dense>(&t.values.data)) {
    s.values = dense->values.data();
    s.n_values = dense->values.size();
  }
  s.axes = t.axes.data();
  s.n_axes = t.axes.size();
  return s;
}

// Addresses are compared later, not contents. Copying a model gives its non-empty vectors new
// buffers, so maps built for the source do not match the copy.
ModelBuffers buffers_of(const TableModel& model) {
  const std::vector<CatEncoder>& encoders = model.schema.cat_encoders.encoders;
  ModelBuffers s;
  s.grids = model.grids.data();
  s.provenance = model.provenance.data();
  s.encoders = encoders.data();
  s.merged_grids = model.bank.merged_grids.data();
  s.tables = model.bank.tables.data();
  s.factored = model.bank.factored.data();
  s.n_grids = model.grids.size();
  s.n_provenance = model.provenance.size();
  s.n_encoders = encoders.size();
  s.n_merged_grids = model.bank.merged_grids.size();
  s.n_tables = model.bank.tables.size();
  s.n_factored = model.bank.factored.size();
  return s;
}

}  // namespace

// The reserve and the pushes can throw std::bad_alloc, which build_cell_maps catches and turns
// into an error.
ModelStorage storage_of(const TableModel& model) {
  ModelStorage s;
  s.serial = model.serial.value();
  s.buffers = buffers_of(model);
  s.tables.reserve(model.bank.tables.size());
  for (const EffectTable& t : model.bank.tables) s.tables.push_back(table_storage_of(t));
  return s;
}

// The table counts must be compared before the loop, since it indexes the model's tables by the
// snapshot's count. The work grows with the number of tables, not with their cells, which keeps it
// cheap enough to run on every serving call.
bool stored_in(const ModelStorage& storage, const TableModel& model) {
  if (storage.serial != model.serial.value() || !(storage.buffers == buffers_of(model)) ||
      storage.tables.size() != model.bank.tables.size()) {
    return false;
  }
  for (std::size_t t = 0; t < storage.tables.size(); ++t) {
    if (!(storage.tables[t] == table_storage_of(model.bank.tables[t]))) return false;
  }
  return true;
}

Result<CellMaps> TableModel::build_cell_maps() const {
  CellMaps out;
  // The namespace qualifier is required: inside this member the plain name would find the member
  // itself, not the free function.
  out.maps = VOSTREL_TRY(vostrel::build_cell_maps(bank.merged_grids, schema.cat_encoders.encoders, grids, provenance));
  try {
    out.built_for = storage_of(*this);
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed("cell map"));
  }
  return out;
}

Result<CellMaps> TableModel::build_serve_maps() const {
  CellMaps out = VOSTREL_TRY(build_cell_maps());
  // Compilation reads the finished maps, so they have to be built first.
  out.compiled = VOSTREL_TRY(compile_bank(bank, out.maps, grids.size()));
  return out;
}

Result<void> TableModel::check_cell_maps(const CellMaps& cell_maps) const {
  if (!stored_in(cell_maps.built_for, *this)) {
    return fail(
        CoreError::invalid_input("cell maps were built for different grids, provenance, or categorical encoders"));
  }
  return {};
}

Result<std::vector<float>> TableModel::predict_raw(const BinnedMatrix& matrix,
                                                   std::optional<std::span<const float>> offset,
                                                   const CellMaps* cell_maps) const {
  VOSTREL_CHECK(check_matrix(matrix));
  const std::size_t n = matrix.n_rows;
  if (offset && offset->size() != n) {
    return fail(CoreError::shape_mismatch(str_cat("offset len ", offset->size(), " != n_rows ", n)));
  }
  std::vector<double> scores;
  VOSTREL_CHECK(try_resize(scores, n, "table score buffer", 0.0));
  if (cell_maps == nullptr) {
    VOSTREL_CHECK(score_bank_into(bank, schema.cat_encoders.encoders, matrix, scores));
  } else {
    // This must precede both branches below, as the maps and the compiled bank are only meaningful
    // for the model they were built from.
    VOSTREL_CHECK(check_cell_maps(*cell_maps));
    if (cell_maps->compiled) {
      VOSTREL_CHECK(score_compiled_bank(bank, *cell_maps->compiled, cell_maps->maps, matrix, scores));
    } else {
      VOSTREL_CHECK(score_bank_with_cell_maps(bank, cell_maps->maps, matrix, scores));
    }
  }
  std::vector<float> out;
  VOSTREL_CHECK(try_resize(out, n, "table score", 0.0f));
  for (std::size_t i = 0; i < n; ++i) {
    // Narrowing before the offset is added can change the result. A score of 16777217 narrows to
    // 16777216, and adding an offset of 1 in float32 still gives 16777216, whereas summing in
    // float64 first would give 16777218.
    const float s = static_cast<float>(scores[i]);
    out[i] = offset ? s + (*offset)[i] : s;
  }
  return out;
}

float apply_link(Link link, float s) {
  if (link == Link::Identity || std::isnan(s)) return s;
  // The clamp keeps the exponential finite: under the log link a score of 100 yields exp(30),
  // about 1.07e13, where float32 exp(100) would be infinite. Identity scores have already returned
  // unclamped.
  const float c = s < -30.0f ? -30.0f : (s > 30.0f ? 30.0f : s);
  if (link == Link::Log) return std::exp(c);
  // Links other than identity and log end here as a logistic. Splitting on the sign keeps the
  // exponent at or below zero: 2 gives 1 / 1.1353 = 0.8808, and -2 gives 0.1353 / 1.1353 = 0.1192.
  if (s >= 0.0f) return 1.0f / (1.0f + std::exp(-c));
  const float e = std::exp(c);
  return e / (1.0f + e);
}

Result<std::vector<float>> TableModel::predict(const BinnedMatrix& matrix,
                                               std::optional<std::span<const float>> offset,
                                               const CellMaps* cell_maps) const {
  // The offset is on the raw scale, so it has to be added before the link is applied.
  std::vector<float> out = VOSTREL_TRY(predict_raw(matrix, offset, cell_maps));
  for (float& s : out) s = apply_link(link, s);
  return out;
}

Result<std::vector<std::vector<std::uint32_t>>> TableModel::cell_indices(const BinnedMatrix& matrix,
                                                                         const CellMaps* cell_maps) const {
  VOSTREL_CHECK(check_matrix_layout(matrix));
  // Owns maps built within this call; the span below only views them, so this vector must outlive
  // the row loop.
  std::vector<CellMap> built;
  std::span<const CellMap> maps;
  if (cell_maps != nullptr) {
    // Ready-made maps translate bins of the model's own grids, hence the stricter check here. The
    // other branch builds maps from the matrix's grids instead.
    VOSTREL_CHECK(check_matrix(matrix));
    VOSTREL_CHECK(check_cell_maps(*cell_maps));
    maps = cell_maps->maps;
  } else {
    built = VOSTREL_TRY(
        vostrel::build_cell_maps(bank.merged_grids, schema.cat_encoders.encoders, matrix.grids, matrix.provenance));
    maps = built;
  }
  const std::size_t r = bank.merged_grids.size();
  std::vector<std::vector<std::uint32_t>> out;
  VOSTREL_CHECK(try_reserve(out, matrix.n_rows, "cell index"));
  for (std::size_t row = 0; row < matrix.n_rows; ++row) {
    VOSTREL_CHECK(parallel::check_interrupt_at_row(row));
    std::vector<std::uint32_t> cells;
    VOSTREL_CHECK(try_resize(cells, r, "cell index", 0u));
    VOSTREL_CHECK(row_cell_coords(matrix.columns, maps, row, cells));
    out.push_back(std::move(cells));
  }
  return out;
}

Result<std::vector<std::vector<std::uint32_t>>> TableModel::table_cell_indices(const BinnedMatrix& matrix,
                                                                               const CellMaps* cell_maps) const {
  // Needed even though cell_indices runs its own checks, because without ready-made maps that call
  // accepts matrices on other grids.
  VOSTREL_CHECK(check_matrix(matrix));
  const std::vector<std::vector<std::uint32_t>> rows = VOSTREL_TRY(cell_indices(matrix, cell_maps));
  std::vector<std::vector<std::uint32_t>> out;
  VOSTREL_CHECK(try_reserve(out, bank.tables.size(), "table cell index"));
  // A table's pass over the rows is a step of the long call.
  for (const EffectTable& t : bank.tables) {
    VOSTREL_CHECK(parallel::check_interrupt());
    const std::size_t order = t.axes.size();
    std::uint64_t total = 0;
    // The product is the exact number of cells pushed below, for example 1000 rows of an order 2
    // table need 2000. The second test matters where size_t is narrower than 64 bits.
    if (__builtin_mul_overflow(std::uint64_t{rows.size()}, std::uint64_t{order}, &total) || total > SIZE_MAX) {
      return fail(internal_error("table cell index size overflows usize"));
    }
    std::vector<std::uint32_t> cells;
    VOSTREL_CHECK(try_reserve(cells, static_cast<std::size_t>(total), "table cell index"));
    for (const std::vector<std::uint32_t>& row : rows) {
      for (const AxisId& axis : t.axes) {
        if (axis.raw >= row.size()) {
          return fail(CoreError::shape_mismatch(str_cat("row cells missing raw feature ", axis.raw)));
        }
        std::uint32_t cell = row[axis.raw];
        // A banded axis replaces the merged cell by its band: with a band map of 0, 0, 1, 1, cell
        // 3 is reported as 1. The bound is tested first because the lookup itself is unchecked.
        if (axis.band_of) {
          if (cell >= axis.band_of->size()) {
            return fail(internal_error("effect-table merged cell outside its band map"));
          }
          cell = (*axis.band_of)[cell];
        }
        cells.push_back(cell);
      }
    }
    out.push_back(std::move(cells));
  }
  return out;
}

// The result is indexed by feature and then row, the transpose of what cell_indices returns.
Result<std::vector<std::vector<std::uint32_t>>> TableModel::merged_cell_columns(const BinnedMatrix& matrix) const {
  VOSTREL_CHECK(check_matrix_layout(matrix));
  const std::vector<CellMap> maps = VOSTREL_TRY(
      vostrel::build_cell_maps(bank.merged_grids, schema.cat_encoders.encoders, matrix.grids, matrix.provenance));
  return cell_index_columns(maps, matrix.columns, matrix.n_rows);
}

Result<TableBank> TableModel::recentred_bank(const BinnedMatrix& matrix, std::optional<std::span<const float>> row_mass,
                                             const RefMeasure& measure) const {
  // merged_cell_columns checks only the layout, so the match with the model's grids has to be
  // enforced here.
  VOSTREL_CHECK(check_matrix(matrix));
  const std::vector<std::vector<std::uint32_t>> columns = VOSTREL_TRY(merged_cell_columns(matrix));
  return recentre_bank(bank, columns, row_mass, measure);
}

Result<std::vector<CellMaps>> class_cell_maps_collect(std::span<const TableModel> classes) {
  std::vector<CellMaps> out;
  VOSTREL_CHECK(try_reserve(out, classes.size(), "class cell maps"));
  // The first class that fails ends the call and drops the maps already built. Entry k fits only
  // class k, since its snapshot holds that model's serial and addresses.
  for (const TableModel& m : classes) out.push_back(VOSTREL_TRY(m.build_cell_maps()));
  return out;
}

Result<std::vector<CellMaps>> class_serve_maps_collect(std::span<const TableModel> classes) {
  std::vector<CellMaps> out;
  VOSTREL_CHECK(try_reserve(out, classes.size(), "class cell maps"));
  for (const TableModel& m : classes) out.push_back(VOSTREL_TRY(m.build_serve_maps()));
  return out;
}

}  // namespace vostrel
