/*
 * Walks the objects in id order, measures each candidate's face box and writes a size derived from
 * its thinnest side back into the geometry before measuring the next one.
 */
#include "geom/auto_refine.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "geom/model_queries.hpp"

namespace quellon::geometry {

Result<std::vector<std::pair<std::string, double>>> auto_refine(Geometry& geometry, double base_maxh,
                                                                double resolution,
                                                                std::optional<double> min_maxh) {
  std::vector<std::pair<std::string, double>> sized;
  for (ObjectId id = 0; id < geometry.objects().size(); ++id) {
    const GeomObject& o = geometry.object(id);
    if (!o.live || o.maxh || o.material_maxh) continue;
    QUELLON_TRY(extent, face_extents_of(geometry, id));
    std::optional<double> smallest;
    for (int k = 0; k < 3; ++k) {
      const double side = extent.bbox_max[k] - extent.bbox_min[k];
      // A flat sheet has no extent along its normal, so zero sides are passed over: sides 0, 2 and
      // 5 give 2.
      if (side > 0.0 && (!smallest || side < *smallest)) smallest = side;
    }
    if (!smallest || !(*smallest < base_maxh)) continue;
    double h = *smallest / resolution;
    // The floor can lift h above the thin side itself: side 0.1, resolution 2 and floor 0.3 give
    // 0.3.
    if (min_maxh) h = std::max(h, *min_maxh);
    std::string label;
    if (o.name && !o.name->empty()) {
      label = *o.name;
    } else {
      const Vec3& c = extent.centroid;
      label = fmt::format("{}@({:.1f},{:.1f},{:.1f})mm", o.shape.is_sheet() ? "sheet" : "vol", c[0] * 1000.0,
                          c[1] * 1000.0, c[2] * 1000.0);
    }
    geometry.set_object_maxh(id, h);
    sized.emplace_back(std::move(label), h);
  }
  return sized;
}

}  // namespace quellon::geometry
