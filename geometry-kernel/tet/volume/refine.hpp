#pragma once
// Delaunay refinement of one filled region: circumcentres of tetrahedra too big for the
// size field go in, largest ratio first, by Bowyer-Watson cavities that never cross a
// boundary triangle of the region; then the slivers against the boundary get a point
// pushed off it into the region. The region is renumbered compactly into a private
// record, so several regions refine at once on the pool without sharing anything
// writable.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/sizing/field.hpp"
#include "geometry-kernel/tet/volume/tets.hpp"

namespace tessark {

// The size refinement aims at: the leaf value of the field's tree at a point, capped
// (a NaN on one side yields the other). The field's min_size floor is not applied.
struct RefineSize {
  const SizeField* field = nullptr;
  double cap = 0.0;
};

// Three vertex numbers; as a key, sorted ascending.
using SortedTriple = std::array<std::uint32_t, 3>;

// The working record of one refinement, in local numbering: points 0..n-1 are the
// region's input corners, later points the inserted ones.
struct RefineMesh {
  std::vector<Vec3> points;
  TetStore store;
  // Raised at the start of every insertion attempt; the attempt's cavity carries it.
  std::uint32_t epoch = 0;
  // The region's boundary triangles as sorted local triples: no walk or cavity crosses
  // them.
  absl::flat_hash_set<SortedTriple> boundary_faces;
  // Per slot, bit f set when face f is one of them: the same answer as the set without
  // hashing a triple at every step of a walk or cavity. Made by build_mesh and kept by
  // insert; a mesh built by hand without it has no boundary faces.
  std::vector<std::uint8_t> boundary_flags;
  // Scratch of insert, kept for its storage; `created` holds the latest new slots.
  std::vector<std::uint32_t> cavity;
  std::vector<CavityFace> cavity_boundary;
  std::vector<std::uint32_t> created;

  bool is_boundary_face(std::uint32_t slot, unsigned f) const;
};

// New points in insertion order (new point k is written 2^31 + k in `tets`) and the
// region's tetrahedra in the block's numbering.
struct RefinedRegion {
  std::vector<Vec3> new_points;
  std::vector<TetCorners> tets;
};

namespace refine {

inline constexpr std::uint32_t NEW_POINT_BASE = 2147483648u;
// A tetrahedron is too big when its circumradius exceeds this many local sizes.
inline constexpr double TOO_BIG_RATIO = 0.9;
inline constexpr double SLIVER_DEG = 15.0;
inline constexpr std::uint32_t WALK_LIMIT = 4096;

using FaceTags = absl::flat_hash_map<SortedTriple, std::uint32_t>;
using Triangle = std::array<std::uint32_t, 3>;

// Adds points inside the region `tets` (global corners into `points`, all positive)
// bounded by `triangles` until no reachable circumcentre is too big for the size, then
// treats the slivers against the boundary; `tags[k]` is the region across triangle k.
// At most `budget` points go in. A triangle corner that is no tetrahedron corner is an
// internal error.
RefinedRegion refine_region(std::span<const Vec3> points, std::span<const TetCorners> tets,
                            std::span<const Triangle> triangles, std::span<const std::uint32_t> tags,
                            const RefineSize& size, std::uint64_t budget);

// The working record of local points and tetrahedra (all positive), faces glued where
// two tetrahedra share them, the boundary triangles' corners sorted into the set.
RefineMesh build_mesh(std::vector<Vec3> points, std::span<const TetCorners> tets,
                      std::span<const Triangle> boundary);

double local_size(const RefineSize& size, const Vec3& x);

// (circumradius / max(local size at the circumcentre, 1e-300) > 0.9, that ratio);
// false for a slot without a circumcentre.
std::pair<bool, double> too_big(const RefineMesh& mesh, std::uint32_t slot, const RefineSize& size);

// Walks along the line from the start slot's centroid to `target`, never through a
// boundary face and through at most 4096 tetrahedra: (true, the slot holding target)
// or (false, where it stopped).
std::pair<bool, std::uint32_t> walk(const RefineMesh& mesh, std::uint32_t start, const Vec3& target);

// Inserts p by the cavity grown from `start` when no corner of it comes closer than
// `min_distance` and, with min_dihedral_deg > 0, every new tetrahedron's smallest
// dihedral angle exceeds it. Returns the new slots (a view of mesh.created, valid until
// the next insertion), or none with the mesh unchanged.
std::optional<std::span<const std::uint32_t>> insert(RefineMesh& mesh, std::uint32_t start, const Vec3& p,
                                                     double min_distance, double min_dihedral_deg);

// A live tetrahedron of input points only (local number < n) with a dihedral angle
// below 15 degrees.
bool is_sliver(const RefineMesh& mesh, std::uint32_t n, std::uint32_t slot);

// The tag of face f's sorted corner triple, when it has one.
std::optional<std::uint32_t> face_tag(const TetCorners& corners, const FaceTags& tags, unsigned f);

// Local corners to the block's numbering: d < n is used[d], d >= n is base + (d - n).
TetCorners global_corners(const TetCorners& local, std::uint32_t n, std::span<const std::uint32_t> used,
                          std::uint32_t base);

}  // namespace refine
}  // namespace tessark
