#pragma once
// What every edge and face task of one tessellation round shares: the model, the
// edges' samples (each edge sampled once, so that the two faces along an edge bound
// themselves by the same points) and the tolerances derived from the model's size.
#include <array>
#include <cstdint>
#include <vector>

#include "geometry-kernel/step/entities.hpp"

namespace tessark {

// One edge sampled along its curve, from its start vertex to its end vertex. Both lists
// are equally long (at least 2); the first and last points are the vertex positions
// bit for bit, and `params` are the curve's parameters of the points. A periodic
// curve's parameters run on past its period rather than jump back.
struct EdgeSamples {
  std::vector<double> params;
  std::vector<Vec3> points;
};

// Built once per read and shared read-only by the tasks of a round; `samples` is
// replaced as a whole every round, indexed by the model's edge index.
struct TessContext {
  std::vector<EdgeSamples> samples;
  const StepBrep* model = nullptr;
  double chord_tol = 0.0;           // 1e-3 × the model size
  double point_tol = 0.0;           // 1e-4 × the model size
  std::uint64_t turn_segments = 12;  // least segments per full turn of a circle or ellipse
};

namespace tessellate {

// The diagonal of the box of the model's vertex points; 0 for a model without any. The
// box also holds the curves of closed edges (a circle's or
// ellipse's box, a B-spline's control points) and the spheres and tori of faces
// without edge loops: a file may put a single vertex on a closed curve (a torus's
// seams) or none on a whole sphere, and the vertices alone would then give a size of
// zero and tolerances that no curve or grid can be sampled to.
double model_extent(const StepBrep& model);

// model_extent, at least the kernel's smallest length (a model of one point).
double model_size(const StepBrep& model);

// The context of a model before its first round: no samples yet, tolerances from
// model_size.
TessContext make_context(const StepBrep& model);

}  // namespace tessellate
}  // namespace tessark
