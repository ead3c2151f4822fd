#pragma once
// The per-edge half of chamfers and fillets: the face keys an edge is picked by, the
// picker test, the edge's text in messages, and the checks that give an edge its
// reference point, tangent and the two faces' outward normals and inward directions.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/model/brep_cell.hpp"

namespace tessark::features {

// One picker entry: `kind` 0 (any edge of the solid), 1 (role), 2 (role a, role b) or 3
// (role a, other solid index, role b) and its values; other kinds match nothing.
struct PickerEntry {
  std::uint32_t kind = 0;
  std::array<std::uint32_t, 3> values{};
  bool operator==(const PickerEntry&) const = default;
};

// (solid index, role) of a B-rep face.
using FaceKey = std::pair<std::uint32_t, std::uint32_t>;

// The B-rep faces of an edge that have region `solid_id` on one side, ascending, each
// with its key; a face whose key an earlier face already gave is left out.
struct EdgeFaces {
  std::vector<std::uint32_t> faces;
  std::vector<FaceKey> keys;
};
EdgeFaces edge_faces(const BrepModel& brep, std::uint32_t edge, std::uint32_t solid_id);

// Whether any entry of `picker` takes an edge with these keys, for solid `solid_index`.
bool picked(std::span<const PickerEntry> picker, std::span<const FaceKey> keys, std::uint32_t solid_index);

// "edge between faces [(0, 1), (0, 3)] (solid, role)".
std::string edge_text(std::span<const FaceKey> keys);

// The geometry an edge's cut is built on. For a circle edge `axis` is the circle's unit
// axis through `centre`, `radial` the unit radial direction of `point`, `radius` its
// radius; a line edge leaves them zero.
struct EdgeFrame {
  bool circle = false;
  Vec3 point{};
  Vec3 tangent{};
  std::array<Vec3, 2> normal{};  // out of the solid
  std::array<Vec3, 2> inward{};  // in the face, away from the edge
  Vec3 centre{};
  Vec3 axis{};
  Vec3 radial{};
  double radius = 0.0;
};

// The frame of edge `edge` between the two faces `faces` of region `solid_id`, or the
// reason it takes no cut (the checks of length, curve kind, sides, convexity and
// surface kinds, in that order).
quellon::Result<EdgeFrame, std::string> edge_frame(const AssembledModel& model, std::uint32_t edge,
                                                   std::array<std::uint32_t, 2> faces, std::uint32_t solid_id);

}  // namespace tessark::features
