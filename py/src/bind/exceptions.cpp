/*
 * Builds the exception classes from one table on demand and keeps each in its own cell, indexed by
 * the enum value. A lookup that finds its cell empty runs the creation step, which for a derived
 * class first looks up VostrelError through the same path, so the base exists before anything that
 * inherits from it. Adoption fills the same cells from another module's attributes, so it has to
 * come before the first lookup of a class.
 */
#include "bind/exceptions.hpp"

#include "bind/once_cell.hpp"
#include "bind/panic.hpp"
#include "bind/ref.hpp"

namespace vostrel::py {
namespace {

struct ExcSpec {
  const char* name;
  const char* dotted;  // nullptr for the classes made by calling `type`
  const char* doc;
};

// Rows are found by the enum's integer value, so their order must match ExcClass; a swapped row
// would give a class another's name and doc.
constexpr ExcSpec specs[exc_class_count] = {
    {"VostrelError", "_vostrel.VostrelError", "Base vostrel exception."},
    {"InvariantError", "_vostrel.InvariantError", "A lossless decomposability invariant failed."},
    {"ExactnessError", "_vostrel.ExactnessError", "An exact-only operation was attempted on an approximate model."},
    {"SerializationError", "_vostrel.SerializationError", "Model serialization or deserialization failed."},
    {"InternalError", "_vostrel.InternalError", "An internal vostrel implementation invariant failed."},
    {"VostrelValueError", nullptr,
     "Invalid input, shape mismatch, or invalid config. Both a ValueError (catch with `except ValueError`) and a "
     "vostrel.VostrelError (catch with `except vostrel.VostrelError`)."},
    {"VostrelTypeError", nullptr, "A dtype mismatch. Both a TypeError and a vostrel.VostrelError."},
};

ObjectCell cells[exc_class_count];
ObjectCell panic_cell;

PyObject* create(ExcClass c) {
  const ExcSpec& s = specs[static_cast<int>(c)];
  if (s.dotted != nullptr) {
    PyObject* base = PyExc_Exception;
    // VostrelError itself must skip this lookup, which would otherwise re-enter the cell being
    // filled.
    if (c != ExcClass::VostrelError) {
      base = exception_class(ExcClass::VostrelError);
      if (base == nullptr) return nullptr;
    }
    PyObject* cls = PyErr_NewExceptionWithDoc(s.dotted, s.doc, base, nullptr);
    if (cls == nullptr) {
      // The pending error is taken out before the panic is raised, then attached as its cause, so
      // the original reason stays visible.
      Ref cause = take_pending_exception();
      raise_panic("Failed to initialize new exception type.");
      if (cause) set_pending_cause(cause);
    }
    return cls;
  }
  PyObject* vostrel_error = exception_class(ExcClass::VostrelError);
  if (vostrel_error == nullptr) return nullptr;
  // Every class without a dotted name other than VostrelValueError gets TypeError here, so a new
  // one with another builtin base needs its own case.
  PyObject* builtin = c == ExcClass::VostrelValueError ? PyExc_ValueError : PyExc_TypeError;
  // Without an explicit __module__ the class takes the name of whatever
  // module was being imported when it was made (importlib._bootstrap).
  return PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(OO){s:s,s:s}", s.name, vostrel_error,
                               builtin, "__doc__", s.doc, "__module__", "_vostrel");
}

}  // namespace

const char* exception_name(ExcClass c) { return specs[static_cast<int>(c)].name; }

PyObject* exception_class(ExcClass c) {
  return cells[static_cast<int>(c)].get_or_create([c] { return create(c); });
}

// Stops at the first failure, and cells filled before it stay filled.
int adopt_exception_classes(PyObject* module) {
  for (int i = 0; i < exc_class_count; ++i) {
    Ref cls = Ref::steal(PyObject_GetAttrString(module, specs[i].name));
    if (!cls) return -1;
    if (!PyType_Check(cls.get()) || !PyObject_IsSubclass(cls.get(), PyExc_BaseException)) {
      PyErr_Format(PyExc_TypeError, "%s is not an exception class", specs[i].name);
      return -1;
    }
    // The cell gets a reference of its own while cls keeps one for the comparison; adopting the
    // same class twice therefore succeeds.
    PyObject* held = cells[i].publish(Ref(cls).release());
    if (held != cls.get()) {
      PyErr_Format(PyExc_RuntimeError, "%s was created before it could be adopted", specs[i].name);
      return -1;
    }
  }
  return 0;
}

PyObject* panic_exception_class() {
  return panic_cell.get_or_create([] {
    // With BaseException as base, a caller's `except Exception` does not catch it.
    return PyErr_NewExceptionWithDoc("_vostrel.PanicException",
                                     "Native code failed unexpectedly; the process state may be inconsistent.",
                                     PyExc_BaseException, nullptr);
  });
}

}  // namespace vostrel::py
