#include "bind/convert.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bind/item_codes.hpp"
#include "bind/lazy_error.hpp"
#include "bind/panic.hpp"
#include "bind/ref.hpp"
#include "error/error.hpp"
#include "error/format.hpp"
#include "lib/common/categorical_args.hpp"
#include "util/utf8.hpp"

namespace vostrel::py {
namespace {

void wrong_kind(const char* expected, PyObject* obj) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(obj)));
  if (!name) return;
  PyErr_Format(PyExc_TypeError, "must be %s, not %U", expected, name.get());
}

template <class T>
bool small_int(PyObject* obj, T& out) {
  Ref idx = Ref::steal(PyNumber_Index(obj));
  if (!idx) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow > 0 || v > static_cast<long long>(std::numeric_limits<T>::max())) {
    PyErr_SetString(PyExc_OverflowError, "number too large to fit in target type");
    return false;
  }
  if (overflow < 0 || v < static_cast<long long>(std::numeric_limits<T>::min())) {
    PyErr_SetString(PyExc_OverflowError, "number too small to fit in target type");
    return false;
  }
  out = static_cast<T>(v);
  return true;
}

template <class T, class Conv>
bool sequence_of(PyObject* obj, std::vector<T>& out, Conv conv) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(obj)) {
    wrong_kind("a sequence", obj);
    return false;
  }
  out.clear();
  return for_each_item(obj, [&](Py_ssize_t, PyObject* item) {
    T value{};
    if (!conv(item, value)) return false;
    out.push_back(std::move(value));
    return true;
  });
}

// Whether `type` is NumPy's own `name` (a subclass is not), told by the
// type's module (one of `modules`) and name: this layer does not load NumPy.
bool is_numpy_class(PyTypeObject* type, std::initializer_list<const char*> names,
                    std::initializer_list<const char*> modules = {"numpy"}) {
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module) {
    clear_pending_exception();
    return false;
  }
  if (!PyUnicode_Check(module.get())) return false;
  bool ours = false;
  for (const char* m : modules) ours = ours || PyUnicode_CompareWithASCIIString(module.get(), m) == 0;
  if (!ours) return false;
  Ref name = Ref::steal(PyType_GetName(type));
  if (!name) {
    clear_pending_exception();
    return false;
  }
  for (const char* n : names)
    if (PyUnicode_CompareWithASCIIString(name.get(), n) == 0) return true;
  return false;
}

bool is_numpy_type(PyObject* obj, std::initializer_list<const char*> names) {
  return is_numpy_class(Py_TYPE(obj), names);
}

bool is_numpy_bool(PyObject* obj) { return is_numpy_type(obj, {"bool", "bool_"}); }

// A failed look-up that is an Exception is cleared (nothing found); one that
// is not (an interrupt) stays pending, and `failed` says so.
bool drop_lookup_failure(bool& failed) {
  if (PyErr_ExceptionMatches(PyExc_Exception)) {
    clear_pending_exception();
  } else {
    failed = true;
  }
  return false;
}

// What a one-dimensional str array's items are to its reader.
enum class ArrayItems {
  NoArray,   // no NumPy array
  Buffer,    // what its buffer holds, item for item
  Stripped,  // the same, trailing whitespace stripped: a chararray's
  Made,      // made by the type's own item access
};

// The type's attribute `name` as its instances' item access finds it (null,
// nothing pending, when it has none).
Ref type_attr(PyObject* type, const char* name, bool& failed) {
  Ref attr = Ref::steal(PyObject_GetAttrString(type, name));
  if (!attr) drop_lookup_failure(failed);
  return attr;
}

