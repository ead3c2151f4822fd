// The pieces and cuts of curved faces recovered by build_brep: faceted cylinders,
// spheres and tori of the kernel's primitives, and surface meshes of tori, spheres and
// B-spline lofts made by gmsh. Checked against what any atlas must satisfy: every
// facet in one piece, each piece within the merge cone and free of overlaps by an
// independent test, every cut edge on exactly one traced cut between its two pieces,
// chains that start and end at their cut's pinned ends, interior points on the
// surface, and the same result again.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "atlas_meshes.hpp"
#include "atlas_support.hpp"
#include "geometry-kernel/geom/prim/cone.hpp"
#include "geometry-kernel/geom/prim/icosphere.hpp"
#include "geometry-kernel/model/torus.hpp"
#include "geometry-kernel/tet/surface/atlas/pieces_and_cuts.hpp"
#include "geometry-kernel/tet/surface/atlas/projection.hpp"

namespace tessark {
namespace {

using testing::Recovered;
using testing::gmsh_solid;
using testing::recovered;

// A text of everything the stage hands on, to compare runs.
std::string text_of(const atlas::AtlasCuts& a) {
  std::string s;
  for (std::uint32_t p : a.pieces.piece_of) s += std::to_string(p) + " ";
  for (const Vec3& d : a.pieces.directions) s += fmt::format("{} {} {};", d[0], d[1], d[2]);
  for (const atlas::CutPath& c : a.cuts) {
    s += fmt::format("\n{} {} {} {} |", c.first_vertex, c.last_vertex, c.piece_a, c.piece_b);
    for (const Vec3& p : c.points) s += fmt::format(" {} {} {}", p[0], p[1], p[2]);
  }
  for (const atlas::CutChain& c : a.chains) {
    s += "\n";
    for (const atlas::SnapPoint& p : c.points) s += fmt::format(" {}:{}:{},{},{}", p.tag, p.index, p.point[0], p.point[1], p.point[2]);
  }
  return s;
}

// Runs the stage on every curved face of `r` and checks what any atlas must satisfy.
void expect_sound_atlases(const Recovered& r, double h, const std::string& name) {
  const SizeField field = testing::constant_size(h);
  std::size_t curved = 0;
  for (std::size_t face = 0; face < r.model.faces.size(); ++face) {
    const Surface& surface = r.model.face_surface(face);
    if (surface.kind() == SurfaceKind::Plane) continue;
    ++curved;
    const std::string where = name + " face " + std::to_string(face);
    const testing::FaceSamples samples(r.model, face);
    const auto input = testing::atlas_input(r.plc, r.model, face, samples, field);
    auto result = atlas::pieces_and_cuts(input);
    ASSERT_TRUE(result.ok()) << where;
    const atlas::AtlasCuts& a = result.value();
    const auto& pieces = a.pieces;
    const std::size_t n = a.facets.corners.size();
    ASSERT_EQ(n, r.model.faces[face].facets.size()) << where;

    // Every facet in one piece, no piece empty, within 60 degrees, no overlaps.
    std::vector<std::vector<std::uint32_t>> members(pieces.directions.size());
    for (std::uint32_t f = 0; f < n; ++f) {
      ASSERT_LT(pieces.piece_of[f], members.size()) << where;
      members[pieces.piece_of[f]].push_back(f);
    }
    for (std::size_t p = 0; p < members.size(); ++p) {
      ASSERT_FALSE(members[p].empty()) << where << " piece " << p;
      const atlas::PieceProjection frame(pieces.directions[p], 1.0);
      std::vector<std::array<Point2, 3>> flat;
      for (std::uint32_t f : members[p]) {
        EXPECT_GE(vec3::dot(pieces.directions[p], a.facets.normals[f]), 0.5000000000000001) << where;
        flat.push_back(frame.project(a.facets.corners[f]));
      }
      for (std::size_t i = 0; i < flat.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
          ASSERT_FALSE(testing::interiors_overlap(flat[i], flat[j])) << where << " piece " << p;
    }

    // Every facet edge between two pieces (inner edges aside) on exactly one cut, whose
    // pieces are the edge's.
    std::map<atlas::VertexPair, int> on_cuts;
    for (std::size_t k = 0; k < a.cuts.size(); ++k) {
      const atlas::CutPath& cut = a.cuts[k];
      ASSERT_GE(cut.points.size(), 2u);
      EXPECT_NE(cut.piece_a, cut.piece_b) << where;
      // Consecutive path points are facet-mesh vertices joined by a cut edge.
      for (std::size_t i = 0; i + 1 < cut.points.size(); ++i) {
        const auto va = a.sets.vertex_at.at(atlas::position_bits(cut.points[i]));
        const auto vb = a.sets.vertex_at.at(atlas::position_bits(cut.points[i + 1]));
        const auto facets = a.edge_facets.find(atlas::vertex_pair(va, vb));
        ASSERT_TRUE(facets.has_value()) << where;
        ASSERT_EQ(facets->size(), 2u) << where;
        const std::size_t pa = pieces.piece_of[(*facets)[0]], pb = pieces.piece_of[(*facets)[1]];
        EXPECT_TRUE((pa == cut.piece_a && pb == cut.piece_b) || (pa == cut.piece_b && pb == cut.piece_a)) << where;
        ++on_cuts[atlas::vertex_pair(va, vb)];
      }
      // Its chain joins its pinned ends through points on the surface.
      const atlas::CutChain& chain = a.chains.at(k);
      EXPECT_EQ(chain.piece_a, cut.piece_a);
      EXPECT_EQ(chain.piece_b, cut.piece_b);
      ASSERT_GE(chain.points.size(), 2u);
      EXPECT_EQ(chain.points.front(), cut.start) << where;
      EXPECT_EQ(chain.points.back(), cut.end) << where;
      for (const atlas::SnapPoint& s : chain.points) {
        if (s.tag == 0) {
          EXPECT_EQ(s.point, samples.samples.at(s.index)) << where;
          continue;
        }
        EXPECT_EQ(s.point, a.points.at(s.index)) << where;
        EXPECT_LT(vec3::norm(vec3::sub(surface.closest_point(s.point).point, s.point)), 1e-9) << where;
      }
      // Ends on the face's boundary lie at samples (samples sit at the polyline points).
      for (const auto& [vertex, end] : {std::pair{cut.first_vertex, cut.start}, std::pair{cut.last_vertex, cut.end}})
        if (end.tag == 0) {
          EXPECT_EQ(end.point, r.plc.vertices[vertex]) << where;
        }
    }
    a.edge_facets.for_each([&](const atlas::VertexPair& e, std::span<const std::uint32_t> facets) {
      const bool between = facets.size() == 2 && pieces.piece_of[facets[0]] != pieces.piece_of[facets[1]] &&
                           !a.sets.inner_facet_edges.contains(e);
      const auto it = on_cuts.find(e);
      EXPECT_EQ(it == on_cuts.end() ? 0 : it->second, between ? 1 : 0) << where << " edge " << e[0] << "-" << e[1];
    });

    // The same input gives the same result.
    auto again = atlas::pieces_and_cuts(input);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(text_of(again.value()), text_of(a)) << where;
  }
  EXPECT_GT(curved, 0u) << name;
}

TEST(AtlasFaces, KernelPrimitivesGiveSoundPiecesAndCuts) {
  expect_sound_atlases(recovered(prim::cylinder({0.1, -0.2, 0}, {0.3, 0.2, 2}, 48, 6, 0.7)), 0.3, "cylinder");
  expect_sound_atlases(recovered(prim::icosphere({0.2, 0.1, -0.3}, 3, 1.2)), 0.4, "sphere");
  auto torus = build_torus({1.5, 0.4, {0, 0, 0.5}, {0.2, 0.1, 1}, 48, 16});
  ASSERT_TRUE(torus.ok());
  expect_sound_atlases(recovered(torus.value()), 0.3, "torus");
  // A size far beyond the face: every piece is small and tries its neighbours.
  expect_sound_atlases(recovered(prim::cylinder({0, 0, 0}, {0, 0, 1}, 24, 2, 0.5)), 1e3, "cylinder, huge size");
}

TEST(AtlasFaces, GmshMeshesGiveSoundPiecesAndCuts) {
  for (const char* solid : {"torus", "sphere", "loft"}) expect_sound_atlases(gmsh_solid(solid, 0.15), 0.2, solid);
}

}  // namespace
}  // namespace tessark
