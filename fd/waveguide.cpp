/*
 * Negates v when its dominant component is negative, leaving u and normal alone, so the frame's
 * handedness can change.
 */
#include "fd/waveguide.hpp"

#include "geometry-kernel/tessark.hpp"

namespace quellon::fd::waveguide {

std::array<double, 3> oriented(const std::array<double, 3>& v) {
  return v[dominant_axis(v)] < 0.0 ? tessark::vec3::scale(v, -1.0) : v;
}

ModeFrame mode_frame(const PortFaceFrame& f) { return {f.origin, f.u, oriented(f.v), f.normal}; }

}  // namespace quellon::fd::waveguide
