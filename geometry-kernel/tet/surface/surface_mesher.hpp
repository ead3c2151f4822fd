#pragma once
// The surface-meshing driver of one block: every B-rep edge sampled at the size field
// (in parallel) so that the two faces of an edge share its points, periodic partner
// edges given the same samples, small faces grouped, every face meshed (in parallel)
// in passes that serve the faces' requests for more edge samples and copy periodic
// faces from their originals, then the checks and split rounds until the volume stage
// can recover every segment and face edge. Composite faces hand their triangles back to
// their members at the end.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/brep/model.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/model/brep_cell.hpp"
#include "geometry-kernel/sizing.hpp"
#include "geometry-kernel/tet/curve/curve.hpp"
#include "geometry-kernel/tet/sizing/field.hpp"
#include "geometry-kernel/tet/surface/periodic.hpp"
#include "geometry-kernel/tet/surface/pass_samples.hpp"
#include "geometry-kernel/tet/surface/surface_mesh.hpp"

namespace tessark::surface {

// The sum of (p1 − p0) × (p2 − p0) over the face's facets turned to the face.
Vec3 face_area_vector(const AssembledModel& model, std::uint64_t face);

// The size of a face at p: the field's, capped at the face's cap h (NaN ignored).
double face_size_at(const SizeField& field, double h, const Vec3& p);

// Adds the requested edge samples (a request on a periodic member goes to its class
// root), thins the touched edges and copies the roots' samples to their members.
// Returns the touched edges with their members; fails with EdgeSamplesNeeded carrying
// the requests once `retries` is above 7, else counts the retry.
quellon::Result<std::vector<std::uint32_t>, SurfaceError> add_requested_samples(
    std::span<const SampleRequest> requests, std::uint64_t& retries, std::vector<std::vector<double>>& samples,
    const PeriodicMatch& periodic, std::span<const std::optional<CurvePolyline>> curves, double t_tol);

// Gives every periodic copy face whose original has a mesh the original's mesh moved
// by the copy's offset, its vertices found among the pass samples within 1e-7 times
// their extent (turned when the two faces' area vectors point apart). Fails with
// PeriodicMismatch for a copy whose moved boundary misses the samples.
std::optional<SurfaceError> copy_periodic_faces(const AssembledModel& model, const PeriodicMatch& periodic,
                                                const PassSamples& pass, std::vector<std::optional<FaceMesh>>& slots);

// Meshes the surface of a block: a closed conforming triangle surface, with the region
// checks each region's tetrahedralisation is to start from. Records its timings
// ("surface.faces", "surface.segment_check") and its metrics ("surface.split_rounds",
// "surface.segments_missing") in the calling thread's log.
// Without `volume_follows` (a preview) the faces are checked whole but not against
// their regions' tetrahedralisations, and no region checks are returned.
quellon::Result<SurfaceMesh, SurfaceError> mesh_surface(const AssembledModel& model, const SizeField& field,
                                                        const MeshSizing& sizing, bool volume_follows = true);

}  // namespace tessark::surface