// NumPy's ndarray gives its buffer's items; so does memmap (its __getitem__
// hands an index on to ndarray's), and chararray gives them with trailing
// whitespace stripped (its __getitem__ strips every str item ndarray's
// gives); and so does a subclass of one of them that takes item access
// (__getitem__, __iter__) and its buffer (__buffer__) from the nearest of the
// three unchanged: np.memmap, a plain `class Sub(ndarray)`. Any other
// subclass makes its items its own way.
ArrayItems array_items(PyObject* obj, bool& failed) {
  failed = false;
  PyTypeObject* type = Py_TYPE(obj);
  if (is_numpy_class(type, {"ndarray"})) return ArrayItems::Buffer;
  PyObject* type_obj = reinterpret_cast<PyObject*>(type);
  Ref mro = Ref::steal(PyObject_GetAttrString(type_obj, "__mro__"));
  if (!mro) {
    drop_lookup_failure(failed);
    return ArrayItems::NoArray;
  }
  if (!PyTuple_Check(mro.get())) return ArrayItems::NoArray;
  PyObject* base = nullptr;
  ArrayItems buffer = ArrayItems::Buffer;
  for (Py_ssize_t i = 0; i < PyTuple_Size(mro.get()) && base == nullptr; ++i) {
    PyObject* b = PyTuple_GetItem(mro.get(), i);
    if (!PyType_Check(b)) continue;
    auto* t = reinterpret_cast<PyTypeObject*>(b);
    if (is_numpy_class(t, {"ndarray", "memmap"})) {
      base = b;
    } else if (is_numpy_class(t, {"chararray"}, {"numpy.char", "numpy"})) {
      // numpy.char's; the package's own in releases that kept it there.
      base = b;
      buffer = ArrayItems::Stripped;
    }
  }
  if (base == nullptr) return ArrayItems::NoArray;
  // A metaclass of its own could answer the look-ups below its own way.
  if (!Py_IS_TYPE(type_obj, &PyType_Type)) return ArrayItems::Made;
  for (const char* name : {"__getitem__", "__iter__", "__buffer__"}) {
    Ref mine = type_attr(type_obj, name, failed);
    Ref theirs = failed ? Ref() : type_attr(base, name, failed);
    if (failed) return ArrayItems::NoArray;
    if (mine.get() != theirs.get()) return ArrayItems::Made;
  }
  return buffer;
}

class BufferView {
 public:
  // False, nothing pending, when obj exports no buffer of this kind; a
  // failure that is no Exception (an interrupt) stays pending, and `failed` says so.
  bool get(PyObject* obj, int flags, bool& failed) {
    failed = false;
    if (PyObject_GetBuffer(obj, &view_, flags) == 0) {
      held_ = true;
      return true;
    }
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
      clear_pending_exception();
    } else {
      failed = true;
    }
    return false;
  }
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  const Py_buffer& operator*() const { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// The characters a NumPy str buffer holds per item ("<n>w", after an optional
// byte-order mark), else 0; `swapped` when its byte order is not the machine's.
std::size_t ucs4_width(const Py_buffer& v, bool& swapped) {
  swapped = false;
  if (v.format == nullptr || v.ndim != 1 || v.shape == nullptr || v.strides == nullptr) return 0;
  const char* f = v.format;
  constexpr bool little = std::endian::native == std::endian::little;
  if (*f == '<' || *f == '>' || *f == '!' || *f == '=' || *f == '@') {
    swapped = (*f == '<' && !little) || ((*f == '>' || *f == '!') && little);
    ++f;
  }
  const char* digits = f;
  std::size_t n = 0;
  for (; *f >= '0' && *f <= '9'; ++f) n = n * 10 + static_cast<std::size_t>(*f - '0');
  if (f == digits || f[0] != 'w' || f[1] != '\0') return 0;
  return n * 4 == static_cast<std::size_t>(v.itemsize) ? n : 0;
}

// Where a text came from, for the error that refuses one that is no text:
// the column of a label column list, the row within a list.
struct TextPlace {
  std::optional<std::size_t> column;
  std::optional<std::size_t> row;
};

constexpr std::uint32_t kLastCodePoint = 0x10FFFF;

// NumPy keeps in a str what any uint32 holds; a code point beyond U+10FFFF is
// no text, and as UTF-8 it would give bytes no model could be written as JSON
// or read back with.
bool refuse_code_point(std::uint32_t c, const TextPlace& place) {
  std::string where;
  if (place.column) where = str_cat("column ", *place.column, " ");
  where += place.row ? str_cat("row ", *place.row) : std::string("text");
  char code[16];
  std::snprintf(code, sizeof code, "0x%X", static_cast<unsigned>(c));
  const CoreError fault = CoreError::invalid_input(str_cat(where, " holds code point ", code, ", beyond U+10FFFF"));
  raise_value_error(to_string(fault)).raise();
  return false;
}

// A str's UTF-8 text in place, refused when it holds a code point beyond
// U+10FFFF. The interpreter writes every code point from U+10000 up, whatever
// value it holds, as four bytes whose first is 0xF0 or above (never one
// below U+10000): a text without such a byte needs no further look, and in
// one with some each such sequence stands for one code point, read back from
// the str itself (its bytes may look like another, valid, one).
bool utf8_of(PyObject* obj, const TextPlace& place, std::string_view& out) {
  if (!PyUnicode_Check(obj)) {
    wrong_kind("str", obj);
    return false;
  }
  Py_ssize_t len = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &len);
  if (data == nullptr) return false;
  out = std::string_view(data, static_cast<std::size_t>(len));
  const auto lead = [](char b) { return static_cast<unsigned char>(b); };
  if (std::none_of(out.begin(), out.end(), [&](char b) { return lead(b) >= 0xF0; })) return true;
  Py_ssize_t k = 0;  // the code point the byte at i begins
  for (std::size_t i = 0; i < out.size(); ++k) {
    const unsigned b = lead(out[i]);
    if (b < 0xF0) {
      i += b < 0x80 ? 1 : b < 0xE0 ? 2 : 3;
      continue;
    }
    const Py_UCS4 c = PyUnicode_ReadChar(obj, k);
    if (c == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) return false;
    if (c > kLastCodePoint) return refuse_code_point(c, place);
    i += 4;
  }
  return true;
}

