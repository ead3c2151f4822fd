/*
 * Builds small chip models from generated GDS layouts and a toy layer stack, then checks the
 * solids, materials, mesh sizes, ports and boundary records that come out. A test usually writes
 * its layout with BuildGdsFile, adjusts the toy options and constructs a BuildRun, which runs the
 * build at once into a geometry and physics store of its own. The ids in the build result lead to
 * shapes and drawing order in the geometry and to materials in the store and scene. The result has
 * to be tested for success before the slabs, conductors or ports are read from it. Some tests call
 * the rules behind the build directly, with no layout at all.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "geom/key.hpp"
#include "geom/layout_scene.hpp"
#include "geom/model_queries.hpp"
#include "geom/rfic/build.hpp"
#include "geom/tests/gds_writer.hpp"

using namespace quellon;
using namespace quellon::rfic;
namespace tg = quellon::testing_gds;

namespace {

// Lengths in the stack and the options are in metres; coordinates given to rect_um are plain
// micrometres and are not multiplied by this.
constexpr double um = 1e-6;

// A GDS file of one top cell (database unit 1 nm), removed with the fixture.
struct BuildGdsFile {
  std::string path;
  explicit BuildGdsFile(std::vector<tg::CellSpec> cells) {
    // mkstemp writes the unique name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/rfic_build_XXXXXX";
    const int fd = mkstemp(name);
    // mkstemp also opens the file. The bytes are written through a stream of their own, so this
    // descriptor just needs closing.
    close(fd);
    path = name;
    tg::LibrarySpec lib;
    lib.cells = std::move(cells);
    const std::vector<std::uint8_t> bytes = tg::write(lib);
    // The stream is a temporary that dies at the end of this statement, which flushes and closes
    // the file before the constructor returns and a build opens it by path.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  }
  // The file goes with the object, so the object has to outlive each build that reads its path; a
  // copy would remove the same file when it dies.
  ~BuildGdsFile() { std::remove(path.c_str()); }
};

// A rectangle in micrometres on a GDS layer.
tg::Boundary rect_um(int layer, double x0, double y0, double x1, double y1, int datatype = 0) {
  // Coordinates are whole nanometres, the database unit: 0.5 um becomes 500. Rounding instead of
  // truncating keeps a product such as 1.1 * 1000 from landing one unit low.
  auto nm = [](double v) { return static_cast<std::int32_t>(std::lround(v * 1000)); };
  // The first corner is repeated at the end because a GDS boundary is a closed ring: five points
  // for four corners, counter-clockwise when x0 < x1 and y0 < y1.
  return {layer, datatype, {{nm(x0), nm(y0)}, {nm(x1), nm(y0)}, {nm(x1), nm(y1)}, {nm(x0), nm(y1)}, {nm(x0), nm(y0)}}};
}

// Substrate [-100, 0] µm, oxide [0, 10], nitride passivation [10, 11], air [11, 111];
// M1 at 2 µm (1 µm), V1 at 3 µm (2 µm), M2 at 5 µm (2 µm), all copper.
Stack toy_stack(bool with_slabs = true) {
  // The two numbers after each name are the GDS layer and datatype, which the rectangles of
  // toy_layout match; then come the bottom height and the thickness. M1 ends at 3 um where V1
  // starts, and V1 ends at 5 um where M2 starts.
  std::vector<PdkLayer> layers = {PdkLayer::make("M1", 1, 0, 2 * um, 1 * um, "#a", "metal"),
                                  PdkLayer::make("V1", 2, 0, 3 * um, 2 * um, "#b", "via"),
                                  PdkLayer::make("M2", 3, 0, 5 * um, 2 * um, "#c", "metal")};
  for (PdkLayer& l : layers) l.sigma = 5.8e7;
  std::vector<DielectricLayer> slabs;
  // Without slabs the stack still has its layers and materials, which is what the test of the
  // missing background needs.
  if (with_slabs)
    slabs = {{"sub", "si", -100 * um, 100 * um},
             {"ox", "sio2", 0, 10 * um},
             {"pass", "nit", 10 * um, 1 * um},
             {"air", "air", 11 * um, 100 * um}};
  std::vector<StackMaterial> materials = {StackMaterial::make("si", "semiconductor", "#1", 11.9, 0, 10),
                                          StackMaterial::make("sio2", "dielectric", "#2", 4.1, 0, 0),
                                          StackMaterial::make("nit", "dielectric", "#3", 7.0, 0.01, 0),
                                          StackMaterial::make("air", "dielectric", "#4", 1.0, 0, 0)};
  return *Stack::make("toy", std::move(layers), std::move(slabs), std::move(materials));
}

// M1 20 × 10 µm, a via and M2 over it.
std::vector<tg::CellSpec> toy_layout(std::vector<tg::Element> extra = {}) {
  // The via's 4 by 4 um lies inside both metals in plan, so it joins M1's top to M2's bottom over
  // its whole area.
  std::vector<tg::Element> e = {rect_um(1, 0, 0, 20, 10), rect_um(2, 8, 3, 12, 7), rect_um(3, 5, 2, 15, 8)};
  e.insert(e.end(), extra.begin(), extra.end());
  return {{"TOP", std::move(e)}};
}

// Valid options that the tests then alter one at a time. The default MeshSpec gives the 5 um
// conductor size and 40 um slab size expected below, and the 50 um of air is also the thickness of
// the absorbing shell.
BuildOptions toy_options() {
  BuildOptions o;
  o.margin = 5 * um;
  o.air = 50 * um;
  o.band = std::pair{1e9, 1e10};
  MeshSpec spec;
  o.mesh.value = spec;
  o.boundary = "pml";
  return o;
}

// The tolerance is 1e-15 m, a billionth of a micrometre: enough for rounding in sums of micrometre
// lengths and far below any feature size.
void expect_near_vec(const Vec3& got, const Vec3& want) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 1e-15) << "component " << k;
}

// The scene works on the geometry and store declared above it, and members are constructed in that
// order, so they must stay ahead of it. Tests read the two directly after the build.
struct BuildRun {
  Geometry geometry;
  PhysicsStore store;
  LayoutScene scene{{}, geometry, store};
  Result<BuildResult> result = fail(Error::runtime("not run"));

  // A refused build does not throw here: its error stays in the result, so the same helper serves
  // tests that expect success and tests that expect a message.
  BuildRun(const std::string& path, const Stack& stack, const BuildOptions& o) {
    result = build_rfic_model(scene, path, stack, o);
  }
  // Also a check of the shape: std::get throws if the object is not a primitive or the primitive
  // is not a box.
  const tessark::PrimitiveSpec::Box& box(ObjectId id) const {
    return std::get<tessark::PrimitiveSpec::Box>(std::get<tessark::PrimitiveSpec>(geometry.object(id).shape.value).value);
  }
  std::vector<std::string> slab_names() const {
    std::vector<std::string> out;
    for (const NamedIds& s : result->slabs) out.push_back(s.first);
    return out;
  }
  // The store maps an object to a material number, which is then looked up among the scene's
  // materials. An object without a material throws at at(), which fails the test; a hollow
  // conductor is such an object.
  const NativeMaterial& material_of(ObjectId id) const {
    const std::size_t slot = store.material_of.at(Target{Target::Object{id}});
    for (const NativeMaterial& m : scene.materials)
      if (m.name == slot) return m;
    throw std::runtime_error("no material");
  }
};

// The warnings but the one of conductors meshed coarser than their thickness, which the
// toy stack's 5 um conductor size gives every build.
std::vector<std::string> rb_besides_order_one(const std::vector<std::string>& warnings) {
  std::vector<std::string> out;
  for (const std::string& w : warnings)
    if (w.rfind("rfic.build: the conductor", 0) != 0) out.push_back(w);
  return out;
}

}  // namespace

TEST(RficBuild, OptionChecksInOrderBeforeTheLayoutIsRead) {
  const Stack bare = toy_stack(false), full = toy_stack();
  struct Case {
    const Stack* stack;
    std::function<void(BuildOptions&)> change;
    std::string message;
  };
  // Three faults at once, so the message shows which check runs first. On the stack without slabs
  // the slabs are reported; on the full stack it is the passivation.
  const auto all_bad = [](BuildOptions& o) {
    o.passivation = "flat";
    o.boundary = "open";
    o.pec_floor = true;
  };
  // The path in these cases does not exist, so getting an option's message proves that the check
  // came before the file was opened. The last case has nothing wrong in its options and so gets as
  // far as the missing file. NAN is listed because a plain test for air <= 0 would let it through.
  const Case cases[] = {
      {&bare, all_bad, "stack has no background dielectrics"},
      {&full, all_bad, "passivation must be planar|conformal|none, got flat"},
      {&full, [](BuildOptions& o) { o.boundary = "open"; }, "boundary must be abc|pml, got open"},
      {&full, [](BuildOptions& o) { o.pec_floor = true; }, "pec_floor is an ABC-mode option"},
      {&full, [](BuildOptions& o) { o.conductor_model["M2"] = "PEC"; },
       "rfic.build: conductor model PEC of layer M2 is not one of pec, sibc, volume, volume_iso, auto"},
      {&full, [](BuildOptions& o) { o.air = 0; }, "rfic.build: air must be positive and finite, got 0"},
      {&full, [](BuildOptions& o) { o.air = NAN; }, "rfic.build: air must be positive and finite, got nan"},
      {&full, [](BuildOptions& o) { o.air_top = -1e-6; }, "rfic.build: air_top must be positive and finite"},
      {&full, [](BuildOptions& o) { o.margin = INFINITY; }, "rfic.build: margin must be finite, got inf"},
      {&full,
       [](BuildOptions& o) {
         o.passivation = "conformal";
         o.pass_t_top = 0.0;
       },
       "rfic.build: pass_t_top must be positive and finite, got 0"},
      {&full, [](BuildOptions& o) { o.passivation = "none"; o.boundary = "abc"; }, "missing.gds"},
  };
  for (const Case& c : cases) {
    BuildOptions o = toy_options();
    c.change(o);
    Geometry g;
    PhysicsStore store;
    LayoutScene scene{{}, g, store};
    auto r = build_rfic_model(scene, "/nonexistent/missing.gds", *c.stack, o);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
    // A refusal must leave the caller's geometry untouched, with no half-built model in it.
    EXPECT_TRUE(g.objects().empty()) << c.message;
  }
}

TEST(RficBuild, MeshSizesThatMakeNoSizeAreRefused) {
  BuildGdsFile file(toy_layout());
  const Stack stack = toy_stack();
  // The sizes cover each place a MeshSpec holds one: the conductors, the common scale, a slab by
  // name and a graded zone, whose pair is height then size.
  const std::pair<std::function<void(MeshSpec&)>, std::string> cases[] = {
      {[](MeshSpec& s) { s.conductor = 0; }, "mesh size conductor must be positive and finite, got 0"},
      {[](MeshSpec& s) { s.scale = NAN; }, "mesh size scale must be positive and finite, got nan"},
      {[](MeshSpec& s) { s.slabs["ox"] = -1; }, "mesh size of slab ox must be positive and finite, got -1"},
      {[](MeshSpec& s) { s.graded["sub"] = {{10 * um, INFINITY}}; }, "mesh size of a zone of slab sub"},
  };
  for (const auto& [change, message] : cases) {
    BuildOptions o = toy_options();
    MeshSpec spec;
    change(spec);
    o.mesh.value = spec;
    BuildRun run(file.path, stack, o);
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error().message.rfind("rfic.build: " + message, 0), 0u) << run.result.error().message;
  }
}

TEST(RficBuild, PlanarNoneAndConformalSlabs) {
  BuildGdsFile file(toy_layout());
  const Stack stack = toy_stack();
  {
    BuildOptions o = toy_options();
    // Replaces the 100 um air slab of the stack by 30 um: it still starts at 11 um and now ends at
    // 41 um, where the shell's top box must begin.
    o.air_top = 30 * um;
    BuildRun run(file.path, stack, o);
    ASSERT_TRUE(run.result.ok()) << run.result.error().message;
    EXPECT_EQ(run.slab_names(), (std::vector<std::string>{"sub", "ox", "pass", "air"}));
    const auto& air = run.box(run.result->slabs[3].second.at(0));
    EXPECT_DOUBLE_EQ(air.size[2], 30 * um);
    EXPECT_DOUBLE_EQ(air.position[2], 11 * um);
    // The shell's top box sits on the top of the air slab as built.
    EXPECT_DOUBLE_EQ(run.box(run.result->air_shell[0]).position[2], 41 * um);
    // The bottom box of the shell hangs under the substrate: -100 um less the 50 um of air.
    EXPECT_DOUBLE_EQ(run.box(run.result->air_shell[1]).position[2], -150 * um);
    EXPECT_TRUE(run.material_of(run.result->slabs[3].second[0]).spec.air);
    EXPECT_DOUBLE_EQ(*run.material_of(run.result->slabs[0].second[0]).spec.maxh, 40 * um);
    EXPECT_DOUBLE_EQ(run.material_of(run.result->slabs[0].second[0]).spec.conductivity, 10);
    // The 1 um passivation, 3 um over M2, is meshed no coarser than the conductors; the
    // thick oxide keeps the slab size.
    EXPECT_DOUBLE_EQ(*run.material_of(run.result->slabs[2].second[0]).spec.maxh, 5 * um);
    EXPECT_DOUBLE_EQ(*run.material_of(run.result->slabs[1].second[0]).spec.maxh, 40 * um);
  }
  {
    // A size the MeshSpec gives the slab by name stands; so does the slab size of a thin
    // slab far from every drawn conductor.
    for (const char* slab : {"pass", "ox"}) {
      BuildOptions o = toy_options();
      MeshSpec spec;
      spec.slabs[slab] = 30 * um;
      o.mesh.value = spec;
      BuildRun run(file.path, stack, o);
      ASSERT_TRUE(run.result.ok()) << run.result.error().message;
      EXPECT_DOUBLE_EQ(*run.material_of(run.result->slabs[2].second[0]).spec.maxh,
                       std::string(slab) == "pass" ? 30 * um : 5 * um);
    }
    // With M1 alone the nearest conductor ends at 3 um, so the gap to the passivation is 7 um
    // instead of 3 um, and the 40 um slab size stays.
    BuildGdsFile m1_only({{"TOP", {rect_um(1, 0, 0, 20, 10)}}});
    BuildOptions o = toy_options();
    BuildRun run(m1_only.path, stack, o);  // M1's top 7 um below the passivation
    ASSERT_TRUE(run.result.ok()) << run.result.error().message;
    EXPECT_DOUBLE_EQ(*run.material_of(run.result->slabs[2].second[0]).spec.maxh, 40 * um);
  }
  {
    BuildOptions o = toy_options();
    o.passivation = "none";
    BuildRun run(file.path, stack, o);
    ASSERT_TRUE(run.result.ok()) << run.result.error().message;
    EXPECT_EQ(run.slab_names(), (std::vector<std::string>{"sub", "ox", "air"}));
    const auto& air = run.box(run.result->slabs[2].second.at(0));
    EXPECT_DOUBLE_EQ(air.position[2], 10 * um);  // down to the passivation's bottom
    // The air's top stays at 111 um while its bottom drops from 11 to 10 um, hence 101 um.
    EXPECT_DOUBLE_EQ(air.size[2], 101 * um);
  }
  {
    BuildOptions o = toy_options();
    o.passivation = "conformal";
    o.pass_t_side = 0.5 * um;
    o.pass_t_top = 0.8 * um;
    BuildRun run(file.path, stack, o);
    ASSERT_TRUE(run.result.ok()) << run.result.error().message;
    // M2, the covered (topmost) metal, lies inside the oxide: the oxide stays whole and
    // the passivation lies flat on it, which the build says.
    EXPECT_EQ(run.slab_names(), (std::vector<std::string>{"sub", "ox", "pass", "air"}));
    EXPECT_DOUBLE_EQ(run.box(run.result->slabs[1].second.at(0)).size[2], 10 * um);
    const std::vector<ObjectId>& pass = run.result->slabs[2].second;
    ASSERT_EQ(pass.size(), 1u);
    EXPECT_DOUBLE_EQ(run.box(pass[0]).position[2], 10 * um);
    EXPECT_DOUBLE_EQ(run.box(pass[0]).size[2], 0.8 * um);
    EXPECT_DOUBLE_EQ(run.material_of(pass[0]).spec.er, 7.0);
    const ObjectId air_id = run.result->slabs[3].second.at(0);
    EXPECT_DOUBLE_EQ(run.box(air_id).position[2], 10.8 * um);
    // The air gives way to the thinner passivation: it starts at 10 + 0.8 um and still ends at the
    // stack's top of 111 um.
    EXPECT_DOUBLE_EQ(run.box(air_id).size[2], 111 * um - 10.8 * um);
    ASSERT_EQ(rb_besides_order_one(run.result->warnings).size(), 1u);
    EXPECT_EQ(run.result->warnings[0],
              "rfic.build: passivation=\"conformal\" over M2: its top at z = 7 um lies under the passivation slab "
              "pass (from z = 10 um), inside the slabs below, which stay as the stack has them; the passivation is a "
              "flat layer 0.8 um thick on them, as with \"planar\"");
  }
}

TEST(RficBuild, GradedZonesFromTheTopDown) {
  BuildGdsFile file(toy_layout());
  const Stack stack = toy_stack();
  struct Case {
    std::vector<GradedZone> zones;
    std::vector<double> heights;  // µm, top down
  };
  // The substrate is 100 um high. Zones of 30, 50 and 10 um sum to 90, so the last grows to 20.
  // After 80 um just 20 of the next 50 fit and the third zone gets no box. A single zone of 150 um
  // is cut to the slab's 100.
  const Case cases[] = {
      {{{30 * um, 1 * um}, {50 * um, 2 * um}, {10 * um, 3 * um}}, {30, 50, 20}},  // last padded
      {{{80 * um, 1 * um}, {50 * um, 2 * um}, {10 * um, 3 * um}}, {80, 20}},      // beyond: none
      {{{150 * um, 1 * um}}, {100}},                                              // one zone: the slab
  };
  for (const Case& c : cases) {
    BuildOptions o = toy_options();
    MeshSpec spec;
    // The scale multiplies the zone sizes as well, so a zone given 1 um is meshed at 2 um.
    spec.scale = 2;
    spec.graded["sub"] = c.zones;
    o.mesh.value = spec;
    BuildRun run(file.path, stack, o);
    ASSERT_TRUE(run.result.ok()) << run.result.error().message;
    const std::vector<ObjectId>& ids = run.result->slabs[0].second;
    ASSERT_EQ(ids.size(), c.heights.size());
    // The substrate's top is at z = 0. Each box has to end where the one above it began, so the
    // zones neither overlap nor leave a gap.
    double top = 0;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      EXPECT_NEAR(run.box(ids[k]).size[2], c.heights[k] * um, 1e-15);
      EXPECT_NEAR(run.box(ids[k]).position[2] + run.box(ids[k]).size[2], top, 1e-15);
      top = run.box(ids[k]).position[2];
      EXPECT_DOUBLE_EQ(*run.material_of(ids[k]).spec.maxh, 2 * c.zones[k].second);
    }
  }
}

TEST(RficBuild, PassivationSlabIsTheHighestDielectricThatIsNotAir) {
  BuildGdsFile file(toy_layout());
  const Stack base = toy_stack();
  auto materials = base.materials();
  // The cap above the oxide is a semiconductor, so it does not count as passivation even though it
  // is the highest solid slab; the oxide at index 1 does.
  materials.push_back(StackMaterial::make("poly", "semiconductor", "#5", 3.0, 0, 1));
  const Stack semi_top = *Stack::make("semi", base.layers(),
                                      {{"sub", "si", -100 * um, 100 * um},
                                       {"ox", "sio2", 0, 10 * um},
                                       {"cap", "poly", 10 * um, 1 * um},
                                       {"air", "air", 11 * um, 100 * um}},
                                      materials);
  BuildOptions o = toy_options();
  o.passivation = "none";
  BuildRun run(file.path, semi_top, o);
  ASSERT_TRUE(run.result.ok()) << run.result.error().message;
  // The oxide is the passivation: removed, and the air reaches down to its bottom.
  EXPECT_EQ(run.slab_names(), (std::vector<std::string>{"sub", "cap", "air"}));
  EXPECT_DOUBLE_EQ(run.box(run.result->slabs[2].second[0]).position[2], 0.0);
  EXPECT_TRUE(is_passivation_slab(semi_top, 1));
  EXPECT_FALSE(is_passivation_slab(semi_top, 2));
  EXPECT_FALSE(is_passivation_slab(semi_top, 3));

  // What remains is a semiconductor and air, so neither mode finds a slab to remove or to replace.
  const Stack no_dielectric = *Stack::make(
      "bare", base.layers(), {{"sub", "si", -100 * um, 100 * um}, {"air", "air", 0, 100 * um}}, base.materials());
  for (const char* mode : {"none", "conformal"}) {
    o.passivation = mode;
    BuildRun refused(file.path, no_dielectric, o);
    ASSERT_FALSE(refused.result.ok());
    EXPECT_EQ(refused.result.error().message, "stack has no passivation slab to modify");
  }
  // A via layer does not count as a metal, so there is nothing for the passivation to follow.
  std::vector<PdkLayer> vias_only = {PdkLayer::make("V1", 2, 0, 3 * um, 2 * um, "#b", "via")};
  const Stack no_metal = *Stack::make("nometal", vias_only,
                                      {{"ox", "sio2", 0, 10 * um}, {"air", "air", 10 * um, 100 * um}}, base.materials());
  o.passivation = "conformal";
  BuildRun refused(file.path, no_metal, o);
  ASSERT_FALSE(refused.result.ok());
  EXPECT_EQ(refused.result.error().message, "stack has no metal for the conformal passivation");
  // A layer named here is looked up in the stack instead of taking the topmost metal, so an
  // unknown name is refused with the stack's name in the message.
  o.conformal_over = "M7";
  BuildRun unknown(file.path, base, o);
  ASSERT_FALSE(unknown.result.ok());
  EXPECT_EQ(unknown.result.error().message.rfind("layer \"M7\" not in stack \"toy\"", 0), 0u);
  // A passivation that reaches the top of the stack leaves no air box above it.
  o.conformal_over.reset();
  // The flat part alone would reach from 10 to 210 um, past the stack's top at 111 um, which
  // leaves a negative height for the air.
  o.pass_t_top = 200 * um;
  BuildRun no_room(file.path, base, o);
  ASSERT_FALSE(no_room.result.ok());
  EXPECT_EQ(no_room.result.error().message.rfind("rfic.build: no air above the conformal passivation", 0), 0u);
  // Heights that make no solid: the stack itself refuses them.
  std::vector<PdkLayer> flat = base.layers();
  flat[2].thickness = 0;
  EXPECT_EQ(Stack::make("flat", flat, base.dielectrics(), base.materials()).error().message,
            "layer \"M2\": thickness must be positive and finite, got 0");
  auto slabs = base.dielectrics();
  slabs.back().thickness = INFINITY;
  EXPECT_EQ(Stack::make("endless", base.layers(), slabs, base.materials()).error().message,
            "dielectric \"air\": thickness must be positive and finite, got inf");
  EXPECT_EQ(topmost_metal(base.layers())->name, "M2");
  EXPECT_FALSE(topmost_metal(vias_only));
}

TEST(RficBuild, ConformalCoverOfMirroredCells) {
  // The cell drawn once as is and once mirrored: the mirrored ring runs clockwise and
  // overlaps the first; both belong to the cover.
  tg::CellSpec leaf{"LEAF", {rect_um(1, 0, 0, 20, 10), rect_um(3, 0, 0, 10, 4)}};
  // The offset is in nanometres: 6 um up. A GDS reference mirrors about x before it shifts, so
  // M2's y range 0 to 4 becomes 2 to 6 and overlaps the first copy from 2 to 4.
  tg::Ref mirrored = tg::sref("LEAF", 0, 6000);
  mirrored.strans = true;
  mirrored.reflect = true;
  BuildGdsFile file({{"TOP", {tg::sref("LEAF"), mirrored}}, leaf});
  // M2 stands on the oxide, through the passivation slab and into the air.
  std::vector<PdkLayer> layers = {PdkLayer::make("M1", 1, 0, 2 * um, 1 * um, "#a", "metal"),
                                  PdkLayer::make("M2", 3, 0, 10 * um, 2 * um, "#c", "metal")};
  for (PdkLayer& l : layers) l.sigma = 5.8e7;
  const Stack base = toy_stack();
  const Stack stack = *Stack::make("cut", layers,
                                   {{"sub", "si", -100 * um, 100 * um},
                                    {"ox", "sio2", 0, 10 * um},
                                    {"pass", "nit", 10 * um, 1 * um},
                                    {"air", "air", 11 * um, 100 * um}},
                                   base.materials());
  BuildOptions o = toy_options();
  o.passivation = "conformal";
  o.pass_t_top = 0.5 * um;
  BuildRun run(file.path, stack, o);
  ASSERT_TRUE(run.result.ok()) << run.result.error().message;
  EXPECT_EQ(run.slab_names(), (std::vector<std::string>{"sub", "ox", "pass", "air"}));
  EXPECT_DOUBLE_EQ(run.box(run.result->slabs[1].second.at(0)).size[2], 10 * um);  // the oxide stays
  EXPECT_TRUE(rb_besides_order_one(run.result->warnings).empty());
  const std::vector<ObjectId>& pass = run.result->slabs[2].second;
  // One prism and not two shows that the copies were merged into one outline. If the clockwise
  // ring were taken as a hole or cancelled against the other, the cover would lose part of its
  // area.
  ASSERT_EQ(pass.size(), 2u);  // planar layer and one united prism over both copies of M2
  EXPECT_DOUBLE_EQ(run.box(pass[0]).position[2], 10 * um);
  EXPECT_DOUBLE_EQ(run.box(pass[0]).size[2], 0.5 * um);
  // The flat layer and the prism are one body of passivation, so they are fused; the newest fuse
  // group holds exactly these two ids.
  EXPECT_EQ(run.geometry.fuse_groups().back(), pass);
  EXPECT_DOUBLE_EQ(run.material_of(pass[1]).spec.er, 7.0);
  const auto& prism = run.geometry.object(pass[1]);
  EXPECT_FALSE(prism.shape.is_sheet());
  const ObjectId air_id = run.result->slabs[3].second.at(0);
  EXPECT_DOUBLE_EQ(run.box(air_id).position[2], 10.5 * um);
  // The passivation rises into the air over M2 and must win there, conductors over both.
  EXPECT_LT(run.geometry.object(air_id).order, run.geometry.object(pass[1]).order);
  EXPECT_LT(run.geometry.object(pass[1]).order, run.geometry.object(run.result->conductors.back().second[0]).order);
  // Up to t_top over M2's top.
  auto box = geometry::face_extents_of(run.geometry, pass[1]);
  ASSERT_TRUE(box.ok()) << box.error().message;
  // The prism starts at the flat layer's bottom and ends 0.5 um over M2's top at 12 um.
  EXPECT_NEAR(box->bbox_min[2], 10 * um, 1e-12);
  EXPECT_NEAR(box->bbox_max[2], 12.5 * um, 1e-12);
}

TEST(RficBuild, ConductorModelChoice) {
  // The choice is made from the drawn layers and the options alone, so the same layer number and
  // height serve for all of them; name, type, conductivity and thickness are what differ.
  auto layer = [](std::string name, std::string type, double sigma, double t) {
    PdkLayer l = PdkLayer::make(std::move(name), 1, 0, 0, t, "#", std::move(type));
    l.sigma = sigma;
    return l;
  };
  const std::vector<PdkLayer> drawn = {layer("pecm", "metal", 1e10, 2 * um),  layer("via", "via", 5.8e7, 1 * um),
                                       layer("cu2", "metal", 5.8e7, 2 * um),  layer("thin", "metal", 5.8e7, 0.1 * um),
                                       layer("poly", "poly", 0.0, 0.2 * um),  layer("over", "metal", 1e12, 1 * um),
                                       layer("autovia", "via", 5.8e7, 10 * um)};
  BuildOptions o;
  o.band = std::pair{1e9, 1e10};
  // An entry here overrides the rule for its layer: \"over\" would be a perfect conductor by its
  // conductivity but takes a surface impedance. With \"auto\" the via is judged by its thickness
  // like a metal, where a via otherwise becomes a volume conductor with reduced sideways
  // conduction.
  o.conductor_model = {{"over", "sibc"}, {"autovia", "auto"}};
  ConductorModels m = choose_conductor_models(drawn, o);
  // A metal is a volume conductor up to 4 skin depths thick at f_min (the 0.1 um one
  // too: its current spreads over its thickness at every frequency), a surface impedance
  // past that (10 um of copper at 1 GHz: 4.8).
  EXPECT_EQ(m.models,
            (std::vector<std::string>{"pec", "volume", "volume_iso", "volume_iso", "dielectric", "sibc", "sibc"}));
  EXPECT_TRUE(m.warnings.empty());

  // Without a band, as for a band from 1 GHz, with a warning per layer so chosen.
  o.band.reset();
  m = choose_conductor_models(drawn, o);
  EXPECT_EQ(m.models,
            (std::vector<std::string>{"pec", "volume", "volume_iso", "volume_iso", "dielectric", "sibc", "sibc"}));
  ASSERT_EQ(m.warnings.size(), 3u);  // cu2, thin, autovia
  // The figures follow from copper's skin depth of 2.09 um at 1 GHz: 2 / 2.09 = 0.957. The layer
  // is 1.5 skin depths thick where the skin depth is 1.333 um, and as that depth falls with the
  // root of the frequency this is at (2.09 / 1.333)^2 = 2.46 GHz.
  EXPECT_EQ(m.warnings[0],
            "rfic.build: no band given, layer cu2 (2 um thick, 0.957 skin depths at 1 GHz) is meshed as a volume "
            "conductor at the conductors' size, as for a band from 1 GHz; above 2.46 GHz, where it is more than 1.5 "
            "skin depths thick, that size may not resolve its skin depth: pass band=(f_min, f_max) so that a layer "
            "at most 4 skin depths thick at f_min is meshed as a volume conductor, in sublayers no thicker than its "
            "skin depth at f_max, and a thicker one takes a surface impedance");
  // 10 um of copper is 4 skin depths thick at 0.699 GHz.
  EXPECT_EQ(m.warnings[2].rfind("rfic.build: no band given, layer autovia (10 um thick, 4.79 skin depths at 1 GHz) "
                                "takes a surface impedance, as for a band from 1 GHz; below 0.699 GHz, where it is "
                                "less than 4 skin depths thick, its current spreads over its thickness",
                                0),
            0u);

  // "volume" on a metal conducts sideways at a tenth: said.
  o.conductor_model = {{"cu2", "volume"}, {"via", "volume"}};
  o.band = std::pair{1e9, 1e10};
  m = choose_conductor_models(drawn, o);
  ASSERT_EQ(m.warnings.size(), 1u);
  EXPECT_EQ(m.warnings[0],
            "rfic.build: metal layer cu2 has the conductor model \"volume\", the model of a via array: it conducts "
            "sideways at VIA_LATERAL_FACTOR = 0.1 of its conductivity, so a line drawn on it reads 10 times its "
            "resistance; \"volume_iso\" conducts alike in every direction");
  // Copper's skin depth, 1/sqrt(pi f mu0 sigma), at 10 GHz.
  EXPECT_NEAR(skin_depth(1e10, 5.8e7), 0.6609e-6, 0.0001e-6);
  EXPECT_NEAR(skin_depth(1e9, 5.8e7), 2.0898e-6, 0.0001e-6);
}

TEST(RficBuild, ConductorMaterialsAndSizes) {
  BuildGdsFile file(toy_layout());
  const Stack stack = toy_stack();
  BuildOptions o = toy_options();
  o.conductor_model = {{"M1", "pec"}};
  BuildRun run(file.path, stack, o);
  ASSERT_TRUE(run.result.ok()) << run.result.error().message;
  ASSERT_EQ(run.result->conductors.size(), 3u);
  EXPECT_EQ(run.result->conductors[0].first, "M1");
  const ObjectId m1 = run.result->conductors[0].second[0], v1 = run.result->conductors[1].second[0],
                 m2 = run.result->conductors[2].second[0];
  EXPECT_EQ(run.store.material_of.count(Target{Target::Object{m1}}), 0u);  // a hollow PEC: no material
  const NativeMaterial& via = run.material_of(v1);
  // A via array conducts well upwards and poorly sideways, so its conductivity is given per axis,
  // a tenth of copper's in x and the full value in z; the single isotropic value stays 0.
  ASSERT_TRUE(via.spec.cond_diag);
  EXPECT_DOUBLE_EQ((*via.spec.cond_diag)[0], 5.8e6);
  EXPECT_DOUBLE_EQ((*via.spec.cond_diag)[2], 5.8e7);
  EXPECT_EQ(via.spec.conductivity, 0.0);
  // M2 is 2 µm of copper with band (1e9, 1e10), 3.03 skin depths at 10 GHz: a volume
  // conductor in four sublayers (three sheets of its outline inside it, named after it),
  // its area at the conductors' size and its sides at twice its thickness.
  EXPECT_DOUBLE_EQ(run.material_of(m2).spec.conductivity, 5.8e7);
  EXPECT_DOUBLE_EQ(*run.geometry.object(m2).maxh, 5 * um);
  std::vector<double> sheet_heights;
  // The sheets share M2's name, so they are told from the solid by their shape. Four sublayers of
  // 0.5 um put the three sheets at 5.5, 6 and 6.5 um, and they appear in the geometry from the
  // bottom up.
  for (const GeomObject& o : run.geometry.objects())
    if (o.shape.is_sheet() && o.name == "M2") {
      EXPECT_DOUBLE_EQ(*o.maxh, 5 * um);
      sheet_heights.push_back(std::get<tessark::Sheet::Polygon>(std::get<tessark::Sheet>(o.shape.value).value).position[2]);
    }
  ASSERT_EQ(sheet_heights.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(sheet_heights[k], (5.5 + 0.5 * static_cast<double>(k)) * um, 1e-18);
  // M2's outline is a rectangle, so it has four side faces. They share one entry of size 4 um,
  // twice the thickness, while the body keeps 5 um.
  ASSERT_EQ(run.geometry.key_sizes().size(), 1u);
  EXPECT_DOUBLE_EQ(run.geometry.key_sizes()[0].h, 4 * um);
  EXPECT_EQ(run.geometry.key_sizes()[0].keys.size(), 4u);
  EXPECT_EQ(run.geometry.key_sizes()[0].keys[0].body, m2);
  EXPECT_DOUBLE_EQ(*run.geometry.object(m1).maxh, 5 * um);
  // Every conductor is thinner than its elements: order 1 is warned of.
  EXPECT_EQ(run.result->warnings,
            (std::vector<std::string>{
                "rfic.build: the conductors M1 (1 um thick, at 5 um), V1 (2 um thick, at 5 um), M2 (2 um thick, at 5 "
                "um) are meshed in elements larger than their thickness: at order 1 they read L' low and C' high, by "
                "more the more times the elements exceed the thickness (a 10 um TopMetal2 strip over a TopMetal1 "
                "plate, 3 um thick: L' 29 % low at 12 um elements, 9 % at 3 um, 4.5 % at 2 um, at 1 GHz; a 2 um Metal5 "
                "strip over a Metal2 plate, both 0.49 um thick, at 2.94 um elements: L' 26 % low, C' 42 % high); solve "
                "at order 2 (L' within 3 % at 12 um on TopMetal2; on the 0.49 um metals, a 2 um strip at half its "
                "width, L' within 1 % and C' 2.2 % high), or mesh the conductors no coarser than their thickness for order 1"}));
  EXPECT_DOUBLE_EQ(run.result->global_maxh, 40 * um);
  EXPECT_DOUBLE_EQ(*run.geometry.maxh(), 40 * um);
  // M1 is a perfect conductor here: its inside is left out of the mesh and its surface carries the
  // condition. M2 carries current inside and stays solid.
  EXPECT_TRUE(run.geometry.object(m1).is_void);
  EXPECT_FALSE(run.geometry.object(m2).is_void);
}

TEST(RficBuild, FootprintFollowsTheConductorsAndMarginOnly) {
  const double m = 3;
  // The second square is on layer 60, which is no layer of the stack, and sits 100 um away from
  // the lone metal square.
  BuildGdsFile file({{"TOP", {rect_um(1, 0, 0, 1, 1), rect_um(60, 100, 100, 101, 101)}}});
  BuildOptions o = toy_options();
  o.margin = m * um;
  ViaPort far;
  far.marker = 60;
  far.z = {ZArg{ZArg::Height{0.0}}, ZArg{ZArg::Layer{"M1"}}};
  BuildRun run(file.path, toy_stack(), o);
  ASSERT_TRUE(run.result.ok()) << run.result.error().message;
  const auto& fp = run.result->footprint;
  // One conductor width plus three on either side: 7 um, from -3 to 4 um. Had the far square
  // counted, the footprint would be over 100 um wide.
  EXPECT_NEAR(fp[2] - fp[0], 1 * um * (1 + 2 * m), 1e-15);
  EXPECT_NEAR(fp[3] - fp[1], 1 * um * (1 + 2 * m), 1e-15);
  EXPECT_NEAR(fp[0], -m * um, 1e-15);
  // A port on the far marker does not widen it: the sheet would stand outside the slabs.
  o.ports = {far};
  BuildRun refused(file.path, toy_stack(), o);
  // The build refuses instead of stretching the model, and the message gives both the port's
  // extent and the footprint so that the two can be compared.
  ASSERT_FALSE(refused.result.ok());
  EXPECT_EQ(refused.result.error().message.rfind("rfic.build: port 1 runs along x from 1.00e-4 to 1.01e-4 m", 0), 0u)
      << refused.result.error().message;
  EXPECT_NE(refused.result.error().message.find("footprint (x -3.00e-6 to 4.00e-6 m, y -3.00e-6 to 4.00e-6 m)"),
            std::string::npos)
      << refused.result.error().message;
}

TEST(RficBuild, PortSheets) {
  // Three marker polygons: a square, a tall one and a wide one.
  BuildGdsFile file(toy_layout({rect_um(50, 0, 0, 2, 2), rect_um(50, 4, 0, 5, 3, 7), rect_um(50, 6, 0, 9, 1)}));
  const Stack stack = toy_stack();
  ViaPort marker;
  marker.marker = 50;
  // The axis has no effect beside a marker either: the square's port below runs along x.
  marker.axis = 'y';
  marker.span = std::pair{0.0, 1.0};  // ignored beside a marker
  // With the lower end on a layer the sheet starts at that layer's top, and with the upper end on
  // a layer it stops at its bottom, so the sheet fills the gap between the two metals.
  marker.z = {ZArg{ZArg::Layer{"M1"}}, ZArg{ZArg::Layer{"M2"}}};
  marker.z0 = 25;
  ViaPort spanned;
  spanned.axis = 'y';
  spanned.span = std::pair{1 * um, 3 * um};
  spanned.at = 7 * um;
  spanned.z = {ZArg{ZArg::Height{4 * um}}, ZArg{ZArg::Height{3 * um}}};  // downwards: kept
  BuildOptions o = toy_options();
  o.ports = {marker, spanned};
  BuildRun run(file.path, stack, o);
  ASSERT_TRUE(run.result.ok()) << run.result.error().message;
  // Three marker polygons and one spanned port, in the order given, with the marker's sheets in
  // the order their polygons were drawn.
  ASSERT_EQ(run.result->ports.size(), 4u);
  // std::get throws if the port is anything but a flat plate, so reading the corner and edges also
  // checks the kind of sheet.
  auto plate = [&](std::size_t k) {
    return std::get<tessark::Sheet::Plate>(std::get<tessark::Sheet>(run.geometry.object(run.result->ports[k]).shape.value).value);
  };
  // The square goes along x through its middle, from M1's top (3 µm) to M2's bottom (5 µm).
  expect_near_vec(plate(0).corner, {0, 1 * um, 3 * um});
  expect_near_vec(plate(0).u, {2 * um, 0, 0});
  expect_near_vec(plate(0).v, {0, 0, 2 * um});
  // The marker spans x from 4 to 5 um, so the sheet stands on its centre line at 4.5 um and runs
  // the full 3 um in y.
  expect_near_vec(plate(1).corner, {4.5 * um, 0, 3 * um});  // tall: along y
  expect_near_vec(plate(1).u, {0, 3 * um, 0});
  expect_near_vec(plate(2).u, {3 * um, 0, 0});
  expect_near_vec(plate(3).corner, {7 * um, 1 * um, 4 * um});
  // From 4 down to 3 um the sheet's second edge points down; the heights are not sorted.
  expect_near_vec(plate(3).v, {0, 0, -1 * um});
  EXPECT_EQ(run.geometry.object(run.result->ports[0]).maxh, 3 * um);
  // Ports are brought forward last.
  EXPECT_GT(run.geometry.object(run.result->ports[0]).order,
            run.geometry.object(run.result->conductors.back().second.back()).order);
  // One lumped port per sheet, after the walls, before the boundary.
  std::vector<double> z0s;
  // The checks in this loop hold for the downward port too: its field direction is still given as
  // +z.
  for (const PhysicsRecord& r : run.store.physics)
    if (const auto* f = std::get_if<PhysicsKind::Face>(&r.kind.value))
      if (const auto* l = std::get_if<FaceSpec::Lumped>(&f->spec.value)) {
        z0s.push_back(l->z0);
        EXPECT_EQ(l->direction, (Triple{0, 0, 1}));
        EXPECT_EQ(l->power, 1.0);
        ASSERT_EQ(r.targets.size(), 1u);
      }
  EXPECT_EQ(z0s, (std::vector<double>{25, 25, 25, 50}));

  // The second refusal still has its span but no position, which is not enough without a marker.
  // In the fourth the sheet starts at 2 um and ends on M1, whose bottom is at 2 um, so nothing is
  // left between its ends.
  const std::pair<std::function<void(ViaPort&)>, std::string> refusals[] = {
      {[](ViaPort& p) { p.marker = 51; }, "no rectangles on marker layer 51"},
      {[](ViaPort& p) { p.marker.reset(); p.at.reset(); }, "ViaPort needs either marker or span+at"},
      {[](ViaPort& p) { p.z[1] = ZArg{ZArg::Layer{"M9"}}; }, "layer \"M9\" not in stack"},
      {[](ViaPort& p) { p.z[1] = ZArg{ZArg::Layer{"M1"}}; p.z[0] = ZArg{ZArg::Height{2 * um}}; },
       "and height 0 has no area"},
  };
  for (const auto& [change, message] : refusals) {
    ViaPort p = marker;
    change(p);
    BuildOptions bad = toy_options();
    bad.ports = {p};
    BuildRun refused(file.path, stack, bad);
    ASSERT_FALSE(refused.result.ok()) << message;
    EXPECT_NE(refused.result.error().message.find(message), std::string::npos) << refused.result.error().message;
  }
}

TEST(RficBuild, OuterBoundaryAndWalls) {
  BuildGdsFile file(toy_layout());
  const Stack stack = toy_stack();
  struct Case {
    std::string boundary;
    bool pec_floor;
    std::size_t abc_faces;  // 0: no ABC record
  };
  // The shell has 18 outer faces. A conducting floor takes the single bottom one, which leaves 17
  // to absorb; the layered boundary uses the shell's boxes instead of faces.
  for (const Case& c : {Case{"abc", true, 17}, Case{"abc", false, 18}, Case{"pml", false, 0}}) {
    BuildOptions o = toy_options();
    o.boundary = c.boundary;
    o.pec_floor = c.pec_floor;
    o.conductor_model = {{"M1", "sibc"}, {"M2", "pec"}};
    BuildRun run(file.path, stack, o);
    ASSERT_TRUE(run.result.ok()) << run.result.error().message;
    const BuildResult& r = *run.result;
    const auto& physics = run.store.physics;
    // Walls first, in conductor order: M1's surface impedance, M2's PEC.
    ASSERT_GE(physics.size(), 2u);
    const auto& sibc = std::get<FaceSpec::SurfaceImpedance>(std::get<PhysicsKind::Face>(physics[0].kind.value).spec.value);
    // M1 is 20 × 10 × 1 µm: 2V/S = 400/460 µm, kept to three digits.
    EXPECT_EQ(*sibc.thickness, 8.70e-7);
    EXPECT_EQ(sibc.conductivity, 5.8e7);
    EXPECT_TRUE(sibc.two_sided);
    EXPECT_FALSE(sibc.sheet);
    EXPECT_EQ(physics[0].targets.size(), 7u);  // six sides, the top split where V1 stands on it
    EXPECT_TRUE(std::holds_alternative<PhysicsKind::Pec>(physics[1].kind.value));
    EXPECT_TRUE(run.geometry.object(r.conductors[0].second[0]).is_void);
    if (c.boundary == "pml") {
      // Two conductor walls and then one record for each of the six shell boxes.
      ASSERT_EQ(physics.size(), 8u);
      const auto& fp = r.footprint;
      // The order matches air_shell: top, bottom, then the low and high sides in x and in y. Each
      // inner face is where the slabs end and the shell begins, so a shell box and its record must
      // not be paired by any other order.
      const std::pair<Triple, double> expected[] = {{{0, 0, 1}, 111 * um}, {{0, 0, -1}, -100 * um},
                                                    {{-1, 0, 0}, fp[0]},   {{1, 0, 0}, fp[2]},
                                                    {{0, -1, 0}, fp[1]},   {{0, 1, 0}, fp[3]}};
      for (std::size_t k = 0; k < 6; ++k) {
        const PmlSpec& pml = std::get<PhysicsKind::Pml>(physics[2 + k].kind.value).spec;
        EXPECT_EQ(pml.direction, expected[k].first);
        EXPECT_DOUBLE_EQ(pml.inner_face, expected[k].second);
        EXPECT_EQ(pml.thickness, 50 * um);
        EXPECT_EQ(pml.exponent, 1.5);
        EXPECT_EQ(pml.delta_max, 8.0);
        EXPECT_EQ(physics[2 + k].targets, (std::vector<Target>{Target{Target::Object{r.air_shell[k]}}}));
      }
      continue;
    }
    // Two walls and the absorbing record, with the floor's record between them when there is one.
    ASSERT_EQ(physics.size(), c.pec_floor ? 4u : 3u);
    const PhysicsRecord& abc = physics.back();
    ASSERT_TRUE(std::holds_alternative<FaceSpec::Abc>(std::get<PhysicsKind::Face>(abc.kind.value).spec.value));
    EXPECT_EQ(abc.targets.size(), c.abc_faces);
    // Every absorbing face lies on the outside of the shell, each once, and together
    // they cover the shell's outer surface (less the floor when it is a conductor).
    const Box6 box = *geometry::model_bbox(run.geometry);
    EXPECT_NEAR(box[0], r.footprint[0] - 50 * um, 1e-12);
    EXPECT_NEAR(box[5], 161 * um, 1e-12);
    // Putting the faces in a set shows that none is listed twice; a face counted twice could
    // otherwise hide a missing one in the area sum.
    const std::set<Target> distinct(abc.targets.begin(), abc.targets.end());
    EXPECT_EQ(distinct.size(), c.abc_faces);
    double area = 0;
    for (const Target& t : abc.targets) {
      const Extent e = *geometry::extent_of(run.geometry, to_face_key(std::get<Target::Face>(t.value)));
      EXPECT_TRUE(lies_flat_on_box(e, box, 1e-12));
      // Side faces have their centre above the floor's plane too, so this fails for a face lying
      // on the bottom alone, where the conductor is.
      if (c.pec_floor) { EXPECT_GT(e.centroid[2], box[2]); }
      area += e.area;
    }
    const double dx = box[3] - box[0], dy = box[4] - box[1], dz = box[5] - box[2];
    // The area settles completeness: flat outer faces, without repeats, that add up to the box's
    // surface leave no part uncovered. The tolerance is relative, as the total is a tiny number in
    // square metres.
    const double outer = 2 * (dx * dy + dx * dz + dy * dz) - (c.pec_floor ? dx * dy : 0.0);
    EXPECT_NEAR(area, outer, 1e-9 * outer);
    if (c.pec_floor) {
      const PhysicsRecord& floor = physics[2];
      ASSERT_TRUE(std::holds_alternative<PhysicsKind::Pec>(floor.kind.value));
      ASSERT_EQ(floor.targets.size(), 1u);
      const Extent e = *geometry::extent_of(run.geometry, to_face_key(std::get<Target::Face>(floor.targets[0].value)));
      // The face's highest point is on the lowest plane of the model, so it is flat on the bottom,
      // and its area below shows it spans the whole shell.
      EXPECT_EQ(e.bbox_max[2], box[2]);
      EXPECT_NEAR(e.area, dx * dy, 1e-9 * dx * dy);
    }
  }
}

TEST(RficBuild, WallThicknessKeepsThreeDigits) {
  // 9.996e-7 has to carry over to 1e-6, and a value already short enough must not move. The
  // comparison is exact, so the rounded value has to be the very double that the short decimal
  // stands for.
  const std::pair<double, double> cases[] = {
      {1.23456e-6, 1.23e-6}, {9.996e-7, 1e-6}, {2.0 / 3.0 * 1e-5, 6.67e-6}, {5e-7, 5e-7}};
  for (const auto& [in, out] : cases) EXPECT_EQ(wall_thickness_as_recorded(in), out) << in;
}

TEST(RficBuild, StackMaterialRule) {
  struct Case {
    StackMaterial in;
    double er, tand, conductivity;
    bool air;
  };
  // A semiconductor with a conductivity loses its loss tangent, so the loss is not counted twice;
  // without one the tangent stays. Conductors and dielectrics have their conductivity dropped. A
  // permittivity of 1 alone does not make air: the conductor and the lossy dielectric have it too.
  // True air also loses its tangent.
  const Case cases[] = {
      {StackMaterial::make("cu", "conductor", "#", 1.0, 0.0, 0.0), 1.0, 0.0, 0.0, false},  // not taken as air
      {StackMaterial::make("cu", "conductor", "#", 2.0, 0.1, 5.8e7), 2.0, 0.1, 0.0, false},
      {StackMaterial::make("air", "dielectric", "#", 1.0, 0.3, 0.0), 1.0, 0.0, 0.0, true},
      {StackMaterial::make("si", "semiconductor", "#", 11.9, 0.2, 10.0), 11.9, 0.0, 10.0, false},
      {StackMaterial::make("si", "semiconductor", "#", 11.9, 0.2, 0.0), 11.9, 0.2, 0.0, false},
      {StackMaterial::make("lossy", "dielectric", "#", 1.0, 0.2, 5.0), 1.0, 0.2, 0.0, false},
  };
  for (const Case& c : cases) {
    const NativeMaterialSpec m = native_material_of(c.in);
    EXPECT_EQ(m.er, c.er) << c.in.name;
    EXPECT_EQ(m.tand, c.tand) << c.in.name;
    EXPECT_EQ(m.conductivity, c.conductivity) << c.in.name;
    EXPECT_EQ(m.air, c.air) << c.in.name;
    // Mesh size and direction-dependent conductivity do not come from the stack's material, so
    // both stay unset here.
    EXPECT_FALSE(m.maxh || m.cond_diag) << c.in.name;
  }
}

// How much of a port's edge lies on no polygon: a table against lengths by hand. A point
// on a polygon's edge lies on it; abutting polygons cover their common edge.
TEST(RficBuild, UncoveredLengthOfAPortEdge) {
  // The strip is 16 long and 2.4 wide, and the next one shares its edge at x = 16, so that a line
  // along both crosses the seam.
  const Ring2 strip = {{0, -1.2}, {16, -1.2}, {16, 1.2}, {0, 1.2}};
  const Ring2 next = {{16, -1.2}, {20, -1.2}, {20, 1.2}, {16, 1.2}};
  const Ring2 ring = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  struct Case {
    const char* what;
    Point2 a, b;
    std::vector<const Ring2*> rings;
    double off;
  };
  // A 6 wide edge over the 2.4 wide strip leaves 3.6, 1.8 on either side. The line to x = 25 is
  // covered up to 20, which leaves 5. The slanted one is outside the square for one diagonal unit
  // at each end, sqrt(2) twice.
  const Case cases[] = {
      {"across the strip's end, its own width", {0, -1.2}, {0, 1.2}, {&strip}, 0.0},
      {"across the strip's end, 6 wide", {0, -3}, {0, 3}, {&strip}, 3.6},
      {"inside", {5, -1}, {5, 1}, {&strip}, 0.0},
      {"along two abutting strips", {1, 0}, {19, 0}, {&strip, &next}, 0.0},
      {"past the second's end", {1, 0}, {25, 0}, {&strip, &next}, 5.0},
      {"on no polygon", {30, 0}, {30, 2}, {&strip}, 2.0},
      {"slanted across a square's corner", {-1, -1}, {11, 11}, {&ring}, 2 * std::sqrt(2.0)},
  };
  for (const Case& c : cases) EXPECT_NEAR(uncovered_length(c.a, c.b, c.rings, 1e-9), c.off, 1e-9) << c.what;
}
