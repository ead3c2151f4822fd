#pragma once
// The product structure of a STEP file as far as the solids need it: the name of each
// shape representation (the id of the PRODUCT it shapes) and where an assembly places
// it. An odd product structure only leaves a name out, and a relationship without a
// transformation part links its two representations. A transformation part that
// cannot be read is refused (the part would land at the origin), and so is a solid
// placed unreasonably often.
#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "geometry-kernel/geom/faceted.hpp"
#include "geometry-kernel/step/entities.hpp"
#include "geometry-kernel/step/exchange_file.hpp"
#include "geometry-kernel/step/units.hpp"

namespace tessark::step {

// The map taking frame a onto frame b: linear part B·Aᵀ (the frames' axes as
// columns), translation b.origin − B·Aᵀ·a.origin. A point at local coordinates c in a
// lands at the same local coordinates c in b.
Transform placement_transform(const StepFrame& a, const StepFrame& b);

// A representation placed in a parent representation.
struct RepresentationPlacement {
  std::uint32_t parent = 0;
  Transform transform;  // the representation's coordinates into the parent's, both in the file's unit
};

// A path through the placements longer than this is cut there (a cycle ends so).
inline constexpr std::size_t kMaxPlacementDepth = 64;
// A solid placed more often than this is refused, and so is a model of more solid
// copies than this.
inline constexpr std::size_t kMaxSolidPlacements = 100'000;

struct ProductStructure {
  // The units the file is read in, and every representation's own units found so far.
  StepUnits file_units;
  absl::flat_hash_map<std::uint32_t, StepUnits> representation_units;
  // Representation id to its product's id attribute.
  absl::flat_hash_map<std::uint32_t, std::string> rep_names;
  // Representation id to every placement of it, in ascending relationship id: a part
  // used twice in an assembly has two.
  absl::flat_hash_map<std::uint32_t, std::vector<RepresentationPlacement>> placements;
  // Representations related without a usable transformation, in the order found.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
  // Per kind of representation searched for a solid (ADVANCED_BREP_SHAPE_REPRESENTATION,
  // MANIFOLD_SURFACE_SHAPE_REPRESENTATION, SHAPE_REPRESENTATION, in that order): item
  // id to the lowest representation id that has a record whose parameter 1 is a list
  // referencing the item.
  std::array<absl::flat_hash_map<std::uint32_t, std::uint32_t>, 3> representation_of_item;
  // The composed placements of a representation into the outermost parents, one per
  // path, found on first need.
  absl::flat_hash_map<std::uint32_t, std::vector<Transform>> world;
};

// Reads names, placements and links of the whole file. A relationship's two frames
// lie in its two representations, each in its own context's length unit (a part drawn
// in metres inside a millimetre assembly): the placements are rigid maps in the
// file's unit (`units`). Fails on the first relationship whose transformation part
// (its ITEM_DEFINED_TRANSFORMATION and both frames) cannot be read, naming the
// relationship, with the id of the instance that failed.
StepResult<ProductStructure> read_product_structure(const Part21File& file, const StepUnits& units);

// The units of a representation (representation_units, kept in the structure).
StepResult<StepUnits> units_of(ProductStructure& structure, const Part21File& file, std::uint32_t representation);

// Every composed placement of a representation into an outermost parent, one per path
// (placements taken in ascending relationship id, each path cut after
// kMaxPlacementDepth steps): the identity alone when it is not placed. More than
// kMaxSolidPlacements paths fail, with `solid` as the instance being read.
StepResult<std::span<const Transform>> world_transforms(ProductStructure& structure, std::uint32_t representation,
                                                        std::uint32_t solid);

// The first representation listing the solid (advanced B-rep, then manifold surface,
// then plain shape representation), if any.
std::optional<std::uint32_t> solid_representation(const ProductStructure& structure, std::uint32_t solid);

// The units a solid is drawn in: its representation's, the file's when none lists it.
StepResult<StepUnits> solid_units(ProductStructure& structure, const Part21File& file, std::uint32_t solid);

// The name, the placements and the unit of a solid, from solid_representation. The
// name is its product's unless that is empty or written by the Open CASCADE
// translator, else the solid's own name.
struct SolidPlacements {
  std::string name;
  std::vector<Transform> transforms;  // at least one
  double scale = 1.0;                 // the solid's length unit in the file's unit
};
StepResult<SolidPlacements> solid_placements(ProductStructure& structure, const Part21File& file,
                                             const Part21Record& solid);

}  // namespace tessark::step
