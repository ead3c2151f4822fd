#pragma once
// The layer-stack functions of the hidden `_testing` submodule (see testing.hpp): the
// JSON bridge, the Stack check, lower-casing and the stackup reader on raw bytes.
#include "python/py_error.hpp"

namespace quellon::py {

PyResult<void> add_rfic_testing(PyObject* testing);

}  // namespace quellon::py
