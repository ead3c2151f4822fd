// The user's moves of solids: validation texts, the affine maps (rotations against
// SciPy), the carrier rules of stretches (an unequal stretch maps every curved carrier
// onto the image of its surface) and the outward orientation after mirrors.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <random>

#include "geometry-kernel/geom/faceted.hpp"
#include "geometry-kernel/geom/nurbs.hpp"
#include "geometry-kernel/geom/surface.hpp"
#include "geometry-kernel/geom/tube.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"
#include "geometry-kernel/tests/python_reference.hpp"
#include "geometry-kernel/transform_op.hpp"

using namespace tessark;
using namespace tessark::vec3;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

double uniform(std::mt19937_64& rng, double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }

Vec3 random_vec(std::mt19937_64& rng) { return {uniform(rng, -2, 2), uniform(rng, -2, 2), uniform(rng, -2, 2)}; }

// The placement a move gives a solid built in place: the move's affine map.
Transform map_of(const TransformOp& op) {
  auto moved = FacetedSolid::transform(FacetedSolid{}, op);
  EXPECT_TRUE(moved.ok());
  return moved.ok() ? moved.value().placement : Transform{};
}

std::string error_of(const TransformOp& op) {
  auto moved = FacetedSolid::transform(tessark::testing::box_solid({0, 0, 0}, {1, 1, 1}), op);
  return moved.ok() ? "" : moved.error().message;
}

