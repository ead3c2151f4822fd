#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "geom/rfic/conductor_mesh.hpp"

using namespace quellon;
using namespace quellon::rfic;

namespace {

constexpr double cm_um = 1e-6;

PdkLayer cm_metal(double thickness, double sigma = 5.8e7) {
  PdkLayer l = PdkLayer::make("M", 1, 0, 10 * cm_um, thickness, "#", "metal");
  l.sigma = sigma;
  return l;
}

// The band whose f_min makes a layer `depths` skin depths thick, up to f_max.
Band cm_band_at(const PdkLayer& l, double depths, double f_max) {
  const double at_1ghz = l.thickness / skin_depth(1e9, l.sigma);
  return {1e9 * (depths / at_1ghz) * (depths / at_1ghz), f_max};
}

}  // namespace

TEST(RficConductorMesh, SublayersAndSidesWhereTheBandResolvesTheSkinDepth) {
  const double h = 12 * cm_um;
  const PdkLayer cu2 = cm_metal(2 * cm_um);  // 0.957 skin depths at 1 GHz, 3.03 at 10 GHz
  struct Case {
    const char* name;
    PdkLayer layer;
    std::string model;
    std::optional<Band> band;
    std::size_t sublayers;
    double size;
    std::optional<double> edge;
  };
  const Case cases[] = {
      {"no band", cu2, "volume_iso", std::nullopt, 1, h, std::nullopt},
      // Under 1.5 skin depths at f_max the current fills the thickness.
      {"thin at f_max", cu2, "volume_iso", Band{1e8, 1e9}, 1, h, std::nullopt},
      // 3.03 skin depths at 10 GHz: four sublayers, the sides at twice the thickness
      // (0.957 skin depths at f_min lies beyond a factor two of the switch).
      {"volume", cu2, "volume_iso", Band{1e9, 1e10}, 4, h, 4 * cm_um},
      // Never fewer than three sublayers; the area no coarser than 30 sublayers thick.
      {"at 1.5 skin depths", cu2, "volume_iso", Band{1e8, 1e9 * std::pow(1.5 / 0.957, 2) * 1.0001}, 3, h, 4 * cm_um},
      // 7.6 skin depths at 1 THz: eight sublayers, the area at 30 of their thickness.
      {"flat bound", cm_metal(0.5 * cm_um), "volume_iso", Band{1e9, 1e12}, 8, 30 * 0.5 / 8 * cm_um, 1 * cm_um},
      {"sublayer bound", cm_metal(200 * cm_um), "volume_iso", Band{1e6, 1e12}, 64, h, std::nullopt},
      // A surface impedance gets the sides alone; a perfect conductor and a via array nothing.
      {"sibc", cm_metal(35 * cm_um), "sibc", Band{1e9, 1e10}, 1, h, std::nullopt},
      // 4.54 skin depths at f_min, near the switch: the sides at 4.54 / 4 thicknesses.
      {"sibc near the switch", cm_metal(3 * cm_um), "sibc", Band{1e10, 2e10}, 1, h,
       3 * cm_um * (3 * cm_um / skin_depth(1e10, 5.8e7)) / 4},
      {"pec", cu2, "pec", Band{1e9, 1e10}, 1, h, std::nullopt},
      {"via", cu2, "volume", Band{1e9, 1e10}, 1, h, std::nullopt},
  };
  for (const Case& c : cases) {
    const ConductorMesh m = conductor_mesh(c.layer, c.model, h, c.band);
    EXPECT_EQ(m.sublayers, c.sublayers) << c.name;
    EXPECT_NEAR(m.size, c.size, 1e-12) << c.name;
    ASSERT_EQ(m.edge.has_value(), c.edge.has_value()) << c.name;
    if (c.edge) {
      EXPECT_NEAR(*m.edge, *c.edge, 1e-12) << c.name;
    }
  }
  // 35 um is 16.7 skin depths at 1 GHz: its sides at 70 um, coarser than h, are left at h.
  EXPECT_FALSE(conductor_mesh(cm_metal(35 * cm_um), "sibc", 50 * cm_um, Band{1e9, 1e10}).edge);
  EXPECT_EQ(*conductor_mesh(cm_metal(35 * cm_um), "sibc", 100 * cm_um, Band{1e9, 1e10}).edge, 70 * cm_um);
}

TEST(RficConductorMesh, TheTwoModelsMeetOnOneMeshAtTheSwitch) {
  // On either side of 4 skin depths at f_min the side faces are the same, one thickness,
  // and grow continuously to two thicknesses a factor two away.
  const PdkLayer tm2 = cm_metal(3 * cm_um, 3.03e7);
  const double h = 12 * cm_um;
  const ConductorMesh below = conductor_mesh(tm2, "volume_iso", h, cm_band_at(tm2, 3.999, 2e10));
  const ConductorMesh above = conductor_mesh(tm2, "sibc", h, cm_band_at(tm2, 4.001, 2e10));
  ASSERT_TRUE(below.edge && above.edge);
  EXPECT_NEAR(*below.edge, 3 * cm_um, 0.01 * cm_um);
  EXPECT_NEAR(*above.edge, *below.edge, 0.001 * cm_um);
  EXPECT_EQ(below.size, above.size);
  EXPECT_EQ(below.sublayers, 5u);  // 4.64 skin depths at 20 GHz
  EXPECT_EQ(above.sublayers, 1u);
  double last = 0.0;
  for (double depths : {1.0, 2.0, 2.5, 3.0, 3.5, 4.0}) {
    const ConductorMesh m = conductor_mesh(tm2, "volume_iso", h, cm_band_at(tm2, depths, 4e10));
    ASSERT_TRUE(m.edge) << depths;
    if (last > 0.0) {
      EXPECT_LE(*m.edge, last) << depths;
    }
    last = *m.edge;
  }
  EXPECT_NEAR(*conductor_mesh(tm2, "volume_iso", h, cm_band_at(tm2, 2.0, 4e10)).edge, 6 * cm_um, 1e-12);
  EXPECT_NEAR(*conductor_mesh(tm2, "sibc", h, cm_band_at(tm2, 8.0, 4e10)).edge, 6 * cm_um, 1e-12);
}

