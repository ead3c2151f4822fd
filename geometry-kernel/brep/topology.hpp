#pragma once
// The measured face-and-edge view of a model's B-rep that selections are resolved on:
// one record per solid, face and edge (boxes, centroids, normals, areas, lengths, the
// regions on both sides, curve kinds), and the selection query over it.
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/brep/model.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/model/selection.hpp"

namespace tessark {

struct KernelModel;

// An axis-aligned box; empty (+inf, -inf) until a point is added.
struct TopoBox {
  static constexpr double kInf = std::numeric_limits<double>::infinity();
  Vec3 min{kInf, kInf, kInf};
  Vec3 max{-kInf, -kInf, -kInf};
  bool operator==(const TopoBox&) const = default;
};

struct TopoFace {
  std::vector<std::uint32_t> edges;  // ascending, each once
  // Area-weighted mean of the facet centroids; 0 when the area is 0.
  Vec3 centroid{};
  // Sum of the facets' area vectors over the area: unit for a flat face, shorter for a
  // curved one.
  Vec3 normal{};
  double area = 0.0;
  // The regions on the two sides (side a the front of the facets), 0 for the outside.
  std::uint32_t sides[2] = {0, 0};
  TopoBox box;
  std::uint32_t sheet = 0;  // the sheet number on the face, 0 for none
  std::uint32_t plc_face = 0;
  std::uint32_t solid_index = 0;  // in the model's objects; kSheetFace for a sheet's face
  std::uint32_t role = 0;         // the face's index inside its object
};

// Edge curve kind codes of the selections.
enum class EdgeKind : std::uint8_t {
  Line = 0,
  Circle = 1,
  ExtrusionSection = 2,
  Intersection = 3,
  Polyline = 4,
  Ellipse = 5,
  Nurbs = 6,
};

struct TopoEdge {
  std::vector<std::uint32_t> faces;  // ascending, each once
  Vec3 start{};                      // first and last polyline point, 0 without points
  Vec3 end{};
  Vec3 midpoint{};  // the point at half the polyline's length
  double length = 0.0;
  TopoBox box;
  EdgeKind kind = EdgeKind::Polyline;
};

// Face id = position in `faces`, edge id = position in `edges`, both in B-rep order.
struct Topology {
  std::vector<std::uint32_t> solids;  // every nonzero region a face bounds, ascending
  std::vector<TopoBox> solid_boxes;   // parallel: the union of those faces' boxes
  std::vector<TopoFace> faces;
  std::vector<TopoEdge> edges;

  // The topology of a B-rep and the complex it was recovered from.
  static Topology measure(const Plc& plc, const BrepModel& brep);
  // The topology of the model's B-rep, measured once per B-rep record and shared with it;
  // the B-rep's message when it did not build.
  static quellon::Result<std::shared_ptr<const Topology>> build(const KernelModel& model);
  // The ids `query` selects on the model's topology, or the B-rep's message.
  static quellon::Result<std::vector<std::uint32_t>> select(const KernelModel& model, const Selection& query);

  // Solid ids (kind 0), face ids (kind 1) or edge ids (any other kind), ascending. A
  // `nearest` point keeps only the closest candidate (the earlier on a tie; a NaN
  // distance ranks after every number).
  std::vector<std::uint32_t> select(const Selection& query) const;
};

namespace topology {

// Whether edge `edge` passes the query's solid, face and edge filters, tested in that
// order (nearest points aside); an absent edge filter is the default one (any kind). An
// edge or face id out of range is an internal error.
bool edge_matches(const Topology& topology, const Selection& query, std::uint32_t edge);

// Whether face `id` passes the face filter's id, label and direction tests (not its
// nearest point). The direction test, (direction · normal) / max(|direction|, 1e-30)
// not below min_cos, passes a NaN.
bool face_passes(const TopoFace& face, std::uint32_t id, const FaceFilter& filter);

// The edge kind code of a B-rep curve kind.
EdgeKind edge_kind(BrepCurveKind kind);

}  // namespace topology
}  // namespace tessark
