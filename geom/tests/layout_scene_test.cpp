/*
 * Checks how LayoutScene turns polygons into prisms or flat sheets of a Geometry and how a
 * material travels with them. Each test makes a Fixture, calls its scene, and then reads back the
 * three places a call can write to: the objects in the geometry, the names and slots in the
 * physics table, and the scene's own material list. Material indices must agree across the scene
 * and the table, even when one material covers several objects or a call places none. The refusal
 * tests compare whole messages and check what is left behind after an error.
 */
#include "geom/layout_scene.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace quellon;
using tessark::PrimitiveSpec;
using tessark::Sheet;

namespace {

// The first ring is the outer boundary and further rings are holes. The diagonal of this square,
// sqrt(2) * 1e-6, is the extent 1.414e-6 that the messages in Refusals quote.
const Polygon2 kSquare = {{{0, 0}, {1e-6, 0}, {1e-6, 1e-6}, {0, 1e-6}}};

NativeMaterialSpec dielectric(double er, std::optional<double> maxh = std::nullopt) {
  NativeMaterialSpec m;
  m.er = er;
  m.maxh = maxh;
  return m;
}

// An empty result means the object has no material, which keeps that case apart from slot 0, the
// first material.
std::optional<std::size_t> material_slot(const PhysicsStore& t, ObjectId id) {
  auto it = t.material_of.find(Target{Target::Object{id}});
  if (it == t.material_of.end()) return std::nullopt;
  return it->second;
}

// The order of the members matters: scene is initialised from geometry and table, and members are
// constructed in the order they are declared, so scene must stay last.
struct Fixture {
  Geometry geometry;
  PhysicsStore table;
  LayoutScene scene{{}, geometry, table};
};

}  // namespace

TEST(LayoutScene, PrismOfAPolygon) {
  Fixture f;
  // The three numbers at the end are the base height, the thickness and the mesh size: 2e-6 comes
  // back as position z, 1e-6 as the prism's height and 3e-7 as the object's maxh.
  auto id = f.scene.add_polygon(kSquare, true, std::nullopt, true, 2e-6, 1e-6, 3e-7);
  ASSERT_TRUE(id.ok());
  const GeomObject& o = f.geometry.object(*id);
  const auto& prism = std::get<PrimitiveSpec::PolygonExtrusion>(std::get<PrimitiveSpec>(o.shape.value).value);
  EXPECT_EQ(prism.position, (Vec3{0, 0, 2e-6}));
  EXPECT_EQ(prism.height, 1e-6);
  EXPECT_EQ(prism.outer, kSquare[0]);
  EXPECT_EQ(o.maxh, 3e-7);
  EXPECT_TRUE(f.scene.materials.empty());
  EXPECT_TRUE(f.table.material_names.empty());
}

TEST(LayoutScene, SheetWithAMaterial) {
  // The air flag changes the recorded name alone: er stays 4.4 in both rounds, so the name does
  // not follow from the permittivity.
  for (bool air : {false, true}) {
    Fixture f;
    NativeMaterialSpec m = dielectric(4.4, 1e-5);
    m.air = air;
    Polygon2 with_hole = {{{0, 0}, {4, 0}, {4, 4}, {0, 4}}, {{1, 1}, {2, 1}, {2, 2}}};
    auto id = f.scene.add_polygon(with_hole, false, m, false, 0.5, 1.0, 9.0);
    ASSERT_TRUE(id.ok());
    const GeomObject& o = f.geometry.object(*id);
    const auto& poly = std::get<Sheet::Polygon>(std::get<Sheet>(o.shape.value).value);
    EXPECT_EQ(poly.position, (Vec3{0, 0, 0.5}));
    EXPECT_EQ(poly.holes.size(), 1u);
    // The 9.0 passed above does not reach this sheet. The material's own limit of 1e-5 goes into
    // material_maxh, a separate field, so the two can be told apart later.
    EXPECT_FALSE(o.maxh.has_value());
    EXPECT_EQ(o.material_maxh, 1e-5);
    EXPECT_EQ(f.table.material_names, std::vector<std::string>{air ? "air" : "dielectric"});
    ASSERT_EQ(f.scene.materials.size(), 1u);
    // The scene's name field is an index into the table's material_names, not a text.
    EXPECT_EQ(f.scene.materials[0].name, 0u);
    EXPECT_EQ(f.scene.materials[0].spec.er, 4.4);
    EXPECT_EQ(material_slot(f.table, *id), 0u);
  }
}

