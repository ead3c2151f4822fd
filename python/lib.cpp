// The extension module quellon._native: its one exported entry and the execution
// step that fills a new module object.
#include <cstdlib>

#include "python/frame.hpp"
#include "python/module_add.hpp"
#include "python/td.hpp"
#include "python/testing.hpp"

namespace quellon::py {
namespace {

// What the module offers, in the order of its `__all__`: classes first, then the
// module functions. A new class or function is one more line here.
struct Export {
  const char* name;               // class name (functions take theirs from the record)
  PyTypeObject* (*type)();        // class: its type object, created on first use
  PyMethodDef* function;          // module function: its method record
};

const Export exports[] = {
    {"GaussianPulse", &gaussian_pulse_type, nullptr},
};

PyStatus module_exec(PyObject* module) {
  if (!module) return fail(PyError::fetch());
  if (!PyModule_Check(module)) return fail(PyError::not_an_instance(module, "PyModule"));
  for (const Export& e : exports) {
    if (e.type)
      QUELLON_TRY_STATUS(module_add(module, e.name, reinterpret_cast<PyObject*>(e.type())));
    else
      QUELLON_TRY_STATUS(module_add_function(module, e.function));
  }
  // Binding checks that need a native class of their own; kept off `__all__`.
  if (std::getenv("QUELLON_TESTING")) QUELLON_TRY_STATUS(add_testing_module(module));
  return {};
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&status_entry<module_exec>)},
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
}  // namespace quellon::py

extern "C" PyMODINIT_FUNC PyInit__native(void) {
  return PyModuleDef_Init(&quellon::py::module_def);
}
