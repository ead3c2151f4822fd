#pragma once
// The sizes a kernel model asks of its mesh: MeshSizing::from_model (declared with the
// record in sizing.hpp, built here from the model's sizes and size rules), and the size
// points the mesh call adds around badly shaped tetrahedra of a finished mesh to refine
// them in its next round.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/model/kernel_model.hpp"
#include "geometry-kernel/sizing.hpp"

namespace tessark {

// The worst-shaped tetrahedron seen so far: its smallest dihedral angle in degrees and
// its centroid.
struct WorstTet {
  double angle = std::numeric_limits<double>::infinity();
  Vec3 centroid{};
  bool operator==(const WorstTet&) const = default;
};

// For a tetrahedron (point indices) whose smallest dihedral angle lies strictly below
// `min_angle`: a size point at its centroid with h half its mean edge length. `worst`
// takes the tetrahedron when its angle lies strictly below the worst one's. An index
// past the points is an internal error.
std::optional<SizePoint> sliver_size_point(const std::array<std::uint64_t, 4>& tet,
                                           std::span<const std::array<double, 3>> points, WorstTet& worst,
                                           double min_angle);

// sliver_size_point of every tetrahedron, in order: the points it returns, in that
// order, and `worst` as the sequential walk leaves it. Runs on the shared pool; the
// result does not depend on the thread count.
std::vector<SizePoint> collect_sliver_size_points(std::span<const std::array<std::uint64_t, 4>> tets,
                                                  std::span<const std::array<double, 3>> points, double min_angle,
                                                  WorstTet& worst);

}  // namespace tessark
