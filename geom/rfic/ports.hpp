#pragma once
// The physics a chip-layout build attaches: lumped-port sheets between two heights
// (placed before the solids' precedence is set), then, on the built model, the walls
// of conductors that are not meshed, the port conditions on the sheets and the outer
// boundary on the air shell (absorbing, or perfectly matched layers).
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "geom/extent.hpp"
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

// The sheets of every port in order, each with its own size `port` × scale. Failures:
// "no rectangles on marker layer {}", "ViaPort needs either marker or span+at", the
// stack's missing-layer text, and "rfic.build: " for a sheet without area.
Result<std::vector<PortSheet>> place_port_sheets(LayoutScene& scene, std::span<const ViaPort> ports,
                                                 const Stack& stack, std::span<const LayerPolygon> polygons,
                                                 const MeshSpec& spec);

// What hollowing a layer's solids gives: the keys of their walls and the wall
// thickness 2V/S.
struct HollowWalls {
  std::vector<FaceKey> walls;
  double thickness = 0.0;
};

// What the wall and boundary steps read of the built model; each call builds it
// first when needed and hands back its failure text.
struct ModelQueries {
  std::function<Result<std::vector<FaceKey>>(ObjectId)> faces_of;
  std::function<Result<Extent>(const FaceKey&)> extent_of;
  std::function<Result<Box6>()> bbox;  // (xmin, ymin, zmin, xmax, ymax, zmax)
  // The positions of the extents whose centroid lies at the minimum (or maximum)
  // along axis 0/1/2 within the tolerance.
  std::function<std::vector<std::size_t>(std::span<const Extent>, int axis, bool maximum, double tol)>
      select_extreme;
  // Marks the solids of that name as voids; none when no solid has it.
  std::function<Result<std::optional<HollowWalls>>(std::string_view)> hollow;
};

// The queries on the kernel model of `geometry`.
ModelQueries built_model_queries(Geometry& geometry);

// The keys of an object's faces at its extreme along `axis`, the tolerance 1e-9 of the
// model's largest extent.
Result<std::vector<FaceKey>> select_faces_at_extreme(const ModelQueries& model, ObjectId id, int axis,
                                                      bool maximum);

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
// optional PEC floor, or "pml"), appended to the scene's physics list.
Status add_walls_ports_boundary(LayoutScene& scene, const ModelQueries& model,
                                std::span<const WalledLayer> layers, std::span<const PortSheet> ports,
                                const ShellFrame& frame, std::string_view boundary, bool pec_floor);

// A wall thickness as recorded: three significant digits ("%.2e" read back).
double wall_thickness_as_recorded(double thickness);

}  // namespace quellon::rfic
