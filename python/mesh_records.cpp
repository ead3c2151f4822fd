// The records a geometry hands to the solvers, as Python classes without constructors:
// Model (the simulation model), FemMesh (the solver mesh) and MeshStats (its report).
#include <fmt/format.h>

#include <span>
#include <vector>

#include "python/args.hpp"
#include "python/geometry.hpp"
#include "python/native_arg.hpp"
#include "python/pyconv.hpp"

namespace quellon::py {
namespace {

using pyconv::to_py;

// --- Model -------------------------------------------------------------------

ObjectResult model_repr(PyObject* self) {
  // The shared borrow lives in `me` until the text is built, so an exclusive borrow of the same
  // object fails in between.
  QUELLON_TRY(me, borrow_shared<Model>(self));
  return make_str(to_text(me.payload));
}

// --- FemMesh -----------------------------------------------------------------

constexpr const char* kFemMeshDoc = "The solver mesh (nodes, tets, derived edges and faces, tag groups).";

constexpr const char* kViewerDoc =
    "viewer($self)\n--\n\n"
    "What a viewer draws: `(nodes, tris, tri_tags, tets, tet_tags)`,\n"
    "flat; the triangles on the boundary or in a face group, each with\n"
    "its group's tag (0 for none), every tet with its volume group's tag.";

// One getter body for the four size properties: the counting function is a template argument, so a
// new count needs only such a function and a line in the property table.
template <std::size_t (*Count)(const TetMesh&)>
ObjectResult mesh_count(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<FemMesh>(self));
  return to_py(std::uint64_t{Count(me.payload.mesh)});
}
std::size_t node_count(const TetMesh& m) { return m.nodes.size(); }
std::size_t tet_count(const TetMesh& m) { return m.tets.size(); }
std::size_t tri_count(const TetMesh& m) { return m.tris.size(); }
std::size_t edge_count(const TetMesh& m) { return m.edges.size(); }

// A list of the flattened entries of fixed-size rows.
template <class Row>
PyRef flat_list(std::span<const Row> rows) {
  // The row length comes from the array type at compile time, so callers name the row type: 3 for
  // nodes and triangles, 4 for tets.
  constexpr std::size_t k = std::tuple_size_v<Row>;
  // The list has its final length and its slots start out null, so the loops have to fill each one
  // before Python sees it.
  PyRef list = expect_object(PyList_New(static_cast<Py_ssize_t>(rows.size() * k)));
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = 0; j < k; ++j) {
      using T = typename Row::value_type;
      PyRef item = std::is_floating_point_v<T> ? to_py(static_cast<double>(rows[i][j]))
                                               : to_py(static_cast<std::uint64_t>(rows[i][j]));
      // Row-major position: with k = 3, entry j = 1 of row i = 2 lands at 2 * 3 + 1 = 7.
      // `PyList_SetItem` steals the reference, hence `release()`; otherwise the item's count would
      // drop twice.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i * k + j), item.release());
    }
  return list;
}

PyRef u32_list(const std::vector<std::uint32_t>& v) {
  PyRef list = expect_object(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), to_py(std::uint64_t{v[i]}).release());
  return list;
}

ObjectResult viewer(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<FemMesh>(self));
  const TetMesh& m = me.payload.mesh;
  // Indexed by the mesh's own triangle number, with 0 for no face group, unlike `tri_tags` below,
  // which counts only the kept triangles.
  const std::vector<std::uint32_t> tri_tag = fem_mesh::viewer_arrays(m.face_tags, m.tris.size());
  // These two grow together: entry n of `tri_tags` belongs to row n of `tris`.
  std::vector<std::array<Index, 3>> tris;
  std::vector<std::uint32_t> tri_tags;
  for (std::size_t t = 0; t < m.tris.size(); ++t) {
    // A triangle whose second tet is `NONE` has a tet on one side only and lies on the boundary.
    // So tag 0 with tets (5, 9) is dropped, tag 0 with (5, NONE) is kept with tag 0, and tag 3
    // with (5, 9) is kept with tag 3.
    if (tri_tag[t] == 0 && m.tri_tets[t][1] != NONE) continue;  // interior, in no group
    tris.push_back(m.tris[t]);
    tri_tags.push_back(tri_tag[t]);
  }
  // The order of the five entries is what the docstring promises to callers. Indices in entries 1
  // and 3 count nodes, not numbers: node 4 has its coordinates at positions 12, 13 and 14 of entry
  // 0.
  PyRef out = expect_object(PyTuple_New(5));
  PyTuple_SetItem(out.get(), 0, flat_list<std::array<double, 3>>(m.nodes).release());
  PyTuple_SetItem(out.get(), 1, flat_list<std::array<Index, 3>>(tris).release());
  PyTuple_SetItem(out.get(), 2, u32_list(tri_tags).release());
  PyTuple_SetItem(out.get(), 3, flat_list<std::array<Index, 4>>(m.tets).release());
  PyTuple_SetItem(out.get(), 4, u32_list(fem_mesh::viewer_arrays(m.volume_tags, m.tets.size())).release());
  return out;
}

// --- MeshStats ---------------------------------------------------------------

