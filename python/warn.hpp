#pragma once
// The package's Python warnings.
#include <string>

#include "python/py_error.hpp"

namespace quellon::py {

// Warns with `category` (RuntimeWarning, UserWarning, ...) at the calling line of Python
// code, as PyErr_WarnEx(category, text, 1) does, but as the module "quellon": a filter on
// that module (warnings.filterwarnings(..., module="quellon"), pytest's "error:::quellon")
// selects the package's own warnings, whoever calls it. A filter that turns the warning
// into an error makes this an error.
PyResult<void> warn(PyObject* category, const std::string& text);

}  // namespace quellon::py
