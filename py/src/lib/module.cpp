#include <Python.h>

namespace {

int vostrel_exec(PyObject* module) {
  return PyModule_AddStringConstant(module, "BUILD_PROFILE", "release");
}

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(vostrel_exec)}, {0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_vostrel", "The compiled extension module `vostrel._vostrel`.", 0,
                          nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__vostrel() { return PyModuleDef_Init(&module_def); }
