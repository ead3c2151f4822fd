#pragma once
// The chord-deviation rule of every B-rep face and edge of a model: relative rules from
// the sizing's tolerances, or, with a positive deviation factor, absolute rules whose
// tolerance follows the thickness of the face's regions (or, for a sheet, its area over
// its perimeter).
#include <cstdint>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "geometry-kernel/brep/model.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/sizing.hpp"
#include "geometry-kernel/tet/sizing/rule.hpp"

namespace tessark {

// The first value of each id of a size list: later entries with the same id are shadowed.
class FirstValues {
 public:
  explicit FirstValues(const SizeList& list);
  std::optional<double> find(std::uint32_t id) const;

 private:
  absl::flat_hash_map<std::uint32_t, double> values_;
};

namespace sizing {

// One rule per B-rep face and per B-rep edge, in their order. Face rules: the face's
// own curvature value (relative) when it has one; otherwise, with thickness_coefficient
// c > 0, an absolute rule of tolerance 0.5 c L (L the smaller V/A of the regions on the
// two sides, or for a face with one region on both sides its area over its perimeter);
// with c not above 0 the relative default. Edge rules: the edge's own curvature value,
// else the smallest absolute tolerance of its faces, else the relative default. Absolute
// rules take order 1 in sizing modes 0 and 1, else 2. An index out of range in the B-rep
// is an internal error.
SizeSources face_sizes(const Plc& plc, const BrepModel& brep, const MeshSizing& sizing);

}  // namespace sizing
}  // namespace tessark