// One-dimensional str data of NumPy's: its buffer, the characters of each
// item and whether they are in the machine's byte order.
struct StrBuffer {
  BufferView view;
  std::size_t width = 0;
  bool swapped = false;
  bool stripped = false;  // each item's trailing whitespace stripped (a chararray's)

  std::size_t rows() const { return static_cast<std::size_t>((*view).shape[0]); }
  // An item's work for the read's pace: its characters as the bytes it holds.
  std::size_t units() const { return 1 + width * 4 / kUnitBytes; }
  const char* item(std::size_t i) const {
    const Py_buffer& v = *view;
    return static_cast<const char*>(v.buf) + static_cast<Py_ssize_t>(i) * v.strides[0];
  }
  // Item i's characters, trailing NULs dropped (iteration drops them too).
  std::size_t chars_of(std::size_t i, std::vector<std::uint32_t>& chars) const {
    std::memcpy(chars.data(), item(i), width * 4);
    if (swapped)
      for (std::uint32_t& c : chars) c = std::byteswap(c);
    std::size_t len = width;
    while (len > 0 && chars[len - 1] == 0) --len;
    return len;
  }
};

// False, nothing pending, when obj exports no such buffer; `failed` as for BufferView.
bool str_buffer(PyObject* obj, StrBuffer& out, bool& failed) {
  if (!out.view.get(obj, PyBUF_RECORDS_RO, failed)) return false;
  out.width = ucs4_width(*out.view, out.swapped);
  return out.width > 0;
}

