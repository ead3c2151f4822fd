// Sheet booleans and sheet profiles of the geometry model.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "geom/geometry.hpp"
#include "geom/polygon_boolean.hpp"
#include "geom/sheet_outline.hpp"

namespace quellon {

using namespace tessark::vec3;
using tessark::Sheet;

namespace {

// Whether every point of every ring lies within t of the plane through p0 with normal n.
bool in_plane(const std::vector<SheetOutline>& outlines, const Vec3& p0, const Vec3& n, double t) {
  // Holes are tested as well as outer rings, since a hole ring out of the plane would be flattened
  // by the projection without notice. An empty list passes.
  for (const SheetOutline& o : outlines) {
    for (const Vec3& p : o.outer) {
      // The comparison is negated so that a NaN distance fails; a plain > would let NaN through.
      if (!(std::abs(dot(n, sub(p, p0))) <= t)) return false;
    }
    for (const Ring3& h : o.holes) {
      for (const Vec3& p : h) {
        if (!(std::abs(dot(n, sub(p, p0))) <= t)) return false;
      }
    }
  }
  return true;
}

// Returns the largest distance from p0 to an outer point, or s if that is larger, so a second call
// can continue from the first one's result. Hole points do not count towards this size.
double farthest_outer_point(const std::vector<SheetOutline>& outlines, const Vec3& p0, double s) {
  for (const SheetOutline& o : outlines) {
    for (const Vec3& p : o.outer) s = std::max(s, norm(sub(p, p0)));
  }
  return s;
}

// The shape that the overlay of the outlines leaves, in the outlines' common plane,
// and the moves that carry it there.
Result<std::pair<ObjectShape, std::vector<tessark::TransformOp>>> overlay_in_plane(
    const std::vector<SheetOutline>& targets, const std::vector<SheetOutline>& tools,
    PolygonOverlay overlay) {
  // Only the targets must be non-empty: the first one's outer ring fixes the plane for everything
  // else. An empty tool list passes through to the overlay.
  if (targets.empty()) return fail(Error::value("an empty sheet operand"));
  const Ring3& first = targets[0].outer;
  // The Newell normal sums over the whole ring and its length grows with the enclosed area, so a
  // ring whose points are all on one line gives zero. An empty ring is given zero here too, so it
  // ends at the error below before first[0] is read.
  const Vec3 big_n = first.empty() ? Vec3{0.0, 0.0, 0.0} : tessark::vec3::newell_normal(first);
  if (dot(big_n, big_n) == 0.0) return fail(Error::value("a degenerate sheet outline has no plane"));
  const Vec3 n = scale(big_n, 1.0 / norm(big_n));
  const Vec3 p0 = first[0];

  double s = farthest_outer_point(targets, p0, std::numeric_limits<double>::min());
  s = farthest_outer_point(tools, p0, s);
  // The tolerance follows the size of the operands: with the farthest outer point 10 units from
  // p0, a point may be 1e-8 off the plane.
  const double t = s * 1e-9;
  if (!in_plane(targets, p0, n, t) || !in_plane(tools, p0, n, t)) {
    return fail(Error::value("sheet booleans need every sheet in one plane"));
  }

  PlaneFrame frame = PlaneFrame::from_normal(p0, n);
  // Both operands go through the same frame; with separate frames their 2-D coordinates could not
  // be compared.
  QUELLON_TRY(result, polygon_boolean(project_outlines(targets, frame), project_outlines(tools, frame),
                                      overlay));
  if (result.empty()) return fail(Error::value("the sheet boolean leaves nothing"));

  // The plane's height is given once. A frame without moves, say the plane z = 3, puts it in the
  // polygon's position as (0, 0, 3); a frame with moves leaves the polygon at z = 0, because the
  // moves already contain the offset.
  const Vec3 position{0.0, 0.0, frame.ops.empty() ? frame.origin[2] : 0.0};
  auto polygon = [&](Shape2& shape) {
    Sheet::Polygon p;
    p.position = position;
    if (!shape.empty()) {
      p.outer = std::move(shape[0]);
      // Ring 0 is the outer boundary and the rest are holes. The rings are moved out, so each
      // result shape can be converted once only.
      p.holes.assign(std::make_move_iterator(shape.begin() + 1), std::make_move_iterator(shape.end()));
    }
    return Sheet{std::move(p)};
  };
  ObjectShape shape;
  if (result.size() == 1) {
    shape.value = polygon(result[0]);
  } else {
    ObjectShape::SheetPieces pieces;
    // The pieces get no moves of their own: they share the frame's moves, which are returned once
    // for the whole object.
    for (Shape2& r : result) pieces.pieces.push_back({polygon(r), {}});
    shape.value = std::move(pieces);
  }
  return std::make_pair(std::move(shape), std::move(frame.ops));
}

}  // namespace

// Returns copies that carry all their moves, so the caller can combine them without the object.
// Whether the object is still live is not tested here.
Result<std::vector<SheetPiece>> Geometry::sheet_pieces(ObjectId id) const {
  const GeomObject& o = object(id);
  if (const Sheet* s = std::get_if<Sheet>(&o.shape.value)) {
    return std::vector<SheetPiece>{{*s, o.transforms}};
  }
  if (const auto* sp = std::get_if<ObjectShape::SheetPieces>(&o.shape.value)) {
    std::vector<SheetPiece> pieces = sp->pieces;
    // A piece's own moves come first and the object's after them, since moves apply in list order
    // and the object's were made on the assembled sheet.
    for (SheetPiece& p : pieces) p.ops.insert(p.ops.end(), o.transforms.begin(), o.transforms.end());
    return pieces;
  }
  return fail(Error::value(fmt::format("a sheet combines with sheets only, object {} is a solid", id)));
}

// Gives the outer ring in space, after the object's moves; holes are not part of a profile. The
// test for several pieces comes first, so such a sheet gets its own message.
Result<tessark::Ring3> Geometry::sheet_profile(ObjectId id) const {
  const GeomObject& o = object(id);
  if (std::holds_alternative<ObjectShape::SheetPieces>(o.shape.value)) {
    return fail(Error::value(fmt::format("sheet {} has several pieces, it is no profile", id)));
  }
  const Sheet* s = std::get_if<Sheet>(&o.shape.value);
  if (!s || !o.live) return fail(Error::value(fmt::format("object {} is not a sheet profile", id)));
  QUELLON_TRY(outline, sheet_outline(*s, o.transforms));
  return std::move(outline.outer);
}

// Everything that can be refused runs before the first write to objects_, so a refused call leaves
// the objects and the built cache as they were.
Status Geometry::sheet_boolean(SheetBooleanOp op, ObjectId target, const std::vector<ObjectId>& tools) {
  check_id(target);
  for (ObjectId t : tools) check_id(t);
  // A target among its tools would be used up by its own result.
  if (std::find(tools.begin(), tools.end(), target) != tools.end()) {
    return fail(Error::value(fmt::format("object {} is both the target and a tool", target)));
  }
  QUELLON_TRY(target_pieces, sheet_pieces(target));
  std::vector<SheetPiece> tool_pieces;
  for (ObjectId t : tools) {
    QUELLON_TRY(pieces, sheet_pieces(t));
    tool_pieces.insert(tool_pieces.end(), std::make_move_iterator(pieces.begin()),
                       std::make_move_iterator(pieces.end()));
  }

  ObjectShape shape;
  std::vector<tessark::TransformOp> ops;
  if (op == SheetBooleanOp::Union) {
    // Each piece already carries its object's moves, so no outline is needed: sheets
    // in different planes, NURBS sheets among them, may be united.
    target_pieces.insert(target_pieces.end(), std::make_move_iterator(tool_pieces.begin()),
                         std::make_move_iterator(tool_pieces.end()));
    // With no tools this still turns a plain sheet into a list of one piece.
    shape.value = ObjectShape::SheetPieces{std::move(target_pieces)};
  } else {
    QUELLON_TRY(target_outlines, sheet_outlines(target_pieces));
    QUELLON_TRY(tool_outlines, sheet_outlines(tool_pieces));
    const PolygonOverlay overlay =
        op == SheetBooleanOp::Intersection ? PolygonOverlay::Intersection : PolygonOverlay::Difference;
    QUELLON_TRY(placed, overlay_in_plane(target_outlines, tool_outlines, overlay));
    shape = std::move(placed.first);
    ops = std::move(placed.second);
  }

  // The object's old transforms are replaced, not extended: they are already inside the pieces of
  // a union or the outlines of an overlay, and keeping them would move the sheet twice. For a
  // union the new list is empty.
  GeomObject& t = objects_[target];
  t.shape = std::move(shape);
  t.transforms = std::move(ops);
  // Tools stay in the list as dead objects, so the ids of the others do not shift.
  for (ObjectId id : tools) objects_[id].live = false;
  drop_cache();
  return {};
}

}  // namespace quellon
