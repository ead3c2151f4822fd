#pragma once
// Sheets as outlines in space, and the plane frame in which the sheet booleans meet
// them in two dimensions.
#include <vector>

#include "common/result.hpp"
#include "geom/geom_object.hpp"

namespace quellon {

using tessark::Point2;
using tessark::Ring2;
using tessark::Ring3;

// The boundary of one sheet in space, after all its transforms.
struct SheetOutline {
  Ring3 outer;
  std::vector<Ring3> holes;
};

// A 2-D shape: the first ring is the outer boundary, the others are holes.
using Shape2 = std::vector<Ring2>;

// Points a disc's outline has (and a disc profile has).
inline constexpr int kDiscOutlinePoints = 96;

// The outline of `sheet` moved by `ops`: a plate's four corners, a disc's 96 rim
// points, a polygon's rings at its position. A NURBS sheet has none.
Result<SheetOutline> sheet_outline(const tessark::Sheet& sheet,
                                   const std::vector<tessark::TransformOp>& ops);

// One outline per piece, in order, or the first error.
Result<std::vector<SheetOutline>> sheet_outlines(const std::vector<SheetPiece>& pieces);

// Each point moved through `ops` in list order.
Ring3 apply_transform_ops(Ring3 points, const std::vector<tessark::TransformOp>& ops);

// A plane with orthonormal in-plane axes and the moves that carry the plane z = 0 of
// its own coordinates onto it.
struct PlaneFrame {
  Vec3 origin{};
  Vec3 u{};
  Vec3 v{};
  std::vector<tessark::TransformOp> ops;

  // The frame of the plane through `p` with unit normal `n`.
  static PlaneFrame from_normal(const Vec3& p, const Vec3& n);
};

// Every point as ((p - origin) . u, (p - origin) . v); one shape per outline.
std::vector<Shape2> project_outlines(const std::vector<SheetOutline>& outlines, const PlaneFrame& frame);

// (x + px, y + py, pz) for each (x, y).
Ring3 lift_points_offset(const Ring2& points, const Vec3& offset);

// (x, y, z) for each (x, y).
Ring3 lift_points_at_z(const Ring2& points, double z);

}  // namespace quellon
