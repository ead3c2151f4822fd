// The STEP curve readers and placements: instance text -> decoded curve or error, as
// tables; knot expansion; the 2-D B-spline check.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

#include "geometry-kernel/step/curve_entities.hpp"
#include "geometry-kernel/step/entities.hpp"

using namespace tessark;

namespace {

// A file of these instances.
Part21File file_of(const std::string& body) {
  // Only a DATA section is wrapped around the instances, so the cases need no header.
  auto file = part21::parse("DATA;\n" + body + "\nENDSEC;");
  // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
  EXPECT_TRUE(file.ok()) << body;
  return std::move(file).value();
}

// The braces print the shortest text that reads back as the same double, so 1.0 shows as 1. A
// negative zero would show as -0 and fail the comparison with the tables.
std::string show(const Vec3& v) { return fmt::format("({},{},{})", v[0], v[1], v[2]); }
std::string show(const StepFrame& f) {
  return fmt::format("@{} x{} y{} z{}", show(f.origin), show(f.x), show(f.y), show(f.z));
}

// Gives each kind of curve its own text, so one string comparison checks the kind, the numbers and
// the frame together.
std::string show(const StepCurve& c) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Each alternative of the variant matches one of these branches. A new alternative needs
        // its own, since nothing is returned after the last one.
        if constexpr (std::is_same_v<T, StepCurve::Line>) return "line " + show(v.point) + " " + show(v.vector);
        if constexpr (std::is_same_v<T, StepCurve::Circle>) return fmt::format("circle {} {}", v.radius, show(v.frame));
        if constexpr (std::is_same_v<T, StepCurve::Ellipse>)
          return fmt::format("ellipse {} {} {}", v.semi_axis_1, v.semi_axis_2, show(v.frame));
        if constexpr (std::is_same_v<T, StepCurve::Hyperbola>)
          return fmt::format("hyperbola {} {} {}", v.semi_axis, v.semi_imag_axis, show(v.frame));
        if constexpr (std::is_same_v<T, StepCurve::Parabola>)
          return fmt::format("parabola {} {}", v.focal_dist, show(v.frame));
        if constexpr (std::is_same_v<T, StepCurve::BSpline>) {
          std::string points;
          // Points are joined without a separator; their parentheses keep them apart.
          for (const Vec3& p : v.curve.control_points) points += show(p);
          return fmt::format("bspline p{} knots({}) w({}) {}", v.curve.degree, fmt::join(v.curve.knots, ","),
                             fmt::join(v.curve.weights, ","), points);
        }
      },
      c.value);
}

// The curve of instance #1 as text, or "#id: message".
std::string read(const std::string& body) {
  // Kept in a named variable because the decoder is built on it and must not outlive it.
  const Part21File file = file_of(body);
  const StepDecoder decoder(file);
  auto curve = step::read_curve(decoder, 1);
  // The id is that of the instance at fault, which may be one that #1 refers to and not #1 itself.
  if (!curve) return fmt::format("#{}: {}", curve.error().id, curve.error().message);
  return show(*curve);
}

// Shared instances: a standard placement #10 and points #20.. .
const std::string kPlacement =
    "#10=AXIS2_PLACEMENT_3D('',#11,#12,#13);#11=CARTESIAN_POINT('',(1.,2.,3.));"
    "#12=DIRECTION('',(0.,0.,1.));#13=DIRECTION('',(1.,0.,0.));";
// #20 to #23 are corners of a unit square. #24 has only two coordinates and serves the case where
// a point in space is required.
const std::string kPoints =
    "#20=CARTESIAN_POINT('',(0.,0.,0.));#21=CARTESIAN_POINT('',(1.,0.,0.));"
    "#22=CARTESIAN_POINT('',(1.,1.,0.));#23=CARTESIAN_POINT('',(0.,1.,0.));#24=CARTESIAN_POINT('',(1.,1.));";

// Takes text and not numbers, so that a case can pass malformed values such as the degree "1." or
// the multiplicity "2.".
std::string bspline(const std::string& degree, const std::string& points, const std::string& mults,
                    const std::string& knots) {
  return fmt::format("#1=B_SPLINE_CURVE_WITH_KNOTS('',{},({}),.UNSPECIFIED.,.F.,.F.,({}),({}),.UNSPECIFIED.);",
                     degree, points, mults, knots);
}

