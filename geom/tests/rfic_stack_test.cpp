/*
 * Checks the stack model on its own: what Stack::make refuses, the order it puts records in, how
 * layers and slabs find their materials, the lookups by name, height and GDS numbers, and the
 * substrate and oxide summary. The helpers build valid records in metres, and a test changes the
 * field it is about. Because making a stack sorts its records, results are compared in order of
 * height and not in the order given. Material lookups take a layer or slab record and search the
 * table of the stack they are called on.
 */
#include "geom/rfic/stack.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quellon;
using namespace quellon::rfic;

namespace {

// NaN makes every ordering comparison false, so a plain range test can let it slip through.
// Several tests below feed it in for that reason.
constexpr double kStackNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kStackInf = std::numeric_limits<double>::infinity();

// er, tand, sigma and the colour differ from the plain defaults (1.0, 0, 0 and "#888"), so a test
// can tell values taken from the layer from values filled in.
PdkLayer layer(std::string name, double z, double thickness, std::string type = "metal") {
  PdkLayer l = PdkLayer::make(std::move(name), 1, 0, z, thickness, "#123", std::move(type));
  l.er = 2.5;
  l.tand = 0.01;
  l.sigma = 5e7;
  return l;
}

// For input that must be accepted. A refusal is recorded with its message but does not stop the
// helper, which takes the value either way, so expected refusals call Stack::make directly.
Stack make(std::vector<PdkLayer> layers, std::vector<DielectricLayer> slabs = {},
           std::vector<StackMaterial> table = {}) {
  auto s = Stack::make("s", std::move(layers), std::move(slabs), std::move(table));
  EXPECT_TRUE(s.ok()) << s.error().message;
  return std::move(s).value();
}

std::vector<std::string> names(const std::vector<PdkLayer>& layers) {
  std::vector<std::string> out;
  for (const PdkLayer& l : layers) out.push_back(l.name);
  return out;
}

// tand is fixed at 0.002, the value that turns up again in the oxide summary.
StackMaterial row(std::string name, std::string kind, double er, double sigma = 0.0) {
  return StackMaterial::make(std::move(name), std::move(kind), "#abc", er, 0.002, sigma);
}

}  // namespace

// "thick" and "thin" both start at 1e-6 m, and the smaller thickness goes first although it was
// given later. The two ties agree in both keys, so just a stable sort keeps them in the order
// given.
TEST(RficStack, LayersSortByBottomThenThicknessKeepingTies) {
  const Stack s = make({layer("high", 2e-6, 1e-7), layer("thick", 1e-6, 3e-7),
                        layer("thin", 1e-6, 1e-7), layer("tie_a", -1e-6, 1e-7),
                        layer("tie_b", -1e-6, 1e-7)});
  EXPECT_EQ(names(s.layers()),
            (std::vector<std::string>{"tie_a", "tie_b", "thin", "thick", "high"}));
}

TEST(RficStack, SlabsSortByBottom) {
  // The three slabs meet exactly, low ending at 0 where mid starts and mid ending at 1e-6 where
  // top starts, so the overlap check lets them through in any order.
  const Stack s = make({}, {{"top", "m", 1e-6, 4e-6}, {"low", "m", -1e-6, 1e-6}, {"mid", "m", 0.0, 1e-6}});
  std::vector<std::string> got;
  for (const DielectricLayer& d : s.dielectrics()) got.push_back(d.name);
  EXPECT_EQ(got, (std::vector<std::string>{"low", "mid", "top"}));
}

