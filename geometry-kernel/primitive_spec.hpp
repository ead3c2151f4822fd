#pragma once
// The description of a primitive solid: a kind and that kind's numbers, lists and
// paths. The geometry model stores it and hands it to the primitive builder at every
// rebuild of the kernel model. Lengths are in the model's unit (metres from Python).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "geometry-kernel/geom/profile_edge.hpp"
#include "geometry-kernel/geom/vec3.hpp"

namespace tessark {

struct PrimitiveSpec {
  // Spans position .. position + size.
  struct Box {
    Vec3 size{};
    Vec3 position{};
    bool operator==(const Box&) const = default;
  };
  // Base centre `position`, top `height` along the unit `axis`.
  struct Cylinder {
    std::optional<std::uint64_t> rows;
    double radius = 0.0;
    double height = 0.0;
    Vec3 position{};
    Vec3 axis{};
    std::uint64_t segments = 0;
    bool with_rows = false;
    bool operator==(const Cylinder&) const = default;
  };
  // Subdivision follows the size; `segments` is the least count round a great circle.
  struct Sphere {
    double radius = 0.0;
    Vec3 position{};
    std::uint64_t segments = 0;
    bool operator==(const Sphere&) const = default;
  };
  struct SphereLevel {
    double radius = 0.0;
    Vec3 position{};
    std::uint64_t level = 0;
    bool operator==(const SphereLevel&) const = default;
  };
  // `position` is the leading-edge point of the root section; the span runs along `axis`.
  struct Airfoil {
    double chord = 0.0;
    double span = 0.0;
    Vec3 position{};
    Vec3 axis{};
    std::uint64_t n_per_side = 0;
    std::uint64_t segments = 0;
    bool operator==(const Airfoil&) const = default;
  };
  // Radius r1 at the base, r2 at the top (r2 may be 0).
  struct Cone {
    std::optional<std::uint64_t> rows;
    double r1 = 0.0;
    double r2 = 0.0;
    double height = 0.0;
    Vec3 position{};
    Vec3 axis{};
    std::uint64_t segments = 0;
    bool with_rows = false;
    bool operator==(const Cone&) const = default;
  };
  // The polygon lies in the plane z = position.z, shifted by position, and grows along +z.
  struct PolygonExtrusion {
    std::vector<Point2> outer;
    std::vector<std::vector<Point2>> holes;
    double height = 0.0;
    Vec3 position{};
    bool operator==(const PolygonExtrusion&) const = default;
  };
  struct Torus {
    double major_radius = 0.0;
    double minor_radius = 0.0;
    Vec3 position{};
    Vec3 axis{};
    std::uint64_t segments = 0;
    std::uint64_t ring_segments = 0;
    bool operator==(const Torus&) const = default;
  };
  // Depth size.y along +y over the xz quadrilateral (0,0), (dx,0), (top_x,dz), (0,dz).
  struct Wedge {
    Vec3 size{};
    Vec3 position{};
    double top_x = 0.0;
    bool operator==(const Wedge&) const = default;
  };
  // A round tube of `segments` sides along the path.
  struct Pipe {
    std::vector<Vec3> path;
    double radius = 0.0;
    std::uint64_t segments = 0;
    bool operator==(const Pipe&) const = default;
  };
  // A coil about +z through `position` (the centre of the start circle).
  struct Helix {
    double radius = 0.0;
    double pitch = 0.0;
    double turns = 0.0;
    double wire_radius = 0.0;
    Vec3 position{};
    std::uint64_t points_per_turn = 0;
    std::uint64_t segments = 0;
    bool operator==(const Helix&) const = default;
  };
  // The ruled solid between two rings of equal length.
  struct Loft {
    std::vector<Vec3> a;
    std::vector<Vec3> b;
    bool operator==(const Loft&) const = default;
  };
  // A profile of (r, z) points turned by angle_deg degrees about the axis through `point`.
  struct Revolve {
    std::vector<Point2> points;
    std::vector<ProfileEdgeSpec> edges;
    Vec3 point{};
    Vec3 axis{};
    double angle_deg = 0.0;
    std::uint64_t segments = 0;
    bool operator==(const Revolve&) const = default;
  };
  struct MeshSolid {
    std::vector<Vec3> points;
    std::vector<std::array<std::uint32_t, 3>> triangles;
    bool operator==(const MeshSolid&) const = default;
  };
  // A closed STL or OBJ surface read from `path`.
  struct Import {
    std::string path;
    double crease_deg = 0.0;
    bool z_up = true;
    bool operator==(const Import&) const = default;
  };

  // The alternatives stand in kind order: the variant index is the kind number.
  std::variant<Box, Cylinder, Sphere, SphereLevel, Airfoil, Cone, PolygonExtrusion, Torus, Wedge,
               Pipe, Helix, Loft, Revolve, MeshSolid, Import>
      value{Box{}};
  bool operator==(const PrimitiveSpec&) const = default;

  std::size_t kind() const { return value.index(); }
};

}  // namespace tessark
