// The one translation unit that talks to NumPy's C API; its table is imported
// on the first array call, never at module start-up.
#include "lib/common/arrays.hpp"

#include <algorithm>
#include <cstring>

// Must come before the NumPy header, which reads it to hide the API deprecated up to 2.0.
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/panic.hpp"
#include "bind/ref.hpp"
#include "error/error.hpp"
#include "error/format.hpp"
#include "lib/error_map.hpp"
#include "lib/common/keywords.hpp"

namespace vostrel::py {
namespace {

// Set only after a successful import, so a failed one is tried again on the next array call.
bool api_ready = false;

// NumPy's functions and type objects are reached through a table that is null until this import,
// so every path has to pass here before its first such use. On false the import's exception is
// pending.
bool ensure_numpy() {
  if (api_ready) return true;
  if (_import_array() < 0) return false;
  api_ready = true;
  return true;
}

// An unchecked cast: the object must already have passed PyArray_Check, since the field macros
// read its memory directly.
PyArrayObject* as_array(PyObject* o) { return reinterpret_cast<PyArrayObject*>(o); }

// Returns false every time, so that a check can raise and fail in one return statement.
bool type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return false;
}

// Exact: the dtype's type number must be `type_num`. Equivalent: any dtype
// NumPy deems equivalent to it (so also in native byte order).
enum class DtypeMatch : std::uint8_t { Exact, Equivalent };

// A byte-swapped float32 has the same type number as a native one, hence the separate byte-order
// test under Exact. Equivalent also admits a twin type: where long and long long are both 64 bits
// wide, they have two type numbers but one layout.
bool same_dtype(PyArrayObject* a, int type_num, DtypeMatch match) {
  if (match == DtypeMatch::Exact) return PyArray_TYPE(a) == type_num && PyArray_ISNOTSWAPPED(a);
  Ref want = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(type_num)));
  if (!want) {
    // A descriptor that could not be made counts as a mismatch; its exception is dropped so that
    // the caller can raise its own TypeError.
    clear_pending_exception();
    return false;
  }
  return PyArray_EquivTypes(PyArray_DESCR(a), reinterpret_cast<PyArray_Descr*>(want.get())) != 0;
}

// Tests run from the general to the special: ndarray, then dimensions, then dtype, as the later
// ones read array fields. Memory layout is not tested here; the copy and span helpers do that when
// they read the data.
bool typed_array(PyObject* obj, int ndim, int type_num, const char* dtype, const char* name,
                 DtypeMatch match = DtypeMatch::Exact) {
  if (!ensure_numpy()) return false;
  if (!PyArray_Check(obj)) return type_error(str_cat("argument '", name, "': must be a numpy.ndarray"));
  PyArrayObject* a = as_array(obj);
  if (PyArray_NDIM(a) != ndim)
    return type_error(str_cat("argument '", name, "': must be a ", ndim, "-dimensional numpy.ndarray, got ",
                              PyArray_NDIM(a), " dimension(s)"));
  if (!same_dtype(a, type_num, match)) return type_error(str_cat("argument '", name, "': must have dtype ", dtype));
  return true;
}

// A stepped slice such as a[::2] fails here once it has more than one element, because its values
// do not lie side by side.
bool contiguous_1d(PyArrayObject* a) {
  return PyArray_ISALIGNED(a) && (PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a)) &&
         PyArray_DATA(a) != nullptr;
}

// Result vectors handed to NumPy without a copy: a capsule owns the vector and
// is the array's base, so the buffer lives as long as the array.
template <class T>
struct CapsuleKind;
template <>
struct CapsuleKind<float> {
  // PyCapsule_New keeps this pointer without copying the text, and PyCapsule_GetPointer refuses a
  // capsule whose name differs, so creation and release must both use this constant.
  static constexpr const char* name = "vostrel.f32vec";
  static constexpr int type_num = NPY_FLOAT32;
};
template <>
struct CapsuleKind<double> {
  static constexpr const char* name = "vostrel.f64vec";
  static constexpr int type_num = NPY_FLOAT64;
};
template <>
struct CapsuleKind<std::uint64_t> {
  static constexpr const char* name = "vostrel.u64vec";
  static constexpr int type_num = NPY_UINT64;
};

