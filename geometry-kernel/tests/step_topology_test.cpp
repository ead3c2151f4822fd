// The STEP topology decoder on small hand-written files: a one-face solid edited case
// by case (bounds, orientations, pcurves, shared faces, refused entities), a unit cube
// whose loops must come out outward, and the product names and assembly placements.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "geometry-kernel/step/product_structure.hpp"
#include "geometry-kernel/step/topology.hpp"

using namespace tessark;

namespace {

// Instances by id; a case replaces or adds some before the file is written.
using Body = std::map<std::uint32_t, std::string>;

// One triangular face on a plane, in one closed shell, in one solid named 'solid'.
// The three edges share one LINE (the geometry does not matter here).
Body one_face() {
  // Ids leave gaps on purpose of use: the cases slot new instances such as #23 to #30, #44 or #81
  // between these without a clash. The loop runs #11 to #12 to #13 and back to #11, all three
  // oriented edges .T., so the unedited face shows as e0+ e1+ e2+. A change to an instance here
  // shifts the expected strings of every table built on it.
  return {
      {1, "CARTESIAN_POINT('',(0.,0.,0.))"},
      {2, "CARTESIAN_POINT('',(1.,0.,0.))"},
      {3, "CARTESIAN_POINT('',(0.,1.,0.))"},
      {11, "VERTEX_POINT('',#1)"},
      {12, "VERTEX_POINT('',#2)"},
      {13, "VERTEX_POINT('',#3)"},
      {20, "DIRECTION('',(1.,0.,0.))"},
      {21, "VECTOR('',#20,1.)"},
      {22, "LINE('',#1,#21)"},
      {31, "EDGE_CURVE('',#11,#12,#22,.T.)"},
      {32, "EDGE_CURVE('',#12,#13,#22,.T.)"},
      {33, "EDGE_CURVE('',#13,#11,#22,.T.)"},
      {41, "ORIENTED_EDGE('',*,*,#31,.T.)"},
      {42, "ORIENTED_EDGE('',*,*,#32,.T.)"},
      {43, "ORIENTED_EDGE('',*,*,#33,.T.)"},
      {50, "EDGE_LOOP('',(#41,#42,#43))"},
      {51, "FACE_OUTER_BOUND('',#50,.T.)"},
      {60, "AXIS2_PLACEMENT_3D('',#1,$,$)"},
      {61, "PLANE('',#60)"},
      {70, "ADVANCED_FACE('',(#51),#61,.T.)"},
      {80, "CLOSED_SHELL('',(#70))"},
      {90, "MANIFOLD_SOLID_BREP('solid',#80)"},
  };
}

// Lays changes over a body: a text replaces the instance of that id or adds it, and an empty text
// deletes it. The body is taken by value, so the caller's copy stays as it was. For example {90,
// ""} with {91, "BREP_WITH_VOIDS(...)"} swaps the solid for one of another kind.
Body edited(Body body, const Body& changes) {
  for (const auto& [id, text] : changes) {
    // Erasing leaves references to the id in place, which is how the "no such instance" cases are
    // made: with #13 gone, #32 and #33 still name it. Erasing an id that is not there does
    // nothing.
    if (text.empty()) body.erase(id);
    else body[id] = text;
  }
  return body;
}

// Writes the instances in ascending id, since the map is ordered, whatever order a case lists them
// in. No header section is written, so these tests also rely on the parser taking a bare DATA
// section.
std::string text_of(const Body& body) {
  std::string out = "DATA;\n";
  for (const auto& [id, text] : body) out += fmt::format("#{}={};\n", id, text);
  return out + "ENDSEC;\n";
}

// What decoding one text gave. The error is empty when decoding succeeded, and callers look at it
// before they index into the lists of the model, which may be incomplete after a refusal.
struct Decoded {
  Part21File file;
  StepBrep brep;
  std::optional<StepError> error;
};

// Parses and decodes a text, keeping a decoding error as a value because many cases expect one. A
// parse failure is no expected outcome here and fails the test with the whole text shown.
Decoded decode(const std::string& text) {
  auto file = part21::parse(text);
  // EXPECT and not ASSERT, because the fatal assertions of GoogleTest return without a value and
  // cannot be used in a function that returns one.
  EXPECT_TRUE(file.ok()) << text;
  Decoded out{std::move(file).value(), {}, {}};
  StepDecoder decoder(out.file);
  // The model is moved out below whether or not this failed, so a refused file still yields a
  // Decoded, with the error set.
  if (auto r = step::decode_entities(decoder); !r) out.error = r.error();
  out.brep = std::move(decoder.brep);
  return out;
}

// Prints a bound as "v" and a vertex index, or as its edges in loop order, each with + when run
// forward and - when run backward. The numbers are list indices in decoding order and not file
// ids: #31 is e0 in the one-face solid, and a loop on #12 alone shows v0 because no other vertex
// was decoded before it.
std::string show(const StepBound& bound) {
  if (const auto* v = std::get_if<StepBound::VertexLoop>(&bound.value)) return fmt::format("v{}", v->vertex);
  std::string out;
  for (const StepOrientedEdge& e : std::get<StepBound::EdgeLoop>(bound.value).edges)
    out += fmt::format("{}e{}{}", out.empty() ? "" : " ", e.edge, e.forward ? "+" : "-");
  return out;
}

// A solid as "name: face face ..." with each face as "#id sense [bound] ...".
std::string show_solid(const StepBrep& brep, const StepBrepSolid& solid) {
  std::string out = "'" + solid.name + "':";
  // Faces print in the order the solid lists them, which lets the voids case check that the outer
  // shell comes first. The number after # is the face's file id, and a reversed copy keeps it: one
  // solid can show #70+ and #70- for two records.
  for (std::size_t f : solid.faces) {
    const StepFace& face = brep.faces.at(f);
    out += fmt::format(" #{}{}", face.id, face.sense ? "+" : "-");
    for (const StepBound& b : face.bounds) out += "[" + show(b) + "]";
  }
  return out;
}

// The first solid, or the error as "#id: message".
std::string first_solid(const Body& body) {
  // The error goes first, so a refused case compares its whole message and not a half-built solid.
  // Otherwise the solid with the lowest id is shown, as solids come in ascending id.
  const Decoded d = decode(text_of(body));
  if (d.error) return fmt::format("#{}: {}", d.error->id, d.error->message);
  if (d.brep.solids.empty()) return "no solid";
  return show_solid(d.brep, d.brep.solids[0]);
}

// Each row edits the one-face solid and compares one string holding name, face sense, edge order
// and edge directions. Reversing a bound must change both order and signs: e0+ e1+ e2+ becomes e2-
// e1- e0-. A reversed shell does the same and also flips the face's sense to -, whereas a .F.
// sense on the face itself leaves its loop alone.
TEST(StepTopology, FacesBoundsAndFlagsAsTable) {
  struct Case {
    const char* what;
    Body changes;
    std::string solid;
  };
  // Rows with a "#id: message" string are refusals, and the id says which instance gets the blame.
  // A repeated edge is reported on its loop #50 even when the repeat comes from the face listing
  // bound #51 twice. The seam row, which runs e0 once forward and once backward, marks the limit
  // of that rule.
  const std::vector<Case> cases = {
      {"as written", {}, "'solid': #70+[e0+ e1+ e2+]"},
      {"a .F. face bound runs the loop backward",
       {{51, "FACE_BOUND('',#50,.F.)"}},
       "'solid': #70+[e2- e1- e0-]"},
      {"a .F. oriented edge", {{42, "ORIENTED_EDGE('',*,*,#32,.F.)"}}, "'solid': #70+[e0+ e1- e2+]"},
      {"a vertex loop .T.", {{50, "VERTEX_LOOP('',#12)"}}, "'solid': #70+[v0]"},
      {"a vertex loop .F. is the same",
       {{50, "VERTEX_LOOP('',#12)"}, {51, "FACE_BOUND('',#50,.F.)"}},
       "'solid': #70+[v0]"},
      {"same_sense .F.", {{70, "ADVANCED_FACE('',(#51),#61,.F.)"}}, "'solid': #70-[e0+ e1+ e2+]"},
      {"no same_sense", {{70, "ADVANCED_FACE('',(#51),#61)"}}, "'solid': #70+[e0+ e1+ e2+]"},
      {"same_sense .U.", {{70, "ADVANCED_FACE('',(#51),#61,.U.)"}}, "'solid': #70+[e0+ e1+ e2+]"},
      {"same_sense not an enumeration", {{70, "ADVANCED_FACE('',(#51),#61,'F')"}}, "'solid': #70+[e0+ e1+ e2+]"},
      {"a FACE_SURFACE reads as an advanced face",
       {{70, "FACE_SURFACE('',(#51),#61,.F.)"}},
       "'solid': #70-[e0+ e1+ e2+]"},
      {"an outer shell oriented .F. lists a reversed copy",
       {{81, "ORIENTED_CLOSED_SHELL('',*,#80,.F.)"}, {90, "MANIFOLD_SOLID_BREP('solid',#81)"}},
       "'solid': #70-[e2- e1- e0-]"},
      {"an outer shell oriented .T. lists the face",
       {{81, "ORIENTED_CLOSED_SHELL('',*,#80,.T.)"}, {90, "MANIFOLD_SOLID_BREP('solid',#81)"}},
       "'solid': #70+[e0+ e1+ e2+]"},
      {"a vertex loop stays in a reversed copy",
       {{50, "VERTEX_LOOP('',#12)"}, {81, "ORIENTED_CLOSED_SHELL('',*,#80,.F.)"},
        {90, "MANIFOLD_SOLID_BREP('solid',#81)"}},
       "'solid': #70-[v0]"},
      {"a solid with voids lists the void's faces after the outer shell's",
       {{90, ""}, {85, "CLOSED_SHELL('',(#70))"}, {91, "BREP_WITH_VOIDS('v',#80,(#86))"},
        {86, "ORIENTED_CLOSED_SHELL('',*,#85,.F.)"}},
       "'v': #70+[e0+ e1+ e2+] #70-[e2- e1- e0-]"},
      {"an unnamed solid", {{90, "MANIFOLD_SOLID_BREP($,#80)"}}, "'': #70+[e0+ e1+ e2+]"},
      {"an edge run once each way, as a seam is",
       {{44, "ORIENTED_EDGE('',*,*,#31,.F.)"}, {50, "EDGE_LOOP('',(#41,#42,#43,#44))"}},
       "'solid': #70+[e0+ e1+ e2+ e0-]"},
      // Refused.
      {"an oriented face in a shell",
       {{71, "ORIENTED_FACE('',*,#70,.F.)"}, {80, "CLOSED_SHELL('',(#71))"}},
       "#71: ORIENTED_FACE where FACE_SURFACE was expected"},
      {"an oriented shell of an oriented shell",
       {{81, "ORIENTED_CLOSED_SHELL('',*,#80,.F.)"}, {82, "ORIENTED_CLOSED_SHELL('',*,#81,.F.)"},
        {90, "MANIFOLD_SOLID_BREP('solid',#82)"}},
       "#81: ORIENTED_CLOSED_SHELL where CLOSED_SHELL was expected"},
      {"a missing vertex", {{13, ""}}, "#13: no such instance"},
      {"a loop that is neither", {{50, "POLY_LOOP('',(#1,#2,#3))"}}, "#50: POLY_LOOP where EDGE_LOOP was expected"},
      {"an edge curve without its curve", {{31, "EDGE_CURVE('',#11,#12)"}}, "#31: EDGE_CURVE has no parameter 3"},
      // Repeats that would bound a solid twice, or copy it many times over.
      {"a shell listing a face twice", {{80, "CLOSED_SHELL('',(#70,#70))"}}, "#80: face #70 is listed twice in the shell"},
      {"a void listed twice",
       {{90, ""}, {85, "CLOSED_SHELL('',(#70))"}, {91, "BREP_WITH_VOIDS('v',#80,(#85,#85))"}},
       "#91: shell #85 is listed twice in the solid"},
      {"a loop running an edge twice the same way",
       {{50, "EDGE_LOOP('',(#41,#42,#43,#41))"}}, "#50: edge #31 runs twice the same way in the bounds of one face"},
      {"two solids on one shell", {{89, "MANIFOLD_SOLID_BREP('first',#80)"}}, "#90: shell #80 bounds solid #89 already"},
      {"a face bound listed twice",
       {{70, "ADVANCED_FACE('',(#51,#51),#61,.T.)"}}, "#50: edge #31 runs twice the same way in the bounds of one face"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the row's description in the message
  // tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(first_solid(edited(one_face(), c.changes)), c.solid) << c.what;
}

// The table shows the solid alone; this looks at the face list behind it. Reversal must add a
// record and not edit the original in place, since another shell could list the same face the
// right way round.
TEST(StepTopology, ReversedShellKeepsTheOriginalFace) {
  const Decoded d = decode(text_of(edited(
      one_face(), {{81, "ORIENTED_CLOSED_SHELL('',*,#80,.F.)"}, {90, "MANIFOLD_SOLID_BREP('solid',#81)"}})));
  ASSERT_FALSE(d.error);
  // Index 0 is the face as written and index 1 its reversed copy. The solid names the copy alone,
  // while both use the same surface index, so reversing costs no second surface.
  ASSERT_EQ(d.brep.faces.size(), 2u);
  EXPECT_EQ(show(d.brep.faces[0].bounds[0]), "e0+ e1+ e2+");
  EXPECT_TRUE(d.brep.faces[0].sense);
  EXPECT_EQ(d.brep.solids[0].faces, std::vector<std::size_t>{1});
  EXPECT_EQ(d.brep.faces[1].surface, d.brep.faces[0].surface);
}

// Solids come in ascending id whatever their kind; a face two solids list is one
// record, decoded once with its edges, vertices, curve and surface.
TEST(StepTopology, SharedFaceIsOneRecordAndSolidsAscend) {
  // Each solid has its own shell on the one face #70, because a shell that bounds two solids is
  // refused. The new solids get ids 89 and 95 around the existing #90, with the B-rep with voids,
  // here an empty list, in front.
  const Decoded d = decode(text_of(edited(one_face(), {{85, "CLOSED_SHELL('',(#70))"},
                                                       {86, "CLOSED_SHELL('',(#70))"},
                                                       {89, "BREP_WITH_VOIDS('first',#85,())"},
                                                       {95, "MANIFOLD_SOLID_BREP('last',#86)"}})));
  ASSERT_FALSE(d.error);
  ASSERT_EQ(d.brep.solids.size(), 3u);
  // Ids 89, 90, 95 give this order. Reading all solids of one kind and then those of the other
  // would put 'first' out of place.
  EXPECT_EQ(d.brep.solids[0].name, "first");
  EXPECT_EQ(d.brep.solids[1].name, "solid");
  EXPECT_EQ(d.brep.solids[2].name, "last");
  // Three solids and a single face record: each one refers to index 0.
  for (const StepBrepSolid& s : d.brep.solids) EXPECT_EQ(s.faces, std::vector<std::size_t>{0});
  EXPECT_EQ(d.brep.faces.size(), 1u);
  EXPECT_EQ(d.brep.edges.size(), 3u);
  EXPECT_EQ(d.brep.points.size(), 3u);
  // One curve for three edges, since #31, #32 and #33 all name #22.
  EXPECT_EQ(d.brep.curves.size(), 1u);
  EXPECT_EQ(d.brep.surfaces.size(), 1u);
  // Equal indices, and not merely equal coordinates: edges that meet at a vertex must refer to the
  // same point record, or neighbouring edges would come apart in the topology.
  EXPECT_EQ(d.brep.edges[1].start, d.brep.edges[0].end);
  EXPECT_EQ(d.brep.edges[2].end, d.brep.edges[0].start);
}

// The pcurves an edge gets, by the curve instance of edge #31; "-" when there are
// none, else each as its surface index and curve.
std::string pcurves_of(const Body& changes) {
  // The changes go over the one-face solid, so a row may pass nothing but the curve instances it
  // needs.
  const Decoded d = decode(text_of(edited(one_face(), changes)));
  if (d.error) return fmt::format("#{}: {}", d.error->id, d.error->message);
  // Edge #31 has index 0 because it is the first edge of the loop #50. A change to that loop's
  // order would make this look at another edge.
  const StepEdge& edge = d.brep.edges.at(0);
  if (edge.pcurves.empty()) return "-";
  std::string out;
  for (const StepPcurve& p : edge.pcurves) {
    out += fmt::format("{}s{} ", out.empty() ? "" : "; ", p.surface);
    // The visitor is instantiated once per kind of curve, and "if constexpr" drops the branches
    // that do not match. Plain "if" would not compile, as a line has no radius.
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, StepCurve2::Line>)
            out += fmt::format("line ({},{}) ({},{})", c.point[0], c.point[1], c.vector[0], c.vector[1]);
          if constexpr (std::is_same_v<T, StepCurve2::Circle>)
            out += fmt::format("circle ({},{}) ({},{}) {}", c.origin[0], c.origin[1], c.x[0], c.x[1], c.radius);
          if constexpr (std::is_same_v<T, StepCurve2::Ellipse>)
            out += fmt::format("ellipse ({},{}) ({},{}) {} {}", c.origin[0], c.origin[1], c.x[0], c.x[1],
                               c.semi_axis_1, c.semi_axis_2);
          // The B-spline prints its point at 0.5 along with degree and pole count, which checks
          // poles and knots together. With poles (0.5,-1) and (2.5,3), degree 1 on [0, 1], that
          // point is the midpoint (1.5,1).
          if constexpr (std::is_same_v<T, StepCurve2::BSpline>)
            out += fmt::format("bspline p{} n{} ({},{})", c.curve.degree, c.curve.control_points.size(),
                               p.curve.point_at(0.5)[0], p.curve.point_at(0.5)[1]);
        },
        p.curve.value);
  }
  return out;
}

