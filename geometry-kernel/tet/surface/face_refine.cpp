/*
 * Turns one face's chart input into a triangle mesh. refine_face drives the steps: it grows the
 * input with extra points, stops early when boundary chords cross, hands the rest to the planar
 * mesher, then lifts, snaps, orients and flips the result. Vertex indices tie the steps together:
 * input vertices come first in the planar mesh and new ones follow, so keys, chart points, 3-D
 * positions and triangle corners share one numbering. Order matters: positions are copied after
 * snapping, and flips keep the winding that orientation gave.
 */
#include "geometry-kernel/tet/surface/face_refine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/internal_error.hpp"
#include "common/overloaded.hpp"
#include "geometry-kernel/exact/adaptive.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/tet/predicates.hpp"
#include "geometry-kernel/tet/surface/chart_queries.hpp"
#include "geometry-kernel/tet/surface/chart_region.hpp"
#include "geometry-kernel/tet/surface/planar.hpp"
#include "geometry-kernel/tet/surface/stereo.hpp"
#include "geometry-kernel/tet/surface/unroll_chart.hpp"

namespace tessark::refine {

namespace {

using FaceTriangle = std::array<std::uint64_t, 3>;

double orient2d(const Point2& a, const Point2& b, const Point2& c) {
  return adaptive::orient2d(a.data(), b.data(), c.data());
}

}  // namespace

Point2 chart_point(const FaceChart& chart, const Vec3& p) {
  return std::visit(quellon::Overloaded{
                        [&](const AtlasChart& c) { return c.chart_point(p); },
                        [&](const UnrollChart& c) { return unroll::surface_to_chart(c, p); },
                        [&](const StereoChart& c) { return stereo::to_chart(c, p); },
                    },
                    chart);
}

Vec3 lift(const FaceChart& chart, const Point2& p) {
  return std::visit(quellon::Overloaded{
                        [&](const AtlasChart& c) {
                          const Vec3 q = chart::map_to_surface(c, p);
                          // A plane chart has no triangles, so its mapped point is the answer. A
                          // projected chart maps onto a flat facet, and the closest-point step
                          // carries the point from there to the surface.
                          if (!c.triangles || c.surface == nullptr) return q;
                          return c.surface->closest_point(q).point;
                        },
                        [&](const UnrollChart& c) { return unroll::chart_to_surface(c, p); },
                        [&](const StereoChart& c) { return stereo::to_surface(c, p); },
                    },
                    chart);
}

void add_extra_points(FaceInput& input, const FaceChart& chart, std::span<const Vec3> extra,
                      const atlas::FaceSize& size, const ChartInsideTest& inside) {
  // Accepted points enter input.uv at once, so the order of `extra` decides which of two close
  // points stays. With a face size of 2 the reach is 0.2: a point 0.15 from a vertex is dropped,
  // one 0.25 away goes on to the inside test.
  for (const Vec3& p : extra) {
    const Point2 uv = chart_point(chart, p);
    const double reach = 0.1 * size(p);
    const bool crowded = std::any_of(input.uv.begin(), input.uv.end(), [&](const Point2& w) {
      return std::hypot(w[0] - uv[0], w[1] - uv[1]) <= reach;
    });
    if (crowded || !inside(uv)) continue;
    // The point is stored first because its index is the second half of the vertex key.
    const std::uint32_t j = surface::push_point(input, p);
    surface::vertex_for_key(input, {1, j}, uv);
  }
}

double smallest_size(const FaceInput& input, const ChartSizing& sizing) {
  double h = std::numeric_limits<double>::infinity();
  for (const Point2& p : input.uv) h = std::fmin(h, chart::surface_size_at(sizing, p));
  return h;
}

double min_angle_degrees(const MeshSizing& sizing) {
  return sizing.surface_min_angle > 0.0 ? sizing.surface_min_angle : 28.0;
}

std::vector<Edge2> sorted_chords(const FaceInput& input) {
  std::vector<Edge2> chords;
  chords.reserve(input.segments.size());
  input.segments.for_each([&](const Edge2& e) { chords.push_back(e); });
  std::sort(chords.begin(), chords.end());
  return chords;
}

std::vector<SampleRequest> crossing_edge_chords(const FaceInput& input, std::span<const Edge2> chords,
                                                const SegmentMap& segments) {
  std::vector<SampleRequest> requests;
  for (std::size_t k : surface::crossing_chords(input.uv, chords)) {
    const auto [a, b] = chords[k];
    QUELLON_ASSERT(a < input.keys.size() && b < input.keys.size(), "chord beyond the face's vertices");
    const LocalKey& ka = input.keys[a];
    const LocalKey& kb = input.keys[b];
    if (ka[0] != 0 || kb[0] != 0) continue;
    // Chords are ordered by vertex index, the map by sample id, and the two may disagree: vertices
    // 2 and 5 with keys (0, 9) and (0, 4) must be looked up as {4, 9}.
    const auto it = segments.find(std::array{std::min(ka[1], kb[1]), std::max(ka[1], kb[1])});
    if (it != segments.end()) requests.push_back(it->second);
  }
  return requests;
}

std::vector<Vec3> vertex_positions(std::span<const LocalKey> keys, std::span<const Vec3> samples,
                                   std::span<const Vec3> own_points) {
  std::vector<Vec3> positions;
  positions.reserve(keys.size());
  for (const LocalKey& k : keys) {
    const std::span<const Vec3> list = k[0] == 0 ? samples : own_points;
    QUELLON_ASSERT(k[1] < list.size(), "vertex key beyond its point list");
    positions.push_back(list[k[1]]);
  }
  return positions;
}

void snap_to_plane_axes(std::span<const LocalKey> keys, std::span<const Vec3> samples, std::vector<Vec3>& own_points,
                        std::size_t first_added) {
  const Vec3* first = nullptr;
  std::array<bool, 3> flat{true, true, true};
  for (const LocalKey& k : keys) {
    if (k[0] != 0) continue;
    QUELLON_ASSERT(k[1] < samples.size(), "vertex key beyond the sample points");
    const Vec3& p = samples[k[1]];
    if (first == nullptr) first = &p;
    // The comparison has no tolerance, and one differing sample clears an axis for good. If all
    // samples have z = 5 but differ in x and y, only the z flag survives, and an added point at z
    // = 5.0000001 is set to 5.
    for (int axis = 0; axis < 3; ++axis) flat[axis] = flat[axis] && p[axis] == (*first)[axis];
  }
  // Without a sample vertex the flags are all still true, and the loop below would read through a
  // null pointer.
  if (first == nullptr) return;
  for (std::size_t i = first_added; i < own_points.size(); ++i)
    for (int axis = 0; axis < 3; ++axis)
      if (flat[axis]) own_points[i][axis] = (*first)[axis];
}

void orient_triangles(std::vector<FaceTriangle>& triangles, std::span<const Point2> uv, std::span<const Vec3> positions,
                      const SideNormal& side) {
  double sum = -0.0;
  for (FaceTriangle& t : triangles) {
    for (std::uint64_t c : t) QUELLON_ASSERT(c < uv.size() && c < positions.size(), "triangle corner beyond the vertices");
    // After this the triangles agree with each other, so one reversal of the whole list is enough
    // to change sides. A triangle of zero chart area keeps its order.
    if (orient2d(uv[t[0]], uv[t[1]], uv[t[2]]) < 0) std::swap(t[1], t[2]);
    const Vec3 &a = positions[t[0]], &b = positions[t[1]], &c = positions[t[2]];
    const Vec3 n = vec3::cross(vec3::sub(b, a), vec3::sub(c, a));
    const Vec3 centroid = vec3::div(vec3::add(vec3::add(a, b), c), 3.0);
    sum += vec3::dot(n, side(centroid));
  }
  // A NaN sum, which a NaN face orientation produces, fails this test and leaves the triangles
  // counter-clockwise in the chart.
  if (sum < 0)
    for (FaceTriangle& t : triangles) std::swap(t[1], t[2]);
}

namespace {

using EdgeKey = std::array<std::uint64_t, 2>;

EdgeKey edge_key(std::uint64_t a, std::uint64_t b) { return a < b ? EdgeKey{a, b} : EdgeKey{b, a}; }

// The triangles of every edge, and the flip pass over them.
struct FlipMesh {
  // The caller's own list: flips rewrite triangles in place and never change their number, so the
  // indices in `edges` stay valid.
  std::vector<FaceTriangle>& triangles;
  std::span<const Vec3> points;
  Vec3 lift_unit{};
  const StableHashSet<Edge2>& constraints;
  absl::flat_hash_map<EdgeKey, std::vector<std::uint64_t>> edges;
  // May hold an edge twice, or one that no longer exists; the flip loop checks each again when
  // popped.
  std::vector<EdgeKey> stack;

