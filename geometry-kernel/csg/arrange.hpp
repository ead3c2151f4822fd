#pragma once
// The stages of a triangle-mesh boolean from the box pairs to the re-triangulated
// triangles: the floating-point pair pre-test, the clipping of a coplanar edge to a
// triangle, the cut records that every pair's exact intersection leaves on its two
// triangles, and the parallel re-triangulation of every triangle with its cuts.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/csg/box_tree.hpp"
#include "geometry-kernel/csg/cut.hpp"
#include "geometry-kernel/csg/facet_error.hpp"
#include "geometry-kernel/csg/tri.hpp"
#include "geometry-kernel/csg/tri_tri.hpp"
#include "geometry-kernel/csg/triangulate.hpp"

namespace tessark::arrange {

// The pre-test: true when the pair needs no exact intersection (the triangles lie apart
// or touch only at shared vertices or a shared edge), decided by the adaptive orient3d
// on the doubles and, for coplanar pairs, a separating edge. A zero-area A cuts nothing.
bool classify_pair(const Tri& a, const Tri& b);
// The same; when the pair is kept, s holds the sides of b's vertices against a's plane
// as tri_tri::plane_signs(a, b) gives them.
bool classify_pair(const Tri& a, const Tri& b, std::array<Sign, 3>& s);

// The part of the segment a-b (an edge of a triangle coplanar with t) on t: its first
// and last points from a towards b (possibly equal); none when it misses t.
std::optional<std::pair<ExactPoint, ExactPoint>> clip_coplanar_segment(const Tri& t, const Vec3& a, const Vec3& b);

// Records pair (i, j), i < j, and its hit on the two triangles' cut lists.
void record_hit(std::size_t i, std::size_t j, TriTriHit hit, std::span<const Tri> tris, std::vector<CutList>& cuts);

// Every candidate pair of the triangles by the box tree, in traversal order.
std::vector<Pair> candidate_pairs(std::span<const Tri> tris);

// The cut lists of the stages run over one triangle list (boxes and tree, pre-test,
// exact intersection, recording), one per triangle in input order, filled in pair
// order (the pair tests run in parallel; the recording follows pair order). A triangle
// with a coordinate that is not finite is refused with an error naming it; zero-area
// triangles take no part (no area to cut) and keep empty lists.
quellon::Result<std::vector<CutList>> find_cuts(std::span<const Tri> tris);

// Every triangle re-triangulated with its cuts (cuts[i] for tris[i]), in parallel on the
// shared pool, results in triangle order; triangles without cuts come back as
// themselves, zero-area ones without triangles. A failure (a coordinate that is not
// finite among them) is reported for the lowest failing index, with any number of
// workers.
quellon::Result<std::vector<Retriangulation>, FacetError> retriangulate_cut_triangles(std::span<const Tri> tris,
                                                                                      std::span<const CutList> cuts);

}  // namespace tessark::arrange
