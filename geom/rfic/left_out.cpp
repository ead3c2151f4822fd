/*
 * Turns the polygon list and path counts of a flattened layout into warning texts, without
 * changing the layout or failing. Both functions match a shape to the stack by the exact pair of
 * GDS number and datatype. Paths on a pair the stack takes are reported by the first; polygons and
 * paths on a pair it does not take are tallied together by the second. A path entry can therefore
 * appear in one of the two lists but not in both.
 */
#include "geom/rfic/left_out.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

namespace quellon::rfic {
namespace {

std::string counted(std::uint64_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

bool is_mapped(const std::vector<PdkLayer>& layers, std::int32_t layer, std::int32_t datatype) {
  return std::any_of(layers.begin(), layers.end(),
                     [&](const PdkLayer& l) { return l.gds == layer && l.datatype == datatype; });
}

}  // namespace

std::vector<std::string> left_out_path_warnings(const GdsLayout& layout, const std::vector<PdkLayer>& layers) {
  std::vector<std::string> out;
  for (const LeftOutPaths& paths : layout.paths) {
    const auto layer = std::find_if(layers.begin(), layers.end(), [&](const PdkLayer& l) {
      return l.gds == paths.layer && l.datatype == paths.datatype;
    });
    // A pair no stack layer takes is passed over here because unmapped_layer_warnings tallies its
    // paths.
    if (layer == layers.end() || paths.count == 0) continue;
    out.push_back(fmt::format("GDS: {} on layer {} ({}/{}) left out; paths are not imported, draw them as boundaries",
                              counted(paths.count, "path", "paths"), layer->name, paths.layer, paths.datatype));
  }
  return out;
}

std::vector<std::string> unmapped_layer_warnings(const GdsLayout& layout, const std::vector<PdkLayer>& layers,
                                                 std::span<const std::int32_t> markers) {
  // (layer, datatype) -> (polygons, paths)
  std::map<std::pair<std::int32_t, std::int32_t>, std::pair<std::uint64_t, std::uint64_t>> left;
  // Markers are compared by GDS number alone: with marker 200, shapes on 200/0 and 200/5 are both
  // left unreported unless a stack layer takes them anyway.
  const auto unused = [&](std::int32_t layer, std::int32_t datatype) {
    return !is_mapped(layers, layer, datatype) && std::find(markers.begin(), markers.end(), layer) == markers.end();
  };
  // The map starts a new pair at zero counts and keeps its keys sorted, which is what puts the
  // warnings in ascending order.
  for (const LayerPolygon& polygon : layout.polygons)
    if (unused(polygon.layer, polygon.datatype)) ++left[{polygon.layer, polygon.datatype}].first;
  for (const LeftOutPaths& paths : layout.paths)
    if (paths.count > 0 && unused(paths.layer, paths.datatype)) left[{paths.layer, paths.datatype}].second += paths.count;
  std::vector<std::string> out;
  for (const auto& [key, counts] : left) {
    const auto [gds, datatype] = key;
    std::string what;
    // A key enters the map only with a count above zero, so the text is never empty: counts (3, 1)
    // read "3 polygons and 1 path".
    if (counts.first > 0) what = counted(counts.first, "polygon", "polygons");
    if (counts.second > 0) what += (what.empty() ? "" : " and ") + counted(counts.second, "path", "paths");
    // The stack's layers on the same GDS number: a pin or label datatype of a metal.
    std::string same_number;
    for (const PdkLayer& l : layers)
      if (l.gds == gds) same_number += fmt::format("{}{} {}/{}", same_number.empty() ? "" : ", ", l.name, l.gds, l.datatype);
    out.push_back(fmt::format("GDS: {} on {}/{} left out; no stack layer is drawn on it{}", what, gds, datatype,
                              same_number.empty() ? "" : fmt::format(" (on GDS layer {}: {})", gds, same_number)));
  }
  return out;
}

}  // namespace quellon::rfic