// Whether str.rstrip() strips c: the interpreter's whitespace (its
// Py_UNICODE_ISSPACE).
constexpr bool is_python_space(std::uint32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// An item of `len` characters holding a lone surrogate (at or after `from`):
// the error iteration gives, made from the same str (code points beyond
// U+10FFFF refused first, which NumPy could not make into one).
[[gnu::noinline]] bool surrogate_item(const std::vector<std::uint32_t>& chars, std::size_t from, std::size_t len,
                                      const TextPlace& place) {
  for (std::size_t k = from; k < len; ++k)
    if (chars[k] > kLastCodePoint) return refuse_code_point(chars[k], place);
  int order = std::endian::native == std::endian::little ? -1 : 1;
  Ref item = Ref::steal(PyUnicode_DecodeUTF32(reinterpret_cast<const char*>(chars.data()),
                                              static_cast<Py_ssize_t>(len * 4), "surrogatepass", &order));
  std::string_view view;
  if (item && utf8_of(item.get(), place, view)) raise_panic("a str holding a lone surrogate encoded as UTF-8");
  return false;
}

// A character of an item as the buffer holds it, in the machine's order.
inline std::uint32_t char_at(const char* chars, std::size_t k) {
  std::uint32_t c;
  std::memcpy(&c, chars + k * 4, 4);
  return c;
}

// An item's `len` characters (in the machine's order) appended to `s` when
// all are ASCII (most labels are), a byte each and the room made once, as a
// list's text is copied; false, `s` holding what it held, for any other. One
// pass narrows and checks together, four characters to a vector: the item is
// read once, from the buffer itself, and no lane leaves the registers.
inline bool append_ascii(const char* chars, std::size_t len, std::string& s) {
  const std::size_t at = s.size();
  bool ascii = true;
  // The size handed to the operation is not used: g++ 12's library hands it
  // the room it made, which may be more than asked for.
  s.resize_and_overwrite(at + len, [&](char* out, std::size_t) {
    out += at;
    std::size_t k = 0;
#if defined(__SSE2__)
    const auto load = [&](std::size_t j) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + j * 4));
    };
    __m128i any = _mm_setzero_si128();
    for (; k + 16 <= len; k += 16) {
      const __m128i a = load(k), b = load(k + 4), c = load(k + 8), d = load(k + 12);
      any = _mm_or_si128(any, _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)));
      // Exact for characters below 0x80; any other is refused below.
      const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), bytes);
    }
    for (; k + 4 <= len; k += 4) {
      const __m128i a = load(k);
      any = _mm_or_si128(any, a);
      const int bytes = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(a, a), a));
      std::memcpy(out + k, &bytes, 4);
    }
    const __m128i high = _mm_and_si128(any, _mm_set1_epi32(~0x7F));
    ascii = _mm_movemask_epi8(_mm_cmpeq_epi32(high, _mm_setzero_si128())) == 0xFFFF;
#endif
    std::uint32_t rest = 0;
    for (; k < len; ++k) {
      const std::uint32_t c = char_at(chars, k);
      rest |= c;
      out[k] = static_cast<char>(c);
    }
    ascii = ascii && rest < 0x80;
    return ascii ? at + len : at;
  });
  return ascii;
}

// An item's characters in place, its trailing NULs dropped and, where the
// buffer's items are stripped, then its trailing whitespace: as chars_of and
// the strip below give them, read in the machine's order.
inline std::size_t len_in_place(const char* item, std::size_t width, bool stripped) {
  std::size_t len = width;
  while (len > 0 && char_at(item, len - 1) == 0) --len;
  if (stripped)
    while (len > 0 && is_python_space(char_at(item, len - 1))) --len;
  return len;
}

// Item i of the buffer as text, as iteration gives it: its trailing NULs
// dropped, and its trailing whitespace where the buffer's items are stripped;
// refused when it holds a code point beyond U+10FFFF. An item in the
// machine's order is tried as ASCII in place, with no copy; any other is
// copied out in that order first. Inlined into both readers: a call per item
// costs as much as the item.
[[gnu::always_inline]] inline bool buffer_str_item(const StrBuffer& buffer, std::optional<std::size_t> column,
                                                   std::size_t i, std::vector<std::uint32_t>& chars,
                                                   std::string& s) {
  if (!buffer.swapped) {
    const char* item = buffer.item(i);
    if (append_ascii(item, len_in_place(item, buffer.width, buffer.stripped), s)) return true;
  }
  std::size_t len = buffer.chars_of(i, chars);
  if (buffer.stripped)
    while (len > 0 && is_python_space(chars[len - 1])) --len;
  if (buffer.swapped && append_ascii(reinterpret_cast<const char*>(chars.data()), len, s)) return true;
  // Grown a code point at a time, a long text would be moved at each doubling.
  s.reserve(s.size() + len);
  for (std::size_t k = 0; k < len; ++k) {
    const std::uint32_t c = chars[k];
    if (c > kLastCodePoint) return refuse_code_point(c, {column, i});
    if (c >= 0xD800 && c <= 0xDFFF) return surrogate_item(chars, k, len, {column, i});
    append_utf8(s, c);
  }
  return true;
}

