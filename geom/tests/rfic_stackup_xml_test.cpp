/*
 * Checks the reader that turns stackup XML text into a stack: the vocabulary it accepts, the order
 * in which it reports faults, the arithmetic from drawn units to metres, and its limits on
 * malformed or oversized documents. The helpers wrap a fragment in the smallest document that
 * holds it, then either expect a stack or hand back the refusal's message. Messages are mostly
 * compared whole, since they are what a user sees. Faults found by the stack model itself come out
 * with the same "stackup XML: " prefix as the reader's own.
 */
#include "geom/rfic/stackup_xml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "geom/rfic/presets.hpp"

using namespace quellon;
using namespace quellon::rfic;
using namespace std::string_literals;

namespace {


// A stackup with `materials` rows and the ELayers element given whole.
std::string doc(const std::string& elayers, const std::string& materials = "") {
  // The ELayers element is passed as raw markup so that a case can leave it out or misname it.
  // Nothing is escaped, so quotes and brackets in the arguments become part of the document.
  return "<Stackup><Materials>" + materials + "</Materials>" + elayers + "</Stackup>";
}

// For cases about single layers, where the unit is valid and no slabs or materials can raise a
// fault first.
std::string layers(const std::string& body, const std::string& unit = "um") {
  return doc("<ELayers LengthUnit=\"" + unit + "\"><Layers>" + body + "</Layers></ELayers>");
}

// A refusal is recorded and an empty stack returned in its place, so the test goes on. Tests that
// index into the result assert its size first where a wrong count is likely.
Stack read(const std::string& text) {
  auto s = stackup_xml::read_stackup(text, "t");
  EXPECT_TRUE(s.ok()) << s.error().message;
  return s.ok() ? std::move(s).value() : *Stack::make("empty", {}, {}, {});
}

// Returns an empty string when the text was accepted, which then fails the caller's comparison as
// well. The text is cut to 200 characters in the report because some documents below run to many
// megabytes.
std::string refusal(const std::string& text) {
  auto s = stackup_xml::read_stackup(text, "t");
  EXPECT_FALSE(s.ok()) << text.substr(0, 200);
  if (s.ok()) return "";
  EXPECT_EQ(s.error().kind, ErrorKind::Value);
  return s.error().message;
}

// Enough for a valid layer, so that an attribute added after it is the first thing that can fail.
const char* kLayerAttrs = "Zmin=\"0\" Zmax=\"1\" Layer=\"5\"";

}  // namespace

