// Every solid builder over a table of parameters, checked by trimesh (trimesh_check.py):
// the surface is watertight and consistently wound, and trimesh's volume is ours.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>

#include "geometry-kernel/geom/polygon.hpp"
#include "geometry-kernel/geom/prim/cone.hpp"
#include "geometry-kernel/geom/prim/extrude.hpp"
#include "geometry-kernel/geom/prim/icosphere.hpp"
#include "geometry-kernel/geom/prim/pipe.hpp"
#include "geometry-kernel/geom/prim/revolve.hpp"
#include "geometry-kernel/tests/trimesh_check.hpp"

using namespace tessark;

namespace {

constexpr double kPi = std::numbers::pi;
using Spec = ProfileEdgeSpec;

using Case = tessark::testing::NamedSolid;

// Unwraps the result of prim::revolve. An error is recorded with its text by a non-fatal EXPECT
// and replaced by an empty solid, so the rest of the table is still built. maxh comes last here to
// allow a default, although prim::revolve takes it before the angles.
FacetedSolid revolved(const std::vector<Point2>& v, const std::vector<Spec>& e, const Vec3& o, const Vec3& a,
                      const Vec3& b, std::vector<double> angles, bool full, std::optional<double> maxh = {}) {
  auto out = prim::revolve(v, e, o, a, b, maxh, angles, full);
  EXPECT_TRUE(out.ok()) << out.error();
  return out.ok() ? std::move(out).value() : FacetedSolid{};
}

std::vector<double> steps(double from, double to, std::size_t n, bool full) {
  std::vector<double> out;
  const std::size_t count = full ? n : n + 1;
  for (std::size_t i = 0; i < count; ++i) out.push_back(from + (to - from) * static_cast<double>(i) / static_cast<double>(n));
  return out;
}

std::vector<Case> cases() {
  const Spec line{Spec::Line{}};
  const Vec3 z{0, 0, 1};
  const Vec3 skew_axis = [] {
    const Vec3 a{0.3, -0.5, 0.8};
    return vec3::scale(a, 1.0 / vec3::norm(a));
  }();
  // The same frame serves the skew extrusion, as the plane of its polygon, and the skew ring,
  // where skew_u is the reference direction.
  const auto [skew_u, skew_v] = prim::frame_from_axis(skew_axis);
  std::vector<Case> out;
  out.push_back({"cylinder m24", prim::cylinder({0, 0, 0}, z, 24, 1, 1.0)});
  // The axis vector has length 1.3, so the builder is also tried with a direction that is not of
  // unit length.
  out.push_back({"cylinder skew rows", prim::cylinder({1, -2, 3}, {0.3, -0.4, 1.2}, 7, 3, 0.5)});
  out.push_back({"frustum", prim::cone({0, 0, 0}, {2, 0, 0}, 12, 2, 2.0, 1.0)});
  out.push_back({"pointed cone rows", prim::cone({0, 1, 0}, {0, 1, 1}, 9, 4, 1.0, 0.0)});
  out.push_back({"inverted cone", prim::cone({-1, 0, 2}, {0, 0, -3}, 30, 2, 0.25, 1.5)});
  out.push_back({"revolved body", prim::revolved_body({0, 0, 0}, {1, 1, 1}, 5, 1.0, 0.5)});
  for (std::size_t level = 0; level < 4; ++level)
    out.push_back({"icosphere L" + std::to_string(level), prim::icosphere({0.5, -1, 2}, level, 1.5)});
  const polygon::Loop square{{0, 0}, {4, 0}, {4, 4}, {0, 4}};
  out.push_back({"extruded square", prim::extrude(square, {}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1})});
  // Both holes run counter-clockwise, the same way as the outer square, so the builder cannot rely
  // on holes being wound opposite to it. They take 1 and 0.5 from the square's area of 16, leaving
  // 14.5.
  const std::vector<polygon::Loop> holes{{{1, 1}, {2, 1}, {2, 2}, {1, 2}}, {{2.5, 2.5}, {3.5, 2.5}, {3, 3.5}}};
  out.push_back({"extruded with holes, skew frame",
                 prim::extrude(square, holes, {1, 2, 3}, skew_u, skew_v, vec3::add(vec3::scale(skew_axis, 2.0), skew_u))});
  // The signed area is -3, and the corner at (1, 1) is reflex. The sweep of 0.5 along the normal
  // of the frame makes a volume of 1.5, which must come out positive despite the clockwise order.
  const polygon::Loop ell_cw{{0, 2}, {1, 2}, {1, 1}, {2, 1}, {2, 0}, {0, 0}};
  out.push_back({"extruded L clockwise", prim::extrude(ell_cw, {}, {0, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.5, 0, 0})});
  const std::vector<Vec3> straight{{0, 0, 0}, {0, 0, 1}};
  out.push_back({"pipe straight", prim::pipe(straight, 1.0, 4)});
  // Two right-angle bends in different planes: the path runs along z, then x, then y.
  const std::vector<Vec3> corner{{0, 0, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}};
  out.push_back({"pipe corners", prim::pipe(corner, 0.2, 12)});
  std::vector<Vec3> helix;
  // The inclusive bound gives 65 points over two turns. The turns lie 0.2 pi, about 0.63, apart in
  // height, which leaves room between them for a tube of size 0.1.
  for (int i = 0; i <= 64; ++i) {
    const double t = 4 * kPi * i / 64.0;
    helix.push_back({std::cos(t), std::sin(t), 0.1 * t});
  }
  out.push_back({"pipe helix", prim::pipe(helix, 0.1, 8)});
  const std::vector<Point2> unit{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  // One spec for each edge: edge i starts at vertex i, and the last one leads back to vertex 0.
  const std::vector<Spec> four(4, line);
  out.push_back({"revolved square", revolved(unit, four, {0, 0, 0}, z, {1, 0, 0}, steps(0, 2 * kPi, 8, true), true)});
  // The same square in the opposite order; the solid must still be wound outwards.
  const std::vector<Point2> unit_cw{{0, 0}, {0, 1}, {1, 1}, {1, 0}};
  out.push_back({"revolved square clockwise",
                 revolved(unit_cw, four, {0, 0, 0}, z, {1, 0, 0}, steps(0, 2 * kPi, 8, true), true)});
  // Six angles for five steps, starting at 0.3 rather than 0, with a profile that stays clear of
  // the axis.
  out.push_back({"revolved ring quarter, skew axis",
                 revolved({{1, 0}, {2, 0}, {2, 1}, {1, 1}}, four, {1, 1, 1}, skew_axis, skew_u,
                          steps(0.3, 0.3 + kPi / 2, 5, false), false)});
  // Two vertices are enough when an edge is curved: the arc goes from (0, -1) to (0, 1) and the
  // line closes the profile along the axis.
  const std::vector<Spec> half_disc{Spec{Spec::Arc{1.0}}, line};
  out.push_back({"revolved half disc", revolved({{0, -1}, {0, 1}}, half_disc, {0, 0, 0}, z, {1, 0, 0},
                                                steps(0, 2 * kPi, 24, true), true)});
  // The only case that passes a maxh.
  out.push_back({"revolved half disc, part", revolved({{0, -1}, {0, 1}}, half_disc, {0, 0, 0}, z, {1, 0, 0},
                                                      steps(0, 1.0, 4, false), false, 0.1)});
  const std::vector<Spec> circle{Spec{Spec::Arc{1.0}}, Spec{Spec::Arc{1.0}}};
  out.push_back({"revolved torus", revolved({{1, 0}, {2, 0}}, circle, {0, 0, 0}, z, {1, 0, 0},
                                            steps(0, 2 * kPi, 16, true), true)});
  // In edge order: a line along the bottom, the spline from (1, 0) up to (1, 1.5), the arc on to
  // (0, 2), and a line back down the axis.
  const std::vector<Spec> mixed{line, Spec{Spec::Spline{{{1.5, 0.3}, {1.2, 0.7}, {1.4, 1.2}}}}, Spec{Spec::Arc{-0.3}},
                                line};
  out.push_back({"revolved spline and arc", revolved({{0, 0}, {1, 0}, {1, 1.5}, {0, 2}}, mixed, {0, 0, 0}, z,
                                                     {1, 0, 0}, steps(0, 2 * kPi, 20, true), true)});
  out.push_back({"revolved spline and arc, part", revolved({{0, 0}, {1, 0}, {1, 1.5}, {0, 2}}, mixed, {0, 0, 0}, z,
                                                           {1, 0, 0}, steps(0, 4.0, 7, false), false)});
  const std::vector<Spec> three(3, line);
  // The sweep starts at a negative angle: -1, -1/3, 1/3, 1.
  out.push_back({"revolved cone, part", revolved({{0, 0}, {1, 0}, {0, 1}}, three, {0, 0, 0}, z, {1, 0, 0},
                                                 steps(-1.0, 1.0, 3, false), false)});
  return out;
}

}  // namespace

// The table is built inside the test body, so a failure recorded by revolved counts against this
// test.
TEST(ShapeBuildersTrimesh, WatertightWindingConsistentAndOfOurVolume) {
  tessark::testing::expect_trimesh_agrees(cases());
}
