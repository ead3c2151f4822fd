// The STEP surface readers: instance text -> decoded surface or error, as a table; the
// sweeps against their analytic truth; the degree limit; truncated records.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "geometry-kernel/step/geometry.hpp"
#include "geometry-kernel/step/surface_entities.hpp"

using namespace tessark;

namespace {

// Feeds short instance texts through the STEP parser and the surface reader, then compares the
// outcome as text, so that one string covers both a decoded surface and a failure. The builders
// write a body whose surface is #1, decode() parses it and reads #1 with a fresh StepDecoder, and
// show() turns the surface into the text that the table expects. Other tests skip the text and
// call the sweep functions or the degree limit directly on splines built in code, measuring the
// result at sampled parameters. The last test takes bodies apart instance by instance and accepts
// a surface or an error with a message.
constexpr double kStepPi = std::numbers::pi;

// Wraps the instances in a bare DATA section without a header, so the bodies below hold nothing
// but instances. The caller must keep the returned file alive while a StepDecoder works on it.
Part21File file_of(const std::string& body) {
  auto file = part21::parse("DATA;\n" + body + "\nENDSEC;");
  EXPECT_TRUE(file.ok()) << body;
  return std::move(file).value();
}

// Rounds to nine decimals so that expected texts don't depend on the last bits of a sine or a
// normalisation. A tiny negative such as -1e-12 rounds to -0, which equals 0.0 and is therefore
// printed as "0", not "-0".
std::string show(double x) {
  const double r = std::round(x * 1e9) / 1e9;
  return fmt::format("{}", r == 0.0 ? 0.0 : r);
}
std::string show(const Vec3& v) { return fmt::format("({},{},{})", show(v[0]), show(v[1]), show(v[2])); }
// The y axis is not printed, so the table says nothing about it; only the origin, x and z are
// compared.
std::string show(const StepFrame& f) { return fmt::format("@{} x{} z{}", show(f.origin), show(f.x), show(f.z)); }

// Each branch is an `if constexpr` inside a generic lambda, so its fields are looked up only for
// the alternative that has them. A new kind of surface needs a branch of its own here before a
// table row can expect it.
std::string show(const StepSurface& s) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, StepSurface::Plane>) return "plane " + show(v.frame);
        if constexpr (std::is_same_v<T, StepSurface::Cylinder>)
          return fmt::format("cylinder {} {}", show(v.radius), show(v.frame));
        if constexpr (std::is_same_v<T, StepSurface::Cone>)
          return fmt::format("cone {} {} {}", show(v.radius), show(v.semi_angle), show(v.frame));
        if constexpr (std::is_same_v<T, StepSurface::Sphere>)
          return fmt::format("sphere {} {}", show(v.radius), show(v.frame));
        if constexpr (std::is_same_v<T, StepSurface::Torus>)
          return fmt::format("torus {} {} {}", show(v.major_radius), show(v.minor_radius), show(v.frame));
        // Knots and weights are printed in full and unrounded, but the control points are left
        // out. A table row therefore checks degrees, counts, knots and weights, not where the net
        // lies.
        if constexpr (std::is_same_v<T, StepSurface::Nurbs>) {
          const NurbsSurface& n = *v.surface;
          return fmt::format("nurbs p({},{}) n({},{}) u({}) v({}) w({})", n.degrees[0], n.degrees[1], n.counts[0],
                             n.counts[1], fmt::join(n.knots_u, ","), fmt::join(n.knots_v, ","),
                             fmt::join(n.weights, ","));
        }
      },
      s.value);
}

// What one table row is compared with.
struct Decoded {
  std::string text;  // the surface, or "#id: message"
  // Stays false when the read fails, so rows that expect an error can leave it at its default.
  bool reversed = false;
};

// Reads instance #1 of the body, whatever else the body holds. The id in an error text may still
// be another one, because it names the instance at fault: a revolution about a point reports #41.
Decoded decode(const std::string& body, double angle_unit = 1.0) {
  const Part21File file = file_of(body);
  StepDecoder decoder(file);
  // Has to be set before the read, which converts angles as it meets them: with π/180 a semi-angle
  // of 30 comes out as about 0.5236.
  decoder.angle_unit = angle_unit;
  auto index = step::read_surface(decoder, 1);
  if (!index) {
    // A failed read must leave no trace: neither a half-read surface in the brep nor a memo entry
    // that a later read of the same id would find.
    EXPECT_TRUE(decoder.brep.surfaces.empty() && decoder.surface_memo.empty()) << body;
    return {fmt::format("#{}: {}", index.error().id, index.error().message)};
  }
  // The reversed flag is kept beside the surfaces, under the surface's index and not under its
  // STEP id.
  return {show(decoder.brep.surfaces.at(*index)), decoder.reversed_surfaces.contains(*index)};
}

