#pragma once
// A selection query of the kernel model: solids, faces or edges picked by filters and
// resolved against the model's topology at mesh time. Only the record lives here; the
// size rules, group selections and periodic pairs of the model hold it.
#include <cstdint>
#include <optional>
#include <utility>

#include "geometry-kernel/geom/vec3.hpp"

namespace tessark {

// Absent fields test nothing; a face passes `direction` when direction · normal over
// max(|direction|, 1e-30) is not below `min_cos`.
struct FaceFilter {
  std::optional<Vec3> direction;
  std::optional<Vec3> nearest;
  std::optional<std::uint32_t> index;
  std::optional<std::uint32_t> sheet;
  std::optional<std::uint32_t> solid_index;
  std::optional<std::uint32_t> role;
  double min_cos = 0.9;
  bool operator==(const FaceFilter&) const = default;
};

// `kind` is an edge curve kind code; 255 means any.
struct EdgeFilter {
  std::optional<Vec3> nearest;
  std::optional<std::uint32_t> index;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> between;
  std::uint8_t kind = 255;
  bool operator==(const EdgeFilter&) const = default;
};

// `kind`: 0 solids, 1 faces, any other value edges; `solid` keeps only what touches
// that solid id.
struct Selection {
  std::optional<FaceFilter> face_filter;
  std::optional<EdgeFilter> edge_filter;
  std::optional<std::uint32_t> solid;
  std::uint8_t kind = 0;
  bool operator==(const Selection&) const = default;
};

}  // namespace tessark
