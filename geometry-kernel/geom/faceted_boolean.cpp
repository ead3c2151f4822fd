#include "geometry-kernel/geom/faceted_boolean.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"
#include "geometry-kernel/csg/arrange.hpp"
#include "geometry-kernel/csg/classify.hpp"
#include "geometry-kernel/csg/pool.hpp"

namespace tessark {

namespace {

using classify::Location;

enum class Keep : std::uint8_t { Drop, Keep, Flip };

// What happens to a piece of A (or of B) found at `where` against the other operand.
Keep keep_piece(Location where, bool of_a, bool difference) {
  switch (where) {
    case Location::Inside:
      return difference ? (of_a ? Keep::Drop : Keep::Flip) : Keep::Keep;
    case Location::Outside:
      return difference && of_a ? Keep::Keep : Keep::Drop;
    case Location::OnSame:
      return !difference && of_a ? Keep::Keep : Keep::Drop;
    case Location::OnOpposite:
      return difference && of_a ? Keep::Keep : Keep::Drop;
  }
  quellon::internal_error("location");
}

classify::Box6 box_of(std::span<const Tri> tris) {
  constexpr double kMax = std::numeric_limits<double>::max();
  classify::Box6 box{kMax, kMax, kMax, -kMax, -kMax, -kMax};
  for (const Tri& t : tris)
    for (const Vec3& v : t.v)
      for (int k = 0; k < 3; ++k) {
        box[k] = std::min(box[k], v[k]);
        box[3 + k] = std::max(box[3 + k], v[k]);
      }
  return box;
}

// Where the exact centroid of piece `corners` of triangle `source` lies against `other`.
Location locate_piece(const ExactPoint& p0, const ExactPoint& p1, const ExactPoint& p2, const Tri& source,
                      std::span<const Tri> other, const classify::TriangleGrid& grid, const classify::Box6& box) {
  PreparedPoint q(ExactPoint::centroid(p0, p1, p2));
  const Homogeneous& h = q.homogeneous();
  QUELLON_ASSERT(h[3].sign() != Sign::Zero, "facet representative must be a valid point");
  const Vec3 approx{Exact::ratio_to_f64(h[0], h[3]), Exact::ratio_to_f64(h[1], h[3]), Exact::ratio_to_f64(h[2], h[3])};
  return classify::classify_point(q, approx, source, other, grid, box);
}

}  // namespace

namespace faceted_boolean {

std::vector<Location> locate_pieces(std::span<const Tri> tris, std::size_t na, std::span<const Retriangulation> pieces) {
  QUELLON_ASSERT(pieces.size() == tris.size() && na <= tris.size(), "one re-triangulation per triangle");
  const std::span<const Tri> of_a = tris.first(na), of_b = tris.subspan(na);
  // One grid per operand, widened by 1e-6 of the combined box's largest extent.
  const classify::Box6 box = box_of(tris);
  const double extent = std::max({1.0, box[3] - box[0], box[4] - box[1], box[5] - box[2]});
  const classify::TriangleGrid grid_a = classify::TriangleGrid::build(of_a, extent * 1e-6);
  const classify::TriangleGrid grid_b = classify::TriangleGrid::build(of_b, extent * 1e-6);
  // Piece k of triangle s answers in slot first_piece[s] + k.
  std::vector<std::size_t> first_piece(tris.size() + 1, 0);
  for (std::size_t s = 0; s < tris.size(); ++s) first_piece[s + 1] = first_piece[s] + pieces[s].triangles.size();
  std::vector<Location> where(first_piece.back());
  quellon::pool::ensure_started();
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, tris.size(), 16), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t s = r.begin(); s < r.end(); ++s) {
      const bool from_a = s < na;
      const Retriangulation& cut = pieces[s];
      for (std::size_t k = 0; k < cut.triangles.size(); ++k) {
        const auto& c = cut.triangles[k];
        where[first_piece[s] + k] = locate_piece(cut.points[c[0]], cut.points[c[1]], cut.points[c[2]], tris[s],
                                                 from_a ? of_b : of_a, from_a ? grid_b : grid_a, box);
      }
    }
  });
  return where;
}

