#pragma once
// The finish stage's mesh record and working state. Every improvement (flip, point move,
// boundary smoothing) reads the same indexes and keeps them consistent through the few
// operations here: a tetrahedron slot or boundary triangle index stays valid for the
// whole stage (dead ones are flagged, not removed), every alive slot sits once in the
// point-to-tets list of each corner, and the cached quality of an alive slot is that
// of its current corners.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/finish/edge_snap.hpp"
#include "geometry-kernel/tet/volume/tets.hpp"

namespace tessark {

// What a point is tied to: kind 0 pinned, 1 on edge curve `id`, 2 on face `id`, 3 (and
// above) not yet tied to a face.
struct PointClass {
  std::uint32_t kind = 0;
  std::uint32_t id = 0;
};

// Face ids of a boundary triangle that lies on no single model face.
inline constexpr std::uint32_t FACE_SEVERAL = 0xFFFFFFFE;
inline constexpr std::uint32_t FACE_NONE = 0xFFFFFFFF;

// A triangle of a region surface with the regions on its two sides.
struct BoundaryTriangle {
  std::uint32_t side0 = 0;
  std::uint32_t side1 = 0;
  std::array<std::uint32_t, 3> corners{};
  std::uint32_t face = FACE_NONE;
};

// A mesh edge on a model edge curve (a constrained edge: never flipped away).
struct BoundaryEdge {
  std::array<std::uint32_t, 2> points{};
  std::uint32_t curve = 0;
};

// The block's tetrahedral mesh as the finish stage reads and changes it. Tetrahedra are
// positive (orient3d > 0); tags are region ids, parallel to the tetrahedra.
struct BlockMesh {
  std::vector<Vec3> points;
  std::vector<PointClass> point_classes;
  std::vector<TetCorners> tets;
  std::vector<std::uint32_t> tet_tags;
  std::vector<BoundaryTriangle> boundary_triangles;
  std::vector<BoundaryEdge> boundary_edges;
};

// A point's parameters on its face's surface, from which hinted projections start.
struct FaceHint {
  std::uint64_t valid = 0;
  double u = 0.0;
  double v = 0.0;
};

// Point mobility: what a move of the point must respect.
enum : std::uint8_t { MOBILITY_FIXED = 0, MOBILITY_FREE = 1, MOBILITY_FACE = 2, MOBILITY_CURVE = 3 };

using TriangleList = absl::InlinedVector<std::uint32_t, 8>;
using TetList = absl::InlinedVector<std::uint32_t, 32>;
using NeighbourList = absl::InlinedVector<std::uint32_t, 2>;
using SortedTriple = std::array<std::uint32_t, 3>;
using SortedPair = std::array<std::uint32_t, 2>;

// The working state of one finish stage run; it lives for that run only.
struct FinishState {
  BlockMesh* mesh = nullptr;
  const EdgeSnap* snap = nullptr;  // none: nothing snaps, nothing moves on faces or curves

  std::vector<TriangleList> point_triangles;  // boundary triangles per point, ascending
  std::vector<std::uint8_t> tet_alive;
  std::vector<double> tet_quality;  // smallest dihedral angle in degrees, per slot
  std::vector<TetList> point_tets;
  std::vector<std::uint8_t> triangle_alive;
  std::vector<FaceHint> hints;
  std::vector<std::uint8_t> mobility;
  std::vector<std::uint32_t> fixed_faces;  // ascending, no duplicates
  // Per face, how far a move may take a boundary triangle from it (none: no bound).
  std::span<const double> face_tolerances;

  // Improvement bookkeeping: which points changed, when, and when planning last failed.
  std::vector<std::uint32_t> pass_mark;
  std::vector<std::uint32_t> dirty;
  std::vector<std::uint32_t> batch_mark;
  std::vector<std::uint64_t> change_stamp;
  std::vector<std::uint64_t> failure_stamp;
  std::vector<std::uint32_t> tet_queue_mark;
  std::vector<std::uint32_t> free_tets;  // a stack: last freed is reused first

  absl::flat_hash_map<SortedTriple, std::uint32_t> triangle_map;  // alive triangles only
  absl::flat_hash_set<SortedPair> edge_set;
  absl::flat_hash_map<std::uint32_t, NeighbourList> curve_neighbours;

