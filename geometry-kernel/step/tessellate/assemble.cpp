#include "geometry-kernel/step/tessellate/assemble.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <utility>

#include "common/internal_error.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/geom/slivers.hpp"
#include "geometry-kernel/transform_op.hpp"
#include "geometry-kernel/geom/nurbs.hpp"

namespace tessark::tessellate {

namespace {

// A corner this close to its opposite side, relative to the side's length, lies on it
// but for the rounding of the surface's evaluation.
constexpr double kCollinear = 1e-9;

using DirectedKey = std::array<std::uint64_t, 6>;

DirectedKey directed_key(const Vec3& a, const Vec3& b) {
  return {std::bit_cast<std::uint64_t>(a[0]), std::bit_cast<std::uint64_t>(a[1]), std::bit_cast<std::uint64_t>(a[2]),
          std::bit_cast<std::uint64_t>(b[0]), std::bit_cast<std::uint64_t>(b[1]), std::bit_cast<std::uint64_t>(b[2])};
}

// Every directed triangle edge, bit for bit, → the positions of the faces holding it,
// once per occurrence.
using DirectedEdgeIndex = absl::flat_hash_map<DirectedKey, absl::InlinedVector<std::size_t, 2>>;

DirectedEdgeIndex directed_edge_index(std::span<const FaceResult::Faceted> faces) {
  DirectedEdgeIndex index;
  for (std::size_t i = 0; i < faces.size(); ++i)
    for (const auto& t : faces[i].triangles)
      for (int k = 0; k < 3; ++k) index[directed_key(t[k], t[(k + 1) % 3])].push_back(i);
  return index;
}

std::size_t others(const DirectedEdgeIndex& index, const DirectedKey& key, std::size_t position) {
  const auto it = index.find(key);
  if (it == index.end()) return 0;
  return static_cast<std::size_t>(std::count_if(it->second.begin(), it->second.end(),
                                                [&](std::size_t p) { return p != position; }));
}

bool turned_by(const DirectedEdgeIndex& index, std::span<const FaceResult::Faceted> faces, std::size_t position) {
  std::size_t agree = 0, disagree = 0;
  for (const auto& t : faces[position].triangles)
    for (int k = 0; k < 3; ++k) {
      const Vec3& a = t[k];
      const Vec3& b = t[(k + 1) % 3];
      agree += others(index, directed_key(b, a), position);
      disagree += others(index, directed_key(a, b), position);
    }
  return disagree > agree;
}

const StepEdge& edge_at(const StepBrep& model, std::size_t e) {
  if (e >= model.edges.size()) quellon::internal_error("STEP solid: an edge index beyond the model's edges");
  return model.edges[e];
}

const Vec3& point_at(const StepBrep& model, std::size_t v) {
  if (v >= model.points.size()) quellon::internal_error("STEP solid: a vertex index beyond the model's points");
  return model.points[v];
}

const StepFace& face_at(const StepBrep& model, std::size_t f) {
  if (f >= model.faces.size()) quellon::internal_error("STEP solid: a face index beyond the model's faces");
  return model.faces[f];
}

// Numbers first, NaN after them all (so the order is strict and weak whatever the
// file held).
bool coordinate_less(double a, double b) {
  const bool nan_a = std::isnan(a), nan_b = std::isnan(b);
  if (nan_a || nan_b) return !nan_a && nan_b;
  return a < b;
}

bool point_less(const Vec3& a, const Vec3& b) {
  for (int k = 0; k < 3; ++k) {
    if (coordinate_less(a[k], b[k])) return true;
    if (coordinate_less(b[k], a[k])) return false;
  }
  return false;
}

// Whether every directed triangle edge of the faces has its reverse among them.
bool closed(std::span<const FaceResult::Faceted> faces) {
  const DirectedEdgeIndex index = directed_edge_index(faces);
  return std::all_of(index.begin(), index.end(), [&](const auto& entry) {
    const DirectedKey& k = entry.first;
    return index.contains(DirectedKey{k[3], k[4], k[5], k[0], k[1], k[2]});
  });
}

// Six times the volume the faces enclose, positive when they face outward.
double signed_volume(std::span<const FaceResult::Faceted> faces) {
  double sum = 0.0;
  for (const auto& face : faces)
    for (const auto& t : face.triangles) sum += vec3::dot(t[0], vec3::cross(t[1], t[2]));
  return sum;
}

}  // namespace

bool face_turned(std::span<const FaceResult::Faceted> faces, std::size_t position) {
  return turned_by(directed_edge_index(faces), faces, position);
}

std::vector<std::size_t> turned_faces(std::span<const FaceResult::Faceted> faces) {
  const DirectedEdgeIndex index = directed_edge_index(faces);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < faces.size(); ++i)
    if (turned_by(index, faces, i)) out.push_back(i);
  return out;
}

std::vector<Vec3> solid_vertex_points(const StepBrepSolid& solid, const StepBrep& model) {
  std::vector<Vec3> points;
  for (std::size_t f : solid.faces)
    for (const StepBound& bound : face_at(model, f).bounds) {
      if (const auto* v = std::get_if<StepBound::VertexLoop>(&bound.value)) {
        points.push_back(point_at(model, v->vertex));
        continue;
      }
      for (const StepOrientedEdge& oe : std::get<StepBound::EdgeLoop>(bound.value).edges) {
        const StepEdge& edge = edge_at(model, oe.edge);
        points.push_back(point_at(model, edge.start));
        points.push_back(point_at(model, edge.end));
      }
    }
  std::stable_sort(points.begin(), points.end(), point_less);
  points.erase(std::unique(points.begin(), points.end(),
                           [](const Vec3& a, const Vec3& b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }),
               points.end());
  return points;
}

