#include "geometry-kernel/step/scale.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/overloaded.hpp"
#include "common/text_format.hpp"
#include "geometry-kernel/geom/magnitude.hpp"
#include "geometry-kernel/step/tessellate/context.hpp"

namespace tessark::step {
namespace {

using quellon::text::exponent;

// How far an edge's end may lie off its curve, as a fraction of the model's extent:
// far beyond the gaps of sloppy exporters, far below a curve that misses the model.
constexpr double kFarOffCurve = 1e-2;

// The memo's entries in ascending instance id, so the first finding is the same in
// every run.
std::vector<std::pair<std::uint32_t, std::size_t>> by_id(const absl::flat_hash_map<std::uint32_t, std::size_t>& memo) {
  std::vector<std::pair<std::uint32_t, std::size_t>> out(memo.begin(), memo.end());
  std::sort(out.begin(), out.end());
  return out;
}

// The named lengths of a surface: radii, which a sphere or cylinder far smaller than
// the model turns into a point or a line.
std::vector<std::pair<const char*, double>> surface_lengths(const StepSurface& s) {
  return std::visit(quellon::Overloaded{
                        [](const StepSurface::Cylinder& c) -> std::vector<std::pair<const char*, double>> {
                          return {{"radius", c.radius}};
                        },
                        [](const StepSurface::Sphere& c) -> std::vector<std::pair<const char*, double>> {
                          return {{"radius", c.radius}};
                        },
                        [](const StepSurface::Torus& t) -> std::vector<std::pair<const char*, double>> {
                          return {{"major radius", t.major_radius}, {"minor radius", t.minor_radius}};
                        },
                        [](const auto&) -> std::vector<std::pair<const char*, double>> { return {}; },
                    },
                    s.value);
}

std::vector<std::pair<const char*, double>> curve_lengths(const StepCurve& c) {
  return std::visit(quellon::Overloaded{
                        [](const StepCurve::Circle& x) -> std::vector<std::pair<const char*, double>> {
                          return {{"radius", x.radius}};
                        },
                        [](const StepCurve::Ellipse& x) -> std::vector<std::pair<const char*, double>> {
                          return {{"semi-axis", x.semi_axis_1}, {"semi-axis", x.semi_axis_2}};
                        },
                        [](const auto&) -> std::vector<std::pair<const char*, double>> { return {}; },
                    },
                    c.value);
}

// Whether a frame's axes are unit and orthogonal, as read from a sound placement.
bool frame_sound(const StepFrame& f) {
  auto unit = [](const Vec3& v) { return std::fabs(vec3::dot(v, v) - 1.0) < 1e-6; };
  return unit(f.x) && unit(f.y) && unit(f.z) && std::fabs(vec3::dot(f.x, f.z)) < 1e-6;
}

// p in a sound frame: its distance from the frame's z axis and its height along it.
std::optional<std::array<double, 2>> axis_distance_and_height(const StepFrame& f, const Vec3& p) {
  if (!frame_sound(f)) return std::nullopt;
  const Vec3 d = vec3::sub(p, f.origin);
  return std::array<double, 2>{std::hypot(vec3::dot(d, f.x), vec3::dot(d, f.y)), vec3::dot(d, f.z)};
}

// A lower bound of the distance from p to the curve (exact for lines and circles), or
// none where no cheap bound holds (hyperbolas, parabolas, degenerate frames, B-splines
// with weights that are not positive).
std::optional<double> distance_below(const StepCurve& curve, const Vec3& p) {
  return std::visit(
      quellon::Overloaded{
          [&](const StepCurve::Line& l) -> std::optional<double> {
            const double length = vec3::norm(l.vector);
            if (!(length > 0.0) || !std::isfinite(length)) return std::nullopt;
            return vec3::norm(vec3::cross(vec3::sub(p, l.point), l.vector)) / length;
          },
          [&](const StepCurve::Circle& c) -> std::optional<double> {
            const auto q = axis_distance_and_height(c.frame, p);
            if (!q) return std::nullopt;
            return std::hypot((*q)[0] - c.radius, (*q)[1]);
          },
          [&](const StepCurve::Ellipse& e) -> std::optional<double> {
            // Its points lie between the two semi-axes from the centre.
            const auto q = axis_distance_and_height(e.frame, p);
            if (!q) return std::nullopt;
            const double small = std::min(e.semi_axis_1, e.semi_axis_2), large = std::max(e.semi_axis_1, e.semi_axis_2);
            return std::hypot(std::max({0.0, (*q)[0] - large, small - (*q)[0]}), (*q)[1]);
          },
          [&](const StepCurve::BSpline& b) -> std::optional<double> {
            // Within the box of its control points when the weights are positive.
            const NurbsCurve& c = b.curve;
            if (c.control_points.empty() ||
                std::any_of(c.weights.begin(), c.weights.end(), [](double w) { return !(w > 0.0); }))
              return std::nullopt;
            Vec3 lo = c.control_points[0], hi = lo;
            for (const Vec3& x : c.control_points)
              for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], x[k]), hi[k] = std::max(hi[k], x[k]);
            Vec3 gap{};
            for (int k = 0; k < 3; ++k) gap[k] = std::max({0.0, lo[k] - p[k], p[k] - hi[k]});
            return std::hypot(gap[0], gap[1], gap[2]);
          },
          [](const auto&) -> std::optional<double> { return std::nullopt; },
      },
      curve.value);
}

