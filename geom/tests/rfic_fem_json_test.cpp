/*
 * Builds small FEM JSON documents in memory, turns them into a scene with build_fem_json_scene,
 * and checks either the exact error text or the resulting boxes, prisms, port tabs, ground
 * patches, physics records and materials. Most tests start from one valid two-port document and
 * one set of options, change a few entries, and hand both to FemRun, which owns the geometry and
 * physics store that the build fills. Document lengths are in micrometres and scene lengths in
 * metres, so expected values carry a factor 1e-6. The last test calls the small index and unit
 * helpers directly, without a document.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>

#include <nlohmann/json.hpp>

#include "geom/layout_scene.hpp"
#include "geom/rfic/fem_json.hpp"

using namespace quellon;
using namespace quellon::rfic;
using json = nlohmann::json;

namespace {

// M1 (metal, 2..3 µm), V1 (via, 3..5), M2 (metal, 5..7); the top of the stack at 7 µm.
json fem_stack_layers() {
  // The gap between M1's top (3) and M2's bottom (5) is the 2 µm that a port tab has to span.
  // Changing a height here shifts the expected corners and box sizes of the tests below.
  return json::array({{{"id", "M1"}, {"z_um", 2.0}, {"thickness_um", 1.0}, {"type", "metal"}},
                      {{"id", "V1"}, {"z_um", 3.0}, {"thickness_um", 2.0}, {"type", "via"}},
                      {{"id", "M2"}, {"z_um", 5.0}, {"thickness_um", 2.0}, {"type", "metal"}}});
}

// Corners run counterclockwise from (x0, y0), and the first is not repeated at the end; the test
// of a closed outline appends that repeat itself.
json fem_rect(double x0, double y0, double x1, double y1) {
  return json::array({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}});
}

// Writes neither "holes" nor "polygon_cells"; a test that needs them adds the keys to the
// conductor afterwards.
json fem_conductor(const char* layer, json polygon) { return {{"layer", layer}, {"polygon", std::move(polygon)}}; }

// The position is in µm and is where the port is drawn, which need not be where its tab ends up:
// the build may move the site inward first.
json fem_port(const char* name, const char* layer, double x, double y) {
  return {{"name", name}, {"layer", layer}, {"x_um", x}, {"y_um", y}};
}

// Two M2 strips over one M1 plate, a port on each strip's far end.
json fem_two_port_doc() {
  // The tests below change entries by index, so the order is part of the fixture: conductor 0 is
  // the M1 plate, 1 the left strip with P1, 2 the right strip with P2. The strips stop at x = 45
  // and 55, so the two ports sit on separate pieces of M2.
  return {{"schema_version", 1},
          {"stack", {{"layers", fem_stack_layers()}, {"substrate", {{"thickness_um", 50.0}}}}},
          {"conductors",
           json::array({fem_conductor("M1", fem_rect(0, 0, 100, 40)), fem_conductor("M2", fem_rect(0, 10, 45, 30)),
                        fem_conductor("M2", fem_rect(55, 10, 100, 30))})},
          {"ports", json::array({fem_port("P1", "M2", 2, 20), fem_port("P2", "M2", 98, 20)})}};
}

// The port inset is deliberately not set here, and with these values the build then moves a site 1
// µm toward the drawing's centre. Tests that need the drawn position set the inset to 0.
FemJsonOptions fem_options() {
  FemJsonOptions o;
  // A fraction of the drawing's extent, added on both sides: a 100 µm wide drawing gives 100 + 2 ×
  // 25 = 150 µm.
  o.footprint_margin = 0.25;
  o.air_height_um = 100.0;
  o.conductor_maxh_um = 5.0;
  o.port_maxh_um = 2.0;
  o.port_tab_um = 2.0;
  o.port_z0 = 50.0;
  return o;
}

// One build together with what it wrote. The build receives just the scene, and the tests read the
// outcome from geometry and store, so both have to be declared before scene, which is initialised
// from them.
struct FemRun {
  Geometry geometry;
  PhysicsStore store;
  LayoutScene scene{{}, geometry, store};
  // Holds a failure until the constructor body replaces it with the build's outcome.
  Result<FemJsonBuild> result = fail(Error::runtime("not run"));

  // A null stack leaves the document to supply the material values; with a Stack, its slabs supply
  // them.
  explicit FemRun(const json& doc, const FemJsonOptions& o = fem_options(), const Stack* stack = nullptr) {
    result = build_fem_json_scene(scene, doc, stack, o);
  }
  // A build that succeeds where a text was expected shows up as "(built)" in the failed
  // comparison, instead of an access to an error that is not there.
  std::string error() const { return result ? std::string("(built)") : result.error().message; }
  // std::get throws when the object is not a sheet holding a plate, so a wrong kind of shape fails
  // the test rather than being misread.
  const tessark::Sheet::Plate& plate(ObjectId id) const {
    return std::get<tessark::Sheet::Plate>(std::get<tessark::Sheet>(geometry.object(id).shape.value).value);
  }
  // Like plate(), throws if the object holds another kind of shape.
  const tessark::PrimitiveSpec::Box& box(ObjectId id) const {
    return std::get<tessark::PrimitiveSpec::Box>(std::get<tessark::PrimitiveSpec>(geometry.object(id).shape.value).value);
  }
  // An unnamed object gives a visible placeholder, so comparing names needs no separate check for
  // a missing one.
  std::string name(ObjectId id) const { return geometry.object(id).name.value_or("(none)"); }
};

// The tolerance is absolute, 1e-15 m or a billionth of a micrometre. It absorbs the rounding of
// the conversion from µm, where an exact comparison could fail on the last bit.
void expect_vec_near(const Vec3& got, const Vec3& want, const char* what) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 1e-15) << what << " component " << k;
}

}  // namespace

// The cases pin the order of the checks: version, stack, its layers, conductors, ports, then
// polygons. A document that supplies one more part than the last gets the next message, so
// reordering the checks in the build breaks this table.
TEST(RficFemJson, SchemaVersionsAndStructureInOrder) {
  // A version that passes meets the next check: the missing stack.
  struct Case {
    // May edit the empty document or replace it whole, as the later cases do to supply several
    // sections at once.
    std::function<void(json&)> change;
    std::string message;
  };
  // A version that is absent, a string, fractional or 2^64 - 1 goes on to the stack check, whereas
  // the integers 2 and -1 are refused with their value in the text.
  const Case cases[] = {
      {[](json& d) { d["schema_version"] = 1; }, "FEM JSON: no stack"},
      {[](json& d) { d["schema_version"] = 1.0; }, "FEM JSON: no stack"},
      {[](json& d) { d["schema_version"] = "2"; }, "FEM JSON: no stack"},
      {[](json&) {}, "FEM JSON: no stack"},
      {[](json& d) { d["schema_version"] = 2.5; }, "FEM JSON: no stack"},
      {[](json& d) { d["schema_version"] = 18446744073709551615ULL; }, "FEM JSON: no stack"},
      {[](json& d) { d["schema_version"] = 2; }, "unsupported FEM JSON schema_version 2; supported: [1]"},
      {[](json& d) { d["schema_version"] = -1; }, "unsupported FEM JSON schema_version -1; supported: [1]"},
      {[](json& d) { d["stack"] = 3; }, "FEM JSON: no stack layers"},
      {[](json& d) { d["stack"] = {{"layers", json::array()}}; }, "FEM JSON: no stack layers"},
      {[](json& d) { d["stack"] = {{"layers", "M1"}}; }, "FEM JSON: no stack layers"},
      {[](json& d) { d["stack"] = {{"layers", fem_stack_layers()}}; }, "FEM JSON: no conductors"},
      {[](json& d) { d = {{"stack", {{"layers", fem_stack_layers()}}}, {"conductors", {{"a", 1}}}}; },
       "FEM JSON: no conductors"},
      {[](json& d) { d = {{"stack", {{"layers", fem_stack_layers()}}}, {"conductors", json::array()}}; },
       "FEM JSON: no ports"},
      {[](json& d) { d = {{"stack", {{"layers", fem_stack_layers()}}}, {"conductors", json::array()}, {"ports", 0}}; },
       "FEM JSON: no ports"},
      {[](json& d) {
         // With the three sections present but empty, the complaint is about polygons and not
         // ports: an empty port list is accepted, an empty conductor list is not.
         d = {{"stack", {{"layers", fem_stack_layers()}}}, {"conductors", json::array()}, {"ports", json::array()}};
       },
       "no conductor polygons in FEM JSON"},
  };
  for (const Case& c : cases) {
    // A fresh object for each case, so no change leaks into the next.
    json doc = json::object();
    c.change(doc);
    FemRun run(doc);
    EXPECT_EQ(run.error(), c.message) << doc.dump();
  }
  // A top-level array is reported like a document without a stack instead of raising a JSON type
  // error.
  FemRun not_an_object(json::array({1, 2}));
  EXPECT_EQ(not_an_object.error(), "FEM JSON: no stack");
}

// Each hostile change of the two-port document: its text, and nothing crashes.
TEST(RficFemJson, HostileDocumentsGiveTheirTexts) {
  struct Case {
    // Takes the options too, because some failures come from a length or mode there and not from
    // the document.
    std::function<void(json&, FemJsonOptions&)> change;
    std::string message;
  };
  // JSON text has no NaN, so it is put straight into the parsed value. The failure output below
  // prints it as null, because dump() writes NaN that way.
  const double nan = std::nan("");
  // Each row breaks an otherwise valid document, so the text must name what was broken. Conductor,
  // port, vertex, hole and cell numbers in the messages count from zero, like the indices used in
  // the changes.
  const Case cases[] = {
      {[](json& d, FemJsonOptions&) { d["conductors"][1]["polygon"] = "square"; }, "FEM JSON: a polygon is not a list"},
      {[](json& d, FemJsonOptions&) { d["conductors"][1] = 7; }, "FEM JSON: a polygon is not a list"},
      {[](json& d, FemJsonOptions&) { d["conductors"][1]["polygon"][2] = {1.0}; }, "FEM JSON: a vertex is not [x, y]"},
      {[](json& d, FemJsonOptions&) { d["conductors"][1]["polygon"][2] = 4; }, "FEM JSON: a vertex is not [x, y]"},
      {[](json& d, FemJsonOptions&) { d["conductors"][1]["holes"] = {"x"}; }, "FEM JSON: a polygon is not a list"},
      {[](json& d, FemJsonOptions&) { d["conductors"][0]["layer"] = 1; }, "FEM JSON: conductor 0: layer missing or not a string"},
      {[](json& d, FemJsonOptions&) { d["conductors"][0]["layer"] = "M3"; },
       "unknown stack layer M3 (an export from an older coilsmith that wrote generator-internal names such as 'm3' "
       "needs a re-export); known stack layers: [\"M1\", \"M2\", \"V1\"]"},
      {[](json& d, FemJsonOptions&) { d["stack"]["layers"][2].erase("thickness_um"); },
       "FEM JSON: stack layer M2: thickness_um missing or not a number"},
      {[](json& d, FemJsonOptions&) { d["stack"]["layers"][0]["z_um"] = "2"; },
       "FEM JSON: stack layer M1: z_um missing or not a number"},
      {[](json& d, FemJsonOptions&) { d["ports"][1]["x_um"] = "98"; }, "FEM JSON: port 1 (P2): x_um missing or not a number"},
      {[](json& d, FemJsonOptions&) { d["ports"][1]["y_um"] = nullptr; },
       "FEM JSON: port 1 (P2): y_um missing or not a number"},
      {[](json& d, FemJsonOptions&) { d["ports"][1].erase("name"); }, "FEM JSON: port 1: name missing or not a string"},
      {[](json& d, FemJsonOptions&) { d["ports"][1] = "P2"; }, "FEM JSON: port 1: layer missing or not a string"},
      {[](json& d, FemJsonOptions&) {
         // Layer types are matched with case: once "Metal" is written on all three layers, none
         // counts as metal.
         for (json& l : d["stack"]["layers"]) l["type"] = "Metal";
       },
       "FEM JSON: the stack has no metal layer"},
      {[](json& d, FemJsonOptions&) { d["conductors"][1]["polygon"] = json::array({{0, 10}, {45, 30}, {45, 10}, {0, 30}}); },
       "FEM JSON: a conductor outline on layer M2 crosses itself or its holes"},
      {[](json& d, FemJsonOptions&) { d["conductors"][1]["holes"] = json::array({fem_rect(40, 15, 50, 25)}); },
       "FEM JSON: a conductor outline on layer M2 crosses itself or its holes"},
      // Degenerate boxes and tabs.
      // Points that merge and layers without thickness would drop a conductor unsaid.
      {[](json& d, FemJsonOptions&) { d["conductors"][1]["polygon"] = json::array({{5, 5}, {5, 5}, {5, 5}, {5, 5}}); },
       "FEM JSON: conductor 1 (layer M2): its polygon has 1 distinct vertex (vertices closer than 0.01 µm merge) and "
       "encloses no area"},
      {[](json& d, FemJsonOptions&) {
         // Two pairs lie 0.005 µm apart, (45, 10) with (45.005, 10) and (0, 10) with (0, 10.005).
         // Both are under the 0.01 µm merge distance, so four points become two.
         d["conductors"][1]["polygon"] = json::array({{0, 10}, {45, 10}, {45.005, 10}, {0, 10.005}});
       },
       "FEM JSON: conductor 1 (layer M2): its polygon has 2 distinct vertices (vertices closer than 0.01 µm merge) "
       "and encloses no area"},
      {[](json& d, FemJsonOptions& o) {
         // This mode makes the build use the cells in place of the outline. Cell 0 is a good
         // rectangle, so the message has to single out cell 1, which is empty.
         o.via_mode = "cells";
         d["conductors"][2]["polygon_cells"] = json::array({fem_rect(55, 10, 80, 30), json::array()});
       },
       "FEM JSON: conductor 2 (layer M2): polygon cell 1 has 0 distinct vertices (vertices closer than 0.01 µm merge) "
       "and encloses no area"},
      {[](json& d, FemJsonOptions&) { d["stack"]["layers"][0]["thickness_um"] = 0.0; },
       "FEM JSON: conductor 0 (layer M1): stack layer M1: thickness_um 0 is not a positive thickness"},
      {[](json& d, FemJsonOptions&) { d["stack"]["layers"][0]["thickness_um"] = -2.0; },
       "FEM JSON: conductor 0 (layer M1): stack layer M1: thickness_um -2 is not a positive thickness"},
      {[](json& d, FemJsonOptions&) { d["stack"]["layers"][2]["thickness_um"] = -10.0; },
       "FEM JSON: stack layer M2: thickness_um -10 is not a positive thickness"},
      {[&](json& d, FemJsonOptions&) { d["stack"]["layers"][0]["z_um"] = nan; },
       "FEM JSON: the stack from z_um nan to 7 has no height"},
      {[](json& d, FemJsonOptions&) { d["stack"]["substrate"]["thickness_um"] = -1.0; },
       "FEM JSON: substrate thickness_um must be positive and finite, got -1"},
      // Lengths in three significant digits: -1e-300 gave a decimal of 394 characters.
      {[](json& d, FemJsonOptions&) { d["stack"]["layers"][0]["thickness_um"] = -1e-300; },
       "FEM JSON: conductor 0 (layer M1): stack layer M1: thickness_um -1e-300 is not a positive thickness"},
      {[](json& d, FemJsonOptions&) { d["stack"]["layers"][0]["thickness_um"] = -0.123456; },
       "FEM JSON: conductor 0 (layer M1): stack layer M1: thickness_um -0.123 is not a positive thickness"},
      {[](json& d, FemJsonOptions&) { d["stack"]["substrate"]["rho_ohm_cm"] = -5.0; },
       "FEM JSON: substrate rho_ohm_cm must be positive and finite, got -5"},
      {[](json&, FemJsonOptions& o) { o.air_height_um = 0.0; },
       "FEM JSON: air_height_um must be positive and finite, got 0"},
      {[&](json&, FemJsonOptions& o) { o.air_height_um = nan; },
       "FEM JSON: air_height_um must be positive and finite, got nan"},
      {[](json&, FemJsonOptions& o) { o.port_tab_um = 0.0; },
       "FEM JSON: port_tab_um must be positive and finite, got 0"},
      {[](json&, FemJsonOptions& o) { o.conductor_maxh_um = -1.0; },
       "FEM JSON: conductor_maxh_um must be positive and finite, got -1"},
      {[](json&, FemJsonOptions& o) { o.footprint_margin = -0.5; },
       "FEM JSON: footprint_margin -0.5 leaves a footprint of 0 x 0 m"},
      {[&](json& d, FemJsonOptions&) {
         // Every vertex is bad in both coordinates, so the text shows where the scan stops: first
         // conductor, first vertex, x before y. The string is quoted in the message as it stands
         // in the JSON.
         for (json& c : d["conductors"])
           for (json& v : c["polygon"]) v = {"x", nan};
       },
       "FEM JSON: conductor 0 (layer M1): vertex 0 of its polygon has x \"x\", not a finite number"},
      {[&](json& d, FemJsonOptions&) { d["ports"][0]["x_um"] = nan; }, "FEM JSON: port P1 is not at a finite point"},
      {[&](json& d, FemJsonOptions&) {
         // Hole vertices are checked for finite numbers as the outline's are. The path below reads
         // hole 0, vertex 1, y, and the message gives the same indices.
         d["conductors"][0]["holes"] = {fem_rect(10, 10, 20, 20)};
         d["conductors"][0]["holes"][0][1][1] = nan;
       },
       "FEM JSON: conductor 0 (layer M1): vertex 1 of hole 0 has y NaN, not a finite number"},
      {[](json& d, FemJsonOptions&) { d["stack"]["substrate"]["er"] = "11"; },
       "FEM JSON: substrate er is \"11\", not a number"},
      {[](json& d, FemJsonOptions&) { d["ports"][1]["name"] = "P1"; }, "FEM JSON: ports 0 and 1 are both named \"P1\""},
      // A port on the lowest metal has nothing below it: its tab would sit inside M1.
      {[](json& d, FemJsonOptions&) { d["ports"][1]["layer"] = "M1"; },
       "FEM JSON: port P2 on layer M1 has no conductor below it, and its layer is not above the top of the lowest "
       "metal layer M1: its tab would stand inside the conductor"},
  };
  for (const Case& c : cases) {
    // Document and options are both rebuilt per case, since a change may touch either.
    json doc = fem_two_port_doc();
    FemJsonOptions o = fem_options();
    c.change(doc, o);
    FemRun run(doc, o);
    EXPECT_EQ(run.error(), c.message) << doc.dump();
  }
}

// The list of known layers must not depend on the order in the document: M2 is declared first here
// but listed second. The entry whose id is a number is left out of the list and raises no error of
// its own, although it lacks a thickness too.
TEST(RficFemJson, UnknownLayerListsTheIdsSortedBytewise) {
  json doc = fem_two_port_doc();
  doc["stack"]["layers"] = json::array({{{"id", "M2"}, {"z_um", 5.0}, {"thickness_um", 2.0}, {"type", "metal"}},
                                        {{"id", "M1"}, {"z_um", 2.0}, {"thickness_um", 1.0}, {"type", "metal"}},
                                        {{"id", 3}, {"z_um", 1.0}}});
  // Lower case, so it matches no id in the stack and triggers the message.
  doc["conductors"][0]["layer"] = "m3";
  FemRun run(doc);
  // Compares the tail alone; the full text is pinned by the hostile-document table.
  EXPECT_TRUE(run.error().ends_with("known stack layers: [\"M1\", \"M2\"]")) << run.error();
}

// Follows one good build from the three boxes through conductors, tabs and physics records to the
// materials, with numbers worked out by hand from the fixture.
TEST(RficFemJson, TwoPortSceneBoxesTabsAndPhysics) {
  FemRun run(fem_two_port_doc());
  ASSERT_TRUE(run.result) << run.error();
  const FemJsonBuild& b = *run.result;
  constexpr double um = 1e-6;
  // Drawing 100 × 40 µm, margin 0.25 on each side: 150 × 60 µm about (50, 20).
  const Vec3 size{150 * um, 60 * um, 0}, corner{-25 * um, -10 * um, 0};
  // The boxes stack without a gap. The substrate's top is M1's bottom at 2 µm, so 50 µm of it
  // starts at -48; the oxide fills 2 to 7, up to the top of M2; the air starts at 7 and is 100
  // high.
  const auto& sub = run.box(b.substrate);
  const auto& ox = run.box(b.oxide);
  const auto& air = run.box(b.air);
  expect_vec_near(sub.size, {size[0], size[1], 50 * um}, "substrate size");
  expect_vec_near(sub.position, {corner[0], corner[1], -48 * um}, "substrate corner");
  expect_vec_near(ox.size, {size[0], size[1], 5 * um}, "oxide size");
  expect_vec_near(ox.position, {corner[0], corner[1], 2 * um}, "oxide corner");
  expect_vec_near(air.size, {size[0], size[1], 100 * um}, "air size");
  expect_vec_near(air.position, {corner[0], corner[1], 7 * um}, "air corner");
  EXPECT_NEAR(b.maxh, 12 * um, 1e-18);

  // Prisms are grouped by layer, so three drawn conductors give two entries, with both strips
  // under M2.
  ASSERT_EQ(b.conductors.size(), 2u);
  EXPECT_EQ(b.conductors[0].first, "M1");
  EXPECT_EQ(b.conductors[0].second.size(), 1u);
  EXPECT_EQ(b.conductors[1].first, "M2");
  EXPECT_EQ(b.conductors[1].second.size(), 2u);
  for (const NamedIds& g : b.conductors)
    for (ObjectId id : g.second) {
      // A prism is named after its layer, so the two strips share the name M2.
      EXPECT_EQ(run.name(id), g.first);
      EXPECT_TRUE(run.geometry.object(id).is_void) << "conductor prisms are hollowed into walls";
    }

  // P1 at (2, 20) moves 1 µm toward the centre (50, 20); its tab runs along −y... the
  // direction (−d_y, d_x)/r with d = (−47, 0) is (0, −1); P2's is (0, +1). Both end on
  // the M1 plate's top (3 µm) and reach the M2 bottom (5 µm).
  ASSERT_EQ(b.ports.size(), 2u);
  // The tab is centred on the moved site: P1 sits at (3, 20) and u is 2 µm along -y, so the corner
  // lies half a tab back at y = 21. P2 mirrors this at (97, 20), starting from y = 19.
  const struct {
    const char* name;
    Vec3 corner, u;
  } want[] = {{"P1", {3 * um, 21 * um, 3 * um}, {0, -2 * um, 0}}, {"P2", {97 * um, 19 * um, 3 * um}, {0, 2 * um, 0}}};
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(b.ports[k].first, want[k].name);
    EXPECT_EQ(run.name(b.ports[k].second), want[k].name);
    const auto& plate = run.plate(b.ports[k].second);
    expect_vec_near(plate.corner, want[k].corner, want[k].name);
    expect_vec_near(plate.u, want[k].u, want[k].name);
    expect_vec_near(plate.v, {0, 0, 2 * um}, want[k].name);
  }
  // Both tabs land on the M1 plate, so no ground patch is needed beneath them.
  EXPECT_TRUE(b.ground_patches.empty());

  // PEC on the walls, one lumped port per tab, one absorbing record on the outer air faces.
  const auto& physics = run.store.physics;
  // The indices below rely on the records' order: conductor walls first, then the ports in
  // document order, then the absorbing boundary.
  ASSERT_EQ(physics.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<PhysicsKind::Pec>(physics[0].kind.value));
  EXPECT_FALSE(physics[0].targets.empty());
  for (std::size_t k = 0; k < 2; ++k) {
    const auto& face = std::get<PhysicsKind::Face>(physics[1 + k].kind.value);
    const auto& lumped = std::get<FaceSpec::Lumped>(face.spec.value);
    EXPECT_EQ(lumped.z0, 50.0);
    // The same direction as the tab's v edge, up from the lower conductor to the port's own.
    EXPECT_EQ(lumped.direction, (Triple{0, 0, 1}));
    EXPECT_EQ(physics[1 + k].targets, (std::vector<Target>{Target{Target::Object{b.ports[k].second}}}));
  }
  const auto& abc = std::get<PhysicsKind::Face>(physics[3].kind.value);
  EXPECT_TRUE(std::holds_alternative<FaceSpec::Abc>(abc.spec.value));
  // The air box's top and its four sides lie on the model's box; its floor does not.
  EXPECT_EQ(physics[3].targets.size(), 5u);

  // Materials: substrate (11.7, σ = 100/10), oxide (4.2), air.
  ASSERT_EQ(run.scene.materials.size(), 3u);
  // The fixture gives the substrate neither er nor rho_ohm_cm, so these are the build's defaults.
  // A resistivity of 10 ohm cm is 0.1 ohm m, hence 10 S/m.
  EXPECT_EQ(run.scene.materials[0].spec.er, 11.7);
  EXPECT_EQ(run.scene.materials[0].spec.conductivity, 10.0);
  EXPECT_EQ(run.scene.materials[1].spec.er, 4.2);
  EXPECT_TRUE(run.scene.materials[2].spec.air);
}

// Where a port's tab ends and which ground sites share a patch.
TEST(RficFemJson, PortSitesViasAndGroundPatches) {
  constexpr double um = 1e-6;
  // A zero first_u means the direction is not checked in that row; the rows about grouping look at
  // patch names and height alone.
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::vector<std::string> patches;  // names of the ground patches
    double z_low_um;                   // of the first port's tab
    Vec3 first_u;                      // of the first port's tab (m)
  };
  // Removes the plate but not the M1 layer. The ports then have no conductor below, and their tabs
  // still end at the height of M1's top, 3 µm.
  const auto no_m1 = [](json& d) { d["conductors"].erase(0); };
  const Case cases[] = {
      {"M1 below both ports", [](json&) {}, {}, 3.0, {0, -2 * um, 0}},
      {"a centre port runs along +y",
       [](json& d) {
         // The port sits exactly on the drawing's centre (50, 20), where the offset d is zero and
         // (-d_y, d_x)/r has no value. The expected direction is the fallback, +y.
         d["conductors"] = json::array({fem_conductor("M1", fem_rect(0, 0, 100, 40)),
                                        fem_conductor("M2", fem_rect(40, 10, 60, 30))});
         d["ports"] = json::array({fem_port("C", "M2", 50, 20)});
       },
       {}, 3.0, {0, 2 * um, 0}},
      {"a via to M1 passes on to the ground",
       [](json& d) {
         // The via's centre (3, 20) lies inside P1's strip and over the plate, so M1 is joined to
         // the port's own conductor and no longer serves as the other end of its tab. The port
         // goes to the ground and gets a patch, at the same 3 µm.
         d["conductors"].push_back(fem_conductor("V1", fem_rect(1, 18, 5, 22)));
         d["ports"].erase(1);
       },
       {"gnd_P1"}, 3.0, {0, -2 * um, 0}},
      {"a via centre outside the port's strip joins nothing",
       [](json& d) {
         // The centre (3, 34) is over the plate but above the strip, which ends at y = 30. Nothing
         // is joined, so the tab still ends on M1 and no patch appears.
         d["conductors"].push_back(fem_conductor("V1", fem_rect(1, 32, 5, 36)));
         d["ports"].erase(1);
       },
       {}, 3.0, {0, -2 * um, 0}},
      {"ground sites 3 tabs apart share a patch",
       [&](json& d) {
         no_m1(d);
         // 6 µm apart with a 2 µm tab.
         d["ports"] = json::array({fem_port("P1", "M2", 20, 14), fem_port("P2", "M2", 20, 20)});
       },
       {"gnd_P1_P2"}, 3.0, {}},
      {"ground sites 5 tabs apart get one each",
       [&](json& d) {
         no_m1(d);
         // 10 µm apart with a 2 µm tab; this row and the previous one bracket the distance at
         // which sites stop sharing.
         d["ports"] = json::array({fem_port("P1", "M2", 20, 10), fem_port("P2", "M2", 20, 20)});
       },
       {"gnd_P1", "gnd_P2"}, 3.0, {}},
      {"a chain of close sites is one group, in site order",
       [&](json& d) {
         no_m1(d);
         // A and C are 12 µm apart, too far to share directly by the row above, but D lies 6 µm
         // from each and links them. B is 50 µm away and stays alone. The name lists members in
         // document order, not in the order they were linked.
         d["ports"] = json::array({fem_port("A", "M2", 20, 26), fem_port("B", "M2", 70, 20),
                                   fem_port("C", "M2", 20, 14), fem_port("D", "M2", 20, 20)});
       },
       {"gnd_A_C_D", "gnd_B"}, 3.0, {}},
  };
  for (const Case& c : cases) {
    json doc = fem_two_port_doc();
    c.change(doc);
    FemJsonOptions o = fem_options();
    o.port_inset_um = 0.0;  // keep the sites where they are drawn
    // The row's description also selects its setup: rows starting with these words go back to the
    // unset inset. Rewording one can therefore change what it tests.
    if (std::string(c.what).starts_with("M1 below") || std::string(c.what).starts_with("a via"))
      o.port_inset_um.reset();
    FemRun run(doc, o);
    ASSERT_TRUE(run.result) << c.what << ": " << run.error();
    std::vector<std::string> names;
    for (ObjectId id : run.result->ground_patches) names.push_back(run.name(id));
    EXPECT_EQ(names, c.patches) << c.what;
    const auto& plate = run.plate(run.result->ports.at(0).second);
    EXPECT_NEAR(plate.corner[2], c.z_low_um * um, 1e-18) << c.what;
    // Skips the rows that left the direction at zero.
    if (c.first_u != Vec3{}) expect_vec_near(plate.u, c.first_u, c.what);
  }
}

// Checks the size and place of a shared patch, where the table above looks only at names.
TEST(RficFemJson, GroundPatchFramesItsSitesAtTheLowestMetalTop) {
  constexpr double um = 1e-6;
  json doc = fem_two_port_doc();
  // Without the plate both ports go to the ground; the patch still lies at 3 µm because that
  // height comes from the layer in the stack, not from a drawn conductor.
  doc["conductors"].erase(0);
  doc["ports"] = json::array({fem_port("P1", "M2", 20, 14), fem_port("P2", "M2", 20, 20)});
  FemJsonOptions o = fem_options();
  o.port_inset_um = 0.0;
  FemRun run(doc, o);
  ASSERT_TRUE(run.result) << run.error();
  ASSERT_EQ(run.result->ground_patches.size(), 1u);
  // m = max(2 µm, 4 µm) around the sites' box x = 20, y 14..20.
  const auto& plate = run.plate(run.result->ground_patches[0]);
  // The 4 µm margin is taken off the low corner, giving 16 and 10, and added on both sides of the
  // 0 by 6 µm site box, giving 8 by 14.
  expect_vec_near(plate.corner, {16 * um, 10 * um, 3 * um}, "corner");
  expect_vec_near(plate.u, {8 * um, 0, 0}, "u");
  expect_vec_near(plate.v, {0, 14 * um, 0}, "v");
  // The patch is a perfect conductor with the walls.
  const auto& pec = run.store.physics.at(0).targets;
  // Patches follow the conductor walls in the target list, so the one patch is last.
  EXPECT_EQ(pec.back(), Target{Target::Object{run.result->ground_patches[0]}});
}

// The same document is built in both modes, so the differences in prisms and holes come from the
// mode alone.
TEST(RficFemJson, OutlinesCellsAndHoles) {
  json doc = fem_two_port_doc();
  // The first M2 strip drawn with a closing repeat, two cells and a two-point hole.
  json strip = fem_rect(0, 10, 45, 30);
  // The repeat must merge with the first vertex, so the prism keeps four points and not five.
  strip.push_back({0.0, 10.0});
  doc["conductors"][1]["polygon"] = strip;
  // The two-point hole encloses no area and is dropped without an error, unlike an outline of that
  // kind, which is refused. One of the two holes remains.
  doc["conductors"][1]["holes"] = json::array({json::array({{10, 15}, {20, 15}}), fem_rect(30, 15, 35, 25)});
  // The cells split the strip at x = 20 and together cover its whole outline.
  doc["conductors"][1]["polygon_cells"] = json::array({fem_rect(0, 10, 20, 30), fem_rect(20, 10, 45, 30)});
  // A conductor far to the left widens the footprint.
  doc["conductors"].push_back(fem_conductor("M1", fem_rect(-100, 0, -90, 5)));
  struct Case {
    const char* mode;
    std::size_t m2_prisms;
    std::size_t first_holes;
    std::size_t first_points;
  };
  // Merged gives one prism per M2 strip, the first with its one real hole. Cells gives two prisms
  // for the first strip plus one for the second, and the holes are not applied to the cells.
  for (const Case& c : {Case{"merged", 2, 1, 4}, Case{"cells", 3, 0, 4}}) {
    FemJsonOptions o = fem_options();
    o.via_mode = c.mode;
    FemRun run(doc, o);
    ASSERT_TRUE(run.result) << c.mode << ": " << run.error();
    ASSERT_EQ(run.result->conductors.size(), 2u) << c.mode;
    const auto& m2 = run.result->conductors[1].second;
    EXPECT_EQ(m2.size(), c.m2_prisms) << c.mode;
    // The first M2 prism comes from the strip edited above, or from its first cell.
    const auto& prism = std::get<tessark::PrimitiveSpec::PolygonExtrusion>(
        std::get<tessark::PrimitiveSpec>(run.geometry.object(m2[0]).shape.value).value);
    EXPECT_EQ(prism.holes.size(), c.first_holes) << c.mode;
    EXPECT_EQ(prism.outer.size(), c.first_points) << c.mode;
    EXPECT_NEAR(prism.height, 2e-6, 1e-20) << c.mode;
    // Drawing −100..100 µm wide: 200 × 1.5 = 300 µm.
    EXPECT_NEAR(run.box(run.result->oxide).size[0], 300e-6, 1e-18) << c.mode;
  }
}

// A Stack passed alongside the document overrides its material values but not its geometry.
TEST(RficFemJson, StackSlabsReplaceTheDocumentsMaterials) {
  std::vector<PdkLayer> layers = {PdkLayer::make("M1", 1, 0, 2e-6, 1e-6, "#a", "metal")};
  // Varies just the slabs, so a stack can lack one of the two the build looks for. The result of
  // make is dereferenced unchecked, which requires the layers, slabs and materials to form a valid
  // stack.
  const auto with = [&](std::vector<DielectricLayer> slabs) {
    std::vector<StackMaterial> materials = {StackMaterial::make("si", "semiconductor", "#1", 11.9, 0, 7.5),
                                            StackMaterial::make("sio2", "dielectric", "#2", 3.9, 0.002, 0)};
    return *Stack::make("s", layers, std::move(slabs), std::move(materials));
  };
  // Slab positions are in metres. The silicon is 100 µm thick here against 50 µm in the document,
  // which lets the size check below tell the two sources apart.
  const Stack full = with({{"sub", "si", -1e-4, 1e-4}, {"ox", "sio2", 0, 1e-5}});
  const Stack no_sub = with({{"ox", "sio2", 0, 1e-5}});
  const Stack no_ox = with({{"sub", "si", -1e-4, 1e-4}});
  json doc = fem_two_port_doc();
  // Values unlike the stack's, so that a leak from the document would show: it would give er 2 and
  // 100/1 = 100 S/m instead of 11.9 and 7.5.
  doc["stack"]["substrate"]["er"] = 2.0;
  doc["stack"]["substrate"]["rho_ohm_cm"] = 1.0;
  FemRun built(doc, fem_options(), &full);
  ASSERT_TRUE(built.result) << built.error();
  EXPECT_EQ(built.scene.materials[0].spec.er, 11.9);
  EXPECT_EQ(built.scene.materials[0].spec.conductivity, 7.5);
  EXPECT_EQ(built.scene.materials[1].spec.er, 3.9);
  EXPECT_EQ(built.scene.materials[1].spec.tand, 0.002);
  EXPECT_NEAR(built.box(built.result->substrate).size[2], 50e-6, 1e-18) << "the document still sets the thickness";
  // A missing slab is an error; the build does not fall back on the document's values, though they
  // are there.
  EXPECT_EQ(FemRun(doc, fem_options(), &no_sub).error(), "the stack has no semiconductor substrate slab");
  EXPECT_EQ(FemRun(doc, fem_options(), &no_ox).error(), "the stack has no oxide slab");
  // The control: the same document without a stack does use its own er and resistivity.
  FemRun plain(doc);
  ASSERT_TRUE(plain.result);
  EXPECT_EQ(plain.scene.materials[0].spec.er, 2.0);
  EXPECT_EQ(plain.scene.materials[0].spec.conductivity, 100.0);
}

// An empty port list is a valid model, not an error, and it skips the checks that concern tabs.
TEST(RficFemJson, EmptyPortsBuildBoxesAndConductorsOnly) {
  json doc = fem_two_port_doc();
  doc["ports"] = json::array();
  FemJsonOptions o = fem_options();
  o.port_tab_um = NAN;  // unused without ports
  FemRun run(doc, o);
  ASSERT_TRUE(run.result) << run.error();
  EXPECT_TRUE(run.result->ports.empty());
  EXPECT_TRUE(run.result->ground_patches.empty());
  EXPECT_EQ(run.result->conductors.size(), 2u);
  EXPECT_EQ(run.store.physics.size(), 2u);  // conductors and the absorbing boundary
}

// Covers the helpers' order, duplicates, bounds and rounding, which the scene tests would not
// single out.
TEST(RficFemJson, CollectionSteps) {
  const std::vector<Point2> m = um_points_to_m(std::vector<Point2>{{33.0, 0.1}});
  ASSERT_EQ(m.size(), 1u);
  // Compares bits because a tolerance would hide the point: the conversion must round as
  // multiplying by 1e-6 does, and dividing by 1e6 lands on a different double for both inputs.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(m[0][0]), std::bit_cast<std::uint64_t>(3.2999999999999996e-05));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(m[0][1]), std::bit_cast<std::uint64_t>(1e-07));
  EXPECT_NE(m[0][0], 33.0 / 1e6);
  EXPECT_NE(m[0][1], 0.1 / 1e6);
  EXPECT_TRUE(um_points_to_m({}).empty());

  std::vector<PortSite> sites(4);
  const char* names[] = {"a", "b", "c", "d"};
  for (std::size_t k = 0; k < 4; ++k) {
    sites[k].name = names[k];
    // Marks a, c and d but not b. In the checks below, ungrounded_port_indices returns the sites
    // whose flag is set.
    sites[k].ground = k != 1;
  }
  struct Range {
    std::size_t start, end;
    std::vector<std::size_t> want;
  };
  // The range is half open and the results are positions in the whole list, not offsets from
  // start. An empty or reversed range gives an empty list.
  for (const Range& r : {Range{0, 4, {0, 2, 3}}, Range{1, 3, {2}}, Range{2, 2, {}}, Range{3, 1, {}}})
    EXPECT_EQ(ungrounded_port_indices(sites, r.start, r.end), r.want) << r.start << ".." << r.end;
  for (PortSite& s : sites) s.ground = false;
  EXPECT_TRUE(ungrounded_port_indices(sites, 0, 4).empty());
  // The end 5 lies past the four sites. It throws although no flag is set any more, so the bound
  // is checked regardless of what would be found.
  EXPECT_THROW((void)ungrounded_port_indices(sites, 3, 5), InternalError);

  // Picks keep their order and repeats. The names come back as string_view, which owns no text, so
  // the sites have to outlive the result.
  const std::vector<std::size_t> picks = {3, 0, 3};
  EXPECT_EQ(port_names_at(picks, sites), (std::vector<std::string_view>{"d", "a", "d"}));
  EXPECT_TRUE(port_names_at({}, sites).empty());
  // Index 4 is one past the last site, the nearest value that must be refused.
  EXPECT_THROW((void)port_names_at(std::vector<std::size_t>{4}, sites), InternalError);

  std::vector<FaceKey> keys(3);
  // Distinct owners make the keys unequal, so the comparisons below can tell which one was picked.
  for (std::size_t k = 0; k < 3; ++k) keys[k].owner = 10 + k;
  const std::vector<FaceKey> got = keys_at({2, 0, 2}, keys);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], keys[2]);
  EXPECT_EQ(got[1], keys[0]);
  EXPECT_EQ(got[2], keys[2]);
  EXPECT_THROW((void)keys_at({3}, keys), InternalError);
}
