#include "bind/types.hpp"

#include <string>
#include <vector>

#include "bind/ref.hpp"

namespace vostrel::py {

Ref make_type(const TypeDesc& d) {
  std::vector<PyType_Slot> slots;
  if (d.doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(d.doc)});
  if (d.tp_new != nullptr) slots.push_back({Py_tp_new, reinterpret_cast<void*>(d.tp_new)});
  if (d.tp_dealloc != nullptr) slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(d.tp_dealloc)});
  if (d.methods != nullptr) slots.push_back({Py_tp_methods, d.methods});
  if (d.getset != nullptr) slots.push_back({Py_tp_getset, d.getset});
  slots.push_back({0, nullptr});
  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (d.tp_new == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  // A dotted name (module.class) gives the class its __module__ at creation (a bare one
  // draws a DeprecationWarning). The interpreter may keep pointing at the
  // name, and classes live as long as the process: the text is never freed.
  const auto* full = new std::string(std::string(class_module_name) + "." + d.name);
  PyType_Spec spec{full->c_str(), d.basicsize, 0, flags, slots.data()};
  return Ref::steal(PyType_FromSpec(&spec));
}

int add_attribute(PyObject* module, const char* name, Ref value) {
  if (!value) return -1;
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    clear_pending_exception();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  Ref key = Ref::steal(PyUnicode_FromString(name));
  if (!key || PyList_Append(all.get(), key.get()) < 0) return -1;
  return PyObject_SetAttr(module, key.get(), value.get());
}

int add_function(PyObject* module, PyMethodDef* def) {
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  if (!modname) return -1;
  // Bound to the module, as the interpreter binds functions of a method table.
  return add_attribute(module, def->ml_name, Ref::steal(PyCFunction_NewEx(def, module, modname.get())));
}

}  // namespace vostrel::py
