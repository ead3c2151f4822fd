#pragma once
// Thin-conductor edge correction of a surface impedance. Near a sharp convex edge of
// an unmeshed conductor the current crowds and the impedance it sees along the edge
// rises by a tabulated factor of the distance from the edge in skin depths. `build`
// finds the conductor's edges once per model; `edge_tensor` turns one triangle's
// record into the anisotropic surface tensor at a frequency.
#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/core.hpp"

namespace quellon::fd {

struct FreqContext;

// One triangle of a surface-impedance face. The other fields mean something only when
// `active` is 1.
struct SibcEdge {
  std::uint64_t active = 0;
  std::array<double, 3> tangent{};      // unit direction of the nearest conductor edge
  std::array<double, 3> normal{};       // unit normal into the conductor
  std::array<double, 3> vertex_dist{};  // distance of each node to that edge (normalised)
  double thickness = 0.0;               // local conductor thickness; +inf when unknown
};

// The conductor a surface impedance stands for.
struct ConductorParams {
  double conductivity = 0.0;  // S/m
  double mur = 1.0;
  double er = 1.0;
};

// One conductor edge segment (A, B) with the conductor-side normals of its two faces.
struct EdgeSegment {
  std::array<double, 3> a{};
  std::array<double, 3> b{};
  std::array<double, 3> m_a{};
  std::array<double, 3> m_b{};
};

// A uniform grid of cells of size `cell`: the items entered in each cell, as
// (cell key, item) pairs sorted by key.
struct CellGrid {
  using Key = std::array<std::int64_t, 3>;
  double cell = 1.0;
  std::vector<std::pair<Key, std::uint32_t>> entries;

  Key key_of(const std::array<double, 3>& p) const;
  // Items of one cell, in the order they were entered.
  std::span<const std::pair<Key, std::uint32_t>> at(const Key& k) const;
  // Sorts the entries; call once after entering them.
  void finish();
};

// The model's own triangles in a grid of the mean first-edge length, for ray searches.
struct TriangleGrid {
  CellGrid grid;
  std::vector<std::array<std::array<double, 3>, 3>> tris;

  static TriangleGrid create(const TetMesh& mesh, std::span<const std::uint64_t> faces);
};

namespace sibc_edge {

// Skin depth in metres with the displacement current included, at angular frequency
// omega.
double skin_depth(const ConductorParams& c, double omega);

// The complex edge factor F(x) at x skin depths from the edge.
std::complex<double> edge_factor(double x);

// The sharp convex conductor edges among the faces: mesh edges shared by exactly two
// faces with no tetrahedron behind them whose conductor-side normals differ by more
// than 30 degrees and that turn toward the conductor.
std::vector<EdgeSegment> conductor_edges(const TetMesh& mesh, std::span<const std::uint64_t> faces);

// One record per face (in list order), or none when the faces have no sharp convex
// conductor edge; `cutoff` (normalised) bounds the edge search.
std::optional<std::vector<SibcEdge>> build(const TetMesh& mesh, std::span<const std::uint64_t> faces,
                                           double cutoff);

// Distance along the ray to the nearest triangle of the grid it hits within
// max_distance, else +inf. `direction` has unit length.
double ray_hit(const TriangleGrid& grid, const std::array<double, 3>& origin,
               const std::array<double, 3>& direction, double max_distance);

// Smallest distance from p to the listed segments; +inf for none.
double segment_distance(const std::array<double, 3>& p, std::span<const EdgeSegment> segments,
                        std::span<const std::uint32_t> candidates);

// The anisotropic surface tensor of one record at ctx; gamma is the surface's plain
// Robin coefficient there. None where the plain term applies.
std::optional<MaterialTensor> edge_tensor(const ConductorParams& conductor, const SibcEdge& edge,
                                          const FreqContext& ctx, std::complex<double> gamma);

}  // namespace sibc_edge
}  // namespace quellon::fd
