#include "geometry-kernel/step/topology.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel.hpp"
#include "geometry-kernel/step/curve_entities.hpp"
#include "geometry-kernel/step/product_structure.hpp"
#include "geometry-kernel/step/surface_entities.hpp"

namespace tessark::step {

namespace {

// Only an explicit .F. is false; .T., .U., any other value or a missing parameter is true.
bool flag(const Part21Record& r, std::size_t i) {
  return !(i < r.params.size() && r.params[i].is(Part21Value::Kind::Enum) && r.params[i].text() == "F");
}

// The first record of the two keywords the instance holds; the second's error when neither.
StepResult<const Part21Record*> record_of_either(const Part21File& file, std::uint32_t id, std::string_view first,
                                                 std::string_view second) {
  auto r = file.record(id, first);
  return r ? std::move(r) : file.record(id, second);
}

StepResult<std::size_t> edge_curve(StepDecoder& decoder, std::uint32_t id);

// The edge instances a face's bounds run along, each with its direction.
using EdgeUses = absl::flat_hash_set<std::pair<std::uint32_t, bool>>;

StepResult<StepBound> read_bound(StepDecoder& decoder, std::uint32_t id, EdgeUses& uses) {
  const Part21File& file = decoder.file;
  QUELLON_TRY(bound, record_of_either(file, id, "FACE_OUTER_BOUND", "FACE_BOUND"));
  QUELLON_TRY(loop_id, bound->ref_param(1));
  const bool orientation = flag(*bound, 2);
  if (const Part21Record* vertex_loop = file.find_record(loop_id, "VERTEX_LOOP")) {
    QUELLON_TRY(vertex_id, vertex_loop->ref_param(1));
    QUELLON_TRY(vertex, vertex_point(decoder, vertex_id));
    return StepBound{StepBound::VertexLoop{vertex}};
  }
  QUELLON_TRY(loop, file.record(loop_id, "EDGE_LOOP"));
  QUELLON_TRY(oriented_ids, loop->ref_list(1));
  StepBound::EdgeLoop out;
  out.edges.reserve(oriented_ids.size());
  for (std::uint32_t oriented_id : oriented_ids) {
    QUELLON_TRY(oriented, file.record(oriented_id, "ORIENTED_EDGE"));
    QUELLON_TRY(edge_id, oriented->ref_param(3));
    // A seam runs once each way; an edge that runs twice the same way bounds nothing,
    // and a loop that repeats one edge thousands of times would be sampled as often.
    const bool forward = flag(*oriented, 4);
    if (!uses.insert({edge_id, forward == orientation}).second)
      return quellon::fail(StepError{fmt::format("edge #{} runs twice the same way in the bounds of one face", edge_id),
                                     loop_id});
    QUELLON_TRY(edge, edge_curve(decoder, edge_id));
    out.edges.push_back({edge, forward});
  }
  if (!orientation) {
    std::reverse(out.edges.begin(), out.edges.end());
    for (StepOrientedEdge& e : out.edges) e.forward = !e.forward;
  }
  return StepBound{std::move(out)};
}

StepResult<std::size_t> read_face(StepDecoder& decoder, std::uint32_t id) {
  quellon::cancel::check();
  if (auto known = decoder.face_memo.find(id); known != decoder.face_memo.end()) return known->second;
  QUELLON_TRY(record, record_of_either(decoder.file, id, "ADVANCED_FACE", "FACE_SURFACE"));
  QUELLON_TRY(surface_id, record->ref_param(2));
  QUELLON_TRY(surface, read_surface(decoder, surface_id));
  StepFace face;
  face.surface = surface;
  face.id = id;
  face.sense = flag(*record, 3) != decoder.reversed_surfaces.contains(surface);
  QUELLON_TRY(bound_ids, record->ref_list(1));
  face.bounds.reserve(bound_ids.size());
  EdgeUses uses;
  for (std::uint32_t bound_id : bound_ids) {
    QUELLON_TRY(bound, read_bound(decoder, bound_id, uses));
    face.bounds.push_back(std::move(bound));
  }
  decoder.brep.faces.push_back(std::move(face));
  const std::size_t index = decoder.brep.faces.size() - 1;
  decoder.face_memo.emplace(id, index);
  return index;
}

// The face seen from the other side: loops run backward, the sense turned.
StepFace reversed(const StepFace& face) {
  StepFace out = face;
  out.sense = !face.sense;
  for (StepBound& bound : out.bounds)
    if (auto* loop = std::get_if<StepBound::EdgeLoop>(&bound.value)) {
      std::reverse(loop->edges.begin(), loop->edges.end());
      for (StepOrientedEdge& e : loop->edges) e.forward = !e.forward;
    }
  return out;
}

// The pcurves of an edge whose curve instance is a SURFACE_CURVE or SEAM_CURVE: its
// associated PCURVEs with a non-empty definitional representation, in order.
StepResult<std::vector<StepPcurve>> read_pcurves(StepDecoder& decoder, std::uint32_t curve_id) {
  const Part21File& file = decoder.file;
  std::vector<StepPcurve> out;
  auto curve = file.simple_record(curve_id);
  if (!curve || ((*curve)->keyword != "SURFACE_CURVE" && (*curve)->keyword != "SEAM_CURVE")) return out;
  QUELLON_TRY(geometry, (*curve)->ref_list(2));
  for (std::uint32_t item : geometry) {
    auto pcurve = file.record(item, "PCURVE");
    if (!pcurve) continue;
    QUELLON_TRY(surface_id, (*pcurve)->ref_param(1));
    QUELLON_TRY(surface, read_surface(decoder, surface_id));
    QUELLON_TRY(representation_id, (*pcurve)->ref_param(2));
    QUELLON_TRY(representation, file.record(representation_id, "DEFINITIONAL_REPRESENTATION"));
    QUELLON_TRY(items, representation->ref_list(1));
    if (items.empty()) continue;
    QUELLON_TRY(curve2, read_curve2(file, items[0]));
    out.push_back({surface, std::move(curve2)});
  }
  return out;
}

StepResult<std::size_t> edge_curve(StepDecoder& decoder, std::uint32_t id) {
  if (auto known = decoder.edge_memo.find(id); known != decoder.edge_memo.end()) return known->second;
  QUELLON_TRY(record, decoder.file.record(id, "EDGE_CURVE"));
  StepEdge edge;
  QUELLON_TRY(start_id, record->ref_param(1));
  QUELLON_TRY(start, vertex_point(decoder, start_id));
  QUELLON_TRY(end_id, record->ref_param(2));
  QUELLON_TRY(end, vertex_point(decoder, end_id));
  QUELLON_TRY(curve_id, record->ref_param(3));
  edge.start = start;
  edge.end = end;
  edge.same_sense = flag(*record, 4);
  edge.id = id;
  if (auto known = decoder.curve_memo.find(curve_id); known != decoder.curve_memo.end()) {
    edge.curve = known->second;
  } else {
    QUELLON_TRY(curve, read_curve(decoder, curve_id));
    decoder.brep.curves.push_back(std::move(curve));
    edge.curve = decoder.brep.curves.size() - 1;
    decoder.curve_memo.emplace(curve_id, edge.curve);
  }
  QUELLON_TRY(pcurves, read_pcurves(decoder, curve_id));
  edge.pcurves = std::move(pcurves);
  decoder.brep.edges.push_back(std::move(edge));
  const std::size_t index = decoder.brep.edges.size() - 1;
  decoder.edge_memo.emplace(id, index);
  return index;
}

// The face indices of one shell, reversed copies for a shell oriented .F.
StepResult<void> read_shell(StepDecoder& decoder, std::uint32_t shell_id, std::vector<std::size_t>& faces) {
  const Part21File& file = decoder.file;
  std::uint32_t closed_id = shell_id;
  bool orientation = true;
  if (auto oriented = file.record(shell_id, "ORIENTED_CLOSED_SHELL")) {
    QUELLON_TRY(element, (*oriented)->ref_param(2));
    closed_id = element;
    orientation = flag(**oriented, 3);
  }
  QUELLON_TRY(closed, file.record(closed_id, "CLOSED_SHELL"));
  QUELLON_TRY(face_ids, closed->ref_list(1));
  absl::flat_hash_set<std::uint32_t> listed;
  for (std::uint32_t face_id : face_ids) {
    // A face has one side inside the solid: listed twice it would bound the solid
    // twice, and a file that lists it thousands of times would be copied as often.
    if (!listed.insert(face_id).second)
      return quellon::fail(StepError{fmt::format("face #{} is listed twice in the shell", face_id), closed_id});
    QUELLON_TRY(face, read_face(decoder, face_id));
    if (!orientation) {
      decoder.brep.faces.push_back(reversed(decoder.brep.faces[face]));
      face = decoder.brep.faces.size() - 1;
    }
    faces.push_back(face);
  }
  return {};
}

// A transform's bits, to find two placements that put a solid on itself.
std::array<std::uint64_t, 12> transform_bits(const Transform& t) {
  std::array<std::uint64_t, 12> out{};
  for (int k = 0; k < 9; ++k) out[k] = std::bit_cast<std::uint64_t>(t.linear[k]);
  for (int k = 0; k < 3; ++k) out[9 + k] = std::bit_cast<std::uint64_t>(t.translation[k]);
  return out;
}

// A placement's uniform scale (a mapped item's transformation operator may scale its
// instance) and the rigid map left: the scale goes with the unit's, so that radii and
// curves scale with the points.
std::pair<Transform, double> rigid_and_scale(Transform t) {
  const auto& m = t.linear;
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  const double factor = std::cbrt(det);
  if (!(factor > 0.0) || std::fabs(factor - 1.0) <= 1e-12) return {t, 1.0};
  for (double& x : t.linear) x /= factor;
  return {t, factor};
}

// `shell_owner`: the solid that each closed shell read so far bounds. A shell bounds one
// solid: solids sharing one, or a solid placed twice at one spot, would be copies on
// top of each other, and a small file can make thousands of them.
StepResult<void> read_solid(StepDecoder& decoder, ProductStructure& structure, std::uint32_t id,
                            ShellOwners& shell_owner) {
  const Part21File& file = decoder.file;
  QUELLON_TRY(record, record_of_either(file, id, "MANIFOLD_SOLID_BREP", "BREP_WITH_VOIDS"));
  QUELLON_TRY(outer, record->ref_param(1));
  std::vector<std::uint32_t> shells = {outer};
  if (record->keyword == "BREP_WITH_VOIDS") {
    QUELLON_TRY(voids, record->ref_list(2));
    shells.insert(shells.end(), voids.begin(), voids.end());
  }
  std::vector<std::size_t> faces;
  absl::flat_hash_set<std::uint32_t> listed;
  for (std::uint32_t shell : shells) {
    // A void listed again would be read, and copied, again.
    if (!listed.insert(shell).second)
      return quellon::fail(StepError{fmt::format("shell #{} is listed twice in the solid", shell), id});
    if (auto [owner, fresh] = shell_owner.try_emplace(shell, id); !fresh)
      return quellon::fail(
          StepError{fmt::format("shell #{} bounds solid #{} already", shell, owner->second), id});
    QUELLON_TRY_STATUS(read_shell(decoder, shell, faces));
  }
  QUELLON_TRY(placed, solid_placements(structure, file, *record));
  absl::flat_hash_set<std::array<std::uint64_t, 12>> spots;
  for (const Transform& transform : placed.transforms)
    if (!spots.insert(transform_bits(transform)).second)
      return quellon::fail(StepError{"the assembly places the solid twice at the same spot", id});
  if (placed.transforms.size() > kMaxSolidPlacements - decoder.brep.solids.size())
    return quellon::fail(StepError{fmt::format("the assembly places more than {} solids", kMaxSolidPlacements), id});
  for (const Transform& transform : placed.transforms) {
    const auto [rigid, factor] = rigid_and_scale(transform);
    decoder.brep.solids.push_back({placed.name, faces, rigid, placed.scale * factor, id});
  }
  return {};
}

}  // namespace

StepResult<std::size_t> vertex_point(StepDecoder& decoder, std::uint32_t id) {
  if (auto known = decoder.vertex_memo.find(id); known != decoder.vertex_memo.end()) return known->second;
  QUELLON_TRY(record, decoder.file.record(id, "VERTEX_POINT"));
  QUELLON_TRY(point_id, record->ref_param(1));
  QUELLON_TRY(point, decoder.file.point3(point_id, "CARTESIAN_POINT"));
  decoder.brep.points.push_back(point);
  const std::size_t index = decoder.brep.points.size() - 1;
  decoder.vertex_memo.emplace(id, index);
  return index;
}

StepResult<StepCurve2> read_curve2(const Part21File& file, std::uint32_t id) {
  // A trimmed curve is followed to its basis; a chain that comes back to an id it
  // passed would never end.
  absl::flat_hash_set<std::uint32_t> visited;
  const std::uint32_t first = id;
  for (;;) {
    if (is_bspline_curve(file, id)) {
      QUELLON_TRY(parts, read_bspline_curve(file, id));
      QUELLON_TRY(points, file.points2(parts.point_ids));
      std::vector<double> weights = parts.weights ? std::move(*parts.weights) : std::vector<double>(points.size(), 1.0);
      return bspline_curve2(std::move(parts.knots), std::move(points), std::move(weights), parts.degree, id);
    }
    QUELLON_TRY(record, file.simple_record(id));
    const Part21Record& r = *record;
    const std::string_view k = r.keyword;
    if (k == "TRIMMED_CURVE") {
      QUELLON_TRY(basis, r.ref_param(1));
      visited.insert(id);
      if (visited.contains(basis))
        return quellon::fail(StepError{fmt::format("the trimmed curves from #{} come back to #{}", first, basis), id});
      id = basis;
      continue;
    }
    if (k == "LINE") {
      QUELLON_TRY(point_id, r.ref_param(1));
      QUELLON_TRY(point, file.point2(point_id, "CARTESIAN_POINT"));
      QUELLON_TRY(vector_id, r.ref_param(2));
      QUELLON_TRY(vector, file.record(vector_id, "VECTOR"));
      QUELLON_TRY(direction_id, vector->ref_param(1));
      QUELLON_TRY(d, file.point2(direction_id, "DIRECTION"));
      QUELLON_TRY(magnitude, magnitude_attr(*vector, 2, vector_id));
      const double scale = magnitude / std::max(std::hypot(d[0], d[1]), 1e-300);
      return StepCurve2{StepCurve2::Line{point, {d[0] * scale, d[1] * scale}}};
    }
    if (k == "CIRCLE" || k == "ELLIPSE") {
      QUELLON_TRY(placement_id, r.ref_param(1));
      QUELLON_TRY(placement, axis2_placement_2d(file, placement_id));
      QUELLON_TRY(a, magnitude_attr(r, 2, id));
      if (k == "CIRCLE") return StepCurve2{StepCurve2::Circle{placement.origin, placement.x, a}};
      QUELLON_TRY(b, magnitude_attr(r, 3, id));
      return StepCurve2{StepCurve2::Ellipse{placement.origin, placement.x, a, b}};
    }
    return quellon::fail(StepError{fmt::format("the parameter curve {} is not read", k), id});
  }
}

std::vector<std::uint32_t> solid_ids(const Part21File& file) {
  std::vector<std::uint32_t> ids = file.ids_of_type("MANIFOLD_SOLID_BREP");
  const std::vector<std::uint32_t> with_voids = file.ids_of_type("BREP_WITH_VOIDS");
  ids.insert(ids.end(), with_voids.begin(), with_voids.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

StepResult<void> decode_solids(StepDecoder& decoder, ProductStructure& structure, std::span<const std::uint32_t> ids,
                               ShellOwners& shell_owner) {
  for (std::uint32_t id : ids) QUELLON_TRY_STATUS(read_solid(decoder, structure, id, shell_owner));
  return {};
}

StepResult<void> decode_entities(StepDecoder& decoder) {
  QUELLON_TRY(units, file_units(decoder.file));
  QUELLON_TRY(structure, read_product_structure(decoder.file, units));
  ShellOwners shell_owner;
  return decode_solids(decoder, structure, solid_ids(decoder.file), shell_owner);
}

}  // namespace tessark::step
