#pragma once
// Surface: the evaluable form of a face's carrier, with unit frames and precomputed
// angles, made by Carrier::to_surface. It gives the point at parameters (u, v), the
// parameters of a point, the same searched from a neighbour's parameters, and the
// nearest surface point with the surface normal there. The mesher unrolls faces into
// charts with these parameters, so u and v mean exactly what each kind states below.
// Axis kinds (cylinder, sphere, cone, torus, revolution) measure the angle u about A from
// R toward A × R: the radial direction at u is e(u) = cos u R + sin u (A × R); angles
// from project lie in [−π, π], the seam at ±π, opposite R. Evaluation never fails:
// degenerate input takes a stated fallback.
#include <array>
#include <cstddef>
#include <memory>
#include <string_view>
#include <variant>

#include "geometry-kernel/geom/vec3.hpp"

namespace tessark {

struct DiscreteSurface;
struct TubePath;
struct NurbsCurve2;
struct NurbsSurface;

// The kind number of a surface: the index of its alternative in Surface::value.
enum class SurfaceKind : std::size_t {
  Plane = 0,
  Cylinder = 1,
  Sphere = 2,
  Cone = 3,
  Torus = 4,
  Extrusion = 5,
  Revolution = 6,
  Nurbs = 7,
  Discrete = 8,
  Tube = 9,
};

// The name messages and log lines give a surface kind: "plane", "cylinder", "sphere",
// "cone", "torus", "extruded", "revolved", "nurbs", "discrete", "tube".
std::string_view kind_name(SurfaceKind kind);

struct Surface {
  // O + u U + v V; V = n × U, all unit.
  struct Plane {
    Vec3 origin{};
    Vec3 u{};
    Vec3 v{};
    Vec3 normal{};
  };
  // O + v A + r e(u).
  struct Cylinder {
    Vec3 origin{};
    Vec3 axis{};
    Vec3 reference{};
    double radius = 0.0;
  };
  // C + r (sin v A + cos v e(u)): u the longitude, v the latitude in [−π/2, π/2].
  struct Sphere {
    Vec3 centre{};
    Vec3 reference{};
    Vec3 axis{};
    double radius = 0.0;
  };
  // O + v A + v tan α e(u): v the height above the apex.
  struct Cone {
    Vec3 apex{};
    Vec3 axis{};
    Vec3 reference{};
    double half_angle = 0.0;
  };
  // O + minor sin v A + (major + minor cos v) e(u): v = 0 on the outer equator.
  struct Torus {
    Vec3 centre{};
    Vec3 axis{};
    Vec3 reference{};
    double major_radius = 0.0;
    double minor_radius = 0.0;
  };
  // O + c₀(u) X + c₁(u) Y + v D, c the profile (u clamped into its domain). X, Y and D
  // are unit but not orthogonalised.
  struct Extrusion {
    Vec3 origin{};
    Vec3 x{};
    Vec3 y{};
    Vec3 direction{};
    std::shared_ptr<const NurbsCurve2> profile;
  };
  // O + c₁(v) A + c₀(v) e(u), the profile giving (distance from the axis, height). A and
  // R are unit but R is not orthogonalised against A.
  struct Revolution {
    Vec3 origin{};
    Vec3 axis{};
    Vec3 reference{};
    std::shared_ptr<const NurbsCurve2> profile;
  };
  struct Nurbs {
    std::shared_ptr<const NurbsSurface> surface;
  };
  // No parameterisation: point_at gives (u, v, 0), project the point's x and y.
  struct Discrete {
    std::shared_ptr<const DiscreteSurface> surface;
  };
  // No parameterisation, like Discrete.
  struct Tube {
    double radius = 0.0;
    std::shared_ptr<const TubePath> path;
  };

  // The alternatives in kind order (SurfaceKind).
  std::variant<Plane, Cylinder, Sphere, Cone, Torus, Extrusion, Revolution, Nurbs, Discrete, Tube> value{Plane{}};

  SurfaceKind kind() const { return static_cast<SurfaceKind>(value.index()); }

  Vec3 point_at(double u, double v) const;
  // The parameters of the surface point nearest to p: closed forms for the analytic
  // kinds, a search for the profile and NURBS kinds.
  std::array<double, 2> project(const Vec3& p) const;

  struct Projection {
    Vec3 foot{};
    double u = 0.0, v = 0.0;
  };
  // The nearest point searched from the parameters `hint` of a neighbouring point:
  // profile kinds search the profile from the hint, NURBS refine from it (no global
  // fallback), tubes walk the path from segment ⌊hint u⌋ and return the segment as u;
  // the other kinds return the closest point with the hint unchanged.
  Projection project_from(const Vec3& p, std::array<double, 2> hint) const;

  struct Foot {
    Vec3 point{};
    // Unit, in the surface's own direction (not turned toward p); zero where a profile's
    // tangent runs along the extrusion or the axis.
    Vec3 normal{};
  };
  Foot closest_point(const Vec3& p) const;
};

}  // namespace tessark
