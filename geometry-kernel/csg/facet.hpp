#pragma once
// A planar polygon with holes in 3-D double coordinates: an outer loop and hole loops,
// each open (the closing edge runs from the last point to the first) and of at least
// three points. Planarity, simplicity and the loops' relative orientation are not
// checked here.
#include <string>
#include <vector>

#include "geometry-kernel/csg/tri.hpp"

namespace tessark {

struct PlanarFacet {
  std::vector<Vec3> outer;
  std::vector<std::vector<Vec3>> holes;

  // Fewer than three points in a loop is an internal error ("planar facet needs at least
  // 3 vertices", "hole loop needs at least 3 vertices").
  static PlanarFacet make(std::vector<Vec3> outer);
  static PlanarFacet with_holes(std::vector<Vec3> outer, std::vector<std::vector<Vec3>> holes);
  // Every loop in reverse order (holes keep their order): the opposite orientation.
  PlanarFacet reversed() const;
  // The plane of the outer loop: axes by the Newell normal, the first with a nonzero
  // exact area wins. A loop without area is an internal error: "degenerate (collinear)
  // planar facet: ..." when its points lie on one line, else "planar facet of zero area
  // (its outer loop crosses or runs back over itself): ...".
  Projection projection() const;
  // Whether no corner of the outer loop turns against the loop in its projection
  // (collinear corners do not).
  bool is_convex() const;
  // The fan of the outer loop from its first point: (o0, o[k-1], o[k]) for k = 2..n-1.
  std::vector<Tri> fan_triangles() const;
};

// The outer loop as "[[x, y, z], ...]".
std::string to_text(const PlanarFacet& f);

}  // namespace tessark
