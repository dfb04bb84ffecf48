#include "lib/booster/fit_args.hpp"

#include "bind/convert.hpp"
#include "bind/ref.hpp"
#include "lib/common/arrays.hpp"
#include "lib/call_shapes.hpp"
#include "lib/error_map.hpp"

namespace vostrel::py {

bool to_i8_vec(PyObject* obj, std::vector<std::int8_t>& out) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "argument 'monotone': must be a sequence of int");
    return false;
  }
  out.clear();
  return for_each_item(obj, [&](Py_ssize_t, PyObject* item) {
    std::int8_t v = 0;
    if (!to_i8(item, v)) return false;
    out.push_back(v);
    return true;
  });
}

bool convert_es_holdout(PyObject* slot, std::optional<std::vector<std::uint8_t>>& out) {
  std::optional<std::vector<bool>> flags;
  if (!convert_opt_arg(slot, "es_holdout", to_bool_vec, flags)) return false;
  if (flags) out.emplace(flags->begin(), flags->end());
  return true;
}

bool copy_fit_arrays(std::optional<std::uint64_t> n_jobs, PyObject* x, PyObject* bag_groups, bool has_categorical,
                     std::vector<std::vector<float>>& columns,
                     std::optional<std::vector<std::uint32_t>>& bag_group_values,
                     std::optional<XBlock>* in_place) {
  prepare_fit(n_jobs ? std::optional<std::size_t>(*n_jobs) : std::nullopt);
  if (!is_absent(bag_groups)) {
    bag_group_values.emplace();
    if (!uint32_array_to_vec(bag_groups, "bag_groups", *bag_group_values)) return false;
  }
  if (in_place) {
    // Read where it lies with the lock released, as serving reads it: the
    // call's reference keeps the array alive, and the binning reads each
    // value exactly once, so a write from another thread meanwhile changes
    // which values are fitted but never makes a code disagree with its grid;
    // a copy of its own would cost the fit 4 bytes per value until binned.
    XBlock block;
    if (!extract_x_block(x, block)) return false;
    if (block.n_cols == 0 && !has_categorical) {
      raise_core_error(CoreError::invalid_input("x must contain at least one feature (numeric or categorical)"));
      return false;
    }
    in_place->emplace(block);
    return true;
  }
  XColumns cols;
  if (!extract_x_matrix(x, cols)) return false;
  if (cols.columns.empty() && !has_categorical) {
    raise_core_error(CoreError::invalid_input("x must contain at least one feature (numeric or categorical)"));
    return false;
  }
  columns = std::move(cols.columns);
  return true;
}

}  // namespace vostrel::py
