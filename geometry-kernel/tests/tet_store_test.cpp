// The tetrahedron store: slot reuse, the face table and the cavity fill's linking.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "common/internal_error.hpp"
#include "geometry-kernel/tet/predicates.hpp"
#include "geometry-kernel/tet/volume/tets.hpp"

using namespace tessark;

namespace {

// Dropping the order matters because the two tetrahedra on a shared face list its corners with
// opposite winding.
std::set<std::uint32_t> as_set(const std::array<std::uint32_t, 3>& f) { return {f.begin(), f.end()}; }

// Every non-NONE neighbour entry points back, across a face with the same corners.
void expect_symmetric(const TetStore& s) {
  for (std::uint32_t t = 0; t < s.slot_count(); ++t) {
    // A dead slot may still hold old corners and links, so only live slots are held to the rule.
    if (!s.live[t]) continue;
    for (unsigned f = 0; f < 4; ++f) {
      // A handle packs slot * 4 + face, so handle 19 is face 3 of slot 4.
      const FaceHandle h = s.neighbours[t][f];
      if (h == NONE) continue;
      // A failed ASSERT leaves only this helper; the calling test runs on.
      ASSERT_TRUE(s.live[h / 4]) << t << " " << f;
      EXPECT_EQ(s.neighbours[h / 4][h % 4], t * 4 + f);
      EXPECT_EQ(as_set(tets::face_corners(s.corners[t], f)), as_set(tets::face_corners(s.corners[h / 4], h % 4)));
    }
  }
}

}  // namespace

