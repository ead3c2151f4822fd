// The surface stage's face and co-edge predicates on a small hand-made model.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "geometry-kernel/tet/surface/topology.hpp"

using namespace tessark;
using namespace tessark::topology;

namespace {

// Faces: 0 planar, 1 cylindrical, 2 discrete, 3 planar without facets, 4 planar and
// excluded by the driver. Co-edges 0..5 alternate between faces 0 and 2; edge e of
// co-edge c is c / 2, and edge 1 is flagged.
BrepModel small_model() {
  BrepModel m;
  m.surfaces.resize(3);
  m.surfaces[1].value = Surface::Cylinder{{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, 0.001};
  m.surfaces[2].value = Surface::Discrete{};
  // Faces 0, 3 and 4 share surface 0, so they differ only in their facets and in the exclusion the
  // caller supplies; a different answer for one of them can only come from those.
  const std::uint32_t surface_of[] = {0, 1, 2, 0, 0};
  for (std::uint32_t f = 0; f < 5; ++f) {
    BrepFace face;
    face.surface = surface_of[f];
    if (f != 3) face.facets = {f};
    m.faces.push_back(face);
  }
  // For example, co-edge 3 lies on edge 1 and face 2. Each edge thus gets one co-edge on face 0
  // and one on face 2.
  for (std::uint32_t c = 0; c < 6; ++c) m.coedges.push_back({c / 2, c % 2 == 0 ? 0u : 2u, 1});
  m.edges.resize(3);
  return m;
}

}  // namespace

TEST(SurfaceTopology, AcceptsSmallPlanarAndDiscreteFaces) {
  const BrepModel model = small_model();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    double h;
    double size;
    std::vector<bool> accepted;  // per face
  };
  // The comparison is strict, so h equal to the size is refused, and a NaN on either side refuses
  // too. The last row has an infinite size, which shows that faces 1, 3 and 4 are refused for
  // reasons other than size.
  const Case cases[] = {
      {"below the size", 0.5, 1.0, {true, false, true, false, false}},
      {"equal to the size", 1.0, 1.0, {false, false, false, false, false}},
      {"above the size", 2.0, 1.0, {false, false, false, false, false}},
      {"NaN h", kNaN, 1.0, {false, false, false, false, false}},
      {"NaN size", 0.5, kNaN, {false, false, false, false, false}},
      {"however small", 1e-300, std::numeric_limits<double>::infinity(), {true, false, true, false, false}},
  };
  for (const Case& c : cases) {
    // The size is read at the face's own point.
    std::vector<FaceProbe> probes;
    for (int f = 0; f < 5; ++f) probes.push_back({c.h, {double(f), 0, 0}});
    // The probes' x runs from 0 to 4, so each reads c.size; a point with x of 5 or more would read
    // 0, which no h in the table is below.
    FaceAcceptContext context{probes, &model, [](std::uint32_t f) { return f == 4; },
                              [&](const Vec3& p) { return p[0] < 5 ? c.size : 0.0; }};
    for (std::uint32_t f = 0; f < 5; ++f) EXPECT_EQ(accepts_face(f, context), c.accepted[f]) << c.what << " " << f;
  }
}

TEST(SurfaceTopology, MembersAreUnlistedCoedgesOfListedFacesOnUnflaggedEdges) {
  const BrepModel model = small_model();
  // Indexed by edge, not by co-edge: the 1 rules out co-edges 2 and 3 in every row.
  const std::vector<std::uint8_t> flags = {0, 1, 0};
  struct Case {
    const char* what;
    std::vector<std::uint64_t> faces;
    std::vector<std::uint32_t> coedges;
    std::vector<bool> member;  // per co-edge 0..5 (faces 0, 2, 0, 2, 0, 2; edges 0, 0, 1, 1, 2, 2)
  };
  // In the third row co-edges 4 and 1 are listed and so drop out; with 2 and 3 on the flagged
  // edge, only 0 and 5 remain. The list is deliberately not in ascending order.
  const Case cases[] = {
      {"both faces", {0, 2}, {}, {true, true, false, false, true, true}},
      {"face 2 only", {2}, {}, {false, true, false, false, false, true}},
      {"a listed co-edge on an unflagged edge", {0, 2}, {4, 1}, {true, false, false, false, false, true}},
      {"no faces", {}, {}, {false, false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    const MemberContext context{c.faces, c.coedges, flags, &model};
    for (std::uint32_t i = 0; i < 6; ++i)
      EXPECT_EQ(is_member(i, model.coedges[i].face, context), c.member[i]) << c.what << " " << i;
  }
}
