#pragma once
// The carrier surface of a model face, one per surface of a volume mesh.
#include <cstdint>

namespace tessark {

enum class CarrierKind : std::uint32_t {
  Facets,  // no analytic surface: the face is carried by its own triangles
};

struct Carrier {
  CarrierKind kind = CarrierKind::Facets;
};

}  // namespace tessark
