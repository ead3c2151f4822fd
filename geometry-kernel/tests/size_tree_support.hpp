#pragma once
// Models for the tests of the size field's construction: assembled solids with the
// faces of their recovered B-rep, a complex of loose triangles on chosen carriers, and
// B-rep edges laid by hand along face outlines.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "geometry-kernel/brep/build_brep.hpp"
#include "geometry-kernel/sizing.hpp"
#include "geometry-kernel/tests/scene_test_support.hpp"
#include "geometry-kernel/model/brep_cell.hpp"
#include "geometry-kernel/tet/sizing/face_rules.hpp"

namespace tessark::testing {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// A complex with its B-rep and facet-index slot, owned together.
struct SizingFixture : AssembledModel {
  const AssembledModel& model() const { return *this; }
};

inline SizingFixture fixture_of(const OwnedScene& scene) {
  SizingFixture f;
  f.plc = assembled(scene);
  f.brep = build_brep(f.plc);
  return f;
}

inline SizingFixture fixture_of_solid(FacetedSolid s, std::uint32_t id = 1) {
  OwnedScene scene;
  scene.solid(std::move(s), id);
  return fixture_of(scene);
}

// A complex of separate triangles, triangle i on face i with carrier carriers[i] and
// region pair regions[i].
inline Plc loose_triangles(const std::vector<std::array<Vec3, 3>>& triangles, const std::vector<Carrier>& carriers,
                           const std::vector<RegionPair>& regions) {
  Plc plc;
  for (std::size_t i = 0; i < triangles.size(); ++i) {
    const auto base = static_cast<std::uint32_t>(plc.vertices.size());
    for (const Vec3& v : triangles[i]) plc.vertices.push_back(v);
    plc.triangles.push_back({base, base + 1, base + 2});
    plc.triangle_sheets.push_back(0);
    plc.triangle_faces.push_back(static_cast<std::uint32_t>(i));
    plc.triangle_regions.push_back(regions[i]);
    plc.carriers.push_back(carriers[i]);
    plc.face_solids.push_back(0);
    plc.face_roles.push_back(static_cast<std::uint32_t>(i));
  }
  return plc;
}

// The B-rep without edges: a face then has no perimeter.
inline void strip_edges(BrepModel& brep) {
  brep.edges.clear();
  brep.coedges.clear();
  for (BrepFace& face : brep.faces) face.loops.clear();
}

// B-rep edges laid along the faces' outlines: every triangle side on the outline of a
// face (used by one triangle of that face) becomes one straight edge, shared by every
// face whose outline holds it, with one co-edge per such face. Edges are numbered in
// the order the faces first reach them. They replace the recovered edges, so each
// triangle side is one edge whatever the recovery made of the outline.
inline void add_outline_edges(const Plc& plc, BrepModel& brep) {
  strip_edges(brep);
  std::map<std::array<std::uint32_t, 2>, std::uint32_t> edge_of;
  for (std::uint32_t f = 0; f < brep.faces.size(); ++f) {
    std::map<std::array<std::uint32_t, 2>, int> uses;
    std::vector<std::array<std::uint32_t, 2>> order;
    for (const std::uint32_t t : brep.faces[f].facets)
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t a = plc.triangles[t][k], b = plc.triangles[t][(k + 1) % 3];
        const std::array<std::uint32_t, 2> side{std::min(a, b), std::max(a, b)};
        if (uses[side]++ == 0) order.push_back(side);
      }
    for (const auto& side : order) {
      if (uses[side] != 1) continue;
      auto [it, fresh] = edge_of.try_emplace(side, static_cast<std::uint32_t>(brep.edges.size()));
      if (fresh) {
        BrepEdge edge;
        edge.points = {plc.vertices[side[0]], plc.vertices[side[1]]};
        brep.edges.push_back(std::move(edge));
      }
      brep.coedges.push_back({it->second, f, 1});
    }
  }
}

}  // namespace tessark::testing
