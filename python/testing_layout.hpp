#pragma once
// The layout functions of the hidden `_testing` submodule (see testing.hpp): the GDS
// loader's polygon list and the region operations, for comparison with peer libraries.
#include "python/py_error.hpp"

namespace quellon::py {

PyResult<void> add_layout_testing(PyObject* testing);

}  // namespace quellon::py
