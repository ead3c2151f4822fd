#include "geometry-kernel/geom/faceted_boolean.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"
#include "geometry-kernel/csg/arrange.hpp"
#include "geometry-kernel/csg/box_tree.hpp"
#include "geometry-kernel/csg/classify.hpp"
#include "geometry-kernel/csg/point_key.hpp"
#include "geometry-kernel/exact/adaptive.hpp"
#include "geometry-kernel/csg/pool.hpp"
#include "geometry-kernel/geom/slivers.hpp"
#include "geometry-kernel/geom/turned_frame.hpp"
#include "geometry-kernel/index.hpp"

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

// An exact point strictly inside the piece p0 p1 p2: its centroid; for explicit corners
// the point at parameters (1/3, 1/3) rounded, which the predicates' filters take with
// coordinate intervals. No piece meets the other surface inside (the cuts bound the
// pieces), so every point inside a piece lies where its centroid does.
ExactPoint inner_point(const ExactPoint& p0, const ExactPoint& p1, const ExactPoint& p2) {
  if (p0.is_explicit() && p1.is_explicit() && p2.is_explicit())
    return ExactPoint::triangle_param(p0.xyz(), p1.xyz(), p2.xyz(), 1.0 / 3.0, 1.0 / 3.0);
  return ExactPoint::centroid(p0, p1, p2);
}

// Where a point inside a piece of triangle `source` lies against `other`. The point's
// doubles only pick grid cells and ray targets (the decisions are exact), so the
// midpoint of its interval enclosure serves when that is narrower than `approx_width`;
// the exact coordinates are rounded otherwise.
Location locate_piece(const ExactPoint& p0, const ExactPoint& p1, const ExactPoint& p2, const Tri& source,
                      std::span<const Tri> other, const classify::TriangleGrid& grid, const classify::Box6& box,
                      double approx_width) {
  PreparedPoint q(inner_point(p0, p1, p2));
  const PointBounds& b = q.bounds();
  Vec3 approx{};
  bool narrow = b.w.excludes_zero();
  for (int k = 0; k < 3 && narrow; ++k) {
    const double q1 = b[k].lo / b.w.lo, q2 = b[k].lo / b.w.hi, q3 = b[k].hi / b.w.lo, q4 = b[k].hi / b.w.hi;
    const double lo = std::min({q1, q2, q3, q4}), hi = std::max({q1, q2, q3, q4});
    approx[k] = 0.5 * lo + 0.5 * hi;
    narrow = hi - lo <= approx_width;  // false for NaN
  }
  if (!narrow) {
    const Homogeneous& h = q.homogeneous();
    QUELLON_ASSERT(h[3].sign() != Sign::Zero, "facet representative must be a valid point");
    approx = {Exact::ratio_to_f64(h[0], h[3]), Exact::ratio_to_f64(h[1], h[3]), Exact::ratio_to_f64(h[2], h[3])};
  }
  return classify::classify_point(q, approx, source, other, grid, box);
}

// The corners of both operands as vertices: each operand's distinct coordinates,
// numbered in order of first use (A's, then B's), and the three vertex numbers of every
// triangle.
struct Vertices {
  std::array<absl::flat_hash_map<PointKey, std::uint32_t, PointKeyHash>, 2> number;  // of A, of B
  std::vector<Vec3> at;
  std::vector<std::array<std::uint32_t, 3>> of_triangle;

  Vertices(std::span<const Tri> tris, std::size_t na) {
    of_triangle.resize(tris.size());
    for (std::size_t s = 0; s < tris.size(); ++s)
      for (int k = 0; k < 3; ++k) {
        auto [it, fresh] = number[s < na ? 0 : 1].try_emplace(point_key(tris[s].v[k]), at.size());
        if (fresh) at.push_back(tris[s].v[k]);
        of_triangle[s][k] = it->second;
      }
  }
  // The number of an explicit point among one operand's vertices, or NONE.
  std::uint32_t find(int operand, const ExactPoint& p) const {
    if (!p.is_explicit()) return NONE;
    auto it = number[operand].find(point_key(p.xyz()));
    return it == number[operand].end() ? std::uint32_t{NONE} : it->second;
  }
};

