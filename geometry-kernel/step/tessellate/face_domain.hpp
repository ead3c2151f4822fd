#pragma once
// The first half of tessellating one STEP face: its bounds carried into the parameter
// plane of its surface, periodic surfaces cut open and poles widened, so that the face
// is one plane domain of an outer loop and holes, ready for a constrained Delaunay
// triangulation of its loops' parameter points with the loops' segments as
// constraints. A face that no bound encloses on a sphere or a torus is finished here,
// as a grid of the whole surface.
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "geometry-kernel/step/tessellate/context.hpp"
#include "geometry-kernel/step/tessellate/domain_surface.hpp"
#include "geometry-kernel/step/tessellate/face_loop.hpp"
#include "geometry-kernel/step/tessellate/face_result.hpp"

namespace tessark {

// A face's parameter-plane domain. loops[0] is the outer loop, counter-clockwise in
// the plane; the others are holes, clockwise, each moved by whole periods to within
// half a period of the outer loop in every periodic direction. Every loop has at least
// 3 points; a point's `surface.point_at(param)` is its model point up to the surface's
// accuracy. Equal model points with distinct parameters are a pole's side.
struct FaceDomain {
  DomainSurface surface;
  std::vector<FaceLoop> loops;
  std::uint32_t face = 0;  // the face's instance id
  bool sense = true;       // the face's normal agrees with the surface's
};

namespace tessellate {

// The face's loops in the parameter plane, one per edge-loop bound of at least 3
// points, in bound order: each edge's samples (reversed where the loop runs it
// backwards, its last point left to the next edge) with parameters from its pcurve on
// the face's surface where that reproduces the samples within point_tol, else by
// inverting the surface.
std::vector<FaceLoop> bound_loops(const TessContext& context, const StepFace& face, const DomainSurface& surface);

// The face's domain, or its result when the domain step already decides it: the grid
// of a whole sphere or torus, or the face's failure.
std::variant<FaceDomain, FaceResult> face_domain(const TessContext& context, const StepFace& face);

}  // namespace tessellate
}  // namespace tessark
