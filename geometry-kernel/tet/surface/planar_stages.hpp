#pragma once
// The stages of planar::mesh, in the order they run, with the records they pass on.
// Only planar.cpp and the tests of single stages include this.
#include <absl/container/flat_hash_set.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "geometry-kernel/geom/cdt2.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/surface/chart_region.hpp"
#include "geometry-kernel/tet/surface/face_chart.hpp"
#include "geometry-kernel/tet/surface/point_grid.hpp"

namespace tessark::planar::detail {

// What every stage reads: the input points and segments, the face's size and region,
// and the cosine of the smallest angle wanted.
struct MeshContext {
  std::span<const Point2> input;
  std::span<const Edge2> segments;
  const ChartSizing& sizing;
  const ChartRegion& region;
  double cos_min = 1.0;

  double size(const Point2& p) const { return chart::surface_size_at(sizing, p); }
  bool inside(const Point2& p) const { return inside_chart(region, p); }
  // The mean segment length, at least 1e-12: the cell size of the segment grids.
  double segment_cell() const;
  // The live triangles of `cdt` without an enclosing vertex whose centroid lies in the
  // region, in slot order.
  std::vector<Cdt2::Triple> region_triangles(const Cdt2& cdt) const;
};

// Seeding: the quadtree leaves' corner nodes that lie in the region and keep half
// their size from the input points and the seeds before them, relaxed by up to 4
// passes. None unless h is positive and finite.
std::vector<Point2> seed(const MeshContext& ctx, double h);

// Clearance: drops the interior points closer than half their size to a segment.
void drop_near_segments(const MeshContext& ctx, std::vector<Point2>& interior);

// Refinement records: a triangle by the sorted bits of its corners (the same key after
// any renumbering), the segments' diametral circles, and a proposed point with the
// size there.
using TriangleKey = std::array<std::uint64_t, 6>;
TriangleKey triangle_key(const Point2& a, const Point2& b, const Point2& c);

struct DiametralCircles {
  PointGrid2<std::uint32_t> grid;
  std::vector<Point2> centre;
  std::vector<double> radius2;

  explicit DiametralCircles(const MeshContext& ctx);
  // Whether c lies strictly inside the circle of a segment stored in c's cell.
  bool encroached(const Point2& c) const;
};

struct Candidate {
  Point2 point{};
  double size = 0.0;
};

// The circumcentres proposed by the bad region triangles of `cdt` (an angle below the
// minimum, or a circumradius above 0.8 of the size at the circumcentre), unless they
// encroach a segment or fall outside the region; the good triangles join `accepted`,
// and triangles already in it are skipped.
std::vector<Candidate> propose(const MeshContext& ctx, const Cdt2& cdt, const DiametralCircles& circles,
                               absl::flat_hash_set<TriangleKey>& accepted);

// Appends to `interior` each candidate, in order, that no input point, interior point
// or earlier kept candidate lies strictly closer to than half its size (looking at most
// 6 cells of a grid as wide as half the smallest candidate size).
void add_spaced(const MeshContext& ctx, std::span<const Candidate> candidates, std::vector<Point2>& interior);

// Up to 12 passes of retriangulation, proposal and spacing, until one keeps no candidate.
void refine(const MeshContext& ctx, std::vector<Point2>& interior);

// Up to 12 sweeps that move interior points toward the size-weighted mean of the
// midpoints opposite them, under the region, angle and orientation guards.
void smooth(const MeshContext& ctx, std::vector<Point2>& interior);

}  // namespace tessark::planar::detail