// The str buffer of a one-dimensional NumPy str array, of ndarray or of a
// subclass whose items are what its buffer holds (stripped, for a
// chararray's): `read` false (and nothing done) for anything else. Iterating
// one makes a NumPy scalar per item, whose making runs the signal handlers
// and then clears what they raised: a Ctrl-C during such a read would be
// lost. The array of a subclass that makes its items itself is left to
// iteration, once no row of its buffer holds a code point beyond U+10FFFF
// (NumPy fails to make a one-character item of one).
bool readable_str_buffer(PyObject* obj, std::optional<std::size_t> column, StrBuffer& buffer, bool& read) {
  read = false;
  bool failed = false;
  const ArrayItems items = array_items(obj, failed);
  if (failed) return false;
  if (items == ArrayItems::NoArray) return true;
  if (!str_buffer(obj, buffer, failed)) return !failed;
  buffer.stripped = items == ArrayItems::Stripped;
  if (items == ArrayItems::Made) {
    std::vector<std::uint32_t> chars(buffer.width);
    ReadPace pace;
    for (std::size_t i = 0; i < buffer.rows(); ++i) {
      if (!pace.step(PlainSteps{}, buffer.units())) return false;
      const std::size_t len = buffer.chars_of(i, chars);
      for (std::size_t k = 0; k < len; ++k)
        if (chars[k] > kLastCodePoint) return refuse_code_point(chars[k], {column, i});
    }
    return true;
  }
  read = true;
  return true;
}

// Such an array's items, each what iteration gives.
bool numpy_str_items(PyObject* obj, std::optional<std::size_t> column, std::vector<std::string>& out, bool& read) {
  StrBuffer buffer;
  if (!readable_str_buffer(obj, column, buffer, read)) return false;
  if (!read) return true;
  const std::size_t n = buffer.rows();
  std::vector<std::uint32_t> chars(buffer.width);
  out.clear();
  out.reserve(n);
  ReadPace pace;
  for (std::size_t i = 0; i < n; ++i)
    if (!pace.step(PlainSteps{}, buffer.units()) || !buffer_str_item(buffer, column, i, chars, out.emplace_back()))
      return false;
  return true;
}

// Drawn when the module is loaded: a constant, so no look-up passes a guard
// of a first use that a fork could leave held.
const ItemKey kItemKey = ItemKey::drawn();

// A NumPy str array's items through the distinct-item table (item_codes.hpp)
// while keeps_item_table holds at each stretch's end and no look-up overdraws
// the table's budget or passes its most labels; the rest of the column is
// read per row (each row a label of its own, as any other sequence gives),
// bounding the cost at about the per-row reading's.
template <std::size_t Fixed>
bool code_str_items(const StrBuffer& buffer, std::optional<std::size_t> column, std::vector<std::string>& labels,
                    std::vector<std::uint32_t>& codes) {
  const std::size_t n = buffer.rows();
  std::vector<std::uint32_t> chars(buffer.width);
  ReadPace pace;
  std::size_t i = 0;
  // Reserved, not filled: its pages are touched as the rows are read, between
  // the read's pauses (filled at once, a long column's would all be zeroed
  // under the lock before the first).
  codes.reserve(n);
  // Codes and first rows are u32: a longer column is read per row (its rows
  // are refused when bound).
  if (n <= std::numeric_limits<std::uint32_t>::max()) {
    const Py_buffer& v = *buffer.view;
    ItemCodes<Fixed> seen(static_cast<const char*>(v.buf), v.strides[0], buffer.width * 4, kItemKey);
    // A stretch's labels at most, reserved at once: grown by doubling past a
    // stretch, its freed blocks left the heap so laid out that the allocator
    // gave the per-row part's memory back at each call's end and faulted it in
    // again at the next.
    labels.reserve(std::min(n, kJudgedRows));
    while (i < n) {
      const std::size_t end = std::min(n, i + kJudgedRows);
      for (; i < end; ++i) {
        if (!pace.step(PlainSteps{}, buffer.units())) return false;
        const auto next = static_cast<std::uint32_t>(labels.size());
        const std::uint32_t code = seen.find_or_add(i, next);
        if (code == ItemCodes<Fixed>::kGivenUp) break;
        if (code == next && !buffer_str_item(buffer, column, i, chars, labels.emplace_back())) return false;
        codes.push_back(code);
      }
      if (i < end || !keeps_item_table(labels.size(), i)) break;
    }
  }
  labels.reserve(labels.size() + (n - i));
  // A row whose item is the row before's shares its label: one memcmp of two
  // rows in the cache, against a text made and bound, so a column of runs of
  // equal labels (every label twice in a row, rows sorted by their label)
  // costs no more than one of as many distinct labels.
  const std::size_t bytes = buffer.width * 4;
  for (; i < n; ++i) {
    if (!pace.step(PlainSteps{}, buffer.units())) return false;
    if (i > 0 && std::memcmp(buffer.item(i), buffer.item(i - 1), bytes) == 0) {
      codes.push_back(codes.back());
      continue;
    }
    codes.push_back(static_cast<std::uint32_t>(labels.size()));
    if (!buffer_str_item(buffer, column, i, chars, labels.emplace_back())) return false;
  }
  return true;
}

