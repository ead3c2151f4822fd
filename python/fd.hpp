#pragma once
// Bindings of the frequency-domain classes: Simulation (its payload PySimulation).
#include "fd/fd.hpp"
#include "python/native_object.hpp"

namespace quellon::py {

// The payload of a Python Simulation: its problem, built from copies of the mesh and
// the model and fixed for the object's lifetime.
struct PySimulation {
  fd::ProblemFD problem;
};

// Bound to its creating thread: the port objects of its problem are not shared
// between threads.
template <>
struct NativeClass<PySimulation> {
  static constexpr bool has_borrow_flag = true;
  static constexpr const char* owner_type_path = "quellon::PySimulation";
  static ClassSpec spec();
};

}  // namespace quellon::py