TEST(StackupXml, Refusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string m = "<Material Name=\"M\" Permittivity=\"2\"/>";
  // Element names are case-sensitive, so "StackUp" is not a root, while units are lowered first,
  // so "Inch" is reported as "inch". A NaN height counts as a missing one, but text such as "1e"
  // is called not a number. Layer must be a whole number of 32 bits: 8.0 and 2147483648, one past
  // the largest, are both refused. Among the slabs, "low" is reported before "mid" because they
  // are stacked from the last to the first.
  const Case cases[] = {
      {"<Foo/>", "not a stackup XML: root element is \"Foo\""},
      {"<StackUp/>", "not a stackup XML: root element is \"StackUp\""},
      {doc("", "<Material Permittivity=\"4,1\"/>"), "stackup XML: Permittivity=\"4,1\" is not a number"},
      {doc("", "<Material Conductivity=\"nan(1)\"/>"), "stackup XML: Conductivity=\"nan(1)\" is not a number"},
      {doc("", "<Material DielectricLossTangent=\"0x10\"/>"),
       "stackup XML: DielectricLossTangent=\"0x10\" is not a number"},
      {doc("<Layers/>", m), "stackup XML has no <ELayers> element"},
      {doc("<ELayers LengthUnit=\"\xC2\xB5m\"/>"), "stackup XML: unknown LengthUnit \"\xC2\xB5m\""},
      {doc("<ELayers LengthUnit=\"Inch\"/>"), "stackup XML: unknown LengthUnit \"inch\""},
      {doc("<ELayers><Layers><Substrate Offset=\"deep\"/></Layers></ELayers>"),
       "stackup XML: Offset=\"deep\" is not a number"},
      {doc("<ELayers><Layers><Substrate Offset=\" NaN\"/></Layers></ELayers>"),
       "stackup XML: Offset=\" NaN\" is not a number"},
      {doc("<ELayers><Dielectrics><Dielectric Thickness=\"nan\"/></Dielectrics></ELayers>"),
       "stackup XML: Thickness=\"nan\" is not a number"},
      {layers("<Layer Zmin=\"0\" Layer=\"1\"/>"), "stackup XML: a <Layer> without Zmin / Zmax"},
      {layers("<Layer Zmin=\"NaN\" Zmax=\"1\" Layer=\"1\"/>"), "stackup XML: a <Layer> without Zmin / Zmax"},
      {layers("<Layer Zmin=\"0\" Zmax=\"1e\" Layer=\"1\"/>"), "stackup XML: Zmax=\"1e\" is not a number"},
      {layers("<Layer Zmin=\"0\" Zmax=\"1\"/>"), "stackup XML: a <Layer> without a numeric Layer"},
      {layers("<Layer Zmin=\"0\" Zmax=\"1\" Layer=\"+\"/>"), "stackup XML: a <Layer> without a numeric Layer"},
      {layers("<Layer Zmin=\"0\" Zmax=\"1\" Layer=\"-\"/>"), "stackup XML: a <Layer> without a numeric Layer"},
      {layers("<Layer Zmin=\"0\" Zmax=\"1\" Layer=\"8.0\"/>"), "stackup XML: a <Layer> without a numeric Layer"},
      {layers("<Layer Zmin=\"0\" Zmax=\"1\" Layer=\"99999999999\"/>"),
       "stackup XML: a <Layer> without a numeric Layer"},
      {layers("<Layer Zmin=\"0\" Zmax=\"1\" Layer=\"2147483648\"/>"),
       "stackup XML: a <Layer> without a numeric Layer"},
      {layers(std::string("<Layer ") + kLayerAttrs + " Datatype=\"x\"/>"),
       "stackup XML: Datatype is not an integer"},
      // Slabs without a positive thickness, and layers the stack cannot hold.
      {doc("<ELayers><Dielectrics><Dielectric Name=\"top\" Thickness=\"1\"/>"
           "<Dielectric Name=\"mid\" Thickness=\"-inf\"/>"
           "<Dielectric Name=\"low\" Thickness=\"inf\"/></Dielectrics></ELayers>"),
       "stackup XML: dielectric \"low\": thickness must be positive and finite, got inf"},
      {doc("<ELayers><Dielectrics><Dielectric Name=\"top\" Thickness=\"1\"/>"
           "<Dielectric Name=\"gap\" Thickness=\"0\"/></Dielectrics></ELayers>"),
       "stackup XML: dielectric \"gap\": thickness must be positive and finite, got 0"},
      {layers("<Layer Name=\"M1\" Zmin=\"2\" Zmax=\"1\" Layer=\"1\"/>"),
       "stackup XML: layer \"M1\": thickness must be positive and finite, got -0.000001"},
      {layers("<Layer Name=\"M1\" Zmin=\"1\" Zmax=\"2\" Layer=\"1\"/><Layer Name=\"M1\" Zmin=\"3\" Zmax=\"4\" "
              "Layer=\"2\"/>"),
       "stackup XML: two layers are named \"M1\""},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

TEST(StackupXml, TheFirstFaultInReadingOrderIsReported) {
  // Material numbers before ELayers, unit and layers; Permittivity before Conductivity;
  // slabs from the last to the first; within a layer Zmin, Zmax, heights, Layer, Datatype.
  const std::string bad_layer = "<Layer Zmin=\"a\" Zmax=\"b\" Layer=\"c\" Datatype=\"d\"/>";
  // Conductivity stands first in the text, yet Permittivity is reported: the order is that of the
  // reader and not of the attributes.
  EXPECT_EQ(refusal(doc("<ELayers LengthUnit=\"ft\"/>", "<Material Conductivity=\"x\" Permittivity=\"y\"/>")),
            "stackup XML: Permittivity=\"y\" is not a number");
  // There is no ELayers element here either, but the materials are read before it is looked for.
  EXPECT_EQ(refusal(doc("<Nope/>", "<Material Conductivity=\"x\"/>")),
            "stackup XML: Conductivity=\"x\" is not a number");
  EXPECT_EQ(refusal(doc("<ELayers LengthUnit=\"ft\"><Layers><Substrate Offset=\"q\"/></Layers></ELayers>")),
            "stackup XML: unknown LengthUnit \"ft\"");
  // Three faults at once: the offset comes before the slabs, and the slabs before the layers.
  EXPECT_EQ(refusal(doc("<ELayers><Layers><Substrate Offset=\"q\"/>" + bad_layer +
                        "</Layers><Dielectrics><Dielectric Thickness=\"r\"/></Dielectrics></ELayers>")),
            "stackup XML: Offset=\"q\" is not a number");
  // The slabs are reported first although they follow the layers in the document, and the last
  // slab comes before the first.
  EXPECT_EQ(refusal(doc("<ELayers><Layers>" + bad_layer + "</Layers><Dielectrics>"
                        "<Dielectric Thickness=\"first\"/><Dielectric Thickness=\"last\"/></Dielectrics></ELayers>")),
            "stackup XML: Thickness=\"last\" is not a number");
  EXPECT_EQ(refusal(layers(bad_layer)), "stackup XML: Zmin=\"a\" is not a number");
  // With valid heights the check moves on to Layer, which still comes before the equally bad
  // Datatype.
  EXPECT_EQ(refusal(layers("<Layer Zmin=\"1\" Zmax=\"2\" Layer=\"c\" Datatype=\"d\"/>")),
            "stackup XML: a <Layer> without a numeric Layer");
}

TEST(StackupXml, Vocabulary) {
  // Prefixed elements count by their local name; a prefixed attribute is not seen.
  const Stack s = read(
      "<?xml version=\"1.0\"?>\n"
      "<s:Stackup xmlns:s=\"urn:s\">"
      "<s:Material Name=\"Top\" s:Permittivity=\"9\"/>"
      "<s:ELayers LengthUnit=\"MM\">"
      "<Material Name=\"InELayers\" Type=\"Conductor\" Permittivity=\" 4.1\t\" Conductivity=\"1E10\" Color=\"##00ff00\"/>"
      "<Wrap><Material Name=\"Nested\" Color=\"\"/></Wrap>"
      "<s:Layers><Layer Name=\"a\" Type=\"CONDUCTOR\" Zmin=\"1\" Zmax=\"2\" Layer=\"+8\" Material=\"Nope\"/>"
      "<Group><Layer Name=\"b\" Type=\"poly\" Zmin=\"-1\" Zmax=\"0\" Layer=\" -3 \" Datatype=\"7\" Material=\"InELayers\"/></Group>"
      "<Layer Name=\"c\" Type=\"Via\" Zmin=\"5\" Zmax=\"6\" Layer=\"9\"/>"
      "<Layer Name=\"d\" Type=\"dielectric\" Zmin=\"7\" Zmax=\"8\" Layer=\"10\"/>"
      "</s:Layers></s:ELayers></s:Stackup>");
  // Materials are found directly under the root, inside ELayers and within an unknown wrapper, and
  // are kept in document order.
  ASSERT_EQ(s.materials().size(), 3u);
  EXPECT_EQ(s.materials()[0].name, "Top");
  // The prefixed s:Permittivity of 9 is not seen, so er keeps its default.
  EXPECT_EQ(s.materials()[0].er, 1.0);
  EXPECT_EQ(s.materials()[0].kind, "dielectric");
  EXPECT_EQ(s.materials()[0].color, "#888888");
  EXPECT_EQ(s.materials()[1].kind, "conductor");
  // The blank and the tab around 4.1 are trimmed before the number is read.
  EXPECT_EQ(s.materials()[1].er, 4.1);
  EXPECT_EQ(s.materials()[1].sigma, 1e10);
  // Leading hash signs are stripped and a single one is put back, so "##00ff00" becomes "#00ff00".
  // An empty colour therefore ends up as a bare "#", whereas a missing one gives the default grey.
  EXPECT_EQ(s.materials()[1].color, "#00ff00");
  EXPECT_EQ(s.materials()[2].color, "#");

  ASSERT_EQ(s.layers().size(), 4u);
  // b is second in the document and sits inside a wrapper, but its bottom at -1 mm is the lowest,
  // so it comes first.
  const PdkLayer& b = s.layers()[0];
  EXPECT_EQ(b.name, "b");
  // "poly" is not among the types the reader knows, while "CONDUCTOR" and "Via" are matched
  // without regard to case.
  EXPECT_EQ(b.type, "other");
  EXPECT_EQ(b.gds, -3);
  EXPECT_EQ(b.datatype, 7);
  // Written as a product because the comparison is exact and the reader scales the drawn number by
  // the unit, here 0.001 for millimetres.
  EXPECT_EQ(b.z, -1 * 0.001);
  EXPECT_EQ(b.material, "InELayers");
  // The conductivity and colour are copied from the material's row into the layer, which had
  // neither of its own.
  EXPECT_EQ(b.sigma, 1e10);
  EXPECT_EQ(b.color, "#00ff00");

  const PdkLayer& a = s.layers()[1];
  EXPECT_EQ(a.type, "metal");
  EXPECT_EQ(a.gds, 8);
  EXPECT_EQ(a.datatype, 0);
  EXPECT_EQ(a.z, 1 * 0.001);
  EXPECT_EQ(a.thickness, 2 * 0.001 - 1 * 0.001);
  EXPECT_EQ(a.material, "Nope");  // kept, with the plain record's values
  EXPECT_EQ(a.color, "#888");
  EXPECT_EQ(a.er, 1.0);
  EXPECT_EQ(a.sigma, 0.0);
  EXPECT_EQ(s.layers()[2].type, "via");
  EXPECT_EQ(s.layers()[2].material, std::nullopt);
  EXPECT_EQ(s.layers()[3].type, "dielectric");
}

TEST(StackupXml, NumbersBeyondTheRangeRoundAndSpecialWordsRead) {
  // The forms "+5.", "2." and ".5" are all accepted. Numbers too small for a double, such as
  // 1e-400, become 0 and are not refused.
  const Stack s = read(doc("<ELayers/>",
                           "<Material Permittivity=\"1e0\" DielectricLossTangent=\"1e-400\" Conductivity=\"+5.\"/>"
                           "<Material Permittivity=\"2.\" DielectricLossTangent=\".5\" Conductivity=\"1e-999\"/>"));
  EXPECT_EQ(s.materials()[0].er, 1.0);
  EXPECT_EQ(s.materials()[0].tand, 0.0);
  EXPECT_EQ(s.materials()[0].sigma, 5.0);
  EXPECT_EQ(s.materials()[1].er, 2.0);
  EXPECT_EQ(s.materials()[1].tand, 0.5);
  EXPECT_EQ(s.materials()[1].sigma, 0.0);
  EXPECT_TRUE(s.layers().empty());
  EXPECT_TRUE(s.dielectrics().empty());
  // Read, then held to what a material can have: an er of inf or NaN or a conductivity
  // of -inf is no material's, refused naming the row.
  EXPECT_EQ(refusal(doc("<ELayers/>", "<Material Name=\"x\" Permittivity=\"1e999\"/>")),
            "stackup XML: stack material \"x\": er must be from 1 to 1e6, got inf");
  // A material value may be spelled as NaN in any case and is then refused by its range, naming
  // the row. An Offset or a slab Thickness of NaN is refused as not a number instead.
  EXPECT_EQ(refusal(doc("<ELayers/>", "<Material Permittivity=\"nAn\"/>")),
            "stackup XML: stack material \"\": er must be from 1 to 1e6, got NaN");
  EXPECT_EQ(refusal(doc("<ELayers/>", "<Material Conductivity=\"-Infinity\"/>")),
            "stackup XML: stack material \"\": sigma must be from 0 to 1e20 S/m, got -inf");
}

TEST(StackupXml, SlabsStackUpFromTheOffsetInMetres) {
  const Stack s = read(doc(
      "<ELayers LengthUnit=\"um\"><Dielectrics>"
      "<Dielectric Name=\"AIR\" Material=\"AIR\" Thickness=\"200\"/>"
      "<Dielectric Name=\"Passive\" Thickness=\"0.4\"/>"
      "<Nest><Dielectric Name=\"SiO2\" Thickness=\"15.7303\"/></Nest>"
      "<Dielectric Name=\"EPI\" Thickness=\"3.75\"/>"
      "<Dielectric Name=\"Substrate\" Thickness=\"180\"/>"
      "</Dielectrics><Layers><Substrate Offset=\"183.75\"/></Layers></ELayers>"));
  // The lowest slab starts at -183.75, and adding 180, 3.75, 15.7303 and 0.4 in turn gives the
  // other bottoms: -3.75, 0, 15.7303 and 16.1303. The stray digits are rounding that builds up as
  // the sum runs in metres. They are compared exactly, so changing the order or the unit of the
  // additions would break this test.
  const double want_um[] = {-183.75, -3.75000000000001, -1.0164395367051604e-14, 15.730299999999987,
                            16.130299999999988, 216.1303};
  // The reverse of the document's order, which lists slabs from the top down. SiO2 takes its place
  // although it sits inside a wrapper.
  const char* want_name[] = {"Substrate", "EPI", "SiO2", "Passive", "AIR"};
  ASSERT_EQ(s.dielectrics().size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(s.dielectrics()[i].name, want_name[i]);
    EXPECT_EQ(s.dielectrics()[i].z / 1e-6, want_um[i]) << i;
  }
  EXPECT_EQ(s.dielectrics()[4].material, "AIR");
  // A slab without a Material attribute gets an empty name, not a missing value as a layer does.
  EXPECT_EQ(s.dielectrics()[3].material, "");
}

TEST(StackupXml, HostileDocumentsAreRefusedAsXmlFaults) {
  // Each of these texts must be refused with the reader's own prefix. The message is returned so
  // that a case can also compare it whole.
  const auto starts_as_xml_fault = [](const std::string& text) {
    const std::string m = refusal(text);
    EXPECT_EQ(m.rfind("stackup XML: ", 0), 0u) << m.substr(0, 200);
    return m;
  };
  // Every proper prefix of a real stackup is cut short somewhere.
  const std::string_view full = SG13G2_STACKUP;
  // Every seventh length is tried, starting from the empty text, which keeps the run short while
  // still cutting inside tags, attributes and values.
  for (std::size_t n = 0; n < full.size(); n += 7) starts_as_xml_fault(std::string(full.substr(0, n)));

  // A million nested elements would exhaust the call stack of a reader that recursed without a
  // limit, so the depth has to be stopped at 256.
  std::string deep = "<Stackup><ELayers/>";
  for (int i = 0; i < 1'000'000; ++i) deep += "<a>";
  for (int i = 0; i < 1'000'000; ++i) deep += "</a>";
  deep += "</Stackup>";
  EXPECT_EQ(starts_as_xml_fault(deep), "stackup XML: elements nested deeper than 256 levels");

  // Each entity holds ten of the one before: a is 10 characters, b 100, and so on to e with
  // 100,000, so the attribute would grow to a million. The declarations themselves are refused.
  const std::string bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE Stackup [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
      "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">]>"
      "<Stackup><ELayers LengthUnit=\"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"/></Stackup>";
  EXPECT_EQ(starts_as_xml_fault(bomb), "stackup XML: entity declarations are not supported");

  // Such a declaration could give every Layer a Datatype of 5 that its element does not show, so
  // it is refused and not ignored.
  EXPECT_EQ(starts_as_xml_fault("<!DOCTYPE Stackup [<!ATTLIST Layer Datatype CDATA \"5\">]><Stackup/>"),
            "stackup XML: attribute-list declarations are not supported");
  // A document type that merely names an outside file, with no declarations of its own, is
  // accepted.
  EXPECT_TRUE(stackup_xml::read_stackup("<!DOCTYPE Stackup SYSTEM \"stackup.dtd\"><Stackup><ELayers/></Stackup>", "t").ok());
  // The byte C3 opens a two-byte character, but 28 cannot continue one.
  EXPECT_EQ(starts_as_xml_fault(doc("<ELayers/>", "<Material Name=\"\xC3\x28\"/>")),
            "stackup XML: the document is not valid UTF-8");
  // The s suffix makes a string of the literal's full length. Without it the text would end at the
  // NUL and the rest would be lost.
  EXPECT_EQ(starts_as_xml_fault(doc("<ELayers/>", "<Material Name=\"a\0b\"/>"s)),
            "stackup XML: the document contains a NUL character");
  EXPECT_EQ(starts_as_xml_fault("<Stackup><ELayers/></Stackup><Stackup/>"),
            "stackup XML: more than one root element");
  // Both opening tags take nine characters, so the closing tag starts at column 19 and its name at
  // column 21.
  EXPECT_EQ(starts_as_xml_fault("<Stackup><ELayers></Stackup>"),
            "stackup XML: Start-end tags mismatch at line 1 column 21");

  // The name alone is 100 * 2^20 = 104857600 characters. The wrapping adds a few more, so only the
  // leading digits of the reported size are compared.
  const std::string huge = doc("<ELayers/>", "<Material Name=\"" + std::string(100u << 20, 'x') + "\"/>");
  EXPECT_EQ(starts_as_xml_fault(huge).rfind("stackup XML: the document has 104857", 0), 0u);
}

TEST(StackupXml, ByteOrderMarkCommentsCdataAndReferences) {
  // Markup inside CDATA is plain text, so the material named there does not count. The references
  // &#105; and &#x32; stand for "i" and "2", and &#52; for "4", so they must be resolved before
  // the permittivity is read as a number.
  const Stack s = read(
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- made by hand -->\n"
      "<Stackup><![CDATA[<Material Name=\"ignored\"/>]]>"
      "<Material Name=\"S&#105;O&#x32; &amp; &lt;\" Permittivity=\"&#52;.1\"/>"
      "<ELayers/></Stackup>");
  // One material and not two: the byte order mark, the comment and the CDATA block leave no trace
  // in the stack.
  ASSERT_EQ(s.materials().size(), 1u);
  EXPECT_EQ(s.materials()[0].name, "SiO2 & <");
  EXPECT_EQ(s.materials()[0].er, 4.1);
}
