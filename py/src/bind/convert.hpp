#pragma once
// Value converters from Python objects to engine values. Each returns false
// with the interpreter's exception pending (TypeError for a wrong kind,
// OverflowError for an integer out of range). convert_arg adds the note
// "while processing '{param}'" to a failure.
#include <Python.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bind/args.hpp"
#include "bind/gil.hpp"
#include "bind/ref.hpp"

namespace vostrel::py {

// Integers through __index__ (a float is refused, a bool accepted). The 8-,
// 16- and 32-bit kinds report "number too large/small to fit in target type";
// the 64-bit and machine-word kinds keep the interpreter's own texts.
bool to_u8(PyObject* obj, std::uint8_t& out);
bool to_i8(PyObject* obj, std::int8_t& out);
bool to_u16(PyObject* obj, std::uint16_t& out);
bool to_u32(PyObject* obj, std::uint32_t& out);
bool to_u64(PyObject* obj, std::uint64_t& out);
bool to_usize(PyObject* obj, std::size_t& out);
// Through the interpreter's float conversion; float32 rounds to nearest.
bool to_f32(PyObject* obj, float& out);
bool to_f64(PyObject* obj, double& out);
// Python bool or NumPy's bool scalar only.
bool to_bool(PyObject* obj, bool& out);
// A str as length-delimited UTF-8 (NUL allowed; lone surrogates fail). A str
// holding a code point beyond U+10FFFF (NumPy makes such from what any uint32
// holds) is no text: VostrelValueError "invalid input: text holds code point
// 0x{X}, beyond U+10FFFF", where a list's item says "row {i}" (and a column
// list's "column {c} row {i}") in place of "text".
bool to_utf8(PyObject* obj, std::string& out);
// The str's UTF-8 text in place, valid while the str lives.
bool to_utf8_view(PyObject* obj, std::string_view& out);
// A `bytes` object (or a subclass) as a view of its buffer, valid while the
// object lives and the interpreter lock is held; bytearray, memoryview and
// str are refused.
bool to_bytes_view(PyObject* obj, std::span<const std::uint8_t>& out);
// Sequences; a bare str is refused with "Can't extract `str` to `Vec`".
// to_str_vec reads a one-dimensional NumPy str array (ndarray, or a subclass
// whose items are what its buffer holds: np.memmap, a plain subclass) from its
// buffer, item for item what iterating it gives, without making a NumPy
// scalar per item; any other sequence is read item by item with a Ctrl-C
// held back from the items' making and answered between items.
bool to_str_vec(PyObject* obj, std::vector<std::string>& out);
// The same for column `column` of a list of label columns, named in its error.
bool to_label_column(PyObject* obj, std::size_t column, std::vector<std::string>& out);
// The same texts as labels and each item's index into them: a NumPy str
// array's equal items are made text once while, at the end of each stretch
// of 16,384 rows, the rows so far that brought a new item outnumber those that
// repeated one by less than a stretch (about half of them new at most), and
// while its look-ups walk no more than a few slots a row; from then on the
// rest give one label per item. Any other sequence gives one label per item.
// to_label_code_column names column `column` in its error.
bool to_str_codes(PyObject* obj, std::vector<std::string>& labels, std::vector<std::uint32_t>& codes);
bool to_label_code_column(PyObject* obj, std::size_t column, std::vector<std::string>& labels,
                          std::vector<std::uint32_t>& codes);
bool to_u32_vec(PyObject* obj, std::vector<std::uint32_t>& out);
// A sequence of u32 sequences; a str refused at either level.
bool to_u32_vec_list(PyObject* obj, std::vector<std::vector<std::uint32_t>>& out);
bool to_f64_vec(PyObject* obj, std::vector<double>& out);
bool to_u32_lists(PyObject* obj, std::vector<std::vector<std::uint32_t>>& out);
bool to_u32_list_lists(PyObject* obj, std::vector<std::vector<std::vector<std::uint32_t>>>& out);
bool to_usize_vec(PyObject* obj, std::vector<std::size_t>& out);
bool to_u64_vec(PyObject* obj, std::vector<std::uint64_t>& out);
// A sequence of real 2-tuples (u32 sequence, float); a two-item list is refused.
bool to_u32_vec_f64_tuples(PyObject* obj, std::vector<std::pair<std::vector<std::uint32_t>, double>>& out);
bool to_bool_vec(PyObject* obj, std::vector<bool>& out);

// Adds "while processing '{param}'" to the pending exception.
void note_processing(const char* param);

// Calls item(index, borrowed item) for each item `seq` yields, in order, and
// stops at the first false. The count is what iteration yields, never what
// __len__ claims: a length that lies neither reserves memory nor ends the read
// early. False with the exception pending on any failure. Iteration and the
// converter run the caller's code (a lazily read column), hence
// run_caller_code. A long sequence (a large book's label columns) gives the
// lock up for a moment now and then (LockPauses), as the interpreter's own
// loop does, so that other threads, a quote among them, are not held for the
// whole conversion, and answers a Ctrl-C there; the iterator and the items
// are held by reference throughout.
inline constexpr Py_ssize_t kYieldItems = Py_ssize_t{1} << 15;

// When a long read gives the lock up: at a multiple of kYieldItems items
// once the interpreter's switch interval (sys.getswitchinterval()) has
// passed since it last did. A thread that waits for the lock asks its holder
// for it only after an interval in which it has not changed hands, and is
// then handed it at the holder's next pause; a read that gave it up and took
// it straight back more often (a list's kYieldItems items take a few
// milliseconds) would keep such a thread waiting, for seconds.
class LockPauses {
 public:
  bool due();
  void paused() { last_ = std::chrono::steady_clock::now(); }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration interval_{-1};
};

// How a read takes each item from its iterator (a new reference, or null)
// and gives the lock up between items (false with an exception pending to
// stop there). Nothing else in a read of items the caller has made already
// (a list's) checks for a Ctrl-C: the pause answers one. A read that holds
// the signal meanwhile brings its own.
struct PlainSteps {
  PyObject* next(PyObject* it) const { return run_caller_code([it] { return PyIter_Next(it); }); }
  bool pause() const {
    run_caller_code([] { ReleaseGil pause; });
    return run_caller_code([] { return PyErr_CheckSignals(); }) == 0;
  }
};

// for_each_item over an iterator the caller has made.
template <class F, class Steps = PlainSteps>
bool for_each_next(PyObject* it, F&& item, const Steps& steps = {}) {
  LockPauses pauses;
  for (Py_ssize_t i = 0;; ++i) {
    if (i != 0 && i % kYieldItems == 0 && pauses.due()) {
      if (!steps.pause()) return false;
      pauses.paused();
    }
    Ref v = Ref::steal(steps.next(it));
    if (!v) return PyErr_Occurred() == nullptr;
    if (!run_caller_code([&] { return item(i, v.get()); })) return false;
  }
}

template <class F>
bool for_each_item(PyObject* seq, F&& item) {
  Ref it = Ref::steal(run_caller_code([seq] { return PyObject_GetIter(seq); }));
  return it && for_each_next(it.get(), item);
}

// A converter may run the caller's code (__index__, __float__, __bool__),
// hence run_caller_code.
template <class T, class Conv>
bool convert_arg(PyObject* obj, const char* param, Conv conv, T& out) {
  if (run_caller_code([&] { return conv(obj, out); })) return true;
  note_processing(param);
  return false;
}

// For a parameter whose default is None: absent or None leaves `out` empty.
template <class T, class Conv>
bool convert_opt_arg(PyObject* slot, const char* param, Conv conv, std::optional<T>& out) {
  out.reset();
  if (is_absent(slot)) return true;
  T value{};
  if (!convert_arg(slot, param, conv, value)) return false;
  out = std::move(value);
  return true;
}

}  // namespace vostrel::py
