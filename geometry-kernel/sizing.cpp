#include "geometry-kernel/sizing.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>
#include <vector>

namespace tessark {

MeshSizing MeshSizing::scaled(double f) const {
  MeshSizing out = *this;
  const double f2 = f * f;
  out.solid_sizes = sizing::scale_weights(solid_sizes, f);
  out.sheet_sizes = sizing::scale_weights(sheet_sizes, f);
  out.keyed_sizes = sizing::scale_weights(keyed_sizes, f);
  for (SizePoint& p : out.size_points) p.h *= f;
  out.edge_sizes = sizing::scale_weights(edge_sizes, f);
  out.edge_curvature = sizing::scale_weights(edge_curvature, f2);
  out.face_sizes = sizing::scale_weights(face_sizes, f);
  out.face_curvature = sizing::scale_weights(face_curvature, f2);
  out.maxh = maxh * f;
  out.edge_curvature_default = edge_curvature_default * f;
  out.face_curvature_default = face_curvature_default * f;
  out.thickness_coefficient = thickness_coefficient * (sizing_mode <= 1 ? f2 : f2 * f2);
  out.limit_1 = limit_1 * f;
  out.limit_2 = limit_2 * f;
  out.limit_3 = limit_3 * f;
  return out;
}

namespace sizing {

SizeList scale_weights(const SizeList& list, double factor) {
  SizeList out = list;
  for (auto& entry : out) entry.second *= factor;
  return out;
}

namespace {

// Regions thinner than this share of the model's size (the diagonal of its box: the
// kernel's resolution, below which the mesh call refuses them by name) keep their size:
// thirty thicknesses there would ask for some 1e9 elements a layer (a needle 1e9 long and
// 1 wide filled memory), and such a feature is below what the mesher keeps shaped anyway.
constexpr double THIN_REGION_FLOOR = 1e-6;

// A part measured as thick as its thin region, up to the rounding of the measure, is no
// thinner than the region's size allows.
constexpr double SAME_THICKNESS = 1e-9;

// The sides of the box around the vertices (0 without vertices).
Vec3 box_sides(const Plc& plc) {
  if (plc.vertices.empty()) return {0.0, 0.0, 0.0};
  Vec3 lo = plc.vertices.front(), hi = lo;
  for (const Vec3& p : plc.vertices)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::fmin(lo[k], p[k]);
      hi[k] = std::fmax(hi[k], p[k]);
    }
  return vec3::sub(hi, lo);
}

double largest_extent(const Plc& plc) {
  const Vec3 sides = box_sides(plc);
  return std::fmax(sides[0], std::fmax(sides[1], sides[2]));
}

double diagonal(const Plc& plc) { return vec3::norm(box_sides(plc)); }

}  // namespace

double fallback_maxh(const Plc& plc) { return largest_extent(plc) / 8.0; }

namespace {

// The first entry of each region id.
absl::flat_hash_map<std::uint32_t, std::size_t> first_sizes(const SizeList& sizes) {
  absl::flat_hash_map<std::uint32_t, std::size_t> first;
  for (std::size_t i = 0; i < sizes.size(); ++i) first.try_emplace(sizes[i].first, i);
  return first;
}

// Lowers region `region`'s size to h (a NaN size gives way), or gives it h.
void cap_region(MeshSizing& out, const absl::flat_hash_map<std::uint32_t, std::size_t>& first, std::uint32_t region,
                double h) {
  if (const auto it = first.find(region); it != first.end())
    out.solid_sizes[it->second].second = std::fmin(out.solid_sizes[it->second].second, h);
  else
    out.solid_sizes.emplace_back(region, h);
}

// Per region, the thickness the thin rule takes: 2 V / A, raised to the area-weighted
// median of the finite thickness measured into the region from its boundary triangles
// (`sides`, one entry per triangle; none: 2 V / A alone).
std::vector<std::pair<std::uint32_t, double>> rule_thickness(const Plc& plc,
                                                             std::span<const brep::SideThickness> sides) {
  std::vector<std::pair<std::uint32_t, double>> out = plc.region_thickness();
  const std::size_t n = std::min({plc.triangles.size(), plc.triangle_regions.size(), sides.size()});
  if (n == 0 || sides.size() != plc.triangles.size()) return out;
  // Per region: (thickness, area) of every side that measured one.
  std::map<std::uint32_t, std::vector<std::pair<double, double>>> measured;
  for (std::size_t t = 0; t < n; ++t) {
    const RegionPair r = plc.triangle_regions[t];
    if (r.front == r.back) continue;
    const auto& c = plc.triangles[t];
    if (c[0] >= plc.vertices.size() || c[1] >= plc.vertices.size() || c[2] >= plc.vertices.size()) continue;
    const Vec3& a = plc.vertices[c[0]];
    const double area = vec3::norm(vec3::cross(vec3::sub(plc.vertices[c[1]], a), vec3::sub(plc.vertices[c[2]], a))) / 2;
    for (const auto& [region, d] : {std::pair{r.front, sides[t].front}, std::pair{r.back, sides[t].back}})
      if (region != 0 && std::isfinite(d) && d > 0.0 && area > 0.0) measured[region].emplace_back(d, area);
  }
  for (auto& [region, thickness] : out) {
    const auto it = measured.find(region);
    if (it == measured.end()) continue;
    std::vector<std::pair<double, double>>& m = it->second;
    std::sort(m.begin(), m.end());
    double total = 0.0;
    for (const auto& [d, area] : m) total += area;
    double below = 0.0;
    for (const auto& [d, area] : m) {
      below += area;
      if (below >= total / 2) {
        thickness = std::fmax(thickness, d);
        break;
      }
    }
  }
  return out;
}

}  // namespace

MeshSizing apply_cells_across(const MeshSizing& sizing, const Plc& plc,
                              std::span<const brep::SideThickness> sides) {
  MeshSizing out = sizing;
  const auto first = first_sizes(out.solid_sizes);
  if (!(sizing.cells_across > 0)) {
    for (const ThinRegion& r : thin_regions(sizing, plc, sides))
      cap_region(out, first, r.region, THIN_SIZE_PER_THICKNESS * r.thickness);
    return out;
  }
  for (const auto& [region, thickness] : plc.region_thickness()) cap_region(out, first, region, thickness / sizing.cells_across);
  return out;
}

std::vector<ThinRegion> thin_regions(const MeshSizing& sizing, const Plc& plc,
                                     std::span<const brep::SideThickness> sides) {
  std::vector<ThinRegion> out;
  if (sizing.cells_across > 0) return out;
  const auto first = first_sizes(sizing.solid_sizes);
  const double global = std::isfinite(sizing.maxh) ? sizing.maxh : fallback_maxh(plc);
  const double floor = THIN_REGION_FLOOR * diagonal(plc);
  for (const auto& [region, thickness] : rule_thickness(plc, sides)) {
    if (thickness < floor) continue;
    double size = global;
    if (const auto it = first.find(region); it != first.end()) size = std::fmin(size, sizing.solid_sizes[it->second].second);
    if (size > THIN_SIZE_PER_THICKNESS * thickness) out.push_back({region, thickness, size});
  }
  return out;
}

std::vector<ThinPart> thin_parts(const MeshSizing& completed, const Plc& plc,
                                 std::span<const brep::SideThickness> thickness) {
  std::vector<ThinPart> out;
  if (completed.cells_across > 0) return out;
  const auto first = first_sizes(completed.solid_sizes);
  const auto own = [&](std::uint32_t region) {
    const auto it = first.find(region);
    return it == first.end() ? std::numeric_limits<double>::infinity() : completed.solid_sizes[it->second].second;
  };
  const double global = std::isfinite(completed.maxh) ? completed.maxh : fallback_maxh(plc);
  const double floor = THIN_REGION_FLOOR * diagonal(plc);
  const std::size_t n = std::min({plc.triangles.size(), plc.triangle_regions.size(), thickness.size()});
  for (std::size_t t = 0; t < n; ++t) {
    const RegionPair r = plc.triangle_regions[t];
    double size = global;
    for (const std::uint32_t region : {r.front, r.back})
      if (region != 0) size = std::fmin(size, own(region));
    for (const auto& [region, d] : {std::pair{r.front, thickness[t].front}, std::pair{r.back, thickness[t].back}})
      if (region != 0 && d >= floor && size > THIN_SIZE_PER_THICKNESS * d * (1 + SAME_THICKNESS))
        out.push_back({static_cast<std::uint32_t>(t), region, d, size});
  }
  return out;
}

std::vector<double> part_caps(std::span<const ThinPart> parts, std::size_t triangles) {
  std::vector<double> out(triangles, std::numeric_limits<double>::infinity());
  for (const ThinPart& p : parts)
    if (p.triangle < triangles) out[p.triangle] = std::fmin(out[p.triangle], p.capped());
  return out;
}

}  // namespace sizing
}  // namespace tessark
