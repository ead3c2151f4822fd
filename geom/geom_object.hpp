#pragma once
// The records of a geometry's description: its objects (each says how to build a
// solid or a sheet, not what its facets are) and the requests that act on several
// objects (edge cuts, intersections, size requests).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "geom/face_key.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon {

using tessark::Vec3;

// A sheet with its own moves, applied before those of the object that holds it.
struct SheetPiece {
  tessark::Sheet sheet;
  std::vector<tessark::TransformOp> ops;
  bool operator==(const SheetPiece&) const = default;
};

// What an object is. Sheet and SheetPieces are sheets; the other three are solids.
struct ObjectShape {
  // The result of a sheet boolean: several sheets that form one object.
  struct SheetPieces {
    std::vector<SheetPiece> pieces;
    bool operator==(const SheetPieces&) const = default;
  };
  // Sheets swept along `vector`; the object's first `transforms_before` transforms
  // place the sheets before the sweep, the later ones move the solid.
  struct Extrusion {
    std::vector<SheetPiece> pieces;
    Vec3 vector{};
    std::uint64_t transforms_before = 0;
    bool operator==(const Extrusion&) const = default;
  };
  // Solid number `index` of a STEP file, read again at every rebuild.
  struct StepSolid {
    std::string path;
    std::uint64_t index = 0;
    bool operator==(const StepSolid&) const = default;
  };

  std::variant<tessark::PrimitiveSpec, tessark::Sheet, SheetPieces, Extrusion, StepSolid> value{
      tessark::PrimitiveSpec{}};
  bool operator==(const ObjectShape&) const = default;

  bool is_sheet() const {
    return std::holds_alternative<tessark::Sheet>(value) || std::holds_alternative<SheetPieces>(value);
  }
};

// One object of a geometry; its id is its index in the object list.
struct GeomObject {
  std::optional<double> maxh;           // its own target size
  std::optional<double> material_maxh;  // its material's size, used when maxh is none
  std::vector<tessark::TransformOp> transforms;  // in call order
  std::optional<std::string> name;
  ObjectShape shape;
  std::uint64_t order = 0;  // where solids overlap, the later (order, id) wins
  bool is_void = false;     // a hole: its walls become boundary faces
  bool live = true;         // false once removed or used up; the record stays
};

// Which edges an edge cut takes: every edge, or the one where faces of two roles meet.
struct EdgePick {
  struct Every {
    bool operator==(const Every&) const = default;
  };
  struct Roles {
    std::uint32_t role_a = 0;
    std::uint32_t role_b = 0;
    bool operator==(const Roles&) const = default;
  };
  std::variant<Every, Roles> value{Every{}};
  bool operator==(const EdgePick&) const = default;
};

// A chamfer (size = distance) or fillet (size = radius) request on one object.
struct EdgeCut {
  bool fillet = false;
  double size = 0.0;
  std::vector<EdgePick> picks;
  ObjectId object = 0;
  bool is_void = false;  // keep the solid, add what the cut removes as holes
};

struct Intersection {
  ObjectId target = 0;
  std::vector<ObjectId> tools;
};

// A target size on the faces that any of `keys` selects.
struct KeySize {
  std::vector<FaceKey> keys;
  double h = 0.0;
};

// A target size around points.
struct SizePoints {
  std::vector<Vec3> points;
  double h = 0.0;
};

}  // namespace quellon
