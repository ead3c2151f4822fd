#pragma once
// TdSession method bodies that live outside the class file: the model constructor, the
// runs (transient, transfer_function) and the port signals.
#include <optional>
#include <span>

#include "python/frame.hpp"
#include "python/numpy_api.hpp"

namespace quellon::py::td_methods {

// A float64 array argument of `ndim` (1 or 2) dimensions, read in place; another type or
// rank is a TypeError noted with the argument's name.
PyResult<numpy::ArrayView> array_of_rank(PyObject* v, const char* arg, int ndim);

// The ValueError for the first non-finite value of a state argument, if any: NaN or
// infinity would spread through every later frame.
std::optional<PyError> non_finite_entry(std::span<const double> y, const char* arg);

ObjectResult from_model(PyObject* cls, FastArgs call);
ObjectResult transient(PyObject* self, FastArgs call);
ObjectResult transfer_function(PyObject* self, FastArgs call);
ObjectResult port_signals(PyObject* self, FastArgs call);

}  // namespace quellon::py::td_methods