// Such an array's items as labels, equal items one while they repeat, and each
// row's index into them.
bool numpy_str_codes(PyObject* obj, std::optional<std::size_t> column, std::vector<std::string>& labels,
                     std::vector<std::uint32_t>& codes, bool& read) {
  StrBuffer buffer;
  if (!readable_str_buffer(obj, column, buffer, read)) return false;
  if (!read) return true;
  labels.clear();
  codes.clear();
  switch (buffer.width) {
    case 1: return code_str_items<4>(buffer, column, labels, codes);
    case 2: return code_str_items<8>(buffer, column, labels, codes);
    case 3: return code_str_items<12>(buffer, column, labels, codes);
    case 4: return code_str_items<16>(buffer, column, labels, codes);
    case 5: return code_str_items<20>(buffer, column, labels, codes);
    case 6: return code_str_items<24>(buffer, column, labels, codes);
    case 7: return code_str_items<28>(buffer, column, labels, codes);
    case 8: return code_str_items<32>(buffer, column, labels, codes);
    default: return code_str_items<0>(buffer, column, labels, codes);
  }
}

// The array a fresh iterator walks when its steps are NumPy's own making of
// that array's buffer items (what a subclass's own __iter__ may hand on:
// ndarray's), else null: read from the buffer, no Ctrl-C is lost in the
// making. `failed` as for BufferView.
Ref buffer_walked(PyObject* it, bool& failed) {
  failed = false;
  if (!Py_IS_TYPE(it, &PySeqIter_Type)) return Ref();
  // What it walks and where it stands, as its pickling gives them: (iter, (sequence,), index).
  Ref reduced = Ref::steal(PyObject_CallMethod(it, "__reduce__", nullptr));
  if (!reduced) {
    drop_lookup_failure(failed);
    return Ref();
  }
  if (!PyTuple_Check(reduced.get()) || PyTuple_Size(reduced.get()) != 3) return Ref();
  PyObject* args = PyTuple_GetItem(reduced.get(), 1);
  PyObject* index = PyTuple_GetItem(reduced.get(), 2);
  if (!PyTuple_Check(args) || PyTuple_Size(args) != 1 || !PyLong_Check(index) || PyLong_AsSsize_t(index) != 0) {
    if (PyErr_Occurred() != nullptr) drop_lookup_failure(failed);
    return Ref();
  }
  PyObject* seq = PyTuple_GetItem(args, 0);
  const ArrayItems items = array_items(seq, failed);
  return items == ArrayItems::Buffer || items == ArrayItems::Stripped ? Ref::borrow(seq) : Ref();
}

// Texts as many as a sequence's length says, up to kClaimedRoom for one
// whose length is its own claim (its __len__): a claim that lies reserves no
// more, and the count stays what iteration yields. False with the exception
// pending when the length's look-up raised what is no ordinary Exception.
constexpr std::size_t kClaimedRoom = std::size_t{1} << 20;

bool reserve_texts(PyObject* obj, std::vector<std::string>& out) {
  Py_ssize_t n = 0;
  if (PyList_CheckExact(obj)) {
    n = PyList_Size(obj);
  } else if (PyTuple_CheckExact(obj)) {
    n = PyTuple_Size(obj);
  } else {
    n = run_caller_code([obj] { return PyObject_Size(obj); });
    if (n < 0) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
      clear_pending_exception();
    }
    n = std::min<Py_ssize_t>(n, static_cast<Py_ssize_t>(kClaimedRoom));
  }
  if (n > 0) out.reserve(static_cast<std::size_t>(n));
  return true;
}