template <>
struct CapsuleKind<std::uint32_t> {
  static constexpr const char* name = "vostrel.u32vec";
  static constexpr int type_num = NPY_UINT32;
};

// Runs when the last reference to the capsule goes, that is, when the array that has it as base is
// freed. T must be the type the capsule was made with, or the delete would run on the wrong vector
// type.
template <class T>
void free_vector_capsule(PyObject* capsule) {
  delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, CapsuleKind<T>::name));
}

template <class T>
PyObject* adopt_vector(std::vector<T>&& values) {
  if (!ensure_numpy()) return nullptr;
  // The length is taken here because the vector is moved from further down.
  npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
  // An empty vector may have null data, which NumPy takes as a request to allocate a buffer
  // itself, so the empty case gets an ordinary array and no capsule.
  if (values.empty()) return PyArray_ZEROS(1, dims, CapsuleKind<T>::type_num, 0);
  auto* owned = new std::vector<T>(std::move(values));
  Ref capsule = Ref::steal(PyCapsule_New(owned, CapsuleKind<T>::name, free_vector_capsule<T>));
  if (!capsule) {
    // No capsule exists yet to free the vector, so it is deleted by hand; after this point the
    // capsule's destructor does it on every failure path.
    delete owned;
    return nullptr;
  }
  // The array only points into the vector and does not own the memory; without the base set below,
  // nothing would keep the buffer alive.
  Ref arr = Ref::steal(PyArray_SimpleNewFromData(1, dims, CapsuleKind<T>::type_num, owned->data()));
  if (!arr) return nullptr;
  // PyArray_SetBaseObject takes over the reference even when it fails, so the capsule is released
  // to it and must not be dropped again here.
  if (PyArray_SetBaseObject(as_array(arr.get()), capsule.release()) < 0) return nullptr;
  return arr.release();
}

}  // namespace

// This check and the two after it match the dtype exactly, because their arrays are later read
// through a plain pointer to the element type.
bool check_f32_array(PyObject* obj, int ndim, const char* name) {
  return typed_array(obj, ndim, NPY_FLOAT32, "float32", name);
}

bool check_u32_array(PyObject* obj, const char* name) { return typed_array(obj, 1, NPY_UINT32, "uint32", name); }
bool check_i64_array(PyObject* obj, const char* name) { return typed_array(obj, 1, NPY_INT64, "int64", name); }

namespace {

// The layout checks of x shared by both copies: its shape, and its data with
// the order it lies in (nullptr data for an array without elements).
bool x_layout(PyObject* x, std::size_t& n_rows, std::size_t& n_cols, const float*& data, bool& f_order) {
  if (!ensure_numpy()) return false;
  // Neither the object's type nor its dtype is tested here: x must have passed a check such as
  // check_f32_array with two dimensions.
  PyArrayObject* a = as_array(x);
  if (PyArray_NDIM(a) < 2) return type_error("x must be a two-dimensional float32 array");
  n_rows = static_cast<std::size_t>(PyArray_DIM(a, 0));
  n_cols = static_cast<std::size_t>(PyArray_DIM(a, 1));
  data = nullptr;
  f_order = false;
  // The sizes are already set, so an array of shape (0, 7) still reports seven columns; its flags
  // and data pointer do not matter.
  if (n_cols == 0 || n_rows == 0) return true;
  // A matrix of one row or one column can be contiguous in both orders; it is taken as column
  // order, which describes the same sequence of values.
  if (PyArray_IS_F_CONTIGUOUS(a)) {
    // The flag means one block in column order; each run of n_rows is a column.
    if (!PyArray_ISALIGNED(a) || PyArray_DATA(a) == nullptr)
      return type_error("x must be a contiguous numpy.ndarray with dtype float32");
    data = static_cast<const float*>(PyArray_DATA(a));
    f_order = true;
    return true;
  }
  if (!PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a) || PyArray_DATA(a) == nullptr)
    return type_error("x must be a C- or F-contiguous numpy.ndarray with dtype float32");
  data = static_cast<const float*>(PyArray_DATA(a));
  return true;
}

}  // namespace