constexpr const char* kModelDoc =
    "The materials and physics of a meshed geometry under their mesh tags, as\n"
    "`Geometry.model` gives them to `Simulation` and `TdSession.from_model`; its\n"
    "text form shows the whole record.";

// For a mesh of one tet, with 6 edges and 4 faces, the rules in this text give `dofs_min` = 6 and
// `dofs_max` = 2 * 6 + 2 * 4 = 20.
constexpr const char* kMeshStatsDoc =
    "Size and quality report of the last generated mesh.\n"
    "\n"
    "Returned by `Geometry.mesh()` with the solver mesh. The DOF numbers\n"
    "bound the FD solver's Nedelec space: `dofs_min` is the uniform order-1\n"
    "count (one DOF per edge), `dofs_max` the uniform order-2 count (two per\n"
    "edge plus two per triangular face), the default of `Simulation`;\n"
    "`order=\"adaptive\"` lands in between. The bounds gate RAM and runtime\n"
    "before any assembly. `quality_min` is the smallest dihedral angle in\n"
    "degrees (the sliver indicator that governs the conditioning),\n"
    "`n_slivers` the number of tets below the sliver threshold, `groups` the\n"
    "element count per group name.";

// The field is a pointer to member fixed at compile time, so this serves only `std::size_t`
// members; others need a getter of their own, as `groups` does.
template <std::size_t MeshStats::*Field>
ObjectResult stats_count(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<MeshStats>(self));
  return to_py(std::uint64_t{me.payload.*Field});
}

ObjectResult stats_quality_min(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<MeshStats>(self));
  return to_py(me.payload.quality_min);
}

ObjectResult stats_groups(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<MeshStats>(self));
  PyRef dict = expect_object(PyDict_New());
  // If an insertion fails, the early return drops the half-filled dict and passes the error on.
  for (const auto& [name, count] : me.payload.groups)
    QUELLON_TRY_STATUS(pyconv::dict_set_object(dict.get(), name, to_py(std::uint64_t{count})));
  return dict;
}

ObjectResult stats_repr(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<MeshStats>(self));
  return make_str(to_text(me.payload));
}

}  // namespace

// No constructor is set here or in the two specs below, so `make_type` forbids instantiation and
// Python gets these objects only from native code that wraps a payload.
ClassSpec NativeClass<Model>::spec() {
  ClassSpec spec = class_spec<Model>("quellon._native.Model", kModelDoc);
  spec.repr = &repr_entry<model_repr>;
  return spec;
}

ClassSpec NativeClass<FemMesh>::spec() {
  // Static because the type object keeps pointers to these records instead of copying them; a
  // local table would be gone once `spec` returns. The end marker is needed because no length is
  // stored.
  static PyMethodDef methods[] = {method<viewer>("viewer", kViewerDoc), kEndMethods};
  static PyGetSetDef properties[] = {
      property<mesh_count<node_count>>("n_nodes", "Number of nodes."),
      property<mesh_count<tet_count>>("n_tets", "Number of tetrahedra."),
      property<mesh_count<tri_count>>("n_tris", "Number of unique triangles, interior and boundary."),
      property<mesh_count<edge_count>>("n_edges", "Number of unique edges."),
      kEndProperties,
  };
  ClassSpec spec = class_spec<FemMesh>("quellon._native.FemMesh", kFemMeshDoc);
  spec.methods = methods;
  spec.properties = properties;
  return spec;
}

ClassSpec NativeClass<MeshStats>::spec() {
  static PyGetSetDef properties[] = {
      property<stats_count<&MeshStats::n_nodes>>("n_nodes", "Mesh nodes."),
      property<stats_count<&MeshStats::n_tets>>("n_tets", "Tetrahedra."),
      property<stats_count<&MeshStats::n_tris>>("n_tris", "Unique tet faces, interior and boundary."),
      property<stats_count<&MeshStats::n_edges>>("n_edges", "Unique tet edges."),
      property<stats_count<&MeshStats::dofs_min>>("dofs_min", "DOFs of uniform order 1: one per edge."),
      property<stats_count<&MeshStats::dofs_max>>(
          "dofs_max",
          "DOFs of uniform order 2 (the default of `Simulation`): two per\n"
          "edge plus two per triangle."),
      property<stats_quality_min>("quality_min", "Smallest dihedral angle in degrees."),
      property<stats_count<&MeshStats::n_slivers>>("n_slivers", "Tetrahedra below the sliver threshold."),
      property<stats_groups>("groups", "Group name -> element count."),
      kEndProperties,
  };
  ClassSpec spec = class_spec<MeshStats>("quellon._native.MeshStats", kMeshStatsDoc);
  spec.repr = &repr_entry<stats_repr>;
  spec.properties = properties;
  return spec;
}

}  // namespace quellon::py

namespace quellon::pyargs {

// The result carries the shared borrow, so the model cannot be borrowed exclusively until the
// caller drops it. A wrong type or a refused borrow comes back as an error.
PyResult<py::Shared<Model>> extract_model(PyObject* v, const char* arg) {
  return py::noted(extract_native<Model>(v), arg);
}

PyResult<py::Shared<FemMesh>> extract_fem_mesh(PyObject* v, const char* arg) {
  return py::noted(extract_native<FemMesh>(v), arg);
}

}  // namespace quellon::pyargs
