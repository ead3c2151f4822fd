// The exchange structure of STEP files: the parse as a table of text -> outcome, the
// instance map's accessors and their texts, and the file units.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <span>
#include <string>
#include <vector>

#include "geometry-kernel/step/exchange_file.hpp"
#include "geometry-kernel/step/units.hpp"
#include "geometry-kernel/tests/step_support.hpp"

using namespace tessark;
using tessark::step_test::show;

namespace {

// "at byte N: message", or the instances in ascending id order as "#id=records"
// (complex instances in parentheses), with the schema in front when there is one.
std::string outcome(const std::string& text) {
  auto file = part21::parse(text);
  // A failed parse becomes its byte position and message, so one string comparison covers both
  // success and failure. An empty result therefore means a file that parsed but has neither schema
  // nor instances.
  if (!file) return fmt::format("at byte {}: {}", file.error().position, file.error().message);
  std::string out = file->schema.empty() ? "" : "[" + file->schema + "] ";
  std::vector<std::uint32_t> ids;
  // The map is probed id by id, which yields the ids in ascending order whatever their order in
  // the text. The range 0 to 63 covers the small ids of the tables, and the largest 32-bit id is
  // probed separately below.
  for (std::uint32_t id = 0; id < 64; ++id)
    if (file->contains(id)) ids.push_back(id);
  if (file->contains(4294967295u)) ids.push_back(4294967295u);
  // An instance whose id lies outside the probed ones, say #70, would silently drop out of the
  // text. Comparing the counts makes such a case fail, so a new case needs ids below 64 or a wider
  // probe.
  EXPECT_EQ(ids.size(), file->instance_count()) << text;
  for (std::uint32_t id : ids) {
    // The ids were collected through contains(), so the result is dereferenced without a check.
    auto records = file->instance(id);
    out += fmt::format("#{}=", id);
    // An instance with no records takes the parentheses too, so "#1=();" comes back as "#1=();"
    // and stays distinct from a simple instance.
    if (records->size() != 1) out += "(";
    for (const Part21Record& r : *records) out += std::string(r.keyword) + show(r.params);
    if (records->size() != 1) out += ")";
    out += ";";
  }
  return out;
}

// The prefix "DATA;\n" is six bytes long, so byte k of the body is byte 6 + k of the parsed text.
// Changing the prefix shifts the positions expected in the error cases below.
std::string data(const std::string& body) { return "DATA;\n" + body + "\nENDSEC;"; }

TEST(StepPart21File, ExchangeStructure) {
  struct Case {
    std::string text, expected;
  };
  // The schema name in this header comes back as the "[AP214] " prefix; the cases without a header
  // show that a bare DATA section is enough.
  const std::string header = "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('AP214'));\nENDSEC;\n";
  // Positions count from zero and mark where reading stopped. In "#1 A();" the 'A' is byte 3 of
  // the body, hence 6 + 3 = 9 for the missing '='. With "#1=(A()" the open parenthesis makes
  // ENDSEC read as another record's keyword, so the error falls on the ';' after it, at byte 20. A
  // duplicate id is reported where the second instance starts. 4294967297 must be refused rather
  // than wrap to 1 in 32 bits. Of two DATA sections the first is read.
  const std::vector<Case> cases = {
      {data("#1=A(1);#2=B('x',#1);"), "#1=A(1);#2=B('x',#1);"},
      {header + data("#1=A(1);") + "\nEND-ISO-10303-21;", "[AP214] #1=A(1);"},
      {data("#7=(A(1) B(#1,$));"), "#7=(A(1)B(#1,$));"},
      {data("#7 = ( A ( 1 ) /* c */ B ( ) ) ;"), "#7=(A(1)B());"},
      {data("#1=();"), "#1=();"},
      {data("#0=A();"), "#0=A();"},
      {data("#4294967295=A();"), "#4294967295=A();"},
      {data("#1=A();") + "\nDATA;\n#2=B();\nENDSEC;", "#1=A();"},
      {"no data here", "at byte 0: no DATA section"},
      {"", "at byte 0: no DATA section"},
      {"FILE_SCHEMA(('S'));", "at byte 18: no DATA section"},
      {"FILE_SCHEMA(('S'", "at byte 16: no DATA section"},
      {"DATA;#1=A();", "at byte 12: the DATA section does not end"},
      {"DATA;", "at byte 5: the DATA section does not end"},
      {data("#-1=A();"), "at byte 9: bad instance id"},
      {data("#1.5=A();"), "at byte 10: bad instance id"},
      {data("#x=A();"), "at byte 7: bad number "},
      {data("#4294967296=A();"), "at byte 17: bad instance id"},
      {data("#4294967297=A();"), "at byte 17: bad instance id"},
      {data("#1=A()#2=B();"), "at byte 12: expected ';'"},
      {data("#1 A();"), "at byte 9: expected '='"},
      {data("#1=A"), "at byte 11: expected '('"},
      {data("#1=A();HEADER;"), "at byte 19: unexpected HEADER"},
      {data("#1=A();;"), "at byte 13: expected a keyword"},
      {data("#1=(A()"), "at byte 20: expected '('"},
      {data("#5=A(1);#5=B(2);"), "at byte 14: instance #5 defined twice"},
      {data("#1=A((((1))));"), "#1=A((((1))));"},
      {data("#1=A(#4294967296);"), "at byte 22: bad reference"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

// "DATA;" and FILE_SCHEMA count only outside strings and comments of the header.
TEST(StepPart21File, LandmarksOutsideStringsAndComments) {
  // The doubled quotes in FILE_DESCRIPTION are escapes that keep the string open, so its DATA; and
  // FILE_SCHEMA are plain text. The comment and the double-quoted "DATA;" are decoys as well.
  // Taking any of them as a landmark would change the schema name or start the data section too
  // early.
  const std::string file =
      "ISO-10303-21;\nHEADER;\n"
      "FILE_DESCRIPTION(('a DATA; section, FILE_SCHEMA((''X''))'),'2;1');\n"
      "/* DATA; FILE_SCHEMA(('C')) */\n"
      "FILE_NAME(\"DATA;\");\n"
      "FILE_SCHEMA(('REAL_ONE'));\nENDSEC;\n" +
      data("#1=A('DATA;');");
  EXPECT_EQ(outcome(file), "[REAL_ONE] #1=A('DATA;');");
  // The string never closes, so the DATA; within it is still no section start.
  EXPECT_EQ(outcome("HEADER; FILE_NAME('DATA;"), "at byte 0: no DATA section");
  EXPECT_EQ(outcome("/* DATA; */"), "at byte 0: no DATA section");
  // A schema entry that does not read leaves the name empty and is no error.
  EXPECT_EQ(outcome("FILE_SCHEMA((1)); DATA; #1=A(); ENDSEC;"), "#1=A();");
  // Here the name is not wrapped in the inner list, and in the next case the comma between two
  // names is missing. The empty outcome shows that the parse succeeded with no schema and no
  // instances.
  EXPECT_EQ(outcome("FILE_SCHEMA('S'); DATA; ENDSEC;"), "");
  EXPECT_EQ(outcome("FILE_SCHEMA(('S' 'T')); DATA; ENDSEC;"), "");
}

// Most instances here are wrong in one way, which the accessors must report by id: #5 has a string
// among its coordinates, #8 a number in place of the list, #10 too few components, #11 and #12 too
// many. #4 is complex and #7 has no records. They parse all the same, because shape is checked
// when an accessor reads it and not by the parser.
const char* const kAccessorFile = R"(DATA;
#1=CARTESIAN_POINT('p',(1.,2.,3.));
#2=CARTESIAN_POINT('q',(4,LENGTH_MEASURE(5.5)));
#3=DIRECTION('d',(0.,0.,1.));
#4=(A(#1) B((#1,$,#2,'x')));
#5=CARTESIAN_POINT('bad',(1.,'x'));
#6=SHELL('s',(#1,#2),#3,.T.);
#7=();
#8=CARTESIAN_POINT('r',7);
#9=A(#3);
#10=DIRECTION('e',(1.,0.));
#11=CARTESIAN_POINT('w',(1.,2.,3.,4.,5.));
#12=DIRECTION('f',(0.,0.,1.,9.));
ENDSEC;)";

std::string text_of(const StepError& e) { return fmt::format("#{}: {}", e.id, e.message); }

TEST(StepPart21File, Accessors) {
  auto parsed = part21::parse(kAccessorFile);
  // Stops the test before a failed parse is dereferenced. f refers into parsed, which must outlive
  // it.
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  const Part21File& f = *parsed;
  EXPECT_EQ(f.instance_count(), 12u);
  // Lookup goes by keyword alone, so the malformed points #5, #8 and #11 are listed too.
  EXPECT_EQ(f.ids_of_type("CARTESIAN_POINT"), (std::vector<std::uint32_t>{1, 2, 5, 8, 11}));
  // #4 is found through one record of a complex instance, #9 as a simple one. The lower-case query
  // that follows finds nothing, since keywords compare by case.
  EXPECT_EQ(f.ids_of_type("A"), (std::vector<std::uint32_t>{4, 9}));
  EXPECT_EQ(f.ids_of_type("a"), std::vector<std::uint32_t>{});

  EXPECT_EQ(f.find_record(4, "B")->keyword, "B");
  // find_record answers null both for a missing keyword and for a missing instance; record() tells
  // the two apart in its error.
  EXPECT_EQ(f.find_record(4, "C"), nullptr);
  EXPECT_EQ(f.find_record(99, "A"), nullptr);
  EXPECT_EQ(text_of(f.record(99, "A").error()), "#99: no such instance");
  EXPECT_EQ(text_of(f.record(4, "C").error()), "#4: A B where C was expected");
  // The message lists the keywords the instance does have. #7 has none, which leaves the two
  // spaces after the colon.
  EXPECT_EQ(text_of(f.record(7, "C").error()), "#7:  where C was expected");
  EXPECT_EQ((*f.record(4, "B"))->params.size(), 1u);
  EXPECT_EQ(text_of(f.simple_record(4).error()), "#4: a complex instance where a simple one was expected");
  // Simple means exactly one record, so zero records are refused with the same text as several.
  EXPECT_EQ(text_of(f.simple_record(7).error()), "#7: a complex instance where a simple one was expected");
  EXPECT_EQ(text_of(f.simple_record(70).error()), "#70: no such instance");
  EXPECT_EQ((*f.simple_record(6))->keyword, "SHELL");

  // The first star unwraps the result, the second follows the pointer to the record. Parameters
  // count from zero: 's' is 0, (#1,#2) is 1, #3 is 2 and .T. is 3, so 4 is the first index out of
  // range.
  const Part21Record& shell = **f.record(6, "SHELL");
  EXPECT_EQ(*shell.ref_param(2), 3u);
  EXPECT_EQ(text_of(shell.ref_param(4).error()), "#6: SHELL has no parameter 4");
  EXPECT_EQ(text_of(shell.ref_param(3).error()), "#6: parameter 3 of SHELL is no reference");
  EXPECT_EQ(*shell.ref_list(1), (std::vector<std::uint32_t>{1, 2}));
  // ref_list passes over entries that are no references: (#1,$,#2,'x') gives 1 and 2. numbers() is
  // strict instead and refuses a list with an entry that is no number.
  EXPECT_EQ(*(*f.record(4, "B"))->ref_list(0), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(text_of(shell.ref_list(2).error()), "#6: parameter 2 of SHELL is no list");
  EXPECT_EQ(text_of(shell.ref_list(9).error()), "#6: SHELL has no parameter 9");
  EXPECT_EQ(text_of(shell.numbers(1).error()), "#6: parameter 1 of SHELL holds no number");
  EXPECT_EQ(text_of(shell.numbers(0).error()), "#6: parameter 0 of SHELL is no list");

  EXPECT_EQ(*f.point3(1, "CARTESIAN_POINT"), (std::array<double, 3>{1, 2, 3}));
  // Fewer numbers than the space has are refused (they would be zeros), and so are more
  // than three (no space has a fourth); a 2-D read leaves a third.
  EXPECT_EQ(text_of(f.point3(2, "CARTESIAN_POINT").error()),
            "#2: CARTESIAN_POINT of 2 coordinates where a 3D point is expected");
  EXPECT_EQ(text_of(f.point3(10, "DIRECTION").error()), "#10: DIRECTION of 2 components where a 3D direction is expected");
  EXPECT_EQ(*f.point2(10, "DIRECTION"), (std::array<double, 2>{1, 0}));
  // With five coordinates the message prints the first four and an ellipsis; with four, as for #12
  // below, it prints them in full.
  EXPECT_EQ(text_of(f.point3(11, "CARTESIAN_POINT").error()),
            "#11: CARTESIAN_POINT of 5 coordinates (1, 2, 3, 4, ...): a point has at most 3");
  EXPECT_EQ(text_of(f.point2(12, "DIRECTION").error()),
            "#12: DIRECTION of 4 components (0, 0, 1, 9): a direction has at most 3");
  // Read in the plane, (0, 0, 1) keeps no length.
  EXPECT_EQ(text_of(f.point2(3, "DIRECTION").error()), "#3: DIRECTION of zero length");
  // The same instance that has no length in the plane is a valid direction in space.
  EXPECT_EQ(*f.point3(3, "DIRECTION"), (std::array<double, 3>{0, 0, 1}));
  EXPECT_EQ(text_of(f.point3(3, "CARTESIAN_POINT").error()), "#3: DIRECTION where CARTESIAN_POINT was expected");
  EXPECT_EQ(text_of(f.point3(5, "CARTESIAN_POINT").error()), "#5: parameter 1 of CARTESIAN_POINT holds no number");
  EXPECT_EQ(text_of(f.point3(8, "CARTESIAN_POINT").error()), "#8: parameter 1 of CARTESIAN_POINT is no list");
  // good is deliberately not in ascending order, so the results show that points come back in the
  // order asked for.
  const std::uint32_t good[] = {2, 1}, bad[] = {1, 3, 5};
  // last(1) leaves just #1, because #2 has two coordinates and would fail a 3D read, as the next
  // check shows.
  EXPECT_EQ(*f.points3(std::span(good).last(1)), (std::vector<std::array<double, 3>>{{1, 2, 3}}));
  EXPECT_EQ(text_of(f.points3(good).error()), "#2: CARTESIAN_POINT of 2 coordinates where a 3D point is expected");
  // #2 gives (4, 5.5), its LENGTH_MEASURE(5.5) read as the plain number inside, and #1 loses its
  // third coordinate.
  EXPECT_EQ(*f.points2(good), (std::vector<std::array<double, 2>>{{4, 5.5}, {1, 2}}));
  // The first failing id decides the error: #1 reads, #3 is a DIRECTION, and the malformed #5 is
  // not reported.
  EXPECT_EQ(text_of(f.points3(bad).error()), "#3: DIRECTION where CARTESIAN_POINT was expected");
}

// ---- units -----------------------------------------------------------------------

// The length and angle factors of a file whose DATA section is `body`, as
// "length angle", or the error text.
std::string units(const std::string& body) {
  auto file = part21::parse(data(body));
  if (!file) return fmt::format("at byte {}: {}", file.error().position, file.error().message);
  const auto refs = step::context_unit_refs(*file);
  // The last argument is the factor returned when no unit of that kind can be resolved: a
  // millimetre for lengths, 1 for angles. That is why an empty body gives "0.001 1".
  auto length = step::resolve_unit(*file, refs, "LENGTH_UNIT", 0.001);
  auto angle = step::resolve_unit(*file, refs, "PLANE_ANGLE_UNIT", 1.0);
  // When both units fail, the length error is the one shown.
  if (!length) return text_of(length.error());
  if (!angle) return text_of(angle.error());
  return fmt::format("{} {}", *length, *angle);
}

// Takes a comma-separated list of references such as "#10,#12" and always defines #100, so a body
// can use it once; a second context needs its own id.
std::string context(const std::string& units) {
  return "#100=(GEOMETRIC_REPRESENTATION_CONTEXT(3) GLOBAL_UNIT_ASSIGNED_CONTEXT((" + units +
         ")) REPRESENTATION_CONTEXT('',''));";
}

// Bodies refer to this unit as #10 and to the radian as #11, so units added beside them need other
// ids.
const std::string kMillimetre = "#10=(LENGTH_UNIT() NAMED_UNIT(*) SI_UNIT(.MILLI.,.METRE.));";
const std::string kRadian = "#11=(NAMED_UNIT(*) PLANE_ANGLE_UNIT() SI_UNIT($,.RADIAN.));";

// The prefix goes into the text as written, so callers pass the dots of an enumeration, ".MILLI.",
// or "$" for none.
std::string length_unit(const std::string& prefix) {
  return "#10=(LENGTH_UNIT() NAMED_UNIT(*) SI_UNIT(" + prefix + ",.METRE.));" + context("#10");
}

// The measure argument supplies #21. When it is empty the reference to #21 leads nowhere, and the
// factor has to come from the name. The context names #20 alone, so the millimetre #10 serves as
// the base of the measure.
std::string inch(const std::string& name, const std::string& measure) {
  return kMillimetre + measure + "#20=(CONVERSION_BASED_UNIT('" + name +
         "',#21) LENGTH_UNIT() NAMED_UNIT(#22));#22=DIMENSIONAL_EXPONENTS(1.,0.,0.,0.,0.,0.,0.);" + context("#20");
}

TEST(StepUnits, Factors) {
  // 25.4 of unit #10, a millimetre, makes 25.4 * 0.001 = 0.0254 metres.
  const std::string measure = "#21=LENGTH_MEASURE_WITH_UNIT(LENGTH_MEASURE(25.4),#10);";
  struct Case {
    std::string body, expected;
  };
  // A usable measure beats the name: 'bar' measured as 12.7 mm gives 0.0127, while 'INCH' with an
  // unreadable measure still gives 0.0254. The 1E308 case multiplies by 1e18 and overflows to inf,
  // which is refused. DEGREE states the rounded 0.01745329252 but is expected as pi/180 in full
  // double precision. In the two-context case #150 wins over #200 although it is written later,
  // giving 1000.
  const std::vector<Case> cases = {
      {"", "0.001 1"},
      {"#1=A();", "0.001 1"},
      {length_unit(".MILLI."), "0.001 1"},
      {length_unit("$"), "1 1"},
      {length_unit(".CENTI."), "0.01 1"},
      {length_unit(".KILO."), "1000 1"},
      {length_unit(".DECI."), "0.1 1"},
      {length_unit(".MICRO."), "1e-06 1"},
      {length_unit(".NANO."), "1e-09 1"},
      {length_unit(".EXA."), "1e+18 1"},
      {length_unit(".ATTO."), "1e-18 1"},
      {length_unit(".DECA."), "10 1"},
      {length_unit(".MYRIA."), "#10: unknown SI prefix MYRIA"},
      {length_unit(".milli."), "#10: unknown SI prefix milli"},
      {"#10=(LENGTH_UNIT() NAMED_UNIT(*) SI_UNIT());" + context("#10"), "1 1"},
      {"#10=(LENGTH_UNIT() NAMED_UNIT(*) SI_UNIT('MILLI',.METRE.));" + context("#10"), "1 1"},
      // a unit that no context names is still found by its kind
      {"#10=(LENGTH_UNIT() NAMED_UNIT(*) SI_UNIT(.CENTI.,.METRE.));", "0.01 1"},
      {inch("INCH", measure), "0.0254 1"},
      {inch("INCH", ""), "0.0254 1"},
      {inch("inch", ""), "0.0254 1"},
      {inch("\xC4\xB1nch", ""), "0.0254 1"},  // dotless i
      {inch("Feet or foot", ""), "0.3048 1"},
      {inch("bar", ""), "0.001 1"},
      {inch("bar", "#21=MEASURE_WITH_UNIT(12.7,#10);"), "0.0127 1"},
      {inch("bar", "#21=LENGTH_MEASURE_WITH_UNIT(LENGTH_MEASURE(2.54),#20);"), "0.001 1"},  // measured in itself
      {inch("INCH", "#21=LENGTH_MEASURE_WITH_UNIT('x',#10);"), "0.0254 1"},
      // a measure that gives no positive finite factor is refused: the name would give
      // a unit the file does not say
      {inch("INCH", "#21=LENGTH_MEASURE_WITH_UNIT(-25.4,#10);"),
       "#21: LENGTH_MEASURE_WITH_UNIT makes unit #20 -25.4 times unit #10, -0.0254 in all: a unit's size is a "
       "positive finite number"},
      {inch("bar", "#21=LENGTH_MEASURE_WITH_UNIT(0,#10);"),
       "#21: LENGTH_MEASURE_WITH_UNIT makes unit #20 0 times unit #10, 0 in all: a unit's size is a positive "
       "finite number"},
      {inch("bar", "#21=LENGTH_MEASURE_WITH_UNIT(1E308,#23);#23=(LENGTH_UNIT() SI_UNIT(.EXA.,.METRE.));"),
       "#21: LENGTH_MEASURE_WITH_UNIT makes unit #20 1e308 times unit #23, inf in all: a unit's size is a "
       "positive finite number"},
      {kMillimetre + kRadian +
           "#12=(CONVERSION_BASED_UNIT('DEGREE',#13) NAMED_UNIT(#14) PLANE_ANGLE_UNIT());"
           "#13=PLANE_ANGLE_MEASURE_WITH_UNIT(PLANE_ANGLE_MEASURE(0.01745329252),#11);"
           "#14=DIMENSIONAL_EXPONENTS(0.,0.,0.,0.,0.,0.,0.);" +
           context("#10,#12"),
       "0.001 0.017453292519943295"},
      {kMillimetre + "#12=(CONVERSION_BASED_UNIT('grad',#13) PLANE_ANGLE_UNIT());" + context("#10,#12"),
       "0.001 1"},
      // the lower-numbered context wins
      {"#10=(LENGTH_UNIT() NAMED_UNIT(*) SI_UNIT(.CENTI.,.METRE.));"
       "#11=(LENGTH_UNIT() NAMED_UNIT(*) SI_UNIT(.KILO.,.METRE.));"
       "#200=(GLOBAL_UNIT_ASSIGNED_CONTEXT((#10)) REPRESENTATION_CONTEXT('',''));"
       "#150=(GLOBAL_UNIT_ASSIGNED_CONTEXT((#11)) REPRESENTATION_CONTEXT('',''));",
       "1000 1"},
      // a context's unit without a factor gives way to the next one of that kind
      {"#20=(CONVERSION_BASED_UNIT('bar',#21) LENGTH_UNIT());#30=(LENGTH_UNIT() SI_UNIT(.CENTI.,.METRE.));" +
           context("#20,#30"),
       "0.01 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(units(c.body), c.expected) << c.body;
}

// A context names one unit of each kind: two lengths (a millimetre and an inch) or two
// angles leave its numbers in no one unit. The same unit twice, or a second unit
// without a factor, is no second unit.
TEST(StepUnits, AContextOfTwoUnitsOfAKindIsRefused) {
  // The measure refers to #10, so this text has to be joined with kMillimetre; the degree below
  // needs kRadian's #11 in the same way.
  const std::string inch_unit =
      "#20=(CONVERSION_BASED_UNIT('INCH',#21) LENGTH_UNIT() NAMED_UNIT(#22));"
      "#21=LENGTH_MEASURE_WITH_UNIT(LENGTH_MEASURE(25.4),#10);#22=DIMENSIONAL_EXPONENTS(1.,0.,0.,0.,0.,0.,0.);";
  const std::string degree =
      "#12=(CONVERSION_BASED_UNIT('DEGREE',#13) NAMED_UNIT(#14) PLANE_ANGLE_UNIT());"
      "#13=PLANE_ANGLE_MEASURE_WITH_UNIT(PLANE_ANGLE_MEASURE(0.0174532925),#11);"
      "#14=DIMENSIONAL_EXPONENTS(0.,0.,0.,0.,0.,0.,0.);";
  const struct {
    std::string body, expected;
  } cases[] = {
      {kMillimetre + inch_unit + context("#10,#20"),
       "#100: the context names two length units, #10 (0.001 m) and #20 (0.0254 m): its lengths are in no one unit"},
      {kMillimetre + kRadian + degree + context("#10,#11,#12"),
       "#100: the context names two plane angle units, #11 (1 rad) and #12 (0.017453292519943295 rad): its angles "
       "are in no one unit"},
      {kMillimetre + inch_unit + context("#10,#10"), "0.001"},
      {kMillimetre + "#20=(CONVERSION_BASED_UNIT('bar',#21) LENGTH_UNIT());" + context("#10,#20"), "0.001"},
      // contexts of their own may differ: each part is read in its own
      {kMillimetre + inch_unit + context("#10") +
           "#101=(GEOMETRIC_REPRESENTATION_CONTEXT(3) GLOBAL_UNIT_ASSIGNED_CONTEXT((#20)) "
           "REPRESENTATION_CONTEXT('',''));",
       "0.001"},
  };
  for (const auto& c : cases) {
    auto file = part21::parse(data(c.body));
    ASSERT_TRUE(file.ok()) << file.error().message;
    // The conflict is checked through file_units, which looks up the units itself, instead of
    // through resolve_unit as in the table above.
    auto units = step::file_units(*file);
    EXPECT_EQ(units ? fmt::format("{}", units->length_m) : text_of(units.error()), c.expected) << c.body;
  }
}

// Conversion chains are followed through at most four measures below the first unit.
TEST(StepUnits, ChainDepth) {
  // Builds a chain in which each link doubles the factor, so n links followed to the end give 2^n
  // * 0.001. Units take even ids from #20 and measures the odd ones after them, which stay clear
  // of the context's #100 up to 40 links.
  auto chain = [](int links) {
    std::string body = kMillimetre;
    // unit 20 + 2k is measured as 2 of unit 22 + 2k; the last one in millimetres
    for (int k = 0; k < links; ++k) {
      const int unit = 20 + 2 * k, measure = unit + 1;
      // The last link points at the millimetre #10. With four links, k = 3 defines unit #26 and
      // measures it in #10.
      const int next = k + 1 == links ? 10 : unit + 2;
      body += fmt::format("#{}=(CONVERSION_BASED_UNIT('u',#{}) LENGTH_UNIT());", unit, measure);
      body += fmt::format("#{}=LENGTH_MEASURE_WITH_UNIT(2.,#{});", measure, next);
    }
    return body + context("#20");
  };
  EXPECT_EQ(units(chain(1)), "0.002 1");
  // Four doublings give 16 * 0.001. A fifth would give 0.032, but the chain is then too deep, 'u'
  // is no known unit name, and the length falls back to 0.001.
  EXPECT_EQ(units(chain(4)), "0.016 1");
  EXPECT_EQ(units(chain(5)), "0.001 1");
}

}  // namespace
