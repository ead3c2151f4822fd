#pragma once
// The frame of solids turned together. Solids turned by one rotation that does not map
// the axes onto the axes meet face to face only in the coordinates they were built in:
// turned, their common planes hold only to round-off, and the exact arrangement cuts
// such faces into slivers and gaps where they should coincide. Scene assembly and the
// boolean take such solids into their frame, where those faces are exact again, and
// bring the result back.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include "geometry-kernel/geom/faceted.hpp"

namespace tessark {

struct TurnedFrame {
  // From the frame to the solids' coordinates; its determinant is positive.
  Transform to_scene;
  // Per axis, frame coordinates within the round trip's error of each other merged.
  CoordinateSnap merge;
  // That error: what a point taken into the frame and out again may move.
  double round_trip = 0.0;

  // A point of the solids in the frame: taken back through to_scene, then merged.
  Vec3 into(const Vec3& p) const;
  // A point of the frame in the solids' coordinates.
  Vec3 out(const Vec3& q) const { return to_scene.apply_point(q); }
};

// The frame of the members whose placements turn them alike (up to a map of the axes
// onto the axes) and whose boxes in that frame touch or overlap most often, counted in
// pairs that meet within 1e-9 of the members' diagonal. None when the members' own axes
// serve such pairs at least as often, when no turned pair touches, or when the frame's
// linear part is too ill-conditioned for a round trip to stay near the rounding of the
// coordinates.
std::optional<TurnedFrame> turned_frame(std::span<const FacetedSolid* const> members);

// The input points of some solids keyed by their images in a frame (the first one met
// at an image wins), to bring a result out of the frame: a point where an input point
// lies takes that point's own coordinates, so that what was exact stays exact; any other
// point is mapped out, and a coordinate it then has within the round trip's error of an
// axis plane of the inputs (a value at least three input points share, as on the face
// of a box that is not turned) lies on that plane again.
class FrameOrigins {
 public:
  // Records every position of `object` (for_each_position) under image(p).
  void add(const FacetedSolid& object, absl::FunctionRef<Vec3(const Vec3&)> image);
  // The input point whose image is q, else frame.out(q) put on the inputs' axis planes.
  Vec3 back(const Vec3& q, const TurnedFrame& frame);

 private:
  absl::flat_hash_map<std::array<std::uint64_t, 3>, Vec3> at_;
  // Per axis, the values of the inputs' axis planes, ascending; made on first use.
  std::optional<std::array<std::vector<double>, 3>> planes_;
};

}  // namespace tessark
