#pragma once
// The stereographic map of a sphere face onto its chart: the sphere is projected from
// the chart's pole onto the tangent plane at the opposite point, which becomes the
// chart origin. The way back is stereo::to_surface (face_chart.hpp).
#include "geometry-kernel/geom/cdt2.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/surface/face_chart.hpp"

namespace tessark::stereo {

// The chart point of p: 2r (d·e1, d·e2) / (1 − d·e3) with d the unit direction from the
// centre to p; the centre itself and points at infinite distance take the direction
// −e3, so they land on the origin. The divisor is kept at 1e-300 or more, so the pole
// maps to a huge but finite point.
Point2 to_chart(const StereoChart& chart, const Vec3& p);

}  // namespace tessark::stereo
