#pragma once
// Interior points of a curved face's domain: a grid in the parameter plane whose steps
// follow the surface's curvature (chord and angle tolerances, twist, aspect) and whose
// points keep clear of the domain's loops, so that the triangulation of the loops'
// points gains vertices where the surface bends.
#include <span>
#include <vector>

#include "geometry-kernel/step/tessellate/domain_inside.hpp"
#include "geometry-kernel/step/tessellate/domain_surface.hpp"
#include "geometry-kernel/step/tessellate/face_loop.hpp"

namespace tessark {

struct InteriorGrid {
  double step_u = 0.0, step_v = 0.0;  // h_u, h_v
  std::size_t lines_u = 1, lines_v = 1;  // n_u, n_v
  double largest_du = 0.0, largest_dv = 0.0;  // G_u, G_v over the probes
  std::vector<Point2> params;  // kept candidates in generated order
  std::vector<Vec3> points;    // their surface points
};

namespace tessellate {

// The grid of the domain whose loops[0] is the outer loop, with chord tolerance c and
// angle step a: 5 × 5 derivative probes over the outer loop's box, steps from them,
// at most 200 lines a direction, candidates kept inside the domain and farther than
// 0.33 grid steps from every loop segment.
InteriorGrid interior_grid(const DomainSurface& surface, std::span<const FaceLoop> loops, const DomainInside& inside,
                           double c, double a);

}  // namespace tessellate
}  // namespace tessark
