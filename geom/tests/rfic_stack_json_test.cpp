/*
 * Checks the JSON reader and writer of layer stacks: which values are accepted, which message a
 * refusal carries, and what a stack looks like when written. The small builders make a document
 * the reader accepts, and most tests then spoil one spot, so the message can be traced to that
 * change. Messages are compared whole. JSON holds lengths in micrometres while a stack holds
 * metres, so expected values differ by a factor of 1e-6 between the two sides.
 */
#include "geom/rfic/stack_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "geom/rfic/presets.hpp"

using namespace quellon;
using namespace quellon::rfic;
using nlohmann::json;

namespace {

// The parameters are json rather than int so that a test can put a string, a null or an oversized
// number where an integer belongs. The defaults and the two lengths are valid, so the value passed
// in is the one fault.
json layer_entry(json gds = 66, json datatype = 20) {
  return {{"gds", gds}, {"datatype", datatype}, {"z_um", 1.5}, {"thickness_um", 0.5}};
}

// There is no "dielectrics" key, so the reader places the standard background, which needs at
// least one layer. That is why an empty list passed here is refused.
json root_with(json layers) { return {{"name", "t"}, {"layers", std::move(layers)}}; }

// An accepted value comes back as the word "accepted" instead of ending the test, so a case that
// should have been refused shows up as a message mismatch. Each refusal must also be of kind
// Value.
std::string refusal_of(const json& value) {
  auto r = stack_json::stack_from_value(value);
  if (r.ok()) return "accepted";
  EXPECT_EQ(r.error().kind, ErrorKind::Value);
  return r.error().message;
}

// The default json object is a sorted map, so the names come out in byte order and not in the
// order they were inserted.
std::vector<std::string> keys(const json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

}  // namespace

// GDS numbers and datatypes are GDSII's 32-bit records: an integer that does not fit is
// refused, not cut to its low bits (4294967362 is 2^32 + 66).
TEST(StackJson, GdsNumbersMustBeIntegersOfThirtyTwoBits) {
  struct Case {
    json gds;
    std::string want;  // "" accepted
  };
  // Both limits are held in 64 bits, so that i32max + 1 is 2147483648 and does not overflow in the
  // test itself.
  const std::int64_t i32max = std::numeric_limits<std::int32_t>::max();
  const std::int64_t i32min = std::numeric_limits<std::int32_t>::min();
  // What counts is how JSON holds the number: 66 stored as unsigned passes, while 66.0 is refused
  // although it is whole. The largest unsigned 64-bit value would turn into -1 if it were merely
  // cast to a signed type.
  const Case cases[] = {
      {66, ""},
      {-1, ""},
      {i32max, ""},
      {i32min, ""},
      {std::uint64_t{66}, ""},
      {i32max + 1, "stack JSON: gds is not an integer"},
      {i32min - 1, "stack JSON: gds is not an integer"},
      {std::int64_t{4294967362}, "stack JSON: gds is not an integer"},
      {std::numeric_limits<std::uint64_t>::max(), "stack JSON: gds is not an integer"},
      {66.0, "stack JSON: gds is not an integer"},
      {"66", "stack JSON: gds is not an integer"},
      {true, "stack JSON: gds is not an integer"},
      {nullptr, "stack JSON: gds is not an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gds.dump());
    auto r = stack_json::stack_from_value(root_with({layer_entry(c.gds)}));
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->layers()[0].gds, c.gds.get<std::int64_t>());
    } else {
      EXPECT_EQ(refusal_of(root_with({layer_entry(c.gds)})), c.want);
      // The same value is tried as the datatype beside a valid gds, so the message has to name the
      // other key.
      EXPECT_EQ(refusal_of(root_with({layer_entry(66, c.gds)})),
                "stack JSON: datatype is not an integer");
    }
  }
}

