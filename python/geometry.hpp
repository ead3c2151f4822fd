#pragma once
// Bindings of the geometry classes: Geometry (its payload PyGeometry), and the records
// a geometry hands to the solvers, Model, FemMesh and MeshStats.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/core.hpp"
#include "geom/geom.hpp"
#include "python/native_object.hpp"
#include "python/py_ref.hpp"

namespace quellon::py {

// The payload of a Python Geometry: the geometry model with the default mesh
// arguments, what is placed on it, the loaded mesh of mesh mode, and the state of
// its last mesh.
struct PyGeometry {
  Geometry geometry;
  std::optional<double> mesh_maxh;     // mesh()'s size when its call passes none
  std::optional<double> cells_across;  // likewise for the elements across a region
  // Material names, physics records, material map and physics version. The layout
  // builders fill the same table.
  PhysicsStore store;
  std::vector<PyRef> materials;  // the placed material objects, one per material slot
  std::optional<LoadedMesh> loaded_mesh;        // present exactly in mesh mode
  // The kernel's mesh of the last mesh() outside mesh mode, with the groups and void
  // regions that call resolved (what save_msh writes).
  std::optional<LastMesh> last_mesh;
  std::uint64_t last_mesh_version = 0;    // the physics version at the last mesh()
  std::optional<PhysicsTags> last_setup;  // the tags the last mesh() used
  bool grading = true;
  // The drawn conductors of a layout the geometry was built from, against which lumped
  // sheets placed on it are checked.
  std::optional<rfic::LayoutConductors> layout_conductors;

  const LoadedMesh* loaded() const { return loaded_mesh ? &*loaded_mesh : nullptr; }

  // What a successful mesh() of the objects keeps: its mesh as made and resolved,
  // the tags it used and the physics version they stand for.
  void keep_mesh(LastMesh mesh, PhysicsTags setup) {
    last_mesh = std::move(mesh);
    last_mesh_version = store.physics_version;
    last_setup = std::move(setup);
  }
};

template <>
struct NativeClass<PyGeometry> {
  static constexpr bool has_borrow_flag = true;
  static constexpr const char* owner_type_path = "quellon::geometry::PyGeometry";
  static ClassSpec spec();
};

template <>
struct NativeClass<Model> {
  static constexpr bool has_borrow_flag = true;
  static constexpr const char* owner_type_path = nullptr;
  static ClassSpec spec();
};

template <>
struct NativeClass<FemMesh> {
  static constexpr bool has_borrow_flag = true;
  static constexpr const char* owner_type_path = nullptr;
  static ClassSpec spec();
};

template <>
struct NativeClass<MeshStats> {
  static constexpr bool has_borrow_flag = true;
  static constexpr const char* owner_type_path = nullptr;
  static ClassSpec spec();
};

// The mesh-mode refusal of every method that adds, changes or removes objects or sizes.
PyResult<void> refuse_in_mesh_mode(const PyGeometry& g);

}  // namespace quellon::py

namespace quellon::pyargs {

// A Model or FemMesh argument: the payload under a shared borrow for as long as the
// result lives; TypeError naming the class for anything else.
py::PyResult<py::Shared<Model>> extract_model(PyObject* v, const char* arg);
py::PyResult<py::Shared<FemMesh>> extract_fem_mesh(PyObject* v, const char* arg);

}  // namespace quellon::pyargs