// Checks which parameter curves are kept and how each kind is read. The context #99 named by the
// representation is not written anywhere, so these rows also show that the decoder gets by without
// it.
TEST(StepTopology, PcurvesAsTable) {
  // Edge #31 runs on a SURFACE_CURVE #23 whose associated geometry is given per case;
  // #25 is a definitional representation of the item #26.
  const Body surface_curve = {
      {23, "SURFACE_CURVE('',#22,(#24,#61),.CURVE_3D.)"},
      {24, "PCURVE('',#61,#25)"},
      {25, "DEFINITIONAL_REPRESENTATION('',(#26),#99)"},
      {26, "LINE('',#27,#28)"},
      {27, "CARTESIAN_POINT('',(0.5,-1.))"},
      {28, "VECTOR('',#29,2.)"},
      {29, "DIRECTION('',(3.,4.))"},
      {31, "EDGE_CURVE('',#11,#12,#23,.T.)"},
  };
  struct Case {
    const char* what;
    Body changes;
    std::string pcurves;
  };
  // The line's direction (3,4) has length 5 and the vector's magnitude is 2, giving (1.2,1.6). The
  // text 1.2000000000000002 is the double exactly as fmt round-trips it, so a reordering of that
  // arithmetic can fail the rows in the last digit. An empty text inside these edits deletes from
  // the surface-curve instances and does not reach the one-face solid.
  const std::vector<Case> cases = {
      {"a plain LINE has none", {}, "-"},
      {"a PCURVE and a surface keep one pcurve", surface_curve, "s0 line (0.5,-1) (1.2000000000000002,1.6)"},
      {"a seam curve lists both", edited(surface_curve, {{23, "SEAM_CURVE('',#22,(#24,#24),.PCURVE_S1.)"}}),
       "s0 line (0.5,-1) (1.2000000000000002,1.6); s0 line (0.5,-1) (1.2000000000000002,1.6)"},
      {"an empty definitional representation is skipped",
       edited(surface_curve, {{25, "DEFINITIONAL_REPRESENTATION('',(),#99)"}}), "-"},
      {"a circle", edited(surface_curve, {{26, "CIRCLE('',#30,2.5)"}, {30, "AXIS2_PLACEMENT_2D('',#27,#29)"}}),
       "s0 circle (0.5,-1) (0.6,0.8) 2.5"},
      {"an ellipse with no direction",
       edited(surface_curve, {{26, "ELLIPSE('',#30,2.,1.)"}, {30, "AXIS2_PLACEMENT_2D('',#27,$)"}}),
       "s0 ellipse (0.5,-1) (1,0) 2 1"},
      {"a trimmed line is the whole line",
       edited(surface_curve, {{25, "DEFINITIONAL_REPRESENTATION('',(#34),#99)"},
                              {34, "TRIMMED_CURVE('',#35,(0.),(1.),.T.,.PARAMETER.)"},
                              {35, "TRIMMED_CURVE('',#26,(0.),(1.),.T.,.PARAMETER.)"}}),
       "s0 line (0.5,-1) (1.2000000000000002,1.6)"},
      {"a B-spline",
       edited(surface_curve,
              {{26, "B_SPLINE_CURVE_WITH_KNOTS('',1,(#27,#36),.UNSPECIFIED.,.F.,.F.,(2,2),(0.,1.),.UNSPECIFIED.)"},
               {36, "CARTESIAN_POINT('',(2.5,3.))"}}),
       "s0 bspline p1 n2 (1.5,1)"},
      // Refused.
      {"a polyline", edited(surface_curve, {{26, "POLYLINE('',(#27,#27))"}}),
       "#26: the parameter curve POLYLINE is not read"},
      {"a trimmed curve whose basis comes back",
       edited(surface_curve, {{25, "DEFINITIONAL_REPRESENTATION('',(#34),#99)"},
                              {34, "TRIMMED_CURVE('',#35,(0.),(1.),.T.,.PARAMETER.)"},
                              {35, "TRIMMED_CURVE('',#34,(0.),(1.),.T.,.PARAMETER.)"}}),
       "#35: the trimmed curves from #34 come back to #34"},
      {"a trimmed curve of itself",
       edited(surface_curve, {{26, "TRIMMED_CURVE('',#26,(0.),(1.),.T.,.PARAMETER.)"}}),
       "#26: the trimmed curves from #26 come back to #26"},
      {"a B-spline with a reversed domain",
       edited(surface_curve,
              {{26, "B_SPLINE_CURVE_WITH_KNOTS('',1,(#27,#36),.UNSPECIFIED.,.F.,.F.,(2,2),(1.,0.),.UNSPECIFIED.)"},
               {36, "CARTESIAN_POINT('',(2.5,3.))"}}),
       "#26: knots that decrease or are not finite"},
      {"a B-spline with an empty domain",
       edited(surface_curve,
              {{26, "B_SPLINE_CURVE_WITH_KNOTS('',1,(#27,#36),.UNSPECIFIED.,.F.,.F.,(2,2),(1.,1.),.UNSPECIFIED.)"},
               {36, "CARTESIAN_POINT('',(2.5,3.))"}}),
       "#26: a knot domain of zero length"},
      {"a pcurve on no surface", edited(surface_curve, {{24, "PCURVE('',#62,#25)"}}), "#62: no such instance"},
  };
  // Success and refusal share the one string, so a row that should be refused but decodes shows
  // its curves in the failure.
  for (const Case& c : cases) EXPECT_EQ(pcurves_of(c.changes), c.pcurves) << c.what;
}