// A document with several faults must always give the same message: name comes before layers, and
// the background is placed only after the layers have been read.
TEST(StackJson, RefusalsNameTheFirstFaultInReadingOrder) {
  json no_z = layer_entry();
  no_z.erase("z_um");
  json bad_thickness = layer_entry();
  bad_thickness["thickness_um"] = nullptr;
  // Two faults in one entry, a fractional gds and no z_um. The expected message names gds, which
  // fixes that it is read first.
  json bad_gds_no_z = no_z;
  bad_gds_no_z["gds"] = 1.5;
  // Values of the wrong shape are reported through the first key they lack: an array as the root
  // misses "name", and the number 7 as a layer misses "gds". An empty "dielectrics" list counts as
  // none, so the background is still asked for.
  const std::pair<json, std::string> cases[] = {
      {json::array(), "stack JSON: missing \"name\""},
      {json{{"layers", json::array()}}, "stack JSON: missing \"name\""},
      {json{{"name", 3}, {"layers", json::array()}}, "stack JSON: name is not a string"},
      {json{{"name", "t"}}, "stack JSON: missing \"layers\""},
      {json{{"name", "t"}, {"layers", json::object()}}, "stack JSON: layers is not a list"},
      {root_with({layer_entry(), 7}), "stack JSON: missing \"gds\""},
      {root_with({no_z}), "stack JSON: missing \"z_um\""},
      {root_with({bad_thickness}), "stack JSON: thickness_um is not a number"},
      {root_with({bad_gds_no_z}), "stack JSON: gds is not an integer"},
      {root_with(json::array()), "stack JSON: no layers to place the background on"},
      {json{{"name", "t"}, {"layers", json::array()}, {"dielectrics", json::array()}},
       "stack JSON: no layers to place the background on"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(refusal_of(value), want) << value.dump();
}

// Without layers a stack with slabs is still a stack: only the standard background needs
// layers to span.
TEST(StackJson, SlabsWithoutLayersAreKept) {
  // The outermost braces of "dielectrics" make a list and the next ones its single object. The
  // slab runs from -300 to 0 um.
  const json value = {{"name", "t"},
                      {"layers", json::array()},
                      {"dielectrics", {{{"name", "sub"}, {"material", "si"}, {"z_um", -300}, {"thickness_um", 300}}}}};
  auto r = stack_json::stack_from_value(value);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->dielectrics().size(), 1u);
  EXPECT_DOUBLE_EQ(r->dielectrics()[0].z, -3e-4);
  // The slab names the material "si", which has no row. Reading keeps the table empty instead of
  // inventing a row for it.
  EXPECT_TRUE(r->materials().empty());
}

TEST(StackJson, WrittenKeysAreInByteOrderAndRealsKeepTheirForm) {
  const Stack sky = sky130_preset();
  const json v = stack_json::to_value(sky);
  EXPECT_EQ(keys(v), (std::vector<std::string>{"description", "dielectrics", "id", "layers",
                                               "materials", "name", "oxide", "substrate"}));
  // The layer has no "material" key: it is written just for a layer that names one, as the next
  // test shows with "cu".
  EXPECT_EQ(keys(v["layers"][0]),
            (std::vector<std::string>{"color", "datatype", "er", "gds", "name", "sigma", "tand",
                                      "thickness_um", "type", "ur", "z_um"}));
  EXPECT_EQ(keys(v["dielectrics"][0]),
            (std::vector<std::string>{"material", "name", "thickness_um", "z_um"}));
  EXPECT_EQ(keys(v["materials"]["oxide"]),
            (std::vector<std::string>{"color", "er", "kind", "sigma", "tand"}));
  EXPECT_EQ(v["id"], "sky130");
  EXPECT_EQ(v["description"], "quellon stack: SKY130");
  // Whole reals stay reals in the text; GDS numbers are integers.
  EXPECT_EQ(v["substrate"].dump(), R"({"er":11.9,"sigma":10.0,"thickness_um":300.0})");
  EXPECT_EQ(v["oxide"].dump(), R"({"er":4.2,"tand":0.0})");
  EXPECT_TRUE(v["layers"][0]["gds"].is_number_integer());
  // Compared exactly: going from metres back to micrometres must give the very double that the
  // literal -0.18 stands for.
  EXPECT_EQ(v["layers"][0]["z_um"].get<double>(), -0.18);
}

TEST(StackJson, NonFiniteRealsAreWrittenAsNull) {
  // A stack keeps an infinite bottom (its material values, which no material has
  // infinite, it refuses).
  const double inf = std::numeric_limits<double>::infinity();
  // Only the bottom is infinite. The thickness stays finite, since the stack refuses a layer whose
  // thickness is not.
  PdkLayer l = PdkLayer::make("m", 1, 0, -inf, 1e-6, "#888", "metal");
  l.material = "cu";
  StackMaterial cu = StackMaterial::make("cu", "conductor", "#888", 1.0, 0.0, 5.8e7);
  auto s = Stack::make("S", {l}, {}, {cu});
  ASSERT_TRUE(s.ok());
  const json v = stack_json::to_value(*s);
  // JSON has no way to write an infinity, so null takes its place. The reader refuses null as a
  // number, so such a stack does not read back.
  EXPECT_TRUE(v["layers"][0]["z_um"].is_null());
  EXPECT_EQ(v["layers"][0]["material"], "cu");
  EXPECT_FALSE(v.contains("substrate"));
  EXPECT_FALSE(v.contains("oxide"));
}

// Two rows of one name: the later is written; reading gives the table sorted by name.
TEST(StackJson, MaterialTableRoundTripsSortedByName) {
  const std::vector<StackMaterial> table = {
      StackMaterial::make("zeta", "dielectric", "#111", 3.9, 0.001, 0.0),
      StackMaterial::make("alpha", "semiconductor", "#222", 11.9, 0.0, 10.0),
      StackMaterial::make("zeta", "dielectric", "#333", 4.1, 0.002, 0.0),
  };
  PdkLayer m1 = PdkLayer::make("m1", 68, 20, 1e-6, 0.35e-6, "#f00", "metal");
  m1.sigma = 5.8e7;
  auto s = Stack::make("S", {m1}, {{"ox", "zeta", 0.0, 5e-6}, {"sub", "alpha", -3e-4, 3e-4}}, table);
  ASSERT_TRUE(s.ok());
  // Going through text, and not just through the json value, also tests that each real prints with
  // enough digits to read back.
  auto back = stack_json::stack_from_value(json::parse(stack_json::to_value(*s).dump()));
  ASSERT_TRUE(back.ok()) << back.error().message;
  // A JSON object keeps one value per key, so the three rows become two and the second zeta, with
  // er 4.1 and not 3.9, is the one left.
  ASSERT_EQ(back->materials().size(), 2u);
  EXPECT_EQ(back->materials()[0].name, "alpha");
  EXPECT_EQ(back->materials()[1].name, "zeta");
  EXPECT_EQ(back->materials()[1].er, 4.1);
  EXPECT_EQ(back->materials()[1].color, "#333");
  ASSERT_EQ(back->dielectrics().size(), 2u);
  // The slabs were given as ox, sub. The stack sorts them by bottom, so sub at -3e-4 m comes
  // before ox at 0.
  EXPECT_EQ(back->dielectrics()[0].name, "sub");
  // Metres to micrometres and back may round the last bits, hence a tolerance here and exact
  // comparison for sigma, which is not scaled.
  EXPECT_NEAR(back->dielectrics()[1].thickness, 5e-6, 1e-21);
  EXPECT_EQ(back->layers()[0].sigma, 5.8e7);
  EXPECT_FALSE(back->layers()[0].material.has_value());
}

TEST(StackJson, MaterialEntriesTakeDefaultsForWhatIsMissingAndRefuseWhatIsMistyped) {
  // A kind that is not a string falls back to the default, while a mistyped number such as er
  // below is refused. The integer 3 is accepted as the real 3.0.
  const auto m = stack_json::material_entry("x", json{{"kind", 1}, {"sigma", 3}});
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->name, "x");
  EXPECT_EQ(m->kind, "dielectric");
  EXPECT_EQ(m->er, 1.0);
  EXPECT_EQ(m->sigma, 3.0);
  EXPECT_EQ(m->color, "#888");
  EXPECT_EQ(stack_json::material_entry("x", json{{"er", "4.2"}}).error().message, "stack JSON: er is not a number");
  EXPECT_EQ(stack_json::material_entry("y", json::array()).error().message,
            "stack JSON: material \"y\" is not an object");
  EXPECT_EQ(stack_json::collect_materials(json::array({1, 2})).error().message,
            "stack JSON: materials is not an object");
}
