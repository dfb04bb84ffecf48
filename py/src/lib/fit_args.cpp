/*
 * Converts two Python fit arguments to vectors of 8-bit values, reporting a wrong type as a Python
 * error.
 */
#include "lib/fit_args.hpp"

#include "bind/convert.hpp"
#include "bind/ref.hpp"

namespace vostrel::py {

bool to_i8_vec(PyObject* obj, std::vector<std::int8_t>& out) {
  // Comes before the sequence test because a str passes PySequence_Check and its characters would
  // be read as items.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "argument 'monotone': must be a sequence of int");
    return false;
  }
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return false;
  out.clear();
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(obj, i));
    std::int8_t v = 0;
    // Values appended before a bad item stay in out, so it must be ignored after false.
    if (!item || !to_i8(item.get(), v)) return false;
    out.push_back(v);
  }
  return true;
}

bool convert_es_holdout(PyObject* slot, std::optional<std::vector<std::uint8_t>>& out) {
  std::optional<std::vector<bool>> flags;
  if (!convert_opt_arg(slot, "es_holdout", to_bool_vec, flags)) return false;
  if (flags) out.emplace(flags->begin(), flags->end());
  return true;
}

}  // namespace vostrel::py
