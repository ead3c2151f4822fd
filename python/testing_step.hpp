#pragma once
// The STEP functions of the hidden `_testing` submodule (see testing.hpp).
#include "python/py_error.hpp"

namespace quellon::py {

PyResult<void> add_step_testing(PyObject* testing);

}  // namespace quellon::py
