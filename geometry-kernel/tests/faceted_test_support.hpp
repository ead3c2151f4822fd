#pragma once
// Faceted solids for the tests (and the benchmark) of faceted solids, their boolean and
// the kernel model: boxes with one Plane face per side, closed meshes (spheres) with one
// Facets face, the measures the tests compare (volume, area, directed-edge pairing) and
// the corners welded into an indexed mesh.
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "geometry-kernel/geom/faceted.hpp"

namespace tessark::testing {

// The box [lo, hi]: faces -z, +z, -y, +y, -x, +x (ids 0 to 5), each a Plane with its
// outward unit normal and two triangles turning counter-clockwise seen from outside,
// split along the diagonal from their first corner.
inline FacetedSolid box_solid(const Vec3& lo, const Vec3& hi) {
  auto at = [&](int i) { return Vec3{(i & 1) ? hi[0] : lo[0], (i & 2) ? hi[1] : lo[1], (i & 4) ? hi[2] : lo[2]}; };
  const int quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  const Vec3 normals[6] = {{0, 0, -1}, {0, 0, 1}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}};
  FacetedSolid s;
  for (int f = 0; f < 6; ++f) {
    const auto& q = quads[f];
    const Tri tris[2] = {{{at(q[0]), at(q[1]), at(q[2])}}, {{at(q[0]), at(q[2]), at(q[3])}}};
    s.push_face(PlanarFacet::make({at(q[0]), at(q[1]), at(q[2]), at(q[3])}), tris, static_cast<std::uint32_t>(f));
    s.push_carrier({Carrier::Plane{at(q[0]), normals[f]}});
  }
  return s;
}

// A closed mesh as one Facets face.
inline FacetedSolid mesh_solid(const std::vector<Vec3>& points, const std::vector<std::array<int, 3>>& faces) {
  FacetedSolid s;
  for (const auto& f : faces) {
    s.triangles.push_back({{points[f[0]], points[f[1]], points[f[2]]}});
    s.triangle_faces.push_back(0);
  }
  s.carriers.push_back({Carrier::Facets{}});
  return s;
}

// A closed triangle mesh: points and index triples.
struct IndexedMesh {
  std::vector<Vec3> points;
  std::vector<std::array<int, 3>> faces;
};

// A closed latitude-longitude sphere with outward triangles: 2 n (n − 1) triangles.
inline IndexedMesh sphere_mesh(const Vec3& c, double r, int n) {
  IndexedMesh m;
  const double pi = 3.141592653589793;
  m.points.push_back({c[0], c[1], c[2] + r});
  for (int i = 1; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double theta = pi * i / n, phi = 2 * pi * j / n;
      m.points.push_back({c[0] + r * std::sin(theta) * std::cos(phi), c[1] + r * std::sin(theta) * std::sin(phi),
                          c[2] + r * std::cos(theta)});
    }
  const int south = static_cast<int>(m.points.size());
  m.points.push_back({c[0], c[1], c[2] - r});
  auto ring = [&](int i, int j) { return 1 + (i - 1) * n + (j % n); };
  for (int j = 0; j < n; ++j) m.faces.push_back({0, ring(1, j), ring(1, j + 1)});
  for (int i = 1; i + 1 < n; ++i)
    for (int j = 0; j < n; ++j) {
      m.faces.push_back({ring(i, j), ring(i + 1, j), ring(i + 1, j + 1)});
      m.faces.push_back({ring(i, j), ring(i + 1, j + 1), ring(i, j + 1)});
    }
  for (int j = 0; j < n; ++j) m.faces.push_back({south, ring(n - 1, j + 1), ring(n - 1, j)});
  return m;
}

inline FacetedSolid sphere_solid(const Vec3& c, double r, int n) {
  const IndexedMesh m = sphere_mesh(c, r, n);
  return mesh_solid(m.points, m.faces);
}

inline double volume(const FacetedSolid& s) {
  double v = 0;
  for (const Tri& t : s.triangles) v += vec3::dot(t.v[0], vec3::cross(t.v[1], t.v[2]));
  return v / 6.0;
}

inline double area(const FacetedSolid& s) {
  double a = 0;
  for (const Tri& t : s.triangles) a += 0.5 * vec3::norm(vec3::cross(vec3::sub(t.v[1], t.v[0]), vec3::sub(t.v[2], t.v[0])));
  return a;
}

// Whether every directed edge occurs once and its reverse once: a closed, consistently
// oriented surface without T-junctions.
inline bool edges_pair_up(const FacetedSolid& s) {
  std::map<std::pair<Vec3, Vec3>, int> count;
  for (const Tri& t : s.triangles)
    for (int k = 0; k < 3; ++k) ++count[{t.v[k], t.v[(k + 1) % 3]}];
  for (const auto& [edge, n] : count) {
    auto reverse = count.find({edge.second, edge.first});
    if (n != 1 || reverse == count.end() || reverse->second != 1) return false;
  }
  return true;
}

// The triangles' corners welded by exact coordinates: the distinct points in order of
// first use and each triangle's three point numbers.
struct WeldedMesh {
  std::vector<Vec3> points;
  std::vector<std::array<std::uint32_t, 3>> triangles;
};
inline WeldedMesh welded(const FacetedSolid& s) {
  std::map<Vec3, std::uint32_t> index;
  WeldedMesh m;
  for (const Tri& t : s.triangles) {
    std::array<std::uint32_t, 3> ids{};
    for (int k = 0; k < 3; ++k) {
      auto [it, fresh] = index.emplace(t.v[k], static_cast<std::uint32_t>(m.points.size()));
      if (fresh) m.points.push_back(t.v[k]);
      ids[k] = it->second;
    }
    m.triangles.push_back(ids);
  }
  return m;
}

}  // namespace tessark::testing