TEST(TetStore, FaceTableHasOppositeCornerOnPositiveSide) {
  const std::array<Vec3, 4> p{{{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {0, 1, 0}}};
  // The loop below relies on this tetrahedron being positively oriented.
  ASSERT_GT(predicates::orient3d_sign(p[0], p[1], p[2], p[3]), 0);
  const TetCorners c{0, 1, 2, 3};
  for (unsigned f = 0; f < 4; ++f) {
    const auto fc = tets::face_corners(c, f);
    // Each corner number equals its own position here, so f can be searched for directly and the
    // entries of fc index p.
    EXPECT_EQ(std::count(fc.begin(), fc.end(), f), 0) << "face " << f << " is opposite corner " << f;
    EXPECT_GT(predicates::orient3d_sign(p[fc[0]], p[fc[1]], p[fc[2]], p[f]), 0) << f;
  }
  EXPECT_THROW(tets::face_corners(c, 4), quellon::InternalError);
}

TEST(TetStore, SlotsAreReusedLastFreedFirstAndKeepTheirStamps) {
  TetStore s;
  EXPECT_EQ(s.add({0, 1, 2, 3}), 0u);
  EXPECT_EQ(s.add({0, 1, 2, 4}), 1u);
  EXPECT_EQ(s.add({0, 1, 2, 5}), 2u);
  EXPECT_EQ(s.stamp, (std::vector<std::uint32_t>{0, 0, 0}));
  // Nonzero stamps make it visible that reuse keeps them, while the new slot 3 starts at 0.
  s.stamp = {7, 8, 9};
  // Gives slot 0 a link at face 3, so the later check for NONE shows that reuse cleared it.
  s.link(0 * 4 + 3, 1 * 4 + 3);
  s.remove(0);
  s.remove(2);
  EXPECT_EQ(s.live, (std::vector<std::uint8_t>{0, 1, 0}));
  EXPECT_EQ(s.add({4, 5, 6, 7}), 2u) << "the slot freed last comes first";
  EXPECT_EQ(s.add({4, 5, 6, 8}), 0u);
  EXPECT_EQ(s.add({4, 5, 6, 9}), 3u);
  EXPECT_EQ(s.stamp, (std::vector<std::uint32_t>{7, 8, 9, 0}));
  EXPECT_EQ(s.corners[0], (TetCorners{4, 5, 6, 8}));
  EXPECT_EQ(s.neighbours[0], (std::array<FaceHandle, 4>{NONE, NONE, NONE, NONE})) << "a reused slot starts unlinked";
  EXPECT_EQ(s.live, (std::vector<std::uint8_t>{1, 1, 1, 1}));
  EXPECT_THROW(s.remove(4), quellon::InternalError);
  EXPECT_THROW(s.corners_at(4), quellon::InternalError);
  // Handle 16 is face 0 of slot 4, one past the last slot.
  EXPECT_THROW(s.link(16, NONE), quellon::InternalError);
}

// One tetrahedron (slot 0) with a neighbour glued to faces 0, 1 and 2 and none at face
// 3, emptied and filled from a new vertex 8 inside it.
TEST(TetStore, FillOfOneTetrahedronCavity) {
  TetStore s;
  s.add({0, 1, 2, 3});
  std::array<std::uint32_t, 3> outside{};
  for (unsigned f = 0; f < 3; ++f) {
    const auto fc = tets::face_corners(s.corners[0], f);
    // The outside tetrahedron sees the face the other way round.
    outside[f] = s.add({fc[0], fc[2], fc[1], 4 + f});
    // The outside tetrahedron's own vertex 4 + f is its corner 3, so the shared face is its face
    // 3. One call must set both directions, as the symmetry check below expects.
    s.link(0 * 4 + f, outside[f] * 4 + 3);
  }
  expect_symmetric(s);

  const std::vector<CavityFace> boundary{{0, 0}, {0, 1}, {0, 2}, {0, 3}};
  std::vector<std::uint32_t> created;
  // Filling comes before removal: the fill takes corners and outside links from slot 0, and a slot
  // already freed could be handed out for a new tetrahedron.
  s.fill_cavity(boundary, 8, created);
  s.remove(0);
  ASSERT_EQ(created, (std::vector<std::uint32_t>{4, 5, 6, 7})) << "no free slot: new slots in face order";

  int side_pairs = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint32_t n = created[i];
    // Slot 0 is dead by now, but removal leaves its corners readable.
    const auto fc = tets::face_corners(s.corners[0], static_cast<unsigned>(i));
    EXPECT_EQ(s.corners[n], (TetCorners{fc[0], fc[1], fc[2], 8})) << "the boundary face is face 3";
    if (i < 3) {
      EXPECT_EQ(s.neighbours[n][3], outside[i] * 4 + 3);
      EXPECT_EQ(s.neighbours[outside[i]][3], n * 4 + 3) << "the outside points back at face 3";
    } else {
      EXPECT_EQ(s.neighbours[n][3], NONE);
    }
    for (unsigned f = 0; f < 3; ++f) {
      const FaceHandle h = s.neighbours[n][f];
      ASSERT_NE(h, NONE);
      EXPECT_NE(std::find(created.begin(), created.end(), h / 4), created.end());
      // Each side link is seen from both ends and counted only from the lower slot: 4 tetrahedra
      // with 3 side faces each give 12 / 2 = 6.
      side_pairs += h / 4 > n;
    }
  }
  EXPECT_EQ(side_pairs, 6);
  expect_symmetric(s);
}

TEST(TetStore, FillReusesFreedSlotsOnlyFromEarlierCavities) {
  TetStore s;
  for (std::uint32_t k = 0; k < 3; ++k) s.add({0, 1, 2, 3 + k});
  s.remove(1);
  s.remove(2);
  std::vector<std::uint32_t> created;
  const std::vector<CavityFace> boundary{{0, 0}, {0, 1}, {0, 2}, {0, 3}};
  s.fill_cavity(boundary, 9, created);
  // Slot 2 was freed last and comes first, then 1, then new slots 3 and 4. Slot 0 is not reused,
  // as the fill leaves removing the cavity to its caller.
  EXPECT_EQ(created, (std::vector<std::uint32_t>{2, 1, 3, 4}));
  EXPECT_EQ(s.corners[0], (TetCorners{0, 1, 2, 3})) << "the cavity tetrahedron is untouched";
  expect_symmetric(s);
}