// A standard placement #10 at (1, 2, 3); points #20..#28 of a 3 × 3 grid.
const std::string kPlacement =
    "#10=AXIS2_PLACEMENT_3D('',#11,#12,#13);#11=CARTESIAN_POINT('',(1.,2.,3.));"
    "#12=DIRECTION('',(0.,0.,1.));#13=DIRECTION('',(1.,0.,0.));";
// Point #(20 + 3i + j) has x = i and y = j; #25, for example, is row 1, column 2, at (1, 2). The
// uneven heights keep the net from being flat.
const std::string kGrid =
    "#20=CARTESIAN_POINT('',(0.,0.,0.));#21=CARTESIAN_POINT('',(0.,1.,0.));#22=CARTESIAN_POINT('',(0.,2.,1.));"
    "#23=CARTESIAN_POINT('',(1.,0.,0.));#24=CARTESIAN_POINT('',(1.,1.,1.));#25=CARTESIAN_POINT('',(1.,2.,0.));"
    "#26=CARTESIAN_POINT('',(2.,0.,1.));#27=CARTESIAN_POINT('',(2.,1.,0.));#28=CARTESIAN_POINT('',(2.,2.,0.));";
// The outer list runs along u and each inner list along v.
const std::string kNet3 = "((#20,#21,#22),(#23,#24,#25),(#26,#27,#28))";

// The lists in `knots` are the u multiplicities, v multiplicities, u knots and v knots, in that
// order. The substr drops the outer parentheses, since the entity takes them as four separate
// parameters: "((3,3),(3,3),(0.,1.),(0.,1.))" goes in as "(3,3),(3,3),(0.,1.),(0.,1.)".
std::string bspline_surface(const std::string& degrees, const std::string& net, const std::string& knots) {
  // `knots` is written as one list of the four knot lists.
  return fmt::format("#1=B_SPLINE_SURFACE_WITH_KNOTS('',{},{},.UNSPECIFIED.,.F.,.F.,.F.,{},.UNSPECIFIED.);", degrees,
                     net, knots.substr(1, knots.size() - 2));
}

// The complex form spreads one surface over several partial records, so degrees and net, knots,
// and weights each sit in a different record and the reader has to gather them. Only the weights
// vary here; degrees (2,2) with multiplicities (3,3) fit the 3 × 3 net.
std::string rational(const std::string& weights) {
  return "#1=(B_SPLINE_SURFACE(2,2," + kNet3 +
         ",.UNSPECIFIED.,.F.,.F.,.F.)B_SPLINE_SURFACE_WITH_KNOTS((3,3),(3,3),(0.,1.),(0.,1.),.UNSPECIFIED.)"
         "BOUNDED_SURFACE()GEOMETRIC_REPRESENTATION_ITEM()RATIONAL_B_SPLINE_SURFACE(" +
         weights + ")REPRESENTATION_ITEM('')SURFACE());";
}

// A sweep #1 of the profile #30 (its own instances after it), along #40.
std::string extrusion(const std::string& profile, const std::string& vector) {
  // `vector` is only the length given to the VECTOR and may be negative or zero. Its direction #41
  // is not written here, so the caller must append it.
  return "#1=SURFACE_OF_LINEAR_EXTRUSION('',#30,#40);" + profile + "#40=VECTOR('',#41," + vector + ");";
}
// The axis is z through the origin for every profile, so an expected radius is simply the
// profile's distance from z.
std::string revolution(const std::string& profile) {
  return "#1=SURFACE_OF_REVOLUTION('',#30,#40);" + profile +
         "#40=AXIS1_PLACEMENT('',#41,#42);#41=CARTESIAN_POINT('',(0.,0.,0.));#42=DIRECTION('',(0.,0.,1.));";
}
// `vector` is the direction of the line and need not have unit length; the VECTOR's own length is
// fixed at 1. Like circle() this defines #30, so a body can hold one of the two, not both.
std::string line(const std::string& point, const std::string& vector) {
  return "#30=LINE('',#31,#32);#31=CARTESIAN_POINT('',(" + point + "));#32=VECTOR('',#33,1.);#33=DIRECTION('',(" +
         vector + "));";
}
// A circle of radius r about `centre` with axis `z` and reference `x`.
std::string circle(const std::string& centre, const std::string& z, const std::string& x, const std::string& r) {
  // Uses #34 to #37, clear of the ids #40 to #42 that the sweeps take.
  return "#30=CIRCLE('',#34," + r + ");#34=AXIS2_PLACEMENT_3D('',#35,#36,#37);#35=CARTESIAN_POINT('',(" + centre +
         "));#36=DIRECTION('',(" + z + "));#37=DIRECTION('',(" + x + "));";
}

