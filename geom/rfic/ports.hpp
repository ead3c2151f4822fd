#pragma once
// The physics a chip-layout build attaches: lumped-port sheets between two heights
// (placed before the solids' precedence is set), then, on the built model, the walls
// of conductors that are not meshed, the port conditions on the sheets and the outer
// boundary on the air shell (absorbing, or perfectly matched layers).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "geom/layout_scene.hpp"
#include "geom/rfic/gds_layout.hpp"
#include "geom/rfic/mesh_sizing.hpp"
#include "geom/rfic/stack.hpp"

namespace quellon::rfic {

// A height: metres, or a layer of the stack (its top as a sheet's lower end, its
// bottom as the upper end).
struct ZArg {
  struct Height {
    double z;
  };
  struct Layer {
    std::string name;
  };
  std::variant<Height, Layer> value;
};

// One port request: sheets on the polygons of a marker layer, or one sheet along
// `axis` over `span` at `at` across it, from z[0] up to z[1].
struct ViaPort {
  char axis = 'x';  // 'x' or 'y'
  std::array<ZArg, 2> z;
  std::optional<std::pair<double, double>> span;
  std::optional<double> at;
  std::optional<std::int32_t> marker;  // a GDS layer, any datatype
  double z0 = 50.0;                    // ohms
};

struct PortSheet {
  ObjectId id = 0;
  double z0 = 0.0;
};

// The sheets of every port in order, with the warnings of sheets that reach past the
// conductors they join.
struct PlacedPorts {
  std::vector<PortSheet> sheets;
  std::vector<std::string> warnings;
};

// The sheets of every port in order, each with its own size `port` × scale. A port's
// `span` and `at` go onto the layout's grid (the multiple of `grid` metres nearest each,
// made as the layout makes its points; a grid of 0 leaves them): off the grid, a port
// drawn at a conductor's edge would stand a fraction of a database unit from its face.
// A sheet's lower edge is to lie on the drawn polygons of the conductor it rises from
// (the layer named, or the drawn layers whose top is at that height) and its upper edge
// on those of the conductor it reaches: a part on none, a port wider than the strip it
// feeds, is warned of. Failures: "no rectangles on marker layer {}", "ViaPort needs
// either marker or span+at", the stack's missing-layer text, and "rfic.build: " for a
// sheet without area, one whose ends are reversed (a layer's top above the upper end:
// the sheet would cross both conductors) or one that leaves the footprint (x0, y0, x1,
// y1): the slabs end there, and a sheet given in other units than metres (a span of
// (-20, 20)) would grow the model with it.
Result<PlacedPorts> place_port_sheets(LayoutScene& scene, std::span<const ViaPort> ports, const Stack& stack,
                                      std::span<const LayerPolygon> polygons, double grid, const MeshSpec& spec,
                                      const std::array<double, 4>& footprint);

// The length of the segment from a to b that lies on none of the closed polygons
// `rings` (a point on an edge, within `tol`, lies on it).
double uncovered_length(const Point2& a, const Point2& b, std::span<const Ring2* const> rings, double tol);

// The keys of an object's faces at its extreme along `axis` (0, 1, 2), within 1e-9
// of the built model's largest extent; builds the model when needed.
Result<std::vector<FaceKey>> select_faces_at_extreme(Geometry& geometry, ObjectId id, int axis, bool maximum);

// A drawn layer as the walls step sees it.
struct WalledLayer {
  std::string name;
  std::string model;  // "pec" and "sibc" get walls
  double sigma = 0.0;
};

// The build's frame: the air-shell boxes (top, bottom, −x, +x, −y, +y), the footprint
// (x0, y0, x1, y1), the bottom and top of the slabs and the shell thickness.
struct ShellFrame {
  std::array<ObjectId, 6> shell{};
  std::array<double, 4> footprint{};
  double z_bottom = 0.0;
  double z_top = 0.0;
  double air = 0.0;
};

// The wall conditions, then the port conditions, then the outer boundary ("abc" with an
// optional PEC floor, or "pml"), appended to the scene's physics list. Walls and faces
// are read off the built model: the geometry must be complete.
Status add_walls_ports_boundary(LayoutScene& scene, std::span<const WalledLayer> layers,
                                std::span<const PortSheet> ports,
                                const ShellFrame& frame, std::string_view boundary, bool pec_floor);

// A physics record of `kind` on the face keys, in order.
PhysicsRecord record_on_keys(PhysicsKind kind, const std::vector<FaceKey>& keys);

// A wall thickness as recorded: three significant digits ("%.2e" read back).
double wall_thickness_as_recorded(double thickness);

}  // namespace quellon::rfic