// An end of the edge far off the edge's curve: the curve then runs somewhere the
// model is not (a circle's centre thrown away), and its samples span the gap.
std::optional<StepError> end_off_curve(std::uint32_t id, const StepBrep& model, const StepEdge& edge, double extent) {
  if (edge.curve >= model.curves.size()) return std::nullopt;
  for (const std::size_t v : {edge.start, edge.end}) {
    if (v >= model.points.size()) continue;
    const Vec3& p = model.points[v];
    const std::optional<double> gap = distance_below(model.curves[edge.curve], p);
    if (gap && *gap > kFarOffCurve * extent)
      return StepError{fmt::format("the edge's end ({}, {}, {}) lies {} from its curve, more than {} of the model's "
                                   "extent {}",
                                   exponent(p[0], 3), exponent(p[1], 3), exponent(p[2], 3), exponent(*gap, 3),
                                   exponent(kFarOffCurve, 0), exponent(extent, 3)),
                       id};
  }
  return std::nullopt;
}

// A lower bound of the distance from p to the analytic surface (exact for planes,
// cylinders, spheres and tori; for a cone the distance to the lines of its two nappes in
// the point's half-plane), or none for B-spline and swept surfaces and degenerate frames.
std::optional<double> surface_distance_below(const StepSurface& surface, const Vec3& p) {
  return std::visit(
      quellon::Overloaded{
          [&](const StepSurface::Plane& s) -> std::optional<double> {
            const auto q = axis_distance_and_height(s.frame, p);
            if (!q) return std::nullopt;
            return std::abs((*q)[1]);
          },
          [&](const StepSurface::Cylinder& s) -> std::optional<double> {
            const auto q = axis_distance_and_height(s.frame, p);
            if (!q) return std::nullopt;
            return std::abs((*q)[0] - s.radius);
          },
          [&](const StepSurface::Cone& s) -> std::optional<double> {
            const auto q = axis_distance_and_height(s.frame, p);
            if (!q) return std::nullopt;
            // The nappe of radius r + v tan(α) at height v, and the one beyond the apex,
            // where that radius turns negative and the surface runs on the other side.
            const double c = std::cos(s.semi_angle), t = std::tan(s.semi_angle);
            const double along = s.radius + (*q)[1] * t;
            return std::min(std::abs((*q)[0] - along), std::abs((*q)[0] + along)) * std::abs(c);
          },
          [&](const StepSurface::Sphere& s) -> std::optional<double> {
            if (!frame_sound(s.frame)) return std::nullopt;
            return std::abs(vec3::norm(vec3::sub(p, s.frame.origin)) - s.radius);
          },
          [&](const StepSurface::Torus& s) -> std::optional<double> {
            const auto q = axis_distance_and_height(s.frame, p);
            if (!q) return std::nullopt;
            return std::abs(std::hypot((*q)[0] - s.major_radius, (*q)[1]) - s.minor_radius);
          },
          [](const auto&) -> std::optional<double> { return std::nullopt; },
      },
      surface.value);
}

