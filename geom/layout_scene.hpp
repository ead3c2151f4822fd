#pragma once
// The builder state through which the layout builders (layer stacks, FEM JSON scenes)
// fill a geometry with flat polygons and prisms and give them simple materials.
#include <cstdint>
#include <optional>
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

struct LayoutScene {
  std::vector<NativeMaterial> materials;  // in registration order
  Geometry& geometry;
  PhysicsStore& table;  // the geometry's material names and material map

  // Registers one material ("air" or "dielectric") on the objects `ids`, setting
  // their material size; an empty list still registers it.
  void add_material(const std::vector<ObjectId>& ids, const NativeMaterialSpec& spec);

  // Places a polygon at height z as a sheet, or extruded by `thickness` as a prism;
  // with `set_size` its own size becomes `maxh`. What was placed before a failed
  // extrusion stays.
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
