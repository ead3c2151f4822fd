#pragma once
// What ends every meshing pass of the surface driver: faces meshed or changed since the
// last check must be manifold patches holding all their boundary segments, and every
// region bounded by them is checked against a Delaunay tetrahedralisation of its surface
// points. Boundary segments and face edges it misses are split (or flipped) in a split
// round and the touched faces meshed again, until nothing is missing, 40 rounds have
// run, the count keeps growing, or the splits have doubled the samples.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/brep/model.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/curve/curve.hpp"
#include "geometry-kernel/tet/mesher/near.hpp"
#include "geometry-kernel/tet/sizing/field.hpp"
#include "geometry-kernel/tet/surface/periodic.hpp"
#include "geometry-kernel/tet/surface/point_grid.hpp"
#include "geometry-kernel/tet/surface/surface_mesh.hpp"
#include "geometry-kernel/tet/volume/region.hpp"

namespace tessark {

// The surface of one meshing pass: every point by id, per B-rep edge its polyline as
// point ids, per B-rep face its triangles (a composite face's in its root's list).
struct SurfacePass {
  std::vector<Vec3> points;
  std::vector<std::vector<std::uint32_t>> edge_samples;
  std::vector<std::vector<std::array<std::uint32_t, 3>>> face_triangles;
};

// Two positions by the bits of their coordinates, the smaller (x bits, then y, then z,
// as unsigned integers) first.
using PositionPair = std::array<CoordBits, 2>;
PositionPair position_pair(const Vec3& a, const Vec3& b);

// The counters that decide when the split rounds stop, and what the rounds carry from
// one pass to the next.
struct SplitRounds {
  static constexpr std::uint64_t kMaxRounds = 40;
  std::uint64_t round = 0;
  std::uint64_t previous_total = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t best_total = std::numeric_limits<std::uint64_t>::max();
  // Consecutive rounds whose total grew.
  std::uint64_t worse = 0;
  // The edge samples and extra face points at the first check: what the sizes asked for.
  std::uint64_t first_points = 0;
  // Per region, the items its last check found missing.
  absl::flat_hash_map<std::uint32_t, std::uint64_t> missing_counts;
  // The edges that flips of missing face edges made.
  absl::flat_hash_set<PositionPair> flipped_edges;
  // The faces the last split round changed in place: checked again, not meshed again.
  std::vector<std::uint64_t> extra;
};

enum class RoundDecision { Fail, Done, Split };

// The region check of one region on a pass: region::check_region in the driver.
using RegionCheckCall =
    std::function<RegionCheck(const SurfacePass& pass, std::uint32_t region, std::optional<CheckTets> previous)>;

// What the checks read, fixed for one driver call.
struct CheckInputs {
  const BrepModel& brep;
  const SizeField& field;
  // Per face its group root.
  std::span<const std::size_t> groups;
  const PeriodicMatch& periodic;
  // Per edge its arc-length polyline (none for an edge without a usable curve).
  std::span<const std::optional<CurvePolyline>> curves;
  // Per edge the faces of its uses, per face the edges of its uses, in use order.
  std::span<const std::vector<std::uint32_t>> edge_faces;
  std::span<const std::vector<std::uint32_t>> face_edges;
  // The largest extent of the block's box and the sample tolerance 1e-9 × that.
  double extent = 1e-12;
  double t_tol = 1e-21;
  RegionCheckCall check;
  // Whether regions are to be filled from the surface: a surface for display alone
  // needs whole faces, not segments a tetrahedralisation can recover.
  bool volume_follows = true;
};

// What the checks change between passes.
struct CheckState {
  // The faces meshed in the pass just made; replaced by the faces to mesh next.
  std::vector<std::uint64_t> pending;
  std::vector<std::optional<FaceMesh>> slots;
  // Per face the points its meshing must keep.
  std::vector<std::vector<Vec3>> extra_points;
  // Per edge its samples, ascending parameters.
  std::vector<std::vector<double>> samples;
  absl::flat_hash_map<std::uint32_t, RegionSeed> region_checks;
  SplitRounds rounds;
};

namespace surface {

// A boundary segment or face edge by its two point ids, the smaller first.
using Segment = std::array<std::uint32_t, 2>;
Segment sorted_segment(std::uint32_t a, std::uint32_t b);
// The pass point of an id; an id beyond the points is an internal error.
const Vec3& pass_point(const SurfacePass& pass, std::uint32_t id);
// The name of the kind of a face's own surface.
std::string_view face_kind_name(const BrepModel& brep, std::size_t face);
// The length of an edge's curve, none without a curve (a curve without length entries
// is an internal error).
std::optional<double> curve_length(std::span<const std::optional<CurvePolyline>> curves, std::size_t edge);
// Ascending, without repeats.
void sort_unique(std::vector<std::uint64_t>& list);
// A parameter t of `edge` on its class root: the root and scale · (t − shift), wrapped
// by the root's length on a closed class.
std::pair<std::uint32_t, double> root_parameter(std::span<const PeriodicEdge> edges,
                                                std::span<const std::optional<CurvePolyline>> curves,
                                                std::uint32_t edge, double t);

// Sorts one edge's samples and keeps, in order, each t more than t_tol above the last
// kept one (starting at 0) and more than t_tol below `end`.
void normalize_edge_samples(double t_tol, std::vector<double>& samples, double end);

// The same for every listed edge that has a curve (the end being its length).
void normalize_samples(std::span<std::vector<double>> samples, std::span<const std::optional<CurvePolyline>> curves,
                       double t_tol, std::span<const std::uint32_t> edges);

// The first broken face or composite face among `roots` (ascending): one whose
// triangles leave an edge open that is no boundary segment, put an edge on more than two
// triangles, or miss a segment of the edges of its uses. Logs its bad edges under
// "surface.broken".
std::optional<SurfaceError> broken_face(const SurfacePass& pass, std::span<const std::uint64_t> roots,
                                        const CheckInputs& in);

// Where to split the segment a–b: the middle, or, when other points lie inside its
// diametral ball, at the foot of the deepest one (the first of equals), kept within
// [0.2, 0.8]. `grid` holds every point id of `points`.
double split_fraction(std::span<const Vec3> points, const PointGrid3<std::uint32_t>& grid, std::uint32_t a,
                      std::uint32_t b);

// Up to four spots: the faces with most missing edges (ties by smaller id), each at its
// first missing edge's first point.
std::vector<Near> missing_spots(std::span<const MissingEdge> edges, const SurfacePass& pass, const CheckInputs& in);

// Counts a round's total: fail when it grew three rounds running, or twice running to
// more than 1.5 times the best; done when nothing is missing or the last round ran.
RoundDecision decide_round(SplitRounds& rounds, std::uint64_t total, bool nothing_missing);

// Whether the split rounds have added more edge samples and extra face points (`points`
// now) than the first check found, plus kSplitSlack: splitting then goes on along a part
// far thinner than the mesh size (a needle or a sliver), and each round meshes the
// longer faces again. The first call records the count.
inline constexpr std::uint64_t kSplitSlack = 1024;
bool splits_run_away(SplitRounds& rounds, std::uint64_t points);

// The checks after a pass and, unless they fail or end the rounds, one split round: on
// success true when the faces of `state.pending` (with `state.rounds.extra`) are to be
// meshed and checked again, false when the rounds are done.
quellon::Result<bool, SurfaceError> check_pass(const SurfacePass& pass, const CheckInputs& in, CheckState& state);

}  // namespace surface
}  // namespace tessark
