#include "geom/rfic/prisms.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "geom/polygon_boolean.hpp"
#include "geom/rfic/region.hpp"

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

// The most overlapping polygons of a fused layer that are placed as prisms of their
// own (and fused by the kernel); larger clusters are united in the plane.
constexpr std::size_t kFusedOverlaps = 8;

// The group's polygons in clusters of overlapping boxes (overlaps of positive area,
// chained), in order of their first polygon; every polygon in one. Polygons the scene
// would refuse stay alone, so that it names them.
std::vector<std::vector<std::size_t>> overlap_clusters(const std::vector<const LayerPolygon*>& polygons) {
  const std::size_t n = polygons.size();
  std::vector<std::array<double, 4>> boxes(n);
  std::vector<std::size_t> parent(n), order;
  for (std::size_t i = 0; i < n; ++i) {
    parent[i] = i;
    const Ring2& ring = polygons[i]->points;
    if (ring.size() < 3 || polygon_error({ring})) continue;
    std::array<double, 4> b{ring[0][0], ring[0][1], ring[0][0], ring[0][1]};
    for (const Point2& p : ring) b = {std::min(b[0], p[0]), std::min(b[1], p[1]), std::max(b[2], p[0]), std::max(b[3], p[1])};
    boxes[i] = b;
    order.push_back(i);
  }
  auto root = [&](std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  // A sweep along x over the boxes, keeping those still open.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return boxes[a][0] < boxes[b][0]; });
  std::vector<std::size_t> open;
  for (std::size_t i : order) {
    std::erase_if(open, [&](std::size_t j) { return boxes[j][2] <= boxes[i][0]; });
    for (std::size_t j : open)
      if (boxes[j][1] < boxes[i][3] && boxes[i][1] < boxes[j][3]) {
        const std::size_t a = root(i), b = root(j);
        parent[std::max(a, b)] = std::min(a, b);  // the root is the cluster's first polygon
      }
    open.push_back(i);
  }
  std::vector<std::vector<std::size_t>> clusters;
  std::vector<std::size_t> cluster_of(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = root(i);
    if (r == i) {
      cluster_of[i] = clusters.size();
      clusters.push_back({});
    }
    clusters[cluster_of[r]].push_back(i);
  }
  return clusters;
}

struct Group {
  const PdkLayer* layer;
  std::vector<const LayerPolygon*> polygons;
  std::set<Ring2> seen{};
};

// The refusal of a layer whose shapes take the scene past its bound: the layer, the
// count and the array reference that places the most of them.
Error too_many_shapes(const PdkLayer& layer, const std::vector<const LayerPolygon*>& shapes, std::size_t before,
                      std::span<const std::string> array_sources) {
  std::map<std::uint32_t, std::size_t> by_source;
  for (const LayerPolygon* p : shapes)
    if (p->array_source < array_sources.size()) ++by_source[p->array_source];
  const auto most = std::max_element(by_source.begin(), by_source.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  const std::string culprit =
      most == by_source.end() ? ""
                              : fmt::format(": {} places {} of them", array_sources[most->first], most->second);
  return Error::value(fmt::format(
      "GDS layer {} ({}/{}) draws {} polygons, {}more than the {} a layout takes{}; a model of so many takes minutes to "
      "build and cannot be meshed in reasonable time (flatten a smaller cell with top_cell=..., crop the layout or "
      "place fewer shapes)",
      layer.name, layer.gds, layer.datatype, shapes.size(),
      before ? fmt::format("with the {} placed before ", before) : std::string(), kMaxLayoutPolygons, culprit));
}

}  // namespace

Result<std::vector<LayerObjects>> build_layer_prisms(LayoutScene& scene, const std::vector<LayerPolygon>& polygons,
                                                     const std::vector<PdkLayer>& layers,
                                                     const std::optional<LayoutWindow>& window, bool merge,
                                                     bool thin_conductors, std::span<const std::string> array_sources) {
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
    // The shapes drawn count against the layout's bound, not the fewer prisms of their
    // union: a layer past it is refused before any of its shapes is placed, by name.
    if (scene.polygons + group.polygons.size() > kMaxLayoutPolygons)
      return fail(too_many_shapes(layer, group.polygons, scene.polygons, array_sources));
    const bool sheets = thin_conductors && layer.type == "metal";
    LayerObjects objects{layer.name, {}};
    objects.ids.reserve(group.polygons.size());
    auto place = [&](const Polygon2& shape) -> Result<void> {
      QUELLON_TRY(id, scene.add_polygon(shape, !sheets, std::nullopt, false, layer.z, layer.thickness, 0.0));
      scene.geometry.name_object(id, layer.name);
      objects.ids.push_back(id);
      return {};
    };
    const bool fused = merge && !sheets;
    std::vector<std::vector<std::size_t>> clusters;
    if (fused) {
      clusters = overlap_clusters(group.polygons);
    } else {
      for (std::size_t i = 0; i < group.polygons.size(); ++i) clusters.push_back({i});
    }
    for (const std::vector<std::size_t>& cluster : clusters) {
      if (cluster.size() <= kFusedOverlaps) {
        for (std::size_t i : cluster) {
          const LayerPolygon* polygon = group.polygons[i];
          if (polygon->points.size() < 3)
            return fail(Error::value(fmt::format("a polygon on layer {} collapsed to {} unique vertices", layer.name,
                                                 polygon->points.size())));
          QUELLON_TRY_STATUS(place({polygon->points}));
        }
        continue;
      }
      // Larger clusters of overlapping prisms of one fused region are united in the
      // plane first: fused as solids, n of them on top of each other cost the kernel
      // some n^2 intersections and far more pieces (fifty copies a pitch apart took
      // minutes).
      std::vector<region::RegionPolygon> rings;
      rings.reserve(cluster.size());
      for (std::size_t i : cluster) {
        // Counter-clockwise, so that no two copies cancel under the non-zero rule.
        Ring2 ring = group.polygons[i]->points;
        if (region::twice_signed_area(ring) < 0) std::reverse(ring.begin(), ring.end());
        rings.push_back({std::move(ring)});
      }
      QUELLON_TRY(united, union_of_simple_rings(rings));
      scene.polygons += cluster.size() - std::min(cluster.size(), united.size());
      for (const region::RegionPolygon& shape : united) QUELLON_TRY_STATUS(place(shape));
    }
    if (merge && !sheets && objects.ids.size() >= 2) scene.geometry.add_fuse_group(objects.ids);
    result.push_back(std::move(objects));
  }
  return result;
}

}  // namespace quellon::rfic