// Each case reads instance #1 and compares the whole text, either the decoded curve or the error
// with its id. The order of the instances in the body does not matter, so shared ones are appended
// at the end.
TEST(StepCurveEntities, CurvesDecodeOrFail) {
  struct Case {
    std::string body, expected;
  };
  // The frame that the shared placement #10 decodes to.
  const std::string frame = "@(1,2,3) x(1,0,0) y(0,1,0) z(0,0,1)";
  // Degree 25 passes with 26 points and 52 knots.
  std::string points26, degree25 = "bspline p25 knots(";
  // Cycles through #20 to #23, giving 26 control points from four instances.
  for (int k = 0; k < 26; ++k) points26 += fmt::format("{}#2{}", k ? "," : "", k % 4);
  // 26 points of degree 25 need 26 + 25 + 1 = 52 knots: 26 zeros and 26 ones.
  for (int k = 0; k < 52; ++k) degree25 += fmt::format("{}{}", k ? "," : "", k < 26 ? 0 : 1);
  degree25 += ") w(1";
  for (int k = 1; k < 26; ++k) degree25 += ",1";
  degree25 += ") ";
  // Follows the same cycle of four as the references, so the printed points line up with them.
  for (int k = 0; k < 26; ++k)
    degree25 += std::vector<std::string>{"(0,0,0)", "(1,0,0)", "(1,1,0)", "(0,1,0)"}[k % 4];
  // Wrapper curves are followed to the curve they hold and the trims are dropped. A VECTOR scales
  // its unit direction, so (0,0,2) with magnitude 5 gives (0,0,5). A B-spline needs points +
  // degree + 1 knots: multiplicities 2,1 give 3 where 2 points of degree 1 need 4. Degree 26 is
  // refused before its 54 knots are compared with the 53 needed.
  const std::vector<Case> cases = {
      {"#1=TRIMMED_CURVE('',#2,(0.),(1.),.T.,.PARAMETER.);#2=CIRCLE('',#10,2.);" + kPlacement,
       "circle 2 " + frame},
      {"#1=SURFACE_CURVE('',#2,(),.CURVE_3D.);#2=TRIMMED_CURVE('',#3,(),(),.T.,.UNSPECIFIED.);"
       "#3=LINE('',#20,#4);#4=VECTOR('',#5,5.);#5=DIRECTION('',(0.,0.,2.));" + kPoints,
       "line (0,0,0) (0,0,5)"},
      {"#1=LINE('',#20,#4);#4=VECTOR('',#5,5.);#5=DIRECTION('',(0.,0.,0.));" + kPoints, "#5: DIRECTION of zero length"},
      {"#1=SEAM_CURVE('',#2,(),.CURVE_3D.);#2=ELLIPSE('',#10,3.,1.5);" + kPlacement, "ellipse 3 1.5 " + frame},
      {"#1=INTERSECTION_CURVE('',#2,(),.CURVE_3D.);#2=HYPERBOLA('',#10,2.,1.);" + kPlacement,
       "hyperbola 2 1 " + frame},
      {"#1=PARABOLA('',#10,0.25);" + kPlacement, "parabola 0.25 " + frame},
      // Degree 0 reads as degree 1; a point of two coordinates is no point in space.
      {bspline("0", "#20,#22", "2,2", "0.,1.") + kPoints, "bspline p1 knots(0,0,1,1) w(1,1) (0,0,0)(1,1,0)"},
      {bspline("1", "#20,#24", "2,2", "0.,1.") + kPoints,
       "#24: CARTESIAN_POINT of 2 coordinates where a 3D point is expected"},
      {bspline("1", "#20,#21,#23", "2,1,2", "0.,0.5,1.") + kPoints,
       "bspline p1 knots(0,0,0.5,1,1) w(1,1,1) (0,0,0)(1,0,0)(0,1,0)"},
      {"#1=(BOUNDED_CURVE() B_SPLINE_CURVE(1,(#20,#21),.UNSPECIFIED.,.F.,.F.) "
       "B_SPLINE_CURVE_WITH_KNOTS((2,2),(0.,2.),.UNSPECIFIED.) CURVE() GEOMETRIC_REPRESENTATION_ITEM() "
       "RATIONAL_B_SPLINE_CURVE((1.,3.)) REPRESENTATION_ITEM(''));" + kPoints,
       "bspline p1 knots(0,0,2,2) w(1,3) (0,0,0)(1,0,0)"},
      {bspline("25", points26, "26,26", "0.,1.") + kPoints, degree25},
      {bspline("26", points26, "27,27", "0.,1.") + kPoints, "#1: degree 26 above the largest supported"},
      {"#1=(B_SPLINE_CURVE(1,(#20,#21),.UNSPECIFIED.,.F.,.F.) B_SPLINE_CURVE_WITH_KNOTS((2,2),(0.,1.),"
       ".UNSPECIFIED.) RATIONAL_B_SPLINE_CURVE((1.,0.)));" + kPoints,
       "#1: weights that do not fit the points"},
      {"#1=(B_SPLINE_CURVE(1,(#20,#21),.UNSPECIFIED.,.F.,.F.) B_SPLINE_CURVE_WITH_KNOTS((2,2),(0.,1.),"
       ".UNSPECIFIED.) RATIONAL_B_SPLINE_CURVE((1.)));" + kPoints,
       "#1: weights that do not fit the points"},
      {"#1=(BOUNDED_CURVE() B_SPLINE_CURVE_WITH_KNOTS((2,2),(0.,1.),.UNSPECIFIED.));" + kPoints,
       "#1: a complex instance where a simple one was expected"},
      {"#1=(B_SPLINE_CURVE(1,(#20,#21),.UNSPECIFIED.,.F.,.F.) CURVE());" + kPoints,
       "#1: B_SPLINE_CURVE CURVE where B_SPLINE_CURVE_WITH_KNOTS was expected"},
      {bspline("1", "#20,#21", "2,1", "0.,1.") + kPoints, "#1: 3 knots for 2 points of degree 1"},
      {bspline("1", "#20,#21", "2,2.", "0.,1.") + kPoints, "#1: a knot multiplicity is no integer"},
      {bspline("1.", "#20,#21", "2,2", "0.,1.") + kPoints,
       "#1: parameter 1 of B_SPLINE_CURVE_WITH_KNOTS is no integer"},
      {"#1=B_SPLINE_CURVE_WITH_KNOTS('');", "#1: B_SPLINE_CURVE_WITH_KNOTS has no parameter 1"},
      {bspline("1", "#20,#9", "2,2", "0.,1.") + kPoints, "#9: no such instance"},
      // A multiplicity of 2^60 is counted, not expanded.
      {bspline("1", "#20,#21", "2,1152921504606846976", "0.,1.") + kPoints,
       "#1: 1152921504606846978 knots for 2 points of degree 1"},
      // Faults evaluation cannot take: too few points, decreasing knots, no domain.
      {bspline("3", "#20,#21", "3,3", "0.,1.") + kPoints, "#1: 2 points are too few for degree 3"},
      {bspline("1", "#20,#21,#23", "2,1,2", "0.,2.,1.") + kPoints, "#1: knots that decrease or are not finite"},
      {bspline("1", "#20,#21", "4", "1.") + kPoints, "#1: a knot domain of zero length"},
      {"#1=PCURVE('',#2,#3);", "#1: the curve PCURVE is not read"},
      {"#1=POLYLINE('',(#20,#21));" + kPoints, "#1: the curve POLYLINE is not read"},
      {"#1=SURFACE_CURVE('');", "#1: SURFACE_CURVE has no parameter 1"},
      {"#1=TRIMMED_CURVE('',$,(),(),.T.,.UNSPECIFIED.);", "#1: parameter 1 of TRIMMED_CURVE is no reference"},
      // Wrapper cycles end.
      {"#1=TRIMMED_CURVE('',#2,(),(),.T.,.UNSPECIFIED.);#2=SURFACE_CURVE('',#1,(),.CURVE_3D.);",
       "#2: the wrapper curves from #1 come back to #1"},
      {"#1=SEAM_CURVE('',#1,(),.CURVE_3D.);", "#1: the wrapper curves from #1 come back to #1"},
      // Lengths of conics must be finite and positive.
      {"#1=CIRCLE('',#10,-1.);" + kPlacement, "#1: radius -1 of CIRCLE is not a finite positive length"},
      {"#1=CIRCLE('',#10,0);" + kPlacement, "#1: radius 0 of CIRCLE is not a finite positive length"},
      {"#1=ELLIPSE('',#10,2.,-0.5);" + kPlacement, "#1: semi-axis -0.5 of ELLIPSE is not a finite positive length"},
      {"#1=HYPERBOLA('',#10,2.,0.);" + kPlacement,
       "#1: imaginary semi-axis 0 of HYPERBOLA is not a finite positive length"},
      {"#1=PARABOLA('',#10,-2.);" + kPlacement,
       "#1: focal distance -2 of PARABOLA is not a finite positive length"},
      {"#1=CIRCLE('',#10,'r');" + kPlacement, "#1: parameter 2 of CIRCLE is no number"},
      {"#1=CIRCLE('',#10);" + kPlacement, "#1: CIRCLE has no parameter 2"},
      // The frame is read before the numbers.
      {"#1=CIRCLE('',#11,-1.);" + kPlacement, "#11: CARTESIAN_POINT where AXIS2_PLACEMENT_3D was expected"},
      {"#1=LINE('',#20,#5);#5=DIRECTION('',(0.,0.,2.));" + kPoints, "#5: DIRECTION where VECTOR was expected"},
      {"#1=LINE('',#20,#4);#4=VECTOR('',#5,$);#5=DIRECTION('',(0.,0.,2.));" + kPoints,
       "#4: parameter 2 of VECTOR is no number"},
  };
  for (const Case& c : cases) {
    // The body is printed on failure, as the cases have no names.
    EXPECT_EQ(read(c.body), c.expected) << c.body;
  }
}

