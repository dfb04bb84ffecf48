// Probe of NumPy's C array API under the stable ABI: the checks, borrows and
// result-array creations the array routines need. The API table is imported on
// first use, never at import of the module.
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

#include "bind/args.hpp"
#include "bind/ref.hpp"

namespace vostrel::py::testing {
namespace {

// Set only after a successful import, so a failed one is tried again on the next call.
bool api_ready = false;

bool ensure_numpy_api() {
  if (api_ready) return true;
  // A negative result comes with a Python exception set, which callers pass on by returning null.
  if (_import_array() < 0) return false;
  api_ready = true;
  return true;
}

// A result array of n items filled through its data pointer with i / 2.
template <class T>
Ref filled_array(npy_intp n, int type_num) {
  // The array is always one-dimensional, whatever the shape of the probed input.
  npy_intp dims[1] = {n};
  Ref arr = Ref::steal(PyArray_SimpleNew(1, dims, type_num));
  if (!arr) return arr;
  auto* data = static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
  // SimpleNew leaves the buffer uninitialised, so every item must be written. The division is done
  // in T: floating types give 0, 0.5, 1, 1.5, while npy_uint32 truncates to 0, 0, 1, 1.
  for (npy_intp i = 0; i < n; ++i) data[i] = static_cast<T>(i) / static_cast<T>(2);
  return arr;
}

// Accepts a null value so that creation calls can be nested in the argument: their exception stays
// set and -1 is returned. The dict takes its own reference to the value.
int set_item(PyObject* dict, const char* key, Ref value) {
  if (!value) return -1;
  return PyDict_SetItemString(dict, key, value.get());
}

}  // namespace

constexpr const char* probe_params[] = {"array"};
constexpr FnDesc probe_desc{"numpy_probe", probe_params, 1};

PyObject* numpy_probe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  if (!extract_fastcall(probe_desc, args, nargs, kwnames, slots)) return nullptr;
  // Must precede PyArray_Check, which reads the type object out of the imported API table.
  if (!ensure_numpy_api()) return nullptr;
  if (!PyArray_Check(slots[0])) {
    PyErr_SetString(PyExc_TypeError, "array must be a NumPy ndarray");
    return nullptr;
  }
  auto* a = reinterpret_cast<PyArrayObject*>(slots[0]);
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;
  // Product of all dimensions: shape (2, 3) gives 6, a 0-d array 1, and any zero-length axis 0.
  const npy_intp n = PyArray_SIZE(a);
  double sum = 0.0;
  // The flat loop below ignores strides, so it needs float32 items packed in C order and aligned.
  const bool f32_c = PyArray_TYPE(a) == NPY_FLOAT32 && PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a);
  if (f32_c) {
    const auto* data = static_cast<const float*>(PyArray_DATA(a));
    for (npy_intp i = 0; i < n; ++i) sum += data[i];
    // Writes into the caller's own array, after summing: [1, 2, 3] reports sum 6 and is left as
    // [-1, 2, 3]. The n > 0 test keeps an empty array from being written to.
    if (PyArray_ISWRITEABLE(a) && n > 0) static_cast<float*>(PyArray_DATA(a))[0] = -1.0f;
  }
  // The chain stops at the first failure, so no later Python call runs with an exception pending.
  // The sum is None when the float32 path was not taken.
  if (set_item(out.get(), "float32", Ref::steal(PyBool_FromLong(PyArray_TYPE(a) == NPY_FLOAT32))) < 0 ||
      set_item(out.get(), "ndim", Ref::steal(PyLong_FromLong(PyArray_NDIM(a)))) < 0 ||
      set_item(out.get(), "c_contiguous", Ref::steal(PyBool_FromLong(PyArray_IS_C_CONTIGUOUS(a)))) < 0 ||
      set_item(out.get(), "f_contiguous", Ref::steal(PyBool_FromLong(PyArray_IS_F_CONTIGUOUS(a)))) < 0 ||
      set_item(out.get(), "aligned", Ref::steal(PyBool_FromLong(PyArray_ISALIGNED(a)))) < 0 ||
      set_item(out.get(), "writeable", Ref::steal(PyBool_FromLong(PyArray_ISWRITEABLE(a)))) < 0 ||
      set_item(out.get(), "sum", f32_c ? Ref::steal(PyFloat_FromDouble(sum)) : Ref::borrow(Py_None)) < 0 ||
      set_item(out.get(), "result_float32", filled_array<float>(n, NPY_FLOAT32)) < 0 ||
      set_item(out.get(), "result_float64", filled_array<double>(n, NPY_FLOAT64)) < 0 ||
      set_item(out.get(), "result_uint32", filled_array<npy_uint32>(n, NPY_UINT32)) < 0)
    return nullptr;
  npy_intp dims[1] = {n};
  if (set_item(out.get(), "result_bool", Ref::steal(PyArray_ZEROS(1, dims, NPY_BOOL, 0))) < 0) return nullptr;
  return out.release();
}

}  // namespace vostrel::py::testing