// What the model cannot hold is refused when the stack is made, naming the record.
TEST(RficStack, RefusalsNameTheRecord) {
  struct Case {
    std::vector<PdkLayer> layers;
    std::vector<DielectricLayer> slabs;
    const char* message;
  };
  // Messages quote names with escapes, so m"1 appears as m\"1, and print lengths in metres as
  // plain decimals. The two layers named m1 have v1 between them, so comparing neighbours would
  // not find them. In the last case sub ends at -3e-4 + 3e-4 = 0 m while ox starts at -1e-6 m, an
  // overlap of one micrometre.
  const Case cases[] = {
      {{layer("ok", 0.0, 1e-6), layer("m\"1", kStackNaN, 1e-6)}, {}, "layer \"m\\\"1\": z is not a number"},
      {{}, {{"ox", "SiO2", 0.0, 1e-6}, {"sub", "Si", kStackNaN, 1e-6}}, "dielectric \"sub\": z is not a number"},
      {{layer("a", 1e-6, 1e-7), layer("b", 1e-6, kStackNaN)},
       {},
       "layer \"b\": thickness must be positive and finite, got NaN"},
      {{layer("alone", 1e-6, kStackNaN)}, {}, "layer \"alone\": thickness must be positive and finite, got NaN"},
      {{layer("flat", 0.0, 0.0)}, {}, "layer \"flat\": thickness must be positive and finite, got 0"},
      {{layer("down", 0.0, -1e-6)}, {}, "layer \"down\": thickness must be positive and finite, got -0.000001"},
      {{layer("tall", 0.0, kStackInf)}, {}, "layer \"tall\": thickness must be positive and finite, got inf"},
      {{}, {{"ox", "SiO2", 0.0, 0.0}}, "dielectric \"ox\": thickness must be positive and finite, got 0"},
      {{layer("m1", 0.0, 1e-6), layer("v1", 1e-6, 1e-6), layer("m1", 2e-6, 1e-6)}, {}, "two layers are named \"m1\""},
      {{},
       {{"b_thick", "m", 0.0, 5e-6}, {"a_thin", "m", 0.0, 1e-6}},
       "dielectrics \"b_thick\" and \"a_thin\" overlap: \"b_thick\" spans z 0 to 0.000005 m, \"a_thin\" starts at 0 m"},
      {{},
       {{"sub", "Si", -3e-4, 3e-4}, {"ox", "SiO2", -1e-6, 1e-5}},
       "dielectrics \"sub\" and \"ox\" overlap: \"sub\" spans z -0.0003 to 0 m, \"ox\" starts at -0.000001 m"},
  };
  for (const Case& c : cases) {
    auto s = Stack::make("s", c.layers, c.slabs, {});
    // ASSERT and not EXPECT, since the lines after it read the error, which an accepted stack does
    // not have.
    ASSERT_FALSE(s.ok()) << c.message;
    EXPECT_EQ(s.error().kind, ErrorKind::Value);
    EXPECT_EQ(s.error().message, c.message);
  }
  // Layers overlap freely (a contact inside the poly's height range, drawn elsewhere),
  // and slabs that meet up to rounding (bottoms written in micrometres and read back)
  // touch.
  const Stack ok = make({layer("poly", -1.8e-7, 1.8e-7), layer("licon", -1e-7, 1e-7)},
                        {{"sub", "Si", -3e-4, 3e-4 + 1e-19}, {"ox", "SiO2", 0.0, 1e-5}});
  // The substrate's top lies about 1e-19 m above the oxide's bottom and counts as touching,
  // against the 1e-6 m that was refused above.
  EXPECT_EQ(ok.layers().size(), 2u);
  EXPECT_EQ(ok.dielectrics().size(), 2u);
}

