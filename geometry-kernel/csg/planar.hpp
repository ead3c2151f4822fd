#pragma once
// The planar arrangement of a scene's facets: every facet intersected exactly with every
// other (box tree, pre-test, exact triangle-triangle intersection), coplanar overlaps
// clipped against each other's boundaries with their points shared, and each facet
// re-triangulated with all its cuts as constraints. Nothing is rounded: intersection
// points stay exact to the end.
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/csg/box_tree.hpp"
#include "geometry-kernel/csg/cut.hpp"
#include "geometry-kernel/csg/facet.hpp"
#include "geometry-kernel/csg/facet_error.hpp"
#include "geometry-kernel/csg/triangulate.hpp"

namespace tessark::planar {

// A cut that a facet received from one triangle of another facet: the segment p-q (its
// ends exactly distinct) and the triangle whose plane made it.
struct CutRecord {
  ExactPoint p, q;
  Tri triangle;
};

// A segment of exact points: first end, second end.
using Segment = std::pair<ExactPoint, ExactPoint>;

// The cuts of one facet by other facet index, visited in ascending index: the order of
// its Plane constraints and end points.
using CutMap = std::map<std::size_t, std::vector<CutRecord>>;

// The records in groups on one line each (the line of a group's first record, tested
// exactly in all three coordinate planes), groups in order of creation; copies.
std::vector<std::vector<CutRecord>> group_collinear(std::span<const CutRecord> records);

// The disjoint maximal pieces of collinear segments, each running from P's side towards
// Q's and listed in that order; touching segments merge. Copies of the input ends.
std::vector<Segment> merge_collinear(const ExactPoint& p, const ExactPoint& q, std::span<const Segment> segments);

// One facet of the arrangement: the polygon and the caller's triangulation of it.
struct InputFacet {
  PlanarFacet facet;
  std::vector<Tri> triangles;
};

// A facet re-triangulated, with the constraints it was given (Edge records first, then
// the Plane records of its cuts).
struct FacetTriangulation {
  Retriangulation triangulation;
  std::vector<arrange::ExactSegment> segments;
};

// Facet f with its cut map, extra points and Edge constraints (taken over): the cuts
// grouped and merged into Plane constraints, a seed (the fan of a convex facet without
// holes, else the caller's triangles) and one constrained triangulation, in-circle tests
// settled exactly when the facet overlaps a coplanar neighbour.
quellon::Result<FacetTriangulation, FacetError> triangulate_facet(std::size_t f, const InputFacet& facet,
                                                                  const CutMap& cuts, std::span<const ExactPoint> points,
                                                                  std::vector<arrange::ExactSegment> segments,
                                                                  bool coplanar);

// Per input facet, in input order: its triangulation and its constraint list.
struct Arrangement {
  std::vector<Retriangulation> triangulations;
  std::vector<std::vector<arrange::ExactSegment>> constraints;
};

// Every facet cut by every other and re-triangulated; a failed facet is reported as the
// lowest failing index, with any number of workers. A facet with a coordinate that is
// not finite (outline or triangles) fails before any work; zero-area triangles of a
// facet take no part in the pair tests, the clipping and the point transfer.
quellon::Result<Arrangement, FacetError> arrange_planar_facets(std::span<const InputFacet> facets);

// One box per triangle: per axis the minimum and maximum of its corners, a NaN
// coordinate losing against a number.
std::vector<arrange::Box> tri_boxes(std::span<const Tri> tris);
// 0, 1, ..., n - 1.
std::vector<std::size_t> iota_indices(std::size_t n);

}  // namespace tessark::planar
