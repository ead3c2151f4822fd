// Candidate pairs and cuts of two intersecting closed meshes against a brute-force box
// test and CGAL's Polygon Mesh Processing surface intersection.
#include <gtest/gtest.h>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/intersection.h>
#include <CGAL/Surface_mesh.h>

#include <array>
#include <cmath>
#include <set>
#include <vector>

#include "geometry-kernel/csg/arrange.hpp"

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