// A unit cube written instance by instance: every face's loop, walked with its
// orientations, must be closed and turn counterclockwise seen from outside.
TEST(StepTopology, UnitCube) {
  // Corners 0 to 3 go round the bottom and 4 to 7 lie above them in the same order, so corner i +
  // 4 is straight above corner i.
  const std::vector<std::array<double, 3>> corners = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                                      {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
  // Four bottom edges, four top edges, then four uprights, each written once. Two faces share an
  // edge and run it in opposite directions, so each face finds its own orientation below.
  const std::vector<std::array<int, 2>> edges = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                                                 {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
  // Corners of each face counterclockwise seen from outside.
  const std::vector<std::array<int, 4>> quads = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4},
                                                 {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}};
  std::string text = "DATA;\n";
  std::uint32_t next = 1;
  // Writes one instance under the next free id and returns that id. Calls are nested: the inner
  // one finishes before the outer text is written, so an instance's references have lower ids than
  // its own.
  auto add = [&](const std::string& instance) {
    text += fmt::format("#{}={};\n", next, instance);
    return next++;
  };
  std::vector<std::uint32_t> vertex_ids, edge_ids, face_ids;
  // A corner takes two consecutive ids, the point and then its vertex: corner 0 is #1 and #2,
  // corner 1 is #3 and #4. The lines below depend on the point being exactly one id before its
  // vertex.
  for (const auto& c : corners)
    vertex_ids.push_back(
        add(fmt::format("VERTEX_POINT('',#{})", add(fmt::format("CARTESIAN_POINT('',({},{},{}))", c[0], c[1], c[2])))));
  for (const auto& [a, b] : edges) {
    const auto& pa = corners[a];
    const auto& pb = corners[b];
    const std::uint32_t d = add(fmt::format("DIRECTION('',({},{},{}))", pb[0] - pa[0], pb[1] - pa[1], pb[2] - pa[2]));
    // The id before the start vertex is its CARTESIAN_POINT, which the LINE needs in place of the
    // vertex. Writing anything between the two above would make the line start at a wrong
    // instance.
    const std::uint32_t line = add(fmt::format("LINE('',#{},#{})", vertex_ids[a] - 1, add(fmt::format("VECTOR('',#{},1.)", d))));
    edge_ids.push_back(add(fmt::format("EDGE_CURVE('',#{},#{},#{},.T.)", vertex_ids[a], vertex_ids[b], line)));
  }
  // All six planes sit on this one placement with default axes, so the surfaces are not the cube's
  // real sides. The checks below use vertices and edges alone; a check on the surfaces would need
  // real placements.
  const std::uint32_t origin = add("CARTESIAN_POINT('',(0.,0.,0.))");
  for (const auto& q : quads) {
    std::string oriented;
    for (int k = 0; k < 4; ++k) {
      const int a = q[k], b = q[(k + 1) % 4];
      // Finds the edge joining a and b whichever way it was written, .T. when it starts at a. The
      // bottom face 0 3 2 1 begins with the side 0 to 3, which is edge {3,0} and so .F.; its other
      // three sides are .F. as well. The top face 4 5 6 7 gets .T. throughout.
      for (std::size_t e = 0; e < edges.size(); ++e)
        if ((edges[e][0] == a && edges[e][1] == b) || (edges[e][0] == b && edges[e][1] == a))
          oriented += fmt::format("{}#{}", oriented.empty() ? "" : ",",
                                  add(fmt::format("ORIENTED_EDGE('',*,*,#{},{})", edge_ids[e],
                                                  edges[e][0] == a ? ".T." : ".F.")));
    }
    const std::uint32_t bound = add(fmt::format("FACE_OUTER_BOUND('',#{},.T.)", add("EDGE_LOOP('',(" + oriented + "))")));
    const std::uint32_t plane = add(fmt::format("PLANE('',#{})", add(fmt::format("AXIS2_PLACEMENT_3D('',#{},$,$)", origin))));
    face_ids.push_back(add(fmt::format("ADVANCED_FACE('',(#{}),#{},.T.)", bound, plane)));
  }
  std::string shell;
  for (std::uint32_t f : face_ids) shell += fmt::format("{}#{}", shell.empty() ? "" : ",", f);
  add(fmt::format("MANIFOLD_SOLID_BREP('cube',#{})", add("CLOSED_SHELL('',(" + shell + "))")));
  text += "ENDSEC;\n";

  const Decoded d = decode(text);
  ASSERT_FALSE(d.error) << d.error->message;
  EXPECT_EQ(d.brep.points.size(), 8u);
  // The six loops name 24 oriented edges, and each edge must be one record shared by its two
  // faces: 24 / 2 = 12.
  EXPECT_EQ(d.brep.edges.size(), 12u);
  EXPECT_EQ(d.brep.faces.size(), 6u);
  ASSERT_EQ(d.brep.solids.size(), 1u);
  EXPECT_EQ(d.brep.solids[0].faces.size(), 6u);
  for (const StepFace& face : d.brep.faces) {
    const auto& loop = std::get<StepBound::EdgeLoop>(face.bounds.at(0).value).edges;
    ASSERT_EQ(loop.size(), 4u);
    std::vector<Vec3> walked;
    for (std::size_t k = 0; k < loop.size(); ++k) {
      const StepEdge& e = d.brep.edges[loop[k].edge];
      const StepEdge& n = d.brep.edges[loop[(k + 1) % loop.size()].edge];
      // The vertex at which this oriented edge arrives: its end when run forward, its start when
      // run backward. It must be where the next one leaves, with the last edge leading back to the
      // first.
      const std::size_t head = loop[k].forward ? e.end : e.start;
      EXPECT_EQ(head, loop[(k + 1) % loop.size()].forward ? n.start : n.end) << "face #" << face.id;
      // Stores where each edge leaves from, so the four entries are the corners in walking order
      // with none repeated.
      walked.push_back(d.brep.points[loop[k].forward ? e.start : e.end]);
    }
    // Newell's normal of the walked loop against the direction from the centre.
    Vec3 normal{}, centre{};
    // Summing the cross products of successive corners gives twice the area vector wherever the
    // origin lies, so length 2 for a unit square. The face's centre is 0.5 from the cube's. On the
    // top face the dot product is therefore 2 * 0.5 = 1, and a loop turning the other way gives
    // -1, so the bound of 0.4 separates them clearly.
    for (std::size_t k = 0; k < walked.size(); ++k) {
      normal = vec3::add(normal, vec3::cross(walked[k], walked[(k + 1) % walked.size()]));
      centre = vec3::add(centre, vec3::scale(walked[k], 0.25));
    }
    EXPECT_GT(vec3::dot(normal, vec3::sub(centre, {0.5, 0.5, 0.5})), 0.4) << "face #" << face.id;
  }
}

