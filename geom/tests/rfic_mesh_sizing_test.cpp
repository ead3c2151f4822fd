/*
 * Checks how mesh sizes are derived from a layer stack and how they are read back. chip() builds
 * one stack, derive() passes it with drawn layer names and a preset to mesh_policy, and the tests
 * compare the resulting MeshSpec with sizes worked out by hand from the thinnest drawn metal.
 * Refused presets and name lists are checked by their exact message.
 */
#include "geom/rfic/mesh_sizing.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace quellon;
using namespace quellon::rfic;

namespace {

PdkLayer metal(std::string name, double z, double thickness) {
  return PdkLayer::make(std::move(name), 1, 0, z, thickness, "#888", "metal");
}

DielectricLayer slab(std::string name, std::string material, double z, double thickness) {
  return DielectricLayer{std::move(name), std::move(material), z, thickness};
}

// Metals of 0.5 and 0.3 µm (thinner but only sometimes drawn) over a 100 µm
// semiconductor substrate, a 20 µm one and an oxide. (A layer of no thickness the
// stack itself refuses.)
Stack chip() {
  auto s = Stack::make(
      "chip", {metal("m1", 0.0, 0.5e-6), metal("thin", 1e-6, 0.3e-6)},
      {slab("sub", "si", -100e-6, 100e-6), slab("epi", "si", -120e-6, 20e-6),
       slab("ox", "sio2", 0.0, 5e-6)},
      {StackMaterial::with_kind("si", "semiconductor"), StackMaterial::with_kind("sio2", "dielectric")});
  EXPECT_TRUE(s.ok());
  return std::move(s).value();
}

// Taking the names as a vector lets the tests pass brace lists directly.
Result<MeshSpec> derive(const Stack& s, std::vector<std::string> names, std::string_view preset) {
  return mesh_policy(s, names, preset);
}

TEST(RficMeshSpec, DefaultsAndScaledReaders) {
  MeshSpec spec;
  EXPECT_FALSE(spec.slab_default);
  EXPECT_EQ(spec.global_h, 4e-5);
  spec.scale = 2.0;
  spec.graded["ox"] = {{1.0, 1.0}};
  EXPECT_EQ(spec.h(1e-6), 2e-6);
  EXPECT_EQ(spec.slab_h("ox"), 2 * 4e-5);  // graded is not consulted
  spec.slab_default = 3e-6;
  // The lookup goes from the slab's own entry to slab_default to global_h, and scale multiplies
  // whichever is found: 2 × 3 µm here.
  EXPECT_EQ(spec.slab_h("ox"), 6e-6);
  spec.slabs["ox"] = 1e-6;
  EXPECT_EQ(spec.slab_h("ox"), 2e-6);
  // Names match exactly, so the trailing blank misses the 1 µm entry and falls back to
  // slab_default.
  EXPECT_EQ(spec.slab_h("ox "), 6e-6);
}

TEST(RficMeshSpec, PolicyFollowsTheThinnestDrawnLayer) {
  const Stack s = chip();
  // Neither "flat" nor "absent" is in the stack; such names are skipped as long as one other
  // matches. The 0.5 µm of m1 then gives 4 × for conductor, 2 × for port and 32 × for global_h.
  auto spec = derive(s, {"m1", "flat", "absent"}, "balanced");
  ASSERT_TRUE(spec.ok()) << spec.error().message;
  EXPECT_EQ(spec->scale, 1.5);
  EXPECT_EQ(spec->conductor, 2e-6);
  EXPECT_EQ(spec->port, 1e-6);
  EXPECT_EQ(spec->global_h, 1.6e-5);
  EXPECT_FALSE(spec->slab_default);
  EXPECT_TRUE(spec->slabs.empty());
  // 100 µm exceeds 1.5 × 16 µm; 20 µm does not; the oxide is no semiconductor.
  ASSERT_EQ(spec->graded.size(), 1u);
  // The first zone reaches a third of the slab thickness at global_h, the second the full
  // thickness at twice that.
  const std::vector<GradedZone> want{{100e-6 / 3.0, 1.6e-5}, {100e-6, 3.2e-5}};
  EXPECT_EQ(spec->graded.at("sub"), want);

  auto thinner = derive(s, {"thin", "m1"}, "accurate");
  ASSERT_TRUE(thinner.ok());
  EXPECT_EQ(thinner->scale, 1.0);
  EXPECT_EQ(thinner->conductor, 4 * 0.3e-6);
  EXPECT_EQ(thinner->global_h, 32 * 0.3e-6);
  // With global_h at 9.6 µm even the 20 µm epi slab exceeds 1.5 times it, 14.4 µm.
  EXPECT_EQ(thinner->graded.size(), 2u);  // both substrates are now thick
  EXPECT_EQ(derive(s, {"m1"}, "fast")->scale, 2.0);
}

TEST(RficMeshSpec, PolicyRefusals) {
  const Stack s = chip();
  for (const char* preset : {"Balanced", "", "fast ", "accurate\n"}) {
    auto r = derive(s, {"m1"}, preset);
    ASSERT_FALSE(r.ok()) << preset;
    EXPECT_EQ(r.error().kind, ErrorKind::Value);
    EXPECT_EQ(r.error().message, std::string("preset must be fast|balanced|accurate, got ") + preset);
  }
  // An empty list and a list whose names all miss end in the same error; "M1" misses because case
  // counts.
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{}, {"flat"}, {"M1", "absent"}}) {
    auto r = derive(s, names, "balanced");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "no drawn layers to derive a mesh policy from");
  }
  // The preset is judged first.
  EXPECT_EQ(derive(s, {}, "x").error().message, "preset must be fast|balanced|accurate, got x");
}

TEST(RficMeshSpec, LaterSlabOfTheSameNameReplacesItsZones) {
  auto s = Stack::make("dup", {metal("m1", 0.0, 0.5e-6)},
                       {slab("sub", "si", -200e-6, 100e-6), slab("sub", "si", -100e-6, 60e-6)},
                       {StackMaterial::with_kind("si", "semiconductor")});
  ASSERT_TRUE(s.ok());
  auto spec = derive(*s, {"m1"}, "balanced");
  ASSERT_TRUE(spec.ok());
  // Zones are keyed by slab name, so the 60 µm slab's pair stands alone: 20 µm and 60 µm, not the
  // 33.3 µm and 100 µm of the first slab.
  const std::vector<GradedZone> want{{60e-6 / 3.0, 1.6e-5}, {60e-6, 3.2e-5}};
  EXPECT_EQ(spec->graded.at("sub"), want);
}

}  // namespace
