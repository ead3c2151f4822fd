#pragma once
// The volume-mesh driver: meshes a model with a sizing and, when the caller asks for a
// number of tetrahedra, meshes again with every size scaled until the count comes
// within 6 % of it, the count stops answering the scale, or five reruns are spent.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "common/result.hpp"
#include "geometry-kernel/model/brep_cell.hpp"
#include "geometry-kernel/sizing.hpp"
#include "geometry-kernel/tet/mesher/errors.hpp"
#include "geometry-kernel/tet/volume_mesh.hpp"

namespace tessark {

// The call that meshes an assembled model with one sizing (mesher::mesh_blocks in the
// kernel's mesh call, a stand-in in tests).
using VolumeMesher =
    std::function<quellon::Result<VolumeMesh, MeshError>(const AssembledModel&, const MeshSizing&)>;

// The share by which a count may miss its target.
inline constexpr double TARGET_TOLERANCE = 0.06;

// A mesh with the sizing that produced it, and its count of tetrahedra outside the
// regions left out (what a count target is measured on).
struct SizedMesh {
  VolumeMesh mesh;
  MeshSizing sizing;
  std::uint64_t counted = 0;
};

// Meshes `model` with `sizing` completed by its cells_across sizes (S0). With a target
// above 0, S0 without a finite maxh takes the stages' fallback size (so the first mesh
// stays the same), and the driver reruns with S0 scaled while the count n (the
// tetrahedra outside the regions `left_out`, the holes the solver mesh drops; 0 counted
// as 1) misses the target by TARGET_TOLERANCE or more, at most five times. The first
// rerun scales by (n / target)^(1/3); each later one by the power the last two counts
// answered the scale with, each step at most a factor 2 either way. The driver stops
// early when the count hardly answers the scale (it grows less than 0.3 times as fast
// as the scale shrinks: the sizes that thin layers and curved faces need, not the
// global one, fix it) and returns the mesh nearest the target. The first MeshError of
// any meshing returns.
quellon::Result<SizedMesh, MeshError> mesh_volume(const AssembledModel& model, const MeshSizing& sizing,
                                                  std::optional<std::uint64_t> target_elements,
                                                  const VolumeMesher& mesher,
                                                  std::span<const std::uint32_t> left_out = {});

}  // namespace tessark