// Whether p lies on one of `other`'s triangles (exactly), among those its grid cell lists.
bool on_surface(const Vec3& p, std::span<const Tri> other, const classify::TriangleGrid& grid) {
  const ExactPoint q(p);
  for (std::size_t t : grid.cell_candidates(p)) {
    const Tri& u = other[t];
    if (u.is_degenerate()) continue;  // its points lie on its neighbours
    if (sign_of(adaptive::orient3d(u.v[0].data(), u.v[1].data(), u.v[2].data(), p.data())) != Sign::Zero) continue;
    if (u.contains_projected(q, u.projection())) return true;
  }
  return false;
}

// Whether the cuts of t are only points at its own corners. The pair stage records every
// contact with the other operand but those at shared corners, so such a triangle whose
// corners are all off the other surface misses it.
bool cut_only_at_corners(const Tri& t, const arrange::CutList& cuts) {
  if (!cuts.segments.empty()) return false;
  return std::all_of(cuts.points.begin(), cuts.points.end(), [&](const ExactPoint& p) {
    if (!p.is_explicit()) return false;
    const Vec3 x = p.xyz();
    return x == t.v[0] || x == t.v[1] || x == t.v[2];
  });
}

// Two rounded corners this close stand for one point: a contact computed near a vertex
// (an edge of one operand passing an ulp beside a vertex of the other) rounds an ulp or
// two off it, and the sliver between them can fold over its neighbours.
constexpr double kSnapUlps = 4.0;

bool within_snap(const Vec3& x, const Vec3& y) {
  double size = 0.0, gap = 0.0;
  for (int k = 0; k < 3; ++k) {
    size = std::max({size, std::abs(x[k]), std::abs(y[k])});
    gap = std::max(gap, std::abs(x[k] - y[k]));
  }
  return gap <= kSnapUlps * std::numeric_limits<double>::epsilon() * size;
}

// For each pool point, the point it is snapped to: a computed corner joined by a piece
// edge to a corner within a few ulps goes to it, an input vertex before a computed one,
// else the lower number. Input vertices never move, so two of them never merge. The
// edge collapses keep the surface closed; the slivers they empty are dropped.
std::vector<std::size_t> snap_targets(const PointPool& pool, std::span<const std::array<std::size_t, 3>> corners) {
  const std::vector<Vec3>& rounded = pool.rounded();
  const std::vector<ExactPoint>& exact = pool.points();
  std::vector<std::size_t> into(rounded.size());
  for (std::size_t i = 0; i < into.size(); ++i) into[i] = i;
  auto root = [&](std::size_t v) {
    while (into[v] != v) v = into[v] = into[into[v]];
    return v;
  };
  for (const auto& c : corners)
    for (int e = 0; e < 3; ++e) {
      std::size_t x = root(c[e]), y = root(c[(e + 1) % 3]);
      if (x == y) continue;
      const bool input_x = exact[x].is_explicit(), input_y = exact[y].is_explicit();
      if ((input_x && input_y) || !within_snap(rounded[x], rounded[y])) continue;
      if (input_y || (!input_x && y < x)) std::swap(x, y);
      into[y] = x;
    }
  for (std::size_t i = 0; i < into.size(); ++i) into[i] = root(i);
  return into;
}

// Whether c lies within a few ulps of the segment ab, strictly between its ends: a
// contact computed on an edge of one operand that the other's rounded pieces pass by,
// or rounded onto it.
bool near_segment_inside(const Vec3& c, const Vec3& a, const Vec3& b) {
  const std::optional<Vec3> foot = foot_inside(c, a, b);
  return foot && within_snap(c, *foot);
}

}  // namespace

