// CGAL's exact predicates and kernels as independent truth for the exact layer. All
// CGAL use of the tests sits in this file, which keeps its compile time in one place.
#include <gtest/gtest.h>

#include <CGAL/Constrained_Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/intersections.h>

#include <array>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "geometry-kernel/csg/tri_tri.hpp"
#include "geometry-kernel/csg/triangulate.hpp"
#include "geometry-kernel/exact/adaptive.hpp"
#include "geometry-kernel/geom/cdt2.hpp"
#include "geometry-kernel/geom/tube.hpp"
#include "geometry-kernel/tests/exact_oracle.hpp"

// A namespace of its own: CI compiles the CGAL oracle files as one translation unit.
namespace cgal_oracle_test {
namespace {

using Epick = CGAL::Exact_predicates_inexact_constructions_kernel;
using Epeck = CGAL::Exact_predicates_exact_constructions_kernel;
using P = std::array<double, 3>;

int sgn(double v) { return (v > 0) - (v < 0); }
int sgn(CGAL::Sign s) { return static_cast<int>(s); }

struct Gen {
  std::mt19937_64 rng{77};
  double uni(double lo = -1, double hi = 1) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
  double wiggle(double x) {
    int steps = static_cast<int>(rng() % 5) - 2;
    for (; steps > 0; --steps) x = std::nextafter(x, 2.0);
    for (; steps < 0; ++steps) x = std::nextafter(x, -2.0);
    return x;
  }
  P point() { return {uni(), uni(), uni()}; }
};

Epick::Point_2 p2(const P& p) { return {p[0], p[1]}; }
Epick::Point_3 p3(const P& p) { return {p[0], p[1], p[2]}; }

}  // namespace

// CGAL orients 3-D with the opposite sign convention (positive when d lies on the side
// from which a, b, c turn counter-clockwise), and its oriented-sphere test follows it.
TEST(CgalOracle, AdaptivePredicates) {
  Gen g;
  int degenerate_zero = 0;
  for (int i = 0; i < 20000; ++i) {
    bool near = i % 2 == 1;
    // orient2d: random, or the grid of points a few ulps apart against (12,12)-(24,24).
    P a = g.point(), b = g.point(), c = g.point();
    if (near) a = {0.5 + (i % 97) * 0x1p-53, 0.5 + (i % 89) * 0x1p-53, 0}, b = {12, 12, 0}, c = {24, 24, 0};
    int want2 = sgn(CGAL::orientation(p2(a), p2(b), p2(c)));
    ASSERT_EQ(sgn(tessark::adaptive::orient2d(a.data(), b.data(), c.data())), want2) << i;
    degenerate_zero += near && want2 == 0;

    // orient3d: random, or a fourth point a few ulps off the plane of three.
    P d = g.point();
    if (near) {
      double u = g.uni(0, 1), w = g.uni(0, 1);
      for (int k = 0; k < 3; ++k) d[k] = g.wiggle(a[k] + u * (b[k] - a[k]) + w * (c[k] - a[k]));
    }
    ASSERT_EQ(sgn(tessark::adaptive::orient3d(a.data(), b.data(), c.data(), d.data())),
              -sgn(CGAL::orientation(p3(a), p3(b), p3(c), p3(d))))
        << i;

    // incircle: random, or four points on a circle with the last a few ulps off.
    P q[5];
    for (P& v : q) v = g.point();
    if (near) {
      for (int k = 0; k < 4; ++k) {
        double t = g.uni(0, 6.283185307179586);
        q[k] = {std::cos(t), std::sin(t), 0};
      }
      q[3][0] = g.wiggle(q[3][0]);
    }
    ASSERT_EQ(sgn(tessark::adaptive::incircle(q[0].data(), q[1].data(), q[2].data(), q[3].data())),
              sgn(CGAL::side_of_oriented_circle(p2(q[0]), p2(q[1]), p2(q[2]), p2(q[3]))))
        << i;

    // insphere: random, or five points on a sphere with the last a few ulps off.
    if (near) {
      for (int k = 0; k < 5; ++k) {
        double t = g.uni(0, 6.283185307179586), z = g.uni(-1, 1), r = std::sqrt(1 - z * z);
        q[k] = {r * std::cos(t), r * std::sin(t), z};
      }
      q[4][1] = g.wiggle(q[4][1]);
    }
    ASSERT_EQ(sgn(tessark::adaptive::insphere(q[0].data(), q[1].data(), q[2].data(), q[3].data(), q[4].data())),
              -sgn(CGAL::side_of_oriented_sphere(p3(q[0]), p3(q[1]), p3(q[2]), p3(q[3]), p3(q[4]))))
        << i;
  }
  EXPECT_GT(degenerate_zero, 0);
}

namespace {

// A rational from CGAL's exact number type, through its text form "num/den".
template <class NT>
mpq_class rational(const NT& x) {
  std::ostringstream os;
  os << CGAL::exact(x);
  mpq_class r(os.str());
  r.canonicalize();
  return r;
}

using QPoint = std::array<mpq_class, 3>;

QPoint cartesian(const tessark::ExactPoint& p) {
  tessark::Homogeneous h = p.homogeneous();
  mpq_class w = tessark::testing::q(h[3]);
  return {tessark::testing::q(h[0]) / w, tessark::testing::q(h[1]) / w, tessark::testing::q(h[2]) / w};
}
QPoint cartesian(const Epeck::Point_3& p) { return {rational(p.x()), rational(p.y()), rational(p.z())}; }

Epeck::Point_3 e3(const P& p) { return {p[0], p[1], p[2]}; }

// Random pairs and pairs built to be degenerate: shared edges and vertices, T-junctions,
// coplanar overlaps (in the plane z = x, exact in doubles) and vertices on planes.
std::pair<tessark::Tri, tessark::Tri> triangle_pair(Gen& g, int kind) {
  auto on_plane = [&] {
    double x = g.uni();
    return P{x, g.uni(), x};
  };
  tessark::Tri a{{g.point(), g.point(), g.point()}}, b{{g.point(), g.point(), g.point()}};
  switch (kind) {
    case 1:  // shared edge
      b.v[0] = a.v[1], b.v[1] = a.v[0];
      break;
    case 2:  // shared vertex
      b.v[0] = a.v[2];
      break;
    case 3:  // T-junction: a vertex of b on an edge of a, exactly (edge along x)
      a.v[1] = {a.v[0][0] + 2, a.v[0][1], a.v[0][2]};
      b.v[0] = {a.v[0][0] + 1, a.v[0][1], a.v[0][2]};
      break;
    case 4:  // coplanar, overlapping or touching
      a = {{on_plane(), on_plane(), on_plane()}};
      b = {{on_plane(), on_plane(), a.v[g.rng() % 3]}};
      break;
    case 5:  // b's vertices on a's plane or just off it
      a = {{on_plane(), on_plane(), on_plane()}};
      b.v[0] = on_plane();
      b.v[1] = on_plane();
      b.v[1][2] = g.wiggle(b.v[1][2]);
      break;
    default:
      break;
  }
  if (g.rng() & 1) std::swap(a, b);
  return {a, b};
}

}  // namespace

// The exact triangle-triangle intersection against CGAL's exact Triangle_3 intersection.
TEST(CgalOracle, TriangleTriangleIntersection) {
  Gen g;
  using Kind = tessark::TriTriHit::Kind;
  int seen[4] = {0, 0, 0, 0};
  for (int i = 0; i < 6000; ++i) {
    auto [a, b] = triangle_pair(g, i % 6);
    if (a.is_degenerate() || b.is_degenerate()) continue;
    tessark::TriTriHit hit = tessark::tri_tri::intersect_tri_tri(a, b);
    ++seen[static_cast<int>(hit.kind)];
    Epeck::Triangle_3 ta(e3(a.v[0]), e3(a.v[1]), e3(a.v[2])), tb(e3(b.v[0]), e3(b.v[1]), e3(b.v[2]));
    bool coplanar = CGAL::coplanar(ta[0], ta[1], ta[2], tb[0]) && CGAL::coplanar(ta[0], ta[1], ta[2], tb[1]) &&
                    CGAL::coplanar(ta[0], ta[1], ta[2], tb[2]);
    ASSERT_EQ(hit.kind == Kind::Coplanar, coplanar) << i;
    if (coplanar) continue;
    auto result = CGAL::intersection(ta, tb);
    if (hit.kind == Kind::None) {
      ASSERT_FALSE(result) << i;
      continue;
    }
    ASSERT_TRUE(result) << i;
    if (hit.kind == Kind::Point) {
      const Epeck::Point_3* p = boost::get<Epeck::Point_3>(&*result);
      ASSERT_NE(p, nullptr) << i;
      ASSERT_EQ(cartesian(hit.p), cartesian(*p)) << i;
    } else {
      const Epeck::Segment_3* s = boost::get<Epeck::Segment_3>(&*result);
      ASSERT_NE(s, nullptr) << i;
      QPoint p = cartesian(hit.p), q = cartesian(hit.q), s0 = cartesian(s->source()), s1 = cartesian(s->target());
      ASSERT_TRUE((p == s0 && q == s1) || (p == s1 && q == s0)) << i;
    }
  }
  for (int k = 0; k < 4; ++k) EXPECT_GT(seen[k], 50) << "hit kind " << k;
}

namespace {

using Cdt2 = CGAL::Constrained_Delaunay_triangulation_2<Epeck, CGAL::Default, CGAL::Exact_intersections_tag>;

// An edge as the texts of its two rational end points, smaller first.
using EdgeKey = std::pair<std::string, std::string>;

std::string key(const mpq_class& x, const mpq_class& y) { return x.get_str() + "," + y.get_str(); }

EdgeKey edge_key(std::string a, std::string b) { return a < b ? EdgeKey{a, b} : EdgeKey{b, a}; }

}  // namespace

// In the plane z = 0 our re-triangulation of a triangle with cut points and crossing cut
// segments is CGAL's constrained Delaunay triangulation with exact intersections: the
// same vertices (crossing points included) and the same edges, barring cocircular
// quadruples (random inputs have none).
TEST(CgalOracle, ConstrainedDelaunayIn2D) {
  using tessark::ExactPoint;
  using tessark::arrange::ExactSegment;
  using tessark::arrange::SegmentSource;
  Gen g;
  const tessark::Tri t{{P{-1.5, -1.25, 0}, P{2.5, -1, 0}, P{0.25, 2.5, 0}}};
  std::size_t crossings = 0, on_constraint = 0;
  for (int round = 0; round < 60; ++round) {
    std::vector<ExactPoint> points;
    std::vector<ExactSegment> segments;
    Cdt2 cdt;
    for (const P& c : t.v) cdt.insert(Epeck::Point_2(c[0], c[1]));
    auto inside = [&] {
      for (;;) {
        P p{g.uni(-1, 1), g.uni(-1, 1), 0};
        if (t.contains_projected(ExactPoint(p), {tessark::Axis::Z, tessark::Sign::Positive})) return p;
      }
    };
    int n_points = static_cast<int>(g.rng() % 12), n_segments = 1 + static_cast<int>(g.rng() % 10);
    for (int i = 0; i < n_points; ++i) {
      P p = inside();
      points.emplace_back(p);
      cdt.insert(Epeck::Point_2(p[0], p[1]));
    }
    P last = inside();
    for (int i = 0; i < n_segments; ++i) {
      // Some segments continue the previous one (shared ends); some carry a point exactly
      // at their dyadic midpoint.
      P a = (round % 3 == 0 && i > 0) ? last : inside(), b = inside();
      if (round % 4 == 1) {
        a = {std::ldexp(std::round(std::ldexp(a[0], 6)), -6), std::ldexp(std::round(std::ldexp(a[1], 6)), -6), 0};
        b = {std::ldexp(std::round(std::ldexp(b[0], 6)), -6), std::ldexp(std::round(std::ldexp(b[1], 6)), -6), 0};
        if (a == b) continue;
        P mid{(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, 0};
        points.emplace_back(mid);
        cdt.insert(Epeck::Point_2(mid[0], mid[1]));
        ++on_constraint;
      }
      last = b;
      segments.push_back({{SegmentSource::Kind::Edge, {}, a, b}, ExactPoint(a), ExactPoint(b)});
      cdt.insert_constraint(Epeck::Point_2(a[0], a[1]), Epeck::Point_2(b[0], b[1]));
    }
    auto ours = tessark::triangulate::triangulate_cut_triangle(t, points, segments);
    ASSERT_TRUE(ours.ok()) << ours.error();
    std::vector<std::string> names;
    for (const ExactPoint& p : ours->points) {
      QPoint c = cartesian(p);
      names.push_back(key(c[0], c[1]));
      crossings += !p.is_explicit();
    }
    std::set<EdgeKey> mine, theirs;
    for (const auto& tri : ours->triangles)
      for (int k = 0; k < 3; ++k) mine.insert(edge_key(names[tri[k]], names[tri[(k + 1) % 3]]));
    for (auto e = cdt.finite_edges_begin(); e != cdt.finite_edges_end(); ++e) {
      auto face = e->first;
      int i = e->second;
      auto pa = face->vertex(Cdt2::cw(i))->point(), pb = face->vertex(Cdt2::ccw(i))->point();
      theirs.insert(edge_key(key(rational(pa.x()), rational(pa.y())), key(rational(pb.x()), rational(pb.y()))));
    }
    EXPECT_EQ(cdt.number_of_vertices(), ours->points.size()) << "round " << round;
    EXPECT_EQ(mine, theirs) << "round " << round;
  }
  EXPECT_GT(crossings, 50u);
  EXPECT_GT(on_constraint, 20u);
}

// Our 2-D constrained Delaunay triangulation is CGAL's on the same points (the three
// enclosing vertices included) and constraints: random points have no cocircular
// quadruples, and the constraints neither cross nor pass through points.
TEST(CgalOracle, Cdt2IsConstrainedDelaunay) {
  using Cdt = CGAL::Constrained_Delaunay_triangulation_2<Epick, CGAL::Default, CGAL::No_constraint_intersection_tag>;
  using tessark::Edge2;
  Gen g;
  for (int round = 0; round < 8; ++round) {
    const std::size_t n = 50 + 400 * static_cast<std::size_t>(round);
    std::vector<tessark::Point2> points(n);
    for (auto& p : points) p = {g.uni(), g.uni() * (round % 2 ? 0.01 : 1)};
    std::vector<Edge2> constraints;
    for (std::size_t tries = 0; constraints.size() < n / 10 && tries < n; ++tries) {
      std::size_t a = g.rng() % n, b = g.rng() % n;
      const double dx = points[a][0] - points[b][0], dy = points[a][1] - points[b][1];
      if (a == b || dx * dx + dy * dy > 0.05) continue;
      bool free = true;
      for (auto [c, d] : constraints)
        free = free && !tessark::cdt2::segments_cross(points, a, b, c, d) && std::set<std::size_t>{a, b, c, d}.size() > 2;
      if (free) constraints.push_back({a, b});
    }
    tessark::cdt2::Triangulation ours = tessark::cdt2::triangulate(points, constraints);
    EXPECT_TRUE(ours.missing.empty());
    Cdt cdt;
    std::vector<Cdt::Vertex_handle> handles;
    std::map<Cdt::Vertex_handle, std::size_t> index;
    for (std::size_t i = 0; i < ours.cdt.points.size(); ++i) {
      handles.push_back(cdt.insert(Epick::Point_2(ours.cdt.points[i][0], ours.cdt.points[i][1])));
      index[handles.back()] = i;
    }
    for (auto [a, b] : constraints) cdt.insert_constraint(handles[a], handles[b]);
    std::set<Edge2> mine, theirs;
    for (std::size_t s = 0; s < ours.cdt.triangles.size(); ++s)
      if (ours.cdt.alive[s])
        for (int k = 0; k < 3; ++k)
          mine.insert(std::minmax(ours.cdt.triangles[s][k], ours.cdt.triangles[s][(k + 1) % 3]));
    for (auto e = cdt.finite_edges_begin(); e != cdt.finite_edges_end(); ++e)
      theirs.insert(std::minmax(index.at(e->first->vertex(Cdt::cw(e->second))),
                                index.at(e->first->vertex(Cdt::ccw(e->second)))));
    EXPECT_EQ(mine, theirs) << "round " << round;
  }
}

// The closest point of a triangle: its squared distance is CGAL's exact one, over the
// seven regions of well-shaped triangles and slivers.
TEST(CgalOracle, ClosestPointOnTriangle) {
  Gen g;
  std::array<int, 7> seen{};  // corners a, b, c; edges ab, bc, ca; inside
  for (int i = 0; i < 20000; ++i) {
    P a = g.point(), b = g.point(), c = g.point();
    if (i % 4 == 1) {
      // A sliver: c just off the segment a-b.
      const double t = g.uni(-0.2, 1.2), off = 1e-7 * g.uni();
      for (int k = 0; k < 3; ++k) c[k] = a[k] + t * (b[k] - a[k]) + off * (k == 2 ? 1 : -1);
    }
    const P n = tessark::vec3::cross(tessark::vec3::sub(b, a), tessark::vec3::sub(c, a));
    const double s = g.uni(-1, 2), t = g.uni(-1, 2), h = g.uni(-1, 1);
    P p;
    for (int k = 0; k < 3; ++k) p[k] = a[k] + s * (b[k] - a[k]) + t * (c[k] - a[k]) + h * n[k];
    const P f = tessark::geom::closest_point_on_triangle(p, a, b, c);
    const double ours = tessark::vec3::dot(tessark::vec3::sub(p, f), tessark::vec3::sub(p, f));
    const double exact = CGAL::to_double(CGAL::squared_distance(e3(p), Epeck::Triangle_3(e3(a), e3(b), e3(c))));
    // The foot is computed in doubles: its error is a few units in the last place of the
    // triangle's and the query's coordinates (slivers included: the formula of the
    // products of dot products was 3.6e-8 off here).
    const double scale = 1 + tessark::vec3::dot(p, p);
    ASSERT_NEAR(ours, exact, 1e-14 * scale) << i;
    if (i % 4 == 1) continue;
    if (f == a) ++seen[0];
    else if (f == b) ++seen[1];
    else if (f == c) ++seen[2];
    else {
      // Barycentric weights of the foot (well-shaped triangles only).
      const P ab = tessark::vec3::sub(b, a), ac = tessark::vec3::sub(c, a), af = tessark::vec3::sub(f, a);
      const double d00 = tessark::vec3::dot(ab, ab), d01 = tessark::vec3::dot(ab, ac), d11 = tessark::vec3::dot(ac, ac);
      const double d20 = tessark::vec3::dot(af, ab), d21 = tessark::vec3::dot(af, ac), den = d00 * d11 - d01 * d01;
      const double v = (d11 * d20 - d01 * d21) / den, w = (d00 * d21 - d01 * d20) / den, u = 1 - v - w;
      const double eps = 1e-9;
      if (w < eps) ++seen[3];
      else if (u < eps) ++seen[4];
      else if (v < eps) ++seen[5];
      else ++seen[6];
    }
  }
  for (int r = 0; r < 7; ++r) EXPECT_GT(seen[r], 100) << "region " << r;
}

}  // namespace cgal_oracle_test
