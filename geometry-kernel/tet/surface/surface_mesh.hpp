#pragma once
// The records at the borders of the surface stage and between its steps: the closed
// surface it hands to the volume stage (SurfaceMesh), its errors (SurfaceError), the
// numbering-free identity of a surface vertex (VertexKey) and the mesh of one face as
// the driver keeps it between steps (FaceMesh). All are plain owned values.
//
// Point ids, in the order later stages rely on: the B-rep vertices (id = vertex id),
// then edge by edge the interior samples of each edge in ascending parameter order,
// then face by face each face's own points in the order of its own point list.
#include <absl/container/flat_hash_map.h>

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/mesher/near.hpp"
#include "geometry-kernel/tet/volume/region.hpp"

namespace tessark {

// The identity of a surface vertex, independent of the point numbering. An edge
// sample's parameter (arc length from the edge's start along its polyline) is compared
// and hashed by its bits: samples at parameters one ulp apart, or at 0.0 and -0.0, are
// two vertices.
struct VertexKey {
  // A B-rep vertex; its point id is its vertex id.
  struct Vertex {
    std::uint32_t vertex = 0;
  };
  // An interior sample of a B-rep edge.
  struct EdgeSample {
    std::uint32_t edge = 0;
    double parameter = 0.0;
  };
  // A point made inside one face: entry `index` of that face's own point list.
  struct FacePoint {
    std::uint32_t index = 0;
  };
  std::variant<Vertex, EdgeSample, FacePoint> value;

  friend bool operator==(const VertexKey& a, const VertexKey& b) { return a.fields() == b.fields(); }
  template <class H>
  friend H AbslHashValue(H h, const VertexKey& k) {
    return H::combine(std::move(h), k.fields());
  }

 private:
  // Tag, id, parameter bits.
  std::array<std::uint64_t, 3> fields() const {
    if (const auto* s = std::get_if<EdgeSample>(&value))
      return {1, s->edge, std::bit_cast<std::uint64_t>(s->parameter)};
    if (const auto* p = std::get_if<FacePoint>(&value)) return {2, p->index, 0};
    return {0, std::get<Vertex>(value).vertex, 0};
  }
};

// What the region check of one region leaves for the next check and for the region's
// tetrahedralisation; the surface stage only stores and moves it.
using RegionSeed = CheckTets;

// The closed surface of one block.
struct SurfaceMesh {
  // Every surface point, indexed by point id.
  std::vector<Vec3> points;
  // Per B-rep edge: its polyline as point ids, start vertex, interior samples, end
  // vertex; [start, end] for an edge without a usable curve, empty for an edge inside a
  // composite face.
  std::vector<std::vector<std::uint32_t>> edge_samples;
  // Per B-rep face: its triangles as point ids, in the corner order face meshing made;
  // empty for a face merged into a composite face that got none back.
  std::vector<std::vector<std::array<std::uint32_t, 3>>> face_triangles;
  // Per region that took part in a segment check (never region 0), what the last check
  // left. Read by key only.
  absl::flat_hash_map<std::uint32_t, RegionSeed> region_checks;
};

// The point id of a local vertex added by a split after the last numbering.
inline constexpr std::uint32_t kUnnumbered = std::numeric_limits<std::uint32_t>::max();

// The mesh of one face (or one composite face). The face job fills the first three
// fields; the driver fills and uses the rest. A face merged into another face's group
// keeps an empty one.
struct FaceMesh {
  // One key per local vertex (a local vertex is an index into this list).
  std::vector<VertexKey> vertices;
  // The face's own points: VertexKey::FacePoint i names entry i.
  std::vector<Vec3> points;
  // Triangles over local vertices.
  std::vector<std::array<std::uint64_t, 3>> triangles;
  // Per local vertex, its point id in the current numbering, or kUnnumbered.
  std::vector<std::uint32_t> point_ids;
  // Per local vertex, the indices of the triangles that use it.
  std::vector<std::vector<std::uint64_t>> vertex_triangles;
  // From a point id to the local vertex carrying it (the later one in vertex order when
  // two carry the same id).
  absl::flat_hash_map<std::uint32_t, std::uint64_t> vertex_of_point;
  // The position of a local vertex that is no face point and has no point id yet (put
  // in by a boundary split); emptied at every numbering.
  absl::flat_hash_map<std::uint64_t, Vec3> moved;
};

namespace surface {

// The position of local vertex v of `face`: its own point for a face point, else its
// moved position when it has one, else the entry of `points` (the current point list)
// at its point id. An index out of range is an internal error.
Vec3 vertex_position(const FaceMesh& face, std::uint64_t v, std::span<const Vec3> points);

}  // namespace surface

// An edge sample that face meshing asks for: the edge and the parameter along it.
struct SampleRequest {
  std::uint32_t edge = 0;
  double parameter = 0.0;
};

// The error of the surface stage. `kind` and `detail` fields are static texts; `kind`
// names the face's surface kind ("composite" for a composite face in the face job's
// chart error).
struct SurfaceError {
  struct CurvedBeyondChart {
    std::uint32_t face = 0;
    std::string_view kind;
    std::string_view detail;
    // Where on the face, with the mesh size there, when the stage knows.
    std::optional<Vec3> at;
    double size = 0.0;
  };
  struct EmptyMesh {
    std::uint32_t face = 0;
  };
  struct PeriodicMismatch {
    std::uint32_t face = 0;
  };
  struct BrokenFace {
    std::uint32_t face = 0;
    std::string_view kind;
    std::uint64_t open_edges = 0;
    std::uint64_t overshared_edges = 0;
    std::uint64_t segments_left_out = 0;
  };
  struct EdgeSamplesNeeded {
    std::vector<SampleRequest> samples;
  };
  struct RegionsMissEdges {
    std::uint64_t count = 0;
    std::vector<Near> spots;
  };
  std::variant<CurvedBeyondChart, EmptyMesh, PeriodicMismatch, BrokenFace, EdgeSamplesNeeded, RegionsMissEdges> value;
};

// The terse text of a surface error, for log lines and the mesher's short text, e.g.
// "face 7 (cylinder) meshed with 2 open edges, 0 edges on more than two triangles and 1
// segments left out".
std::string to_text(const SurfaceError& e);

}  // namespace tessark
