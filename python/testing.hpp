#pragma once
// The hidden `_testing` submodule: a small thread-bound, borrow-checked class and
// functions that drive every path of the binding layer (borrow conflicts, thread
// binding, panics, error mapping, argument binding, array checks). It is attached
// as `_native._testing` only when QUELLON_TESTING is "1" at import, and never
// listed in `__all__`.
#include "common/memory_budget.hpp"
#include "python/frame.hpp"

namespace quellon::py {

PyResult<void> add_testing_module(PyObject* module);

// The parts of a memory estimate as a list of (part, bytes).
ObjectResult estimate_into_list(const memory::PeakEstimate& estimate);

}  // namespace quellon::py
