// Local edits of a face mesh on small planar meshes: splits of boundary and inner
// edges, flips of a quadrilateral's diagonal and the flip pass after a boundary split.
// Every edit is checked against the triangles themselves (vertex lists rebuilt from
// scratch, orientation, area), and a refused edit against a copy of the mesh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "geometry-kernel/tet/surface/face_edit.hpp"

using namespace tessark;
using namespace tessark::surface;

namespace {

// A face mesh whose local vertex i carries point id i at positions[i]; the vertices in
// `own` are face points (their position also in the mesh's own points), the others
// B-rep vertices.
FaceMesh edit_fixture(const std::vector<Vec3>& positions, const std::vector<std::array<std::uint64_t, 3>>& triangles,
                      const std::set<std::uint64_t>& own = {}) {
  FaceMesh m;
  for (std::uint32_t i = 0; i < positions.size(); ++i) {
    if (own.count(i)) {
      m.vertices.push_back({VertexKey::FacePoint{static_cast<std::uint32_t>(m.points.size())}});
      m.points.push_back(positions[i]);
    } else {
      m.vertices.push_back({VertexKey::Vertex{i}});
    }
    m.point_ids.push_back(i);
    m.vertex_of_point[i] = i;
  }
  m.triangles = triangles;
  m.vertex_triangles.resize(positions.size());
  for (std::uint64_t t = 0; t < triangles.size(); ++t)
    for (std::uint64_t c : triangles[t]) m.vertex_triangles[c].push_back(t);
  return m;
}

void expect_same_mesh(const FaceMesh& a, const FaceMesh& b) {
  EXPECT_EQ(a.vertices, b.vertices);
  EXPECT_EQ(a.points, b.points);
  EXPECT_EQ(a.triangles, b.triangles);
  EXPECT_EQ(a.point_ids, b.point_ids);
  EXPECT_EQ(a.vertex_triangles, b.vertex_triangles);
  EXPECT_EQ(a.vertex_of_point, b.vertex_of_point);
  EXPECT_EQ(a.moved, b.moved);
}

// Every vertex's triangle list names exactly the triangles that use it.
void expect_lists_match(const FaceMesh& m) {
  ASSERT_EQ(m.vertex_triangles.size(), m.vertices.size());
  for (std::uint64_t v = 0; v < m.vertices.size(); ++v) {
    std::multiset<std::uint64_t> listed(m.vertex_triangles[v].begin(), m.vertex_triangles[v].end()), users;
    for (std::uint64_t t = 0; t < m.triangles.size(); ++t)
      if (std::find(m.triangles[t].begin(), m.triangles[t].end(), v) != m.triangles[t].end()) users.insert(t);
    EXPECT_EQ(listed, users) << "vertex " << v;
  }
}

// Signed area along +z of every triangle.
std::vector<double> signed_areas(const FaceMesh& m, std::span<const Vec3> points) {
  std::vector<double> out;
  for (const auto& t : m.triangles) {
    const Vec3 p = vertex_position(m, t[0], points), q = vertex_position(m, t[1], points),
               r = vertex_position(m, t[2], points);
    out.push_back(0.5 * vec3::cross(vec3::sub(q, p), vec3::sub(r, p))[2]);
  }
  return out;
}

double total(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

bool joined(const FaceMesh& m, std::uint64_t a, std::uint64_t b) {
  return std::any_of(m.triangles.begin(), m.triangles.end(), [&](const auto& t) {
    return std::find(t.begin(), t.end(), a) != t.end() && std::find(t.begin(), t.end(), b) != t.end();
  });
}

// The angle at p between q and s as the flip pass measures it.
double angle_at(const Vec3& p, const Vec3& q, const Vec3& s) {
  const Vec3 a = vec3::sub(q, p), b = vec3::sub(s, p);
  return std::acos(std::clamp(vec3::dot(a, b) / std::max(std::sqrt(vec3::dot(a, a) * vec3::dot(b, b)), 1e-300), -1.0, 1.0));
}

const std::vector<Vec3> ONE_TRIANGLE = {{0, 0, 0}, {2, 0, 0}, {1, 1, 0}};
const VertexKey SAMPLE_KEY{VertexKey::EdgeSample{7, 0.5}};

}  // namespace

TEST(FaceEdit, EdgeTrianglesNeedBothPointIds) {
  const FaceMesh m = edit_fixture(ONE_TRIANGLE, {{0, 1, 2}});
  EXPECT_FALSE(edge_triangles(m, 0, 9));
  EXPECT_FALSE(edge_triangles(m, 9, 0));
  const auto e = edge_triangles(m, 1, 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->va, 1u);
  EXPECT_EQ(e->vb, 0u);
  EXPECT_EQ(e->triangles, (std::vector<std::uint64_t>{0}));
}

TEST(FaceEdit, SplitsOfABoundarySegment) {
  struct Case {
    const char* what;
    std::uint32_t a, b;
    Vec3 m;
    std::uint64_t expected;
    bool split;
  };
  const Case cases[] = {
      {"at the middle", 0, 1, {1, 0, 0}, 1, true},
      {"named backwards", 1, 0, {1, 0, 0}, 1, true},
      {"off the edge, still inside both halves", 0, 1, {0.5, -0.25, 0}, 1, true},
      {"two triangles expected on a boundary segment", 0, 1, {1, 0, 0}, 2, false},
      {"beyond the edge's end", 0, 1, {3, 0, 0}, 1, false},
      {"beyond the far corner", 0, 1, {1, 2, 0}, 1, false},
      {"at an end", 0, 1, {0, 0, 0}, 1, false},
      {"an edge the mesh lacks", 0, 5, {1, 0, 0}, 1, false},
  };
  for (const Case& c : cases) {
    FaceMesh m = edit_fixture(ONE_TRIANGLE, {{0, 1, 2}});
    const FaceMesh before = m;
    const double area = total(signed_areas(m, ONE_TRIANGLE));
    ASSERT_EQ(split_edge(m, c.a, c.b, c.m, ONE_TRIANGLE, SAMPLE_KEY, c.expected), c.split) << c.what;
    if (!c.split) {
      expect_same_mesh(m, before);
      continue;
    }
    // (e0, v, r) in place of the triangle, (v, e1, r) appended; e0 → e1 along the triangle.
    EXPECT_EQ(m.triangles, (std::vector<std::array<std::uint64_t, 3>>{{0, 3, 2}, {3, 1, 2}})) << c.what;
    for (double s : signed_areas(m, ONE_TRIANGLE)) EXPECT_GT(s, 0) << c.what;
    if (c.m[1] == 0) {
      EXPECT_DOUBLE_EQ(total(signed_areas(m, ONE_TRIANGLE)), area) << c.what;
    }
    expect_lists_match(m);
    // An edge sample gets no own point: its position waits in `moved`, unnumbered.
    EXPECT_EQ(m.vertices.back(), SAMPLE_KEY);
    EXPECT_TRUE(m.points.empty());
    EXPECT_EQ(m.point_ids.back(), 4294967295u);
    EXPECT_EQ(m.moved.at(3), c.m);
    EXPECT_EQ(m.vertex_of_point, before.vertex_of_point);
    EXPECT_EQ(vertex_position(m, 3, ONE_TRIANGLE), c.m);
  }
}

TEST(FaceEdit, SplitOfAnInnerEdgeAtAFacePoint) {
  const std::vector<Vec3> square = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  FaceMesh m = edit_fixture(square, {{0, 2, 3}, {2, 0, 1}}, {3});
  const FaceMesh before = m;
  const VertexKey next_own{VertexKey::FacePoint{1}};
  EXPECT_FALSE(split_edge(m, 0, 2, {0.5, 0.5, 0}, square, next_own, 1));
  expect_same_mesh(m, before);
  ASSERT_TRUE(split_edge(m, 2, 0, {0.5, 0.5, 0}, square, next_own, 2));
  ASSERT_EQ(m.triangles.size(), 4u);
  for (const auto& t : m.triangles) EXPECT_NE(std::find(t.begin(), t.end(), 4), t.end());
  const std::vector<double> areas = signed_areas(m, square);
  for (double s : areas) EXPECT_NEAR(s, 0.25, 1e-15);
  expect_lists_match(m);
  EXPECT_EQ(m.points, (std::vector<Vec3>{{0, 1, 0}, {0.5, 0.5, 0}}));
  EXPECT_TRUE(m.moved.empty());
  EXPECT_EQ(m.point_ids.back(), kUnnumbered);
}

TEST(FaceEdit, FlipOfAQuadrilateralDiagonal) {
  const std::vector<Vec3> square = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  using Tris = std::vector<std::array<std::uint64_t, 3>>;
  {  // The first triangle runs from va to vb.
    FaceMesh m = edit_fixture(square, {{0, 2, 3}, {2, 0, 1}});
    const auto cd = flip_edge(m, 0, 2, square);
    ASSERT_TRUE(cd);
    EXPECT_EQ(*cd, (std::pair<std::uint64_t, std::uint64_t>{3, 1}));
    EXPECT_EQ(m.triangles, (Tris{{3, 0, 1}, {1, 2, 3}}));
    for (double s : signed_areas(m, square)) EXPECT_NEAR(s, 0.5, 1e-15);
    expect_lists_match(m);
  }
  {  // It runs from vb to va.
    FaceMesh m = edit_fixture(square, {{0, 2, 3}, {2, 0, 1}});
    ASSERT_TRUE(flip_edge(m, 2, 0, square));
    EXPECT_EQ(m.triangles, (Tris{{3, 1, 2}, {1, 3, 0}}));
    for (double s : signed_areas(m, square)) EXPECT_NEAR(s, 0.5, 1e-15);
    expect_lists_match(m);
  }
  struct Refusal {
    const char* what;
    std::vector<Vec3> points;
    Tris triangles;
  };
  const std::vector<Vec3> with_fifth = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 2, 1}};
  const Refusal refusals[] = {
      {"far corners already joined", with_fifth, {{0, 2, 3}, {2, 0, 1}, {3, 1, 4}}},
      {"far corners coincide", square, {{0, 2, 3}, {2, 0, 3}}},
      {"a new triangle would face backwards", {{0, 0, 0}, {-0.5, -1, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 2, 3}, {2, 0, 1}}},
      {"one triangle on the edge", square, {{0, 2, 3}}},
      {"three triangles on the edge", with_fifth, {{0, 2, 3}, {2, 0, 1}, {0, 2, 4}}},
  };
  for (const Refusal& r : refusals) {
    FaceMesh m = edit_fixture(r.points, r.triangles);
    const FaceMesh before = m;
    EXPECT_FALSE(flip_edge(m, 0, 2, r.points)) << r.what;
    expect_same_mesh(m, before);
  }
}