// Table test in which each row is a body together with the text and the reversed flag that
// decode() should give for it.
TEST(StepSurfaceEntities, SurfacesDecodeOrFail) {
  struct Case {
    // The last two members have defaults, so a row names them only when the surface is reversed or
    // the file's angles are not in radians.
    std::string body, expected;
    bool reversed = false;
    double angle_unit = 1.0;
  };
  // How show() prints the frame of kPlacement.
  const std::string f = "@(1,2,3) x(1,0,0) z(0,0,1)";
  // Multiplicities 2, 1, 2 on 0, 0.5, 1 expand to 0, 0, 0.5, 1, 1. These five knots are what three
  // controls of degree 1 need (3 + 1 + 1), in u and in v alike.
  const std::string clamped = "((2,1,2),(2,1,2),(0.,0.5,1.),(0.,0.5,1.))";
  // A few rows pin down choices that are easy to lose. A declared degree of 0 is read as degree 1.
  // A bare number among the weight rows is passed over, so the error is about the count of
  // weights, not about the number. A line leaning towards the axis gives a cone with a negative
  // semi-angle instead of an error. A profile is refused when its sweep is no supported surface: a
  // line along the axis or skew to it, or a circle pushed obliquely.
  const std::vector<Case> cases = {
      {"#1=PLANE('',#10);" + kPlacement, "plane " + f},
      {"#1=CYLINDRICAL_SURFACE('',#10,2.5);" + kPlacement, "cylinder 2.5 " + f},
      {"#1=CONICAL_SURFACE('',#10,0.,0.5);" + kPlacement, "cone 0 0.5 " + f},
      {"#1=CONICAL_SURFACE('',#10,2.,30.);" + kPlacement, "cone 2 " + show(30 * kStepPi / 180) + " " + f, false,
       kStepPi / 180},
      {"#1=SPHERICAL_SURFACE('',#10,3.);" + kPlacement, "sphere 3 " + f},
      {"#1=TOROIDAL_SURFACE('',#10,3.,1.);" + kPlacement, "torus 3 1 " + f},
      // Radii and angles that make no surface.
      {"#1=CYLINDRICAL_SURFACE('',#10,0.);" + kPlacement,
       "#1: radius 0 of CYLINDRICAL_SURFACE is not a finite positive length"},
      {"#1=SPHERICAL_SURFACE('',#10,-1.);" + kPlacement,
       "#1: radius -1 of SPHERICAL_SURFACE is not a finite positive length"},
      {"#1=CONICAL_SURFACE('',#10,-1.,0.5);" + kPlacement,
       "#1: radius -1 of CONICAL_SURFACE is not a finite non-negative length"},
      {"#1=TOROIDAL_SURFACE('',#10,3.,0.);" + kPlacement,
       "#1: minor radius 0 of TOROIDAL_SURFACE is not a finite positive length"},
      {"#1=CONICAL_SURFACE('',#10,1.,0.);" + kPlacement, "#1: semi-angle 0 of CONICAL_SURFACE makes no cone"},
      {"#1=CYLINDRICAL_SURFACE('',#10,'r');" + kPlacement, "#1: parameter 2 of CYLINDRICAL_SURFACE is no number"},
      {"#1=DEGENERATE_TOROIDAL_SURFACE('',#10,3.,1.,.T.);" + kPlacement,
       "#1: the surface DEGENERATE_TOROIDAL_SURFACE is not read"},
      {"#1=OFFSET_SURFACE('',#2,1.,.F.);#2=PLANE('',#10);" + kPlacement,
       "#2: PLANE where AXIS2_PLACEMENT_3D was expected"},
      // B-spline surfaces, simple and complex.
      {bspline_surface("2,2", kNet3, "((3,3),(3,3),(0.,1.),(0.,1.))") + kGrid,
       "nurbs p(2,2) n(3,3) u(0,0,0,1,1,1) v(0,0,0,1,1,1) w(1,1,1,1,1,1,1,1,1)"},
      {bspline_surface("0,1", kNet3, clamped) + kGrid,
       "nurbs p(1,1) n(3,3) u(0,0,0.5,1,1) v(0,0,0.5,1,1) w(1,1,1,1,1,1,1,1,1)"},
      {rational("((1.,2.,1.),(1.,POSITIVE_RATIO_MEASURE(0.5),1.),(1.,1.,4.))") + kGrid,
       "nurbs p(2,2) n(3,3) u(0,0,0,1,1,1) v(0,0,0,1,1,1) w(1,2,1,1,0.5,1,1,1,4)"},
      {rational("((1.,2.,1.),(1.,'a',1.),(1.,1.,4.))") + kGrid, "#1: a weight is no number"},
      {rational("((1.,2.,1.),7.,(1.,1.,4.))") + kGrid, "#1: one positive weight per control point"},
      {bspline_surface("1,1", "((#20,#21,#22),(#23,#24,#25),(#26,#27))", clamped) + kGrid, "#1: 5 knots, need 4"},
      {bspline_surface("1,1", "((#20,#21,#22,#23),(#24,#25,#26,#27),(#20,#21,#22))", clamped) + kGrid,
       "#1: 11 controls, need 9"},
      {bspline_surface("1,1", "((#20,#21,#22),#23,(#26,#27,#28))", clamped) + kGrid,
       "#1: a row of the control net is no list"},
      {bspline_surface("1,1", "((#20,#21,#22),(#23,4.,#25),(#26,#27,#28))", clamped) + kGrid,
       "#1: a control point is no reference"},
      {bspline_surface("1,1", "((#20,#21,#22),(#23,#10,#25),(#26,#27,#28))", clamped) + kGrid + kPlacement,
       "#10: AXIS2_PLACEMENT_3D where CARTESIAN_POINT was expected"},
      {bspline_surface("30,1", kNet3, clamped) + kGrid, "#1: degree 30 is not in 1..=25"},
      {bspline_surface("1,4", kNet3, clamped) + kGrid, "#1: 3 controls need degree < 3"},
      // A multiplicity no memory could hold is counted, not expanded.
      {bspline_surface("1,1", kNet3, "((2,1,2),(2,4000000000,2),(0.,0.5,1.),(0.,0.5,1.))") + kGrid,
       "#1: 4000000004 knots, need 5"},
      {"#1=(B_SPLINE_SURFACE(1,1," + kNet3 + ",.UNSPECIFIED.,.F.,.F.,.F.)SURFACE());" + kGrid,
       "#1: B_SPLINE_SURFACE SURFACE where B_SPLINE_SURFACE_WITH_KNOTS was expected"},
      // Sweeps.
      {extrusion(circle("0.,0.,0.", "0.,0.,1.", "1.,0.,0.", "2."), "3.") + "#41=DIRECTION('',(0.,0.,1.));",
       "cylinder 2 @(0,0,0) x(1,0,0) z(0,0,1)"},
      {extrusion(circle("0.,0.,0.", "0.,0.,1.", "1.,0.,0.", "2."), "-3.") + "#41=DIRECTION('',(0.,0.,1.));",
       "cylinder 2 @(0,0,0) x(1,0,0) z(0,0,-1)", true},
      {extrusion(circle("0.,0.,0.", "0.,0.,1.", "1.,0.,0.", "2."), "3.") + "#41=DIRECTION('',(0.,1.,1.));",
       "#1: SURFACE_OF_LINEAR_EXTRUSION of this profile is not read"},
      {extrusion(circle("0.,0.,0.", "0.,0.,1.", "1.,0.,0.", "2."), "0.") + "#41=DIRECTION('',(0.,0.,1.));",
       "#1: SURFACE_OF_LINEAR_EXTRUSION of this profile is not read"},
      {extrusion("#30=ELLIPSE('',#34,2.,1.);#34=AXIS2_PLACEMENT_3D('',#35,$,$);#35=CARTESIAN_POINT('',(0.,0.,0.));",
                 "3.") +
           "#41=DIRECTION('',(0.,0.,1.));",
       "#1: SURFACE_OF_LINEAR_EXTRUSION of this profile is not read"},
      {extrusion(line("1.,0.,0.", "1.,0.,0."), "2.") + "#41=DIRECTION('',(0.,1.,0.));",
       "plane @(1,0,0) x(1,0,0) z(0,0,1)"},
      {extrusion(line("1.,0.,0.", "1.,0.,0."), "2.") + "#41=DIRECTION('',(2.,0.,0.));",
       "#1: SURFACE_OF_LINEAR_EXTRUSION of this profile is not read"},
      {revolution(line("2.,0.,0.", "0.,0.,1.")), "cylinder 2 @(0,0,0) x(1,0,0) z(0,0,1)"},
      // The file's normal (a × r) × C′ points down here, the plane's up.
      {revolution(line("2.,0.,0.", "1.,0.,0.")), "plane @(0,0,0) x(1,0,0) z(0,0,1)", true},
      {revolution(line("2.,0.,0.", "1.,0.,1.")), "cone 2 " + show(kStepPi / 4) + " @(0,0,0) x(1,0,0) z(0,0,1)"},
      {revolution(line("2.,0.,0.", "-1.,0.,1.")), "cone 2 " + show(-kStepPi / 4) + " @(0,0,0) x(1,0,0) z(0,0,1)"},
      {revolution(line("2.,0.,0.", "0.,1.,1.")), "#1: SURFACE_OF_REVOLUTION of this profile is not read"},
      {revolution(line("0.,0.,4.", "0.,0.,1.")), "#1: SURFACE_OF_REVOLUTION of this profile is not read"},
      // This circle runs clockwise seen along +y: the file's normal points into the tube.
      {revolution(circle("3.,0.,0.", "0.,1.,0.", "1.,0.,0.", "1.")), "torus 3 1 @(0,0,0) x(1,0,0) z(0,0,1)", true},
      {revolution(circle("3.,0.,0.", "0.,-1.,0.", "1.,0.,0.", "1.")), "torus 3 1 @(0,0,0) x(1,0,0) z(0,0,1)"},
      {revolution(circle("0.,0.,0.", "0.,1.,0.", "1.,0.,0.", "1.")), "sphere 1 @(0,0,0) x(1,0,0) z(0,0,1)"},
      {revolution(circle("3.,0.,0.", "0.,0.,1.", "1.,0.,0.", "1.")),
       "#1: SURFACE_OF_REVOLUTION of this profile is not read"},
      {"#1=SURFACE_OF_REVOLUTION('',#30,#41);" + line("2.,0.,0.", "0.,0.,1.") + "#41=CARTESIAN_POINT('',(0.,0.,0.));",
       "#41: CARTESIAN_POINT where AXIS1_PLACEMENT was expected"},
  };
  // The checks don't stop the loop, so one run reports every row that differs, each with its body
  // as the label.
  for (const Case& c : cases) {
    const Decoded got = decode(c.body, c.angle_unit);
    EXPECT_EQ(got.text, c.expected) << c.body;
    EXPECT_EQ(got.reversed, c.reversed) << c.body;
  }
}