  std::uint64_t change_counter = 0;
  std::uint64_t batch_size = 256;
  std::array<std::uint64_t, 3> flip_counts{};
  std::uint64_t move_count = 0;
  std::uint32_t batch_number = 0;
  std::uint32_t pass_number = 0;
};

// The counters a finish stage run returns, in this order.
struct FinishStats {
  std::array<std::uint64_t, 3> flips{};  // by FlipKind
  std::uint64_t moves = 0;
  std::uint64_t bad_before = 0;
  std::uint64_t bad_after = 0;
  std::uint64_t snap_left = 0;
};

// A tetrahedron is bad when its quality (degrees) is strictly below this.
inline constexpr double BAD_TET_DEG = 25.0;

// The flips, also the index of their counter.
enum class FlipKind : std::uint8_t { TwoThree = 0, ThreeTwo = 1, FourFour = 2 };

struct CreatedTet {
  TetCorners corners{};  // positively oriented
  double quality = 0.0;
};

// Every improvement is first planned (read-only, in parallel), then applied in order.
struct ImprovePlan {
  struct Skip {};
  struct Flip {
    FlipKind kind = FlipKind::TwoThree;
    absl::InlinedVector<std::uint32_t, 4> removed_tets;
    absl::InlinedVector<CreatedTet, 4> created_tets;
  };
  struct Move {
    std::uint32_t point = 0;
    Vec3 position{};
    std::vector<std::pair<std::uint32_t, double>> tets;  // each alive slot, quality after
  };
  struct BoundaryCap {};
  struct NoPlan {};
  std::variant<Skip, Flip, Move, BoundaryCap, NoPlan> value = NoPlan{};
};

namespace finish {

// The index steps of a finish run: promotes kind-3 points lying on one face to that
// face, builds the point-to-tets and point-to-triangles indexes, the triangle map, the
// edge set and the curve neighbours, the mobility of every point, the face hints and
// the quality cache (both in parallel, gathered in order). `fixed_faces` must be
// ascending without duplicates.
FinishState index_mesh(BlockMesh& mesh, const EdgeSnap* snap, std::vector<std::uint32_t> fixed_faces);

// The quality of the tetrahedron with these corners at these points.
double tet_quality(std::span<const Vec3> points, const TetCorners& corners);

}  // namespace finish

namespace improve {

// Records that point p or its surroundings changed: marks, a new change stamp, and p
// appended to the dirty list (again, if it is there already).
void touch(FinishState& state, std::uint32_t p);

// Takes slot s out of the live set and pushes it on the free stack; its corners, tag
// and cached quality stay.
void kill_tet(FinishState& state, std::uint32_t s);

// The alive slots of the list, in order.
std::vector<std::uint32_t> collect_alive(const FinishState& state, std::span<const std::uint32_t> slots);
// The same into an inline list (no allocation up to 32 slots).
TetList collect_alive_inline(const FinishState& state, std::span<const std::uint32_t> slots);

// The face ids of the alive triangles of the list, in order, repeats kept.
TriangleList faces_around(const FinishState& state, std::span<const std::uint32_t> triangles);

// x projected onto entity (kind, id), starting from point h's face hint when that hint
// belongs to the same entity; none without a snap interface.
std::optional<Vec3> project_hinted(const FinishState& state, std::uint32_t kind, std::uint32_t id,
                                   const Vec3& x, std::uint32_t h);

// Distance from the centroid g of a triangle with these corners to model face s (0
// without a projection); the projection starts from the hint of the first corner on s.
double centroid_distance(const FinishState& state, const std::array<std::uint32_t, 3>& corners,
                         std::uint32_t face, const Vec3& g);

// Distance from the triangle's centroid to model face `face`, over its longest edge.
double triangle_deviation(const FinishState& state, const std::array<std::uint32_t, 3>& corners,
                          std::uint32_t face, const Vec3& x0, const Vec3& x1, const Vec3& x2);

// (P[b] - P[a]) x (P[c] - P[a]), not normalised.
Vec3 triangle_normal(const BlockMesh& mesh, std::uint32_t a, std::uint32_t b, std::uint32_t c);

// The point with this id; an id outside the list is an internal error.
const Vec3& point_at(const BlockMesh& mesh, std::uint32_t id);

}  // namespace improve
}  // namespace tessark