// A boundary segment a–b under the triangle (a, b, p), p a face point, with (p, b, w)
// beyond b–p; split at the origin, the angle facing b–p at the new vertex is 90°, and w
// on the diagonal x = y decides whether b–p flips to v–w.
TEST(FaceEdit, BoundarySplitFlipsPastPiPlusTolerance) {
  const Vec3 a{-1, 0, 0}, b{1, 0, 0}, p{0, 1, 0}, origin{0, 0, 0};
  const auto flips = [&](double t, bool p_own) {
    const std::vector<Vec3> points = {a, b, p, {0.5 + t, 0.5 + t, 0}};
    FaceMesh m = edit_fixture(points, {{0, 1, 2}, {2, 1, 3}}, p_own ? std::set<std::uint64_t>{2} : std::set<std::uint64_t>{});
    EXPECT_TRUE(patch_boundary_split(m, 0, 1, origin, points, SAMPLE_KEY));
    expect_lists_match(m);
    for (double s : signed_areas(m, points)) EXPECT_GT(s, 0);
    return joined(m, 4, 3);
  };
  EXPECT_TRUE(flips(0.1, true));
  EXPECT_FALSE(flips(0.1, false)) << "b and p both B-rep vertices";
  EXPECT_FALSE(flips(0.9, true)) << "w outside the circle through v, b, p";

  // The w whose angle sum is exactly π + 1e-9 and the nearest one past it: bisect on
  // the distance along the diagonal, then step by single units in the last place.
  const double threshold = 3.141592654589793;
  const auto sum = [&](double t) {
    const Vec3 w{0.5 + t, 0.5 + t, 0};
    return angle_at(origin, b, p) + angle_at(w, b, p);
  };
  double lo = 0.25, hi = 0.75;  // inside and outside the circle: sum(lo) > threshold >= sum(hi)
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    (sum(mid) > threshold ? lo : hi) = mid;
  }
  double exact = -1, t = hi;
  for (int k = 0; k < 16; ++k) t = std::nextafter(t, 1.0);
  for (int k = 0; k < 4096 && exact < 0; ++k, t = std::nextafter(t, 0.0))
    if (sum(t) == threshold) exact = t;
  ASSERT_GT(exact, 0) << "no position gives the exact sum";
  double past = exact;
  while (!(sum(past) > threshold)) past = std::nextafter(past, 0.0);
  EXPECT_FALSE(flips(exact, true));
  EXPECT_TRUE(flips(past, true));
}
