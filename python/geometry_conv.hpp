#pragma once
// Conversions of the geometry bindings: selection keys from Python, targets back to
// Python, and the model's material records read from Python material objects.
#include <cstdint>
#include <span>
#include <vector>

#include "core/core.hpp"
#include "geom/geom.hpp"
#include "python/py_error.hpp"

namespace quellon::pyargs {

// One key, tried as Face (a tuple of four ints), Edge (an int and a pair of ints),
// Object (a non-negative int) and Group (a str), in that order.
py::PyResult<Key> to_key(PyObject* v);
// The same with the argument note.
py::PyResult<Key> extract_key(PyObject* v, const char* arg);
// A sequence of keys (a str is refused), with the argument note.
py::PyResult<std::vector<Key>> extract_keys(PyObject* v, const char* arg);
// A sequence of face keys only (tuples of four ints), as the model's face keys.
py::PyResult<std::vector<FaceKey>> extract_face_keys(PyObject* v, const char* arg);

// IndexError "{arg}: object {} does not exist (the geometry has {} objects)" for an id
// at or past the end of the geometry's object list (removed objects count), checked
// where the operation would use it (after the mesh-mode refusal).
py::PyResult<void> check_object_id(const Geometry& geometry, std::uint64_t id, const char* arg);
py::PyResult<void> check_object_ids(const Geometry& geometry, std::span<const std::uint64_t> ids, const char* arg);
// The same for the object ids of keys (object and edge keys, face keys' owners), as a
// KeyError.
py::PyResult<void> check_key_objects(const Geometry& geometry, std::span<const Key> keys, const char* arg);

// A sequence of exactly three floats, with the argument note.
py::PyResult<Triple> extract_triple(PyObject* v, const char* arg);
// A sequence (a str is refused) of non-negative ints, with the argument note.
py::PyResult<std::vector<std::uint64_t>> extract_ids(PyObject* v, const char* arg);
// A sequence (a str is refused) of points, each a sequence of floats of any length;
// the same with the argument note.
py::PyResult<std::vector<std::vector<double>>> to_point_rows(PyObject* v);
py::PyResult<std::vector<std::vector<double>>> extract_point_rows(PyObject* v, const char* arg);
// Which edges an edge cut takes: None every edge, else a sequence (a str is refused)
// of tuples of two roles, each an int in 0 .. 2^32 - 1; with the argument note.
py::PyResult<std::vector<EdgePick>> extract_edge_picks(PyObject* v, const char* arg);

}  // namespace quellon::pyargs

namespace quellon::pyconv {

// An object target as its id, a group as its name, a face as its four-int tuple.
py::PyRef target_to_py(const Target& target);
// The model's face keys as a list of four-int tuples (body, index, owner, other).
py::PyRef face_keys_to_py(std::span<const FaceKey> keys);

// A material object's attributes read as for extract_material_specs and checked
// (materials::check: ValueError naming the attribute).
py::PyResult<void> check_material(PyObject* material);

// One material record per Python material object, its attributes read in the order
// debye, drude, er, ur, tand, conductivity, cond_diag, er_diag, ur_diag, then the
// dispersion's own, and checked; the first error ends the call unchanged.
py::PyResult<std::vector<MaterialSpec>> extract_material_specs(std::span<const py::PyRef> materials);

}  // namespace quellon::pyconv