// ---- Product names and placements ---------------------------------------------

// The one-face solid in an advanced B-rep representation #108 named by product
// 'Bracket' through #107.
Body bracket() {
  // The name is reached from #107: its shape #106 leads through #104 and #103 to the product #100,
  // and its representation #108 lists the solid #90. The references #101, #105 and #109 point at
  // nothing here, so reading names must not depend on them.
  return edited(one_face(), {
                                {100, "PRODUCT('Bracket','Bracket','',(#101))"},
                                {103, "PRODUCT_DEFINITION_FORMATION('','',#100)"},
                                {104, "PRODUCT_DEFINITION('design','',#103,#105)"},
                                {106, "PRODUCT_DEFINITION_SHAPE('','',#104)"},
                                {107, "SHAPE_DEFINITION_REPRESENTATION(#106,#108)"},
                                {108, "ADVANCED_BREP_SHAPE_REPRESENTATION('',(#90,#60),#109)"},
                            });
}

// A frame at the origin (#121) and frames at (10,0,0) (#122), turned a quarter about
// z (#126) and at (0,1,0) (#127); #120 and #130 are assembly representations.
Body frames() {
  // In #126 the axis is z (#125) and the reference direction is y (#124), so its x axis points
  // along +y. That makes it a quarter turn counterclockwise: a point at (1,0,0) in its own
  // coordinates lies at (0,1,0).
  return {
      {120, "SHAPE_REPRESENTATION('',(#121,#122),#109)"},
      {130, "SHAPE_REPRESENTATION('',(#121),#109)"},
      {121, "AXIS2_PLACEMENT_3D('',#1,$,$)"},
      {122, "AXIS2_PLACEMENT_3D('',#123,$,$)"},
      {123, "CARTESIAN_POINT('',(10.,0.,0.))"},
      {124, "DIRECTION('',(0.,1.,0.))"},
      {125, "DIRECTION('',(0.,0.,1.))"},
      {126, "AXIS2_PLACEMENT_3D('',#1,#125,#124)"},
      {127, "AXIS2_PLACEMENT_3D('',#3,$,$)"},
  };
}

