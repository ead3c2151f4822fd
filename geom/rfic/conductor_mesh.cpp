#include "geom/rfic/conductor_mesh.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/numeric_cast.hpp"

namespace quellon::rfic {
namespace {

constexpr double kMu0 = 1.2566370614359173e-6;  // 4π·10⁻⁷ H/m

// Area over sublayer thickness the mesher takes without flattening its elements further.
constexpr double kFlatElements = 30.0;
// The most sublayers: a volume conductor hundreds of skin depths thick at f_max (forced
// on a thick metal, or over a band of decades) is meshed coarser than its skin depth
// there rather than in thousands of sheets.
constexpr double kMaxSublayers = 64.0;
// The side faces of a conductor the band resolves, in thicknesses: finer takes the model
// past three times the elements without it (a 100 um line over a plate: sides at the
// thickness took five times), coarser leaves a surface impedance's side walls reading
// the field under the strip (R' 40 % high at 12 um elements on a 3 um strip).
constexpr double kEdgeThicknesses = 2.0;
// Within this factor of the model switch the side faces are finer still, down to one
// thickness at the switch itself, where the surface impedance and the meshed volume meet.
constexpr double kSwitchZone = 2.0;

// The side-face size of a conductor `depths` skin depths thick at f_min, in thicknesses:
// kEdgeThicknesses away from the switch, one thickness at it, geometric in between.
double edge_thicknesses(double depths) {
  const double distance = std::fabs(std::log(depths / kVolumeSkinDepthsMax)) / std::log(kSwitchZone);
  return std::pow(kEdgeThicknesses, std::min(distance, 1.0));
}

// Twice the area of a prism's outline over its perimeter: the width of a strip.
double mean_width(const tessark::PrimitiveSpec::PolygonExtrusion& prism) {
  double perimeter = 0.0;
  const auto twice_area = [&perimeter](const std::vector<tessark::Point2>& ring) {
    double signed_twice = 0.0;
    for (std::size_t i = 0, n = ring.size(); i < n; ++i) {
      const tessark::Point2& p = ring[i];
      const tessark::Point2& q = ring[(i + 1) % n];
      signed_twice += p[0] * q[1] - q[0] * p[1];
      perimeter += std::hypot(q[0] - p[0], q[1] - p[1]);
    }
    return std::fabs(signed_twice);
  };
  double area = twice_area(prism.outer);
  for (const auto& hole : prism.holes) area -= twice_area(hole);
  return perimeter > 0.0 ? area / perimeter : 0.0;
}

}  // namespace

double skin_depth(double frequency, double sigma) {
  return 1.0 / std::sqrt(std::numbers::pi * frequency * kMu0 * sigma);
}

ConductorMesh conductor_mesh(const PdkLayer& layer, std::string_view model, double h, const std::optional<Band>& band) {
  ConductorMesh out{h, 1, std::nullopt, std::nullopt};
  if (!band || (model != "volume_iso" && model != "sibc")) return out;
  const double t = layer.thickness;
  const double delta = skin_depth(band->second, layer.sigma);
  if (!(t >= kVolumeSkinDepthsMin * delta)) return out;
  const double edge = t * edge_thicknesses(t / skin_depth(band->first, layer.sigma));
  if (edge < h) out.edge = edge;
  if (model == "volume_iso") {
    const double layers = std::clamp(std::ceil(t / delta), 3.0, kMaxSublayers);
    out.sublayers = saturating_cast<std::size_t>(layers);
    out.size = std::min(h, kFlatElements * t / layers);
    if (out.edge) out.edge = std::min(*out.edge, out.size);
  }
  return out;
}

std::vector<ObjectId> place_conductor_mesh(Geometry& geometry, std::span<const ObjectId> ids, const std::string& name,
                                           double z_bottom, double thickness, const ConductorMesh& mesh) {
  std::vector<ObjectId> sheets;
  for (ObjectId id : ids) {
    geometry.set_object_maxh(id, mesh.size);
    // A copy: the sheets pushed below grow the object list.
    const auto* spec = std::get_if<tessark::PrimitiveSpec>(&geometry.object(id).shape.value);
    const auto* extrusion = spec ? std::get_if<tessark::PrimitiveSpec::PolygonExtrusion>(&spec->value) : nullptr;
    if (!extrusion) continue;
    const std::optional<tessark::PrimitiveSpec::PolygonExtrusion> prism = *extrusion;
    double size = mesh.size;
    if (mesh.widths) {
      const double width = mean_width(*prism);
      if (width > 0.0) size = std::min(size, *mesh.widths * width);
      geometry.set_object_maxh(id, size);
    }
    if (mesh.edge) {
      // Faces 0 and 1 are the bottom and the top, then one side per edge of each ring.
      std::size_t sides = prism->outer.size();
      for (const auto& hole : prism->holes) sides += hole.size();
      KeySize side_size{{}, std::min(*mesh.edge, size)};
      for (std::size_t k = 0; k < sides; ++k) {
        FaceKey key;
        key.other = FaceKey::AnyOther{};
        key.kind = FaceKey::kSolidFace;
        key.index = static_cast<std::uint32_t>(k + 2);
        key.body = id;
        side_size.keys.push_back(key);
      }
      geometry.add_key_size(std::move(side_size));
    }
    for (std::size_t k = 1; k < mesh.sublayers; ++k) {
      tessark::Sheet::Polygon slice{prism->outer, prism->holes, prism->position};
      slice.position[2] = z_bottom + thickness * static_cast<double>(k) / static_cast<double>(mesh.sublayers);
      const ObjectId sheet = geometry.push_sheet({tessark::Sheet{std::move(slice)}}, size);
      geometry.name_object(sheet, name);
      sheets.push_back(sheet);
    }
  }
  return sheets;
}

double extra_elements(const ConductorMesh& mesh, double area, double perimeter, double thickness) {
  // A flat layer of triangles of side s, each a prism of three tetrahedra: 4/√3 · 3 A / s².
  constexpr double kPerLayer = 4.0 * 3.0 / 1.7320508075688772;
  double out = kPerLayer * area / (mesh.size * mesh.size) * static_cast<double>(mesh.sublayers - 1);
  // Along the outlines the sizes grade from the side faces' to the area's; fitted to a
  // line over a plate, sides at one and two thicknesses.
  constexpr double kPerEdgeLength = 100.0;
  if (mesh.edge) out += kPerEdgeLength * perimeter / *mesh.edge * std::max(1.0, thickness / *mesh.edge);
  return out;
}

}  // namespace quellon::rfic
