#pragma once
// What tessellating one face gives: its triangles, a request to sample some edges
// finer, or the face's failure.
#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "geometry-kernel/geom/carrier.hpp"
#include "geometry-kernel/geom/vec3.hpp"

namespace tessark {

struct FaceResult {
  // The face's carrier and its triangles in model space (possibly none).
  struct Faceted {
    Carrier carrier;
    std::vector<std::array<Vec3, 3>> triangles;
  };
  // Bound segments, by their model-space ends, whose edges must be sampled finer.
  struct Split {
    std::vector<std::array<Vec3, 2>> segments;
  };
  // Why the face cannot be tessellated; `face` is the face's instance id.
  struct Failed {
    std::string message;
    std::uint32_t face = 0;
  };
  std::variant<Faceted, Split, Failed> value;
};

}  // namespace tessark