// The two surfaces share placement #10. Reading #1 again after #2 must return the old index 0, and
// the size of 2 shows that the third read appended nothing.
TEST(StepSurfaceEntities, ASurfaceIsDecodedOnce) {
  const Part21File file = file_of("#1=CYLINDRICAL_SURFACE('',#10,2.);#2=PLANE('',#10);" + kPlacement);
  StepDecoder decoder(file);
  EXPECT_EQ(step::read_surface(decoder, 1).value(), 0u);
  EXPECT_EQ(step::read_surface(decoder, 2).value(), 1u);
  EXPECT_EQ(step::read_surface(decoder, 1).value(), 0u);
  EXPECT_EQ(decoder.brep.surfaces.size(), 2u);
}

// Checks the flattening alone, without the count check that follows it in a full read. An integer
// counts as a number, a typed value is opened, and the bare 3. is skipped because it is no row. A
// string inside a row makes the whole result empty.
TEST(StepSurfaceEntities, WeightRowsFlattenRowByRow) {
  const Part21File file = file_of("#1=X(((1.,2),3.,(POSITIVE_RATIO_MEASURE(0.5))));#2=X(((1.,'w')));");
  EXPECT_EQ(step::read_weight_rows(file.instance(1)->front().params[0].items()), (std::vector<double>{1, 2, 0.5}));
  EXPECT_FALSE(step::read_weight_rows(file.instance(2)->front().params[0].items()));
}

