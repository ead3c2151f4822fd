#pragma once
// Meshing a geometry's objects: the kernel's mesh call on the built model, its tag
// groups resolved to the model's faces and regions, voids left out of the solver mesh.
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "geom/geometry.hpp"
#include "geom/geometry_cache.hpp"
#include "geom/last_mesh.hpp"
#include "geom/mesh_mode.hpp"
#include "geom/physics_record.hpp"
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

// The periodic records of `physics` on the built model: per record, the faces each side's
// face targets select (the faces of its tag group) and the offset from side a's
// area-weighted centroid to side b's. A side holding a target that is no face key is
// refused as no face selection (RuntimeError); the mesh call matches the faces.
Result<std::vector<tessark::PeriodicFaces>> periodic_faces(const GeometryBuild& built,
                                                           std::span<const PhysicsRecord> physics);

// The user's name of each region (entry r for region r), for the mesher's texts:
// "object 3", or "object 3 'sub'" when the object is named.
std::vector<std::string> region_labels(const Geometry& g, const GeometryBuild& built);

// Meshes `g` with `options`; face groups take the faces their face targets select,
// volume groups the regions of their objects (a void or an object without a region
// adds none); the periodic records of `physics` pair their sides' faces. The kernel's
// or the build's message is a RuntimeError, and so is a mesh without a tetrahedron
// outside the voids (kNothingToMesh). `mesher`, when given, meshes each sizing in
// place of the block driver.
Result<ObjectsMesh> mesh_objects(const Geometry& g, const PhysicsTags& tags, std::span<const PhysicsRecord> physics,
                                 const tessark::MeshOptions& options,
                                 const tessark::mesh_call::SceneMesher* mesher = nullptr);

}  // namespace quellon::geometry
