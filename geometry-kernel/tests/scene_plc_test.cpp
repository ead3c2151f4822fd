// The complex record: region thicknesses of hand-made complexes (a cube, a thin slab,
// two regions sharing a face, a region whose boundary encloses nothing) and the texts of
// the assembly error.
#include <gtest/gtest.h>

#include <map>

#include "common/internal_error.hpp"

#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"

using namespace tessark;

namespace {

// The box's triangles as a complex with `back` = region, `front` = outside, vertices
// welded by their coordinates.
void add_box(Plc& plc, const Vec3& lo, const Vec3& hi, RegionPair regions) {
  std::map<Vec3, std::uint32_t> index;
  for (std::uint32_t i = 0; i < plc.vertices.size(); ++i) index[plc.vertices[i]] = i;
  for (const tessark::Tri& t : tessark::testing::box_solid(lo, hi).triangles) {
    PlcTriangle tri;
    for (int k = 0; k < 3; ++k) {
      auto [it, added] = index.try_emplace(t.v[k], static_cast<std::uint32_t>(plc.vertices.size()));
      if (added) plc.vertices.push_back(t.v[k]);
      tri[k] = it->second;
    }
    plc.triangles.push_back(tri);
    plc.triangle_sheets.push_back(0);
    plc.triangle_faces.push_back(0);
    plc.triangle_regions.push_back(regions);
  }
}

}  // namespace

TEST(PlcRegionThickness, Cases) {
  using Thickness = std::vector<std::pair<std::uint32_t, double>>;
  Plc cube;
  add_box(cube, {0, 0, 0}, {1, 1, 1}, {0, 1});
  ASSERT_EQ(cube.region_thickness().size(), 1u);
  EXPECT_EQ(cube.region_thickness()[0].first, 1u);
  EXPECT_NEAR(cube.region_thickness()[0].second, 1.0 / 3.0, 1e-15);

  Plc slab;
  add_box(slab, {0, 0, 0}, {10, 10, 0.1}, {0, 2});
  ASSERT_EQ(slab.region_thickness().size(), 1u);
  EXPECT_NEAR(slab.region_thickness()[0].second, 0.09803921568627451, 1e-15);

  // Far from the origin: the centre of the vertex box keeps the sum well scaled.
  Plc far;
  add_box(far, {1e6, 1e6, 1e6}, {1e6 + 1, 1e6 + 1, 1e6 + 1}, {0, 5});
  ASSERT_EQ(far.region_thickness().size(), 1u);
  EXPECT_NEAR(far.region_thickness()[0].second, 1.0 / 3.0, 1e-9);

  // A region seen only from the front (wound the other way) still counts: region 5
  // on the outside of the triangles, region 0 never reported.
  Plc inverted;
  add_box(inverted, {0, 0, 0}, {2, 2, 2}, {5, 0});
  EXPECT_EQ(inverted.region_thickness(), Thickness{});

  // Two boxes sharing the face x = 1 as regions 1 and 3; the shared face is dropped from
  // box 3's list and kept once in box 1's with front = 3.
  Plc pair;
  add_box(pair, {0, 0, 0}, {1, 1, 1}, {0, 1});
  const std::size_t first = pair.triangles.size();
  add_box(pair, {1, 0, 0}, {3, 1, 1}, {0, 3});
  for (std::size_t i = 0; i < first; ++i) {
    const Vec3& a = pair.vertices[pair.triangles[i][0]];
    const Vec3& b = pair.vertices[pair.triangles[i][1]];
    const Vec3& c = pair.vertices[pair.triangles[i][2]];
    if (a[0] == 1 && b[0] == 1 && c[0] == 1) pair.triangle_regions[i].front = 3;
  }
  for (std::size_t i = first; i < pair.triangles.size(); ++i) {
    const auto& t = pair.triangles[i];
    if (pair.vertices[t[0]][0] == 1 && pair.vertices[t[1]][0] == 1 && pair.vertices[t[2]][0] == 1)
      pair.triangle_regions[i] = {3, 3};  // same region on both sides: ignored
  }
  const Thickness got = pair.region_thickness();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 1u);
  EXPECT_NEAR(got[0].second, 1.0 / 3.0, 1e-15);
  EXPECT_EQ(got[1].first, 3u);
  // Box [1, 3] x [0, 1] x [0, 1]: volume 2, area 2 (2 + 2 + 1) = 10.
  EXPECT_NEAR(got[1].second, 0.4, 1e-15);

  EXPECT_EQ(Plc{}.region_thickness(), Thickness{});
}

TEST(PlcRegionThickness, VertexOutOfRangeIsInternal) {
  Plc plc;
  plc.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  plc.triangles = {{0, 1, 7}};
  plc.triangle_regions = {{0, 1}};
  EXPECT_THROW((void)plc.region_thickness(), quellon::InternalError);
}

TEST(AssembleError, Text) {
  EXPECT_EQ(to_text(AssembleError{SolidIndex{2}, "facet 4: boom"}), "solid 2 does not assemble: facet 4: boom");
  EXPECT_EQ(to_text(AssembleError{SheetNumber{3}, "x"}), "sheet 3 does not assemble: x");
}
