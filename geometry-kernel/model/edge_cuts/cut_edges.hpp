#pragma once
// Chamfers and fillets on the edges of one solid of a kernel model: the edges are picked
// on the model's B-rep by the roles of their faces, each is checked and given a cutting
// body, and the bodies are subtracted from the solid with the faceted boolean.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/geom/faceted.hpp"
#include "geometry-kernel/model/brep_cell.hpp"
#include "geometry-kernel/model/edge_cuts/edge_frame.hpp"

namespace tessark::features {

// The cut solid, the solid's intersection with each cutting body that is not empty, and
// the first face index of each body's faces in the cut solid (the solid's face count,
// then raised by each body's face count in turn).
struct CutResult {
  FacetedSolid solid;
  std::vector<FacetedSolid> removed;
  std::vector<std::uint32_t> face_offsets;
};

// Chamfers (distance `size`) or fillets (radius `size`, the arc sampled with
// `sample_size`) the edges of `solid` (object `solid_index` of the model, region
// `solid_id`) that `picker` takes, walking the B-rep's edges in id order; bodies are
// subtracted in that order. Every failure is an error and no partial result. What the
// cut asks for is a value error: "chamfer size -1 must be positive", "fillet: no edge
// matches", "chamfer: the edge between faces [(0, 1)] (solid, role) does not bound the
// solid on two faces", "chamfer: the edge between … (solid, role): <reason>", a cut
// wider than its faces allow among the reasons; a boolean that fails is a runtime
// error, "fillet: the cut does not assemble: <boolean's message>".
quellon::Result<CutResult> cut_edges(const AssembledModel& model, std::uint32_t solid_index, std::uint32_t solid_id,
                                    FacetedSolid solid, std::span<const PickerEntry> picker, double size,
                                    std::optional<double> sample_size, bool fillet);

}  // namespace tessark::features
