// Closed meshes against CGAL's Polygon Mesh Processing: candidate pairs and cuts of two
// intersecting spheres (brute-force boxes, surface intersection), point classification
// (Side_of_triangle_mesh and the generalized winding number) and the self-intersection
// check (self_intersections) on planted defects.
#include <gtest/gtest.h>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/intersection.h>
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Side_of_triangle_mesh.h>
#include <CGAL/Surface_mesh.h>

#include <array>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "geometry-kernel/csg/arrange.hpp"
#include "geometry-kernel/csg/classify.hpp"
#include "geometry-kernel/csg/selfcheck.hpp"
#include "geometry-kernel/tests/exact_oracle.hpp"

// A namespace of its own: CI compiles the CGAL oracle files as one translation unit.
namespace cgal_mesh_oracle_test {
namespace {

using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using Mesh = CGAL::Surface_mesh<K::Point_3>;
using tessark::Tri;
using tessark::Vec3;

struct IndexedMesh {
  std::vector<Vec3> points;
  std::vector<std::array<int, 3>> faces;
};

// A closed latitude-longitude sphere, outward-facing triangles.
IndexedMesh sphere(Vec3 centre, double r, int rings, int sectors) {
  IndexedMesh m;
  const double pi = 3.141592653589793;
  m.points.push_back({centre[0], centre[1], centre[2] + r});
  for (int i = 1; i < rings; ++i) {
    double theta = pi * i / rings;
    for (int j = 0; j < sectors; ++j) {
      double phi = 2 * pi * j / sectors;
      m.points.push_back({centre[0] + r * std::sin(theta) * std::cos(phi), centre[1] + r * std::sin(theta) * std::sin(phi),
                          centre[2] + r * std::cos(theta)});
    }
  }
  int south = static_cast<int>(m.points.size());
  m.points.push_back({centre[0], centre[1], centre[2] - r});
  auto ring = [&](int i, int j) { return 1 + (i - 1) * sectors + (j % sectors); };
  for (int j = 0; j < sectors; ++j) m.faces.push_back({0, ring(1, j), ring(1, j + 1)});
  for (int i = 1; i + 1 < rings; ++i)
    for (int j = 0; j < sectors; ++j) {
      m.faces.push_back({ring(i, j), ring(i + 1, j), ring(i + 1, j + 1)});
      m.faces.push_back({ring(i, j), ring(i + 1, j + 1), ring(i, j + 1)});
    }
  for (int j = 0; j < sectors; ++j) m.faces.push_back({south, ring(rings - 1, j + 1), ring(rings - 1, j)});
  return m;
}

Mesh to_cgal(const IndexedMesh& m) {
  Mesh out;
  std::vector<Mesh::Vertex_index> v;
  for (const Vec3& p : m.points) v.push_back(out.add_vertex(K::Point_3(p[0], p[1], p[2])));
  for (const auto& f : m.faces) out.add_face(v[f[0]], v[f[1]], v[f[2]]);
  return out;
}

double length(const Vec3& a, const Vec3& b) {
  double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace

TEST(CgalMeshOracle, PairsAndCutLengthOfTwoSpheres) {
  IndexedMesh ma = sphere({0, 0, 0}, 1.0, 24, 36), mb = sphere({0.7316, 0.2113, 0.1279}, 0.8537, 20, 30);
  std::vector<Tri> tris;
  for (const IndexedMesh* m : {&ma, &mb})
    for (const auto& f : m->faces) tris.push_back({{m->points[f[0]], m->points[f[1]], m->points[f[2]]}});
  std::size_t na = ma.faces.size();

  // The tree's pairs are exactly the pairs whose boxes overlap.
  std::vector<tessark::arrange::Pair> pairs = tessark::arrange::candidate_pairs(tris);
  std::set<tessark::arrange::Pair> got(pairs.begin(), pairs.end());
  ASSERT_EQ(got.size(), pairs.size());
  std::set<tessark::arrange::Pair> brute;
  std::vector<tessark::arrange::Box> boxes;
  for (const Tri& t : tris) boxes.push_back(tessark::arrange::triangle_box(t.v));
  for (std::size_t i = 0; i < boxes.size(); ++i)
    for (std::size_t j = i + 1; j < boxes.size(); ++j)
      if (boxes[i].overlaps(boxes[j])) brute.insert({i, j});
  EXPECT_EQ(got, brute);

  // The cut segments between the spheres add up to CGAL's intersection polylines.
  double ours = 0;
  int segments = 0;
  for (auto [i, j] : pairs) {
    if (tessark::arrange::classify_pair(tris[i], tris[j])) continue;
    tessark::TriTriHit hit = tessark::tri_tri::intersect_tri_tri(tris[i], tris[j]);
    ASSERT_NE(hit.kind, tessark::TriTriHit::Kind::Coplanar);
    if (hit.kind != tessark::TriTriHit::Kind::Segment) continue;
    ASSERT_TRUE(i < na && j >= na) << "a surface cuts itself";
    ours += length(*hit.p.to_f64(), *hit.q.to_f64());
    ++segments;
  }
  Mesh a = to_cgal(ma), b = to_cgal(mb);
  std::vector<std::vector<K::Point_3>> polylines;
  CGAL::Polygon_mesh_processing::surface_intersection(a, b, std::back_inserter(polylines));
  double theirs = 0;
  std::size_t pieces = 0;
  for (const auto& line : polylines)
    for (std::size_t k = 1; k < line.size(); ++k, ++pieces)
      theirs += length({line[k - 1].x(), line[k - 1].y(), line[k - 1].z()}, {line[k].x(), line[k].y(), line[k].z()});
  EXPECT_GT(segments, 100);
  EXPECT_EQ(static_cast<std::size_t>(segments), pieces);
  EXPECT_NEAR(ours, theirs, 1e-12 * theirs);

  // The stage entry records each of those segments on both of its triangles.
  auto cuts = tessark::arrange::find_cuts(tris);
  ASSERT_TRUE(cuts.ok());
  std::size_t recorded = 0;
  for (const auto& c : *cuts) recorded += c.segments.size();
  EXPECT_EQ(recorded, 2 * static_cast<std::size_t>(segments));
}

namespace {

// A closed torus around the z axis, outward triangles.
IndexedMesh torus(double big, double small, int nu, int nv) {
  IndexedMesh m;
  const double pi = 3.141592653589793;
  for (int i = 0; i < nu; ++i)
    for (int j = 0; j < nv; ++j) {
      double u = 2 * pi * i / nu, v = 2 * pi * j / nv, rr = big + small * std::cos(v);
      m.points.push_back({rr * std::cos(u), rr * std::sin(u), small * std::sin(v)});
    }
  auto at = [&](int i, int j) { return (i % nu) * nv + (j % nv); };
  for (int i = 0; i < nu; ++i)
    for (int j = 0; j < nv; ++j) {
      m.faces.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
      m.faces.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
    }
  return m;
}

// The surface of [0, 1]^3 with an n x n grid on every face (exact dyadic coordinates for
// n a power of two), outward triangles; shared grid points are shared vertices.
IndexedMesh grid_cube(int n) {
  IndexedMesh m;
  std::map<std::array<int, 3>, int> index;
  auto vertex = [&](std::array<int, 3> g) {
    auto [it, added] = index.try_emplace(g, static_cast<int>(m.points.size()));
    if (added) m.points.push_back({double(g[0]) / n, double(g[1]) / n, double(g[2]) / n});
    return it->second;
  };
  for (int axis = 0; axis < 3; ++axis)
    for (int side = 0; side < 2; ++side) {
      int u = (axis + 1) % 3, v = (axis + 2) % 3;
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
          auto at = [&](int a, int b) {
            std::array<int, 3> g{};
            g[axis] = side * n;
            g[u] = a;
            g[v] = b;
            return vertex(g);
          };
          int p00 = at(i, j), p10 = at(i + 1, j), p11 = at(i + 1, j + 1), p01 = at(i, j + 1);
          // (u, v) turns counter-clockwise seen from +axis: keep it on the far side.
          if (side == 1) {
            m.faces.push_back({p00, p10, p11});
            m.faces.push_back({p00, p11, p01});
          } else {
            m.faces.push_back({p00, p11, p10});
            m.faces.push_back({p00, p01, p11});
          }
        }
    }
  return m;
}

std::vector<Tri> triangles_of(const IndexedMesh& m) {
  std::vector<Tri> out;
  for (const auto& f : m.faces) out.push_back({{m.points[f[0]], m.points[f[1]], m.points[f[2]]}});
  return out;
}

// The winding number of a closed mesh at a rational point, exactly: the signed count of
// the mesh's triangles that a ray from p crosses (exits +1, entries -1), in GMP
// rationals; a ray through an edge, a vertex or along a plane is replaced by the next
// direction. A point on a triangle is reported as such. Doubles only narrow the
// triangles: a box test with a wide margin.
enum class Truth { Surface, Inside, Outside };
using QVec = std::array<mpq_class, 3>;

QVec rational_point(const tessark::ExactPoint& x) {
  tessark::Homogeneous h = x.homogeneous();
  mpq_class w = tessark::testing::q(h[3]);
  return {tessark::testing::q(h[0]) / w, tessark::testing::q(h[1]) / w, tessark::testing::q(h[2]) / w};
}

QVec sub(const QVec& a, const QVec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
QVec cross(const QVec& a, const QVec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
mpq_class dot(const QVec& a, const QVec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Truth rational_winding(const IndexedMesh& m, const QVec& p, const Vec3& near) {
  std::vector<std::array<QVec, 3>> tris;
  std::vector<tessark::classify::Box6> boxes;
  for (const auto& f : m.faces) {
    std::array<QVec, 3> t;
    tessark::classify::Box6 b{1e300, 1e300, 1e300, -1e300, -1e300, -1e300};
    for (int k = 0; k < 3; ++k) {
      const Vec3& v = m.points[f[k]];
      t[k] = {tessark::testing::q(v[0]), tessark::testing::q(v[1]), tessark::testing::q(v[2])};
      for (int a = 0; a < 3; ++a) {
        b[a] = std::min(b[a], v[a] - 1e-7);
        b[3 + a] = std::max(b[3 + a], v[a] + 1e-7);
      }
    }
    tris.push_back(t);
    boxes.push_back(b);
  }
  // On the surface: in a triangle's plane and inside or on its boundary.
  for (std::size_t i = 0; i < tris.size(); ++i) {
    const auto& [a, b, c] = tris[i];
    const auto& box = boxes[i];
    if (near[0] < box[0] || near[0] > box[3] || near[1] < box[1] || near[1] > box[4] || near[2] < box[2] ||
        near[2] > box[5])
      continue;
    QVec n = cross(sub(b, a), sub(c, a));
    if (sgn(dot(n, sub(p, a))) != 0) continue;
    if (sgn(dot(n, cross(sub(b, a), sub(p, a)))) >= 0 && sgn(dot(n, cross(sub(c, b), sub(p, b)))) >= 0 &&
        sgn(dot(n, cross(sub(a, c), sub(p, c)))) >= 0)
      return Truth::Surface;
  }
  for (int attempt = 0; attempt < 64; ++attempt) {
    const QVec d{mpq_class(1), mpq_class(2 * attempt + 1, 97), mpq_class(3 * attempt + 2, 89)};
    const double dd[3] = {1.0, d[1].get_d(), d[2].get_d()};
    int sum = 0;
    bool generic = true;
    for (std::size_t i = 0; i < tris.size() && generic; ++i) {
      // The ray's parameter range inside the (widened) box, in doubles.
      const auto& box = boxes[i];
      double t0 = -1e-6, t1 = 1e300;
      for (int k = 0; k < 3; ++k) {
        double lo = (box[k] - near[k]) / dd[k], hi = (box[3 + k] - near[k]) / dd[k];
        t0 = std::max(t0, std::min(lo, hi));
        t1 = std::min(t1, std::max(lo, hi));
      }
      if (t0 > t1 + 1e-6) continue;
      const auto& [a, b, c] = tris[i];
      QVec n = cross(sub(b, a), sub(c, a));
      mpq_class den = dot(n, d);
      mpq_class num = dot(n, sub(a, p));
      if (sgn(den) == 0) {
        if (sgn(num) == 0) generic = false;  // the ray runs in the plane
        continue;
      }
      mpq_class t = num / den;
      if (sgn(t) <= 0) continue;  // behind p (p is off every triangle)
      QVec x{p[0] + t * d[0], p[1] + t * d[1], p[2] + t * d[2]};
      int s1 = sgn(dot(n, cross(sub(b, a), sub(x, a)))), s2 = sgn(dot(n, cross(sub(c, b), sub(x, b)))),
          s3 = sgn(dot(n, cross(sub(a, c), sub(x, c))));
      if (s1 < 0 || s2 < 0 || s3 < 0) continue;
      if (s1 == 0 || s2 == 0 || s3 == 0) {
        generic = false;  // through an edge or a vertex
        continue;
      }
      sum += sgn(den);
    }
    if (generic) return sum >= 1 ? Truth::Inside : Truth::Outside;
  }
  ADD_FAILURE() << "no generic oracle ray";
  return Truth::Outside;
}

}  // namespace

// Random points, points a few ulps from the surface and exact points on it (vertices,
// edge points, triangle centroids and parameter points), and implicit points off it
// (line-plane points near the surface, parameter points in a triangle's plane beyond
// its edges), against a sphere, a torus and a grid cube whose exact coordinates put many
// rays through edges and planes: the location always equals the exact rational winding
// number's, and CGAL's Side_of_triangle_mesh's for explicit points; on the surface the
// facing follows the containing triangle.
TEST(CgalMeshOracle, PointClassification) {
  using tessark::ExactPoint;
  using tessark::classify::Location;
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> uni(-0.3, 1.3);
  struct Shape {
    const char* name;
    IndexedMesh mesh;
  };
  const Shape shapes[] = {{"sphere", sphere({0.5, 0.5, 0.5}, 0.45, 16, 20)},
                          {"torus", torus(0.5, 0.2, 24, 12)},
                          {"grid cube", grid_cube(4)}};
  std::size_t inside = 0, outside = 0, on_surface = 0, implicit_off = 0;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const IndexedMesh& m = shape.mesh;
    const std::vector<Tri> tris = triangles_of(m);
    Mesh cgal = to_cgal(m);
    CGAL::Side_of_triangle_mesh<Mesh, K> side(cgal);
    tessark::classify::Box6 box{1e300, 1e300, 1e300, -1e300, -1e300, -1e300};
    for (const Vec3& p : m.points)
      for (int k = 0; k < 3; ++k) {
        box[k] = std::min(box[k], p[k]);
        box[3 + k] = std::max(box[3 + k], p[k]);
      }
    auto grid = tessark::classify::TriangleGrid::build(tris, 1e-6);
    auto locate = [&](const ExactPoint& x, const Tri& query) {
      tessark::PreparedPoint q{x};
      return tessark::classify::classify_point(q, *x.to_f64(), query, tris, grid, box);
    };
    auto truth = [&](const ExactPoint& x) { return rational_winding(m, rational_point(x), *x.to_f64()); };
    auto expect_truth = [&](Location got, Truth want, const ExactPoint& x) {
      const Vec3 p = *x.to_f64();
      switch (want) {
        case Truth::Inside:
          EXPECT_EQ(got, Location::Inside) << p[0] << " " << p[1] << " " << p[2];
          ++inside;
          break;
        case Truth::Outside:
          EXPECT_EQ(got, Location::Outside) << p[0] << " " << p[1] << " " << p[2];
          ++outside;
          break;
        case Truth::Surface:
          EXPECT_TRUE(got == Location::OnSame || got == Location::OnOpposite) << p[0] << " " << p[1] << " " << p[2];
          ++on_surface;
          break;
      }
    };
    // Explicit points: random, near vertices, on vertices and on edge midpoints (exact
    // for the grid cube's dyadic coordinates).
    std::vector<Vec3> probes;
    for (int i = 0; i < 300; ++i) probes.push_back({uni(rng), uni(rng), uni(rng)});
    for (int i = 0; i < 150; ++i) {
      Vec3 v = m.points[rng() % m.points.size()];
      for (double& c : v) c = std::nextafter(c, (rng() % 2) ? 2.0 : -2.0);
      probes.push_back(v);
    }
    for (int i = 0; i < 30; ++i) probes.push_back(m.points[rng() % m.points.size()]);
    if (std::string(shape.name) == "grid cube")
      for (int i = 0; i < 30; ++i) {
        const auto& f = m.faces[rng() % m.faces.size()];
        const Vec3 &a = m.points[f[0]], &b = m.points[f[1]];
        probes.push_back({(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2});
      }
    for (const Vec3& p : probes) {
      const ExactPoint x(p);
      const Location got = locate(x, tris[0]);
      const Truth want = truth(x);
      expect_truth(got, want, x);
      const CGAL::Bounded_side cgal_side = side(K::Point_3(p[0], p[1], p[2]));
      EXPECT_EQ(cgal_side == CGAL::ON_BOUNDARY, want == Truth::Surface);
      if (cgal_side != CGAL::ON_BOUNDARY) {
        EXPECT_EQ(cgal_side == CGAL::ON_BOUNDED_SIDE, want == Truth::Inside);
      }
    }
    // Implicit points strictly inside triangles: on the surface, facing with the
    // triangle and against it reversed.
    for (int i = 0; i < 60; ++i) {
      const Tri& t = tris[rng() % tris.size()];
      ExactPoint x = i % 2 ? ExactPoint::centroid(t.corner(0), t.corner(1), t.corner(2))
                           : ExactPoint::triangle_param(t.v[0], t.v[1], t.v[2], 0.25, 0.375);
      ASSERT_EQ(truth(x), Truth::Surface);
      EXPECT_EQ(locate(x, t), Location::OnSame);
      EXPECT_EQ(locate(x, Tri{{t.v[0], t.v[2], t.v[1]}}), Location::OnOpposite);
      ++on_surface;
    }
    // Implicit points off the surface: where a short segment across a triangle's
    // plane meets the plane of a neighbouring-ish triangle, and points of a triangle's
    // plane a little beyond an edge (inside or outside the set, or on another triangle).
    for (int i = 0; i < 60; ++i) {
      const Tri& t = tris[rng() % tris.size()];
      const Tri& u = tris[rng() % tris.size()];
      ExactPoint x = i % 2 ? ExactPoint::triangle_param(t.v[0], t.v[1], t.v[2], 0.5 + 0.125 * (i % 5), 0.75)
                           : ExactPoint::line_plane(tessark::vec3::add(t.v[0], {0.01, 0.02, 0.03}),
                                                    tessark::vec3::add(t.v[1], {-0.03, 0.01, -0.02}), u.v[0], u.v[1],
                                                    u.v[2]);
      auto f = x.to_f64();
      if (!f || std::fabs((*f)[0]) > 10 || std::fabs((*f)[1]) > 10 || std::fabs((*f)[2]) > 10) continue;
      expect_truth(locate(x, t), truth(x), x);
      ++implicit_off;
    }
  }
  EXPECT_GT(inside, 150u);
  EXPECT_GT(outside, 300u);
  EXPECT_GT(on_surface, 200u);
  EXPECT_GT(implicit_off, 100u);
}

namespace {

// CGAL's self-intersecting face pairs, smaller index first, sorted.
std::vector<tessark::selfcheck::IndexPair> cgal_pairs(const IndexedMesh& m) {
  Mesh mesh = to_cgal(m);
  std::vector<std::pair<Mesh::Face_index, Mesh::Face_index>> found;
  CGAL::Polygon_mesh_processing::self_intersections(mesh, std::back_inserter(found));
  std::vector<tessark::selfcheck::IndexPair> out;
  for (auto [f, g] : found) {
    auto a = static_cast<std::uint32_t>(f.idx()), b = static_cast<std::uint32_t>(g.idx());
    out.emplace_back(std::min(a, b), std::max(a, b));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<tessark::selfcheck::IndexPair> our_pairs(const IndexedMesh& m) {
  std::vector<tessark::selfcheck::TriangleIndices> tris;
  for (const auto& f : m.faces)
    tris.push_back({static_cast<std::uint32_t>(f[0]), static_cast<std::uint32_t>(f[1]), static_cast<std::uint32_t>(f[2])});
  auto r = tessark::selfcheck::improper_pairs(m.points, tris);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::vector<tessark::selfcheck::IndexPair>{};
}

}  // namespace

// Clean meshes have no improper pair; planted folds, duplicate points and coplanar
// touches are found, each pair at a planted defect, the same pairs as CGAL's
// self_intersections.
TEST(CgalMeshOracle, SelfIntersections) {
  for (const IndexedMesh& clean : {sphere({0, 0, 0}, 1.0, 18, 24), torus(1.0, 0.3, 30, 14), grid_cube(8)}) {
    EXPECT_TRUE(our_pairs(clean).empty());
    EXPECT_TRUE(cgal_pairs(clean).empty());
  }
  const int n = 8;
  std::mt19937_64 rng(23);
  auto find_vertex = [](const IndexedMesh& m, Vec3 p) {
    for (std::size_t i = 0; i < m.points.size(); ++i)
      if (m.points[i] == p) return static_cast<int>(i);
    return -1;
  };
  std::size_t planted = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    IndexedMesh m = grid_cube(n);
    const int kind = round % 3;
    std::set<int> changed;
    const double a = (1 + rng() % (n - 2)) / double(n), b = (1 + rng() % (n - 2)) / double(n);
    if (kind == 0) {
      // A fold: an inner vertex of the top face slides across its neighbours, in plane.
      int v = find_vertex(m, {a, b, 1});
      ASSERT_GE(v, 0);
      m.points[v] = {a + 1.5 / n, b + 0.5 / n, 1};
      changed = {v};
    } else if (kind == 1) {
      // A duplicate point: half of an inner vertex's fan on the face x = 0 takes a copy.
      int v = find_vertex(m, {0, a, b});
      ASSERT_GE(v, 0);
      int copy = static_cast<int>(m.points.size());
      m.points.push_back(m.points[v]);
      changed = {v, copy};
      int taken = 0;
      for (auto& f : m.faces)
        for (int& c : f)
          if (c == v && taken < 3) {
            c = copy;
            ++taken;
          }
    } else {
      // A coplanar touch: a loose triangle in the plane y = 0 over a corner of the grid.
      int base = static_cast<int>(m.points.size());
      m.points.push_back({a - 0.25 / n, 0, b - 0.25 / n});
      m.points.push_back({a + 0.5 / n, 0, b});
      m.points.push_back({a, 0, b + 0.5 / n});
      m.faces.push_back({base, base + 1, base + 2});
      changed = {base};
    }
    // The triangles that hold a moved, copied or added point: every pair found has one.
    std::set<std::uint32_t> touched;
    for (std::size_t f = 0; f < m.faces.size(); ++f)
      for (int c : m.faces[f])
        if (changed.count(c)) touched.insert(static_cast<std::uint32_t>(f));
    auto ours = our_pairs(m);
    EXPECT_FALSE(ours.empty());
    for (auto [i, j] : ours) EXPECT_TRUE(touched.count(i) || touched.count(j)) << i << " " << j;
    EXPECT_EQ(ours, cgal_pairs(m));
    planted += ours.size();
  }
  EXPECT_GT(planted, 30u);
}

}  // namespace cgal_mesh_oracle_test
