#pragma once
// The samples of the surface driver: the scales of a block, the parameters of the
// mesh points on each B-rep edge chosen at the size field, and their numbering into the
// point list of a meshing pass, snapped onto axis-aligned planes.
#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "geometry-kernel/brep/model.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/sizing.hpp"
#include "geometry-kernel/tet/curve/curve.hpp"
#include "geometry-kernel/tet/curve/edge_snap.hpp"
#include "geometry-kernel/tet/sizing/field.hpp"
#include "geometry-kernel/tet/sizing/rule.hpp"
#include "geometry-kernel/tet/surface/face_refine.hpp"
#include "geometry-kernel/tet/surface/surface_mesh.hpp"

namespace tessark {

// The scales of one block: its largest extent L (at least 1e-12), the default size h0
// (maxh when finite, else L / 8), the smallest size hmin, the grading and the sample
// tolerance 1e-9 × L.
struct SurfaceScales {
  double extent = 1e-12;
  double h0 = 0.0;
  double hmin = 1e-12;
  double grading = 0.5;
  double t_tol = 0.0;
};

// What the sampling of one edge reads.
struct EdgeSamplingContext {
  const BrepModel& brep;
  const SizeField& field;
  const MeshSizing& sizing;
  SurfaceScales scales;
  // Per edge its arc-length polyline (none without a usable curve) and its rule.
  std::span<const std::optional<CurvePolyline>> curves;
  std::span<const CurvatureRule> edge_rules;
  // Per edge, how many edges join its two end vertices (its own count included).
  std::span<const std::uint32_t> pair_counts;
  // Per edge (or none), the largest step along it (+inf: none).
  std::span<const double> caps = {};
};

// The sample points of one meshing pass: the B-rep vertices (point id = vertex id),
// then the edges' interior samples edge by edge, with their keys; per edge its point
// ids from start to end vertex; each pair of consecutive samples with its edge and the
// parameter midway.
struct PassSamples {
  std::vector<Vec3> points;
  std::vector<VertexKey> keys;
  // (edge, parameter bits) to the sample's id.
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint64_t>, std::uint32_t> key_map;
  std::vector<std::vector<std::uint32_t>> edge_samples;
  SegmentMap segments;
};

namespace surface {

// The largest extent L of the complex's points, h0, hmin (the sizing's floor, or the
// smallest of h0 / 8 and every listed size), the grading and t_tol.
SurfaceScales surface_scales(const Plc& plc, const MeshSizing& sizing);

// The interior samples of edge `edge` at the size field, strictly between 0 and its
// length: a closed edge left with at most one gets two at a third and two thirds of
// its length, and an edge sharing both end vertices with another and left with none
// gets one at half. A circle is resampled with the circle's bend and no size floor.
// A count that would not fit in memory is thrown as OutOfMemory.
std::vector<double> sample_edges_task(const EdgeSamplingContext& context, std::uint32_t edge);

// p with its coordinate on the axis of each listed face's plane set to the plane's,
// for the planes within 1e-12 of an axis plane; a later face wins an axis.
Vec3 snap_to_axis_planes(const BrepModel& brep, std::span<const std::uint32_t> faces, Vec3 p);

// Per edge of `shape` (curve::discretise_edges of the B-rep whose polylines are
// `curves`): its exact curve when it has one (a circle, a spline, where two surfaces
// meet) that its polyline follows, as long as the polyline within CURVE_LENGTH_SHARE,
// else none. An edge cut from a circle that kept the circle's record is none.
inline constexpr double CURVE_LENGTH_SHARE = 1.05;
std::vector<const SnapCurve*> exact_edge_curves(const BrepSnap& shape,
                                                std::span<const std::optional<CurvePolyline>> curves);

// The sample points of a pass from the edges' samples (parameters): on the edge's exact
// curve where `exact` has one (the foot of the polyline's point, when it lies within
// the sag a chord of its segment can have), else on its polyline; snapped onto the axis
// planes of the faces at each point. `edge_faces` lists per edge its faces.
PassSamples number_samples(const BrepModel& brep, std::span<const std::optional<CurvePolyline>> curves,
                           std::span<const std::vector<double>> samples,
                           std::span<const std::vector<std::uint32_t>> edge_faces,
                           std::span<const SnapCurve* const> exact = {});

}  // namespace surface
}  // namespace tessark
