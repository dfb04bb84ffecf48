// The report functions: arguments converted and checked under the lock, the
// inputs read in place with the lock released, the engine's vectors adopted
// by the result arrays.
#include "lib/reports/reports.hpp"

#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/panic.hpp"
#include "bind/ref.hpp"
#include "bind/types.hpp"
#include "lib/common/arrays.hpp"
#include "lib/call_shapes.hpp"
#include "lib/common/lists.hpp"
#include "report/report.hpp"

namespace vostrel::py {
namespace {

constexpr const char* kRankingParams[] = {"rate", "y_rate", "mass", "bands", "points", "variance"};
constexpr const char* kCellSumsParams[] = {"cells", "n_cells", "y", "pred", "weight", "exposure", "variance"};
constexpr const char* kCellQuantilesParams[] = {"cells", "n_cells", "values", "weight", "qs"};
// The last number counts the leading required parameters: rate, y_rate and mass here, so the
// handler must expect null slots from index 3 on. Each handler's slots array has one entry per
// name in its parameter list.
constexpr FnDesc kRankingDesc{"_report_ranking", kRankingParams, 3};
constexpr FnDesc kCellSumsDesc{"_report_cell_sums", kCellSumsParams, 6};
constexpr FnDesc kCellQuantilesDesc{"_report_cell_quantiles", kCellQuantilesParams, 5};

using ArrayCheck = bool (*)(PyObject* obj, int ndim, const char* name);

// A typed array argument. The reference is held for the whole call, so the
// buffer read while the lock is released cannot go away (NumPy refuses to
// resize an array that others reference).
bool array_arg(PyObject* obj, ArrayCheck check, int ndim, const char* name, Ref& keep) {
  if (!check(obj, ndim, name)) {
    note_processing(name);
    return false;
  }
  // Taken only after the check passes, so keep stays empty on a refused argument. The caller owns
  // keep and must leave it in scope until the engine call has returned.
  keep = Ref::borrow(obj);
  return true;
}

bool f64_arg(PyObject* obj, int ndim, const char* name, Ref& keep) {
  return array_arg(obj, check_f64_array_equiv, ndim, name, keep);
}

PyObject* lift_tuple(const report::LiftBand& b) {
  // The format must match the arguments in number and type, since varargs are not converted: K
  // reads one unsigned long long, hence the cast of rows, and the six d codes read the six
  // doubles.
  return Py_BuildValue("(Kdddddd)", static_cast<unsigned long long>(b.rows), b.mass, b.actual, b.predicted,
                       b.rate_min, b.rate_max, b.variance);
}

// Builds the lift list first, then a dict of five entries. Every early return drops what was built
// so far through the Ref holders, and a half-filled list can be freed because its unset slots are
// null.
PyObject* ranking_dict(report::RankingReport&& r) {
  Ref lift = Ref::steal(PyList_New(static_cast<Py_ssize_t>(r.lift.size())));
  if (!lift) return nullptr;
  for (std::size_t b = 0; b < r.lift.size(); ++b) {
    PyObject* t = lift_tuple(r.lift[b]);
    if (t == nullptr) return nullptr;
    // PyList_SetItem takes over the reference to t, so t must not be released here or used
    // afterwards.
    PyList_SetItem(lift.get(), static_cast<Py_ssize_t>(b), t);
  }
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  // The values are created together and tested one by one in the loop below, so a failed
  // allocation shows up as an empty Ref there. PyDict_SetItemString adds its own reference, and
  // the Refs in items drop theirs on return.
  std::pair<const char*, Ref> items[] = {
      {"rows", Ref::steal(PyLong_FromUnsignedLongLong(r.rows))},
      {"gini", Ref::steal(PyFloat_FromDouble(r.gini))},
      {"gini_perfect", Ref::steal(PyFloat_FromDouble(r.gini_perfect))},
      {"lift", std::move(lift)},
      {"lorenz", Ref::steal(float_list(r.lorenz))},
  };
  for (auto& [key, value] : items)
    if (!value || PyDict_SetItemString(d.get(), key, value.get()) < 0) return nullptr;
  return d.release();
}

// Works in three stages: type and dimension checks that also hold references, then spans over the
// array memory, then the engine call. A wrong type in a later argument is therefore reported
// before a layout problem in an earlier one.
PyObject* report_ranking(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 6> slots{};
  if (!extract_fastcall(kRankingDesc, args, nargs, kwnames, slots)) return nullptr;
  std::array<Ref, 4> keep;
  if (!f64_arg(slots[0], 1, "rate", keep[0]) || !f64_arg(slots[1], 1, "y_rate", keep[1]) ||
      !f64_arg(slots[2], 1, "mass", keep[2]))
    return nullptr;
  // These defaults are repeated in the signature text of kRankingDoc, so the two must change
  // together. A null slot means the argument was not passed and leaves the default in place.
  std::uint64_t bands = 10;
  std::uint64_t points = 101;
  if (slots[3] != nullptr && !convert_arg(slots[3], "bands", to_u64, bands)) return nullptr;
  if (slots[4] != nullptr && !convert_arg(slots[4], "points", to_u64, points)) return nullptr;
  const bool has_variance = !is_absent(slots[5]);
  if (has_variance && !f64_arg(slots[5], 1, "variance", keep[3])) return nullptr;

  std::span<const double> rate, y_rate, mass, variance;
  if (!contiguous_f64_slice(slots[0], "rate", rate) || !contiguous_f64_slice(slots[1], "y_rate", y_rate) ||
      !contiguous_f64_slice(slots[2], "mass", mass) ||
      (has_variance && !contiguous_f64_slice(slots[5], "variance", variance)))
    return nullptr;
  // An empty optional tells the engine that no variance was given, which an empty span alone could
  // not distinguish from an array of length zero.
  std::optional<std::span<const double>> var;
  if (has_variance) var = variance;
  // The first callable touches only spans and plain numbers, as it runs without the interpreter
  // lock. Python objects are made in the second one, which needs the lock.
  return current_pool_call([&] { return report::ranking(rate, y_rate, mass, var, bands, points); },
                       [](report::RankingReport&& r) { return ranking_dict(std::move(r)); });
}

// The cells array and the cell counts, common to both cell reports.
struct CellArgs {
  Ref keep;
  // A native copy of the Python argument, so the engine can read the counts without touching a
  // Python object.
  std::vector<std::uint32_t> n_cells;
};

// Fills out from the first two arguments of either cell report. The number of columns is not
// compared with n_cells here; each caller does that once its other arguments are converted.
bool cell_args(PyObject* cells, PyObject* n_cells, CellArgs& out) {
  if (!array_arg(cells, check_u32_array_equiv, 2, "cells", out.keep)) return false;
  return convert_arg(n_cells, "n_cells", to_u32_vec, out.n_cells);
}

// Turns each feature's sums into a tuple of five arrays. The vectors are moved into the arrays, so
// features holds nothing useful afterwards.
PyObject* cell_sums_list(std::vector<report::CellSums>&& features) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(features.size())));
  if (!list) return nullptr;
  for (std::size_t j = 0; j < features.size(); ++j) {
    report::CellSums& f = features[j];
    Ref actual = Ref::steal(new_f64_array(std::move(f.actual)));
    Ref expected = Ref::steal(new_f64_array(std::move(f.expected)));
    Ref mass = Ref::steal(new_f64_array(std::move(f.mass)));
    Ref rows = Ref::steal(new_u64_array(std::move(f.rows)));
    Ref variance = Ref::steal(new_f64_array(std::move(f.variance)));
    if (!actual || !expected || !mass || !rows || !variance) return nullptr;
    // PyTuple_Pack adds its own references, unlike PyList_SetItem below, so the five Refs still
    // release theirs at the end of each pass. The order is the one kCellSumsDoc promises to
    // callers.
    PyObject* t = PyTuple_Pack(5, actual.get(), expected.get(), mass.get(), rows.get(), variance.get());
    if (t == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(j), t);
  }
  return list.release();
}