FacetedSolid keep_pieces(const FacetedSolid& a, const FacetedSolid& b, BooleanOp op,
                         std::span<const Retriangulation> pieces, std::span<const Location> where) {
  const bool difference = op == BooleanOp::Difference;
  const std::size_t na = a.triangles.size();
  QUELLON_ASSERT(pieces.size() == na + b.triangles.size(), "one re-triangulation per triangle");
  QUELLON_ASSERT(a.carriers.size() <= std::numeric_limits<std::uint32_t>::max() - b.carriers.size(),
                 "face ids fit in 32 bits");
  const auto face_shift = static_cast<std::uint32_t>(a.carriers.size());

  // The kept pieces' corners numbered in piece order (exact duplicates share a number).
  PointPool pool;
  struct Kept {
    std::array<std::size_t, 3> corners;
    std::size_t source;
  };
  std::vector<Kept> kept;
  std::size_t slot = 0;
  for (std::size_t s = 0; s < pieces.size(); ++s) {
    const Retriangulation& cut = pieces[s];
    for (const auto& c : cut.triangles) {
      QUELLON_ASSERT(slot < where.size(), "one location per piece");
      const Keep keep = keep_piece(where[slot++], s < na, difference);
      if (keep == Keep::Drop) continue;
      std::array<std::size_t, 3> corners{pool.insert(cut.points[c[0]]), pool.insert(cut.points[c[1]]),
                                         pool.insert(cut.points[c[2]])};
      if (keep == Keep::Flip) std::swap(corners[1], corners[2]);
      kept.push_back({corners, s});
    }
  }

  // One rounding per corner.
  std::vector<Vec3> rounded;
  rounded.reserve(pool.size());
  for (const ExactPoint& p : pool.points()) {
    std::optional<Vec3> x = p.to_f64();
    QUELLON_ASSERT(x && std::isfinite((*x)[0]) && std::isfinite((*x)[1]) && std::isfinite((*x)[2]),
                   "boolean vertices are valid points");
    rounded.push_back(*x);
  }

  // The rounded pieces that keep an area, with their faces; the carriers of both.
  FacetedSolid out;
  out.points = a.points;
  out.triangles.reserve(kept.size());
  out.triangle_faces.reserve(kept.size());
  for (const Kept& k : kept) {
    const Tri t{{rounded[k.corners[0]], rounded[k.corners[1]], rounded[k.corners[2]]}};
    if (t.is_degenerate()) continue;
    out.triangles.push_back(t);
    out.triangle_faces.push_back(k.source < na ? a.triangle_faces[k.source]
                                               : b.triangle_faces[k.source - na] + face_shift);
  }
  out.carriers.reserve(a.carriers.size() + b.carriers.size());
  out.carriers.insert(out.carriers.end(), a.carriers.begin(), a.carriers.end());
  out.carriers.insert(out.carriers.end(), b.carriers.begin(), b.carriers.end());
  out.feature_segments = a.feature_segments;
  out.edge_curves = a.edge_curves;
  out.placement = a.placement;
  return out;
}

}  // namespace faceted_boolean

quellon::Result<FacetedSolid, FacetError> boolean_faceted(const FacetedSolid& a, const FacetedSolid& b, BooleanOp op) {
  QUELLON_ASSERT(a.triangle_faces.size() == a.triangles.size() && b.triangle_faces.size() == b.triangles.size(),
                 "one face id per triangle");
  // The combined list: A's triangles, then B's.
  std::vector<Tri> tris;
  tris.reserve(a.triangles.size() + b.triangles.size());
  tris.insert(tris.end(), a.triangles.begin(), a.triangles.end());
  tris.insert(tris.end(), b.triangles.begin(), b.triangles.end());
  for (std::size_t i = 0; i < tris.size(); ++i)
    if (!tris[i].is_finite()) return quellon::fail(FacetError{"a coordinate is not finite: " + to_text(tris[i]), i});
  // Candidate pairs of the box tree (pairs inside one operand too), the pre-test, the
  // exact intersections and the cut records in pair order; then every triangle
  // re-triangulated with its cuts, on the pool.
  auto cuts = arrange::find_cuts(tris);
  QUELLON_ASSERT(cuts.ok(), "finite triangles always cut");
  auto pieces = arrange::retriangulate_cut_triangles(tris, *cuts);
  if (!pieces.ok()) return quellon::fail(std::move(pieces).error());
  cuts->clear();
  const std::vector<Location> where = faceted_boolean::locate_pieces(tris, a.triangles.size(), *pieces);
  return faceted_boolean::keep_pieces(a, b, op, *pieces, where);
}

}  // namespace tessark
