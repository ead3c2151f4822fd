#pragma once
// The cutting body of one edge: its cross-section (a triangle for a chamfer, a triangle
// with a rounded side for a fillet) swept along a straight edge or turned about a
// circular one.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/geom/faceted.hpp"
#include "geometry-kernel/geom/profile_edge.hpp"
#include "geometry-kernel/model/edge_cuts/edge_frame.hpp"

namespace tessark::features {

// A closed section in space: corners and the edge from each to the next (the fillet's
// arc first).
struct Section {
  std::vector<Vec3> corners;
  std::vector<ProfileEdgeSpec> edges;
  Vec3 arc_centre{};  // the fillet arc's centre
};

// The section of size `size` at the frame's point, in the plane square to its tangent.
Section cut_section(const EdgeFrame& frame, double size, bool fillet);

// The body that removes the section's material along the edge: a prism over the edge
// (points `edge_points`, overhanging both ends by `size`) or a ring about a circle edge;
// the arc sampled with `sample_size`. Faces: for a prism the two caps, then one per
// section edge; for a ring one per section edge (then the two caps of an open arc).
quellon::Result<FacetedSolid, std::string> cut_body(const EdgeFrame& frame, const Section& section,
                                                    std::span<const Vec3> edge_points, double size,
                                                    std::optional<double> sample_size);

}  // namespace tessark::features