// Copies x into one vector per column, so the result does not depend on the array's lifetime. On
// false a TypeError or the import's exception is pending.
bool extract_x_matrix(PyObject* x, XColumns& out) {
  std::size_t n_rows = 0, n_cols = 0;
  const float* data = nullptr;
  bool f_order = false;
  if (!x_layout(x, n_rows, n_cols, data, f_order)) return false;
  out.n_rows = n_rows;
  out.columns.clear();
  if (n_cols == 0) return true;
  out.columns.resize(n_cols);
  // Without rows the columns still exist, each empty, so the column count survives.
  if (n_rows == 0) return true;
  if (f_order) {
    // With n_rows = 3, column 2 is the run data[6] to data[8], so each column is a single block
    // copy.
    for (std::size_t j = 0; j < n_cols; ++j) out.columns[j].assign(data + j * n_rows, data + (j + 1) * n_rows);
    return true;
  }
  // All columns get their full length first, since the tiles below write by index and not in order
  // of rows.
  for (auto& c : out.columns) c.resize(n_rows);
  // Tiled transpose: a block of rows by a block of columns at a time keeps the
  // column writes in cache.
  constexpr std::size_t kRowBlock = 256, kColBlock = 16;
  for (std::size_t r0 = 0; r0 < n_rows; r0 += kRowBlock) {
    // The last block is cut to what is left: 600 rows give the blocks 0-256, 256-512 and 512-600.
    const std::size_t r1 = std::min(n_rows, r0 + kRowBlock);
    for (std::size_t c0 = 0; c0 < n_cols; c0 += kColBlock) {
      const std::size_t c1 = std::min(n_cols, c0 + kColBlock);
      for (std::size_t c = c0; c < c1; ++c) {
        float* dst = out.columns[c].data();
        // Row-major input puts row r, column c at r * n_cols + c; with 4 columns, row 2, column 1
        // is element 9.
        for (std::size_t r = r0; r < r1; ++r) dst[r] = data[r * n_cols + c];
      }
    }
  }
  return true;
}

// Unlike extract_x_matrix this copies nothing: out.values points into x's own buffer, so x must
// stay alive and unchanged for as long as the block is used.
bool extract_x_block(PyObject* x, XBlock& out) {
  std::size_t n_rows = 0, n_cols = 0;
  const float* data = nullptr;
  bool f_order = false;
  if (!x_layout(x, n_rows, n_cols, data, f_order)) return false;
  out.n_rows = n_rows;
  out.n_cols = n_cols;
  // Callers index by this flag: row-major values lie at r * n_cols + c, the others at c * n_rows +
  // r. An array without elements reports row-major.
  out.row_major = !f_order;
  out.values = {};
  if (data != nullptr) out.values = std::span<const float>(data, n_rows * n_cols);
  return true;
}

namespace {

// A copy of a typed 1-D array; an empty one passes whatever its flags, a
// non-contiguous one raises ValueError `message`.
template <class T>
bool copy_1d_array(PyObject* arr, const std::string& message, std::vector<T>& out) {
  PyArrayObject* a = as_array(arr);
  // Cleared before any test, so a refused or empty array leaves no old values behind.
  out.clear();
  const npy_intp n = PyArray_SIZE(a);
  if (n == 0) return true;
  if (!contiguous_1d(a)) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return false;
  }
  // T must be the element type the caller's dtype check established; the cast itself verifies
  // nothing.
  const auto* data = static_cast<const T*>(PyArray_DATA(a));
  out.assign(data, data + n);
  return true;
}

// The ValueError text of a typed 1-D array that is not aligned and contiguous.
std::string not_contiguous(const char* name) {
  return str_cat(name, " must be contiguous: The given array is not contiguous or is misaligned.");
}

}  // namespace

// Differs from contiguous_f32_copy only in its error text; both take the same arrays.
bool float32_array_to_vec(PyObject* arr, const char* name, std::vector<float>& out) {
  return copy_1d_array(arr, str_cat(name, " must be a C-contiguous numpy.ndarray with dtype float32"), out);
}

bool contiguous_f32_copy(PyObject* arr, const char* name, std::vector<float>& out) {
  return copy_1d_array(arr, not_contiguous(name), out);
}