// A rational cubic profile in the xz plane, weights off 1, on an uneven knot vector.
StepCurve cubic_profile() {
  // The parts are knots, controls, weights and degree: nine knots for five controls of degree 3 (5
  // + 3 + 1). Every control has x of at least 0.5 and every weight is positive, so the curve stays
  // clear of the z axis it is revolved about.
  return StepCurve{StepCurve::BSpline{NurbsCurve{{0, 0, 0, 0, 0.3, 1, 1, 1, 1},
                                                 {{1, 0, 0}, {2, 0, 1}, {0.5, 0, 2}, {3, 0, 3}, {1.5, 0, 4}},
                                                 {1, 0.6, 1.7, 1, 0.8},
                                                 3}}};
}

// The revolved B-spline keeps, at every (u, v), the profile point's height and distance
// from the axis; the extruded one is the profile point moved by v times the vector.
TEST(StepSurfaceEntities, SweptBsplinesAreExact) {
  const StepCurve profile = cubic_profile();
  const auto& curve = std::get<StepCurve::BSpline>(profile.value).curve;
  // The axis has length 2 on purpose of the check: the radii and heights compared below must not
  // depend on its length.
  const auto turned = step::revolution_surface(profile, {0, 0, 0}, {0, 0, 2});
  ASSERT_TRUE(turned);
  const NurbsSurface& s = *std::get<StepSurface::Nurbs>(turned->surface.value).surface;
  // Nine controls go round the turn and five follow the profile. Twelve u knots for nine controls
  // mean degree 2 (12 - 9 - 1), the degree of rational circular arcs.
  EXPECT_EQ(s.counts, (std::array<std::size_t, 2>{9, 5}));
  EXPECT_EQ(s.knots_u.size(), 12u);
  const Vec3 v_vector{0.5, -1, 2};
  const auto pushed = step::extrusion_surface(profile, v_vector);
  ASSERT_TRUE(pushed);
  // Takes 17 × 17 samples, both ends included, so the seam at u = 0 and u = 2π is tested as well.
  for (int a = 0; a <= 16; ++a)
    for (int b = 0; b <= 16; ++b) {
      // On the revolved surface u is the angle in radians over a full turn and v is the profile's
      // own parameter.
      const double u = 2 * kStepPi * a / 16, v = b / 16.0;
      const Vec3 c = curve.eval(v), p = s.point_at(u, v);
      // Compares the distance from the axis and, next, the height. The angle at which a point lies
      // for a given u is not checked.
      EXPECT_NEAR(std::hypot(p[0], p[1]), std::hypot(c[0], c[1]), 1e-12) << u << " " << v;
      EXPECT_NEAR(p[2], c[2], 1e-12);
      // The extruded surface has its parameters the other way round: the profile's parameter comes
      // first and the sweep second, from 0 to 1. That is why v is passed as the first argument
      // here.
      const Vec3 q = pushed->surface.point_at(v, a / 16.0), want = vec3::add(curve.eval(v), vec3::scale(v_vector, a / 16.0));
      EXPECT_NEAR(vec3::norm(vec3::sub(q, want)), 0.0, 1e-12);
    }
  // The built nets follow the file's parametrisation, so their normals agree with it
  // whichever way the axis or the vector points.
  EXPECT_FALSE(turned->reversed);
  EXPECT_FALSE(step::revolution_surface(profile, {0, 0, 0}, {0, 0, -1})->reversed);
  EXPECT_FALSE(pushed->reversed);
}

