/*
 * Measures built geometry by merging the bounding boxes of its face records, for the whole scene
 * or one object. auto_refine uses the object boxes to give thin objects a mesh size of their own,
 * derived from their smallest side. Boxes start inverted, so one that no record widened has no
 * positive side.
 */
#include "geom/scene_size.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "geom/kernel_build.hpp"

namespace quellon {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Widens `box` by a record's box; NaN coordinates lose against any number.
void widen(Box6& box, const FaceRecord& r) {
  for (int k = 0; k < 3; ++k) {
    // The inverted start gives way to the first number: fmin(+inf, 2) is 2 and fmax(-inf, 5) is 5.
    box[k] = std::fmin(box[k], r.bbox_min[k]);
    box[k + 3] = std::fmax(box[k + 3], r.bbox_max[k]);
  }
}

}  // namespace

Box6 object_box(const GeometryBuild& built, const Geometry& g, ObjectId id) {
  Box6 box{kInf, kInf, kInf, -kInf, -kInf, -kInf};
  if (g.object(id).shape.is_sheet()) {
    for (const FaceRecord& r : built.faces)
      if (r.kind != FaceKey::kSolidFace && r.body == id) widen(box, r);
    return box;
  }
  const ObjectSlot& slot = built.slots[id];
  if (!slot.present) return box;
  // A face between two solids names both, so it counts towards the box of each.
  for (const FaceRecord& r : built.faces)
    if (r.solid_a == slot.solid || r.solid_b == slot.solid) widen(box, r);
  return box;
}

Result<Box6> scene_bbox(const Geometry& geometry) {
  QUELLON_TRY(built, built_model(geometry));
  Box6 box{kInf, kInf, kInf, -kInf, -kInf, -kInf};
  for (const FaceRecord& r : built->faces) widen(box, r);
  return box;
}

Result<std::vector<std::pair<std::string, double>>> auto_refine(Geometry& geometry, double base_maxh,
                                                                double resolution,
                                                                std::optional<double> min_maxh) {
  std::vector<std::pair<std::string, double>> sized;
  for (ObjectId id = 0; id < geometry.objects().size(); ++id) {
    const GeomObject& o = geometry.object(id);
    if (!o.live || o.maxh || o.material_maxh) continue;
    // Fetched after the skip tests, so a scene without candidates is not built here.
    QUELLON_TRY(built, built_model(geometry));
    const Box6 box = object_box(*built, geometry, id);
    double smallest = kInf;
    bool any = false;
    for (int k = 0; k < 3; ++k) {
      const double side = box[k + 3] - box[k];
      // Flat sides of 0 are passed over, and so is an empty box, whose sides are -inf.
      if (side > 0.0 && (!any || side < smallest)) {
        smallest = side;
        any = true;
      }
    }
    if (!any || !(smallest < base_maxh)) continue;
    // A smallest side of 2e-4 with resolution 2 gives 1e-4; a `min_maxh` of 1.5e-4 would raise
    // that to 1.5e-4.
    double h = smallest / resolution;
    if (min_maxh) h = std::max(h, *min_maxh);
    std::string label;
    if (o.name && !o.name->empty()) {
      label = *o.name;
    } else {
      label = fmt::format("{}@({:.1f},{:.1f},{:.1f})mm", o.shape.is_sheet() ? "sheet" : "vol",
                          (box[0] + box[3]) / 2 * 1000.0, (box[1] + box[4]) / 2 * 1000.0,
                          (box[2] + box[5]) / 2 * 1000.0);
    }
    geometry.set_object_maxh(id, h);
    sized.emplace_back(std::move(label), h);
  }
  return sized;
}

}  // namespace quellon
