#include "fd/singular_edges.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "common/internal_error.hpp"

namespace quellon::fd {
namespace {

// A conductor's edge is singular where the field's sector around it is wider than
// this: 270 degrees at a post's corner, 360 at a sheet's rim, while a curved wall
// meshed with six or more facets per turn leaves at most 240.
constexpr double kConductorWedge = 1.35 * std::numbers::pi;
// Media meet in a corner where one takes a sector further than this share of the
// walls' sector from half of it (a curved interface meshed with eight or more facets
// per turn stays within 0.125).
constexpr double kMediumShare = 0.15;

constexpr std::array<std::array<std::uint8_t, 2>, 6> kTetEdges{{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}};
// The local triangle of TetMesh::tet_tris opposite local vertex v.
constexpr std::array<std::uint8_t, 4> kFaceOpposite{3, 1, 2, 0};

using WedgeVec = std::array<double, 3>;

WedgeVec wedge_minus(const WedgeVec& a, const WedgeVec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double wedge_dot(const WedgeVec& a, const WedgeVec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
WedgeVec wedge_cross(const WedgeVec& a, const WedgeVec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// The angle of the tetrahedron at its edge (a, b), between its faces through c and d.
double dihedral(const WedgeVec& a, const WedgeVec& b, const WedgeVec& c, const WedgeVec& d) {
  const WedgeVec axis = wedge_minus(b, a);
  const WedgeVec u = wedge_cross(axis, wedge_minus(c, a)), v = wedge_cross(axis, wedge_minus(d, a));
  return std::atan2(std::fabs(wedge_dot(wedge_cross(u, v), axis)) / std::sqrt(wedge_dot(axis, axis)), wedge_dot(u, v));
}

// One tetrahedron around an edge: its two faces through the edge, its angle there and
// its medium.
struct Wedge {
  Index tet = 0;
  std::array<Index, 2> faces{};
  double angle = 0.0;
  std::uint32_t medium = 0;
};

// What makes an edge singular, from the sectors its walls cut around it.
struct EdgeKind {
  bool conductor = false;  // a conductor juts into the field there
  bool media = false;      // materials meet in a corner there
};

class EdgeWalker {
 public:
  EdgeWalker(const TetMesh& mesh, std::span<const std::uint8_t> conductor) : mesh_(mesh), conductor_(conductor) {}

  // The sectors between the walls around one edge (the tetrahedra of a ring without
  // walls make one sector), each judged as it is walked.
  EdgeKind classify(std::span<const Wedge> wedges) {
    seen_.assign(wedges.size(), 0);
    EdgeKind kind;
    for (std::size_t i = 0; i < wedges.size(); ++i)
      for (const Index f : wedges[i].faces)
        if (!seen_[i] && wall(f)) judge(walk(wedges, i, f), kind);
    for (std::size_t i = 0; i < wedges.size(); ++i)
      if (!seen_[i]) judge(walk(wedges, i, wedges[i].faces[0]), kind);
    return kind;
  }

 private:
  struct Sector {
    double angle = 0.0;
    bool on_conductor = false;  // a conductor face bounds it
  };

  const TetMesh& mesh_;
  std::span<const std::uint8_t> conductor_;
  std::vector<std::uint8_t> seen_;
  std::vector<std::pair<std::uint32_t, double>> runs_;  // (medium, angle) of the last sector, in order

  bool wall(Index f) const { return conductor_[f] != 0 || mesh_.tri_tets[f][1] == NONE; }

  void judge(const Sector& s, EdgeKind& kind) const {
    kind.conductor = kind.conductor || (s.on_conductor && s.angle > kConductorWedge);
    if (runs_.size() >= 2)
      for (const auto& run : runs_)
        kind.media = kind.media || std::fabs(run.second - 0.5 * s.angle) > kMediumShare * s.angle;
  }

  // From wedge i, entered through face `in`, to the next wall (or back to the start).
  Sector walk(std::span<const Wedge> wedges, std::size_t i, Index in) {
    Sector s;
    s.on_conductor = conductor_[in] != 0;
    runs_.clear();
    while (true) {
      const Wedge& w = wedges[i];
      seen_[i] = 1;
      s.angle += w.angle;
      if (!runs_.empty() && runs_.back().first == w.medium)
        runs_.back().second += w.angle;
      else
        runs_.emplace_back(w.medium, w.angle);
      const Index out = w.faces[0] == in ? w.faces[1] : w.faces[0];
      if (wall(out)) {
        s.on_conductor = s.on_conductor || conductor_[out] != 0;
        break;
      }
      const auto& pair = mesh_.tri_tets[out];
      const Index next_tet = pair[0] == w.tet ? pair[1] : pair[0];
      const auto next = std::find_if(wedges.begin(), wedges.end(), [&](const Wedge& x) { return x.tet == next_tet; });
      if (next == wedges.end()) break;  // a face shared by more than two tetrahedra
      i = static_cast<std::size_t>(next - wedges.begin());
      if (seen_[i]) {
        // Round a ring without walls: its first and last runs are one.
        if (runs_.size() > 1 && runs_.front().first == runs_.back().first) {
          runs_.front().second += runs_.back().second;
          runs_.pop_back();
        }
        break;
      }
      in = out;
    }
    return s;
  }
};

}  // namespace

SingularEdges singular_edges(const TetMesh& mesh, std::span<const std::uint8_t> conductor_faces,
                             std::span<const std::uint32_t> medium) {
  const std::size_t n_tets = mesh.tets.size(), n_edges = mesh.edges.size();
  QUELLON_ASSERT(conductor_faces.size() == mesh.tris.size(), "one conductor flag per face");
  QUELLON_ASSERT(medium.size() == n_tets, "one medium per tetrahedron");
  SingularEdges out;
  out.node_mask.assign(mesh.nodes.size(), 0);

  // Edges worth a walk: on a conductor face, or between tetrahedra of different media.
  std::vector<std::uint8_t> candidate(n_edges, 0);
  for (std::size_t f = 0; f < mesh.tris.size(); ++f)
    if (conductor_faces[f])
      for (const Index e : mesh.tri_edges[f]) candidate.at(e) = 1;
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  {
    std::vector<std::uint32_t> first(n_edges, kNone);
    for (std::size_t t = 0; t < n_tets; ++t)
      for (const Index e : mesh.tet_edges[t]) {
        if (first.at(e) == kNone)
          first[e] = medium[t];
        else if (first[e] != medium[t])
          candidate[e] = 1;
      }
  }
  // Room for the wedges of the candidates only: they are few beside the mesh.
  std::vector<std::size_t> start(n_edges + 1, 0);
  for (std::size_t t = 0; t < n_tets; ++t)
    for (const Index e : mesh.tet_edges[t]) start[e + 1] += candidate[e];
  for (std::size_t e = 0; e < n_edges; ++e) start[e + 1] += start[e];

  // Every candidate edge's wedges, one per tetrahedron around it.
  std::vector<Wedge> wedges(start[n_edges]);
  std::vector<std::size_t> fill(start.begin(), start.end() - 1);
  for (std::size_t t = 0; t < n_tets; ++t) {
    const auto& v = mesh.tets[t];
    for (std::size_t k = 0; k < 6; ++k) {
      const Index e = mesh.tet_edges[t][k];
      if (!candidate[e]) continue;
      const auto [a, b] = kTetEdges[k];
      std::uint8_t c = 0;
      while (c == a || c == b) ++c;
      std::uint8_t d = static_cast<std::uint8_t>(c + 1);
      while (d == a || d == b) ++d;
      Wedge& w = wedges[fill[e]++];
      w.tet = t;
      w.faces = {mesh.tet_tris[t][kFaceOpposite[d]], mesh.tet_tris[t][kFaceOpposite[c]]};
      w.angle = dihedral(mesh.nodes.at(v[a]), mesh.nodes.at(v[b]), mesh.nodes.at(v[c]), mesh.nodes.at(v[d]));
      w.medium = medium[t];
    }
  }

  EdgeWalker walker(mesh, conductor_faces);
  for (std::size_t e = 0; e < n_edges; ++e) {
    if (!candidate[e]) continue;
    const std::span<const Wedge> around(wedges.data() + start[e], start[e + 1] - start[e]);
    const EdgeKind kind = walker.classify(around);
    if (!kind.conductor && !kind.media) continue;
    out.conductor_edges += kind.conductor;
    out.material_edges += kind.media && !kind.conductor;
    for (const Index n : mesh.edges[e]) out.node_mask.at(n) = 1;
  }
  return out;
}

}  // namespace quellon::fd