TEST(StepSurfaceEntities, ProbeParamsAreTheSevenInnerEighths) {
  // With a range of 2 to 10 an eighth is 1, so the probes are 2 + 1 to 2 + 7 and the two ends are
  // left out. These values are exact in binary, which allows comparing with ==.
  EXPECT_EQ(step::probe_params(2, 10), (std::array<double, 7>{3, 4, 5, 6, 7, 8, 9}));
}

// A surface of degrees (pu, 3) on a 6 × 4 net over [0, 2] × [0, 1]; `kink` puts a
// full-multiplicity u knot at 0.7, where the surface folds.
NurbsSurface degree_surface(std::size_t pu, bool kink) {
  // Without the kink this is a single Bézier span in u with pu + 1 controls: 4 for degree 3 and 8
  // for degree 7.
  std::vector<double> ku(pu + 1, 0.0);
  std::size_t nu = pu + 1;
  if (kink) {
    // A knot repeated pu times joins two Bézier spans with nothing but continuity of position.
    // They share one control, hence pu more controls and not pu + 1: for degree 7 there are 15
    // controls and 8 + 7 + 8 = 23 knots, and 15 + 7 + 1 = 23.
    ku.insert(ku.end(), pu, 0.7);
    nu += pu;
  }
  ku.insert(ku.end(), pu + 1, 2.0);
  std::vector<Vec3> net;
  // u is the outer loop, so control (i, j) lands at i * 4 + j, the row-by-row order that the
  // counts {nu, 4} describe.
  for (std::size_t i = 0; i < nu; ++i)
    for (std::size_t j = 0; j < 4; ++j) {
      // Control pu is the one shared by both spans, and the surface passes through that row at u =
      // 0.7. Lifting it by 4 makes the fold.
      const double x = static_cast<double>(i), y = static_cast<double>(j);
      net.push_back({x, y, (kink && i == pu ? 4.0 : 0.0) + std::sin(x) * std::cos(0.7 * y)});
    }
  std::vector<double> weights(net.size(), 1.0);
  return std::move(NurbsSurface::create({pu, 3}, {ku, {0, 0, 0, 0, 1, 1, 1, 1}}, {nu, 4}, std::move(net),
                                        std::move(weights)))
      .value();
}