namespace {

// The elements of a typed 1-D array in place. An empty array passes whatever
// its flags; otherwise aligned, C- or F-contiguous, with data, else
// ValueError "{name} must be contiguous {dtype}: ...".
template <class T>
bool contiguous_span(PyObject* arr, const char* name, const char* dtype, std::span<const T>& out) {
  // The span borrows the array's buffer, so arr must outlive it. The dtype text serves the message
  // only; T has to agree with an earlier dtype check.
  PyArrayObject* a = as_array(arr);
  out = {};
  const npy_intp n = PyArray_SIZE(a);
  if (n == 0) return true;
  if (!contiguous_1d(a)) {
    const std::string msg =
        str_cat(name, " must be contiguous ", dtype, ": The given array is not contiguous or is misaligned.");
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    return false;
  }
  out = std::span<const T>(static_cast<const T*>(PyArray_DATA(a)), static_cast<std::size_t>(n));
  return true;
}

}  // namespace

// The borrowed span is copied at once, so out stays valid after arr is released. A refused array
// leaves out as it was, unlike contiguous_u32_copy, which clears it first.
bool uint32_array_to_vec(PyObject* arr, const char* name, std::vector<std::uint32_t>& out) {
  std::span<const std::uint32_t> in;
  if (!contiguous_span(arr, name, "uint32", in)) return false;
  out.assign(in.begin(), in.end());
  return true;
}

bool int64_array_to_vec(PyObject* arr, const char* name, std::vector<std::int64_t>& out) {
  std::span<const std::int64_t> in;
  if (!contiguous_span(arr, name, "int64", in)) return false;
  out.assign(in.begin(), in.end());
  return true;
}

bool contiguous_u32_copy(PyObject* arr, const char* name, std::vector<std::uint32_t>& out) {
  return copy_1d_array(arr, not_contiguous(name), out);
}

PyObject* new_f32_array(std::vector<float>&& values) { return adopt_vector(std::move(values)); }
PyObject* new_f64_array(std::vector<double>&& values) { return adopt_vector(std::move(values)); }
PyObject* new_u32_array(std::vector<std::uint32_t>&& values) { return adopt_vector(std::move(values)); }

// flat holds the matrix row by row, one byte of 0 or 1 per cell. The copy length comes from flat,
// so flat must not be longer than rows * cols; an empty flat leaves every cell False.
PyObject* new_bool_matrix(std::span<const std::uint8_t> flat, std::size_t rows, std::size_t cols) {
  if (!ensure_numpy()) return nullptr;
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  Ref arr = Ref::steal(PyArray_ZEROS(2, dims, NPY_BOOL, 0));
  if (!arr) return nullptr;
  if (!flat.empty()) std::memcpy(PyArray_DATA(as_array(arr.get())), flat.data(), flat.size());
  return arr.release();
}

PyObject* new_u64_array(std::vector<std::uint64_t>&& values) { return adopt_vector(std::move(values)); }

// Returns a new reference in both cases: a fresh array that adopts the predictions' buffer, or the
// caller's own out after the copy. An out that is given must already be known to be a float32
// ndarray.
PyObject* check_out_array(std::vector<float>&& predictions, PyObject* out) {
  if (out == nullptr || out == Py_None) return new_f32_array(std::move(predictions));
  PyArrayObject* a = as_array(out);
  if (!PyArray_ISWRITEABLE(a)) {
    type_error("out must be a writable contiguous float32 array");
    return nullptr;
  }
  const npy_intp n = PyArray_SIZE(a);
  if (n > 0 && !contiguous_1d(a)) {
    type_error("out must be a contiguous writable float32 array");
    return nullptr;
  }
  // The length is compared before anything is written, so a refused out keeps its old contents.
  if (static_cast<std::size_t>(n) != predictions.size())
    return raise_core_error(
        CoreError::shape_mismatch(str_cat("out len ", static_cast<std::uint64_t>(n), " != prediction len ",
                                          predictions.size())));
  if (n > 0) std::memcpy(PyArray_DATA(a), predictions.data(), predictions.size() * sizeof(float));
  return Ref::borrow(out).release();
}

namespace {

// The pending exception replaced by `what` followed by its text: MemoryError
// when NumPy could not have the memory (the size is the caller's), else
// InternalError.
PyObject* raise_array_failure(const char* what) {
  // Taking the exception also clears it, so the calls below do not run with one pending.
  Ref exc = take_pending_exception();
  const bool no_memory = exc && PyErr_GivenExceptionMatches(exc.get(), PyExc_MemoryError);
  Ref text = exc ? Ref::steal(PyObject_Str(exc.get())) : Ref();
  // The pointer refers to storage inside text, which therefore has to live until str_cat has
  // copied the characters.
  const char* t = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
  // A failure to make or encode the text must not hide the error being raised; the message is then
  // just `what`.
  if (t == nullptr) clear_pending_exception();
  std::string message = str_cat(what, t ? t : "");
  raise_error(no_memory ? lazy_memory_error(std::move(message)) : lazy_internal_error(std::move(message)));
  return nullptr;
}

}  // namespace

