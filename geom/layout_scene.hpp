#pragma once
// The builder state through which the layout builders (layer stacks, FEM JSON scenes)
// fill a geometry with flat polygons and prisms and give them simple materials.
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "geom/geometry.hpp"
#include "geom/physics_store.hpp"
#include "geom/sheet_outline.hpp"

namespace quellon {

// A material as a builder asks for it.
struct NativeMaterialSpec {
  std::optional<Vec3> cond_diag;  // diagonal conductivity, when anisotropic
  std::optional<double> maxh;     // the material's target size
  double er = 1.0;
  double tand = 0.0;
  double conductivity = 0.0;  // S/m
  bool air = false;
};

// A registered material: `name` is the index of its name in the table's name list.
struct NativeMaterial {
  std::uint64_t name = 0;
  NativeMaterialSpec spec;
};

// A polygon: the outer ring, then its holes.
using Polygon2 = std::vector<Ring2>;

// The most polygons one layout places: a model of more takes minutes to build and
// cannot be meshed in reasonable time.
inline constexpr std::size_t kMaxLayoutPolygons = 10000;

// Why the polygon cannot be placed, or nothing: a coordinate beyond the kernel's
// range, a ring of fewer than three points or one that encloses no area (its points
// on one line), or a ring so small against the polygon's extent (a hole thrown far
// away) that double precision cannot place it. Texts name the ring ("the outer ring",
// "hole 2").
std::optional<std::string> polygon_error(const Polygon2& polygon);

struct LayoutScene {
  std::vector<NativeMaterial> materials;  // in registration order
  Geometry& geometry;
  PhysicsStore& table;  // the geometry's material names and material map
  // What the scene placed so far: the box around it, its smallest feature (a polygon's
  // extent, a thickness, a box's side) and the number of polygons.
  static constexpr double kNone = std::numeric_limits<double>::infinity();
  Vec3 placed_lo{kNone, kNone, kNone};
  Vec3 placed_hi{-kNone, -kNone, -kNone};
  double smallest = kNone;
  std::size_t polygons = 0;
  // The bits of every polygon placed (rings, height, thickness): the same polygon
  // placed twice would be two solids on top of each other, which the kernel fuses at
  // great cost.
  absl::flat_hash_set<std::vector<std::uint64_t>> placed{};

  // Takes a shape spanning lo .. hi with smallest feature `feature` into the scene's
  // box, or refuses it ("{what}: ...") when it leaves the kernel's range or leaves
  // the scene with features below 1e-12 of its extent (a vertex thrown far out, a
  // layer of almost no thickness).
  Status admit(const std::string& what, const Vec3& lo, const Vec3& hi, double feature);

  // Registers one material ("air" or "dielectric") on the objects `ids`, setting
  // their material size; an empty list still registers it.
  void add_material(const std::vector<ObjectId>& ids, const NativeMaterialSpec& spec);

  // Places a polygon at height z as a sheet, or extruded by `thickness` as a prism;
  // with `set_size` its own size becomes `maxh`. What was placed before a failed
  // extrusion stays. Refused (ValueError naming the polygon by its first point): the
  // failures of polygon_error and admit, the same polygon placed again, and more than
  // kMaxLayoutPolygons polygons.
  Result<ObjectId> add_polygon(const Polygon2& polygon, bool extrude,
                               const std::optional<NativeMaterialSpec>& material, bool set_size,
                               double z, double thickness, double maxh);

  // One prism per polygon, then one material over all of them. The first error ends
  // the call; the prisms placed before it stay, without material.
  Result<std::vector<ObjectId>> add_prisms(const std::vector<Polygon2>& polygons,
                                           const std::optional<NativeMaterialSpec>& material,
                                           double z, double thickness, double maxh);
};

}  // namespace quellon
