/*
 * Chooses a curvature rule for each face and edge of the B-rep, stored by id. A value set for a
 * face or edge itself wins and gives a relative rule. Otherwise a positive thickness coefficient
 * turns the local thickness into an absolute tolerance for the face, and edges take the tightest
 * one among their faces. Faces must therefore be finished before edges.
 */
#include "geometry-kernel/tet/sizing/face_rules.hpp"

#include <cmath>
#include <limits>

#include "common/internal_error.hpp"
#include "geometry-kernel/exact/interval.hpp"

namespace tessark {

FirstValues::FirstValues(const SizeList& list) {
  values_.reserve(list.size());
  // try_emplace keeps the entry already there: from (7, 0.1) and (7, 0.3), id 7 gets 0.1.
  for (const auto& [id, value] : list) values_.try_emplace(id, value);
}

std::optional<double> FirstValues::find(std::uint32_t id) const {
  const auto it = values_.find(id);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

namespace sizing {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// Fewer than two points give a length of 0.
double edge_points_length(const std::vector<Vec3>& points) {
  double length = 0.0;
  for (std::size_t k = 1; k < points.size(); ++k) length += vec3::norm(vec3::sub(points[k], points[k - 1]));
  return length;
}

double facets_area(const Plc& plc, const std::vector<std::uint32_t>& facets) {
  double area = 0.0;
  for (const std::uint32_t t : facets) {
    QUELLON_ASSERT(t < plc.triangles.size(), "face triangle out of range");
    const PlcTriangle& tri = plc.triangles[t];
    for (const std::uint32_t v : tri) QUELLON_ASSERT(v < plc.vertices.size(), "triangle vertex out of range");
    const Vec3& a = plc.vertices[tri[0]];
    const Vec3 n = vec3::cross(vec3::sub(plc.vertices[tri[1]], a), vec3::sub(plc.vertices[tri[2]], a));
    area += 0.5 * vec3::norm(n);
  }
  return area;
}

}  // namespace

SizeSources face_sizes(const Plc& plc, const BrepModel& brep, const MeshSizing& sizing) {
  SizeSources out;
  const FirstValues face_own(sizing.face_curvature);
  const FirstValues edge_own(sizing.edge_curvature);
  const auto relative = [](double tol) { return CurvatureRule{CurvatureRule::RELATIVE, 1, tol}; };
  // Checked once up front, because the loops over co-edges below index faces and edges without a
  // test.
  for (const BrepCoedge& c : brep.coedges)
    QUELLON_ASSERT(c.edge < brep.edges.size() && c.face < brep.faces.size(), "co-edge out of range");

  const double c = sizing.thickness_coefficient;
  // A NaN coefficient also lands here, where thickness plays no part and unset ids take the
  // defaults.
  if (!(c > 0.0)) {
    out.face_rules.reserve(brep.faces.size());
    for (std::uint32_t f = 0; f < brep.faces.size(); ++f)
      out.face_rules.push_back(relative(face_own.find(f).value_or(sizing.face_curvature_default)));
    out.edge_rules.reserve(brep.edges.size());
    for (std::uint32_t e = 0; e < brep.edges.size(); ++e)
      out.edge_rules.push_back(relative(edge_own.find(e).value_or(sizing.edge_curvature_default)));
    return out;
  }
  const std::uint8_t order = sizing.sizing_mode <= 1 ? 1 : 2;

  // Half of each region's 2V/A.
  absl::flat_hash_map<std::uint32_t, double> half_thickness;
  for (const auto& [region, thickness] : plc.region_thickness()) half_thickness.try_emplace(region, thickness / 2.0);
  // A region without a thickness counts as infinite, so the region on the other side of the face
  // sets the limit.
  const auto thickness_of = [&](std::uint32_t region) {
    const auto it = half_thickness.find(region);
    return it == half_thickness.end() ? INF : it->second;
  };

  // An edge adds its length once per co-edge, so one that a face uses twice counts twice in that
  // face's perimeter.
  std::vector<double> perimeter(brep.faces.size(), 0.0);
  for (const BrepCoedge& co : brep.coedges) perimeter[co.face] += edge_points_length(brep.edges[co.edge].points);

  out.face_rules.reserve(brep.faces.size());
  for (std::uint32_t f = 0; f < brep.faces.size(); ++f) {
    if (const auto own = face_own.find(f)) {
      out.face_rules.push_back(relative(*own));
      continue;
    }
    const BrepFace& face = brep.faces[f];
    double l;
    if (face.regions.front != face.regions.back) {
      l = detail::min_num(thickness_of(face.regions.front), thickness_of(face.regions.back));
    } else {
      // With the same region on both sides, the face's own area over its perimeter stands in for a
      // thickness. A 2 by 2 square gives 4 / 8 = 0.5, and with a coefficient of 0.1 the tolerance
      // becomes 0.5 * 0.1 * 0.5 = 0.025. The fmax avoids dividing by zero for a face without
      // co-edges.
      l = facets_area(plc, face.facets) / std::fmax(perimeter[f], std::numeric_limits<double>::min());
    }
    out.face_rules.push_back({CurvatureRule::ABSOLUTE, order, l * c * 0.5});
  }

  // The smallest absolute tolerance among each edge's faces.
  std::vector<double> edge_tol(brep.edges.size(), INF);
  for (const BrepCoedge& co : brep.coedges) {
    const CurvatureRule& r = out.face_rules[co.face];
    // Faces with their own value hold relative rules, whose tolerances cannot be compared with
    // absolute ones, so they are passed over.
    if (r.absolute == CurvatureRule::ABSOLUTE) edge_tol[co.edge] = detail::min_num(edge_tol[co.edge], r.tol);
  }
  out.edge_rules.reserve(brep.edges.size());
  // An edge still at infinity found no finite absolute tolerance among its faces and falls back to
  // the relative default.
  for (std::uint32_t e = 0; e < brep.edges.size(); ++e) {
    if (const auto own = edge_own.find(e))
      out.edge_rules.push_back(relative(*own));
    else if (edge_tol[e] < INF)
      out.edge_rules.push_back({CurvatureRule::ABSOLUTE, order, edge_tol[e]});
    else
      out.edge_rules.push_back(relative(sizing.edge_curvature_default));
  }
  return out;
}

}  // namespace sizing
}  // namespace tessark
