#pragma once
// A sheet: a zero-thickness surface of a model (port and impedance sheets, plates,
// discs, planar polygons, NURBS patches), kept as the shape that describes it.
#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "geometry-kernel/geom/vec3.hpp"

namespace tessark {

using Ring2 = std::vector<Point2>;
using Ring3 = std::vector<Vec3>;

struct Sheet {
  // The parallelogram corner, corner + u, corner + u + v, corner + v.
  struct Plate {
    Vec3 corner{};
    Vec3 u{};
    Vec3 v{};
    bool operator==(const Plate&) const = default;
  };
  // A flat disc square to `axis`, faceted with `segments` rim points.
  struct Disc {
    double radius = 0.0;
    Vec3 centre{};
    Vec3 axis{};
    std::uint64_t segments = 24;
    bool operator==(const Disc&) const = default;
  };
  // A polygon with holes in the plane z = 0, shifted by `position`.
  struct Polygon {
    Ring2 outer;
    std::vector<Ring2> holes;
    Vec3 position{};
    bool operator==(const Polygon&) const = default;
  };
  // A rational B-spline patch: control point (i, j) is entry i * counts[1] + j; the
  // parameter domain is bounded by the knots at `domain` (u0, u1, v0, v1).
  struct Nurbs {
    std::vector<double> knots_u;
    std::vector<double> knots_v;
    std::vector<Vec3> control_points;
    std::vector<double> weights;
    std::array<std::uint64_t, 2> degrees{};
    std::array<std::uint64_t, 2> counts{};
    std::array<std::uint64_t, 4> domain{};
    std::array<std::uint64_t, 2> segments{};
    bool operator==(const Nurbs&) const = default;
  };

  std::variant<Plate, Disc, Polygon, Nurbs> value{Plate{}};
  bool operator==(const Sheet&) const = default;

  // The sheet that 3-D points describe: a polygon when their z values agree to
  // 1e-12 of the largest coordinate (at least 1), else a plate when they are the
  // four corners of a parallelogram (no holes), else none. Holes keep only (x, y).
  static std::optional<Sheet> from_points(const Ring3& points, const std::vector<Ring3>& holes);
};

}  // namespace tessark
