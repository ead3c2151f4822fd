#pragma once
// A GDSII layout flattened into one list of polygons in metres, each with its GDS
// layer and datatype: the top cell is chosen (named, or the only unreferenced one) and
// every structure and array reference below it is expanded into transformed copies.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "geom/rfic/gds.hpp"
#include "geom/sheet_outline.hpp"

namespace quellon::rfic {

// No array reference above a flattened shape.
inline constexpr std::uint32_t kNoArraySource = UINT32_MAX;

// One flattened shape: an open ring in metres, in the drawn order and orientation.
struct LayerPolygon {
  Ring2 points;
  std::int32_t layer = 0;
  std::int32_t datatype = 0;  // a box's box type
  // The outermost array reference the shape was placed through (an index into
  // GdsLayout::array_sources), or kNoArraySource: what to name when a layer draws more
  // shapes than a model takes.
  std::uint32_t array_source = kNoArraySource;
};

// The paths of one layer and datatype that the flattened top cell holds: paths are
// not imported, so they are counted to be reported.
struct LeftOutPaths {
  std::int32_t layer = 0;
  std::int32_t datatype = 0;
  std::uint64_t count = 0;
};

struct GdsLayout {
  std::string cell;                   // the top cell's name
  std::vector<LayerPolygon> polygons;  // in flattening order
  double grid = 0.0;                  // metres per database unit: the top cell's points are its multiples
  std::vector<LeftOutPaths> paths;     // by layer, then datatype
  // The array references shapes were placed through, in the order first met: "the
  // array reference to LEAF (32767 x 1) in cell TOP".
  std::vector<std::string> array_sources;
};

// Database coordinates of a cell to metres of the top cell: (a·x + b·y + tx, c·x + d·y + ty).
struct CellTransform {
  double a = 1.0, b = 0.0, c = 0.0, d = 1.0;
  double tx = 0.0, ty = 0.0;

  Point2 apply(double x, double y) const { return {a * x + b * y + tx, c * x + d * y + ty}; }
};

// References nest at most this deep below the top cell.
inline constexpr int kMaxGdsDepth = 64;
// The most polygons a flattened layout holds. Array references multiply a small file
// into any number of polygons; they are counted before any is made.
inline constexpr std::uint64_t kMaxGdsPolygons = 100'000;

// The cells by name (a later cell of a name replaces an earlier one), and every
// reference resolved to its cell once.
struct GdsCellIndex {
  static constexpr std::uint32_t kMissing = UINT32_MAX;

  const gds::Library* library = nullptr;
  // resolved[cell][reference]: the index of the referenced cell, or kMissing.
  std::vector<std::vector<std::uint32_t>> resolved;
  // Once the layout is counted: whether a cell yields any polygon. Instances of a cell
  // that yields none are skipped (an array of arrays of an empty cell would otherwise
  // loop without end and make nothing); empty until counted.
  std::vector<bool> yields_polygons;

  static GdsCellIndex build(const gds::Library& library);
  // The cell of that name, or kMissing.
  std::uint32_t find(const std::string& name) const;

 private:
  std::vector<std::pair<std::string, std::uint32_t>> by_name_;  // sorted by name
};

// The layout of the file at `path`. Failures: "{path}: {reader's text}", "top_cell {}
// not in GDS; available: {}", "GDS has {} top-level cells ({}); specify top_cell=...",
// "GDS has 0 top-level cells: a reference cycle A -> B -> A (...)" and "GDS: cell {}
// holds a reference cycle ..." (naming the cells), "GDS: reference to missing cell {}",
// "GDS: references nest deeper than 64 levels at cell {} (a cycle?)", "GDS: flattening
// cell {} gives {} polygons, more than the 100000 a layout takes: {the reference} in
// cell {} multiplies them; ...", "GDS: a polygon on layer {}/{} in cell {} crosses
// itself at ..." (a drawn shape whose edges cross, in a cell the layout places) and a
// "GDS: " refusal when the flattened layout would not fit in the memory this process
// can reach.
Result<GdsLayout> load_gds_layout(const std::string& path, const std::optional<std::string>& top_cell);

// The same for a library already read; a layout of more than `size_limit` polygons and
// points together is refused like one that does not fit in memory.
Result<GdsLayout> layout_of_library(const gds::Library& library, const std::optional<std::string>& top_cell,
                                    std::uint64_t size_limit = UINT64_MAX);

// Appends the polygons of cell `cell` under `transform` to `out.polygons`, each with the
// outermost array reference above it (in `out.array_sources`); `depth` is 0 for the top
// cell.
Status flatten_cell(std::uint32_t cell, const CellTransform& transform, const GdsCellIndex& index, GdsLayout& out,
                    int depth);

// Drops repeated consecutive points (and NaN steps), then closing points equal to the
// first. Nothing else is checked.
Ring2 clean_ring(const Ring2& points);
void clean_ring_in_place(Ring2& points);

}  // namespace quellon::rfic