namespace faceted_boolean {

std::vector<Location> locate_pieces(std::span<const Tri> tris, std::size_t na, std::span<const arrange::CutList> cuts,
                                    std::span<const Retriangulation> pieces) {
  QUELLON_ASSERT(pieces.size() == tris.size() && cuts.size() == tris.size() && na <= tris.size(),
                 "one cut list and one re-triangulation per triangle");
  const std::size_t n = tris.size();
  const std::span<const Tri> of_a = tris.first(na), of_b = tris.subspan(na);
  // One grid per operand, widened by 1e-6 of the combined box's largest extent.
  const classify::Box6 box = box_of(tris);
  const double extent = std::max({1.0, box[3] - box[0], box[4] - box[1], box[5] - box[2]});
  const classify::TriangleGrid grid_a = classify::TriangleGrid::build(of_a, extent * 1e-6);
  const classify::TriangleGrid grid_b = classify::TriangleGrid::build(of_b, extent * 1e-6);
  quellon::pool::ensure_started();

  // A vertex off the other surface has a neighbourhood that misses it, where the
  // location is one; a triangle is apart from the other surface when its box meets no
  // (widened) box of the other operand's triangles, or when its cuts and corners show
  // that it misses it. Vertices joined by triangles apart form sets that share one
  // location, found once, from the first piece of the set's lowest triangle; a piece of
  // any triangle with a corner in such a set takes the set's location; every other
  // piece is located on its own.
  const Vertices vertices(tris, na);
  const std::size_t nv = vertices.at.size(), nva = vertices.number[0].size();
  std::vector<char> off_surface(nv, 0);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nv, 256), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t v = r.begin(); v < r.end(); ++v)
      off_surface[v] = v < nva ? !on_surface(vertices.at[v], of_b, grid_b) : !on_surface(vertices.at[v], of_a, grid_a);
  });
  quellon::cancel::check_loop();
  std::vector<char> apart(n, 0);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 256), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t s = r.begin(); s < r.end(); ++s) {
      if (pieces[s].triangles.empty()) continue;
      const auto& corners = vertices.of_triangle[s];
      if (cut_only_at_corners(tris[s], cuts[s]) && off_surface[corners[0]] && off_surface[corners[1]] &&
          off_surface[corners[2]]) {
        apart[s] = 1;
        continue;
      }
      const arrange::Box b = arrange::triangle_box(tris[s].v);
      apart[s] = (s < na ? grid_b : grid_a).box_candidates(b.lo, b.hi).empty();
    }
  });
  quellon::cancel::check_loop();
  // Sets of vertices joined by triangles apart; each root is its set's lowest vertex.
  std::vector<std::uint32_t> parent(nv);
  for (std::size_t v = 0; v < nv; ++v) parent[v] = static_cast<std::uint32_t>(v);
  auto root = [&](std::uint32_t v) {
    while (parent[v] != v) v = parent[v] = parent[parent[v]];
    return v;
  };
  for (std::size_t s = 0; s < n; ++s) {
    if (!apart[s]) continue;
    for (int k = 1; k < 3; ++k) {
      std::uint32_t x = root(vertices.of_triangle[s][0]), y = root(vertices.of_triangle[s][k]);
      if (x != y) parent[std::max(x, y)] = std::min(x, y);
    }
  }
  std::vector<std::uint32_t> set_of(nv);
  for (std::size_t v = 0; v < nv; ++v) set_of[v] = root(static_cast<std::uint32_t>(v));
  std::vector<std::size_t> lead(nv, NONE);  // per root: the set's lowest triangle
  std::vector<std::size_t> leads;
  for (std::size_t s = 0; s < n; ++s) {
    if (!apart[s]) continue;
    std::size_t& l = lead[set_of[vertices.of_triangle[s][0]]];
    if (l == NONE) {
      l = s;
      leads.push_back(s);
    }
  }

  // Piece k of triangle s answers in slot first_piece[s] + k.
  std::vector<std::size_t> first_piece(n + 1, 0);
  for (std::size_t s = 0; s < n; ++s) first_piece[s + 1] = first_piece[s] + pieces[s].triangles.size();
  std::vector<Location> where(first_piece.back());
  auto locate = [&](std::size_t s, std::size_t k) {
    const Retriangulation& cut = pieces[s];
    const auto& c = cut.triangles[k];
    const bool from_a = s < na;
    return locate_piece(cut.points[c[0]], cut.points[c[1]], cut.points[c[2]], tris[s], from_a ? of_b : of_a,
                        from_a ? grid_b : grid_a, box, extent * 1e-9);
  };
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, leads.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) where[first_piece[leads[i]]] = locate(leads[i], 0);
  });
  quellon::cancel::check_loop();
  // The location of the set holding vertex v, when v is in one.
  auto set_location = [&](std::uint32_t v) -> std::optional<Location> {
    if (v == NONE) return std::nullopt;
    const std::size_t l = lead[set_of[v]];
    if (l == NONE) return std::nullopt;
    return where[first_piece[l]];
  };
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 16), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t s = r.begin(); s < r.end(); ++s) {
      const Retriangulation& cut = pieces[s];
      const int operand = s < na ? 0 : 1;
      for (std::size_t k = 0; k < cut.triangles.size(); ++k) {
        std::optional<Location> known;
        if (apart[s]) {
          if (lead[set_of[vertices.of_triangle[s][0]]] == s && k == 0) continue;
          known = set_location(vertices.of_triangle[s][0]);
        }
        for (int c = 0; c < 3 && !known; ++c) known = set_location(vertices.find(operand, cut.points[cut.triangles[k][c]]));
        where[first_piece[s] + k] = known ? *known : locate(s, k);
      }
    }
  });
  quellon::cancel::check_loop();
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

  // One rounding per corner, made when the pool numbered it, then the snap of computed
  // corners onto their neighbours an ulp or two away.
  const std::vector<Vec3>& rounded = pool.rounded();
  for (const Vec3& x : rounded)
    QUELLON_ASSERT(std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2]), "boolean vertices are valid points");
  std::vector<std::array<std::size_t, 3>> corners(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) corners[i] = kept[i].corners;
  const std::vector<std::size_t> snapped = snap_targets(pool, corners);

  // The rounded pieces that keep an area, with their faces; the carriers of both.
  FacetedSolid out;
  out.points = a.points;
  out.triangles.reserve(kept.size());
  out.triangle_faces.reserve(kept.size());
  for (const Kept& k : kept) {
    const Tri t{{rounded[snapped[k.corners[0]]], rounded[snapped[k.corners[1]]], rounded[snapped[k.corners[2]]]}};
    if (t.v[0] == t.v[1] || t.v[1] == t.v[2] || t.v[2] == t.v[0]) continue;  // collapsed by the snap
    out.triangles.push_back(t);
    out.triangle_faces.push_back(k.source < na ? a.triangle_faces[k.source]
                                               : b.triangle_faces[k.source - na] + face_shift);
  }
  // A rounded piece whose corner lies within ulps of its opposite side folds over the
  // pieces beside it, and dropped alone it would leave a side without its partner.
  split_at_slivers(out.triangles, out.triangle_faces, near_segment_inside);
  // What rounded to no area and could not be split away.
  std::size_t with_area = 0;
  for (std::size_t i = 0; i < out.triangles.size(); ++i) {
    if (out.triangles[i].is_degenerate()) continue;
    out.triangles[with_area] = out.triangles[i];
    out.triangle_faces[with_area++] = out.triangle_faces[i];
  }
  out.triangles.resize(with_area);
  out.triangle_faces.resize(with_area);
  out.carriers.reserve(a.carriers.size() + b.carriers.size());
  out.carriers.insert(out.carriers.end(), a.carriers.begin(), a.carriers.end());
  out.carriers.insert(out.carriers.end(), b.carriers.begin(), b.carriers.end());
  out.feature_segments = a.feature_segments;
  out.edge_curves = a.edge_curves;
  out.placement = a.placement;
  return out;
}

}  // namespace faceted_boolean