TEST(LayoutScene, PrismsShareOneMaterial) {
  Fixture f;
  f.scene.add_material({}, dielectric(1.0));  // one before, so indices are not all 0
  // Three squares side by side (the same polygon twice would be refused).
  std::vector<Polygon2> polys;
  for (double x : {0.0, 2e-6, 4e-6})
    polys.push_back({{{x, 0}, {x + 1e-6, 0}, {x + 1e-6, 1e-6}, {x, 1e-6}}});
  // The material is registered once for the whole call, so all three prisms share slot 1 and the
  // table grows from one name to two, not to four.
  auto ids = f.scene.add_prisms(polys, dielectric(11.9, 2e-7), 0.0, 1e-6, 5e-7);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<ObjectId>{0, 1, 2}));
  ASSERT_EQ(f.scene.materials.size(), 2u);
  EXPECT_EQ(f.scene.materials[1].name, 1u);
  EXPECT_EQ(f.table.material_names.size(), 2u);
  for (ObjectId id : *ids) {
    EXPECT_EQ(material_slot(f.table, id), 1u);
    EXPECT_EQ(f.geometry.object(id).maxh, 5e-7);
    EXPECT_EQ(f.geometry.object(id).material_maxh, 2e-7);
  }

  // An empty list is no error, and its material is still registered: materials and names go from 2
  // to 3 while the geometry stays at three objects.
  auto none = f.scene.add_prisms({}, dielectric(2.2), 0.0, 1e-6, 5e-7);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(f.scene.materials.size(), 3u);
  EXPECT_EQ(f.table.material_names.size(), 3u);
  EXPECT_EQ(f.geometry.objects().size(), 3u);
}

TEST(LayoutScene, MaterialOnTwoObjects) {
  Fixture f;
  const ObjectId a = f.geometry.push_box({1, 1, 1}, {}, std::nullopt);
  const ObjectId b = f.geometry.push_box({1, 1, 1}, {2, 0, 0}, std::nullopt);
  f.scene.add_material({a, b}, dielectric(3.0, 0.25));
  EXPECT_EQ(f.geometry.object(a).material_maxh, 0.25);
  EXPECT_EQ(f.geometry.object(b).material_maxh, 0.25);
  EXPECT_EQ(material_slot(f.table, a), 0u);
  EXPECT_EQ(material_slot(f.table, b), 0u);
  // A later material on the same object takes its place.
  f.scene.add_material({b}, dielectric(9.0));
  EXPECT_EQ(material_slot(f.table, b), 1u);
  // The second material has no maxh, so the 0.25 left by the first must be cleared. If it stayed,
  // object b would be meshed by the limit of a material it no longer has.
  EXPECT_FALSE(f.geometry.object(b).material_maxh.has_value());
}

