#pragma once
// Bindings of the frequency-domain classes: Simulation (its payload PySimulation) and
// SweepResult (the sweep's own record), and the function renormalize_sparams.
#include "fd/fd.hpp"
#include "python/frame.hpp"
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

// A finished sweep; not bound to a thread, never changed after run_sweep made it.
template <>
struct NativeClass<fd::SweepResult> {
  static constexpr bool has_borrow_flag = true;
  static constexpr const char* owner_type_path = nullptr;
  static ClassSpec spec();
};

// renormalize_sparams(sparams, z_old, z_new), a module function.
ObjectResult renormalize_sparams(PyObject* module, FastArgs call);
extern const char* const kRenormalizeSparamsDoc;

}  // namespace quellon::py