// A vertex of a face far off the face's surface: the surface then runs somewhere the
// face's bounds are not (a cone whose radius or angle was changed leaves its rims in
// the air, or turns through its apex between them), and no facets follow both.
std::optional<StepError> vertex_off_surface(const StepFace& face, std::uint32_t surface_id, const StepBrep& model,
                                            double extent) {
  if (face.surface >= model.surfaces.size()) return std::nullopt;
  const StepSurface& surface = model.surfaces[face.surface];
  const auto off = [&](std::size_t v) -> std::optional<StepError> {
    if (v >= model.points.size()) return std::nullopt;
    const Vec3& p = model.points[v];
    const std::optional<double> gap = surface_distance_below(surface, p);
    if (!gap || !(*gap > kFarOffCurve * extent)) return std::nullopt;
    return StepError{fmt::format("the vertex ({}, {}, {}) lies {} from the face's surface #{}, more than {} of the "
                                 "model's extent {}",
                                 exponent(p[0], 3), exponent(p[1], 3), exponent(p[2], 3), exponent(*gap, 3), surface_id,
                                 exponent(kFarOffCurve, 0), exponent(extent, 3)),
                     face.id};
  };
  for (const StepBound& bound : face.bounds) {
    if (const auto* vertex = std::get_if<StepBound::VertexLoop>(&bound.value)) {
      if (auto e = off(vertex->vertex)) return e;
      continue;
    }
    for (const StepOrientedEdge& oriented : std::get<StepBound::EdgeLoop>(bound.value).edges) {
      if (oriented.edge >= model.edges.size()) continue;
      const StepEdge& edge = model.edges[oriented.edge];
      for (const std::size_t v : {edge.start, edge.end})
        if (auto e = off(v)) return e;
    }
  }
  return std::nullopt;
}

std::optional<StepError> first_small(std::uint32_t id, const std::vector<std::pair<const char*, double>>& lengths,
                                     double extent) {
  for (const auto& [what, length] : lengths)
    if (auto e = magnitude::relative_error(length, extent)) return StepError{fmt::format("the {} {}", what, *e), id};
  return std::nullopt;
}

}  // namespace

StepResult<void> check_scale(const StepDecoder& decoder, double unit_scale) {
  const StepBrep& model = decoder.brep;
  const double extent = tessellate::model_extent(model);
  // A model of no extent at all (no vertex, or one point) is left to the
  // tessellation, which names what it lacks.
  if (auto e = magnitude::extent_error(extent * unit_scale); e && !model.solids.empty()) {
    const StepBrepSolid& solid = model.solids.front();
    return quellon::fail(StepError{"the model " + *e, solid.faces.empty() ? 0 : model.faces[solid.faces[0]].id});
  }
  if (unit_scale != 1.0)
    for (const auto& [id, index] : by_id(decoder.vertex_memo))
      for (const double x : model.points[index])
        if (auto e = magnitude::coordinate_error(x * unit_scale))
          return quellon::fail(StepError{fmt::format("the vertex in the file's unit: {}", *e), id});
  for (const auto& [id, index] : by_id(decoder.surface_memo))
    if (auto e = first_small(id, surface_lengths(model.surfaces[index]), extent)) return quellon::fail(std::move(*e));
  for (const auto& [id, index] : by_id(decoder.edge_memo)) {
    const StepEdge& edge = model.edges[index];
    if (auto e = first_small(id, curve_lengths(model.curves[edge.curve]), extent)) return quellon::fail(std::move(*e));
    if (auto e = end_off_curve(id, model, edge, extent)) return quellon::fail(std::move(*e));
    const double length = vec3::norm(vec3::sub(model.points[edge.end], model.points[edge.start]));
    if (length > 0.0)
      if (auto e = magnitude::relative_error(length, extent))
        return quellon::fail(StepError{fmt::format("the edge's length {}", *e), id});
  }
  std::vector<std::uint32_t> surface_ids(model.surfaces.size(), 0);
  for (const auto& [id, index] : decoder.surface_memo) surface_ids[index] = id;
  for (const auto& [id, index] : by_id(decoder.face_memo)) {
    const StepFace& face = model.faces[index];
    const std::uint32_t surface_id = face.surface < surface_ids.size() ? surface_ids[face.surface] : 0;
    if (auto e = vertex_off_surface(face, surface_id, model, extent)) return quellon::fail(std::move(*e));
  }
  return {};
}

}  // namespace tessark::step
