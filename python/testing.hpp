#pragma once
// The hidden `_testing` submodule: a small thread-bound, borrow-checked class and
// functions that drive every path of the binding layer (borrow conflicts, thread
// binding, panics, error mapping, argument binding, array checks). It is attached
// as `_native._testing` only when QUELLON_TESTING is "1" at import, and never
// listed in `__all__`.
#include "python/py_error.hpp"

namespace quellon::py {

PyResult<void> add_testing_module(PyObject* module);

}  // namespace quellon::py