// A unit box with curved carriers appended: cylinder 6, sphere 7, torus 8, tube 9,
// extrusion 10, revolution 11, cone 12.
FacetedSolid box_with_curves() {
  FacetedSolid s = tessark::testing::box_solid({0, 0, 0}, {1, 1, 1});
  auto profile =
      std::make_shared<const NurbsCurve2>(NurbsCurve2::create({0, 0, 1, 1}, {{1, 0}, {2, 1}}, {1, 1}, 1));
  s.carriers.push_back(Carrier::cylinder({0, 0, 0}, {0, 0, 1}, 0.5));
  s.carriers.push_back({Carrier::Sphere{{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, 0.5}});
  s.carriers.push_back({Carrier::Torus{{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, 2, 0.5}});
  s.carriers.push_back({Carrier::Tube{0.25, std::make_shared<const TubePath>(std::vector<Vec3>{{0, 0, 0}, {1, 0, 0}})}});
  s.carriers.push_back({Carrier::Extrusion{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, profile}});
  s.carriers.push_back({Carrier::Revolution{{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, profile}});
  s.carriers.push_back({Carrier::Cone{{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, 0.5}});
  return s;
}

FacetedSolid moved(const FacetedSolid& s, const TransformOp& op) {
  auto out = FacetedSolid::transform(s, op);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message);
  return out.ok() ? std::move(out).value() : FacetedSolid{};
}

// Facets face out (positive volume), every plane normal points the way of its facets
// and away from the centre, and every outline runs as its facets do.
void expect_outward(const FacetedSolid& s, const Vec3& centre) {
  EXPECT_GT(tessark::testing::volume(s), 0);
  for (std::size_t i = 0; i < s.triangles.size(); ++i) {
    const auto& t = s.triangles[i].v;
    const Vec3 n = cross(sub(t[1], t[0]), sub(t[2], t[0]));
    const auto& plane = std::get<Carrier::Plane>(s.carriers[s.triangle_faces[i]].value);
    EXPECT_GT(dot(n, plane.normal), 0) << "triangle " << i;
    EXPECT_GT(dot(sub(t[0], centre), plane.normal), 0) << "triangle " << i;
  }
  for (const FaceLoops& loops : s.face_loops) {
    const auto& t = s.triangles[loops.first].v;
    EXPECT_GT(dot(newell_normal(loops.outer), cross(sub(t[1], t[0]), sub(t[2], t[0]))), 0) << "face " << loops.face;
  }
}

}  // namespace

TEST(Transform, RotationsMatchScipy) {
  std::mt19937_64 rng(31);
  std::vector<TransformOp::Rotate> turns;
  nlohmann::json rotvecs = nlohmann::json::array();
  for (int k = 0; k < 200; ++k) {
    const Vec3 axis = k == 0 ? Vec3{0, 0, 1} : random_vec(rng);
    const double angle = k == 1 ? 0 : uniform(rng, -std::numbers::pi, std::numbers::pi);
    turns.push_back({angle, axis, random_vec(rng)});
    const Vec3 unit = direction(axis);
    rotvecs.push_back({angle * unit[0], angle * unit[1], angle * unit[2]});
  }
  const nlohmann::json matrices = tessark::testing::python_reference("scipy_rotations.py", rotvecs);
  ASSERT_EQ(matrices.size(), turns.size());
  for (std::size_t k = 0; k < turns.size(); ++k) {
    const Transform map = map_of({turns[k]});
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(map.linear[i], matrices[k][i].get<double>(), 1e-15) << k;
    // The centre stays; apply_point agrees with the map.
    const Vec3 p = random_vec(rng);
    EXPECT_LE(norm(sub(map.apply_point(turns[k].centre), turns[k].centre)), 1e-14);
    EXPECT_LE(norm(sub(map.apply_point(p), TransformOp{turns[k]}.apply_point(p))), 1e-14);
  }
}

TEST(Transform, MapsOfEveryKindAgreeWithApplyPoint) {
  std::mt19937_64 rng(32);
  for (int k = 0; k < 50; ++k) {
    const TransformOp ops[] = {{TransformOp::Translate{random_vec(rng)}},
                               {TransformOp::Mirror{random_vec(rng), random_vec(rng)}},
                               {TransformOp::Stretch{{uniform(rng, 0.5, 2), uniform(rng, -2, -0.5), 3}, random_vec(rng)}}};
    for (const TransformOp& op : ops) {
      const Transform map = map_of(op);
      const Vec3 p = random_vec(rng);
      EXPECT_LE(norm(sub(map.apply_point(p), op.apply_point(p))), 1e-14) << op.value.index();
    }
  }
}

TEST(Transform, TinyAndHugeAxesKeepTheirDirection) {
  // Scaling an axis or a normal by a power of two changes nothing, even where its
  // squared length would underflow or overflow.
  for (const double f : {std::ldexp(1.0, -700), std::ldexp(1.0, 700), 1.0}) {
    const Vec3 axis = scale(Vec3{1, -2, 0.5}, f);
    const TransformOp turn{TransformOp::Rotate{0.8, axis, {1, 2, 3}}};
    const TransformOp mirror{TransformOp::Mirror{axis, {1, 2, 3}}};
    EXPECT_EQ(map_of(turn), map_of({TransformOp::Rotate{0.8, {1, -2, 0.5}, {1, 2, 3}}})) << f;
    EXPECT_EQ(map_of(mirror), map_of({TransformOp::Mirror{{1, -2, 0.5}, {1, 2, 3}}})) << f;
    const Vec3 p{0.5, 0.25, -1};
    EXPECT_EQ(turn.apply_point(p), (TransformOp{TransformOp::Rotate{0.8, {1, -2, 0.5}, {1, 2, 3}}}.apply_point(p)));
    EXPECT_EQ(mirror.apply_point(p), (TransformOp{TransformOp::Mirror{{1, -2, 0.5}, {1, 2, 3}}}.apply_point(p)));
  }
  const TransformOp tiny{TransformOp::Rotate{std::numbers::pi / 2, {1e-200, 0, 0}, {0, 0, 0}}};
  const Vec3 turned = tiny.apply_point({0, 1, 0});
  EXPECT_NEAR(turned[1], 0, 1e-15);
  EXPECT_NEAR(turned[2], 1, 1e-15);
}

TEST(Transform, BadValuesGiveTheirTexts) {
  const struct {
    TransformOp op;
    std::string message;
  } cases[] = {
      {{TransformOp::Rotate{1, {0, 0, 0}, {0, 0, 0}}}, "a rotation axis must be a nonzero vector"},
      {{TransformOp::Rotate{1, {kInfinity, 0, 0}, {0, 0, 0}}}, "a rotation axis must be a nonzero vector"},
      {{TransformOp::Rotate{1, {kNaN, 1, 0}, {0, 0, 0}}}, "a rotation axis must be a nonzero vector"},
      {{TransformOp::Mirror{{0, 0, 0}, {0, 0, 0}}}, "a mirror normal must be a nonzero vector"},
      {{TransformOp::Mirror{{0, -kInfinity, 1}, {0, 0, 0}}}, "a mirror normal must be a nonzero vector"},
      {{TransformOp::Stretch{{1, 0, 1}, {0, 0, 0}}}, "stretch factors [1.0, 0.0, 1.0] must be finite and nonzero"},
      {{TransformOp::Stretch{{kNaN, -2.5, 1e-7}, {0, 0, 0}}},
       "stretch factors [NaN, -2.5, 1e-7] must be finite and nonzero"},
      {{TransformOp::Stretch{{1, kInfinity, -0.0}, {0, 0, 0}}},
       "stretch factors [1.0, inf, -0.0] must be finite and nonzero"},
      {{TransformOp::Translate{{0, kNaN, 0}}}, "transform values must be finite"},
      {{TransformOp::Rotate{kInfinity, {0, 0, 1}, {0, 0, 0}}}, "transform values must be finite"},
      {{TransformOp::Rotate{1, {0, 0, 1}, {kNaN, 0, 0}}}, "transform values must be finite"},
      {{TransformOp::Mirror{{0, 0, 1}, {0, 0, -kInfinity}}}, "transform values must be finite"},
      {{TransformOp::Stretch{{1, 2, 3}, {kInfinity, 0, 0}}}, "transform values must be finite"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.op), c.message);
}

TEST(Transform, FullTurnsKeepCoordinates) {
  const FacetedSolid box = tessark::testing::box_solid({-1, 0.5, 2}, {3, 1.5, 4});
  for (const double angle : {0.0, 2 * std::numbers::pi, -2 * std::numbers::pi})
    for (const Vec3& axis : {Vec3{0, 0, 1}, Vec3{1, 2, 3}}) {
      const FacetedSolid turned = moved(box, {TransformOp::Rotate{angle, axis, {0.3, 0.2, 0.1}}});
      for (std::size_t i = 0; i < box.triangles.size(); ++i)
        for (int c = 0; c < 3; ++c) EXPECT_LE(norm(sub(turned.triangles[i].v[c], box.triangles[i].v[c])), 4e-15);
    }
}

// A turn or mirror that maps the axes onto the axes comes out exact, so that a unit box
// turned about its centre lies on {0, 1} again and meets a box set against it; a turn
// that moves the box by more than 1e-9 of its size stays as computed.
TEST(Transform, TurnsOntoTheAxesAreExact) {
  const double pi = std::numbers::pi;
  const Vec3 centre{0.5, 0.5, 0.5};
  const struct {
    TransformOp op;
    bool exact;
  } cases[] = {
      {{TransformOp::Rotate{pi, {1, 1, 0}, centre}}, true},
      {{TransformOp::Rotate{2 * pi / 3, {1, 1, 1}, centre}}, true},
      {{TransformOp::Rotate{-2 * pi / 3, {1, 1, 1}, centre}}, true},
      {{TransformOp::Rotate{pi / 2, {0, 0, 1}, centre}}, true},
      {{TransformOp::Rotate{2 * pi, {1, 2, 3}, centre}}, true},
      {{TransformOp::Rotate{1e-12, {1, 2, 3}, centre}}, true},
      {{TransformOp::Rotate{-1e-13, {1, 2, 3}, centre}}, true},
      {{TransformOp::Mirror{{1, 1, 0}, centre}}, true},
      {{TransformOp::Rotate{1e-6, {1, 2, 3}, centre}}, false},
      {{TransformOp::Rotate{1e-12, {1, 2, 3}, {1e4, 0, 0}}}, false},  // moves the box by 1e-8
      {{TransformOp::Rotate{pi / 4, {0, 0, 1}, centre}}, false},
  };
  const FacetedSolid box = tessark::testing::box_solid({0, 0, 0}, {1, 1, 1});
  for (const auto& c : cases) {
    const FacetedSolid turned = moved(box, c.op);
    bool on_corners = true;
    for (const Tri& t : turned.triangles)
      for (const Vec3& p : t.v)
        for (double x : p) on_corners = on_corners && (x == 0.0 || x == 1.0);
    EXPECT_EQ(on_corners, c.exact) << c.op.value.index() << " " << turned.triangles[0].v[0][0];
    EXPECT_NEAR(tessark::testing::volume(turned), 1.0, 1e-14);
    // Either way the solid lies where the formulas put it, within the snap's reach (a
    // mirror turns its triangles' corners round).
    for (std::size_t i = 0; i < box.triangles.size(); ++i)
      for (const Vec3& p : turned.triangles[i].v) {
        double nearest = kInfinity;
        for (const Vec3& q : box.triangles[i].v) nearest = std::min(nearest, norm(sub(p, c.op.apply_point(q))));
        EXPECT_LE(nearest, 2e-9);
      }
  }
}

// The largest distance from the images under `map` of points of carrier `before`
// (a grid of its parameters, v within `v_range`) to carrier `after`'s surface.
double image_gap(const Carrier& before, const Carrier& after, const Transform& map, std::array<double, 2> u_range,
                 std::array<double, 2> v_range) {
  const Surface from = before.to_surface({}), to = after.to_surface({});
  double gap = 0;
  for (int i = 0; i <= 8; ++i)
    for (int j = 0; j <= 6; ++j) {
      const double u = u_range[0] + (u_range[1] - u_range[0]) * i / 8, v = v_range[0] + (v_range[1] - v_range[0]) * j / 6;
      const Vec3 q = map.apply_point(from.point_at(u, v));
      gap = std::max(gap, norm(sub(q, to.closest_point(q).point)));
    }
  return gap;
}

TEST(Transform, StretchCarrierRules) {
  const FacetedSolid s = box_with_curves();
  auto radius = [](const FacetedSolid& solid, std::size_t face) {
    return std::visit(
        [](const auto& c) -> double {
          if constexpr (requires { c.radius; }) return c.radius;
          else if constexpr (requires { c.minor_radius; }) return c.minor_radius;
          return -1;
        },
        solid.carriers[face].value);
  };
  constexpr double pi = std::numbers::pi;

  // A uniform stretch by 2 doubles the radii (the torus both), scales the revolution's
  // profile, and maps the extrusion whole; the cone's slope stays.
  const TransformOp twice{TransformOp::Stretch{{2, 2, 2}, {1, 1, 1}}};
  const FacetedSolid big = moved(s, twice);
  for (std::size_t f : {6, 7, 8, 9}) EXPECT_EQ(radius(big, f), 2 * radius(s, f)) << f;
  EXPECT_EQ(std::get<Carrier::Torus>(big.carriers[8].value).major_radius, 4);
  ASSERT_EQ(big.carriers[10].kind(), CarrierKind::Extrusion);
  EXPECT_LT(image_gap(s.carriers[10], big.carriers[10], map_of(twice), {0, 1}, {-1, 1}), 1e-12);
  const auto& rev = std::get<Carrier::Revolution>(big.carriers[11].value);
  EXPECT_EQ(rev.profile->control_points[1], (Point2{4, 2}));
  EXPECT_EQ(rev.axis, (Vec3{0, 0, 1}));
  EXPECT_EQ(std::get<Carrier::Cone>(big.carriers[12].value).slope, 0.5);
  EXPECT_NEAR(tessark::testing::volume(big), 8, 1e-14);

  // Unequal factors: every curved analytic carrier becomes its exact image, one whose
  // bends the mesher reads (an elliptic cylinder an extrusion, the surfaces of
  // revolution NURBS, a tube its mapped facets); planes stay planes.
  const TransformOp flatten{TransformOp::Stretch{{2, 0.5, 1.5}, {0.2, 0, 0}}};
  const FacetedSolid flat = moved(s, flatten);
  const Transform map = map_of(flatten);
  const struct {
    std::size_t face;
    CarrierKind kind;
    std::array<double, 2> u, v;
  } images[] = {{6, CarrierKind::Extrusion, {-pi, pi}, {-1, 1}}, {7, CarrierKind::Nurbs, {-pi, pi}, {-1.5, 1.5}},
                {8, CarrierKind::Nurbs, {-pi, pi}, {-pi, pi}},   {10, CarrierKind::Extrusion, {0, 1}, {-1, 1}},
                {11, CarrierKind::Nurbs, {-pi, pi}, {0, 1}},     {12, CarrierKind::Nurbs, {-pi, pi}, {0.05, 0.95}}};
  for (const auto& image : images) {
    ASSERT_EQ(flat.carriers[image.face].kind(), image.kind) << image.face;
    EXPECT_LT(image_gap(s.carriers[image.face], flat.carriers[image.face], map, image.u, image.v), 1e-9) << image.face;
  }
  EXPECT_EQ(flat.carriers[9].kind(), CarrierKind::Discrete);
  for (std::size_t f = 0; f < 6; ++f) EXPECT_EQ(flat.carriers[f].kind(), CarrierKind::Plane) << f;

  // (−1, −1, −1): radii scale by |−1|, the extrusion is mapped, and the solid is turned
  // back outward.
  const FacetedSolid inverted = moved(s, {TransformOp::Stretch{{-1, -1, -1}, {0.5, 0.5, 0.5}}});
  for (std::size_t f : {6, 7, 8, 9}) EXPECT_EQ(radius(inverted, f), radius(s, f)) << f;
  EXPECT_EQ(inverted.carriers[10].kind(), CarrierKind::Extrusion);
  expect_outward(inverted, {0.5, 0.5, 0.5});

  // (1, 1, −1) reverses and maps the curved carriers exactly; so does a product that
  // would underflow.
  const TransformOp mirror{TransformOp::Stretch{{1, 1, -1}, {0, 0, 0}}};
  const FacetedSolid flipped = moved(s, mirror);
  for (const auto& image : images)
    EXPECT_LT(image_gap(s.carriers[image.face], flipped.carriers[image.face], map_of(mirror), image.u, image.v), 1e-9)
        << image.face;
  expect_outward(flipped, {0.5, 0.5, -0.5});
  const FacetedSolid tiny = moved(tessark::testing::box_solid({0, 0, 0}, {1, 1, 1}),
                                  {TransformOp::Stretch{{1e-120, 1e-120, -1e-120}, {0, 0, 0}}});
  EXPECT_EQ(tiny.triangles[0].v[1], (Vec3{1e-120, 1e-120, 0}));  // the corners were swapped
}

namespace {

// A point of a circle or ellipse record, read literally as its formula says.
Vec3 conic_point(const EdgeCurve& c, double t) {
  if (const auto* k = std::get_if<EdgeCurve::Circle>(&c.curve))
    return add(k->centre, scale(add(scale(k->x_axis, std::cos(t)), scale(cross(k->normal, k->x_axis), std::sin(t))),
                                k->radius));
  const auto& e = std::get<EdgeCurve::Ellipse>(c.curve);
  return add(e.centre, add(scale(e.axis_a, e.radius_a * std::cos(t)), scale(e.axis_b, e.radius_b * std::sin(t))));
}

// How far p lies from the conic of a record with unit, perpendicular axes (the form a
// stretch leaves): out of its plane, and off its curve measured in its radii.
std::pair<double, double> conic_offsets(const EdgeCurve& c, const Vec3& p) {
  Vec3 centre, a, b;
  double ra, rb;
  if (const auto* k = std::get_if<EdgeCurve::Circle>(&c.curve)) {
    centre = k->centre, a = k->x_axis, b = cross(k->normal, k->x_axis), ra = rb = k->radius;
  } else {
    const auto& e = std::get<EdgeCurve::Ellipse>(c.curve);
    centre = e.centre, a = e.axis_a, b = e.axis_b, ra = e.radius_a, rb = e.radius_b;
  }
  EXPECT_NEAR(norm(a), 1, 1e-12);
  EXPECT_NEAR(norm(b), 1, 1e-12);
  EXPECT_NEAR(dot(a, b), 0, 1e-12);
  const Vec3 w = sub(p, centre);
  const double x = dot(w, a) / ra, y = dot(w, b) / rb;
  return {std::fabs(dot(w, cross(a, b))), std::fabs(std::hypot(x, y) - 1)};
}

}  // namespace

TEST(Transform, StretchedCirclesAndEllipsesAreTheStretchedCurves) {
  FacetedSolid s = tessark::testing::box_solid({0, 0, 0}, {1, 1, 1});
  const Vec3 tilted = direction(Vec3{1, 2, 2});
  s.edge_curves = {
      {EdgeCurve::Circle{{1, 2, 3}, {0, 0, 1}, {1, 0, 0}, 6}, {}},
      {EdgeCurve::Circle{{0, 0, 0}, tilted, direction(cross(tilted, Vec3{0, 0, 1})), 2.5}, {}},
      {EdgeCurve::Ellipse{{0, 1, 0}, {0, 0.6, 0.8}, {1, 0, 0}, 3, 1}, {}},
  };
  struct Case {
    Vec3 factors;
    bool stays_round;
  };
  // A file in millimetres taken to metres, a point reflection, an unequal stretch.
  for (const Case& c : {Case{{1e-3, 1e-3, 1e-3}, true}, Case{{-2, -2, -2}, true}, Case{{2, 1, 0.5}, false}}) {
    const TransformOp op{TransformOp::Stretch{c.factors, {0.5, -1, 2}}};
    const FacetedSolid out = moved(s, op);
    const double size = std::fabs(c.factors[0]);
    for (std::size_t i = 0; i < s.edge_curves.size(); ++i) {
      const EdgeCurve& curve = out.edge_curves[i];
      if (c.stays_round && i < 2) {
        ASSERT_EQ(curve.kind(), EdgeCurveKind::Circle) << i;
        EXPECT_NEAR(std::get<EdgeCurve::Circle>(curve.curve).radius,
                    size * std::get<EdgeCurve::Circle>(s.edge_curves[i].curve).radius, 1e-12 * size);
      }
      for (int k = 0; k < 24; ++k) {
        const Vec3 p = op.apply_point(conic_point(s.edge_curves[i], 0.2618 * k));
        const auto [off_plane, off_curve] = conic_offsets(curve, p);
        EXPECT_LT(off_plane, 1e-12 * size * 10) << i << " at " << k;
        EXPECT_LT(off_curve, 1e-12) << i << " at " << k;
      }
    }
  }
}

TEST(Transform, MirrorsKeepSolidsFacingOut) {
  std::mt19937_64 rng(33);
  const FacetedSolid box = tessark::testing::box_solid({0, 0, 0}, {1, 2, 3});
  for (int k = 0; k < 10; ++k) {
    const Vec3 normal = random_vec(rng), point = random_vec(rng);
    const TransformOp mirror{TransformOp::Mirror{normal, point}};
    const FacetedSolid out = moved(box, mirror);
    EXPECT_NEAR(tessark::testing::volume(out), 6, 1e-12);
    expect_outward(out, mirror.apply_point({0.5, 1, 1.5}));
    // A second mirror in the same plane brings every corner back.
    const FacetedSolid back = moved(out, mirror);
    for (std::size_t i = 0; i < box.triangles.size(); ++i)
      for (int c = 0; c < 3; ++c) EXPECT_LE(norm(sub(back.triangles[i].v[c], box.triangles[i].v[c])), 1e-13);
  }
}
