#include "geometry-kernel/step/tessellate/context.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geometry-kernel/geom/magnitude.hpp"

namespace tessark::tessellate {

namespace {

struct Box {
  Vec3 lo{std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
          std::numeric_limits<double>::max()};
  Vec3 hi{-std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
          -std::numeric_limits<double>::max()};

  void add(const Vec3& p) {
    for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
  }
  void add_ball(const Vec3& centre, double radius) {
    add(vec3::sub(centre, {radius, radius, radius}));
    add(vec3::add(centre, {radius, radius, radius}));
  }
  // The box of the ellipse c + a cos t X + b sin t Y: half-width sqrt((a X_k)² + (b Y_k)²).
  void add_ellipse(const StepFrame& f, double a, double b) {
    for (int k = 0; k < 3; ++k) {
      const double half = std::hypot(a * f.x[k], b * f.y[k]);
      lo[k] = std::min(lo[k], f.origin[k] - half), hi[k] = std::max(hi[k], f.origin[k] + half);
    }
  }
};

}  // namespace

double model_extent(const StepBrep& model) {
  Box box;
  for (const Vec3& p : model.points) box.add(p);
  // A closed edge's curve and a whole sphere's, torus's or B-spline's surface reach
  // beyond their vertices, of which they may have one or none.
  for (const StepEdge& edge : model.edges) {
    if (edge.start != edge.end || edge.curve >= model.curves.size()) continue;
    const StepCurve& curve = model.curves[edge.curve];
    if (const auto* c = std::get_if<StepCurve::Circle>(&curve.value)) box.add_ellipse(c->frame, c->radius, c->radius);
    else if (const auto* e = std::get_if<StepCurve::Ellipse>(&curve.value))
      box.add_ellipse(e->frame, e->semi_axis_1, e->semi_axis_2);
    else if (const auto* b = std::get_if<StepCurve::BSpline>(&curve.value))
      for (const Vec3& p : b->curve.control_points) box.add(p);
  }
  for (const StepFace& face : model.faces) {
    const bool whole = std::none_of(face.bounds.begin(), face.bounds.end(), [](const StepBound& b) {
      return std::holds_alternative<StepBound::EdgeLoop>(b.value);
    });
    if (!whole || face.surface >= model.surfaces.size()) continue;
    const StepSurface& surface = model.surfaces[face.surface];
    if (const auto* s = std::get_if<StepSurface::Sphere>(&surface.value)) box.add_ball(s->frame.origin, s->radius);
    else if (const auto* t = std::get_if<StepSurface::Torus>(&surface.value))
      box.add_ball(t->frame.origin, t->major_radius + t->minor_radius);
    else if (const auto* n = std::get_if<StepSurface::Nurbs>(&surface.value); n && n->surface)
      for (const Vec3& p : n->surface->control_points) box.add(p);
  }
  if (box.lo[0] > box.hi[0]) return 0.0;
  // hypot: the squares of a tiny model's spans would underflow to a zero extent.
  return std::hypot(box.hi[0] - box.lo[0], box.hi[1] - box.lo[1], box.hi[2] - box.lo[2]);
}

double model_size(const StepBrep& model) { return std::max(model_extent(model), magnitude::kSmallestLength); }

TessContext make_context(const StepBrep& model) {
  const double size = model_size(model);
  TessContext context;
  context.model = &model;
  context.chord_tol = 1e-3 * size;
  context.point_tol = 1e-4 * size;
  return context;
}

}  // namespace tessark::tessellate
