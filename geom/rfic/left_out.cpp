#include "geom/rfic/left_out_paths.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quellon::rfic {

std::vector<std::string> left_out_path_warnings(const GdsLayout& layout, const std::vector<PdkLayer>& layers) {
  std::vector<std::string> out;
  for (const LeftOutPaths& paths : layout.paths) {
    const auto layer = std::find_if(layers.begin(), layers.end(), [&](const PdkLayer& l) {
      return l.gds == paths.layer && l.datatype == paths.datatype;
    });
    if (layer == layers.end() || paths.count == 0) continue;
    out.push_back(fmt::format("GDS: {} {} on layer {} ({}/{}) left out; paths are not imported, draw them as boundaries",
                              paths.count, paths.count == 1 ? "path" : "paths", layer->name, paths.layer,
                              paths.datatype));
  }
  return out;
}

}  // namespace quellon::rfic
