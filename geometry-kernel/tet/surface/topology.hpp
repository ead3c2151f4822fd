#pragma once
// Surface-stage tests on a block's model: which faces the driver meshes as small
// planar or discrete faces, and which co-edges of a face group a per-face job keeps.
// Both only read their inputs.
#include <cstdint>
#include <functional>
#include <span>

#include "geometry-kernel/brep/model.hpp"
#include "geometry-kernel/geom/vec3.hpp"

namespace tessark::topology {

// The driver's record of a face: a length h to compare with the mesh size at `point`.
struct FaceProbe {
  double h = 0.0;
  Vec3 point{};
};

struct FaceAcceptContext {
  std::span<const FaceProbe> probes;  // per face of the model
  const BrepModel* model = nullptr;
  std::function<bool(std::uint32_t face)> excluded;
  std::function<double(const Vec3& p)> size;  // the mesh size at p
};

// True for a face with facets, carried by a plane or a discrete surface, not excluded,
// whose h lies strictly below the size at its point (false for NaN on either side).
bool accepts_face(std::uint32_t face, const FaceAcceptContext& context);

struct MemberContext {
  std::span<const std::uint64_t> faces;     // the faces of the job
  std::span<const std::uint32_t> coedges;   // co-edges left out
  std::span<const std::uint8_t> edge_flags;  // per B-rep edge, 1 = flagged
  const BrepModel* model = nullptr;
};

// True for co-edge `coedge` (of face `face`) when the face is listed, the co-edge is
// not, and its edge is unflagged.
bool is_member(std::uint32_t coedge, std::uint64_t face, const MemberContext& context);

}  // namespace tessark::topology
