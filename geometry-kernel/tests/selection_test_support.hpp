#pragma once
// Selections on kernel models for the tests of the topology, the sizes and the group
// table: query builders and the topology or ids of a model that must build.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "geometry-kernel/brep/topology.hpp"
#include "geometry-kernel/model/brep_cell.hpp"

namespace tessark::testing {

using IdList = std::vector<std::uint32_t>;

inline const Topology& topology_of(const KernelModel& model) {
  auto topo = Topology::build(model);
  if (!topo.ok()) throw std::runtime_error(topo.error().message);
  return **topo;
}

inline IdList selected(const KernelModel& model, const Selection& query) {
  auto ids = Topology::select(model, query);
  if (!ids.ok()) throw std::runtime_error(ids.error().message);
  return *ids;
}

// A selection of `kind` (0 solids, 1 faces, else edges) with the given filters.
inline Selection selection_of(std::uint8_t kind, std::optional<std::uint32_t> solid = std::nullopt,
                              std::optional<FaceFilter> faces = std::nullopt,
                              std::optional<EdgeFilter> edges = std::nullopt) {
  return Selection{faces, edges, solid, kind};
}

inline FaceFilter facing(const Vec3& direction, double min_cos) {
  FaceFilter f;
  f.direction = direction;
  f.min_cos = min_cos;
  return f;
}

inline FaceFilter face_number(std::uint32_t id) {
  FaceFilter f;
  f.index = id;
  return f;
}

}  // namespace tessark::testing