TEST(RficStack, LayerMaterialComesFromTheTableOrFromTheLayer) {
  PdkLayer named = layer("m1", 0.0, 1e-6);
  named.material = "Cu";
  PdkLayer missing = layer("v1", 0.0, 1e-6, "via");
  missing.material = "W";
  const PdkLayer poly = layer("poly", 0.0, 1e-6, "poly");
  const PdkLayer metal_case = layer("Metal", 0.0, 1e-6, "Metal");  // not exactly "metal"
  // Four layers share one height range, which is allowed for layers but not for slabs. "W" has no
  // row in the table, so that layer falls back on its own values.
  const Stack s = make({named, missing, poly, metal_case}, {},
                       {row("Cu", "conductor", 1.0, 5.8e7), row("Cu", "conductor", 1.0, 1.0)});

  const StackMaterial cu = s.layer_material(named);
  // Reading takes the first row of a name. Writing to JSON keeps the last, so a table with
  // repeated names can change its values on a round trip.
  EXPECT_EQ(cu.sigma, 5.8e7);  // the first of two rows with one name
  EXPECT_EQ(cu.color, "#abc");

  struct Want {
    const PdkLayer* layer;
    const char* name;
    const char* kind;
  };
  // Without a row, the kind follows from the layer's type: a via counts as a conductor, while poly
  // and the capitalised "Metal" become dielectrics. The name is the layer's material if it has
  // one, hence "W" and not "v1", and otherwise the layer's own name.
  for (const Want& w : {Want{&missing, "W", "conductor"}, Want{&poly, "poly", "dielectric"},
                        Want{&metal_case, "Metal", "dielectric"}}) {
    const StackMaterial m = s.layer_material(*w.layer);
    EXPECT_EQ(m.name, w.name);
    EXPECT_EQ(m.kind, w.kind);
    EXPECT_EQ(m.color, "#123");
    EXPECT_EQ(m.er, 2.5);
    EXPECT_EQ(m.tand, 0.01);
    EXPECT_EQ(m.sigma, 5e7);
  }
}

TEST(RficStack, SlabMaterialComesFromTheTableOrIsPlainDielectric) {
  const DielectricLayer unnamed{"fill", "", 0.0, 1e-6};
  const DielectricLayer named{"box", "BOX", 1e-6, 1e-6};
  const Stack plain = make({}, {unnamed, named}, {row("SiO2", "dielectric", 4.1)});
  // Neither slab finds a row, so both get the values of empty space. The name falls back from the
  // material to the slab's own name when the material is empty.
  for (const auto& [slab, want] : {std::pair{&unnamed, "fill"}, std::pair{&named, "BOX"}}) {
    const StackMaterial m = plain.slab_material(*slab);
    EXPECT_EQ(m.name, want);
    EXPECT_EQ(m.kind, "dielectric");
    EXPECT_EQ(m.color, "#888");
    EXPECT_EQ(m.er, 1.0);
    EXPECT_EQ(m.tand, 0.0);
    EXPECT_EQ(m.sigma, 0.0);
  }
  // An empty material name matches a row with an empty name.
  const Stack with_blank = make({}, {unnamed}, {row("", "semiconductor", 11.9)});
  // The empty name is looked up in the table like any other, and the slab's own name serves only
  // when that finds nothing.
  EXPECT_EQ(with_blank.slab_material(unnamed).kind, "semiconductor");
}

// Each slab owns its bottom but not its top, so a height where two slabs meet belongs to exactly
// one of them. Here low covers 0 to 1 and high covers 1 to 3.
TEST(RficStack, DielectricAtIsHalfOpen) {
  const Stack s = make({}, {{"low", "", 0.0, 1.0}, {"high", "", 1.0, 2.0}});
  const auto at = [&](double z) -> std::string {
    // A null pointer means that no slab holds the height, so callers must test it before use.
    const DielectricLayer* d = s.dielectric_at(z);
    return d ? d->name : "none";
  };
  EXPECT_EQ(at(0.0), "low");
  EXPECT_EQ(at(1.0), "high");  // the boundary belongs to the upper slab
  EXPECT_EQ(at(3.0), "none");  // the top of the highest slab to none
  // No tolerance applies here, unlike in the overlap check: the smallest step below the lowest
  // bottom is already outside.
  EXPECT_EQ(at(-1e-300), "none");
  EXPECT_EQ(at(kStackNaN), "none");
}

TEST(RficStack, TopAndBottom) {
  // An empty stack reports 0 for both ends, not an infinity.
  EXPECT_EQ(make({}).top_z(), 0.0);
  EXPECT_EQ(make({}).bottom_z(), 0.0);
  // b starts highest but ends at 3.5e-6, while c starts at 0 and ends at 4e-6. The top therefore
  // has to be searched for among all layers and cannot be taken from the last one in order.
  const Stack s = make({layer("a", -1e-6, 2e-6), layer("b", 3e-6, 0.5e-6), layer("c", 0.0, 4e-6)});
  EXPECT_EQ(s.bottom_z(), -1e-6);
  EXPECT_EQ(s.top_z(), 4e-6);
}