// The largest distance at equal parameters over 98 × 32 samples, for surfaces on [0, 2] × [0, 1].
// It compares the parametrisations too: the same shape run through at another speed would show a
// gap. Between the samples the gap may be larger.
double largest_gap(const NurbsSurface& a, const NurbsSurface& b) {
  double worst = 0;
  for (int i = 0; i <= 97; ++i)
    for (int j = 0; j <= 31; ++j) {
      // 97 and 31 are prime, so the samples between the ends miss halves, quarters and the other
      // simple fractions where a fit is likely to have its own samples or knots.
      const double u = 2.0 * i / 97, v = j / 31.0;
      worst = std::max(worst, vec3::norm(vec3::sub(a.point_at(u, v), b.point_at(u, v))));
    }
  return worst;
}

TEST(StepSurfaceEntities, DegreeLimitRefitsOrKeeps) {
  // Degree 3 is kept as it is.
  const NurbsSurface cubic = degree_surface(3, false);
  const NurbsSurface kept = NurbsSurface::limit_degree(cubic);
  // Compared exactly, not within a tolerance: a surface within the limit must come back without
  // any refit.
  EXPECT_EQ(kept.control_points, cubic.control_points);
  // A smooth (7, 3) surface is refitted in u only, within 1e-4 of its net's diagonal
  // on a grid of its own; v keeps its knots and degree.
  const NurbsSurface smooth = degree_surface(7, false);
  const NurbsSurface refit = NurbsSurface::limit_degree(smooth);
  // Only the direction above the limit changes, from 7 to 5.
  EXPECT_EQ(refit.degrees, (std::array<std::size_t, 2>{5, 3}));
  EXPECT_EQ(refit.knots_v, smooth.knots_v);
  // Bounds the net's box: x runs from 0 to 7, y from 0 to 3, and the heights lie between -1 and 1.
  // The diagonal is about 7.87, so the gap allowed is about 7.9e-4.
  const double diagonal = std::hypot(7.0, 3.0, 2.0);
  EXPECT_LE(largest_gap(refit, smooth), diagonal * 1e-4);
  // A fold at an off-grid knot is out of reach of uniform degree-5 knots: kept at 7.
  const NurbsSurface folded = degree_surface(7, true);
  const NurbsSurface unchanged = NurbsSurface::limit_degree(folded);
  // When no fit is close enough the input comes back whole, still of degree 7, so callers can't
  // take degree 5 as guaranteed.
  EXPECT_EQ(unchanged.degrees, folded.degrees);
  EXPECT_EQ(unchanged.control_points, folded.control_points);
}

TEST(StepSurfaceEntities, DegreeLimitStopsAtTwoSpansWhenExact) {
  // A (7, 2) surface that is a polynomial of degree 5 in u: two spans already fit it
  // to rounding, so the refit has 2 + 5 controls in u.
  std::vector<Vec3> net;
  const std::size_t nu = 8;
  // Only sizes the net; the loop below fills in every control.
  for (std::size_t i = 0; i < nu; ++i)
    for (std::size_t j = 0; j < 3; ++j) net.push_back({0, 0, 0});
  // Sample the degree-5 polynomial through its degree-7 Bézier form: fit it by
  // elevating the control values of t^5 (Bernstein coefficients C(i,5)/C(7,5)).
  for (std::size_t i = 0; i < nu; ++i) {
    // Here tgamma(n + 1) stands for n!, and 21 is C(7,5). The values are 0 up to i = 4, then 1/21,
    // 6/21 and 1. The test for i < 5 is needed because tgamma(i - 4.0) would be taken at zero or a
    // negative integer, where it has no value.
    const double c5 = i < 5 ? 0.0 : std::tgamma(i + 1.0) / (std::tgamma(6.0) * std::tgamma(i - 4.0)) / 21.0;
    // Evenly spaced controls reproduce a linear function, so x equals u, while z is u^5.
    for (std::size_t j = 0; j < 3; ++j) net[i * 3 + j] = {static_cast<double>(i) / 7.0, static_cast<double>(j), c5};
  }
  std::vector<double> ku(8, 0.0);
  ku.insert(ku.end(), 8, 1.0);
  const NurbsSurface poly =
      std::move(NurbsSurface::create({7, 2}, {ku, {0, 0, 0, 1, 1, 1}}, {nu, 3}, net, std::vector<double>(24, 1.0)))
          .value();
  // Makes sure that the input really is the quintic before the refit is judged: z at u = 0.5 has
  // to be 0.03125.
  EXPECT_NEAR(poly.point_at(0.5, 0.3)[2], std::pow(0.5, 5), 1e-14);
  const NurbsSurface refit = NurbsSurface::limit_degree(poly);
  // Two spans of degree 5 with simple inner knots have 2 + 5 = 7 controls. More would mean that
  // the search went on after the fit was already exact.
  EXPECT_EQ(refit.counts, (std::array<std::size_t, 2>{7, 3}));
  EXPECT_LE(largest_gap(refit, poly), 1e-12);
}

