#pragma once
// Solids of revolution: a closed (r, z) profile of line, arc and spline edges turned
// about an axis through a list of angles. Each profile edge becomes one face on the
// exact surface it sweeps; a partial turn is closed by two planar caps.
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"
#include "geometry-kernel/geom/faceted.hpp"
#include "geometry-kernel/geom/profile_edge.hpp"
#include "geometry-kernel/geom/vec3.hpp"

namespace tessark::prim {

// The profile point (r, z) at angle θ lies at O + z A + r (cos θ B + sin θ (A × B)); A
// and B are used as given (callers pass a unit A and a unit B perpendicular to it).
// `angles` ascend strictly; a full turn closes from the last angle back to the first.
// Faces: face k for profile edge k, carried by the surface it sweeps (Plane, Cylinder,
// Cone, Torus, Sphere, Revolution; Facets and no triangles for an edge on the axis),
// then for a partial turn the cap at the first angle and the cap at the last. A
// clockwise profile gives the same solid, facing out, with its carriers as the edges
// describe them. Errors: a bad profile or angle list, the errors of profile_edges, a
// profile reaching r < 0, lying on the axis or enclosing no area, and a result without
// positive volume.
quellon::Result<FacetedSolid, std::string> revolve(std::span<const Point2> vertices,
                                                   std::span<const ProfileEdgeSpec> edges, const Vec3& origin,
                                                   const Vec3& axis, const Vec3& radial, std::optional<double> maxh,
                                                   std::span<const double> angles, bool full_turn);

}  // namespace tessark::prim
