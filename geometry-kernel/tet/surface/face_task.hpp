#pragma once
// The face jobs of one meshing pass: one job per face that is meshed on its own (a
// single face, through face charting) or as the root of a composite face (its group
// remeshed on the members' facets), run in parallel on the shared pool. A job's mesh
// comes back over vertex keys, so that the driver can join faces along their shared
// samples.
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/brep/model.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/sizing.hpp"
#include "geometry-kernel/tet/sizing/field.hpp"
#include "geometry-kernel/tet/surface/face_refine.hpp"
#include "geometry-kernel/tet/surface/surface_mesh.hpp"

namespace tessark {

// What every face job of one pass reads; the driver owns it all and changes nothing
// while the jobs run.
struct FaceJobInputs {
  const Plc& plc;
  const BrepModel& model;
  // Per sample id: its point and its key (B-rep vertices first, then edge samples).
  std::span<const Vec3> samples;
  std::span<const VertexKey> sample_keys;
  // Per edge, its sample ids from start vertex to end vertex (empty for an interior edge).
  std::span<const std::vector<std::uint32_t>> edge_samples;
  const SegmentMap& segments;
  // Per face: its edge uses, its B-rep vertices (sample ids), the extra points its mesh
  // must keep.
  std::span<const std::vector<std::uint32_t>> face_uses;
  std::span<const std::vector<std::uint32_t>> face_vertices;
  std::span<const std::vector<Vec3>> extra_points;
  // Per face, non-zero for a periodic copy, whose mesh the driver copies from its
  // original; empty when no face is a copy.
  std::span<const std::uint8_t> periodic_copies;
  // Per face its group root, per edge its interior flag (surface::group_faces).
  std::span<const std::uint64_t> groups;
  std::span<const std::uint8_t> interior;
  const SizeField& field;
  const MeshSizing& sizing;
};

// One job's record: the face it meshed and its mesh or error.
struct FaceJob {
  std::uint64_t face = 0;
  quellon::Result<FaceMesh, SurfaceError> mesh;
};

namespace surface {

// Meshes the group rooted at `face`: a single face through mesh_face, whose errors come
// back unchanged; a composite face (the root and every face whose root it is, ascending)
// remeshed on its members' facets, with its boundary chained into loops and its open
// edges kept as paths, failing as "composite" curved beyond its chart with the
// remesher's message. Only the mesh's vertices, own points and triangles are filled.
quellon::Result<FaceMesh, SurfaceError> mesh_face_task(const FaceJobInputs& inputs, std::uint64_t face);

// Runs one job per listed face that is neither a periodic copy nor merged into another
// face's group, in parallel; every job runs, failed or not, and the records come back
// in the order of `faces`.
std::vector<FaceJob> mesh_face_jobs(const FaceJobInputs& inputs, std::span<const std::uint64_t> faces);

// Chains edge uses into loops: from the last remaining use, each next use is the first
// remaining one (by position, the last one moving into a taken use's place) that starts
// where the loop ends; a loop ends when it closes or no use continues it, open then.
// A use starts at its edge's start vertex when forward, else at its end.
std::vector<std::vector<std::uint32_t>> chain_loops(const BrepModel& model, std::vector<std::uint32_t> uses);

// A local face mesh over vertex keys: a local key (0, i) becomes sample i's key, any
// other (k, j) the face point j; equal keys become one vertex, in order of first
// appearance; own points and triangles (corners renumbered) keep their order. A sample
// id or corner beyond its list is an internal error.
FaceMesh translate_keys(LocalFaceMesh local, std::span<const VertexKey> sample_keys);

}  // namespace surface
}  // namespace tessark
