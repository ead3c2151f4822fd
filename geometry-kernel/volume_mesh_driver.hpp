#pragma once
// The volume-mesh driver: meshes a model with a sizing and, when the caller asks for a
// number of tetrahedra, meshes again with every size scaled until the count comes
// within 6 % of it or five reruns are spent.
#include <cstdint>
#include <functional>
#include <optional>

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

// A mesh with the sizing that produced it.
struct SizedMesh {
  VolumeMesh mesh;
  MeshSizing sizing;
};

// Meshes `model` with `sizing` completed by its cells_across sizes (S0). With a target
// above 0, S0 without a finite maxh takes the stages' fallback size (so the first mesh
// stays the same), and the driver reruns with S0 scaled by the running factor
// f ·= (n / target)^(1/3) while the count n (0 counted as 1) misses the target by 6 % or
// more, at most five times; the fifth rerun's mesh is returned unchecked. The first
// MeshError of any meshing returns.
quellon::Result<SizedMesh, MeshError> mesh_volume(const AssembledModel& model, const MeshSizing& sizing,
                                                  std::optional<std::uint64_t> target_elements,
                                                  const VolumeMesher& mesher);

}  // namespace tessark