// A relationship instance placing representation `child` in `parent` from frame a to
// frame b through transformation `t` (the ITEM_DEFINED_TRANSFORMATION's id).
Body placed(std::uint32_t id, std::uint32_t t, std::uint32_t child, std::uint32_t parent, std::uint32_t a,
            std::uint32_t b) {
  // The child is the first representation and the parent the second; frame a belongs to the child
  // and b to the parent. Placing brings a onto b, so a = #121 at the origin and b = #122 move the
  // part by (10,0,0). Swapping either pair inverts the placement. Both ids must be unused in the
  // body it is merged into.
  return {{id, fmt::format("(REPRESENTATION_RELATIONSHIP('','',#{},#{}) "
                           "REPRESENTATION_RELATIONSHIP_WITH_TRANSFORMATION(#{}) SHAPE_REPRESENTATION_RELATIONSHIP())",
                           child, parent, t)},
          {t, fmt::format("ITEM_DEFINED_TRANSFORMATION('','',#{},#{})", a, b)}};
}

// Applies the parts from left to right, so a later part wins on a shared id: the changed #107
// replaces the one from the bracket when it comes after it. An empty text deletes what earlier
// parts put in, and nothing from later ones.
Body merged(std::initializer_list<Body> parts) {
  Body out;
  for (const Body& p : parts) out = edited(out, p);
  return out;
}