std::vector<std::size_t> solid_edge_indices(const StepBrepSolid& solid, const StepBrep& model) {
  std::vector<std::size_t> edges;
  for (std::size_t f : solid.faces)
    for (const StepBound& bound : face_at(model, f).bounds)
      if (const auto* loop = std::get_if<StepBound::EdgeLoop>(&bound.value))
        for (const StepOrientedEdge& oe : loop->edges) edges.push_back(oe.edge);
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  return edges;
}

std::optional<EdgeCurve> edge_curve_of(std::size_t edge, const StepBrep& model, std::span<const EdgeSamples> samples) {
  const StepEdge& e = edge_at(model, edge);
  if (e.curve >= model.curves.size() || edge >= samples.size())
    quellon::internal_error("STEP solid: an edge's curve or samples beyond their lists");
  EdgeCurve out;
  const StepCurve& curve = model.curves[e.curve];
  if (const auto* line = std::get_if<StepCurve::Line>(&curve.value)) {
    const double length = vec3::norm(line->vector);
    if (!(length > 0.0) || !std::isfinite(length)) return std::nullopt;
    out.curve = EdgeCurve::Line{line->point, vec3::scale(line->vector, 1.0 / length)};
  } else if (const auto* c = std::get_if<StepCurve::Circle>(&curve.value)) {
    out.curve = EdgeCurve::Circle{c->frame.origin, c->frame.z, c->frame.x, c->radius};
  } else if (const auto* el = std::get_if<StepCurve::Ellipse>(&curve.value)) {
    out.curve = EdgeCurve::Ellipse{el->frame.origin, el->frame.x, el->frame.y, el->semi_axis_1, el->semi_axis_2};
  } else if (const auto* b = std::get_if<StepCurve::BSpline>(&curve.value)) {
    out.curve = EdgeCurve::Nurbs{std::make_shared<const NurbsCurve>(b->curve)};
  } else {
    return std::nullopt;
  }
  out.samples = samples[edge].points;
  return out;
}

StepSolid assemble_solid(const StepBrepSolid& solid, const FaceTable& faces, const StepBrep& model,
                         std::span<const EdgeSamples> samples) {
  std::vector<FaceResult::Faceted> own;
  own.reserve(solid.faces.size());
  for (std::size_t f : solid.faces) {
    if (f >= faces.size() || !faces[f]) quellon::internal_error("STEP solid: a face missing from the face table");
    own.push_back(*faces[f]);
  }
  for (std::size_t position : turned_faces(own)) {
    log::record_step_facets(fmt::format("face {} of a solid turned to face as its neighbours", position));
    for (auto& t : own[position].triangles) std::swap(t[1], t[2]);
  }
  // A shell oriented inward (an ORIENTED_CLOSED_SHELL of .F. around outward faces)
  // bounds the solid from outside: its volume comes out negative, and nothing would be
  // inside it. The solid is what it encloses, so it is turned whole. Only a closed
  // surface encloses a volume.
  if (closed(own) && signed_volume(own) < 0.0) {
    log::record_step_facets("the faces of a solid turned outward (its shell encloses a negative volume)");
    for (auto& face : own)
      for (auto& t : face.triangles) std::swap(t[1], t[2]);
  }

  FacetedSolid out;
  for (FaceResult::Faceted& face : own) {
    const std::uint32_t id = out.push_carrier(std::move(face.carrier));
    for (const auto& t : face.triangles) {
      out.triangles.push_back(Tri{t});
      out.triangle_faces.push_back(id);
    }
  }
  // About a surface's pole (a cone's apex) the parameter-plane triangulation makes
  // triangles of a pole corner and two points on one line through it: no area in
  // space, and their middle corner on the long side makes a T-junction nothing repairs.
  split_at_slivers(out.triangles, out.triangle_faces, [](const Vec3& c, const Vec3& a, const Vec3& b) {
    return near_side(c, a, b, kCollinear);
  });
  out.points = solid_vertex_points(solid, model);
  for (std::size_t e : solid_edge_indices(solid, model))
    if (auto curve = edge_curve_of(e, model, samples)) out.edge_curves.push_back(std::move(*curve));

  // A part drawn in another unit than the file's: radii, edge curves and the other
  // curved carriers scale with it (the affine map alone would keep them).
  if (solid.scale != 1.0) {
    auto scaled = FacetedSolid::transform(std::move(out), TransformOp{TransformOp::Stretch{
                                                              {solid.scale, solid.scale, solid.scale}, {0, 0, 0}}});
    if (!scaled) quellon::internal_error("STEP solid: its unit's scale " + scaled.error().message);
    out = std::move(scaled).value();
  }
  if (!(solid.transform == Transform{})) out = out.map_affine(solid.transform.linear, solid.transform.translation);
  return StepSolid{solid.name, std::move(out)};
}

}  // namespace tessark::tessellate
