/*
 * Converts engine vectors, feature sets and stop records into Python lists, the simple lists
 * serving as parts of the tuples in the larger ones. A Ref owns each list while it is being
 * filled, so an early return drops it with the items already stored, and release hands the
 * finished list to the caller. All of it calls the Python C API, so the caller must hold the GIL.
 */
#include "lib/common/lists.hpp"

#include <string_view>

#include "bind/ref.hpp"

namespace vostrel::py {

PyObject* str_list(const std::vector<std::string>& v) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The bytes are decoded as UTF-8, so an invalid sequence fails the whole list. Passing the
    // length keeps embedded zero bytes.
    PyObject* s = PyUnicode_FromStringAndSize(v[i].data(), static_cast<Py_ssize_t>(v[i].size()));
    if (s == nullptr) return nullptr;
    // PyList_SetItem takes over the reference to the item, so it must not be released here.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

PyObject* float_list(const std::vector<double>& v) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(v[i]);
    if (f == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), f);
  }
  return list.release();
}

PyObject* id_list(std::span<const std::uint32_t> ids) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // unsigned long has at least 32 bits, so every id fits.
    PyObject* n = PyLong_FromUnsignedLong(ids[i]);
    if (n == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), n);
  }
  return list.release();
}

PyObject* feature_set_list(const FeatureSet& set) {
  std::vector<std::uint32_t> ids;
  ids.reserve(set.size());
  for (const FeatureId id : set) ids.push_back(id.value);
  return id_list(ids);
}

PyObject* sobol_share_list(std::span<const std::pair<FeatureSet, double>> shares) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(shares.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < shares.size(); ++i) {
    Ref ids = Ref::steal(feature_set_list(shares[i].first));
    if (!ids) return nullptr;
    // The O format adds its own reference to the id list, so `ids` can still release the one it
    // holds.
    PyObject* pair = Py_BuildValue("(Od)", ids.get(), shares[i].second);
    if (pair == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list.release();
}

PyObject* label_listing(const std::map<std::uint32_t, std::vector<std::string>>& by_raw) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& [raw, labels] : by_raw) {
    Ref names = Ref::steal(str_list(labels));
    if (!names) return nullptr;
    // The k format reads an unsigned long from the variadic arguments, so the cast is needed
    // wherever that type is wider than 32 bits.
    Ref t = Ref::steal(Py_BuildValue("(kO)", static_cast<unsigned long>(raw), names.get()));
    // Unlike PyList_SetItem, PyList_Append adds its own reference, so `t` stays in a Ref that
    // releases it on each pass.
    if (!t || PyList_Append(list.get(), t.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* stop_record_list(const std::vector<StopRecord>& records) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const StopRecord& r : records) {
    const std::string_view reason = stop_reason_name(r.reason);
    Ref train = Ref::steal(float_list(r.train_deviance_history));
    Ref eval = Ref::steal(float_list(r.eval_deviance_history));
    Ref name = Ref::steal(PyUnicode_FromStringAndSize(reason.data(), static_cast<Py_ssize_t>(reason.size())));
    if (!train || !eval || !name) return nullptr;
    // The tuple takes its own references to the name and both histories; the Refs drop theirs at
    // the end of the pass.
    Ref t = Ref::steal(Py_BuildValue("(kkOOO)", static_cast<unsigned long>(r.trees_kept),
                                     static_cast<unsigned long>(r.rounds_trained), name.get(), train.get(),
                                     eval.get()));
    if (!t || PyList_Append(list.get(), t.get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace vostrel::py
