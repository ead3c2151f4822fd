#pragma once
// Hand-made complexes and the invariant check of finished B-reps, for the tests of
// B-rep recovery and numbering.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "geometry-kernel/brep/model.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"

namespace tessark::testing {

// A complex of the given triangles on the given points, every triangle on complex face
// `faces[t]` with regions (1, 0) unless given.
struct PlcBuilder {
  Plc plc;
  std::uint32_t add_face(Carrier carrier) {
    plc.carriers.push_back(std::move(carrier));
    plc.face_solids.push_back(0);
    plc.face_roles.push_back(static_cast<std::uint32_t>(plc.face_roles.size()));
    return static_cast<std::uint32_t>(plc.carriers.size() - 1);
  }
  std::uint32_t point(const Vec3& p) {
    plc.vertices.push_back(p);
    return static_cast<std::uint32_t>(plc.vertices.size() - 1);
  }
  void triangle(PlcTriangle t, std::uint32_t face, RegionPair regions = {1, 0}, std::uint32_t sheet = 0) {
    plc.triangles.push_back(t);
    plc.triangle_faces.push_back(face);
    plc.triangle_regions.push_back(regions);
    plc.triangle_sheets.push_back(sheet);
  }
};

// Every reference in range and consistent: loops name their face's co-edges, an edge's
// co-edge list names exactly its co-edges, facets partition the complex's triangles.
inline void expect_consistent(const Plc& plc, const BrepModel& m) {
  std::vector<std::vector<std::uint32_t>> coedges_of(m.edges.size());
  for (std::uint32_t c = 0; c < m.coedges.size(); ++c) {
    ASSERT_LT(m.coedges[c].edge, m.edges.size());
    ASSERT_LT(m.coedges[c].face, m.faces.size());
    coedges_of[m.coedges[c].edge].push_back(c);
  }
  for (std::uint32_t e = 0; e < m.edges.size(); ++e) {
    EXPECT_EQ(m.edges[e].coedges, coedges_of[e]);
    EXPECT_LT(m.edges[e].start, m.vertices.size());
    EXPECT_LT(m.edges[e].end, m.vertices.size());
  }
  std::vector<int> covered(plc.triangles.size(), 0);
  for (std::uint32_t f = 0; f < m.faces.size(); ++f) {
    EXPECT_LT(m.faces[f].surface, m.surfaces.size());
    for (const auto& loop : m.faces[f].loops)
      for (std::uint32_t c : loop) EXPECT_EQ(m.coedges.at(c).face, f);
    for (std::uint32_t t : m.faces[f].facets) ++covered.at(t);
  }
  EXPECT_TRUE(std::all_of(covered.begin(), covered.end(), [](int n) { return n == 1; }));
  for (const BrepVertex& v : m.vertices) {
    EXPECT_TRUE(std::is_sorted(v.faces.begin(), v.faces.end()));
    for (std::uint32_t f : v.faces) EXPECT_LT(f, m.faces.size());
  }
}

}  // namespace tessark::testing