// Turns each probability p into the row (1 - p, p): 0.25 becomes 0.75, 0.25. The array starts
// uninitialised, and the loop fills both cells of every row.
PyObject* new_proba_array(const std::vector<float>& p) {
  if (!ensure_numpy()) return nullptr;
  npy_intp dims[2] = {static_cast<npy_intp>(p.size()), 2};
  Ref arr = Ref::steal(PyArray_SimpleNew(2, dims, NPY_FLOAT32));
  if (!arr) return raise_array_failure("could not allocate probability array: ");
  auto* data = static_cast<float*>(PyArray_DATA(as_array(arr.get())));
  for (std::size_t i = 0; i < p.size(); ++i) {
    data[2 * i] = 1.0f - p[i];
    data[2 * i + 1] = p[i];
  }
  return arr.release();
}

namespace {

// rows * cols must equal the number of elements, or NumPy's refusal becomes an InternalError. The
// result holds its own reference to whatever memory it uses, so the caller may drop flat.
PyObject* reshape_or_internal(PyObject* flat, npy_intp rows, npy_intp cols, const char* what) {
  npy_intp dims[2] = {rows, cols};
  PyArray_Dims shape{dims, 2};
  PyObject* r = PyArray_Newshape(as_array(flat), &shape, NPY_CORDER);
  if (r != nullptr) return r;
  return raise_array_failure(what);
}

}  // namespace

PyObject* multiclass_output_array(std::vector<float>&& flat, std::size_t n_classes) {
  if (!ensure_numpy()) return nullptr;
  // Also keeps the division below from dividing by zero; the result has no rows but keeps its
  // class count as the second dimension.
  if (n_classes == 0 || flat.empty()) {
    npy_intp dims[2] = {0, static_cast<npy_intp>(n_classes)};
    return PyArray_ZEROS(2, dims, NPY_FLOAT32, 0);
  }
  // Taken before flat is moved. Twelve values for 3 classes give 4 rows; thirteen would also give
  // 4, and the reshape then fails because 4 * 3 is not 13.
  const auto rows = static_cast<npy_intp>(flat.size() / n_classes);
  Ref arr = Ref::steal(new_f32_array(std::move(flat)));
  if (!arr) return nullptr;
  return reshape_or_internal(arr.get(), rows, static_cast<npy_intp>(n_classes), "could not reshape multiclass array: ");
}

PyObject* new_cell_index_array(const std::vector<std::vector<std::uint32_t>>& rows) {
  if (!ensure_numpy()) return nullptr;
  // The first row sets the width that all others must match; no rows at all give an array of shape
  // (0, 0).
  const std::size_t width = rows.empty() ? 0 : rows[0].size();
  for (const auto& r : rows) {
    if (r.size() != width) {
      raise_error(lazy_internal_error(
          str_cat("could not allocate cell-index array: invalid length: ", r.size(), ", but expected ", width)));
      return nullptr;
    }
  }
  npy_intp dims[2] = {static_cast<npy_intp>(rows.size()), static_cast<npy_intp>(width)};
  Ref arr = Ref::steal(PyArray_ZEROS(2, dims, NPY_UINT32, 0));
  if (!arr) return raise_array_failure("could not allocate cell-index array: ");
  auto* data = static_cast<std::uint32_t*>(PyArray_DATA(as_array(arr.get())));
  // Row i starts at i * width, so rows of width 3 start at 0, 3, 6. Zero-width rows are skipped,
  // as their data pointers may be null.
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (width > 0) std::memcpy(data + i * width, rows[i].data(), width * sizeof(std::uint32_t));
  return arr.release();
}

