#pragma once
// Seams that stray from their surface. A seam (an edge that bounds one face twice, where
// a closed surface meets itself) is carried into the face's parameters by inverting the
// surface; off the surface its samples land on either side of the cut at random, and
// the face's bound tangles into crossings that no finer sampling removes. Such a face
// is refused before it is tessellated.
#include <optional>

#include "geometry-kernel/step/tessellate/context.hpp"
#include "geometry-kernel/step/tessellate/face_result.hpp"

namespace tessark::tessellate {

// The face's failure when a sample of one of its seams (in the context's samples) lies
// farther than the chord tolerance from its surface, to which no facet along it could
// then be held: the seam farthest off, with that distance.
std::optional<FaceResult::Failed> seam_off_surface(const TessContext& context, const StepFace& face);

}  // namespace tessark::tessellate
