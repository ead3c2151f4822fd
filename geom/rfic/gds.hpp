#pragma once
// Our GDSII stream reader: a library's units and its cells with the elements the layout
// loader places (boundaries, boxes, structure and array references). Texts and nodes
// are parsed and checked but not kept; of a path only its layer is kept, so that what
// the layout leaves out can be said. A malformed stream is refused with a text that
// ends in "at byte {n}", n the offset of the offending record.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace quellon::rfic::gds {

using IntPoint = std::array<std::int32_t, 2>;

// STRANS, MAG and ANGLE of a reference.
struct Transformation {
  bool reflect = false;  // about the x axis, before the rotation
  bool absolute_magnification = false;
  bool absolute_angle = false;
  std::optional<double> magnification;
  std::optional<double> angle_deg;
};

// A BOUNDARY, or a BOX with its box type as datatype. Layers and datatypes are the
// stream's 16-bit values read unsigned (0 to 65535).
struct Shape {
  std::int32_t layer = 0;
  std::int32_t datatype = 0;
  std::vector<IntPoint> points;  // as drawn; a closing point repeated
};

// An SREF (columns = rows = 1, one point) or an AREF (three points).
struct Reference {
  std::string cell;
  std::array<IntPoint, 3> points{};
  std::int32_t columns = 1;
  std::int32_t rows = 1;
  bool is_array = false;
  std::optional<Transformation> transformation;
};

// A PATH: its layer and datatype (the stream's values read unsigned), nothing more.
struct PathLayer {
  std::int32_t layer = 0;
  std::int32_t datatype = 0;
};

enum class ElementKind : std::uint8_t { Shape, Reference };

// One kept element: an index into its cell's shapes or references, in file order.
struct ElementRef {
  ElementKind kind;
  std::uint32_t index;
};

struct Cell {
  std::string name;
  std::vector<Shape> shapes;
  std::vector<Reference> references;
  std::vector<ElementRef> elements;  // file order over both lists
  std::vector<PathLayer> paths;      // file order
};

struct Library {
  std::string name;
  double user_units_per_db_unit = 0.0;  // UNITS' first real
  double meters_per_db_unit = 0.0;      // UNITS' second real
  std::vector<Cell> cells;              // file order
};

// The library in a stream held in memory.
Result<Library> parse(std::span<const std::uint8_t> stream);

// The library of the file at `path`; every failure reads "{path}: {text}".
Result<Library> read_file(const std::string& path);

// An 8-byte GDSII real (excess-64 base-16 exponent, 56-bit mantissa).
double decode_real(const std::uint8_t* bytes);

}  // namespace quellon::rfic::gds
