/*
 * Turns a B-rep and its triangle complex into flat face and edge records, then answers selections
 * by scanning them. Measuring links faces and edges through the co-edges first, fills each record
 * from its facets or polyline points, and gathers the solids last, because their boxes are united
 * from finished face boxes. A selection filters ids in ascending order and applies a nearest point
 * only to those that passed.
 */
#include "geometry-kernel/brep/topology.hpp"

#include <algorithm>
#include <cmath>

#include "common/internal_error.hpp"
#include "geometry-kernel/model/brep_cell.hpp"

namespace tessark {

namespace {

using namespace vec3;

// fmin and fmax return the other operand when one is NaN, so a NaN coordinate leaves the bounds on
// that axis as they were.
void extend(TopoBox& box, const Vec3& p) {
  for (int k = 0; k < 3; ++k) {
    box.min[k] = std::fmin(box.min[k], p[k]);
    box.max[k] = std::fmax(box.max[k], p[k]);
  }
}

void unite(TopoBox& box, const TopoBox& other) {
  extend(box, other.min);
  extend(box, other.max);
}

// std::unique drops only adjacent repeats, so the sort has to come first: {3, 1, 3} becomes {1,
// 3}.
void sort_unique(std::vector<std::uint32_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

bool has_side(const TopoFace& face, std::uint32_t region) { return face.sides[0] == region || face.sides[1] == region; }

// NaN ranks after every number, so a NaN distance never displaces a number.
bool closer(double d, double best) { return d < best || (std::isnan(best) && !std::isnan(d)); }

double distance_sq(const Vec3& a, const Vec3& b) {
  const Vec3 d = sub(a, b);
  return dot(d, d);
}

// Of `ids`, the one whose point(id) lies closest to p; earlier ids win ties.
template <class Point>
std::vector<std::uint32_t> keep_nearest(std::vector<std::uint32_t> ids, const Vec3& p, Point&& point) {
  // A lone candidate is kept without measuring it, whatever its distance, and an empty list stays
  // empty.
  if (ids.size() < 2) return ids;
  std::uint32_t best = ids[0];
  double best_d = distance_sq(point(best), p);
  for (std::size_t i = 1; i < ids.size(); ++i) {
    const double d = distance_sq(point(ids[i]), p);
    if (closer(d, best_d)) {
      best = ids[i];
      best_d = d;
    }
  }
  return {best};
}

void measure_face(const Plc& plc, const BrepFace& brep_face, TopoFace& face) {
  Vec3 weighted{0, 0, 0}, normal{0, 0, 0};
  double area = 0.0;
  for (const std::uint32_t t : brep_face.facets) {
    QUELLON_ASSERT(t < plc.triangles.size(), "topology: facet in range");
    Vec3 p[3];
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t v = plc.triangles[t][k];
      QUELLON_ASSERT(v < plc.vertices.size(), "topology: vertex in range");
      p[k] = plc.vertices[v];
      extend(face.box, p[k]);
    }
    // Half the cross product points along the facet's normal and is as long as its area: (0,0,0),
    // (2,0,0), (0,2,0) gives (0,0,2), area 2.
    const Vec3 half = scale(cross(sub(p[1], p[0]), sub(p[2], p[0])), 0.5);
    const double a = norm(half);
    const Vec3 centre = scale(add(add(p[0], p[1]), p[2]), 1.0 / 3.0);
    weighted = add(weighted, scale(centre, a));
    normal = add(normal, half);
    area += a;
  }
  face.area = area;
  face.centroid = area > 0 ? div(weighted, area) : Vec3{0, 0, 0};
  // Dividing by the summed area, not by the vector's own length, keeps a measure of flatness: two
  // facets of area 1 at right angles sum to length 1.41, which over 2 gives about 0.71. The floor
  // turns a zero-area face's normal into zero instead of 0/0.
  face.normal = div(normal, std::max(area, 1e-300));
}

void measure_edge(const BrepEdge& brep_edge, TopoEdge& edge) {
  const std::vector<Vec3>& pts = brep_edge.points;
  for (const Vec3& p : pts) extend(edge.box, p);
  if (pts.empty()) return;
  edge.start = pts.front();
  edge.end = pts.back();
  // Stands as the midpoint when no segment has a positive length, as with a single point or
  // repeated ones.
  edge.midpoint = pts.front();
  double length = 0.0;
  for (std::size_t i = 1; i < pts.size(); ++i) length += norm(sub(pts[i], pts[i - 1]));
  edge.length = length;
  // The second pass stops in the segment that reaches half the length and interpolates there. For
  // points at x = 0, 1 and 4, half is 2: the first segment brings walked to 1, and the second
  // covers the missing 1 of its 3, giving x = 2.
  const double half = length / 2;
  double walked = 0.0;
  for (std::size_t i = 1; i < pts.size(); ++i) {
    const double segment = norm(sub(pts[i], pts[i - 1]));
    if (!(segment > 0)) continue;
    if (walked + segment >= half) {
      edge.midpoint = add(pts[i - 1], scale(sub(pts[i], pts[i - 1]), (half - walked) / segment));
      return;
    }
    walked += segment;
  }
}

}  // namespace

namespace topology {

// Maps case by case, so the selection codes do not depend on the numeric values of BrepCurveKind.
EdgeKind edge_kind(BrepCurveKind kind) {
  switch (kind) {
    case BrepCurveKind::Line:
      return EdgeKind::Line;
    case BrepCurveKind::Circle:
      return EdgeKind::Circle;
    case BrepCurveKind::ExtrusionSection:
      return EdgeKind::ExtrusionSection;
    case BrepCurveKind::Ellipse:
      return EdgeKind::Ellipse;
    case BrepCurveKind::SurfaceIntersection:
      return EdgeKind::Intersection;
    case BrepCurveKind::Nurbs:
      return EdgeKind::Nurbs;
    case BrepCurveKind::Polyline:
      return EdgeKind::Polyline;
  }
  quellon::internal_error("topology: curve kind");
}

bool face_passes(const TopoFace& face, std::uint32_t id, const FaceFilter& filter) {
  // Each optional is tested for presence before its value, so a filter on 0 is a real condition
  // and not an absent one.
  if (filter.index && *filter.index != id) return false;
  if (filter.sheet && *filter.sheet != face.sheet) return false;
  if (filter.solid_index && *filter.solid_index != face.solid_index) return false;
  if (filter.role && *filter.role != face.role) return false;
  if (filter.direction) {
    const Vec3& d = *filter.direction;
    // Only the direction is normalised. A curved face's normal is shorter than 1, so with length
    // 0.71 it cannot reach a min_cos of 0.9 from any direction.
    const double c = dot(d, face.normal) / std::max(norm(d), 1e-30);
    if (c < filter.min_cos) return false;
  }
  return true;
}

bool edge_matches(const Topology& topology, const Selection& query, std::uint32_t edge) {
  QUELLON_ASSERT(edge < topology.edges.size(), "topology: edge id in range");
  const TopoEdge& e = topology.edges[edge];
  const auto face_of = [&](std::uint32_t f) -> const TopoFace& {
    QUELLON_ASSERT(f < topology.faces.size(), "topology: face id in range");
    return topology.faces[f];
  };
  // Each condition looks for its own face, so different faces of the edge may satisfy the solid
  // test, the face filter and the two regions of between. An edge without faces fails every one of
  // these tests.
  const auto some_face = [&](auto&& test) {
    return std::any_of(e.faces.begin(), e.faces.end(), [&](std::uint32_t f) { return test(face_of(f), f); });
  };
  if (query.solid && !some_face([&](const TopoFace& f, std::uint32_t) { return has_side(f, *query.solid); }))
    return false;
  if (query.face_filter &&
      !some_face([&](const TopoFace& f, std::uint32_t id) { return face_passes(f, id, *query.face_filter); }))
    return false;
  const EdgeFilter filter = query.edge_filter.value_or(EdgeFilter{});
  if (filter.index && *filter.index != edge) return false;
  // 255 stands for any kind.
  if (filter.kind != 255 && filter.kind != static_cast<std::uint8_t>(e.kind)) return false;
  if (filter.between) {
    const auto [s, t] = *filter.between;
    if (!some_face([&](const TopoFace& f, std::uint32_t) { return has_side(f, s); })) return false;
    if (!some_face([&](const TopoFace& f, std::uint32_t) { return has_side(f, t); })) return false;
  }
  return true;
}

}  // namespace topology

Topology Topology::measure(const Plc& plc, const BrepModel& brep) {
  Topology topo;
  topo.faces.resize(brep.faces.size());
  topo.edges.resize(brep.edges.size());
  // A face that uses an edge through two co-edges enters both lists twice; the sort_unique calls
  // below remove the repeats.
  for (const BrepCoedge& use : brep.coedges) {
    QUELLON_ASSERT(use.edge < brep.edges.size() && use.face < brep.faces.size(), "topology: co-edge in range");
    topo.faces[use.face].edges.push_back(use.edge);
    topo.edges[use.edge].faces.push_back(use.face);
  }
  for (std::size_t f = 0; f < brep.faces.size(); ++f) {
    const BrepFace& b = brep.faces[f];
    TopoFace& face = topo.faces[f];
    sort_unique(face.edges);
    measure_face(plc, b, face);
    face.sides[0] = b.regions.front;
    face.sides[1] = b.regions.back;
    face.sheet = b.sheet;
    face.plc_face = b.plc_face;
    face.solid_index = b.solid;
    face.role = b.role;
    for (const std::uint32_t side : face.sides)
      if (side != 0) topo.solids.push_back(side);
  }
  for (std::size_t e = 0; e < brep.edges.size(); ++e) {
    TopoEdge& edge = topo.edges[e];
    sort_unique(edge.faces);
    measure_edge(brep.edges[e], edge);
    edge.kind = topology::edge_kind(brep.edges[e].curve.kind());
  }
  // Must run before the boxes are sized and looked up: solid_boxes is parallel to this list, and
  // lower_bound and the binary search in select need it ascending.
  sort_unique(topo.solids);
  topo.solid_boxes.resize(topo.solids.size());
  for (const TopoFace& face : topo.faces)
    for (const std::uint32_t side : face.sides) {
      if (side == 0) continue;
      // Every nonzero side was collected above, so the search lands on its exact entry: with
      // solids {2, 5}, side 5 gives position 1. A face between two solids widens both boxes.
      const auto at = std::lower_bound(topo.solids.begin(), topo.solids.end(), side) - topo.solids.begin();
      unite(topo.solid_boxes[at], face.box);
    }
  return topo;
}

std::vector<std::uint32_t> Topology::select(const Selection& query) const {
  std::vector<std::uint32_t> ids;
  if (query.kind == 0) {
    // For solids only the id is considered; the face and edge filters play no part. An id that
    // bounds no face gives an empty list, not an error.
    if (!query.solid) return solids;
    if (std::binary_search(solids.begin(), solids.end(), *query.solid)) ids.push_back(*query.solid);
    return ids;
  }
  if (query.kind == 1) {
    for (std::uint32_t f = 0; f < faces.size(); ++f) {
      if (query.solid && !has_side(faces[f], *query.solid)) continue;
      if (query.face_filter && !topology::face_passes(faces[f], f, *query.face_filter)) continue;
      ids.push_back(f);
    }
    if (query.face_filter && query.face_filter->nearest)
      return keep_nearest(std::move(ids), *query.face_filter->nearest,
                          [&](std::uint32_t f) -> const Vec3& { return faces[f].centroid; });
    return ids;
  }
  for (std::uint32_t e = 0; e < edges.size(); ++e)
    if (topology::edge_matches(*this, query, e)) ids.push_back(e);
  // Only the edge filter's nearest point counts here; one set in the face filter does not narrow
  // an edge selection.
  if (query.edge_filter && query.edge_filter->nearest)
    return keep_nearest(std::move(ids), *query.edge_filter->nearest,
                        [&](std::uint32_t e) -> const Vec3& { return edges[e].midpoint; });
  return ids;
}

quellon::Result<std::shared_ptr<const Topology>> Topology::build(const KernelModel& model) {
  auto record = model.brep();
  if (!record.ok()) return quellon::fail(std::move(record).error());
  const std::shared_ptr<const AssembledModel> shared = std::move(record).value();
  // Shares the record's ownership, so the topology lives as long as any share of it.
  return std::shared_ptr<const Topology>(shared, &shared->topology());
}

// The ids are returned by value, so they outlive the share of the topology held here.
quellon::Result<std::vector<std::uint32_t>> Topology::select(const KernelModel& model, const Selection& query) {
  auto topo = build(model);
  if (!topo.ok()) return quellon::fail(std::move(topo).error());
  return (*topo)->select(query);
}

}  // namespace tessark
