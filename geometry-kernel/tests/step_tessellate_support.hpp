#pragma once
// Small decoded STEP models built by hand for the tessellation tests: frames, circles,
// lines and analytic surfaces, edges and faces appended to a StepBrep.
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "geometry-kernel/step/entities.hpp"
#include "geometry-kernel/step/topology.hpp"
#include "geometry-kernel/step/tessellate/coincident_edges.hpp"
#include "geometry-kernel/step/tessellate/context.hpp"
#include "geometry-kernel/step/tessellate/edge_samples.hpp"

namespace tessark::step_test {

// The frame at `origin` with unit axes x and z (y = z × x).
inline StepFrame frame(const Vec3& origin, const Vec3& x, const Vec3& z) {
  return StepFrame{origin, x, vec3::cross(z, x), z};
}
inline StepFrame standard_frame(const Vec3& origin = {0, 0, 0}) { return frame(origin, {1, 0, 0}, {0, 0, 1}); }

inline StepCurve circle(double radius, const StepFrame& f) { return {StepCurve::Circle{radius, f}}; }
inline StepCurve line(const Vec3& point, const Vec3& vector) { return {StepCurve::Line{point, vector}}; }

// The unit circle about z as a rational quadratic B-spline over [0, 1], closed at
// (1, 0, 0).
inline NurbsCurve unit_ring() {
  const double w = std::sqrt(0.5);
  NurbsCurve ring;
  ring.degree = 2;
  ring.control_points = {{1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {-1, 1, 0}, {-1, 0, 0},
                         {-1, -1, 0}, {0, -1, 0}, {1, -1, 0}, {1, 0, 0}};
  ring.weights = {1, w, 1, w, 1, w, 1, w, 1};
  ring.knots = {0, 0, 0, 0.25, 0.25, 0.5, 0.5, 0.75, 0.75, 1, 1, 1};
  return ring;
}

// A model under construction; indices returned are list indices.
struct ModelBuilder {
  StepBrep brep;

  std::size_t point(const Vec3& p) {
    brep.points.push_back(p);
    return brep.points.size() - 1;
  }
  std::size_t curve(StepCurve c) {
    brep.curves.push_back(std::move(c));
    return brep.curves.size() - 1;
  }
  std::size_t surface(StepSurface s) {
    brep.surfaces.push_back(std::move(s));
    return brep.surfaces.size() - 1;
  }
  std::size_t edge(std::size_t start, std::size_t end, std::size_t curve_index, bool same_sense = true,
                   std::vector<StepPcurve> pcurves = {}) {
    brep.edges.push_back(StepEdge{std::move(pcurves), start, end, curve_index, same_sense});
    return brep.edges.size() - 1;
  }
  // A face of edge loops, each a list of (edge, forward).
  std::size_t face(std::size_t surface_index, std::vector<std::vector<std::pair<std::size_t, bool>>> loops,
                   bool sense = true, std::vector<std::size_t> vertex_loops = {}) {
    StepFace f;
    f.surface = surface_index;
    f.sense = sense;
    f.id = static_cast<std::uint32_t>(100 + brep.faces.size());
    for (const auto& loop : loops) {
      StepBound::EdgeLoop edges;
      for (const auto& [e, forward] : loop) edges.edges.push_back({e, forward});
      f.bounds.push_back({std::move(edges)});
    }
    for (std::size_t v : vertex_loops) f.bounds.push_back({StepBound::VertexLoop{v}});
    brep.faces.push_back(std::move(f));
    return brep.faces.size() - 1;
  }
};

// A context of the model with these tolerances and no samples yet.
inline TessContext context_of(const StepBrep& brep, double chord, double point) {
  TessContext context;
  context.model = &brep;
  context.chord_tol = chord;
  context.point_tol = point;
  return context;
}

// The context with every edge of its model sampled at factor 1 and coincident edges
// merged.
inline TessContext sampled(TessContext context) {
  const StepBrep& brep = *context.model;
  for (const StepEdge& edge : brep.edges) context.samples.push_back(tessellate::edge_samples(context, edge, 1));
  tessellate::merge_coincident_edges(brep, context.samples, context.point_tol);
  return context;
}

}  // namespace tessark::step_test