// flat must hold exactly n_rows * order indices in row order: 6 values with n_rows = 2 and order =
// 3 give rows 0-2 and 3-5.
PyObject* reshape_cell_index_array(std::vector<std::uint32_t>&& flat, std::size_t n_rows, std::size_t order) {
  if (!ensure_numpy()) return nullptr;
  npy_intp dims[1] = {static_cast<npy_intp>(flat.size())};
  Ref arr = Ref::steal(PyArray_ZEROS(1, dims, NPY_UINT32, 0));
  if (!arr) return raise_array_failure("could not reshape cell-index array: ");
  if (!flat.empty())
    std::memcpy(PyArray_DATA(as_array(arr.get())), flat.data(), flat.size() * sizeof(std::uint32_t));
  return reshape_or_internal(arr.get(), static_cast<npy_intp>(n_rows), static_cast<npy_intp>(order),
                             "could not reshape cell-index array: ");
}

namespace {

constexpr const char* kStrRefusal = "Can't extract `str` to `Vec`";

// False, with the TypeError every model gives (kStrRefusal), when `obj`,
// given where a list of label columns belongs, is texts: a str, or a NumPy
// array of texts without a dimension of columns (none, or one of texts). The
// array is told by its dtype: making its items could fail (NumPy makes no
// item of a code point beyond U+10FFFF). False too when NumPy cannot load.
bool check_not_texts(PyObject* obj) {
  if (PyUnicode_Check(obj)) return type_error(kStrRefusal);
  if (!ensure_numpy()) return false;
  if (!PyArray_Check(obj)) return true;
  PyArrayObject* a = as_array(obj);
  const char kind = PyArray_DESCR(a)->kind;
  // Kind U is NumPy's fixed-width text and T its variable-width text. A two-dimensional array of
  // either passes, since its items are whole columns.
  if (PyArray_NDIM(a) <= 1 && (kind == 'U' || kind == 'T')) return type_error(kStrRefusal);
  return true;
}

}  // namespace

// Refuses texts where columns belong without converting any label. Other objects that are not
// sequences pass here, whereas to_label_columns refuses them.
bool check_label_columns_shape(PyObject* obj) {
  if (is_absent(obj)) return true;
  if (!check_not_texts(obj)) return false;
  // A NumPy array's items are arrays or numbers, but for an object array's.
  if (PyArray_Check(obj) && !(PyArray_NDIM(as_array(obj)) == 1 && PyArray_TYPE(as_array(obj)) == NPY_OBJECT))
    return true;
  if (!PySequence_Check(obj)) return true;
  // A str is itself a sequence, so a flat list such as ["a", "b"] would otherwise read as two
  // columns of single letters.
  return for_each_item(obj, [](Py_ssize_t, PyObject* column) {
    return !PyUnicode_Check(column) || type_error(kStrRefusal);
  });
}

bool to_label_columns(PyObject* obj, std::vector<std::vector<std::string>>& out) {
  if (!check_not_texts(obj)) return false;
  if (!PySequence_Check(obj)) return type_error("argument 'cat_x': must be a sequence of sequences of str");
  out.clear();
  // Each column is appended before it is read, so after a failure out may hold a partial last
  // column and must not be used.
  return for_each_item(obj, [&](Py_ssize_t c, PyObject* item) {
    return to_label_column(item, static_cast<std::size_t>(c), out.emplace_back());
  });
}

bool to_label_code_columns(PyObject* obj, std::vector<CodedColumn>& out) {
  if (!check_not_texts(obj)) return false;
  if (!PySequence_Check(obj)) return type_error("argument 'cat_x': must be a sequence of sequences of str");
  out.clear();
  return for_each_item(obj, [&](Py_ssize_t c, PyObject* item) {
    CodedColumn& column = out.emplace_back();
    return to_label_code_column(item, static_cast<std::size_t>(c), column.labels, column.codes);
  });
}

// y must already be a float32 array. Each value goes through class_label_index with n_classes, and
// the first refusal ends the loop as a ValueError, leaving only the labels before it in out.
bool class_labels_from_y(PyObject* y, std::uint64_t n_classes, std::vector<std::uint32_t>& out) {
  PyArrayObject* a = as_array(y);
  out.clear();
  const npy_intp n = PyArray_SIZE(a);
  if (n == 0) return true;
  if (!contiguous_1d(a)) {
    PyErr_SetString(PyExc_ValueError, not_contiguous("y").c_str());
    return false;
  }
  const auto* data = static_cast<const float*>(PyArray_DATA(a));
  out.reserve(static_cast<std::size_t>(n));
  for (npy_intp i = 0; i < n; ++i) {
    auto idx = class_label_index(data[i], n_classes);
    if (!idx) {
      PyErr_SetString(PyExc_ValueError, idx.error().c_str());
      return false;
    }
    out.push_back(*idx);
  }
  return true;
}

