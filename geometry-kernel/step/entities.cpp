/*
 * Turns placement instances into frames, and the parts of a parameter-plane B-spline into a curve
 * once they pass their checks. A placement reader finds its record by keyword, follows the
 * reference at position 1 to the origin and then the direction references after it, and returns
 * the first failure it meets. A direction's position must exist in the record, but a value there
 * that is no reference leaves the default direction in place.
 */
#include "geometry-kernel/step/entities.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "geometry-kernel/step/curve_entities.hpp"

namespace tessark::step {

namespace {

StepResult<const Part21Value*> existing_param(const Part21Record& r, std::size_t i) {
  if (i >= r.params.size()) return quellon::fail(StepError{fmt::format("{} has no parameter {}", r.keyword, i), r.id});
  return &r.params[i];
}

}  // namespace

StepFrame frame_from_axes(const Vec3& origin, const Vec3& axis, const std::optional<Vec3>& reference) {
  const Vec3 z = vec3::unit_or_same(axis);
  // The world axis picked must lie well off z, or its part across z would be mostly rounding
  // error. With |z.x| below 0.9, the x axis keeps a length above sqrt(1 - 0.81), about 0.44;
  // otherwise |z.y| is at most 0.44 and the y axis keeps about 0.9.
  const Vec3 fallback = std::abs(z[0]) < 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
  const auto across = [&](const Vec3& d) { return vec3::sub(d, vec3::scale(z, vec3::dot(z, d))); };
  Vec3 r = across(fallback);
  // A reference along the axis fixes no direction across it: the default one stands.
  if (reference) {
    const Vec3 given = across(*reference);
    // Both sides are squared lengths, so the bound is a sine of 1e-12 between reference and axis,
    // whatever the reference's length. A zero reference fails too, as 0 > 0 is false.
    if (vec3::dot(given, given) > 1e-24 * vec3::dot(*reference, *reference)) r = given;
  }
  r = vec3::unit_or_same(r);
  return {origin, r, vec3::cross(z, r), z};
}

StepResult<StepFrame> axis2_placement_3d(const Part21File& file, std::uint32_t id) {
  auto record = file.record(id, "AXIS2_PLACEMENT_3D");
  if (!record) return quellon::fail(std::move(record).error());
  const Part21Record& r = **record;
  auto location_id = r.ref_param(1);
  if (!location_id) return quellon::fail(std::move(location_id).error());
  auto location = file.point3(*location_id, "CARTESIAN_POINT");
  if (!location) return quellon::fail(std::move(location).error());
  auto axis_value = existing_param(r, 2);
  if (!axis_value) return quellon::fail(std::move(axis_value).error());
  Vec3 axis{0, 0, 1};
  if ((*axis_value)->is(Part21Value::Kind::Ref)) {
    auto a = file.point3((*axis_value)->ref_id(), "DIRECTION");
    if (!a) return quellon::fail(std::move(a).error());
    axis = *a;
  }
  auto ref_value = existing_param(r, 3);
  if (!ref_value) return quellon::fail(std::move(ref_value).error());
  std::optional<Vec3> reference;
  if ((*ref_value)->is(Part21Value::Kind::Ref)) {
    auto d = file.point3((*ref_value)->ref_id(), "DIRECTION");
    if (!d) return quellon::fail(std::move(d).error());
    reference = *d;
  }
  return frame_from_axes(*location, axis, reference);
}

StepResult<Placement2> axis2_placement_2d(const Part21File& file, std::uint32_t id) {
  auto record = file.record(id, "AXIS2_PLACEMENT_2D");
  if (!record) return quellon::fail(std::move(record).error());
  const Part21Record& r = **record;
  auto location_id = r.ref_param(1);
  if (!location_id) return quellon::fail(std::move(location_id).error());
  auto origin = file.point2(*location_id, "CARTESIAN_POINT");
  if (!origin) return quellon::fail(std::move(origin).error());
  auto dir_value = existing_param(r, 2);
  if (!dir_value) return quellon::fail(std::move(dir_value).error());
  Point2 d{1, 0};
  if ((*dir_value)->is(Part21Value::Kind::Ref)) {
    auto given = file.point2((*dir_value)->ref_id(), "DIRECTION");
    if (!given) return quellon::fail(std::move(given).error());
    d = *given;
  }
  const double length = std::max(std::hypot(d[0], d[1]), 1e-300);
  return Placement2{*origin, {d[0] / length, d[1] / length}};
}

StepResult<StepCurve2> bspline_curve2(std::vector<double> knots, std::vector<Point2> points,
                                      std::vector<double> weights, std::size_t degree, std::uint32_t id) {
  // The optional is engaged even for an empty vector, so bspline_fault tests the weight count and
  // missing weights are refused, not taken as a non-rational curve. The check has to come before
  // the moves into create.
  std::optional<std::vector<double>> given(std::move(weights));
  if (auto fault = bspline_fault(static_cast<std::int64_t>(degree), points.size(), given, knots.size(), knots))
    return quellon::fail(StepError{std::move(*fault), id});
  return StepCurve2{StepCurve2::BSpline{
      NurbsCurve2::create(std::move(knots), std::move(points), std::move(*given), degree)}};
}

}  // namespace tessark::step
