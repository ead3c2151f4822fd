/*
 * Turns one surface instance of the parsed file into a StepSurface in the decoder's model and
 * returns its index there. read_surface is the way in: it looks in the memo, then tries the
 * B-spline layouts, then the two swept kinds, and leaves the rest to the analytic reader, which
 * refuses a keyword it does not know. The readers return a surface or an error with an instance
 * id, and read_surface alone appends to the model. The decoder carries the shared state: the memo,
 * the set of reversed surfaces, the cached point extent and the angle unit, which must be set
 * before a cone is read.
 */
#include "geometry-kernel/step/surface_entities.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string_view>
#include <utility>

#include "geometry-kernel/geom/magnitude.hpp"
#include "geometry-kernel/step/curve_entities.hpp"
#include "geometry-kernel/step/geometry.hpp"

namespace tessark::step {

namespace {

StepError surface_error_at(const Part21Record& r, std::string message) { return {std::move(message), r.id}; }

// A radius at position i: finite and positive, or finite and at least 0 where a zero
// radius still makes a surface (a cone's apex on its placement).
StepResult<double> radius_attr(const Part21Record& r, std::size_t i, const char* what, bool zero_allowed) {
  auto x = number_attr(r, i, r.id);
  if (!x) return x;
  // isfinite comes first because a NaN would pass both comparisons that follow.
  if (!std::isfinite(*x) || *x < 0.0 || (*x == 0.0 && !zero_allowed))
    return quellon::fail(surface_error_at(
        r, fmt::format("{} {} of {} is not a finite {} length", what, *x, r.keyword, zero_allowed ? "non-negative" : "positive")));
  // A zero that gets this far was allowed, so it leaves before the magnitude check.
  if (*x == 0.0) return x;
  if (auto e = magnitude::length_error(*x))
    return quellon::fail(surface_error_at(r, fmt::format("{} of {}: {}", what, r.keyword, *e)));
  return x;
}

// Parameter 0 is the name, 1 the placement, 2 the radius and 3 the minor radius or the semi-angle.
// The placement is read before the keyword is looked at, so an unknown surface whose parameter 1
// is no reference fails on that parameter and not on its keyword.
StepResult<StepSurface> read_analytic(const StepDecoder& decoder, std::uint32_t id) {
  auto record = decoder.file.simple_record(id);
  if (!record) return quellon::fail(std::move(record).error());
  const Part21Record& r = **record;
  auto placement = r.ref_param(1);
  if (!placement) return quellon::fail(std::move(placement).error());
  auto frame = axis2_placement_3d(decoder.file, *placement);
  if (!frame) return quellon::fail(std::move(frame).error());
  const std::string_view k = r.keyword;
  // A plane has no parameter beyond its placement, so it must return before the radius is read.
  if (k == "PLANE") return StepSurface{StepSurface::Plane{*frame}};
  const bool cone = k == "CONICAL_SURFACE";
  if (k != "CYLINDRICAL_SURFACE" && !cone && k != "SPHERICAL_SURFACE" && k != "TOROIDAL_SURFACE")
    return quellon::fail(surface_error_at(r, fmt::format("the surface {} is not read", k)));
  auto radius = radius_attr(r, 2, k == "TOROIDAL_SURFACE" ? "major radius" : "radius", cone);
  if (!radius) return quellon::fail(std::move(radius).error());
  if (k == "CYLINDRICAL_SURFACE") return StepSurface{StepSurface::Cylinder{*radius, *frame}};
  if (k == "SPHERICAL_SURFACE") return StepSurface{StepSurface::Sphere{*radius, *frame}};
  if (k == "TOROIDAL_SURFACE") {
    auto minor = radius_attr(r, 3, "minor radius", false);
    if (!minor) return quellon::fail(std::move(minor).error());
    return StepSurface{StepSurface::Torus{*radius, *minor, *frame}};
  }
  // Only a cone is left here. Its angle is in the file's angle unit: 45 in a file of degrees (unit
  // about 0.0174533) becomes about 0.785398 radians. The error below quotes the angle as the file
  // writes it.
  auto angle = number_attr(r, 3, id);
  if (!angle) return quellon::fail(std::move(angle).error());
  const double semi_angle = *angle * decoder.angle_unit;
  // A semi-angle of tangent 0 puts the apex at infinity; an infinite one has no cone.
  const double slope = std::tan(semi_angle);
  if (slope == 0.0 || !std::isfinite(slope))
    return quellon::fail(surface_error_at(r, fmt::format("semi-angle {} of {} makes no cone", *angle, k)));
  return StepSurface{StepSurface::Cone{*radius, semi_angle, *frame}};
}

// The control net at position i of the record: rows of point references, row after
// row; the counts are the number of rows and the length of the last.
struct ControlNet {
  // Row after row: with rows of equal length, the point in row i and column j is at i * counts[1]
  // + j.
  std::vector<Vec3> points;
  std::array<std::size_t, 2> counts{};
};

// A malformed row or item is reported under `id`, the surface. An empty list gives no points and
// counts {0, 0}, which is no error here.
StepResult<ControlNet> read_net(const Part21File& file, const Part21Record& r, std::size_t i, std::uint32_t id) {
  auto rows = r.list(i);
  if (!rows) return quellon::fail(std::move(rows).error());
  ControlNet net;
  for (const Part21Value& row : *rows) {
    if (!row.is(Part21Value::Kind::List)) return quellon::fail(StepError{"a row of the control net is no list", id});
    for (const Part21Value& item : row.items()) {
      if (!item.is(Part21Value::Kind::Ref)) return quellon::fail(StepError{"a control point is no reference", id});
      auto p = file.point3(item.ref_id(), "CARTESIAN_POINT");
      if (!p) return quellon::fail(std::move(p).error());
      net.points.push_back(*p);
    }
    // Three rows of four points take the counts through {1, 4} and {2, 4} to {3, 4}, with 12
    // points stored.
    net.counts = {net.counts[0] + 1, row.items().size()};
  }
  return net;
}

// Reads both ways a file can write the surface. A simple instance is one record with inherited
// attributes first: name at 0, degrees at 1 and 2, net at 3, multiplicities at 8 and 9, knots at
// 10 and 11. In a complex instance each record holds its own attributes only, so degrees start at
// 0 with the net at 2, and multiplicities start at 0 with the knots at 2.
StepResult<StepSurface> read_bspline_surface(const Part21File& file, std::uint32_t id) {
  const auto records = file.instance(id);
  // An id with no instance also counts as not simple, and the record lookup below then reports it.
  const bool simple = records && records->size() == 1;
  const Part21Record* surface = nullptr;     // degrees and control net
  const Part21Record* with_knots = nullptr;  // multiplicities and knots
  std::size_t base = 0, knots_at = 0;
  if (simple) {
    surface = with_knots = &(*records)[0];
    base = 1;
    knots_at = 8;
  } else {
    auto s = file.record(id, "B_SPLINE_SURFACE");
    if (!s) return quellon::fail(std::move(s).error());
    auto k = file.record(id, "B_SPLINE_SURFACE_WITH_KNOTS");
    if (!k) return quellon::fail(std::move(k).error());
    surface = *s;
    with_knots = *k;
  }
  std::array<std::size_t, 2> degrees{};
  for (std::size_t d = 0; d < 2; ++d) {
    auto degree = integer_attr(*surface, base + d);
    if (!degree) return quellon::fail(std::move(degree).error());
    // The bound is tested on the signed value, and a degree below 1 is raised to 1 before the
    // cast, so a negative one cannot wrap to a huge size.
    if (*degree > static_cast<std::int64_t>(nurbs::kMaxDegree))
      return quellon::fail(StepError{fmt::format("degree {} is not in 1..={}", *degree, nurbs::kMaxDegree), id});
    degrees[d] = static_cast<std::size_t>(std::max<std::int64_t>(*degree, 1));
  }
  auto net = read_net(file, *surface, base + 2, id);
  if (!net) return quellon::fail(std::move(net).error());
  std::array<std::vector<double>, 2> knots;
  // Direction 0 runs from row to row, direction 1 along a row. Four controls of degree 3 need 4 +
  // 3 + 1 = 8 knots, as multiplicities (4, 4) give.
  for (std::size_t d = 0; d < 2; ++d) {
    // No valid surface needs more knots than this; a file asking more is refused.
    const std::size_t need = net->counts[d] + degrees[d] + 1;
    auto k = read_knots(*with_knots, knots_at + d, knots_at + 2 + d, need);
    if (!k) return quellon::fail(std::move(k).error());
    // A degree too high for the controls is the constructor's to report.
    if (net->counts[d] > degrees[d] && k->count != need)
      return quellon::fail(StepError{fmt::format("{} knots, need {}", k->count, need), id});
    knots[d] = std::move(k->values);
  }
  // Weights of 1 make the surface non-rational; a rational record replaces them all. Its weights
  // are at parameter 0 because that record carries no name.
  std::vector<double> weights(net->points.size(), 1.0);
  if (const Part21Record* rational = file.find_record(id, "RATIONAL_B_SPLINE_SURFACE")) {
    auto rows = rational->list(0);
    if (!rows) return quellon::fail(std::move(rows).error());
    auto w = read_weight_rows(*rows);
    if (!w) return quellon::fail(StepError{"a weight is no number", id});
    weights = std::move(*w);
  }
  // Moving the points out of the net leaves its counts intact, so the order in which the arguments
  // are evaluated does not matter.
  auto built = NurbsSurface::create(degrees, std::move(knots), net->counts, std::move(net->points), std::move(weights));
  if (!built) return quellon::fail(StepError{built.error().message, id});
  return StepSurface{
      StepSurface::Nurbs{std::make_shared<const NurbsSurface>(NurbsSurface::limit_degree(std::move(built).value()))}};
}

// Accepts a B_SPLINE_SURFACE record in the instance, or a single B_SPLINE_SURFACE_WITH_KNOTS
// record, to match the two layouts read_bspline_surface takes apart.
bool is_bspline_surface(const Part21File& file, std::uint32_t id) {
  if (file.find_record(id, "B_SPLINE_SURFACE")) return true;
  const auto records = file.instance(id);
  return records && records->size() == 1 && (*records)[0].keyword == "B_SPLINE_SURFACE_WITH_KNOTS";
}

// The diagonal of the box of the file's CARTESIAN_POINTs (finite coordinates only). A
// face and the profile it is swept from lie inside it, so no face point is farther
// from the profile along the sweep.
double point_extent(StepDecoder& decoder) {
  // Scanning every record is costly, so the result is kept in the decoder for later extrusions.
  if (!decoder.point_extent) {
    Vec3 lo{0, 0, 0}, hi{0, 0, 0};
    bool any = false;
    for (const Part21Record& r : decoder.file.all_records()) {
      if (r.keyword != "CARTESIAN_POINT") continue;
      auto p = decoder.file.point3(r.id, "CARTESIAN_POINT");
      if (!p || !std::isfinite((*p)[0]) || !std::isfinite((*p)[1]) || !std::isfinite((*p)[2])) continue;
      for (int k = 0; k < 3; ++k) {
        // The first point sets both corners. Starting from the origin instead would stretch the
        // box of a part that lies far from it.
        lo[k] = any ? std::min(lo[k], (*p)[k]) : (*p)[k];
        hi[k] = any ? std::max(hi[k], (*p)[k]) : (*p)[k];
      }
      any = true;
    }
    const double extent = vec3::norm(vec3::sub(hi, lo));
    // Finite corners can still overflow in the difference or the norm. The extent is then 0, as
    // for a file without points, and the reach in read_swept falls back to 1.
    decoder.point_extent = std::isfinite(extent) ? extent : 0.0;
  }
  return *decoder.point_extent;
}

// The record of a simple SURFACE_OF_REVOLUTION or SURFACE_OF_LINEAR_EXTRUSION, else null.
const Part21Record* swept_record(const Part21File& file, std::uint32_t id) {
  const auto records = file.instance(id);
  if (!records || records->size() != 1) return nullptr;
  const std::string_view k = (*records)[0].keyword;
  return k == "SURFACE_OF_REVOLUTION" || k == "SURFACE_OF_LINEAR_EXTRUSION" ? &(*records)[0] : nullptr;
}

// Parameter 1 is the profile curve; parameter 2 is the axis of a revolution or the vector of an
// extrusion. `built` stays empty when the geometry helper does not take the profile, and that
// becomes an error on the swept record.
StepResult<SweptSurface> read_swept(StepDecoder& decoder, const Part21Record& r) {
  const Part21File& file = decoder.file;
  auto profile_id = r.ref_param(1);
  if (!profile_id) return quellon::fail(std::move(profile_id).error());
  auto profile = read_curve(decoder, *profile_id);
  if (!profile) return quellon::fail(std::move(profile).error());
  auto sweep_id = r.ref_param(2);
  if (!sweep_id) return quellon::fail(std::move(sweep_id).error());
  std::optional<SweptSurface> built;
  if (r.keyword == "SURFACE_OF_REVOLUTION") {
    auto axis = file.record(*sweep_id, "AXIS1_PLACEMENT");
    if (!axis) return quellon::fail(std::move(axis).error());
    auto point_id = (*axis)->ref_param(1);
    if (!point_id) return quellon::fail(std::move(point_id).error());
    auto point = file.point3(*point_id, "CARTESIAN_POINT");
    if (!point) return quellon::fail(std::move(point).error());
    if ((*axis)->params.size() < 3)
      return quellon::fail(surface_error_at(**axis, fmt::format("{} has no parameter {}", (*axis)->keyword, 2)));
    // The axis direction is optional: anything but a reference, such as an omitted value, leaves
    // +Z. A reference that cannot be read is an error and does not fall back.
    Vec3 direction{0, 0, 1};
    if (const Part21Value& given = (*axis)->params[2]; given.is(Part21Value::Kind::Ref)) {
      auto d = file.point3(given.ref_id(), "DIRECTION");
      if (!d) return quellon::fail(std::move(d).error());
      direction = *d;
    }
    built = revolution_surface(*profile, *point, direction);
  } else {
    auto vector = file.record(*sweep_id, "VECTOR");
    if (!vector) return quellon::fail(std::move(vector).error());
    auto direction_id = (*vector)->ref_param(1);
    if (!direction_id) return quellon::fail(std::move(direction_id).error());
    auto direction = file.point3(*direction_id, "DIRECTION");
    if (!direction) return quellon::fail(std::move(direction).error());
    auto magnitude = magnitude_attr(**vector, 2, *sweep_id);
    if (!magnitude) return quellon::fail(std::move(magnitude).error());
    const Vec3 sweep = vec3::scale(vec3::unit_or_same(*direction), *magnitude);
    // The sweep runs both ways without end; writers scale the vector freely (to length 1
    // ahead of faces that reach back along it), so an extruded B-spline spans every v
    // that the file's points can reach.
    const double reach = std::max(1.0, point_extent(decoder) / std::max(vec3::norm(sweep), 1e-300));
    // With an extent of 500, a sweep of length 1 gives v in [-500, 500], while one of length 1000
    // gives 0.5, raised to 1. The 1e-300 floor keeps a zero sweep from dividing by zero.
    built = extrusion_surface(*profile, sweep, {-reach, reach});
  }
  if (!built) return quellon::fail(surface_error_at(r, fmt::format("{} of this profile is not read", r.keyword)));
  return std::move(*built);
}

}  // namespace

// Flattens the rows in the order read_net uses for the points, so weight k belongs to point k. A
// row that is no list adds nothing; the first item that is no number gives up the whole result.
std::optional<std::vector<double>> read_weight_rows(std::span<const Part21Value> rows) {
  std::vector<double> out;
  for (const Part21Value& row : rows) {
    if (!row.is(Part21Value::Kind::List)) continue;
    for (const Part21Value& item : row.items()) {
      const auto w = item.as_f64();
      if (!w) return std::nullopt;
      out.push_back(*w);
    }
  }
  return out;
}

StepResult<std::size_t> read_surface(StepDecoder& decoder, std::uint32_t id) {
  // Faces that share a surface get the same index, and the surface is stored once.
  if (const auto found = decoder.surface_memo.find(id); found != decoder.surface_memo.end()) return found->second;
  const Part21File& file = decoder.file;
  // This error is a placeholder; each branch below overwrites it or returns.
  StepResult<StepSurface> surface = quellon::fail(StepError{"", id});
  bool reversed = false;
  if (is_bspline_surface(file, id)) {
    surface = read_bspline_surface(file, id);
  } else if (const Part21Record* swept = swept_record(file, id)) {
    auto built = read_swept(decoder, *swept);
    if (!built) return quellon::fail(std::move(built).error());
    reversed = built->reversed;
    surface = std::move(built->surface);
  } else {
    surface = read_analytic(decoder, id);
  }
  if (!surface) return quellon::fail(std::move(surface).error());
  // The index is taken before the append, so it names the new element. The set, the model and the
  // memo change only after a successful read and must stay in step: check_scale follows the memo's
  // indices into the model's surfaces.
  const std::size_t index = decoder.brep.surfaces.size();
  if (reversed) decoder.reversed_surfaces.insert(index);
  decoder.brep.surfaces.push_back(std::move(*surface));
  decoder.surface_memo.emplace(id, index);
  return index;
}

}  // namespace tessark::step
