#include <gtest/gtest.h>

#include "geom/layout_scene.hpp"
#include "geom/rfic/prisms.hpp"

using namespace quellon;
using namespace quellon::rfic;

namespace {

struct PrismFixture {
  Geometry geometry;
  PhysicsStore table;
  LayoutScene scene{{}, geometry, table};
};

PdkLayer prism_layer(std::string name, int gds, int datatype, double z, std::string type = "metal") {
  return PdkLayer::make(std::move(name), gds, datatype, z, 1e-6, "#123", std::move(type));
}

LayerPolygon square(double x, double y, int gds, int datatype = 0) {
  return {{{x, y}, {x + 1e-6, y}, {x + 1e-6, y + 1e-6}, {x, y + 1e-6}}, gds, datatype};
}

std::vector<std::string> prism_names(const std::vector<LayerObjects>& r) {
  std::vector<std::string> out;
  for (const LayerObjects& l : r) out.push_back(l.layer);
  return out;
}

bool is_sheet(const GeomObject& o) { return std::holds_alternative<tessark::Sheet>(o.shape.value); }

}  // namespace

TEST(LayerPrisms, GroupingOrderAndFuseGroups) {
  PrismFixture f;
  const std::vector<PdkLayer> layers = {prism_layer("M1", 1, 0, 1e-6), prism_layer("V1", 2, 0, 2e-6, "via"),
                                        prism_layer("M2", 3, 0, 3e-6), prism_layer("M1dup", 1, 0, 5e-6)};
  // Drawn M2 first, M1 twice (its twin M1dup never gets any), one unmatched datatype.
  const std::vector<LayerPolygon> polys = {square(0, 0, 3), square(0, 0, 1), square(5e-6, 0, 1), square(0, 0, 1, 9),
                                           square(0, 0, 2), square(3e-6, 0, 2)};
  auto r = build_layer_prisms(f.scene, polys, layers, std::nullopt, true, false);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(prism_names(*r), (std::vector<std::string>{"M2", "M1", "V1"}));
  EXPECT_EQ((*r)[1].ids.size(), 2u);
  // M2 has one prism: no group; M1 and V1 get theirs.
  EXPECT_EQ(f.geometry.fuse_groups(), (std::vector<std::vector<ObjectId>>{(*r)[1].ids, (*r)[2].ids}));
  const GeomObject& m1 = f.geometry.object((*r)[1].ids[0]);
  EXPECT_EQ(m1.name, "M1");
  EXPECT_FALSE(is_sheet(m1));
  EXPECT_TRUE(f.scene.materials.empty());
  EXPECT_FALSE(m1.maxh.has_value());
}

TEST(LayerPrisms, ThinConductorsAreUnfusedSheets) {
  PrismFixture f;
  const std::vector<PdkLayer> layers = {prism_layer("M1", 1, 0, 1e-6), prism_layer("V1", 2, 0, 2e-6, "via")};
  const std::vector<LayerPolygon> polys = {square(0, 0, 1), square(3e-6, 0, 1), square(0, 0, 2), square(3e-6, 0, 2)};
  auto r = build_layer_prisms(f.scene, polys, layers, std::nullopt, true, true);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(is_sheet(f.geometry.object((*r)[0].ids[0])));
  EXPECT_FALSE(is_sheet(f.geometry.object((*r)[1].ids[0])));
  EXPECT_EQ(f.geometry.fuse_groups(), (std::vector<std::vector<ObjectId>>{(*r)[1].ids}));
}

TEST(LayerPrisms, WindowAndFailures) {
  const std::vector<PdkLayer> layers = {prism_layer("M1", 1, 0, 1e-6)};
  {
    PrismFixture f;
    // The window [1, 2] µm in x: a square touching it at x = 1 µm stays, one beyond goes.
    auto r = build_layer_prisms(f.scene, {square(0, 0, 1), square(2.5e-6, 0, 1), square(2e-6, 0, 1)}, layers,
                                LayoutWindow{1e-6, 0, 2e-6, 1e-6}, false, false);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)[0].ids.size(), 2u);
    EXPECT_EQ(f.geometry.objects().size(), 2u);
  }
  {
    PrismFixture f;
    auto r = build_layer_prisms(f.scene, {square(0, 0, 7)}, layers, std::nullopt, true, false);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(f.geometry.objects().empty());
  }
  {
    PrismFixture f;
    LayerPolygon two{{{0, 0}, {1e-6, 0}}, 1, 0};
    auto r = build_layer_prisms(f.scene, {square(0, 0, 1), two}, layers, std::nullopt, true, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "a polygon on layer M1 collapsed to 2 unique vertices");
  }
}

// A cluster of more than 8 overlapping polygons of a fused layer (a chain: each meets
// only its neighbours) becomes one prism of their union; a cluster of 8 stays 8 prisms
// for the kernel to fuse, polygons apart or touching at an edge stay one prism each,
// and without merging every polygon is its own prism.
TEST(LayerPrisms, LargeOverlapClustersOfAFusedLayerAreUnitedInThePlane) {
  const std::vector<PdkLayer> layers = {prism_layer("M1", 1, 0, 1e-6)};
  struct Case {
    int chain;
    bool merge;
    std::size_t prisms;
  } cases[] = {{9, true, 3}, {8, true, 10}, {9, false, 11}};
  for (const Case& c : cases) {
    std::vector<LayerPolygon> polys = {square(-5e-6, 0, 1), square(-4e-6, 0, 1)};
    for (int i = 0; i < c.chain; ++i) polys.push_back(square(0.7e-6 * i, 0.1e-6 * (i % 2), 1));
    PrismFixture f;
    auto r = build_layer_prisms(f.scene, polys, layers, std::nullopt, c.merge, false);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].ids.size(), c.prisms) << c.chain << " " << c.merge;
    EXPECT_EQ(f.geometry.objects().size(), c.prisms);
    if (c.merge) { EXPECT_EQ(f.geometry.fuse_groups(), (std::vector<std::vector<ObjectId>>{(*r)[0].ids})); }
  }
}
