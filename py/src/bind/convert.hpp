#pragma once
// Value converters from Python objects to engine values. Each returns false
// with the interpreter's exception pending (TypeError for a wrong kind,
// OverflowError for an integer out of range). convert_arg adds the note
// "while processing '{param}'" to a failure.
#include <Python.h>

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
#include "bind/paced_read.hpp"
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
// whose items are what its buffer holds: np.memmap, a plain subclass; or a
// chararray, its items' trailing whitespace stripped as its item access
// strips them) from its buffer, item for item what iterating it gives,
// without making a NumPy scalar per item; any other sequence is iterated on
// the calling thread. Every read is paced (ReadPace).
bool to_str_vec(PyObject* obj, std::vector<std::string>& out);
// The same for column `column` of a list of label columns, named in its error.
bool to_label_column(PyObject* obj, std::size_t column, std::vector<std::string>& out);
// The same texts as labels and each item's index into them: a NumPy str
// array's equal items are made text once while, at the end of each stretch
// of 16,384 rows, the rows so far that brought a new item outnumber those that
// repeated one by less than a stretch (about half of them new at most), while
// its look-ups walk no more than a few slots a row, and while its labels are
// no more than 65,536 and their items no more than 2 MB (about 7,900 of 66
// characters); from then on the rest give one label per item (a row equal to
// the row before sharing its label). Any other sequence gives one label per item. Measured with
// bench/label_conversion_bench.py (bench/README.md): no layout tried (all
// distinct, drawn from 5 to 100,000 texts, every label twice in a row, UUIDs,
// labels solved to share a hash) cost more than 1.5 times its labels as a
// list; distinct ids of 66 characters 1.04-1.6 times (4 bytes a character to
// read). to_label_code_column names column `column` in its error.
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
