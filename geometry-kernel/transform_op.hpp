#pragma once
// One move of an object: translation, rotation, mirror or stretch, kept as given so
// that the geometry model can record it and replay it on points and solids.
#include <compare>
#include <variant>

#include "geometry-kernel/geom/vec3.hpp"

namespace tessark {

struct TransformOp {
  // p' = p + d
  struct Translate {
    Vec3 d{};
    bool operator==(const Translate&) const = default;
  };
  // Right-handed turn by `angle` radians about the line through `centre` along `axis`.
  struct Rotate {
    double angle = 0.0;
    Vec3 axis{};
    Vec3 centre{};
    bool operator==(const Rotate&) const = default;
  };
  // Reflection across the plane through `point` with normal `normal`.
  struct Mirror {
    Vec3 normal{};
    Vec3 point{};
    bool operator==(const Mirror&) const = default;
  };
  // p' = centre + factors (component by component) * (p - centre)
  struct Stretch {
    Vec3 factors{};
    Vec3 centre{};
    bool operator==(const Stretch&) const = default;
  };

  std::variant<Translate, Rotate, Mirror, Stretch> value{Translate{}};
  bool operator==(const TransformOp&) const = default;

  // The image of one point, with no validation: a zero rotation axis or mirror normal
  // gives NaN coordinates; a tiny or huge one is made unit without under- or overflow.
  Vec3 apply_point(const Vec3& p) const;
};

}  // namespace tessark