TEST(LayoutScene, Refusals) {
  Fixture f;
  // With no first point there is nothing to name the polygon by, so this message lacks the usual
  // "from (x, y) at z" part.
  auto empty = f.scene.add_polygon({}, true, dielectric(2), true, 0, 1, 1);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "an empty polygon");
  // Each refusal names the polygon by its first point and height, then the ring.
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    Polygon2 polygon;
    double z, thickness;
    const char* message;
  };
  // Holes are counted from 1 in the messages. The two size refusals compare against 1e-12 of the
  // model's extent: 1.414e-6 / 1.414e20 is about 1e-26, and 1e-20 / 1.414e-6 is about 7e-15, so
  // both fall below it.
  const Case cases[] = {
      {{{{0, 0}, {1, 0}}}, 0, 1, "the polygon from (0, 0) at z = 0: the outer ring has 2 points, fewer than 3"},
      {{kSquare[0], {{0, 0}, {1e-7, 0}}}, 0, 1e-6, "the polygon from (0, 0) at z = 0: hole 1 has 2 points, fewer than 3"},
      {{{{0, 0}, {1, 1}, {2, 2}, {3, 3}}}, 0, 1,
       "the polygon from (0, 0) at z = 0: the outer ring encloses no area (its 4 points lie on one line)"},
      {{{{0, 0}, {1e300, 0}, {0, 1}}}, 0, 1,
       "the polygon from (0, 0) at z = 0: the outer ring: a point 1.000e300 lies beyond 5.780e76, where products "
       "of lengths overflow double precision"},
      {{kSquare[0], {{1e20, 1e20}, {1e20 + 1e4, 1e20}, {1e20, 1e20 + 1e4}}}, 0, 1e-6,
       "the polygon from (0, 0) at z = 0: the outer ring's extent 1.414e-6 lies below 1e-12 of the model's "
       "extent 1.414e20, too small for double precision to place"},
      // A height that is no number, and a layer thinner than the kernel places.
      {kSquare, nan, 1e-6, "the polygon from (0, 0) at z = NaN: a coordinate NaN is no number"},
      {kSquare, inf, 1e-6,
       "the polygon from (0, 0) at z = inf: a coordinate inf lies beyond 5.780e76, where products of lengths "
       "overflow double precision"},
      {kSquare, 0, 1e-20,
       "the polygon from (0, 0) at z = 0: the layout's smallest feature 1.000e-20 lies below 1e-12 of the "
       "model's extent 1.414e-6, too small for double precision to place"},
  };
  for (const Case& c : cases) {
    // A fresh fixture for each case, because kSquare occurs in several of them and the check for
    // repeated polygons must not be what refuses it.
    Fixture g;
    auto refused = g.scene.add_polygon(c.polygon, true, dielectric(2), true, c.z, c.thickness, 1e-6);
    ASSERT_FALSE(refused.ok()) << c.message;
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_TRUE(g.geometry.objects().empty());
  }
  // The same polygon again, at the same height and thickness, would lie on itself; at
  // another height it is another prism.
  {
    Fixture g;
    ASSERT_TRUE(g.scene.add_polygon(kSquare, true, std::nullopt, false, 0, 1e-6, 0).ok());
    auto again = g.scene.add_polygon(kSquare, true, std::nullopt, false, 0, 1e-6, 0);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "the polygon from (0, 0) at z = 0: the same polygon is placed twice");
    EXPECT_TRUE(g.scene.add_polygon(kSquare, true, std::nullopt, false, 2e-6, 1e-6, 0).ok());
    EXPECT_EQ(g.geometry.objects().size(), 2u);
  }
  // A crossing ring encloses area: it is not refused here (the builders name it).
  {
    Fixture g;
    EXPECT_TRUE(g.scene.add_polygon({{{0, 0}, {2e-6, 2e-6}, {2e-6, 0}, {0, 2e-6}}}, false, std::nullopt, false, 0, 0, 0)
                    .ok());
  }
  // The empty polygon above came with a material, and that material must not be registered either
  // when the polygon is refused.
  EXPECT_TRUE(f.geometry.objects().empty());
  EXPECT_TRUE(f.table.material_names.empty());

  // The first error ends the prisms: what was placed stays, without material.
  auto ids = f.scene.add_prisms({kSquare, {}, kSquare}, dielectric(2), 0, 1e-6, 1e-6);
  ASSERT_FALSE(ids.ok());
  EXPECT_EQ(ids.error().message, "an empty polygon");
  // Only the first square was placed. The material is registered after the last polygon succeeds,
  // so object 0 is left with no slot, and a caller who wants all or nothing has to deal with that
  // object.
  EXPECT_EQ(f.geometry.objects().size(), 1u);
  EXPECT_TRUE(f.scene.materials.empty());
  EXPECT_FALSE(material_slot(f.table, 0).has_value());
}

TEST(LayoutScene, LiftPoints) {
  // The first function sets z for each point; the second adds the offset's x and y and takes its z
  // as it is, so (1, 2) with (10, 20, 30) gives (11, 22, 30).
  EXPECT_EQ(lift_points_at_z({{1, 2}, {3, 4}}, 5), (tessark::Ring3{{1, 2, 5}, {3, 4, 5}}));
  EXPECT_EQ(lift_points_offset({{1, 2}}, {10, 20, 30}), (tessark::Ring3{{11, 22, 30}}));
}