TEST(RficConductorMesh, SublayerSheetsAndSideSizesOnThePrisms) {
  Geometry g;
  const ObjectId prism = g.push_solid(
      {tessark::PrimitiveSpec{tessark::PrimitiveSpec::PolygonExtrusion{
          {{0, 0}, {20 * cm_um, 0}, {20 * cm_um, 10 * cm_um}, {0, 10 * cm_um}}, {}, 2 * cm_um, {0, 0, 5 * cm_um}}}},
      std::nullopt);
  const ConductorMesh mesh{6 * cm_um, 4, 1.5 * cm_um, std::nullopt};
  const std::vector<ObjectId> ids = {prism};
  const std::vector<ObjectId> sheets = place_conductor_mesh(g, ids, "M2", 5 * cm_um, 2 * cm_um, mesh);
  ASSERT_EQ(sheets.size(), 3u);
  EXPECT_EQ(*g.object(prism).maxh, 6 * cm_um);
  for (std::size_t k = 0; k < 3; ++k) {
    const GeomObject& o = g.object(sheets[k]);
    EXPECT_EQ(o.name, "M2");
    EXPECT_EQ(*o.maxh, 6 * cm_um);
    const auto& poly = std::get<tessark::Sheet::Polygon>(std::get<tessark::Sheet>(o.shape.value).value);
    EXPECT_NEAR(poly.position[2], (5.5 + 0.5 * static_cast<double>(k)) * cm_um, 1e-18);
    EXPECT_EQ(poly.outer.size(), 4u);
  }
  // The four sides (faces 2 to 5), not the bottom and top.
  ASSERT_EQ(g.key_sizes().size(), 1u);
  EXPECT_EQ(g.key_sizes()[0].h, 1.5 * cm_um);
  std::vector<std::uint32_t> roles;
  for (const FaceKey& k : g.key_sizes()[0].keys) {
    EXPECT_EQ(k.body, prism);
    roles.push_back(k.index);
  }
  EXPECT_EQ(roles, (std::vector<std::uint32_t>{2, 3, 4, 5}));
  // Extra elements: three sublayers of area / size², the sides along the outline.
  const double area = 200 * cm_um * cm_um, perimeter = 60 * cm_um;
  const double sublayers = 3 * 4.0 * 3.0 / std::sqrt(3.0) * area / (36 * cm_um * cm_um);
  EXPECT_NEAR(extra_elements(mesh, area, perimeter, 2 * cm_um), sublayers + 100 * 40 * 4.0 / 3.0, 1e-6);
}

// A preset's cap by width: a strip 2 wide and 100 long takes twice its area over its
// perimeter (200/102 widths), a square ring its own (its hole counted out), a wide plate
// its size; the sublayer sheets follow their prism.
TEST(RficConductorMesh, NoCoarserThanTheStripsWidth) {
  Geometry g;
  const auto push = [&g](std::vector<tessark::Point2> outer, std::vector<std::vector<tessark::Point2>> holes) {
    return g.push_solid({tessark::PrimitiveSpec{tessark::PrimitiveSpec::PolygonExtrusion{
                            std::move(outer), std::move(holes), 1 * cm_um, {0, 0, 0}}}},
                        std::nullopt);
  };
  const ObjectId strip = push({{0, 0}, {100 * cm_um, 0}, {100 * cm_um, 2 * cm_um}, {0, 2 * cm_um}}, {});
  const ObjectId ring = push({{0, 0}, {12 * cm_um, 0}, {12 * cm_um, 12 * cm_um}, {0, 12 * cm_um}},
                             {{{2 * cm_um, 2 * cm_um}, {2 * cm_um, 10 * cm_um}, {10 * cm_um, 10 * cm_um},
                               {10 * cm_um, 2 * cm_um}}});
  const ObjectId plate = push({{0, 0}, {50 * cm_um, 0}, {50 * cm_um, 50 * cm_um}, {0, 50 * cm_um}}, {});
  const ConductorMesh mesh{6 * cm_um, 2, std::nullopt, 1.0};
  const std::vector<ObjectId> ids = {strip, ring, plate};
  const std::vector<ObjectId> sheets = place_conductor_mesh(g, ids, "M1", 0.0, 1 * cm_um, mesh);
  ASSERT_EQ(sheets.size(), 3u);
  EXPECT_NEAR(*g.object(strip).maxh, 200.0 / 102.0 * cm_um, 1e-15);
  // (144 - 64) * 2 over 48 + 32.
  EXPECT_NEAR(*g.object(ring).maxh, 2 * cm_um, 1e-15);
  EXPECT_EQ(*g.object(plate).maxh, 6 * cm_um);
  EXPECT_EQ(*g.object(sheets[0]).maxh, *g.object(strip).maxh);
  EXPECT_EQ(*g.object(sheets[2]).maxh, 6 * cm_um);
}
