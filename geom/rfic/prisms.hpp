#pragma once
// The polygons of a flattened layout placed in a geometry layer by layer of a process
// stack: a prism from each layer's bottom through its thickness, or a flat sheet at its
// bottom for metal layers when thin conductors are asked for.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "geom/layout_scene.hpp"
#include "geom/rfic/gds_layout.hpp"
#include "geom/rfic/stack.hpp"

namespace quellon::rfic {

// (x0, y0, x1, y1): a polygon whose bounding box meets it (touching counts) is used.
using LayoutWindow = std::array<double, 4>;

// The objects of one stack layer, named after it, in polygon order.
struct LayerObjects {
  std::string layer;
  std::vector<ObjectId> ids;
};

// Each polygon goes to the first of `layers` (bottom to top) on its GDS layer and
// datatype; unmatched ones and, with a window, those outside it are dropped. Layers
// come out in the order the layout first draws them; layers of one name share one
// entry. With `merge`, a cluster of more than 8 polygons of a layer whose boxes
// overlap (chained) is first united in the plane (one prism per united polygon, in the
// place of the cluster's first polygon), and the prisms of a layer with two or more
// form one fuse group (sheets never do). Adds no materials and no sizes. Failures: "a polygon on layer {}
// collapsed to {} unique vertices", a layer that would take the scene past its
// kMaxLayoutPolygons ("GDS layer M1 (1/0) draws 32767 polygons, more than the 10000
// a layout takes: the array reference to LEAF (32767 x 1) in cell TOP places 32767 of
// them; ...", naming the array reference of `array_sources` that places the most)
// and the scene's own texts; objects placed before a failure stay.
Result<std::vector<LayerObjects>> build_layer_prisms(LayoutScene& scene, const std::vector<LayerPolygon>& polygons,
                                                     const std::vector<PdkLayer>& layers,
                                                     const std::optional<LayoutWindow>& window, bool merge,
                                                     bool thin_conductors,
                                                     std::span<const std::string> array_sources = {});

}  // namespace quellon::rfic