// Names and where each solid copy takes the points (0,0,0) and (1,0,0).
std::string placements_of(const Body& body) {
  const Decoded d = decode(text_of(body));
  if (d.error) return fmt::format("#{}: {}", d.error->id, d.error->message);
  std::string out;
  for (const StepBrepSolid& s : d.brep.solids) {
    // The origin shows the shift and the second point shows where the x axis goes. A turn about
    // the x axis itself would not show in these two points.
    const Vec3 o = s.transform.apply_point({0, 0, 0}), x = s.transform.apply_point({1, 0, 0});
    // Adding 0.0 turns a negative zero into a positive one, so a turned point prints 0 and not -0.
    out += fmt::format("{}'{}' ({:g},{:g},{:g}) ({:g},{:g},{:g})", out.empty() ? "" : "; ", s.name, o[0] + 0.0,
                       o[1] + 0.0, o[2] + 0.0, x[0] + 0.0, x[1] + 0.0, x[2] + 0.0);
  }
  return out;
}

TEST(StepProductStructure, NamesAndPlacementsAsTable) {
  // The name hangs on #110, which does not list the solid, so it has to cross a relationship to
  // #108 to reach it. These instances must be merged after the bracket, whose #107 they replace.
  const Body named_sr = {{107, "SHAPE_DEFINITION_REPRESENTATION(#106,#110)"},
                         {110, "SHAPE_REPRESENTATION('',(#60),#109)"}};
  // A second product whose chain ends at #116. Its ids are all above those of the bracket's own
  // chain, which the case on the higher definition relies on.
  const Body other_product = {{113, "PRODUCT('Other','','',(#101))"},
                              {114, "PRODUCT_DEFINITION_FORMATION_WITH_SPECIFIED_SOURCE('','',#113,.MADE.)"},
                              {115, "PRODUCT_DEFINITION('design','',#114,#105)"},
                              {116, "PRODUCT_DEFINITION_SHAPE('','',#115)"}};
  struct Case {
    const char* what;
    Body body;
    std::string solids;
  };
  // In the nested row the inner placement takes the origin to (10,0,0) and the outer quarter turn
  // takes that to (0,10,0); the opposite order would give (10,0,0). In the cycle 64 placements
  // alternate, 32 steps of 10 along x and 32 of 1 along y, hence (320,32,0). In the last row two
  // placements in two give four copies, and the order follows the inner placement first, then the
  // outer.
  const std::vector<Case> cases = {
      {"a solid in no representation", one_face(), "'solid' (0,0,0) (1,0,0)"},
      {"a named part", bracket(), "'Bracket' (0,0,0) (1,0,0)"},
      {"a name behind a simple relationship is lost",
       merged({bracket(), named_sr, {{111, "SHAPE_REPRESENTATION_RELATIONSHIP('','',#110,#108)"}}}),
       "'solid' (0,0,0) (1,0,0)"},
      {"a name crosses a relationship without transformation",
       merged({bracket(), named_sr,
               {{111, "(REPRESENTATION_RELATIONSHIP('','',#110,#108) SHAPE_REPRESENTATION_RELATIONSHIP())"}}}),
       "'Bracket' (0,0,0) (1,0,0)"},
      {"a translator's product name falls back",
       edited(bracket(), {{100, "PRODUCT('Open CASCADE STEP translator 7.7 1','','',(#101))"}}),
       "'solid' (0,0,0) (1,0,0)"},
      {"an empty product name falls back", edited(bracket(), {{100, "PRODUCT('','','',(#101))"}}),
       "'solid' (0,0,0) (1,0,0)"},
      {"a product without its id falls back", edited(bracket(), {{100, "PRODUCT($,'','',(#101))"}}),
       "'solid' (0,0,0) (1,0,0)"},
      {"the higher definition names",
       merged({bracket(), other_product, {{117, "SHAPE_DEFINITION_REPRESENTATION(#116,#108)"}}}),
       "'Other' (0,0,0) (1,0,0)"},
      {"a manifold surface representation",
       edited(bracket(), {{108, "MANIFOLD_SURFACE_SHAPE_REPRESENTATION('',(#90),#109)"}}),
       "'Bracket' (0,0,0) (1,0,0)"},
      {"an advanced B-rep representation goes before a plain one",
       merged({bracket(), other_product,
               {{102, "SHAPE_REPRESENTATION('',(#90),#109)"}, {117, "SHAPE_DEFINITION_REPRESENTATION(#116,#102)"}}}),
       "'Bracket' (0,0,0) (1,0,0)"},
      {"placed from (0,0,0) to (10,0,0)", merged({bracket(), frames(), placed(140, 141, 108, 120, 121, 122)}),
       "'Bracket' (10,0,0) (11,0,0)"},
      {"placed onto a quarter turn", merged({bracket(), frames(), placed(140, 141, 108, 120, 121, 126)}),
       "'Bracket' (0,0,0) (0,1,0)"},
      {"placed from a quarter turn", merged({bracket(), frames(), placed(140, 141, 108, 120, 126, 121)}),
       "'Bracket' (0,0,0) (0,-1,0)"},
      {"nested: the outer placement after the inner",
       merged({bracket(), frames(), placed(140, 141, 108, 120, 121, 122), placed(142, 143, 120, 130, 121, 126)}),
       "'Bracket' (0,10,0) (0,11,0)"},
      {"a cycle stops after 64 placements",
       merged({bracket(), frames(), placed(140, 141, 108, 120, 121, 122), placed(142, 143, 120, 108, 121, 127)}),
       "'Bracket' (320,32,0) (321,32,0)"},
      {"a link takes over the placement",
       merged({bracket(), frames(), named_sr, placed(140, 141, 110, 120, 121, 122),
               {{111, "(REPRESENTATION_RELATIONSHIP('','',#110,#108) SHAPE_REPRESENTATION_RELATIONSHIP())"}}}),
       "'Bracket' (10,0,0) (11,0,0)"},
      {"a part placed twice is read once per placement",
       merged({bracket(), frames(), placed(140, 141, 108, 120, 121, 122), placed(142, 143, 108, 120, 121, 127)}),
       "'Bracket' (10,0,0) (11,0,0); 'Bracket' (0,1,0) (1,1,0)"},
      {"a part placed twice in a part placed twice",
       merged({bracket(), frames(), placed(140, 141, 108, 120, 121, 122), placed(142, 143, 108, 120, 121, 127),
               placed(144, 145, 120, 130, 121, 121), placed(146, 147, 120, 130, 121, 126)}),
       "'Bracket' (10,0,0) (11,0,0); 'Bracket' (0,10,0) (0,11,0); 'Bracket' (0,1,0) (1,1,0); "
       "'Bracket' (-1,0,0) (-1,1,0)"},
  };
  for (const Case& c : cases) EXPECT_EQ(placements_of(c.body), c.solids) << c.what;
}

