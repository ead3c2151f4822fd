#pragma once
// Periodic face matching: relates every edge of a periodic pair's master face to the
// slave-face edge its translation lands on, by an affine map between their arc-length
// parameters, marks each slave face as a translated copy of its master, and gives the
// related edges translated copies of the same samples, so that a copied face mesh
// meets the slave face's boundary point for point.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "geometry-kernel/brep/model.hpp"
#include "geometry-kernel/sizing.hpp"
#include "geometry-kernel/tet/curve/curve.hpp"

namespace tessark {

// How an edge's parameters follow its class root's.
enum class PeriodicMode : std::uint8_t {
  // Related open edge.
  Open = 0,
  // Related closed edge: its parameters wrap around its parameter end.
  Closed = 1,
  // No periodic relation; the other fields of the record mean nothing.
  None = 2,
};

// Per B-rep edge: the root of its class of related edges (the smallest edge id, the edge
// itself for a root) and the map t = scale · t_root + shift from a root parameter to
// this edge's (scale ±1); a parameter t of this edge is t_root = scale · (t − shift).
struct PeriodicEdge {
  std::uint32_t partner = 0;
  double scale = 1.0;
  double shift = 0.0;
  PeriodicMode mode = PeriodicMode::None;
  bool operator==(const PeriodicEdge&) const = default;
};

// Per face: whether it receives a translated copy of `source`'s mesh, and the
// translation that carries the source face onto it.
struct PeriodicFace {
  bool is_copy = false;
  std::uint32_t source = 0;
  Vec3 offset{};
  bool operator==(const PeriodicFace&) const = default;
};

struct PeriodicMatch {
  std::vector<PeriodicEdge> edges;  // in edge order
  std::vector<PeriodicFace> faces;  // in face order
};

// Sorts one edge's samples and thins them against the edge's parameter end T.
using SampleNormaliser = std::function<void(double end, std::vector<double>& samples)>;

namespace periodic {

// Matches the edges of each pair's master face to those of its slave face (pairs in
// list order; a later pair with the same slave face wins that face's record). Reads
// the edges' end vertices (an edge is closed when they are equal) and the face count of
// `model`; `curves` holds per edge its arc-length polyline (none: the edge takes no
// part), `face_edges` per face the edges of its uses in use order. Two edges relate
// when their lengths differ by at most `tol` and the translated master edge meets the
// slave edge within `tol` at four probes. A master edge that finds no partner keeps
// mode None; the slave face is marked as a copy anyway. An id out of range, a curve
// without points or of negative length is an internal error.
PeriodicMatch match_faces(const BrepModel& model, std::span<const std::optional<CurvePolyline>> curves,
                          std::span<const std::vector<std::uint32_t>> face_edges,
                          std::span<const PeriodicPair> pairs, double tol);

// Gives every related edge the samples of its class root, mapped into its own
// parameters: first the root takes, for each closed member, the root parameter of that
// member's seam, then each root is normalised, then each member's list is replaced by
// the mapped root samples (plus, on a closed member, the image of the root's seam) and
// normalised. `samples` holds one parameter list per edge.
void copy_partner(std::span<const PeriodicEdge> edges, std::span<std::vector<double>> samples,
                  std::span<const std::optional<CurvePolyline>> curves, const SampleNormaliser& normalise);

}  // namespace periodic
}  // namespace tessark