// The reader repeats each knot by its multiplicity and returns the values with the count that was
// asked for. It pairs the two lists up to the shorter one, so the 5 in (2,2,5) is ignored with two
// knots, and a negative multiplicity adds nothing.
TEST(StepCurveEntities, KnotExpansion) {
  struct Case {
    std::string mults, knots;
    // Bounds how many values are stored, so that a huge multiplicity in a file cannot ask for that
    // much memory. In the last case the limit is 4 and the values end at five, one past it, which
    // is enough to show that it was exceeded.
    std::size_t limit;
    std::string expected;  // values then the asked count, or the error
  };
  // The last case asks for 3 + 4 * 2^62 = 2^64 + 3 knots, more than 64 bits can hold. The count
  // stops at 2^64 - 1 and does not wrap round to 3, which would look like a plausible number of
  // knots.
  const std::vector<Case> cases = {
      {"(2,1,2)", "(0.,0.5,1.)", 100, "(0,0,0.5,1,1) 5"},
      {"(2,2,5)", "(0.,1.)", 100, "(0,0,1,1) 4"},
      {"(2,-1,2)", "(0.,0.5,1.)", 100, "(0,0,1,1) 4"},
      {"(2,0)", "(0.,1.)", 100, "(0,0) 2"},
      {"()", "()", 100, "() 0"},
      {"(2,2.)", "(0.,1.)", 100, "a knot multiplicity is no integer"},
      {"(2,'a')", "(0.,1.)", 100, "a knot multiplicity is no integer"},
      {"(2,2)", "(0.,'a')", 100, "parameter 1 of K holds no number"},
      {"3", "(0.,1.)", 100, "parameter 0 of K is no list"},
      // Past the limit the values stop growing, the count does not.
      {"(3,4611686018427387904,4611686018427387904,4611686018427387904,4611686018427387904)",
       "(0.,1.,2.,3.,4.)", 4, "(0,0,0,1,1) 18446744073709551615"},
  };
  for (const Case& c : cases) {
    const Part21File file = file_of(fmt::format("#3=K({},{});", c.mults, c.knots));
    // An instance is a list of records, and a simple one such as K has a single record at index 0.
    // The arguments 0 and 1 are the positions of the multiplicities and of the knots in it.
    auto knots = step::read_knots((*file.instance(3))[0], 0, 1, c.limit);
    // Errors must name instance 3. A different id adds a suffix that no expected text contains, so
    // it fails the same comparison.
    const std::string got = knots ? fmt::format("({}) {}", fmt::join(knots->values, ","), knots->count)
                                  : knots.error().message + (knots.error().id == 3 ? "" : " (wrong id)");
    EXPECT_EQ(got, c.expected) << c.mults;
  }
  const Part21File file = file_of("#3=K((2,2));");
  // The multiplicities are there but the list of knots is missing, which is an error about
  // parameter 1.
  EXPECT_EQ(step::read_knots((*file.instance(3))[0], 0, 1, 9).error().message, "K has no parameter 1");
}

