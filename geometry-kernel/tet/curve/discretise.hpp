#pragma once
// The edge curves of a block's B-rep, built once before its finish stage: each edge's
// recorded curve turned into an arc-length curve (arcs by their wrapped angle steps,
// splines and ellipses through length tables, surface meetings refined from the edge's
// points, the bare polyline otherwise), sampled densely and indexed by a tree over the
// sample segments.
#include <cstddef>
#include <memory>

#include "geometry-kernel/brep/model.hpp"
#include "geometry-kernel/tet/curve/edge_snap.hpp"

namespace tessark::curve {

// The shape of every edge of `brep`, in edge order; it borrows `brep`.
BrepSnap discretise_edges(const BrepModel& brep);

// The arc-length curve of one edge, or none when its points hold fewer than two
// distinct ones. A recorded curve that cannot be built (a circle of no sweep, a spline
// of no length, a degenerate ellipse, surfaces that do not meet) gives the polyline of
// the edge's points: a shaped edge always has a curve.
std::unique_ptr<CurveKind> edge_curve(const BrepModel& brep, const BrepEdge& edge);

// The samples and the segment tree of a curve for an edge of `recorded_points` points.
SnapCurve sample_curve(std::unique_ptr<CurveKind> curve, std::size_t recorded_points);

}  // namespace tessark::curve
