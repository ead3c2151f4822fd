#pragma once
// A face's surface as its parameter-plane domain sees it: which directions are
// periodic and with what period, and the degenerate sides (poles) where a whole
// parameter line meets in one point.
#include <array>
#include <optional>
#include <vector>

#include "geometry-kernel/step/entities.hpp"

namespace tessark {

struct Periodicity {
  bool periodic = false;
  double period = 0.0;
};

// A surface side on which parameter `direction` (0 = u, 1 = v) is constant at `value`
// and every point is `point`.
struct Pole {
  int direction = 0;
  double value = 0.0;
  Vec3 point{};
};

// The surface with its periodicity per direction and its poles in the order found.
// Evaluation takes a periodic B-spline direction's parameter into its domain first:
// unwrapped loops, shifted rims and seams run past the domain's end, where the
// clamping evaluation would fold them onto the domain's edge.
struct DomainSurface {
  const StepSurface* surface = nullptr;
  std::array<Periodicity, 2> periodicity{};
  std::array<double, 2> domain_start{};  // a B-spline's lowest u and v
  std::vector<Pole> poles;
  // A sphere's latitude range: its points repeat beyond it, yet parameters there are
  // none of the sphere's.
  std::optional<std::array<double, 2>> latitudes;

  Vec3 point_at(double u, double v) const;
  Vec3 point_at(const Point2& p) const { return point_at(p[0], p[1]); }
  bool within_latitudes(const Point2& p) const {
    return !latitudes || ((*latitudes)[0] - 1e-6 <= p[1] && p[1] <= (*latitudes)[1] + 1e-6);
  }
  std::array<double, 2> params_of(const Vec3& p) const { return surface->params_of(p); }
  // The distance from p to the surface near the parameters `start`: a B-spline's by a
  // descent from there (a search of the whole surface costs many descents), the other
  // kinds' by their exact inversion.
  double distance_near(const Vec3& p, const Point2& start) const;
  // StepSurface::derivative_sizes on the points above.
  std::array<double, 5> derivative_sizes(double u, double v, double hu, double hv) const;
};

namespace tessellate {

// The periodicity and poles of a surface: revolved directions have the period 2π; a
// cone's apex and a sphere's two poles are poles; a B-spline surface is periodic in a
// direction whose two boundary curves meet within 1e-9 of its control net's size, and
// has a pole on each side that stays within that tolerance of one point.
DomainSurface domain_surface(const StepSurface& surface);

}  // namespace tessellate
}  // namespace tessark