TEST(RficStack, LayerQueries) {
  PdkLayer pec = layer("pec", 0.0, 1e-6);
  pec.sigma = PEC_SIGMA;
  PdkLayer below = layer("below", 1e-6, 1e-6);
  // The largest double below the threshold, which shows that the limit itself counts as perfectly
  // conducting and nothing under it does.
  below.sigma = std::nextafter(PEC_SIGMA, 0.0);
  PdkLayer nan = layer("nan", 2e-6, 1e-6);
  nan.sigma = kStackNaN;
  EXPECT_TRUE(pec.is_pec());
  EXPECT_FALSE(below.is_pec());
  EXPECT_FALSE(nan.is_pec());

  PdkLayer via = layer("v", 0.5e-6, 1e-7, "via");
  via.gds = 66;
  via.datatype = 44;
  // Shares the GDS pair 66/44 with "v". Such duplicates are allowed, unlike duplicate names, and
  // the lookup returns the first one in the stack.
  PdkLayer twin = layer("v_twin", 0.7e-6, 1e-7, "via");
  twin.gds = 66;
  twin.datatype = 44;
  // A conductivity of NaN is no material's: the stack refuses it.
  EXPECT_EQ(Stack::make("s", {nan}, {}, {}).error().message, "layer \"nan\": sigma must be from 0 to 1e20 S/m, got NaN");
  const Stack s = make({pec, below, via, twin});
  ASSERT_NE(s.by_gds(66, 44), nullptr);
  EXPECT_EQ(s.by_gds(66, 44)->name, "v");
  // The GDS number alone is not enough: 66 exists, but not with datatype 20.
  EXPECT_EQ(s.by_gds(66, 20), nullptr);
  // Picked by type and kept in order of height, although the two vias lie between these metals.
  EXPECT_EQ(names(s.metals()), (std::vector<std::string>{"pec", "below"}));
  EXPECT_EQ(names(s.vias()), (std::vector<std::string>{"v", "v_twin"}));
  EXPECT_EQ(via.z_top(), 0.5e-6 + 1e-7);
  EXPECT_EQ(via.gds_key(), (std::pair<std::int32_t, std::int32_t>{66, 44}));
}

TEST(RficStack, LayerByNameFindsItOrListsThemAll) {
  // The tab in the last name shows that the list of available names is escaped too, which keeps
  // the message on one line.
  const Stack s = make({layer("m1", 0.0, 1e-6), layer("m2", 1e-6, 1e-6), layer("tab\t", 2e-6, 1e-6)});
  auto found = s.layer("m1");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->z, 0.0);
  auto missing = s.layer("x");
  ASSERT_FALSE(missing.ok());
  // A failed lookup has kind Key, while bad data has kind Value, so callers can tell the two
  // apart.
  EXPECT_EQ(missing.error().kind, ErrorKind::Key);
  EXPECT_EQ(missing.error().message,
            "layer \"x\" not in stack \"s\"; available: [\"m1\", \"m2\", \"tab\\t\"]");
  EXPECT_EQ(make({}).layer("x").error().message, "layer \"x\" not in stack \"s\"; available: []");
}

namespace {
// "key:value" of every entry, nested objects in brackets, in the object's own order.
std::string entries(const nlohmann::json& j) {
  std::string out;
  // Every entry ends in a space, nested ones included, which is why the expected texts end in " ]
  // ". A lone er of 4.1 gives "er:4.1 ".
  for (const auto& [key, value] : j.items())
    out += key + ":" + (value.is_object() ? "[" + entries(value) + "]" : value.dump()) + " ";
  return out;
}
}  // namespace