// A transformation part that cannot be read would leave its part at the origin: the
// file is refused, naming the relationship and the instance that failed.
TEST(StepProductStructure, UnreadablePlacementsAreRefused) {
  // The readable assembly that each row spoils in one place: the frames are #121 and #122, the
  // transformation #141 and the relationship #140.
  const Body placed_part = merged({bracket(), frames(), placed(140, 141, 108, 120, 121, 122)});
  const std::string what = "the assembly placement of relationship #140 cannot be read: ";
  struct Case {
    const char* what;
    Body changes;
    std::string error;
  };
  // The id in front is the instance that failed, however deep, while the message names
  // relationship #140 in each row. A bad origin is blamed on the point #123, two references below
  // the transformation. A reference that is unset or a string has no target to blame, so the
  // instance holding it is named.
  const std::vector<Case> cases = {
      {"a target frame that is no instance", {{141, "ITEM_DEFINED_TRANSFORMATION('','',#121,#999)"}},
       "#999: " + what + "no such instance"},
      {"a target frame left unset", {{141, "ITEM_DEFINED_TRANSFORMATION('','',#121,$)"}},
       "#141: " + what + "parameter 3 of ITEM_DEFINED_TRANSFORMATION is no reference"},
      {"a target frame given as a string", {{141, "ITEM_DEFINED_TRANSFORMATION('','',#121,'#122')"}},
       "#141: " + what + "parameter 3 of ITEM_DEFINED_TRANSFORMATION is no reference"},
      {"a misspelt frame keyword", {{122, "AXIS2_PLACEMENT_3E('',#123,$,$)"}},
       "#122: " + what + "AXIS2_PLACEMENT_3E where AXIS2_PLACEMENT_3D was expected"},
      {"a deleted frame", {{122, ""}}, "#122: " + what + "no such instance"},
      {"an origin written as a string", {{123, "CARTESIAN_POINT('','10.,0.,0.')"}},
       "#123: " + what + "parameter 1 of CARTESIAN_POINT is no list"},
      {"a 2-D frame", {{122, "AXIS2_PLACEMENT_2D('',#123,$)"}},
       "#122: " + what + "AXIS2_PLACEMENT_2D where AXIS2_PLACEMENT_3D was expected"},
      {"a misspelt transformation keyword", {{141, "ITEM_DEFINED_TRANSFORMATON('','',#121,#122)"}},
       "#141: " + what + "ITEM_DEFINED_TRANSFORMATON where ITEM_DEFINED_TRANSFORMATION was expected"},
      {"a deleted transformation", {{141, ""}}, "#141: " + what + "no such instance"},
      {"a transformation operand given as a string",
       {{140, "(REPRESENTATION_RELATIONSHIP('','',#108,#120) REPRESENTATION_RELATIONSHIP_WITH_TRANSFORMATION('#141') "
              "SHAPE_REPRESENTATION_RELATIONSHIP())"}},
       "#140: " + what + "parameter 0 of REPRESENTATION_RELATIONSHIP_WITH_TRANSFORMATION is no reference"},
  };
  // The unspoilt file must read first; otherwise the refusals below could come from something
  // other than the row's edit.
  ASSERT_EQ(placements_of(placed_part), "'Bracket' (10,0,0) (11,0,0)");
  for (const Case& c : cases) EXPECT_EQ(placements_of(edited(placed_part, c.changes)), c.error) << c.what;
}

