#pragma once
// Inside the Geometry bindings: the method tables of the binding files, which the
// class spec joins into one, and the small helpers those files share.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "geometry-kernel/mesh_call.hpp"
#include "python/frame.hpp"
#include "python/py_error.hpp"
#include "python/pyconv.hpp"

namespace quellon::py {
struct PyGeometry;
}

namespace quellon::py::geometry_methods {

// The modelling methods: primitives, profiles, copies and transforms, booleans,
// voids, edge cuts and imports.
std::span<const PyMethodDef> modelling();
// Names and sizes on keys, and the keys without physics.
std::span<const PyMethodDef> keys();

// Bound arguments of one call: one slot per parameter, null when not given.
template <std::size_t N>
using Bound = PyObject* [N];

inline PyRef none() { return PyRef::borrow(Py_None); }
inline PyRef opt_f64(const std::optional<double>& x) { return x ? pyconv::to_py(*x) : none(); }

// A tuple taking over the given references.
PyRef tuple_of(std::initializer_list<PyRef*> items);

// mesh() of the objects with these arguments (the geometry's defaults where absent),
// kept as the geometry's last mesh: (FemMesh, MeshStats). `mesher`, when given, meshes
// each sizing in place of the block driver; the mesh call's log session goes to
// `session` when given.
ObjectResult mesh_objects_tuple(PyGeometry& g, std::optional<double> maxh, std::optional<double> cells_across,
                                std::optional<std::uint64_t> target_elements,
                                const tessark::mesh_call::SceneMesher* mesher = nullptr,
                                tessark::log::Session* session = nullptr);

// preview(target_triangles=4000): the faces' coarse triangulation, a list of
// (face id, corners, normals).
ObjectResult preview(PyObject* self, FastArgs call);

// A failed result of the geometry model as its Python exception, its message after
// `prefix` ("extrude: ").
template <class T>
PyResult<T> prefixed(Result<T> r, std::string_view prefix) {
  if (!r) return fail(PyError::from(std::move(r).error().with_context(prefix)));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

}  // namespace quellon::py::geometry_methods