// An integer, a real and a number wrapped in a type name all read as a double. A string, a
// reference and a position past the end do not.
TEST(StepCurveEntities, NumberAttr) {
  const Part21File file = file_of("#3=N(1,2.5,LENGTH_MEASURE(4.),'x',#2);");
  const Part21Record& r = (*file.instance(3))[0];
  // The 7 is the id to report on failure. It differs from the instance's own 3, so the check below
  // shows that the caller's id is used.
  EXPECT_EQ(*step::number_attr(r, 0, 7), 1.0);
  EXPECT_EQ(*step::number_attr(r, 1, 7), 2.5);
  EXPECT_EQ(*step::number_attr(r, 2, 7), 4.0);
  for (const auto& [i, message] : std::vector<std::pair<std::size_t, std::string>>{
           {3, "parameter 3 of N is no number"}, {4, "parameter 4 of N is no number"}, {5, "N has no parameter 5"}}) {
    auto x = step::number_attr(r, i, 7);
    // Has to stop on a value, because error() is read next.
    ASSERT_FALSE(x.ok());
    EXPECT_EQ(x.error().message, message);
    EXPECT_EQ(x.error().id, 7u);
  }
}

// Absent and unset parameters differ: $ for an axis or a reference direction selects the default,
// while leaving the parameter out is an error that names its position.
TEST(StepCurveEntities, Placements) {
  struct Case {
    std::string body, expected;
  };
  // #4 is longer than 1 and must come out normalized, #5 is a reference not along an axis, and #6
  // has no length at all.
  const std::string points = "#2=CARTESIAN_POINT('',(1.,2.,3.));#3=DIRECTION('',(1.,0.,0.));"
                             "#4=DIRECTION('',(0.,0.,2.));#5=DIRECTION('',(1.,1.,0.));#6=DIRECTION('',(0.,0.,0.));";
  // y is z cross x. With the axis along x and no reference, the default x direction would be
  // parallel to z, so x becomes (0,1,0) and y (0,0,1). With #5 as reference, x is (1,1,0) /
  // sqrt(2) and y is (-1,1,0) / sqrt(2).
  const std::vector<Case> cases = {
      {"#1=AXIS2_PLACEMENT_3D('',#2,$,$);", "@(1,2,3) x(1,0,0) y(0,1,0) z(0,0,1)"},
      {"#1=AXIS2_PLACEMENT_3D('',#2,#3,$);", "@(1,2,3) x(0,1,0) y(0,0,1) z(1,0,0)"},
      {"#1=AXIS2_PLACEMENT_3D('',#2,#4,#5);",
       fmt::format("@(1,2,3) x({0},{0},0) y(-{0},{0},0) z(0,0,1)", 1 / std::sqrt(2.0))},
      // A zero axis is refused; a reference along the axis leaves the default one.
      {"#1=AXIS2_PLACEMENT_3D('',#2,#6,#3);", "#6: DIRECTION of zero length"},
      {"#1=AXIS2_PLACEMENT_3D('',#2,#4,#4);", "@(1,2,3) x(1,0,0) y(0,1,0) z(0,0,1)"},
      {"#1=AXIS2_PLACEMENT_3D('',#2,#4);", "#1: AXIS2_PLACEMENT_3D has no parameter 3"},
      {"#1=AXIS2_PLACEMENT_3D('',#2);", "#1: AXIS2_PLACEMENT_3D has no parameter 2"},
      {"#1=AXIS2_PLACEMENT_3D('',$,$,$);", "#1: parameter 1 of AXIS2_PLACEMENT_3D is no reference"},
      {"#1=AXIS2_PLACEMENT_3D('',#2,#2,$);", "#2: CARTESIAN_POINT where DIRECTION was expected"},
      {"#1=AXIS2_PLACEMENT_2D('',#2);", "#1: AXIS2_PLACEMENT_2D where AXIS2_PLACEMENT_3D was expected"},
  };
  for (const Case& c : cases) {
    // The shared instances follow the body that refers to them, so references are resolved after
    // the whole text has been parsed.
    const Part21File file = file_of(c.body + points);
    auto frame = step::axis2_placement_3d(file, 1);
    EXPECT_EQ(frame ? show(*frame) : fmt::format("#{}: {}", frame.error().id, frame.error().message), c.expected)
        << c.body;
  }
  struct Case2 {
    std::string body;
    step::Placement2 expected;
  };
  // #2 has three coordinates and the 2-D placement takes the first two. Direction (3,-4) has
  // length 5, hence (0.6,-0.8).
  for (const Case2& c : std::vector<Case2>{{"#1=AXIS2_PLACEMENT_2D('',#2,$);", {{1, 2}, {1, 0}}},
                                           {"#1=AXIS2_PLACEMENT_2D('',#2,#7);", {{1, 2}, {0.6, -0.8}}}}) {
    const Part21File file = file_of(c.body + points + "#7=DIRECTION('',(3.,-4.));");
    auto placement = step::axis2_placement_2d(file, 1);
    // Asserted before the placement is read through the pointer operator.
    ASSERT_TRUE(placement.ok()) << c.body;
    EXPECT_EQ(placement->origin, c.expected.origin);
    // Tighter than the gap between neighbouring doubles near 0.6, about 1.1e-16, so in effect the
    // rounded value itself is expected.
    EXPECT_NEAR(placement->x[0], c.expected.x[0], 1e-16);
    EXPECT_NEAR(placement->x[1], c.expected.x[1], 1e-16);
  }
  // The reference direction is optional only as $; here the parameter itself is missing.
  const Part21File file = file_of("#1=AXIS2_PLACEMENT_2D('',#2);" + points);
  EXPECT_EQ(step::axis2_placement_2d(file, 1).error().message, "AXIS2_PLACEMENT_2D has no parameter 2");
}

