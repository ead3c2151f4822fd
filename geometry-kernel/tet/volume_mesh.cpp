/*
 * Builds a volume mesh's topology on first request and keeps it in a cell beside the mesh. The
 * build numbers the faces, then finds each boundary triangle among them to record its surface.
 * Later changes to the tets or boundary do not reach a value already built.
 */
#include "geometry-kernel/tet/volume_mesh.hpp"

#include <tbb/task_arena.h>

#include <algorithm>
#include <mutex>

#include "common/internal_error.hpp"
#include "geometry-kernel/topo/triangle_lookup.hpp"

namespace tessark {

struct VolumeTopologyCell::State {
  std::once_flag once;
  std::optional<VolumeTopology> value;
};

VolumeTopologyCell::VolumeTopologyCell() : state_(std::make_unique<State>()) {}
VolumeTopologyCell::VolumeTopologyCell(const VolumeTopologyCell&) : VolumeTopologyCell() {}
VolumeTopologyCell::VolumeTopologyCell(VolumeTopologyCell&&) noexcept = default;
VolumeTopologyCell& VolumeTopologyCell::operator=(const VolumeTopologyCell& other) {
  // A fresh state discards the value built for the old tets; self-assignment keeps it.
  if (this != &other) state_ = std::make_unique<State>();
  return *this;
}
VolumeTopologyCell& VolumeTopologyCell::operator=(VolumeTopologyCell&&) noexcept = default;
VolumeTopologyCell::~VolumeTopologyCell() = default;

// state_ is null once the cell has been moved from.
bool VolumeTopologyCell::built() const { return state_ && state_->value.has_value(); }

namespace {

VolumeTopology build_volume_topology(const VolumeMesh& mesh) {
  VolumeTopology vt;
  TopologyExtras extras;
  vt.topology = tet::build_topology(mesh.points.size(), mesh.tets, &extras);
  const TriangleLookup& lookup = extras.face_lookup;
  vt.surface_ids.assign(vt.topology.faces.size(), NONE);
  for (const BoundaryTri& b : mesh.boundary) {
    std::array<std::uint32_t, 3> s{static_cast<std::uint32_t>(b.corners[0]),
                                   static_cast<std::uint32_t>(b.corners[1]),
                                   static_cast<std::uint32_t>(b.corners[2])};
    std::sort(s.begin(), s.end());
    // Corners (7, 2, 5) are looked up as (2, 5, 7). A triangle that is not found is skipped, and
    // the last record for a face wins.
    if (auto f = lookup.find(s[0], s[1], s[2])) vt.surface_ids[*f] = b.surface;
  }
  return vt;
}

}  // namespace

const VolumeTopology& VolumeMesh::topology() const {
  if (!topology_cell.state_) quellon::internal_error("volume mesh used after it was moved from");
  auto& state = *topology_cell.state_;
  // Isolated: see OnceCell.
  std::call_once(state.once,
                 [&] { tbb::this_task_arena::isolate([&] { state.value = build_volume_topology(*this); }); });
  return *state.value;
}

}  // namespace tessark
