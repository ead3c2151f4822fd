/*
 * Plans the cut of each picked edge before any boolean runs. One walk over the B-rep's edges turns
 * a pick into a PlannedCut and a cutting body, a second pass checks the widths across the finished
 * list, and then the bodies go through the boolean twice. The cuts and bodies lists stay
 * index-aligned. The planned cuts only view polylines held by the model, so it must stay alive and
 * unchanged throughout.
 */
#include "geometry-kernel/model/edge_cuts/cut_edges.hpp"

#include <fmt/format.h>

#include "common/text_format.hpp"
#include "geometry-kernel/geom/faceted_boolean.hpp"
#include "geometry-kernel/model/edge_cuts/cut_body.hpp"
#include "geometry-kernel/model/edge_cuts/cut_width.hpp"

namespace tessark::features {

quellon::Result<CutResult> cut_edges(const AssembledModel& model, std::uint32_t solid_index, std::uint32_t solid_id,
                                    FacetedSolid solid, std::span<const PickerEntry> picker, double size,
                                    std::optional<double> sample_size, bool fillet) {
  using quellon::Error;
  using quellon::fail;
  const char* op = fillet ? "fillet" : "chamfer";
  // Written as a negation so that NaN, which fails every ordered comparison, is refused along with
  // zero and negative sizes.
  if (!(size > 0.0))
    return fail(Error::value(fmt::format("{} size {} must be positive", op, quellon::text::plain(size))));

  CutResult out;
  std::vector<PlannedCut> cuts;
  std::vector<FacetedSolid> bodies;
  auto offset = static_cast<std::uint32_t>(solid.carriers.size());
  for (std::uint32_t e = 0; e < model.brep.edges.size(); ++e) {
    const EdgeFaces faces = edge_faces(model.brep, e, solid_id);
    if (!picked(picker, faces.keys, solid_index)) continue;
    const std::string text = edge_text(faces.keys);
    if (faces.faces.size() != 2)
      return fail(Error::value(fmt::format("{}: the {} does not bound the solid on two faces", op, text)));
    PlannedCut cut{{faces.faces[0], faces.faces[1]}, {faces.keys[0], faces.keys[1]}, {}, {}, model.brep.edges[e].points};
    // The lambda lets the steps fail with plain text and fills cut.frame and cut.section on the
    // way, because width_refusal reads both later.
    auto body = [&]() -> quellon::Result<FacetedSolid, std::string> {
      QUELLON_TRY(frame, edge_frame(model, e, cut.faces, solid_id));
      cut.frame = frame;
      cut.section = cut_section(frame, size, fillet);
      return cut_body(cut.frame, cut.section, cut.points, size, sample_size);
    }();
    if (!body.ok()) return fail(Error::value(fmt::format("{}: the {}: {}", op, text, body.error())));
    // With 6 carriers in the solid and bodies of 5 and 4, the offsets are 6 and 11.
    out.face_offsets.push_back(offset);
    offset += static_cast<std::uint32_t>(body->carriers.size());
    bodies.push_back(std::move(*body));
    cuts.push_back(std::move(cut));
  }
  if (bodies.empty()) return fail(Error::value(fmt::format("{}: no edge matches", op)));
  // Runs after the walk because a cut can collide with one planned later.
  for (std::size_t i = 0; i < cuts.size(); ++i)
    if (auto refusal = width_refusal(model, cuts, i, size, fillet))
      return fail(Error::value(fmt::format("{}: the {}: {}", op, edge_text(cuts[i].keys), *refusal)));

  auto no_assembly = [&](const FacetError& error) {
    return Error::runtime(fmt::format("{}: the cut does not assemble: {}", op, to_text(error)));
  };
  out.solid = solid;
  for (const FacetedSolid& body : bodies) {
    auto cut = boolean_faceted(out.solid, body, BooleanOp::Difference);
    if (!cut.ok()) return fail(no_assembly(cut.error()));
    out.solid = std::move(*cut);
  }
  // Intersects the input solid, not out.solid, from which the bodies are already gone. Empty
  // pieces are dropped, so an index into removed need not match one into face_offsets.
  for (const FacetedSolid& body : bodies) {
    auto piece = boolean_faceted(solid, body, BooleanOp::Intersection);
    if (!piece.ok()) return fail(no_assembly(piece.error()));
    if (!piece->triangles.empty()) out.removed.push_back(std::move(*piece));
  }
  return out;
}

}  // namespace tessark::features
