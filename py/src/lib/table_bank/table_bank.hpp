#pragma once
// The `_TableBank` class: a decomposed model's purified bank, made only by
// `_Model.explain`.
#include <Python.h>

#include "explain/bank.hpp"

namespace vostrel::py {

struct PyTableBank {
  TableBank bank;  // read only for the object's life
};

// The class object, created on first use. Borrowed; nullptr with an error set.
PyObject* table_bank_type();
int add_table_bank(PyObject* module);

// A new `_TableBank` owning `bank`; nullptr with an error set (the bank is dropped).
PyObject* wrap_table_bank(TableBank&& bank);

}  // namespace vostrel::py
