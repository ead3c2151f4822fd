#include "geometry-kernel/tet/surface/topology.hpp"

#include <algorithm>

namespace tessark::topology {

bool accepts_face(std::uint32_t face, const FaceAcceptContext& context) {
  const BrepModel& model = *context.model;
  QUELLON_ASSERT(face < model.faces.size() && face < context.probes.size(), "face index");
  if (model.faces[face].facets.empty()) return false;
  const SurfaceKind kind = model.face_surface(face).kind();
  if (kind != SurfaceKind::Plane && kind != SurfaceKind::Discrete) return false;
  if (context.excluded && context.excluded(face)) return false;
  const FaceProbe& probe = context.probes[face];
  return probe.h < context.size(probe.point);
}

bool is_member(std::uint32_t coedge, std::uint64_t face, const MemberContext& context) {
  if (std::find(context.faces.begin(), context.faces.end(), face) == context.faces.end()) return false;
  if (std::find(context.coedges.begin(), context.coedges.end(), coedge) != context.coedges.end()) return false;
  const BrepModel& model = *context.model;
  QUELLON_ASSERT(coedge < model.coedges.size(), "coedge index");
  const std::uint32_t edge = model.coedges[coedge].edge;
  QUELLON_ASSERT(edge < context.edge_flags.size(), "edge flag index");
  return context.edge_flags[edge] == 0;
}

}  // namespace tessark::topology