// Room for one more text. Past the room reserved (a sequence longer than it
// claimed, or a list another thread grew) the vector grows, which moves every
// text read so far: with the lock given up while those are many.
constexpr std::size_t kMovedUnderLock = std::size_t{1} << 16;

void make_room(std::vector<std::string>& out) {
  if (out.size() < out.capacity()) return;
  const std::size_t room = std::max<std::size_t>(2 * out.capacity(), 16);
  if (out.size() < kMovedUnderLock) {
    out.reserve(room);
  } else {
    run_caller_code([&] {
      ReleaseGil released;
      out.reserve(room);
    });
  }
}

// Any other sequence of str, item by item, on the calling thread, as plain
// Python would read it: a list's, a tuple's, any sequence's, an object
// column's items, and those a class's own item access makes (a masked
// array's, a subclass's with an __iter__ of its own), whose code sees the
// caller's context, locals and tracer. An iterator that hands on NumPy's own
// steps over a buffer's items is read from that buffer (buffer_walked).
bool str_items(PyObject* obj, std::optional<std::size_t> column, std::vector<std::string>& out) {
  if (!PySequence_Check(obj)) {
    wrong_kind("a sequence", obj);
    return false;
  }
  out.clear();
  if (!reserve_texts(obj, out)) return false;
  ReadPace pace;
  const auto text = [&](Py_ssize_t i, PyObject* item) {
    std::string_view view;
    if (!utf8_of(item, {column, static_cast<std::size_t>(i)}, view)) return false;
    make_room(out);
    out.emplace_back(view);
    pace.weigh(view.size() / kUnitBytes);
    return true;
  };
  Ref it = Ref::steal(run_caller_code([obj] { return PyObject_GetIter(obj); }));
  if (!it) return false;
  bool failed = false;
  // The array itself when it was no str buffer (an object column's): tried already.
  if (Ref walked = buffer_walked(it.get(), failed); walked && walked.get() != obj) {
    bool read = false;
    if (!numpy_str_items(walked.get(), column, out, read)) return false;
    if (read) return true;
  }
  return !failed && for_each_next(it.get(), text, PlainSteps{}, pace);
}

bool labels_of(PyObject* obj, std::optional<std::size_t> column, std::vector<std::string>& out) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  bool read = false;
  if (!numpy_str_items(obj, column, out, read)) return false;
  return read || str_items(obj, column, out);
}

// The labels of a column and each row's index into them: a NumPy str array's
// equal items are made text once (while they repeat); any other sequence
// gives one label per row.
bool label_codes_of(PyObject* obj, std::optional<std::size_t> column, std::vector<std::string>& labels,
                    std::vector<std::uint32_t>& codes) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  bool read = false;
  if (!numpy_str_codes(obj, column, labels, codes, read)) return false;
  if (read) return true;
  if (!str_items(obj, column, labels)) return false;
  per_row_codes(labels.size(), codes);
  return true;
}

}  // namespace

bool to_u8(PyObject* obj, std::uint8_t& out) { return small_int(obj, out); }
bool to_i8(PyObject* obj, std::int8_t& out) { return small_int(obj, out); }
bool to_u16(PyObject* obj, std::uint16_t& out) { return small_int(obj, out); }
bool to_u32(PyObject* obj, std::uint32_t& out) { return small_int(obj, out); }