// A (7, 1) surface closed in u (its first and last rows of controls the same): a
// least-squares refit leaves its two ends apart by about the fit's error, far more than
// the 1e-9 of the net's size at which the tessellation takes a surface as periodic;
// the refit keeps them together.
TEST(StepSurfaceEntities, DegreeLimitKeepsAClosedDirectionClosed) {
  std::vector<Vec3> net;
  for (int i = 0; i < 8; ++i) {
    // i % 7 turns the last row into row 0 again, so the two are equal bit for bit, which sin and
    // cos of 2π would not give. Row 3 has radius 1.3 instead of 1, which breaks the symmetry.
    const double angle = 2 * std::numbers::pi * (i % 7) / 7.0, r = 1.0 + 0.3 * (i % 7 == 3);
    for (int j = 0; j < 2; ++j) net.push_back({r * std::cos(angle), r * std::sin(angle), 2.0 * j + 0.2 * (i % 7)});
  }
  std::vector<double> ku(8, 0.0);
  ku.insert(ku.end(), 8, 1.0);
  const NurbsSurface closed =
      std::move(NurbsSurface::create({7, 1}, {ku, {0, 0, 1, 1}}, {8, 2}, net, std::vector<double>(16, 1.0))).value();
  const NurbsSurface refit = NurbsSurface::limit_degree(closed);
  ASSERT_EQ(refit.degrees, (std::array<std::size_t, 2>{5, 1}));
  double size = 0.0;
  // The farthest control from the first one serves as the net's size, the scale of the 1e-9
  // tolerance.
  for (const Vec3& p : closed.control_points) size = std::max(size, vec3::norm(vec3::sub(p, closed.control_points[0])));
  for (int k = 0; k <= 8; ++k) {
    const double v = k / 8.0;
    // Compares the two ends at the same v all along the seam, not just at its corners.
    EXPECT_LE(vec3::norm(vec3::sub(refit.point_at(0, v), refit.point_at(1, v))), 1e-9 * size) << "v " << v;
  }
  double gap = 0.0;
  for (int i = 0; i <= 200; ++i)
    for (int j = 0; j <= 4; ++j)
      gap = std::max(gap, vec3::norm(vec3::sub(refit.point_at(i / 200.0, j / 4.0), closed.point_at(i / 200.0, j / 4.0))));
  // The refit must differ from the input somewhere. An exact fit would be closed by itself and
  // would prove nothing about keeping the ends together.
  EXPECT_GT(gap, 0.0);
  // The box of the net is at most 2.6 wide in x and y (radius 1.3) and 3.2 high (2 + 0.2 * 6), so
  // the bound is about 4.9e-4.
  EXPECT_LE(gap, 1e-4 * std::hypot(2.6, 2.6, 3.2));
}

// Files short of one instance of the table's bodies (dangling references), or cut
// after any instance, end in a surface or an error, never a crash.
TEST(StepSurfaceEntities, MissingInstancesFailCleanly) {
  const std::vector<std::string> bodies = {
      rational("((1.,2.,1.),(1.,POSITIVE_RATIO_MEASURE(0.5),1.),(1.,1.,4.))") + kGrid,
      revolution(circle("3.,0.,0.", "0.,1.,0.", "1.,0.,0.", "1.")),
      extrusion(line("1.,0.,0.", "1.,0.,0."), "2.") + "#41=DIRECTION('',(0.,1.,0.));",
      "#1=CONICAL_SURFACE('',#10,2.,30.);" + kPlacement,
  };
  for (const std::string& body : bodies) {
    std::vector<std::string> instances;
    // Cuts after each semicolon and keeps it with its instance. This relies on no string in the
    // bodies containing a semicolon.
    for (std::size_t start = 0, end; (end = body.find(';', start)) != std::string::npos; start = end + 1)
      instances.push_back(body.substr(start, end + 1 - start));
    // Each k gives two files: one lacks instance k alone, the other holds only the instances
    // before k. With k = 0 the second is an empty DATA section, where even #1 is absent.
    for (std::size_t k = 0; k < instances.size(); ++k)
      for (const bool cut : {false, true}) {
        std::string text;
        for (std::size_t i = 0; i < instances.size(); ++i)
          if (cut ? i < k : i != k) text += instances[i];
        auto file = part21::parse("DATA;\n" + text + "\nENDSEC;");
        // Dangling references must pass the parser; finding them is left to the surface reader,
        // which is what this test is about.
        ASSERT_TRUE(file.ok()) << text;
        StepDecoder decoder(*file);
        auto index = step::read_surface(decoder, 1);
        // Either outcome is accepted, but an error must say something.
        if (!index) {
          EXPECT_FALSE(index.error().message.empty()) << text;
        }
      }
  }
}

}  // namespace
