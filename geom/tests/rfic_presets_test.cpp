/*
 * Pins the two built-in process stacks to known values and checks the lookup that finds them by
 * kit name. The stack tests compare layer order, heights, slabs and materials exactly, fetching
 * single layers through named(). The lookup test feeds spelling variants to preset_by_name and
 * expects either the right stack or an error listing the choices.
 */
#include "geom/rfic/presets.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace quellon;
using namespace quellon::rfic;

namespace {

const PdkLayer& named(const Stack& s, const char* name) {
  for (const PdkLayer& l : s.layers())
    if (l.name == name) return l;
  // A missing name is recorded as a failure but does not stop the test, so some layer must still
  // be returned; the stack must not be empty. The reference points into the stack, which has to
  // outlive it.
  ADD_FAILURE() << name;
  return s.layers().front();
}

}  // namespace

TEST(RficPresets, Sky130) {
  const Stack s = sky130_preset();
  EXPECT_EQ(s.name(), "SKY130");
  ASSERT_EQ(s.layers().size(), 13u);
  EXPECT_EQ(s.layers().front().name, "poly");
  EXPECT_EQ(s.layers().back().name, "met5");
  const PdkLayer& via2 = named(s, "via2");
  EXPECT_EQ(via2.gds_key(), (std::pair<std::int32_t, std::int32_t>{69, 44}));
  // EXPECT_EQ compares doubles exactly, so the product is kept as written; a rounded literal could
  // differ in the last bit.
  EXPECT_EQ(via2.thickness, 0.42 * 1e-6);
  EXPECT_EQ(via2.color, "#6e6e78");
  EXPECT_EQ(via2.sigma, 4.1e7);
  EXPECT_EQ(named(s, "poly").er, 4.2);

  ASSERT_EQ(s.dielectrics().size(), 2u);
  const DielectricLayer& sub = s.dielectrics()[0];
  const DielectricLayer& ox = s.dielectrics()[1];
  EXPECT_EQ(sub.name, "substrate");
  // The substrate's top meets the oxide's bottom: -300.18 µm + 300 µm = -0.18 µm.
  EXPECT_EQ(sub.z, -0.00030018);
  EXPECT_EQ(sub.thickness, 3e-4);
  EXPECT_EQ(ox.name, "oxide");
  EXPECT_EQ(ox.z, -1.8e-7);
  EXPECT_EQ(ox.thickness, 5.8049999999999995e-6);
  ASSERT_EQ(s.materials().size(), 2u);
  EXPECT_EQ(s.slab_material(sub).kind, "semiconductor");
  EXPECT_EQ(s.slab_material(sub).er, 11.9);
  EXPECT_EQ(s.slab_material(sub).sigma, 10.0);
  EXPECT_EQ(s.slab_material(ox).kind, "dielectric");
  EXPECT_EQ(s.slab_material(ox).er, 4.2);
}

TEST(RficPresets, Sg13g2) {
  const Stack s = sg13g2_preset();
  EXPECT_EQ(s.name(), "SG13G2");
  ASSERT_EQ(s.layers().size(), 20u);
  EXPECT_EQ(s.layers().front().name, "BACKSIDEGND");
  EXPECT_EQ(s.layers().front().z, -0.00018999999999999998);
  EXPECT_EQ(s.layers().front().z_top(), s.dielectrics().front().z);  // below the lowest slab
  EXPECT_EQ(s.layers().back().name, "TopMetal2");

  std::vector<std::string> slabs;
  for (const DielectricLayer& d : s.dielectrics()) slabs.push_back(d.name);
  // Comparing the whole list checks the order of the slabs as well as their names.
  EXPECT_EQ(slabs, (std::vector<std::string>{"Substrate", "EPI", "SiO2", "Passive", "AIR"}));

  // This must be fatal, since index 17 is read below.
  ASSERT_EQ(s.materials().size(), 23u);
  EXPECT_EQ(s.materials().front().name, "Activ");
  EXPECT_EQ(s.materials().front().color, "#00ff00");
  EXPECT_EQ(s.materials()[17].kind, "semiconductor");
  EXPECT_EQ(s.materials().back().sigma, 1e10);

  EXPECT_TRUE(named(s, "SUBGND").is_pec());
  EXPECT_TRUE(named(s, "BACKSIDEGND").is_pec());
  // A drawn layer can also be a dielectric: this one carries the values of air and no
  // conductivity.
  const PdkLayer& lbe = named(s, "LBE");
  EXPECT_EQ(lbe.type, "dielectric");
  EXPECT_EQ(lbe.er, 1.0);
  EXPECT_EQ(lbe.sigma, 0.0);
  EXPECT_EQ(lbe.color, "#d0d0d0");
  EXPECT_EQ(lbe.material, "AIR");
  EXPECT_EQ(named(s, "TopVia1").type, "via");
  EXPECT_EQ(named(s, "Metal1").type, "metal");
  EXPECT_EQ(named(s, "Metal1").sigma, 21640000.0);
}

TEST(RficPresets, ByKitName) {
  // The last spelling holds the UTF-8 bytes of the Kelvin sign, U+212A, whose Unicode lower case
  // is a plain k, so folding ASCII letters alone would miss it.
  for (const char* kit : {"SKY130", "Sky-130", "sky_130", "SkyWater130", "s\xE2\x84\xAA" "y130"}) {
    auto s = preset_by_name(kit);
    ASSERT_TRUE(s.ok()) << kit;
    EXPECT_EQ(s->name(), "SKY130");
  }
  // Hyphens and underscores are ignored wherever they stand, even at the ends.
  for (const char* kit : {"SG13G2", "IHP-SG13G2", "ihp_sg13g2", "-s_g-13g2_"}) {
    auto s = preset_by_name(kit);
    ASSERT_TRUE(s.ok()) << kit;
    EXPECT_EQ(s->name(), "SG13G2");
  }
  // A space is not ignored as a separator, and the message quotes the name as it was given.
  auto refused = preset_by_name("sky 130");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::Value);
  EXPECT_EQ(refused.error().message, "unknown PDK \"sky 130\"; available: sky130, sg13g2");
}
