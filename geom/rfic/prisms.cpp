#include "geom/rfic/prisms.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace quellon::rfic {
namespace {

bool outside(const Ring2& points, const LayoutWindow& w) {
  double lo[2] = {points[0][0], points[0][1]}, hi[2] = {lo[0], lo[1]};
  for (const Point2& p : points) {
    for (int k = 0; k < 2; ++k) {
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  }
  return hi[0] < w[0] || lo[0] > w[2] || hi[1] < w[1] || lo[1] > w[3];
}

struct Group {
  const PdkLayer* layer;
  std::vector<const LayerPolygon*> polygons;
  std::set<Ring2> seen;
};

}  // namespace

Result<std::vector<LayerObjects>> build_layer_prisms(LayoutScene& scene, const std::vector<LayerPolygon>& polygons,
                                                     const std::vector<PdkLayer>& layers,
                                                     const std::optional<LayoutWindow>& window, bool merge,
                                                     bool thin_conductors) {
  std::vector<Group> groups;
  for (const LayerPolygon& polygon : polygons) {
    auto layer = std::find_if(layers.begin(), layers.end(), [&](const PdkLayer& l) {
      return l.gds == polygon.layer && l.datatype == polygon.datatype;
    });
    if (layer == layers.end()) continue;
    if (window && !polygon.points.empty() && outside(polygon.points, *window)) continue;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.layer->name == layer->name; });
    if (group == groups.end()) group = groups.insert(groups.end(), Group{&*layer, {}});
    // A shape drawn again on the same layer (a repeated element, instances at one
    // spot) adds nothing but a coincident copy: it is taken once.
    if (!group->seen.insert(polygon.points).second) continue;
    group->polygons.push_back(&polygon);
  }

  std::vector<LayerObjects> result;
  result.reserve(groups.size());
  for (const Group& group : groups) {
    const PdkLayer& layer = *group.layer;
    const bool sheets = thin_conductors && layer.type == "metal";
    LayerObjects objects{layer.name, {}};
    objects.ids.reserve(group.polygons.size());
    for (const LayerPolygon* polygon : group.polygons) {
      if (polygon->points.size() < 3)
        return fail(Error::value(
            fmt::format("a polygon on layer {} collapsed to {} unique vertices", layer.name, polygon->points.size())));
      QUELLON_TRY(id, scene.add_polygon({polygon->points}, !sheets, std::nullopt, false, layer.z, layer.thickness, 0.0));
      scene.geometry.name_object(id, layer.name);
      objects.ids.push_back(id);
    }
    if (merge && !sheets && objects.ids.size() >= 2) scene.geometry.add_fuse_group(objects.ids);
    result.push_back(std::move(objects));
  }
  return result;
}

}  // namespace quellon::rfic