PyObject* report_cell_sums(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 7> slots{};
  if (!extract_fastcall(kCellSumsDesc, args, nargs, kwnames, slots)) return nullptr;
  CellArgs cells;
  if (!cell_args(slots[0], slots[1], cells)) return nullptr;
  constexpr const char* kRowNames[] = {"y", "pred", "weight", "exposure", "variance"};
  std::array<Ref, 5> keep;
  // Row argument k sits in slot 2 + k, after cells and n_cells: y is slot 2 and exposure slot 5.
  // Variance, at k = 4, is left out because it may be absent.
  for (std::size_t k = 0; k < 4; ++k)
    if (!f64_arg(slots[2 + k], 1, kRowNames[k], keep[k])) return nullptr;
  const bool has_variance = !is_absent(slots[6]);
  if (has_variance && !f64_arg(slots[6], 1, "variance", keep[4])) return nullptr;

  // cell_args has already established two dimensions, so axis 1 exists. Cells of shape (1000, 3)
  // need exactly three entries in n_cells.
  if (array_dim(slots[0], 1) != cells.n_cells.size()) {
    PyErr_SetString(PyExc_ValueError, "cells must have one column per entry of n_cells");
    return nullptr;
  }
  std::span<const std::uint32_t> cell_slice;
  if (!check_cells_array(slots[0], cell_slice)) return nullptr;
  std::array<std::span<const double>, 5> per_row;
  for (std::size_t k = 0; k < 5; ++k) {
    // An absent variance has no array to read, so the loop stops before its slot is touched.
    if (k == 4 && !has_variance) break;
    if (!contiguous_f64_slice(slots[2 + k], kRowNames[k], per_row[k])) return nullptr;
  }
  // Filled by position, so the order of kRowNames, the slots and the members of CellSumRows must
  // agree; swapping two would compile, as all are spans of double.
  report::CellSumRows rows{per_row[0], per_row[1], per_row[2], per_row[3], std::nullopt};
  if (has_variance) rows.variance = per_row[4];
  return current_pool_call([&] { return report::cell_sums(cell_slice, cells.n_cells, rows); },
                       [](std::vector<report::CellSums>&& r) { return cell_sums_list(std::move(r)); });
}

