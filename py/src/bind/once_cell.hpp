#pragma once
// A process-wide write-once cell for a Python object (an exception class, a
// class object): filled on first use under the interpreter lock and kept for
// the life of the process.
#include <Python.h>

#include <atomic>

#include "bind/ref.hpp"

namespace vostrel::py {

class ObjectCell {
 public:
  PyObject* peek() const { return cell_.load(std::memory_order_acquire); }

  // Borrowed; `make` returns a new reference or nullptr with an error set. A
  // creator that loses a race (the lock can be given up while creating) drops
  // its object before anyone saw it, so every caller gets the same object.
  template <class Make>
  PyObject* get_or_create(Make&& make) {
    if (PyObject* held = peek()) return held;
    PyObject* created = make();
    if (created == nullptr) return nullptr;
    return publish(created);
  }

  // Stores `obj` (a new reference) unless the cell is filled; returns the
  // object the cell holds.
  PyObject* publish(PyObject* obj) {
    PyObject* expected = nullptr;
    if (cell_.compare_exchange_strong(expected, obj, std::memory_order_acq_rel)) return obj;
    drop_reference(obj);
    return expected;
  }

 private:
  std::atomic<PyObject*> cell_{nullptr};
};

}  // namespace vostrel::py
