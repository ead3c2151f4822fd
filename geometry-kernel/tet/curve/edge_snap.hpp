#pragma once
// The discretised shape of a block that the finish stage snaps its boundary points to:
// per B-rep edge an arc-length curve with dense samples and a tree over the sample
// segments, and the B-rep's face surfaces. The six operations answer for a target kind
// (1 edge, 2 face; any other kind has no target) and index, none where the target has
// no curve or surface.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "geometry-kernel/brep/model.hpp"
#include "geometry-kernel/geom/bvh.hpp"
#include "geometry-kernel/tet/curve/curve.hpp"
#include "geometry-kernel/tet/finish/edge_snap.hpp"

namespace tessark {

// A sample of an edge curve: its arc length and point.
struct SnapSample {
  double t = 0.0;
  Vec3 point{};
};

// One edge's curve with 4m + 1 samples at t_j = T j / (4m) (m = max(the edge's recorded
// point count, 16), T the length) and a tree over the 4m sample segments (item j joins
// samples j and j + 1).
struct SnapCurve {
  std::unique_ptr<CurveKind> curve;
  std::vector<SnapSample> samples;
  Bvh bvh;
};

// Per B-rep edge a curve or none (fewer than two distinct points) and whether points on
// it move onto it (two distinct points and a recorded curve); the B-rep, borrowed (it
// must outlive this), for its faces' surfaces. Read-only once built.
class BrepSnap final : public EdgeSnap {
 public:
  std::vector<std::optional<SnapCurve>> entries;
  std::vector<std::uint8_t> shaped;
  const BrepModel* brep = nullptr;

  std::optional<Vec3> project(std::uint32_t kind, std::uint32_t id, const Vec3& x) const override;
  std::optional<Vec3> project_to_polyline(std::uint32_t kind, std::uint32_t id, const Vec3& x) const override;
  std::optional<Point2> face_parameter(std::uint32_t kind, std::uint32_t id, const Vec3& x) const override;
  std::optional<std::pair<Vec3, Point2>> project_hinted(std::uint32_t kind, std::uint32_t id, const Vec3& x,
                                                        const Point2& hint) const override;
  std::optional<Vec3> project_face_hinted(std::uint32_t kind, std::uint32_t id, const Vec3& x,
                                          const Point2& hint) const override;
  bool movable(std::uint32_t kind, std::uint32_t id) const override;
};

namespace curve {

// ---- the six operations, in interface order

// Edge: the point of its curve nearest p. Face: the foot of p on its surface.
std::optional<Vec3> snap_point(const BrepSnap& snap, std::uint32_t kind, std::uint32_t index, const Vec3& p);
// Edge: the point of its sample polyline nearest p. Face: as snap_point.
std::optional<Vec3> sample_chord(const BrepSnap& snap, std::uint32_t kind, std::uint32_t index, const Vec3& p);
// Face on an extrusion, revolution or NURBS surface: the parameters of p's foot; on a
// tube: (the index of the path segment nearest p, 0). None otherwise.
std::optional<Point2> face_params(const BrepSnap& snap, std::uint32_t kind, std::uint32_t index, const Vec3& p);
// Face: the foot searched from the hint, with its parameters. Edge: snap_point with the
// hint unchanged.
std::optional<std::pair<Vec3, Point2>> locate_hinted(const BrepSnap& snap, std::uint32_t kind, std::uint32_t index,
                                                     const Vec3& p, const Point2& hint);
// Face on a NURBS surface: one Gauss-Newton step from the hint toward p, clamped to the
// domain (the point at the hint where the step is singular); another face: the foot
// searched from the hint. Edge: snap_point.
std::optional<Vec3> sample_hinted(const BrepSnap& snap, std::uint32_t kind, std::uint32_t index, const Vec3& p,
                                  const Point2& hint);
// Edge: its shaped flag; face: its surface is not discrete. False otherwise.
bool is_shaped(const BrepSnap& snap, std::uint32_t kind, std::uint32_t index);

// ---- the steps of the curve searches

// The sample nearest p through the segment tree: the nearer end of the segment with the
// nearest end (the first end on ties), sample 0 when nothing is found.
std::size_t nearest_sample(const SnapCurve& curve, const Vec3& p);

// A parameter and the squared distance of its point from the query point.
struct ParamHit {
  double t = 0.0;
  double distance2 = 0.0;
};

// Newton on the squared distance from p over t in [lo, hi], from t: at most 24 steps,
// each halved up to 12 times until it comes nearer; stops when no try comes nearer or
// an accepted step moved at most 1e-15 (hi - lo).
ParamHit refine_param(const CurveKind& curve, const Vec3& p, double t, double lo, double hi);

// The parameter of the curve point nearest p, refined over the two sample segments
// around sample i (and, on a closed curve from either end sample, around the other end
// too; the nearer result wins, the first on ties).
double search_from_sample(const SnapCurve& curve, const Vec3& p, std::size_t i);

// The point of the sample polyline nearest p (the foot on the nearest segment).
Vec3 nearest_chord(const SnapCurve& curve, const Vec3& p);

}  // namespace curve
}  // namespace tessark
