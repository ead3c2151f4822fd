#pragma once
// The region check: which segments of the model's edges, and which edges inside curved
// faces, a Delaunay tetrahedralisation of one region's surface points lacks. The
// tetrahedralisation (CheckTets) is kept from round to round, updated by removing the
// points that went and inserting those that came, and handed to the constrained
// tetrahedralisation at the end. The surface may be renumbered between rounds, so its
// points are recognised by the exact bit patterns of their coordinates.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/volume/delaunay.hpp"
#include "geometry-kernel/tet/volume/region_log.hpp"

namespace tessark {

struct CheckTets {
  // Point i is vertex i + 4 of `delaunay` (0..3 are its enclosing vertices).
  std::vector<Vec3> points;
  // Its box_min and box_max are the box of the points it was built from.
  RegionTets delaunay;
};

// A point's coordinates as their exact 64-bit patterns (-0.0 and 0.0 differ).
using CoordBits = std::array<std::uint64_t, 3>;

inline CoordBits coord_bits(const Vec3& p) {
  return {std::bit_cast<std::uint64_t>(p[0]), std::bit_cast<std::uint64_t>(p[1]), std::bit_cast<std::uint64_t>(p[2])};
}

// Surface points by their exact coordinates, to vertex numbers.
using CoordMap = absl::flat_hash_map<CoordBits, std::uint32_t>;
using CoordSet = absl::flat_hash_set<CoordBits>;

// What the check reads of the block's surface mesh: the points, per model edge its
// samples in order along it, per model face its triangles.
struct CheckSurface {
  std::span<const Vec3> points;
  std::span<const std::vector<std::uint32_t>> edge_chains;
  std::span<const std::vector<std::array<std::uint32_t, 3>>> face_triangles;
};

// What the check reads of the B-rep model.
struct CheckModel {
  // Per face the regions on its two sides, and the index of its surface.
  std::span<const std::array<std::uint32_t, 2>> face_regions;
  std::span<const std::uint32_t> face_surfaces;
  // Per surface its kind; kind 0 is a plane.
  std::span<const std::uint32_t> surface_kinds;
  // (edge, face) records: the faces each model edge bounds.
  std::span<const std::array<std::uint32_t, 2>> edge_faces;
};

// An edge inside a face that the tetrahedralisation lacks; flippable when it lies
// between exactly two triangles of the face whose other diagonal is a tetrahedron edge.
struct MissingEdge {
  std::uint32_t a = 0;  // a < b
  std::uint32_t b = 0;
  std::uint32_t face = 0;
  std::uint8_t flippable = 0;
  friend bool operator==(const MissingEdge&, const MissingEdge&) = default;
};

struct RegionCheck {
  // Segments (in the orientation of their edge chain) that are no tetrahedron edge,
  // ascending.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> missing_segments;
  // In face order, ascending by (a, b) within a face.
  std::vector<MissingEdge> missing_edges;
  CheckTets kept;
  // "volume.check" records, for the caller to replay on its own thread.
  RegionLog log;
};

namespace region {

// Checks region `region` against the previous round's tetrahedralisation, updated when
// at most one point in eight is gone and every new point lies in its box, else against
// a fresh one. Vertex numbers beyond the points, face and edge numbers beyond their
// lists are internal errors.
RegionCheck check_region(const CheckSurface& surface, const CheckModel& model, std::uint32_t region,
                         std::optional<CheckTets> previous);

// True when points[index] is not a key of the map (always for an empty map).
bool point_unseen(const CoordMap& map, std::span<const Vec3> points, std::size_t index);

// From vertices[pos] on, the first vertex whose point is not in `seen`; pos moves past
// it. None at the end of the list.
std::optional<std::uint32_t> next_unseen_vertex(std::span<const std::uint32_t> vertices, std::size_t& pos,
                                                std::span<const Vec3> points, const CoordSet& seen);

}  // namespace region

namespace mesher {

// The triangle's corners with their points, in corner order; a corner beyond the list
// is an internal error.
std::array<std::pair<std::uint32_t, Vec3>, 3> triangle_corner_points(const std::array<std::uint32_t, 3>& triangle,
                                                                     std::span<const Vec3> points);

// The triangle with each corner c replaced by renumber[c]; a corner beyond the list is
// an internal error.
std::array<std::uint32_t, 3> remap_triangle(const std::array<std::uint32_t, 3>& triangle,
                                            std::span<const std::uint32_t> renumber);

}  // namespace mesher

}  // namespace tessark
