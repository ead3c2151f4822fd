#pragma once
// The two records at the ends of scene assembly: the Scene it reads (the kernel model's
// solids with their ids, and its sheets) and the piecewise-linear complex it returns,
// one welded triangle set in which every triangle knows its face, the sheet lying on it
// and the regions on its two sides. Also the error of assembly and the one query run on
// a finished complex, the thickness of each region.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "geometry-kernel/geom/carrier.hpp"
#include "geometry-kernel/geom/faceted.hpp"
#include "geometry-kernel/geom/vec3.hpp"

namespace tessark {

// The sheet number of the mesher's cutting planes.
inline constexpr std::uint32_t kCuttingPlaneSheet = 0xFFFFFFFFu;

// A sheet of a scene and its number (at least 1; the mesher's cutting planes use
// kCuttingPlaneSheet).
struct SheetEntry {
  FacetedSolid sheet;
  std::uint32_t number = 0;
};

// What assembly reads, borrowed from its owner (the kernel model, or the mesher's block
// driver with its cutting planes). Several solids may share one id: they then form one
// region. Ids start at 1; region 0 is the space outside every solid.
struct Scene {
  std::span<const FacetedSolid> objects;
  std::span<const std::uint32_t> ids;  // parallel to objects
  std::span<const SheetEntry> sheets;
};

// The face_solids entry of a sheet's face.
inline constexpr std::uint32_t kSheetFace = 0xFFFFFFFFu;

// The object an input facet or an error belongs to: a solid by its index in
// Scene::objects, or a sheet by its number.
struct SolidIndex {
  std::size_t index = 0;
  bool operator==(const SolidIndex&) const = default;
};
struct SheetNumber {
  std::uint32_t number = 0;
  bool operator==(const SheetNumber&) const = default;
};
using ObjectRef = std::variant<SolidIndex, SheetNumber>;

// Calls visit(object, ObjectRef) for every solid of the scene in order, then every
// sheet: the order of the global face numbering and of the complex's feature lists.
template <class Visit>
void for_each_object(const Scene& scene, Visit&& visit) {
  for (std::size_t i = 0; i < scene.objects.size(); ++i) visit(scene.objects[i], ObjectRef{SolidIndex{i}});
  for (const SheetEntry& s : scene.sheets) visit(s.sheet, ObjectRef{SheetNumber{s.number}});
}

// Where an input facet of the arrangement comes from: its object and the global index
// of its face.
struct FacetSource {
  ObjectRef object;
  std::uint32_t face = 0;
};

// A scene that does not assemble, and the object to blame.
struct AssembleError {
  ObjectRef object;
  std::string message;
  bool out_of_memory = false;  // refused for want of memory: the message says why, not the object
};
// "solid 2 does not assemble: …" or "sheet 3 does not assemble: …".
std::string to_text(const AssembleError& e);

// The regions on the two sides of a triangle: `front` on the side (b − a) × (c − a)
// points to, `back` on the other.
struct RegionPair {
  std::uint32_t front = 0;
  std::uint32_t back = 0;
  bool operator==(const RegionPair&) const = default;
};

using PlcTriangle = std::array<std::uint32_t, 3>;
using PlcEdge = std::array<std::uint32_t, 2>;

// The piecewise-linear complex of a scene. Global face numbering: the faces of
// objects[0] first, then those of objects[1], …, then those of sheets[0], sheets[1], …;
// a face's global index is the carrier count of all objects before its own plus its
// index inside its object. Invariants kept by assembly: the per-triangle lists have one
// entry per triangle and the per-face lists one per carrier, every index is in range,
// no triangle repeats a vertex or the three vertices of another (before the T-junction
// fans), and every triangle separates two regions or carries a sheet. Where solids
// overlap, the later one in `objects` owns the overlap. Copies share the carriers' and
// edge curves' parts.
struct Plc {
  // Welded vertex positions; some may be used by no triangle.
  std::vector<Vec3> vertices;
  // Corner order as in the facet the triangle was cut from.
  std::vector<PlcTriangle> triangles;
  // The sheet number on the triangle, 0 for none; the largest one where coincident
  // triangles were merged.
  std::vector<std::uint32_t> triangle_sheets;
  // Global face index.
  std::vector<std::uint32_t> triangle_faces;
  std::vector<RegionPair> triangle_regions;
  // Per global face.
  std::vector<Carrier> carriers;
  // The face's solid index in `objects`, kSheetFace for a sheet's face.
  std::vector<std::uint32_t> face_solids;
  // The face's index inside its own object (the kernel model names faces by it).
  std::vector<std::uint32_t> face_roles;
  // Per solid, its placement.
  std::vector<Transform> placements;
  // Edges on the objects' feature segments, smaller vertex first; sorted, no repeats.
  std::vector<PlcEdge> feature_edges;
  // The vertices the objects' points fall on; sorted, no repeats.
  std::vector<std::uint32_t> corners;
  // Every solid's edge curves in object order, then every sheet's.
  std::vector<EdgeCurve> edge_curves;

  // Per region other than 0 that encloses a positive volume with a positive boundary
  // area, ascending by region: twice its volume over its boundary area (a slab of
  // thickness t and large extent gives about t).
  std::vector<std::pair<std::uint32_t, double>> region_thickness() const;
};

}  // namespace tessark