TEST(RficStack, SubstrateAndOxideSummary) {
  const std::vector<StackMaterial> table = {row("Si_lo", "semiconductor", 11.7, 2.0),
                                            row("Si_hi", "semiconductor", 11.9, 5.0),
                                            row("AIR", "dielectric", 1.0), row("SiO2", "dielectric", 4.1),
                                            row("SiN", "dielectric", 7.0)};
  // Air is no oxide: a stack of air and substrate has the substrate only.
  const Stack air = make({}, {{"sub", "Si_lo", -0.25, 0.25}, {"air", "AIR", 0.0, 1e-4}}, table);
  // The thickness is printed from the same division, so the expected text agrees with whatever
  // 0.25 / 1e-6 rounds to. Quarters are exact in binary, so the slabs meet and add up without
  // rounding.
  EXPECT_EQ(entries(air.substrate_oxide_json()),
            "substrate:[er:11.7 sigma:2.0 thickness_um:" + nlohmann::json(0.25 / 1e-6).dump() + " ] ");

  // Equally thick substrates: the lower one's values, the thicknesses summed; the
  // thickest oxide (the first of equals) gives er and tand.
  const Stack full = make({},
                          {{"epi", "Si_hi", -0.5, 0.25},
                           {"bulk", "Si_lo", -0.75, 0.25},
                           {"ox", "SiO2", 0.0, 2e-6},
                           {"nit", "SiN", 2e-6, 2e-6},
                           {"top", "AIR", 4e-6, 1e-3}},
                          table);
  // bulk lies at -0.75 m, below epi at -0.5 m, so its 11.7 and 2.0 win over 11.9 and 5.0, and 0.25
  // + 0.25 gives 0.5 m. ox and nit are both 2e-6 m thick and the lower one counts. The air slab on
  // top is far thicker but is left out.
  EXPECT_EQ(entries(full.substrate_oxide_json()),
            "oxide:[er:4.1 tand:0.002 ] substrate:[er:11.7 sigma:2.0 thickness_um:" +
                nlohmann::json(0.5 / 1e-6).dump() + " ] ");
  EXPECT_EQ(make({}).substrate_oxide_json().dump(), "{}");
}

TEST(RficStack, BackgroundSpansTheLayers) {
  auto s = Stack::with_background("bg", {layer("a", 1e-6, 1e-6), layer("b", kStackNaN, 1e-6), layer("c", 0.0, 5e-7)},
                                  1e-4, 11.9, 10.0, 4.2, 0.001);
  // Refused: the NaN layer cannot be ordered. Without it the slabs span the layers.
  ASSERT_FALSE(s.ok());
  // 1e-4 is the substrate's thickness and 10.0 its conductivity, while 4.2 and 0.001 belong to the
  // oxide.
  s = Stack::with_background("bg", {layer("a", 1e-6, 1e-6), layer("c", 0.0, 5e-7)}, 1e-4, 11.9, 10.0,
                             4.2, 0.001);
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->dielectrics().size(), 2u);
  const DielectricLayer& sub = s->dielectrics()[0];
  const DielectricLayer& ox = s->dielectrics()[1];
  EXPECT_EQ(sub.name, "substrate");
  EXPECT_EQ(sub.z, -1e-4);
  EXPECT_EQ(sub.z_top(), 0.0);
  EXPECT_EQ(ox.name, "oxide");
  EXPECT_EQ(ox.z, 0.0);
  // The oxide reaches up to the highest layer top: a ends at 1e-6 + 1e-6, well above c at 5e-7.
  EXPECT_EQ(ox.thickness, 2e-6);
  ASSERT_EQ(s->materials().size(), 2u);
  EXPECT_EQ(s->materials()[0].kind, "semiconductor");
  EXPECT_EQ(s->materials()[0].sigma, 10.0);
  EXPECT_EQ(s->materials()[1].kind, "dielectric");
  EXPECT_EQ(s->materials()[1].tand, 0.001);

  // No layers: the oxide would have no height.
  auto empty = Stack::with_background("bg", {}, 1e-4, 11.9, 10.0, 4.2, 0.0);
  // An empty stack's top_z is 0, but here the height comes out as -inf and the check on slab
  // thickness catches it. The JSON reader refuses this case earlier, with a message of its own.
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "dielectric \"oxide\": thickness must be positive and finite, got -inf");
}
