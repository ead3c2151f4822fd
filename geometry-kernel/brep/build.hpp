#pragma once
// The steps B-rep recovery delegates while it builds: the order in which faces are
// offered for absorption into a neighbour and the order of each face's neighbours, the
// choice of the neighbour that absorbs a face (with its deviation test and log
// records), the verdicts logged when no neighbour takes a face, the planes and carrier
// classes of the faces around an edge, the order of a face's loops, the boxes of the
// complex's edge curves, and a few gathering steps. The final numbering is
// number_output.hpp. Everything runs on the builder's thread; an index past its list
// is a broken invariant of the builder (an internal error).
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "geometry-kernel/brep/model.hpp"
#include "geometry-kernel/geom/carrier.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/geom/surface.hpp"
#include "geometry-kernel/tet/surface/stable_hash.hpp"

namespace tessark::build {

// An axis-aligned box; an empty one has min = +DBL_MAX and max = −DBL_MAX per axis.
struct Box {
  Vec3 min{};
  Vec3 max{};
  bool operator==(const Box&) const = default;
};

// The box of the points; minima and maxima ignore NaN coordinates.
Box point_box(std::span<const Vec3> points);

// A broken invariant of the builder: index i of `what` past the end of its list.
[[noreturn]] void index_past_end(const char* what, std::size_t i, std::size_t size);
// list[i], checked.
template <class List>
const auto& at(const List& list, std::size_t i, const char* what) {
  if (i >= list.size()) index_past_end(what, i, list.size());
  return list[i];
}

// ---- absorption of thin faces ----

// A neighbour of a face and the weight (shared boundary length) that orders it.
struct Neighbour {
  std::uint32_t face = 0;
  double weight = 0.0;
  bool operator==(const Neighbour&) const = default;
};

// A face's neighbours → the complex vertices the two faces share.
using SharedVertices = std::map<std::uint32_t, std::vector<std::uint32_t>>;

// What the absorption steps read of the builder, all per face of `faces` except the
// complex and t0 (brep::tol of the complex's vertices).
struct AbsorbContext {
  const Plc& plc;
  std::span<const BrepFace> faces;
  // Absent for a face carried only by its facets.
  std::span<const std::optional<Surface>> surfaces;
  // Ordered by order_neighbours and cut to the first two.
  std::span<const std::vector<Neighbour>> neighbours;
  std::span<const SharedVertices> shared;
  double t0 = 1e-9;
};

// 2 area / boundary length; +inf for a boundary that is not positive.
double width(double area, double boundary_length);

// The faces (indices into `widths`) in the order they are offered for absorption:
// width ascending in IEEE total order (−0 before +0), equal widths by lower index.
std::vector<std::uint32_t> order_for_absorption(std::span<const double> widths);

// Stable sort by weight descending in IEEE total order, equal weights by lower face.
void order_neighbours(std::vector<Neighbour>& neighbours);

// The three corners of complex triangle `triangle`, in its vertex order.
std::array<Vec3, 3> facet_corners(const Plc& plc, std::size_t triangle);

// The largest distance of a corner of the facets from its foot on `surface`: +inf
// without a surface, 0 without facets, NaN when any corner's distance is NaN (a face
// that cannot be measured against the surface does not follow it).
double surface_deviation(const Plc& plc, std::span<const std::uint32_t> facets, const Surface* surface);

// Whether neighbour `n` may absorb face `f` with faceting error `error`: the same
// unordered region pair, a surface, and a deviation within t0 (max(t0, error) when the
// carrier at n's surface index is curved). A measured deviation beyond that writes the
// DEBUG record "face {f} kept from face {n}: {d} off its carrier, {T} explained" under
// "brep.absorb"; a NaN deviation rejects without a record.
bool accepts(std::uint32_t f, std::uint32_t n, double error, const AbsorbContext& ctx);

// The first neighbour that accepts f, walking `neighbours` in order: its face and its
// position in the list; none when no neighbour accepts.
struct Absorber {
  std::uint32_t face = 0;
  std::size_t position = 0;
};
std::optional<Absorber> first_absorber(std::uint32_t f, std::span<const Neighbour> neighbours, double error,
                                       const AbsorbContext& ctx);

// The face f is merged into: a0 or an accepting neighbour of `rest` (the neighbours
// after a0, tested in order with the same records) with a larger absorb_merit in IEEE
// total order; equal merits go to the lower face index.
std::uint32_t best_absorber(std::uint32_t f, std::span<const Neighbour> rest, std::uint32_t a0, double error,
                            const AbsorbContext& ctx);

// How far f's boundary with a would lie from the surface of f's other main neighbour
// (the first in f's list that is not a): the largest distance of the shared vertices
// from that surface, NaN ignored; +inf when it has no surface; 0 without another
// neighbour or without shared vertices. A missing shared-vertex entry for a is an
// internal error.
double absorb_merit(std::uint32_t f, std::uint32_t a, const AbsorbContext& ctx);

struct NeighbourVerdict {
  std::size_t neighbour = 0;
  bool same_regions = false;
  bool has_surface = false;
  bool operator==(const NeighbourVerdict&) const = default;
};

// Per neighbour of f in order: whether it separates f's regions and has a surface.
std::vector<NeighbourVerdict> neighbour_verdicts(std::uint32_t f, std::span<const Neighbour> neighbours,
                                                 const AbsorbContext& ctx);

// "[(12, true, false), (7, false, true)]"; "[]" for none.
std::string to_text(std::span<const NeighbourVerdict> verdicts);

// ---- edges, loops and curves ----

// The carrier plane (origin, unit normal) of each face around an edge whose complex
// face has a Plane carrier with a normal of positive, finite length, in order.
std::vector<std::pair<Vec3, Vec3>> edge_planes(const Plc& plc, std::span<const BrepFace> faces,
                                               std::span<const std::uint32_t> around);

// A face around an edge with its carrier class; flat means a Plane or Facets carrier.
struct CarrierRecord {
  std::uint32_t plc_face = 0;
  std::uint8_t flat = 0;
  std::uint32_t face = 0;
  bool operator==(const CarrierRecord&) const = default;
};

// One record per face around an edge, curved carriers first, each class by complex
// face (equal complex faces in the given order).
std::vector<CarrierRecord> edge_carriers(const Plc& plc, std::span<const BrepFace> faces,
                                         std::span<const std::uint32_t> around);

// (o + s d, o − s d).
std::pair<Point2, Point2> points_either_side(const Point2& o, double s, const Point2& d);

// The order of a face's loops from their lengths: longest first, equal lengths (and any
// comparison with NaN) in their given order.
std::vector<std::uint32_t> order_loops(std::span<const double> lengths);

// An edge curve of the complex and the box of its sample points.
struct CurveBox {
  const EdgeCurve* curve = nullptr;
  Box box;
};
std::vector<CurveBox> curve_boxes(std::span<const EdgeCurve> curves);

// ---- gatherers ----

// The complex's vertices at `indices`, in order.
std::vector<Vec3> gather_points(const Plc& plc, std::span<const std::uint32_t> indices);
// Each index reduced to its low 32 bits.
std::vector<std::uint32_t> to_u32_indices(std::span<const std::size_t> indices);
std::vector<std::vector<std::uint32_t>> clone_index_lists(std::span<const std::vector<std::uint32_t>> lists);

// Sets and maps keyed by an ordered pair of vertex indices, on the fixed, unseeded
// hash: their slot order repeats from run to run. Callers pass (min, max) where the
// pair is unordered.
using VertexPair = std::array<std::uint64_t, 2>;
using VertexPairSet = StableHashSet<VertexPair>;
using VertexPairMap = StableHashMap<VertexPair, std::vector<std::uint32_t>>;

bool has_vertex_pair(const VertexPairSet& set, std::uint64_t a, std::uint64_t b);
// Stores `list` under (a, b); the list it replaces, if any.
std::optional<std::vector<std::uint32_t>> insert_vertex_pair(VertexPairMap& map, std::uint64_t a, std::uint64_t b,
                                                             std::vector<std::uint32_t> list);

}  // namespace tessark::build
