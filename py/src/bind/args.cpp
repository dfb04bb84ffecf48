/*
 * Binds a Python call's arguments to parameter slots, for two calling conventions that share the
 * same steps. Each extractor clears the slots, rejects surplus positionals, copies the rest in by
 * index, hands each keyword to bind_keyword, and ends in check_required. The order matters: a slot
 * already filled when a keyword arrives is how a duplicate is detected. The first fault stops the
 * binding with an exception pending, and slots may then be partly filled.
 */
#include "bind/args.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "bind/ref.hpp"

namespace vostrel::py {
namespace {

void set_type_error(const std::string& text) { PyErr_SetString(PyExc_TypeError, text.c_str()); }

// Returns false in every case, so a caller can return its result directly. With 1 required of 3
// and 4 given, the text reads "takes from 1 to 3 positional arguments but 4 were given".
bool too_many_positional(const FnDesc& d, std::size_t given) {
  const std::size_t max = d.params.size();
  std::string t = std::string(d.qualname) + "() takes ";
  if (d.required == max) {
    t += std::to_string(max) + (max == 1 ? " positional argument" : " positional arguments");
  } else {
    t += "from " + std::to_string(d.required) + " to " + std::to_string(max) + " positional arguments";
  }
  t += " but " + std::to_string(given) + (given == 1 ? " was given" : " were given");
  set_type_error(t);
  return false;
}

// Matches one keyword to its parameter slot.
bool bind_keyword(const FnDesc& d, PyObject* key, PyObject* value, std::span<PyObject*> slots) {
  if (!PyUnicode_Check(key)) {
    set_type_error(std::string(d.qualname) + "() keywords must be strings");
    return false;
  }
  Py_ssize_t len = 0;
  const char* name = PyUnicode_AsUTF8AndSize(key, &len);
  if (name == nullptr) return false;
  // Compared by length, so a key with an embedded NUL matches no parameter.
  const std::string_view kw(name, static_cast<std::size_t>(len));
  for (std::size_t i = 0; i < d.params.size(); ++i) {
    if (kw == d.params[i]) {
      if (slots[i] != nullptr) {
        set_type_error(std::string(d.qualname) + "() got multiple values for argument '" + std::string(kw) + "'");
        return false;
      }
      slots[i] = value;
      return true;
    }
  }
  set_type_error(std::string(d.qualname) + "() got an unexpected keyword argument '" + std::string(kw) + "'");
  return false;
}

bool check_required(const FnDesc& d, std::span<PyObject*> slots) {
  std::vector<const char*> missing;
  // Optional parameters are not looked at: their slots stay null for the caller to default.
  for (std::size_t i = 0; i < d.required; ++i)
    if (slots[i] == nullptr) missing.push_back(d.params[i]);
  if (missing.empty()) return true;
  std::string t = std::string(d.qualname) + "() missing " + std::to_string(missing.size()) + " required positional " +
                  (missing.size() == 1 ? "argument: " : "arguments: ");
  for (std::size_t i = 0; i < missing.size(); ++i) {
    // Two names give "'a' and 'b'"; three give "'a', 'b', and 'c'".
    if (i > 0) t += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
    t += "'" + std::string(missing[i]) + "'";
  }
  set_type_error(t);
  return false;
}

}  // namespace

// slots needs room for at least d.params.size() entries, as nothing here checks it.
bool extract_fastcall(const FnDesc& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      std::span<PyObject*> slots) {
  for (auto& s : slots) s = nullptr;
  const auto n = static_cast<std::size_t>(nargs);
  if (n > d.params.size()) return too_many_positional(d, n);
  for (std::size_t i = 0; i < n; ++i) slots[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // nargs counts positionals only; keyword values follow them in args, in the order of
      // kwnames.
      if (!bind_keyword(d, PyTuple_GetItem(kwnames, k), args[nargs + k], slots)) return false;
    }
  }
  return check_required(d, slots);
}

bool extract_tuple_dict(const FnDesc& d, PyObject* args, PyObject* kwargs, std::span<PyObject*> slots) {
  for (auto& s : slots) s = nullptr;
  const Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
  // PyTuple_Size gives -1 with an exception set when args is no tuple.
  if (nargs < 0) return false;
  const auto n = static_cast<std::size_t>(nargs);
  if (n > d.params.size()) return too_many_positional(d, n);
  for (std::size_t i = 0; i < n; ++i) slots[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!bind_keyword(d, key, value, slots)) return false;
    }
  }
  return check_required(d, slots);
}

}  // namespace vostrel::py
