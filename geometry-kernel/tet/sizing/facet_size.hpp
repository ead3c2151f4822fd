#pragma once
// The size one triangle of the complex asks for: its own size from the sizing (per
// sheet, per face key, else per region), capped, and the chord that keeps a straight
// edge within the triangle's deviation rule of its face's curved carrier.
#include <cstdint>
#include <span>

#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/sizing.hpp"
#include "geometry-kernel/tet/sizing/face_rules.hpp"
#include "geometry-kernel/tet/sizing/rule.hpp"

namespace tessark::tree {

// What every triangle's evaluation reads: the default size (maxh when positive and
// finite, else an eighth of the model's extent), the per-triangle caps and rules (a
// triangle past either list has no cap, or the relative default rule) and the
// threshold below which a base size is also a hard cap.
struct FacetSizeInput {
  const Plc& plc;
  const MeshSizing& sizing;
  const FirstValues& sheet_sizes;
  const FirstValues& keyed_sizes;
  const FirstValues& region_sizes;
  double default_size = 0.0;
  std::span<const double> caps;
  std::span<const CurvatureRule> rules;
  double threshold = 0.0;
};

struct FacetSize {
  double size = 0.0;
  // The base size when below the threshold, else +inf.
  double hard_cap = 0.0;
  // The carrier's bend could not be evaluated at the centroid (a cone point at or
  // behind its apex, a NURBS point without a normal): the face counts as flat there.
  bool curvature_undefined = false;
};

// The bend radius of a surface at (near) the point g: +inf for flat surfaces and where
// the curvature is at most 1e-12; none where it cannot be evaluated.
std::optional<double> bend_radius(const Surface& surface, const Vec3& g);

// The size of triangle t: base = min(own size, cap, maxh, face cap); size = min(base,
// chord size).
// A triangle index past the complex is an internal error.
FacetSize facet_size(const FacetSizeInput& in, std::uint32_t t);

}  // namespace tessark::tree
