#pragma once
// Whether the cuts of one call fit their faces: a chamfer or fillet may take a band of
// each face up to its far side, or up to the band of another cut of the call, and no
// further; a wider cut would cut across the solid and leave a shape nobody drew.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "geometry-kernel/model/brep_cell.hpp"
#include "geometry-kernel/model/edge_cuts/cut_body.hpp"
#include "geometry-kernel/model/edge_cuts/edge_frame.hpp"

namespace tessark::features {

// One picked edge with what its cut is built from.
struct PlannedCut {
  std::array<std::uint32_t, 2> faces{};
  std::array<FaceKey, 2> keys{};
  EdgeFrame frame;
  Section section;
  std::span<const Vec3> points;  // the edge's polyline
};

// How far a cut reaches into each face of its edge, measured square to the edge: the
// chamfer's distance, or the fillet's tangent distance size / tan(φ / 2), φ the angle
// between the faces' inward directions.
double cut_reach(const EdgeFrame& frame, double size, bool fillet);

// None when cut `i` fits; else the reason, checked at the edge's reference point, face
// by face: its band must end on the face ("the cut is wider than face (0, 1) allows: it
// reaches 0.7 into it") and must not end inside the body of another cut of `cuts` ("…
// and meets the cut of the edge between faces [...] (solid, role)"). Touching is fine.
std::optional<std::string> width_refusal(const AssembledModel& model, std::span<const PlannedCut> cuts, std::size_t i,
                                         double size, bool fillet);

}  // namespace tessark::features
