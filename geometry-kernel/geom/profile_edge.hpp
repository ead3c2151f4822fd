#pragma once
// The edges of a closed 2-D profile as a caller gives them: edge i runs from vertex i
// to vertex i + 1 (the last back to vertex 0) and is straight, a circular arc given
// by its bulge, or a spline through interior points; and the exact curve each edge
// becomes once the profile is sampled (prim/profile).
#include <cstddef>
#include <memory>
#include <variant>
#include <vector>

#include "geometry-kernel/geom/vec3.hpp"

namespace tessark {

// Defined where it is built (the rational B-spline curves).
struct NurbsCurve2;

struct ProfileEdgeSpec {
  struct Line {
    bool operator==(const Line&) const = default;
  };
  // bulge = tan(included angle / 4); positive turns counter-clockwise, 0 is straight.
  struct Arc {
    double bulge = 0.0;
    bool operator==(const Arc&) const = default;
  };
  // The points strictly between the two end vertices, in order.
  struct Spline {
    std::vector<Point2> interior;
    bool operator==(const Spline&) const = default;
  };

  std::variant<Line, Arc, Spline> value{Line{}};
  bool operator==(const ProfileEdgeSpec&) const = default;
};

// The kind tag of a profile edge: the index of its alternative in ProfileEdge::value.
enum class ProfileEdgeKind : std::size_t { Line = 0, Arc = 1, Spline = 2 };

// The exact curve of one profile edge, kept for the carrier of the face it sweeps. An
// arc is its circle only: the edge's end vertices fix the part it covers. A spline's
// curve is immutable and shared, so a copy adds a reference.
struct ProfileEdge {
  struct Line {
    Point2 start{};
    Point2 end{};
    bool operator==(const Line&) const = default;
  };
  struct Arc {
    double radius = 0.0;
    Point2 centre{};
    bool operator==(const Arc&) const = default;
  };
  struct Spline {
    std::shared_ptr<const NurbsCurve2> curve;
    bool operator==(const Spline&) const = default;
  };

  std::variant<Line, Arc, Spline> value{Line{}};
  bool operator==(const ProfileEdge&) const = default;

  ProfileEdgeKind kind() const { return static_cast<ProfileEdgeKind>(value.index()); }
};

}  // namespace tessark
