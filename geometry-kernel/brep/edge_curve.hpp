#pragma once
// The curve of a B-rep edge, recognised from its polyline and the faces around it by a
// fixed cascade: a feature curve of the complex, a straight line, a circle about an
// axis the two faces share, the ellipse where a plane cuts a cylinder, a section of an
// extrusion, the meeting of a curved surface with another, and else the bare polyline.
// A line, circle or ellipse found from the faces is accepted only when every point of
// the chain lies on it within max(tol, 1e-7·L), L the chain's length, or, for a circle
// where two surfaces touch, within a hundredth of its radius of both surfaces.
#include <cstdint>
#include <optional>
#include <span>

#include "geometry-kernel/brep/build.hpp"
#include "geometry-kernel/brep/model.hpp"

namespace tessark::build {

// What the cascade reads besides the chain: the faces, the complex and its edge curves
// with their boxes, and the recovery tolerance.
struct CurveContext {
  const Plc& plc;
  std::span<const BrepFace> faces;
  std::span<const CurveBox> feature_curves;
  double tol = 1e-9;
};

// The chain's curve; `around` are the faces the chain bounds, ascending.
BrepCurve edge_curve(std::span<const Vec3> points, std::span<const std::uint32_t> around, const CurveContext& ctx);

// ---- the cascade's steps, in the order they are tried ----

// The first feature curve whose box (grown by tol) holds every point and whose sample
// polyline passes within tol of each; none when that curve is a NURBS curve the chain
// does not run along monotonically.
std::optional<BrepCurve> feature_curve(std::span<const Vec3> points, const CurveContext& ctx);
// The line through the first point towards the last, for an open chain whose points
// all lie closer than max(tol, 1e-7·L) to it.
std::optional<BrepCurve> straight_line(std::span<const Vec3> points, double tol);
// The circle about an axis shared by the carriers of two faces around the chain.
std::optional<BrepCurve> axis_circle(std::span<const Vec3> points, std::span<const std::uint32_t> around,
                                     const CurveContext& ctx);
// The ellipse where the plane of a planar face cuts the cylinder of another.
std::optional<BrepCurve> plane_cut_ellipse(std::span<const Vec3> points, std::span<const std::uint32_t> around,
                                           const CurveContext& ctx);
// A profile of an extrusion face at one height.
std::optional<BrepCurve> extrusion_section(std::span<const Vec3> points, std::span<const std::uint32_t> around,
                                           const CurveContext& ctx);
// The meeting of a curved face (face_a) with another face of a different complex face.
std::optional<BrepCurve> surface_meeting(std::span<const std::uint32_t> around, const CurveContext& ctx);

// Moves the points farther than max(tol, 1e-7·L) off the curve's circle onto it, by
// their angle about its axis (a tangent seam's chain, accepted off the circle); whether
// one moved. Other curves leave the points as they are.
bool settle_onto_circle(std::span<Vec3> points, const BrepCurve& curve, double tol);

// The polyline's length.
double polyline_length(std::span<const Vec3> points);
// How far p lies from the circle or the ellipse.
double circle_distance(const BrepCurve::Circle& circle, const Vec3& p);
double ellipse_distance(const BrepCurve::Ellipse& ellipse, const Vec3& p);

}  // namespace tessark::build
