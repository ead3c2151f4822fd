#pragma once
// Circles about an axis shared by two rotationally symmetric surfaces: each surface's
// section by a half-plane through the axis (its meridian), and the point where two
// meridians meet, which is the circle's radius and height.
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "geometry-kernel/brep/model.hpp"
#include "geometry-kernel/geom/carrier.hpp"

namespace tessark::build {

// A meridian in (r, z) = (distance from the axis, height along it).
struct MeridianProfile {
  // The point (r0, z0) and the unit direction (dr, dz).
  struct Line {
    double r0 = 0.0, z0 = 0.0, dr = 0.0, dz = 0.0;
  };
  // The circle of radius rho about (centre_r, centre_z).
  struct Circle {
    double rho = 0.0, centre_r = 0.0, centre_z = 0.0;
  };
  // The profile point c(t) sits at (c₀(t), offset + sign·c₁(t)).
  struct Curve {
    double offset = 0.0;
    double sign = 1.0;
    std::shared_ptr<const NurbsCurve2> profile;
  };
  std::variant<Line, Circle, Curve> value;
};

// The meridian of `carrier` about the line through p along the unit d, when the carrier
// is symmetric about that line (its axis or normal â with |â·d| ≥ 1 − 1e-9, its centre,
// apex or origin within 1e-9·scale of the line); none otherwise.
std::optional<MeridianProfile> meridian_profile(const Carrier& carrier, const Vec3& p, const Vec3& d, double scale);

// The circle where the surfaces of two faces meet, when they share an axis: found from
// the chain's mean (r, z) by intersecting the meridians' tangent lines (at most 64
// rounds), else by the closed forms of a line and a circle or of two circles. Scale Lm
// is the chain's length. The circle is not checked against the points.
std::optional<BrepCurve::Circle> common_axis_circle(const Carrier& a, const Carrier& b, std::span<const Vec3> points,
                                                    double scale);

// Whether `circle` is a tangent seam of the two surfaces, the chain running along it: both
// meridians pass its point within 1e-6·scale at under 1e-6 rad to each other, the
// points run one way round the axis, and every point lies within `band` of both surfaces. Fused solids' facets leave such a chain
// wandering off the circle over the width where the surfaces stay within their facets'
// sag of each other.
bool tangent_seam(const Carrier& a, const Carrier& b, const BrepCurve::Circle& circle, std::span<const Vec3> points,
                  double band, double scale);

}  // namespace tessark::build
