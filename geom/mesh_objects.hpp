#pragma once
// Meshing a geometry's objects: the kernel's mesh call on the built model, its tag
// groups resolved to the model's faces and regions, voids left out of the solver mesh.
#include "common/result.hpp"
#include "geom/geometry.hpp"
#include "geom/last_mesh.hpp"
#include "geom/mesh_mode.hpp"
#include "geom/setup.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon::geometry {

// The solver mesh and report of one mesh of the objects, and the mesh as made.
struct ObjectsMesh {
  MeshOutcome outcome;
  LastMesh last;
  tessark::log::Session session;  // the mesh call's records, timings and metrics
};

inline constexpr const char* kNothingToMesh =
    "cannot mesh: no solid is left to mesh; every solid of the model is removed, a void, inside a void or cut away";

// Meshes `g` with `options`; face groups take the faces their face targets select,
// volume groups the regions of their objects (a void or an object without a region
// adds none). The kernel's or the build's message is a RuntimeError, and so is a
// mesh without a tetrahedron outside the voids (kNothingToMesh). `mesher`, when
// given, meshes each sizing in place of the block driver.
Result<ObjectsMesh> mesh_objects(const Geometry& g, const PhysicsTags& tags, const tessark::MeshOptions& options,
                                 const tessark::mesh_call::SceneMesher* mesher = nullptr);

}  // namespace quellon::geometry
