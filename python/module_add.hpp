#pragma once
// Adding names to the module: every name also goes into the module's `__all__`.
#include "python/py_error.hpp"

namespace quellon::py {

// Appends `name` to `__all__` (created when missing), then sets the attribute.
PyResult<void> module_add(PyObject* module, const char* name, PyObject* value);

// Adds a built-in function bound to the module, made from its method record.
PyResult<void> module_add_function(PyObject* module, PyMethodDef* def);

}  // namespace quellon::py