bool to_u64(PyObject* obj, std::uint64_t& out) {
  Ref idx = Ref::steal(PyNumber_Index(obj));
  if (!idx) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_usize(PyObject* obj, std::size_t& out) {
  Ref idx = Ref::steal(PyNumber_Index(obj));
  if (!idx) return false;
  const std::size_t v = PyLong_AsSize_t(idx.get());
  if (v == static_cast<std::size_t>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_f64(PyObject* obj, double& out) {
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_f32(PyObject* obj, float& out) {
  double v = 0.0;
  if (!to_f64(obj, v)) return false;
  out = static_cast<float>(v);
  return true;
}

bool to_bool(PyObject* obj, bool& out) {
  if (!PyBool_Check(obj) && !is_numpy_bool(obj)) {
    wrong_kind("bool", obj);
    return false;
  }
  const int t = PyObject_IsTrue(obj);
  if (t < 0) return false;
  out = t != 0;
  return true;
}

bool to_utf8_view(PyObject* obj, std::string_view& out) { return utf8_of(obj, {}, out); }

bool to_utf8(PyObject* obj, std::string& out) {
  std::string_view view;
  if (!to_utf8_view(obj, view)) return false;
  out.assign(view);
  return true;
}

bool to_bytes_view(PyObject* obj, std::span<const std::uint8_t>& out) {
  if (!PyBytes_Check(obj)) {
    wrong_kind("bytes", obj);
    return false;
  }
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &len) < 0) return false;
  out = std::span(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len));
  return true;
}

bool to_str_vec(PyObject* obj, std::vector<std::string>& out) { return labels_of(obj, std::nullopt, out); }
bool to_label_column(PyObject* obj, std::size_t column, std::vector<std::string>& out) {
  return labels_of(obj, column, out);
}
bool to_str_codes(PyObject* obj, std::vector<std::string>& labels, std::vector<std::uint32_t>& codes) {
  return label_codes_of(obj, std::nullopt, labels, codes);
}
bool to_label_code_column(PyObject* obj, std::size_t column, std::vector<std::string>& labels,
                          std::vector<std::uint32_t>& codes) {
  return label_codes_of(obj, column, labels, codes);
}
bool to_u32_vec(PyObject* obj, std::vector<std::uint32_t>& out) { return sequence_of(obj, out, to_u32); }
bool to_u32_vec_list(PyObject* obj, std::vector<std::vector<std::uint32_t>>& out) {
  return sequence_of(obj, out, to_u32_vec);
}
bool to_f64_vec(PyObject* obj, std::vector<double>& out) { return sequence_of(obj, out, to_f64); }
bool to_u32_lists(PyObject* obj, std::vector<std::vector<std::uint32_t>>& out) {
  return sequence_of(obj, out, to_u32_vec);
}
bool to_u32_list_lists(PyObject* obj, std::vector<std::vector<std::vector<std::uint32_t>>>& out) {
  return sequence_of(obj, out, to_u32_lists);
}
bool to_usize_vec(PyObject* obj, std::vector<std::size_t>& out) { return sequence_of(obj, out, to_usize); }
bool to_u64_vec(PyObject* obj, std::vector<std::uint64_t>& out) { return sequence_of(obj, out, to_u64); }

bool to_u32_vec_f64_tuples(PyObject* obj, std::vector<std::pair<std::vector<std::uint32_t>, double>>& out) {
  return sequence_of(obj, out, [](PyObject* item, std::pair<std::vector<std::uint32_t>, double>& v) {
    if (!PyTuple_Check(item)) {
      wrong_kind("a tuple", item);
      return false;
    }
    const Py_ssize_t n = PyTuple_Size(item);
    if (n != 2) {
      PyErr_Format(PyExc_TypeError, "expected a tuple of length 2, got one of length %zd", n);
      return false;
    }
    return to_u32_vec(PyTuple_GetItem(item, 0), v.first) && to_f64(PyTuple_GetItem(item, 1), v.second);
  });
}

bool to_bool_vec(PyObject* obj, std::vector<bool>& out) {
  std::vector<char> flags;
  if (!sequence_of(obj, flags, [](PyObject* item, char& v) {
        bool b = false;
        if (!to_bool(item, b)) return false;
        v = b ? 1 : 0;
        return true;
      }))
    return false;
  out.assign(flags.begin(), flags.end());
  return true;
}

void note_processing(const char* param) {
  Ref exc = take_pending_exception();
  if (!exc) return;
  Ref note = Ref::steal(PyUnicode_FromFormat("while processing '%s'", param));
  if (note) {
    Ref r = Ref::steal(PyObject_CallMethod(exc.get(), "add_note", "O", note.get()));
    if (!r) clear_pending_exception();
  } else {
    clear_pending_exception();
  }
  restore_pending(std::move(exc));
}

}  // namespace vostrel::py
