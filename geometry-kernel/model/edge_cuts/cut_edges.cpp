#include "geometry-kernel/model/edge_cuts/cut_edges.hpp"

#include <fmt/format.h>

#include "common/text_format.hpp"
#include "geometry-kernel/geom/faceted_boolean.hpp"
#include "geometry-kernel/model/edge_cuts/cut_body.hpp"

namespace tessark::features {

quellon::Result<CutResult, std::string> cut_edges(const AssembledModel& model, std::uint32_t solid_index,
                                                  std::uint32_t solid_id, FacetedSolid solid,
                                                  std::span<const PickerEntry> picker, double size,
                                                  std::optional<double> sample_size, bool fillet) {
  using quellon::fail;
  const char* op = fillet ? "fillet" : "chamfer";
  if (!(size > 0.0)) return fail(fmt::format("{} size {} must be positive", op, quellon::text::plain(size)));

  CutResult out;
  std::vector<FacetedSolid> bodies;
  auto offset = static_cast<std::uint32_t>(solid.carriers.size());
  for (std::uint32_t e = 0; e < model.brep.edges.size(); ++e) {
    const EdgeFaces faces = edge_faces(model.brep, e, solid_id);
    if (!picked(picker, faces.keys, solid_index)) continue;
    const std::string text = edge_text(faces.keys);
    if (faces.faces.size() != 2) return fail(fmt::format("{}: the {} does not bound the solid on two faces", op, text));
    auto body = [&]() -> quellon::Result<FacetedSolid, std::string> {
      QUELLON_TRY(frame, edge_frame(model, e, {faces.faces[0], faces.faces[1]}, solid_id));
      return cut_body(frame, cut_section(frame, size, fillet), model.brep.edges[e].points, size, sample_size);
    }();
    if (!body.ok()) return fail(fmt::format("{}: the {}: {}", op, text, body.error()));
    out.face_offsets.push_back(offset);
    offset += static_cast<std::uint32_t>(body->carriers.size());
    bodies.push_back(std::move(*body));
  }
  if (bodies.empty()) return fail(fmt::format("{}: no edge matches", op));

  auto no_assembly = [&](const FacetError& error) { return fmt::format("{}: the cut does not assemble: {}", op, to_text(error)); };
  out.solid = solid;
  for (const FacetedSolid& body : bodies) {
    auto cut = boolean_faceted(out.solid, body, BooleanOp::Difference);
    if (!cut.ok()) return fail(no_assembly(cut.error()));
    out.solid = std::move(*cut);
  }
  for (const FacetedSolid& body : bodies) {
    auto piece = boolean_faceted(solid, body, BooleanOp::Intersection);
    if (!piece.ok()) return fail(no_assembly(piece.error()));
    if (!piece->triangles.empty()) out.removed.push_back(std::move(*piece));
  }
  return out;
}

}  // namespace tessark::features
