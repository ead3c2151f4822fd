#pragma once
// The model's feature lines for the size field: edges of the complex where a curved
// face meets another face, and the free edges of open sheets. Where such a line bends
// (the circumradius of three points of it, a walk length apart, projected onto its
// faces) it asks for the step its faces' rules allow at that radius; the segments with
// those sizes go into a valued facet index, so that one graded search serves them all.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "geometry-kernel/brep/index.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/geom/surface.hpp"
#include "geometry-kernel/sizing.hpp"
#include "geometry-kernel/tet/sizing/rule.hpp"

namespace tessark::tree {

// A feature edge of the complex, smaller vertex first.
using FeatureEdge = std::array<std::uint32_t, 2>;

// The feature lines of a complex and what the walks along them read.
struct FeatureLines {
  // Sorted ascending, no repeats.
  std::vector<FeatureEdge> edges;
  // Per feature edge: the distinct faces of its triangles, ascending, and its triangles
  // in order.
  std::vector<std::vector<std::uint32_t>> faces;
  std::vector<std::vector<std::uint32_t>> edge_triangles;
  // Per vertex: how many feature edges end there and the first two other ends, in the
  // order of the sorted edges.
  struct Neighbours {
    std::uint32_t count = 0;
    std::array<std::uint32_t, 2> first{};
  };
  std::vector<Neighbours> neighbours;
  // Per complex face with a triangle: its surface, fitted to its first triangle.
  std::vector<std::optional<Surface>> surfaces;

  // The position of the edge between a and b (either order) in `edges`; none when it is
  // not a feature edge.
  std::optional<std::size_t> find(std::uint32_t a, std::uint32_t b) const;
};

// The sorted face list of the feature edge between a and b (either order); an edge that
// is not a feature edge is an internal error.
const std::vector<std::uint32_t>& edge_faces(const FeatureLines& lines, std::uint32_t a, std::uint32_t b);

// An edge is a feature edge when it has two or more faces one of which has a carrier
// other than a plane or facets, or when exactly one triangle uses it.
bool is_feature_edge(const Plc& plc, std::span<const std::uint32_t> faces, std::size_t triangle_count);

// The edge maps, feature edges, neighbours and face surfaces of a complex.
FeatureLines feature_lines(const Plc& plc);

// From s through its neighbour n along the line until the arc length reaches `length`;
// stops early where the line ends, branches, closes back to s or leaves the faces F.
// Returns the vertex where it stopped.
std::uint32_t walk_feature_line(const Plc& plc, const FeatureLines& lines, std::uint32_t s, std::uint32_t n,
                                std::span<const std::uint32_t> faces, double length);

// The bend radius of the feature line at v: +inf unless v has exactly two feature
// neighbours whose edges have the same faces, else the circumradius of v and the two
// walk ends, each projected onto the line by eight passes over the faces' surfaces.
double feature_radius(const Plc& plc, const FeatureLines& lines, std::uint32_t v, double walk_length);

// A bent feature segment and the size it allows.
struct FeatureSegment {
  Vec3 a{};
  Vec3 b{};
  double size = 0.0;
};

// The segments of the feature edges with a finite bend radius r (the smaller of their
// ends' radii), in edge order. With a positive thickness coefficient the size is the
// smallest edge step at r of the rules of the edge's triangles (`triangle_rules`, a
// triangle past the list taking the relative face default), else the relative edge
// default's step at r. `hmax` enters the walk length 0.35 min(edge cap, maxh, hmax).
std::vector<FeatureSegment> feature_segments(const Plc& plc, const FeatureLines& lines, const MeshSizing& sizing,
                                             std::span<const CurvatureRule> triangle_rules, double hmax);

// The segments as flat facets (a, b, a) in a valued index.
struct SegmentIndex {
  BrepIndex index;
  FacetValues values;
};
SegmentIndex segment_index(const std::vector<FeatureSegment>& segments);

}  // namespace tessark::tree
