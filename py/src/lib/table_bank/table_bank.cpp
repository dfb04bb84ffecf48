// The `_TableBank` class: its intercept, its effect count, the score of one
// row of merged cells and the Sobol shares. No member releases the lock.
#include "lib/table_bank/table_bank.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/once_cell.hpp"
#include "bind/panic.hpp"
#include "bind/ref.hpp"
#include "bind/types.hpp"
#include "error/format.hpp"
#include "explain/summaries.hpp"
#include "lib/error_map.hpp"
#include "lib/common/lists.hpp"

namespace vostrel::py {
namespace {

const TableBank& bank_of(PyObject* self) { return record_of<PyTableBank>(self).bank; }

PyObject* get_f0(PyObject* self, void*) { return PyFloat_FromDouble(bank_of(self).f0); }

PyObject* get_n_tables(PyObject* self, void*) {
  const TableBank& b = bank_of(self);
  return PyLong_FromSize_t(b.tables.size() + b.factored.size());
}

// f0, then every table, then every factored effect, summed in float64.
Result<double> bank_score(const TableBank& bank, std::span<const std::uint32_t> cells) {
  double s = bank.f0;
  for (const EffectTable& t : bank.tables) s += VOSTREL_TRY(t.value_at_cells(cells));
  for (const FactoredEffect& e : bank.factored) s += VOSTREL_TRY(e.value_at_cells(cells));
  return s;
}

// Entry r is the cell on raw feature r, so a list longer than the bank's raw
// features was laid out for another model; a shorter one is left to scoring,
// which names the effect that misses its feature.
Result<void> check_cell_count(const TableBank& bank, std::size_t n_cells) {
  if (n_cells <= bank.merged_grids.size()) return {};
  return fail(CoreError::shape_mismatch(str_cat("cells has ", n_cells, " coordinates, table bank has ",
                                                bank.merged_grids.size(), " raw features")));
}

// A cell beyond its axis is the caller's mistake, refused before any effect
// is read. The walk meets the effects' axes in the order scoring does, and
// leaves a list too short for an axis to scoring, which names the effect.
// A raw feature that no effect reads still has its merged grid, whose cells
// bound its coordinate: the list is laid out on the bank's cells throughout.
// Called after check_cell_count, so every coordinate has its grid.
Result<void> check_cells_in_range(const TableBank& bank, std::span<const std::uint32_t> cells) {
  std::vector<bool> read(cells.size(), false);
  auto check = [&](std::uint32_t raw, std::uint32_t n_cells) -> std::optional<Result<void>> {
    if (raw >= cells.size()) return Result<void>{};
    read[raw] = true;
    const std::uint32_t c = cells[raw];
    if (c < n_cells) return std::nullopt;
    return fail(CoreError::invalid_input(str_cat("score_cells: cell ", c, " on raw feature ", raw,
                                                 " is outside its ", n_cells, " merged cells")));
  };
  for (const EffectTable& t : bank.tables)
    for (const AxisId& axis : t.axes) {
      // A banded axis is indexed by merged cell through its band map.
      const auto n = axis.band_of ? static_cast<std::uint32_t>(axis.band_of->size()) : axis.cells;
      if (auto r = check(axis.raw, n)) return std::move(*r);
    }
  for (const FactoredEffect& e : bank.factored)
    for (const AxisId& axis : e.axes)
      if (auto r = check(axis.raw, axis.cells)) return std::move(*r);
  for (std::uint32_t raw = 0; raw < cells.size(); ++raw)
    if (!read[raw])
      if (auto r = check(raw, bank.merged_grids[raw].n_bins)) return std::move(*r);
  return {};
}

constexpr const char* kScoreCellsParams[] = {"cells"};
constexpr FnDesc kScoreCellsDesc{"_TableBank.score_cells", kScoreCellsParams, 1};

PyObject* score_cells(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> slots{};
  if (!extract_fastcall(kScoreCellsDesc, args, nargs, kwnames, std::span(slots))) return nullptr;
  std::vector<std::uint32_t> cells;
  if (!convert_arg(slots[0], "cells", to_u32_vec, cells)) return nullptr;
  const TableBank& bank = bank_of(self);
  if (Result<void> ok = check_cell_count(bank, cells.size()); !ok) return raise_core_error(std::move(ok).error());
  if (Result<void> ok = check_cells_in_range(bank, cells); !ok) return raise_core_error(std::move(ok).error());
  Result<double> s = bank_score(bank, cells);
  if (!s) return raise_core_error(std::move(s).error());
  return PyFloat_FromDouble(*s);
}

// (feature set, share) pairs, share descending, ties by feature set.
PyObject* sobol(PyObject* self, PyObject*) { return sobol_share_list(sobol_shares(bank_of(self))); }

constexpr const char* kScoreCellsDoc = VOSTREL_TEXT_SIGNATURE("score_cells", "$self, cells", "");
constexpr const char* kSobolDoc = VOSTREL_TEXT_SIGNATURE("sobol", "$self", "");

PyMethodDef table_bank_methods[] = {
    fastcall_method<score_cells>("score_cells", kScoreCellsDoc),
    noargs_method<sobol>("sobol", kSobolDoc),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef table_bank_getset[] = {
    {"f0", &getter_entry<get_f0>, nullptr, nullptr, nullptr},
    {"n_tables", &getter_entry<get_n_tables>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ObjectCell table_bank_cell;

}  // namespace

PyObject* table_bank_type() {
  static const TypeDesc desc{"_TableBank",
                             "Low-level Python table-bank wrapper.",
                             static_cast<int>(sizeof(PyRecord<PyTableBank>)),
                             nullptr,
                             &dealloc_record<PyTableBank>,
                             table_bank_methods,
                             table_bank_getset};
  return table_bank_cell.get_or_create([] { return make_type(desc).release(); });
}

int add_table_bank(PyObject* module) {
  PyObject* type = table_bank_type();
  if (type == nullptr) return -1;
  return add_attribute(module, "_TableBank", Ref::borrow(type));
}

PyObject* wrap_table_bank(TableBank&& bank) {
  PyObject* type = table_bank_type();
  if (type == nullptr) return nullptr;
  return new_record(reinterpret_cast<PyTypeObject*>(type), PyTableBank{std::move(bank)}).release();
}

}  // namespace vostrel::py
