#pragma once
// One solid of a STEP file put together from its tessellated faces: the faces turned
// to agree with their neighbours, the triangles with their carriers, the solid's vertex
// points and edge curves, and the solid's placement applied.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "geometry-kernel/step/tessellate/context.hpp"
#include "geometry-kernel/step/tessellate/face_result.hpp"

namespace tessark {

// A solid of a STEP file: its name and its triangulated solid in the file's unit.
struct StepSolid {
  std::string name;
  FacetedSolid solid;
};

namespace tessellate {

// The Faceted result of every model face, indexed by the model's face index; none for
// a face no solid lists.
using FaceTable = std::vector<std::optional<FaceResult::Faceted>>;

// Whether the face at `position` among `faces` runs against its neighbours: over the
// directed edges a→b of its triangles, the other faces' triangles holding b→a agree
// and those holding a→b disagree; it turns when the disagreeing outnumber the agreeing.
// Every face is judged on the triangles as given (before any face turns).
bool face_turned(std::span<const FaceResult::Faceted> faces, std::size_t position);

// The positions of the faces that face_turned would turn, ascending.
std::vector<std::size_t> turned_faces(std::span<const FaceResult::Faceted> faces);

// The positions of the vertices of the solid's face bounds (both ends of every edge of
// its edge loops, the vertex of its vertex loops), sorted by (x, y, z) with equal
// points once.
std::vector<Vec3> solid_vertex_points(const StepBrepSolid& solid, const StepBrep& model);

// The edge indices of the solid's edge loops, ascending, each once.
std::vector<std::size_t> solid_edge_indices(const StepBrepSolid& solid, const StepBrep& model);

// The edge's curve as a feature edge carrying the edge's samples: lines of positive
// finite length, circles, ellipses and B-splines; none for the other curves.
std::optional<EdgeCurve> edge_curve_of(std::size_t edge, const StepBrep& model, std::span<const EdgeSamples> samples);

// The solid from the face table: its faces in shell order (turned where the vote says,
// then all of them when they close and enclose a negative volume, both logged under
// "step.facets"), one carrier each, without triangles whose corners lie on a line (the
// triangle across the long side split at the middle corner instead), its vertex points
// and edge curves, moved by its placement unless that is the identity.
StepSolid assemble_solid(const StepBrepSolid& solid, const FaceTable& faces, const StepBrep& model,
                         std::span<const EdgeSamples> samples);

}  // namespace tessellate
}  // namespace tessark