// Builds one (weight, mean, quantiles) tuple per feature. The quantile vector becomes a matrix
// with a row per cell and a column per level: 4 cells and 3 levels need 12 values.
PyObject* cell_quantiles_list(std::vector<report::CellQuantiles>&& features, std::size_t n_levels) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(features.size())));
  if (!list) return nullptr;
  for (std::size_t j = 0; j < features.size(); ++j) {
    report::CellQuantiles& f = features[j];
    // Read before weight is moved into its array below, after which the vector's size no longer
    // gives the cell count.
    const std::size_t n = f.weight.size();
    Ref quantiles = Ref::steal(new_f64_matrix(std::move(f.quantiles), n, n_levels,
                                              "could not reshape quantile array: "));
    if (!quantiles) return nullptr;
    Ref weight = Ref::steal(new_f64_array(std::move(f.weight)));
    Ref mean = Ref::steal(new_f64_array(std::move(f.mean)));
    if (!weight || !mean) return nullptr;
    PyObject* t = PyTuple_Pack(3, weight.get(), mean.get(), quantiles.get());
    if (t == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(j), t);
  }
  return list.release();
}

PyObject* report_cell_quantiles(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 5> slots{};
  if (!extract_fastcall(kCellQuantilesDesc, args, nargs, kwnames, slots)) return nullptr;
  CellArgs cells;
  if (!cell_args(slots[0], slots[1], cells)) return nullptr;
  Ref keep_values, keep_weight;
  if (!f64_arg(slots[2], 2, "values", keep_values) || !f64_arg(slots[3], 1, "weight", keep_weight)) return nullptr;
  std::vector<double> qs;
  if (!convert_arg(slots[4], "qs", to_f64_vec, qs)) return nullptr;

  // values must match cells in both dimensions, because entry (row, feature) of one is paired with
  // the same entry of the other.
  if (array_dim(slots[0], 1) != cells.n_cells.size() || array_dim(slots[2], 0) != array_dim(slots[0], 0) ||
      array_dim(slots[2], 1) != array_dim(slots[0], 1)) {
    PyErr_SetString(PyExc_ValueError, "cells and values must both be (n_rows, len(n_cells)) arrays");
    return nullptr;
  }
  std::span<const std::uint32_t> cell_slice;
  std::span<const double> values, weight;
  // values has two dimensions, so it must lie in memory row by row for a flat span to be indexed
  // by row and feature; weight has one and needs only to be contiguous.
  if (!check_cells_array(slots[0], cell_slice) || !c_contiguous_f64_slice(slots[2], "values", values) ||
      !contiguous_f64_slice(slots[3], "weight", weight))
    return nullptr;
  return current_pool_call([&] { return report::cell_quantiles(cell_slice, cells.n_cells, values, weight, qs); },
                       [&](std::vector<report::CellQuantiles>&& r) {
                         // The width comes from qs, captured by reference, so qs must outlive both
                         // callables.
                         return cell_quantiles_list(std::move(r), qs.size());
                       });
}