// Two placements per level, seventeen levels, each level's step twice the last: 131072
// copies of one solid, all at different spots, are refused; so are two solids of 65536
// copies each. Two placements at one spot are refused at once.
TEST(StepProductStructure, TooManyPlacementsAreRefused) {
  // Builds a chain of assemblies in which each level places the one below twice, once unmoved and
  // once shifted along x. The shifts are 10, 20, 40 and so on, so each copy's x is 10 times a
  // different binary number and no two copies coincide. Equal shifts would bring copies to the
  // same spot and trigger the other refusal.
  const auto doubled = [](int levels) {
    Body body = merged({bracket(), frames()});
    // Numbering starts above the ids of the bracket and the frames, the highest being #130. A
    // level uses seven: three for parent, point and frame, and two for each of its two placements.
    std::uint32_t representation = 108, next = 200;
    for (int level = 0; level < levels; ++level) {
      const std::uint32_t parent = next++, point = next++, frame = next++;
      body[parent] = "SHAPE_REPRESENTATION('',(#121),#109)";
      // The dot after the number makes it a real in the file's syntax. At the seventeenth level
      // the shift is 10 * 65536 = 655360, well within an int.
      body[point] = fmt::format("CARTESIAN_POINT('',({}.,0.,0.))", 10 << level);
      body[frame] = fmt::format("AXIS2_PLACEMENT_3D('',#{},$,$)", point);
      // Frame #121 is both source and first target, which gives the copy that stays put; the new
      // frame gives the shifted one.
      for (std::uint32_t b : {121u, frame}) {
        body = edited(body, placed(next, next + 1, representation, parent, 121, b));
        next += 2;
      }
      // This level's parent becomes the child of the next. The last parent is placed in nothing
      // and is the root of the assembly.
      representation = parent;
    }
    return body;
  };
  // 2^17 = 131072 copies of one solid pass the limit of 100000, while sixteen levels would give
  // 65536 and stay below it.
  EXPECT_EQ(placements_of(doubled(17)), "#90: the solid is placed more than 100000 times in the assembly");
  // Each solid has 65536 copies, within the limit for one, but together they make 131072. The
  // refusal falls on #95, the solid during which the total runs over. The second solid gets its
  // own shell #96, as sharing #80 would be refused earlier for another reason.
  Body two = edited(doubled(16), {{108, "ADVANCED_BREP_SHAPE_REPRESENTATION('',(#90,#95,#60),#109)"},
                                  {95, "MANIFOLD_SOLID_BREP('second',#96)"},
                                  {96, "CLOSED_SHELL('',(#70))"}});
  EXPECT_EQ(placements_of(two), "#95: the assembly places more than 100000 solids");
  // Two separate relationships with the same frames. Two copies are far from either limit, so this
  // is refused for the coinciding position alone.
  EXPECT_EQ(placements_of(merged({bracket(), frames(), placed(140, 141, 108, 120, 121, 122),
                                  placed(142, 143, 108, 120, 121, 122)})),
            "#90: the assembly places the solid twice at the same spot");
}

// A point given in frame a lands at the same local coordinates in frame b.
TEST(StepProductStructure, PlacementTransformKeepsLocalCoordinates) {
  // The fixed seed makes a failing trial repeatable; its number is printed with the mismatch.
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  auto random_vec = [&] { return Vec3{u(rng), u(rng), u(rng)}; };
  for (int trial = 0; trial < 50; ++trial) {
    // Random vectors are in general neither of unit length nor perpendicular, so the frames come
    // from the library's own construction and are tilted against all axes. The table above uses
    // just shifts and quarter turns, where a mixed-up axis or sign can cancel out.
    const StepFrame a = step::frame_from_axes(random_vec(), random_vec(), random_vec());
    const StepFrame b = step::frame_from_axes(random_vec(), random_vec(), random_vec());
    const Transform t = step::placement_transform(a, b);
    const Vec3 c = random_vec();
    // The point with local coordinates c in a frame: origin plus c[0] x plus c[1] y plus c[2] z.
    // It is computed without the transform, so it gives an independent answer for both frames.
    auto at = [&](const StepFrame& f) {
      return vec3::add(f.origin, vec3::add(vec3::scale(f.x, c[0]), vec3::add(vec3::scale(f.y, c[1]), vec3::scale(f.z, c[2]))));
    };
    const Vec3 moved = t.apply_point(at(a));
    const Vec3 expected = at(b);
    // The tolerance is absolute. Coordinates here are of order 1 to 10, where rounding is about
    // 1e-15, so 1e-12 leaves room for the few operations involved and still catches a wrong
    // formula.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(moved[k], expected[k], 1e-12) << trial;
  }
}

}  // namespace
