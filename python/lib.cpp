// The extension module quellon._native: its one exported entry and the execution
// step that fills a new module object.
#include <Python.h>

namespace {

int module_exec(PyObject* module) {
  PyObject* all = PyList_New(0);
  if (!all) return -1;
  int rc = PyObject_SetAttrString(module, "__all__", all);
  Py_DECREF(all);
  return rc;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "quellon, frequency- and time-domain EM FEM solver.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&module_def); }