constexpr const char* kRankingDoc = VOSTREL_TEXT_SIGNATURE(
    "_report_ranking", "rate, y_rate, mass, bands=10, points=101, variance=None",
    "Lorenz Gini, perfect-ranking Gini, equal-mass lift bands and the sampled Lorenz curve of\n"
    "predicted `rate` against actual `y_rate` under `mass` (`vostrel_core::report::ranking`).\n"
    "`lift` holds `(rows, mass, actual, predicted, rate_min, rate_max, variance)` per band;\n"
    "`variance` (per row, of the actual total) is summed per band when given.");
constexpr const char* kCellSumsDoc = VOSTREL_TEXT_SIGNATURE(
    "_report_cell_sums", "cells, n_cells, y, pred, weight, exposure, variance=None",
    "Per-cell actual-versus-expected sums for every raw feature (`vostrel_core::report::cell_sums`):\n"
    "`cells` is the `(n_rows, n_raw)` array `cell_indices` returns. One `(actual, expected, mass,\n"
    "rows, variance)` tuple of arrays per feature.");
constexpr const char* kCellQuantilesDoc = VOSTREL_TEXT_SIGNATURE(
    "_report_cell_quantiles", "cells, n_cells, values, weight, qs",
    "Per-cell weighted mean and quantiles of a per-row value for every raw feature\n"
    "(`vostrel_core::report::cell_quantiles`): `cells` and `values` are `(n_rows, n_raw)`, `weight`\n"
    "one value per row. One `(weight, mean, quantiles)` tuple of arrays per feature.");

// Needs static storage, since a CPython function object keeps a pointer to its PyMethodDef. It has
// no null end entry because it is walked by range and not handed over as a method table.
PyMethodDef report_functions[] = {
    fastcall_method<report_cell_sums>("_report_cell_sums", kCellSumsDoc),
    fastcall_method<report_cell_quantiles>("_report_cell_quantiles", kCellQuantilesDoc),
    fastcall_method<report_ranking>("_report_ranking", kRankingDoc),
};

}  // namespace

int add_report_functions(PyObject* module) {
  // Stops at the first failure; functions added before it stay in the module.
  for (PyMethodDef& def : report_functions)
    if (add_function(module, &def) < 0) return -1;
  return 0;
}

}  // namespace vostrel::py