// These curves go through a check of their own and not through read_curve. Degree 0 shows the
// difference: it is refused here, while the reader above takes it as degree 1.
TEST(StepCurveEntities, ParameterBsplineIsChecked) {
  struct Case {
    std::vector<double> knots;
    // Only a number of points, because no case depends on where they lie.
    std::size_t points;
    std::vector<double> weights;
    std::size_t degree;
    std::string expected;
  };
  // 2 points of degree 1 need 4 knots, so {0, 0, 1} fails on the count. The degree 0 case also has
  // a wrong count, 6 knots where 3 + 0 + 1 = 4, but the degree is reported, so it is checked
  // first. Four equal knots have the right count and still leave no interval to evaluate on.
  const std::vector<Case> cases = {
      {{0, 0, 1, 1}, 2, {1, 1}, 1, ""},
      {{1, 1, 0, 0}, 2, {1, 1}, 1, "knots that decrease or are not finite"},
      {{0, 0, 1, 1}, 2, {1, -1}, 1, "weights that do not fit the points"},
      {{0, 0, 1}, 2, {1, 1}, 1, "3 knots for 2 points of degree 1"},
      {{0, 0, 0, 1, 1, 1}, 3, {1, 1, 1}, 0, "degree 0 is no B-spline degree"},
      {{0, 0, 0, 0}, 2, {1, 1}, 1, "a knot domain of zero length"},
  };
  for (const Case& c : cases) {
    // The 5 is passed as the id for errors and is checked below. The points are all at the origin,
    // which the check accepts.
    auto curve = step::bspline_curve2(c.knots, std::vector<Point2>(c.points, Point2{0, 0}), c.weights, c.degree, 5);
    // An accepted curve gives an empty string, so one comparison covers success and failure.
    EXPECT_EQ(curve ? std::string() : curve.error().message, c.expected);
    if (!curve) {
      EXPECT_EQ(curve.error().id, 5u);
    }
  }
}

}  // namespace