  bool is_constraint(const EdgeKey& e) const {
    return constraints.contains(Edge2{static_cast<std::size_t>(e[0]), static_cast<std::size_t>(e[1])});
  }

  void remove_from(const EdgeKey& e, std::uint64_t t) {
    auto it = edges.find(e);
    if (it == edges.end()) return;
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), t), list.end());
  }

  // FaceTriangle t's edges (second, first), (third, second), (first, third): listed, and
  // pushed as candidates unless `skip` or a constraint.
  void add_new_edges(std::uint64_t t, const EdgeKey& skip) {
    const FaceTriangle& c = triangles[t];
    for (const auto& [x, y] : {std::pair{c[1], c[0]}, std::pair{c[2], c[1]}, std::pair{c[0], c[2]}}) {
      const EdgeKey e = edge_key(x, y);
      edges[e].push_back(t);
      // The outer edges now border a changed triangle and need a new test. `skip` is the diagonal
      // just made, which has only this moment been decided.
      if (e != skip && !is_constraint(e)) stack.push_back(e);
    }
  }

  // Whether the quadrilateral (a, b) | c, d is strictly convex seen from the apex over
  // (a, b, c), and d lies in the sphere through a, b, c and that apex.
  bool should_flip(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) const {
    const Vec3 &A = points[a], &B = points[b], &C = points[c], &D = points[d];
    double scale = 0.0;
    for (int k = 0; k < 3; ++k) scale = std::fmax(scale, std::fabs(A[k] - C[k]) + std::fabs(B[k] - C[k]));
    // The apex gives the 3-D predicates a real tetrahedron even when all four points are coplanar;
    // the sphere then meets their plane in the circle through A, B, C. With A (0, 0), B (2, 0), C
    // (1, 1) at z = 0 and lift (0, 0, 1), that circle has centre (1, 0) and radius 1: D at (1,
    // -0.5) calls for a flip, D at (1, -2) does not.
    const Vec3 E = vec3::add(vec3::div(vec3::add(vec3::add(A, B), C), 3.0), vec3::scale(lift_unit, scale));
    const std::int8_t s1 = predicates::orient3d_sign(A, B, C, E);
    // (C, A, D) and (D, B, C) are the triangles a flip would make; both must face the apex as (A,
    // B, C) does, or they would overlap or be flat. A zero s1 means the apex lies in the
    // triangle's plane or the triangle is degenerate.
    if (s1 == 0 || predicates::orient3d_sign(C, A, D, E) != s1 || predicates::orient3d_sign(D, B, C, E) != s1)
      return false;
    // The first four points go to the sphere test in positive orientation; exchanging A and B
    // turns a negative tetrahedron round without changing the sphere.
    if (predicates::orient3d(A, B, C, E) > 0) return predicates::insphere(A, B, C, E, D);
    return predicates::insphere(B, A, C, E, D);
  }
};

}  // namespace