// A null pointer and None both count as not given, so only two real values conflict.
bool check_categorical_args(PyObject* cat_x, PyObject* cat_codes) {
  if (cat_x != nullptr && cat_x != Py_None && cat_codes != nullptr && cat_codes != Py_None) {
    PyErr_SetString(PyExc_ValueError, "pass categorical columns as cat_x or as cat_codes, not both");
    return false;
  }
  return true;
}

// Gives the categorical input in one of two forms, chosen by which argument is present. With read
// false the conflict between the two is still refused, but no labels or codes are converted and
// cat_codes is not looked at further.
bool split_categorical_args(PyObject* cat_x, PyObject* cat_codes, bool read, CategoricalArgs& out) {
  if (!check_categorical_args(cat_x, cat_codes)) return false;
  out = CategoricalArgs{};
  if (!read) {
    if (check_label_columns_shape(cat_x)) return true;
    note_processing("cat_x");
    return false;
  }
  if (cat_codes == nullptr || cat_codes == Py_None) {
    if (cat_x == nullptr || cat_x == Py_None) return true;
    // Engaged before reading, so a cat_x with no columns stays distinct from one that was not
    // given.
    out.labels.emplace();
    if (to_label_code_columns(cat_x, *out.labels)) return true;
    note_processing("cat_x");
    return false;
  }
  out.form = CategoricalArgs::Form::Codes;
  // A str passes PySequence_Check, so it has to be refused separately.
  if (PyUnicode_Check(cat_codes) || !PySequence_Check(cat_codes))
    return type_error("argument 'cat_codes': must be a sequence of (codes, labels) pairs");
  return for_each_item(cat_codes, [&](Py_ssize_t c, PyObject* entry) {
    if (!PyTuple_Check(entry) || PyTuple_Size(entry) != 2)
      return type_error("argument 'cat_codes': each entry must be a (codes, labels) pair");
    // Both items are borrowed references, valid while the entry tuple holds them.
    PyObject* codes = PyTuple_GetItem(entry, 0);
    PyObject* labels = PyTuple_GetItem(entry, 1);
    CodedColumn col;
    // The order matters: the conversion reads the buffer as uint32, which the check before it
    // establishes.
    if (!check_u32_array(codes, "cat_codes") || !uint32_array_to_vec(codes, "cat_codes", col.codes)) return false;
    if (!to_label_column(labels, static_cast<std::size_t>(c), col.labels)) {
      note_processing("cat_codes");
      return false;
    }
    // Added only after both halves were read, so out.codes never holds half a pair.
    out.codes.push_back(std::move(col));
    return true;
  });
}

namespace {

// No values yet, and the one record of whether the call was given exposure.
void start_row_mass(PyObject* exposure, RowMass& mass) {
  mass = RowMass{};
  mass.exposure_given = exposure != nullptr && exposure != Py_None;
}

}  // namespace

// Reduces weight and exposure to one mass per row: their product when both are given, else the one
// that is, else no values. exposure_given is kept apart because the merged values no longer show
// where they came from.
bool extract_weight_exposure(PyObject* weight, PyObject* exposure, RowMass& mass) {
  start_row_mass(exposure, mass);
  std::optional<std::vector<float>> w, e;
  if (weight != nullptr && weight != Py_None) {
    w.emplace();
    if (!float32_array_to_vec(weight, "weight", *w)) return false;
  }
  if (mass.exposure_given) {
    e.emplace();
    if (!float32_array_to_vec(exposure, "exposure", *e)) return false;
  }
  if (w && e) {
    // The lengths are compared only with each other here, and before the loop, which indexes both
    // by the same i.
    if (w->size() != e->size()) {
      raise_core_error(CoreError::shape_mismatch(str_cat("weight len ", w->size(), " != exposure len ", e->size())));
      return false;
    }
    // Weight 2 with exposure 0.5 gives mass 1; the product reuses the weight's copy, so the
    // caller's arrays do not change.
    for (std::size_t i = 0; i < w->size(); ++i) (*w)[i] = (*w)[i] * (*e)[i];
    mass.values = std::move(w);
  } else if (w) {
    mass.values = std::move(w);
  } else if (e) {
    mass.values = std::move(e);
  }
  return true;
}

