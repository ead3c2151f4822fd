/*
 * Turns sheets into rings of points in space and maps such rings into the coordinates of one
 * plane. sheet_outline takes the rings from the kind of sheet and then applies the moves;
 * sheet_outlines does this piece by piece. PlaneFrame::from_normal gives the origin and axes that
 * project_outlines measures against, and its moves lead the other way, from z = 0 back into the
 * plane. Shapes that are to be combined must be projected with the same frame.
 */
#include "geom/sheet_outline.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quellon {

using namespace tessark::vec3;
using tessark::Sheet;
using tessark::TransformOp;

namespace {

Ring3 disc_ring(const Sheet::Disc& d) {
  const Vec3 n = scale(d.axis, 1.0 / norm(d.axis));
  // The helper axis must not be nearly parallel to n, or the cross product would shrink towards
  // zero. For the axis (0, 0, 2), n is (0, 0, 1), h is x, e1 becomes (0, 1, 0) and e2 (-1, 0, 0),
  // so the ring starts at +y and runs anticlockwise seen from the tip of n.
  const Vec3 h = std::abs(n[0]) < 0.9 ? Vec3{1.0, 0.0, 0.0} : Vec3{0.0, 1.0, 0.0};
  const Vec3 nh = cross(n, h);
  const Vec3 e1 = scale(nh, 1.0 / norm(nh));
  const Vec3 e2 = cross(n, e1);
  Ring3 ring;
  ring.reserve(kDiscOutlinePoints);
  for (int j = 0; j < kDiscOutlinePoints; ++j) {
    // With 96 points the step is 3.75 degrees. The last point is at 356.25 degrees: the first is
    // not repeated to close the ring.
    const double theta = j * 2.0 * std::numbers::pi / kDiscOutlinePoints;
    const double c = d.radius * std::cos(theta);
    const double s = d.radius * std::sin(theta);
    ring.push_back({d.centre[0] + c * e1[0] + s * e2[0], d.centre[1] + c * e1[1] + s * e2[1],
                    d.centre[2] + c * e1[2] + s * e2[2]});
  }
  return ring;
}

}  // namespace

Result<SheetOutline> sheet_outline(const Sheet& sheet, const std::vector<TransformOp>& ops) {
  SheetOutline out;
  if (const auto* p = std::get_if<Sheet::Plate>(&sheet.value)) {
    out.outer = {p->corner, add(p->corner, p->u), add(add(p->corner, p->u), p->v),
                 add(p->corner, p->v)};
  } else if (const auto* d = std::get_if<Sheet::Disc>(&sheet.value)) {
    out.outer = disc_ring(*d);
  } else if (const auto* poly = std::get_if<Sheet::Polygon>(&sheet.value)) {
    out.outer = lift_points_offset(poly->outer, poly->position);
    out.holes.reserve(poly->holes.size());
    for (const Ring2& h : poly->holes) out.holes.push_back(lift_points_offset(h, poly->position));
  } else {
    return fail(Error::value("a NURBS sheet does not take part in sheet booleans"));
  }
  out.outer = apply_transform_ops(std::move(out.outer), ops);
  for (Ring3& h : out.holes) h = apply_transform_ops(std::move(h), ops);
  return out;
}

Result<std::vector<SheetOutline>> sheet_outlines(const std::vector<SheetPiece>& pieces) {
  std::vector<SheetOutline> outlines;
  outlines.reserve(pieces.size());
  for (const SheetPiece& piece : pieces) {
    QUELLON_TRY(outline, sheet_outline(piece.sheet, piece.ops));
    outlines.push_back(std::move(outline));
  }
  return outlines;
}

Ring3 apply_transform_ops(Ring3 points, const std::vector<TransformOp>& ops) {
  for (const TransformOp& op : ops) {
    for (Vec3& p : points) p = op.apply_point(p);
  }
  return points;
}

PlaneFrame PlaneFrame::from_normal(const Vec3& p, const Vec3& n) {
  PlaneFrame f;
  if (std::abs(n[0]) < 1e-12 && std::abs(n[1]) < 1e-12) {
    // Along +z or -z: the frame is the plane z = p.z itself.
    f.origin = {0.0, 0.0, p[2]};
    // The axes are the same for +z and -z, so for -z the cross product of u and v points against
    // n. ops stays empty, which tells overlay_in_plane to put the height in the polygon's
    // position.
    f.u = {1.0, 0.0, 0.0};
    f.v = {0.0, 1.0, 0.0};
    return f;
  }
  // Rounding can leave n[2] just above 1, where acos gives NaN, hence the clamp. k is z cross n,
  // the axis that turns z into n: for n = (1, 0, 0) it is (0, 1, 0) with a quarter turn.
  const double theta = std::acos(std::min(std::max(n[2], -1.0), 1.0));
  const Vec3 k{-n[1], n[0], 0.0};
  const double d = dot(n, p);
  const TransformOp turn{TransformOp::Rotate{theta, k, {0.0, 0.0, 0.0}}};
  // The order matters: the turn tilts z = 0 about the world origin, then the shift by d along n
  // brings it to the plane. The frame's origin is thus the plane's point nearest the world origin,
  // not p, and a projected point (a, b) returns to origin + a u + b v.
  f.ops = {turn, TransformOp{TransformOp::Translate{scale(n, d)}}};
  f.origin = scale(n, d);
  f.u = turn.apply_point({1.0, 0.0, 0.0});
  f.v = turn.apply_point({0.0, 1.0, 0.0});
  return f;
}

std::vector<Shape2> project_outlines(const std::vector<SheetOutline>& outlines, const PlaneFrame& frame) {
  auto project = [&](const Ring3& ring) {
    Ring2 out;
    out.reserve(ring.size());
    for (const Vec3& p : ring) {
      const Vec3 w = sub(p, frame.origin);
      out.push_back({dot(w, frame.u), dot(w, frame.v)});
    }
    return out;
  };
  std::vector<Shape2> shapes;
  shapes.reserve(outlines.size());
  for (const SheetOutline& o : outlines) {
    Shape2 shape;
    shape.reserve(1 + o.holes.size());
    shape.push_back(project(o.outer));
    for (const Ring3& h : o.holes) shape.push_back(project(h));
    shapes.push_back(std::move(shape));
  }
  return shapes;
}

Ring3 lift_points_offset(const Ring2& points, const Vec3& offset) {
  Ring3 out;
  out.reserve(points.size());
  for (const Point2& p : points) out.push_back({p[0] + offset[0], p[1] + offset[1], offset[2]});
  return out;
}

Ring3 lift_points_at_z(const Ring2& points, double z) {
  return lift_points_offset(points, {0.0, 0.0, z});
}

}  // namespace quellon