std::size_t flip_to_delaunay(std::vector<FaceTriangle>& triangles, std::span<const Vec3> points, const Vec3& lift,
                             const StableHashSet<Edge2>& constraints) {
  FlipMesh mesh{triangles, points, vec3::div(lift, std::fmax(vec3::norm(lift), 1e-300)), constraints, {}, {}};
  for (std::uint64_t t = 0; t < triangles.size(); ++t) {
    const FaceTriangle& c = triangles[t];
    for (std::uint64_t corner : c) QUELLON_ASSERT(corner < points.size(), "triangle corner beyond the vertices");
    for (const auto& [x, y] : {std::pair{c[0], c[1]}, std::pair{c[1], c[2]}, std::pair{c[2], c[0]}})
      mesh.edges[edge_key(x, y)].push_back(t);
  }
  for (const auto& [e, list] : mesh.edges)
    if (list.size() == 2 && !mesh.is_constraint(e)) mesh.stack.push_back(e);
  // The hash map's iteration order is not fixed; sorting makes the starting sequence of candidates
  // repeatable.
  std::sort(mesh.stack.begin(), mesh.stack.end());

  // Forces an end even if flips were to undo one another. Every pop counts, flip or not: 10
  // triangles allow 704. Stopping here still leaves whole triangles, since no flip is cut short.
  const std::uint64_t limit = 64 * (static_cast<std::uint64_t>(triangles.size()) + 1);
  std::size_t flips = 0;
  for (std::uint64_t examined = 0; examined < limit && !mesh.stack.empty(); ++examined) {
    const EdgeKey e = mesh.stack.back();
    mesh.stack.pop_back();
    const auto it = mesh.edges.find(e);
    if (it == mesh.edges.end() || it->second.size() != 2) continue;
    // Copied out, because add_new_edges inserts into the map and may invalidate `it`.
    const std::uint64_t t0 = it->second[0], t1 = it->second[1];
    const auto [a, b] = e;
    auto other = [&](std::uint64_t t) -> std::optional<std::uint64_t> {
      for (std::uint64_t v : triangles[t])
        if (v != a && v != b) return v;
      return std::nullopt;
    };
    const std::optional<std::uint64_t> c = other(t0), d = other(t1);
    // A missing third vertex means a triangle with a repeated corner; equal ones mean two
    // triangles on the same three vertices. Neither forms a quadrilateral.
    if (!c || !d || *c == *d) continue;
    if (!mesh.should_flip(a, b, *c, *d)) continue;

    const FaceTriangle old0 = triangles[t0], old1 = triangles[t1];
    // The way t0 runs along the edge fixes the winding of the new pair. With a = 1 and b = 2, old
    // triangles {1, 2, 5} and {2, 1, 8} become {5, 1, 8} and {8, 2, 5}, which still run the outer
    // edges 2-5, 5-1, 1-8, 8-2.
    bool a_then_b = false;
    for (int k = 0; k < 3; ++k) a_then_b = a_then_b || (old0[k] == a && old0[(k + 1) % 3] == b);
    if (a_then_b) {
      triangles[t0] = {*c, a, *d};
      triangles[t1] = {*d, b, *c};
    } else {
      triangles[t0] = {*c, *d, a};
      triangles[t1] = {*d, *c, b};
    }
    // Old entries go before new ones are listed: each triangle keeps one of its outer edges, and
    // removing later would delete the fresh entry too.
    for (int k = 0; k < 3; ++k) {
      mesh.remove_from(edge_key(old0[k], old0[(k + 1) % 3]), t0);
      mesh.remove_from(edge_key(old1[k], old1[(k + 1) % 3]), t1);
    }
    mesh.edges.erase(e);
    const EdgeKey diagonal = edge_key(*c, *d);
    mesh.add_new_edges(t0, diagonal);
    mesh.add_new_edges(t1, diagonal);
    ++flips;
  }
  return flips;
}

}  // namespace tessark::refine