// When the measure does not weigh rows by exposure, neither array is read or checked; only whether
// exposure was given is recorded.
bool weights_for_reference_measure(const RefMeasure& measure, PyObject* weight, PyObject* exposure, RowMass& mass) {
  if (weighs_rows_by_exposure(measure)) return extract_weight_exposure(weight, exposure, mass);
  start_row_mass(exposure, mass);
  return true;
}

// Accepts any dtype NumPy deems equivalent to float64, where check_f32_array and its neighbours
// insist on the type number.
bool check_f64_array_equiv(PyObject* obj, int ndim, const char* name) {
  return typed_array(obj, ndim, NPY_FLOAT64, "float64", name, DtypeMatch::Equivalent);
}

bool check_u32_array_equiv(PyObject* obj, int ndim, const char* name) {
  return typed_array(obj, ndim, NPY_UINT32, "uint32", name, DtypeMatch::Equivalent);
}

// arr must be an ndarray with more than `axis` dimensions; the macro checks no bounds.
std::size_t array_dim(PyObject* arr, int axis) { return static_cast<std::size_t>(PyArray_DIM(as_array(arr), axis)); }

bool ndarray_rows_empty(PyObject* obj, const char* name, bool& empty) {
  if (!ensure_numpy()) return false;
  if (!PyArray_Check(obj)) return type_error(str_cat("argument '", name, "': must be a numpy.ndarray"));
  PyArrayObject* a = as_array(obj);
  // Only the first dimension counts: shape (0, 3) is empty, (3, 0) is not, and neither is an array
  // without dimensions.
  empty = PyArray_NDIM(a) >= 1 && PyArray_DIM(a, 0) == 0;
  return true;
}

// Either memory order passes, so for more than one dimension the span follows memory and not
// necessarily rows; c_contiguous_f64_slice is the one that guarantees row order.
bool contiguous_f64_slice(PyObject* arr, const char* name, std::span<const double>& out) {
  return contiguous_span(arr, name, "float64", out);
}

namespace {

// Row-major in place: C-contiguous even when empty; a non-empty array also
// aligned and with data.
template <class T>
bool c_contiguous_slice(PyObject* arr, const char* name, const char* dtype, std::span<const T>& out) {
  PyArrayObject* a = as_array(arr);
  out = {};
  const npy_intp n = PyArray_SIZE(a);
  // Column order is refused because the span carries no shape or order: read row by row, a
  // column-ordered 2 x 3 matrix would give its values in the wrong places.
  if (!PyArray_IS_C_CONTIGUOUS(a) || (n > 0 && (!PyArray_ISALIGNED(a) || PyArray_DATA(a) == nullptr))) {
    const std::string msg = str_cat(name, " must be a C-contiguous ", dtype, " array");
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    return false;
  }
  if (n > 0) out = std::span<const T>(static_cast<const T*>(PyArray_DATA(a)), static_cast<std::size_t>(n));
  return true;
}

}  // namespace

// The span points into cells and shows neither its dtype nor its width, so the caller checks the
// dtype first and keeps the array alive.
bool check_cells_array(PyObject* cells, std::span<const std::uint32_t>& out) {
  return c_contiguous_slice(cells, "cells", "uint32", out);
}

bool c_contiguous_f64_slice(PyObject* arr, const char* name, std::span<const double>& out) {
  return c_contiguous_slice(arr, name, "float64", out);
}

// flat holds rows * cols values row by row. Its buffer is adopted and then reshaped; `what` opens
// the message only if the reshape fails, while a failure to make the flat array keeps its own
// exception.
PyObject* new_f64_matrix(std::vector<double>&& flat, std::size_t rows, std::size_t cols, const char* what) {
  Ref arr = Ref::steal(new_f64_array(std::move(flat)));
  if (!arr) return nullptr;
  return reshape_or_internal(arr.get(), static_cast<npy_intp>(rows), static_cast<npy_intp>(cols), what);
}

}  // namespace vostrel::py
