#pragma once
// Bindings of the frequency-domain result classes (Eigenmode, RadiationPattern,
// ErrorIndicator) and the Simulation methods that make and read them.
#include "fd/fd.hpp"
#include "python/native_object.hpp"

namespace quellon::py {

struct PyEigenmode {
  fd::Eigenmode mode;
};

struct PyRadiationPattern {
  fd::RadiationPattern pattern;
};

// Bound to the creating thread, as the simulation that made it.
template <>
struct NativeClass<PyEigenmode> {
  static constexpr bool has_borrow_flag = true;
  static constexpr const char* owner_type_path = "quellon::PyEigenmode";
  static ClassSpec spec();
};

template <>
struct NativeClass<PyRadiationPattern> {
  static constexpr bool has_borrow_flag = true;
  static constexpr const char* owner_type_path = "quellon::PyRadiationPattern";
  static ClassSpec spec();
};

// Immutable and free to cross threads.
template <>
struct NativeClass<fd::ErrorIndicator> {
  static constexpr bool has_borrow_flag = false;
  static constexpr const char* owner_type_path = nullptr;
  static ClassSpec spec();
};

// The result methods of Simulation, for its method table.
namespace simulation_results {
PyMethodDef field_at_nodes();
PyMethodDef h_field_at_nodes();
PyMethodDef current_density_at_nodes();
PyMethodDef mode_field_at_nodes();
PyMethodDef field_abc();
PyMethodDef mode_field_abc();
PyMethodDef compute_farfield();
PyMethodDef element_errors();
PyMethodDef run_eigenmode();
}  // namespace simulation_results

}  // namespace quellon::py