namespace tessark::surface {

namespace {

// The side a plane or projected chart's triangles face: a plane's normal turned toward
// the face's area vector; a projected chart's own direction, which its builder turned
// to the face's side (an atlas piece's direction follows its oriented facets, which the
// area vector of a closed or strongly curved face cannot tell). None for the other
// charts.
std::optional<Vec3> flat_side(const FaceChart& chart, const Vec3& area) {
  const auto* flat = std::get_if<AtlasChart>(&chart);
  if (flat == nullptr) return std::nullopt;
  if (flat->triangles) return flat->direction;
  return vec3::dot(flat->direction, area) < 0 ? vec3::scale(flat->direction, -1.0) : flat->direction;
}

}  // namespace

quellon::Result<LocalFaceMesh, SurfaceError> refine_face(const FaceContext& context, const FaceChart& chart,
                                                         FaceInput input, std::span<const Vec3> extra) {
  const Surface& surface = *context.surface;
  const std::string_view kind = kind_name(surface.kind());
  const auto face = static_cast<std::uint32_t>(context.face);
  const ChartRegion region{!input.loops.empty(), planar::build_loop_bands(input.loops), &chart};
  // Runs before the size and chord steps, so that accepted points count in hmin and in n.
  refine::add_extra_points(input, chart, extra, context.size,
                           [&](const Point2& p) { return planar::inside_chart(region, p); });
  const ChartSizing sizing{context.size, &chart};
  const double hmin = refine::smallest_size(input, sizing);
  const double min_angle = refine::min_angle_degrees(*context.sizing);

  std::vector<Edge2> chords = refine::sorted_chords(input);
  std::vector<SampleRequest> requests = refine::crossing_edge_chords(input, chords, *context.segments);
  if (!requests.empty()) {
    log::record(log::Level::Debug, "surface.refine",
                fmt::format("face {} ({}): {} crossing chords of {} in its chart", context.face, kind,
                            requests.size(), chords.size()));
    return quellon::fail(SurfaceError{SurfaceError::EdgeSamplesNeeded{std::move(requests)}});
  }

  const std::size_t n = input.uv.size();
  PlanarMesh planar = planar::mesh(input.uv, std::move(chords), sizing, region, hmin, min_angle);
  if (planar.triangles.empty()) {
    log::record(log::Level::Debug, "surface.empty",
                fmt::format("face {} ({}): no triangle inside its {} loops of {} points", context.face, kind,
                            input.loops.size(), n));
    return quellon::fail(SurfaceError{SurfaceError::EmptyMesh{face}});
  }
  QUELLON_ASSERT(planar.points.size() >= n, "planar meshing lost input points");

  LocalFaceMesh out;
  out.keys = std::move(input.keys);
  out.points = std::move(input.points3);
  const std::size_t m = out.points.size();
  // The key takes the list length before the push, which is the index the point then gets: with 3
  // own points already there, planar point n becomes (1, 3) and n + 1 becomes (1, 4).
  for (std::size_t k = n; k < planar.points.size(); ++k) {
    out.keys.push_back({1, static_cast<std::uint32_t>(out.points.size())});
    out.points.push_back(refine::lift(chart, planar.points[k]));
  }
  const std::optional<Vec3> flat = flat_side(chart, context.area);
  const bool plane = flat && !std::get<AtlasChart>(chart).triangles;
  // Rounding in the affine map can move lifted points off an axis-parallel plane. Starting at m
  // leaves the input's own points and the accepted extras as given.
  if (plane) refine::snap_to_plane_axes(out.keys, context.samples, out.points, m);

  const std::vector<Vec3> positions = refine::vertex_positions(out.keys, context.samples, out.points);
  out.triangles.reserve(planar.triangles.size());
  for (const auto& t : planar.triangles) out.triangles.push_back({t[0], t[1], t[2]});
  refine::orient_triangles(out.triangles, planar.points, positions, [&](const Vec3& centroid) {
    if (flat) return *flat;
    return vec3::scale(surface.closest_point(centroid).normal, context.orientation);
  });

  // A curved face is tested in its chart, where the points do share a plane and the sphere test
  // amounts to a circle test.
  if (plane) {
    refine::flip_to_delaunay(out.triangles, positions, context.area, input.segments);
  } else {
    std::vector<Vec3> lifted;
    lifted.reserve(planar.points.size());
    for (const Point2& p : planar.points) lifted.push_back({p[0], p[1], 0.0});
    refine::flip_to_delaunay(out.triangles, lifted, {0, 0, 1}, input.segments);
  }
  return out;
}

}  // namespace tessark::surface
