#pragma once
// Scenes and brute-force checks of complexes for the tests of scene assembly and
// T-junction repair.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "geometry-kernel/geom/scene/assemble.hpp"

namespace tessark::testing {

// A scene that owns its objects.
struct OwnedScene {
  std::vector<FacetedSolid> objects;
  std::vector<std::uint32_t> ids;
  std::vector<SheetEntry> sheets;
  Scene view() const { return {objects, ids, sheets}; }
  void solid(FacetedSolid s, std::uint32_t id) {
    objects.push_back(std::move(s));
    ids.push_back(id);
  }
};

// The square sheet z = h over [lo, hi] in x and y, facing +z.
inline FacetedSolid plate(double h, double lo, double hi) {
  const Vec3 a{lo, lo, h}, b{hi, lo, h}, c{hi, hi, h}, d{lo, hi, h};
  FacetedSolid s;
  const Tri tris[2] = {{{a, b, c}}, {{a, c, d}}};
  s.push_face(PlanarFacet::make({a, b, c, d}), tris, 0);
  s.push_carrier({Carrier::Plane{a, {0, 0, 1}}});
  return s;
}

// The complex of the scene; a failure is a test failure and an empty complex.
inline Plc assembled(const OwnedScene& scene) {
  auto plc = scene::assemble(scene.view());
  if (!plc.ok()) ADD_FAILURE() << to_text(plc.error());
  return plc.ok() ? std::move(plc).value() : Plc{};
}

// The scene assembled on 1, 2 and 8 threads gives one complex, features included.
inline void expect_same_complex_on_any_thread_count(const OwnedScene& scene) {
  std::vector<Plc> runs;
  for (int threads : {1, 2, 8}) {
    tbb::task_arena arena(threads);
    arena.execute([&] { runs.push_back(assembled(scene)); });
  }
  ASSERT_FALSE(runs[0].triangles.empty());
  for (std::size_t i = 1; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].vertices, runs[0].vertices);
    EXPECT_EQ(runs[i].triangles, runs[0].triangles);
    EXPECT_EQ(runs[i].triangle_sheets, runs[0].triangle_sheets);
    EXPECT_EQ(runs[i].triangle_faces, runs[0].triangle_faces);
    EXPECT_EQ(runs[i].triangle_regions, runs[0].triangle_regions);
    EXPECT_EQ(runs[i].feature_edges, runs[0].feature_edges);
    EXPECT_EQ(runs[i].corners, runs[0].corners);
  }
}

// Every (vertex, triangle edge) pair with the vertex strictly inside the edge within
// eps: its projection more than eps from both ends, its distance from the line at most
// eps. All vertices against all edges, no grid.
inline std::size_t count_junctions(const std::vector<Vec3>& vertices, const std::vector<PlcTriangle>& triangles,
                                   double eps) {
  std::size_t n = 0;
  for (const PlcTriangle& t : triangles)
    for (int k = 0; k < 3; ++k) {
      const Vec3 a = vertices[t[k]], b = vertices[t[(k + 1) % 3]];
      const Vec3 d = vec3::sub(b, a);
      const double len = std::sqrt(vec3::dot(d, d));
      for (std::uint32_t u = 0; u < vertices.size(); ++u) {
        if (u == t[k] || u == t[(k + 1) % 3]) continue;
        const Vec3 w = vec3::sub(vertices[u], a);
        const double along = vec3::dot(w, d) / len;
        const Vec3 off = vec3::sub(w, vec3::scale(d, along / len));
        if (along > eps && along < len - eps && std::sqrt(vec3::dot(off, off)) <= eps) ++n;
      }
    }
  return n;
}

}  // namespace tessark::testing
