#pragma once
// Array arguments and result arrays: typed extraction, copies of NumPy inputs
// into owned vectors (no borrow outlives a call) and result arrays that adopt
// the engine's vectors. Every routine needs the interpreter lock.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bind/ref.hpp"
#include "explain/measure.hpp"
#include "lib/common/categorical_args.hpp"
#include "lib/common/serve_design.hpp"

namespace vostrel::py {

// The design matrix as one owned float32 vector per column of x.
struct XColumns {
  std::vector<std::vector<float>> columns;
  std::size_t n_rows = 0;  // from the array's shape
};

// Typed extraction: an ndarray with `ndim` dimensions and a float32
// (uint32) dtype, never cast; else a TypeError naming `name`.
bool check_f32_array(PyObject* obj, int ndim, const char* name);
bool check_u32_array(PyObject* obj, const char* name);
bool check_i64_array(PyObject* obj, const char* name);

// Layout checks and copies of arrays that passed typed extraction; x as a
// block is borrowed for the length of the call instead (see XBlock).
bool extract_x_matrix(PyObject* x, XColumns& out);
bool extract_x_block(PyObject* x, XBlock& out);
bool float32_array_to_vec(PyObject* arr, const char* name, std::vector<float>& out);
// A typed 1-D float32 array copied when aligned and C- or F-contiguous (an
// empty one always), else ValueError "{name} must be contiguous: ...".
bool contiguous_f32_copy(PyObject* arr, const char* name, std::vector<float>& out);
bool uint32_array_to_vec(PyObject* arr, const char* name, std::vector<std::uint32_t>& out);
// Typed 1-D int64: copied when empty, or aligned and C- or F-contiguous, else
// ValueError "{name} must be contiguous int64: ...".
bool int64_array_to_vec(PyObject* arr, const char* name, std::vector<std::int64_t>& out);
// A typed 1-D uint32 array copied under the rule of contiguous_f32_copy.
bool contiguous_u32_copy(PyObject* arr, const char* name, std::vector<std::uint32_t>& out);

// `out` absent: a new 1-D float32 array adopting the vector. Otherwise the
// checks, then the copy; returns `out` itself. nullptr with an error set.
PyObject* check_out_array(std::vector<float>&& predictions, PyObject* out);
// New writable 1-D arrays adopting the vector (no copy).
PyObject* new_f32_array(std::vector<float>&& values);
PyObject* new_f64_array(std::vector<double>&& values);
PyObject* new_u64_array(std::vector<std::uint64_t>&& values);
PyObject* new_u32_array(std::vector<std::uint32_t>&& values);
// A new C-order (rows, cols) bool array holding the 0/1 bytes of `flat`.
PyObject* new_bool_matrix(std::span<const std::uint8_t> flat, std::size_t rows, std::size_t cols);
// The flat row-major vector adopted and viewed as (rows, cols); a failed
// reshape raises InternalError `what` followed by NumPy's text (MemoryError
// when NumPy had no memory for it).
PyObject* new_f64_matrix(std::vector<double>&& flat, std::size_t rows, std::size_t cols, const char* what);

// Report inputs, read in place for the length of one call (the caller keeps
// a reference to each array). Typed extraction accepts any dtype NumPy deems
// equivalent to float64 (uint32); the messages are those of check_f32_array.
bool check_f64_array_equiv(PyObject* obj, int ndim, const char* name);
bool check_u32_array_equiv(PyObject* obj, int ndim, const char* name);
// The extent of a typed array along `axis`.
std::size_t array_dim(PyObject* arr, int axis);
// Any ndarray, whatever its dtype and layout, else a TypeError naming `name`;
// `empty` when it has a first dimension and that dimension is 0.
bool ndarray_rows_empty(PyObject* obj, const char* name, bool& empty);
// An empty array passes whatever its flags; otherwise aligned, C- or
// F-contiguous, with data, else ValueError "{name} must be contiguous float64: ...".
bool contiguous_f64_slice(PyObject* arr, const char* name, std::span<const double>& out);
// C-contiguous even when empty; a non-empty array aligned and with data, else
// ValueError "{name} must be a C-contiguous {dtype} array".
bool check_cells_array(PyObject* cells, std::span<const std::uint32_t>& out);
bool c_contiguous_f64_slice(PyObject* arr, const char* name, std::span<const double>& out);
// (rows, 2) float32: 1 - p, p.
PyObject* new_proba_array(const std::vector<float>& p);
// Row i, class k at i * n_classes + k, as (rows, n_classes); (0, n_classes)
// when empty.
PyObject* multiclass_output_array(std::vector<float>&& flat, std::size_t n_classes);
// (rows, width) uint32 in row order.
PyObject* new_cell_index_array(const std::vector<std::vector<std::uint32_t>>& rows);
// The flat row-major vector as (n_rows, order) uint32.
PyObject* reshape_cell_index_array(std::vector<std::uint32_t>&& flat, std::size_t n_rows, std::size_t order);

// Sequences of sequences of str (a str at either level refused with
// "Can't extract `str` to `Vec`", and so is a NumPy str array of one
// dimension or none in place of the sequence, its items unmade).
bool to_label_columns(PyObject* obj, std::vector<std::vector<std::string>>& out);
// The same texts, each column as its distinct labels and each row's index into them.
bool to_label_code_columns(PyObject* obj, std::vector<CodedColumn>& out);
// What a model that reads no label columns asks of its cat_x (absent or None
// passes): the same refusal of a str, or a NumPy str array, in place of the
// sequence or of one of its columns, which a model that reads them gives; the
// sequence is iterated for that (a NumPy array only when its dtype is object),
// its columns are not looked into.
bool check_label_columns_shape(PyObject* obj);

// Class indices of a multiclass y (1-D float32, typed); ValueError on a
// layout fault or the first bad label.
bool class_labels_from_y(PyObject* y, std::uint64_t n_classes, std::vector<std::uint32_t>& out);

// Raises ValueError when both are given (None is absent).
bool check_categorical_args(PyObject* cat_x, PyObject* cat_codes);

// cat_x and cat_codes (either may be absent or None): the "not both" check,
// then, when `read` (the model reads them: reads_categorical_columns), the
// conversion of the form given; otherwise only cat_x's shape is checked
// (check_label_columns_shape), no column of either looked into. cat_codes
// is a sequence of (uint32 codes array, labels) pairs. A label list that
// fails its conversion gets the note naming its argument.
bool split_categorical_args(PyObject* cat_x, PyObject* cat_codes, bool read, CategoricalArgs& out);

// An optional float vector as the optional span the engine reads.
inline std::optional<std::span<const float>> span_of(const std::optional<std::vector<float>>& v) {
  return v ? std::optional<std::span<const float>>(*v) : std::nullopt;
}

// A call's row mass: weight x exposure, either alone, or none; and whether
// the call was given exposure, recorded here only (a model fitted with
// exposure needs it where the call weighs rows by it).
struct RowMass {
  std::optional<std::vector<float>> values;
  bool exposure_given = false;
  std::optional<std::span<const float>> view() const { return span_of(values); }
};

// Optional weight and exposure (typed 1-D float32 or absent): copies, the
// length check and their float32 product. No value is checked.
bool extract_weight_exposure(PyObject* weight, PyObject* exposure, RowMass& mass);

// The row mass of a per-bag method: weight and exposure under exposure
// marginals; otherwise no values, both arrays left unread.
bool weights_for_reference_measure(const RefMeasure& measure, PyObject* weight, PyObject* exposure, RowMass& mass);

}  // namespace vostrel::py