namespace {

quellon::Result<FacetedSolid, FacetError> boolean_where_they_lie(const FacetedSolid& a, const FacetedSolid& b,
                                                                 BooleanOp op) {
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
  const std::vector<Location> where = faceted_boolean::locate_pieces(tris, a.triangles.size(), *cuts, *pieces);
  cuts->clear();
  return faceted_boolean::keep_pieces(a, b, op, *pieces, where);
}

}  // namespace

quellon::Result<FacetedSolid, FacetError> boolean_faceted(const FacetedSolid& a, const FacetedSolid& b, BooleanOp op) {
  const FacetedSolid* operands[] = {&a, &b};
  const std::optional<TurnedFrame> frame = turned_frame(operands);
  if (!frame) return boolean_where_they_lie(a, b, op);
  // Operands turned alike meet in their frame; the result comes back with A's records.
  const auto into = [&](const Vec3& p) { return frame->into(p); };
  auto framed = boolean_where_they_lie(a.moved_points(into), b.moved_points(into), op);
  if (!framed.ok()) return framed;
  FrameOrigins origins;
  origins.add(a, into);
  origins.add(b, into);
  FacetedSolid out = std::move(framed).value();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.triangles.size(); ++i) {
    Tri t = out.triangles[i];
    for (Vec3& p : t.v) p = origins.back(p, *frame);
    if (t.is_degenerate()) continue;
    out.triangles[kept] = t;
    out.triangle_faces[kept++] = out.triangle_faces[i];
  }
  out.triangles.resize(kept);
  out.triangle_faces.resize(kept);
  out.points = a.points;
  out.feature_segments = a.feature_segments;
  out.edge_curves = a.edge_curves;
  return out;
}

}  // namespace tessark
