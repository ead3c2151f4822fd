// DgOperator::build: the operator's geometry, faces, ports, materials and Debye
// rows from a solver mesh and a builder's input. Later steps overwrite earlier ones
// (PEC lists reset mesh neighbours; periodic pairs then join boundary faces).
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "common/internal_error.hpp"
#include "common/overloaded.hpp"
#include "common/text_format.hpp"
#include "core/core.hpp"
#include "td/operator.hpp"
#include "td/periodic_match.hpp"
#include "td/port_match.hpp"

namespace quellon::td {
namespace {

void check_index(Index i, std::size_t size, const char* what) {
  if (i >= size) internal_error(fmt::format("index out of range: {} {} of {}", what, i, size));
}

double sq_dist(const Vec3& a, const Vec3& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return dx * dx + dy * dy + dz * dz;
}

// Physical positions of the nodes of local face f of an element.
std::vector<Vec3> face_node_positions(const ReferenceElement& re, const ElementGeometry& g, unsigned f) {
  std::vector<Vec3> x;
  x.reserve(re.nfp);
  // re.nodes is a flat array with three coordinates per node. The positions keep the order of
  // face_nodes[f], and the permutations from match_nodes are numbered in that order.
  for (std::uint32_t i : re.face_nodes[f]) x.push_back(g.map(&re.nodes[i * 3]));
  return x;
}

// For each node of `mine` shifted by `shift`, the first nearest node of `theirs`.
// Returns the permutation, or the best squared distance of the first node that has
// no partner below tol2.
struct Match {
  // perm[k] is a position in `theirs`, not a node number of the element. When failed_sq is set,
  // perm holds only the nodes matched before the failure and must not be used.
  std::vector<std::uint32_t> perm;
  std::optional<double> failed_sq;
};
Match match_nodes(const std::vector<Vec3>& mine, const std::vector<Vec3>& theirs, const Vec3& shift,
                  double tol2) {
  Match m;
  m.perm.reserve(mine.size());
  for (const Vec3& p : mine) {
    const Vec3 q{p[0] + shift[0], p[1] + shift[1], p[2] + shift[2]};
    double best = std::numeric_limits<double>::infinity();
    std::uint32_t best_i = 0;
    for (std::size_t i = 0; i < theirs.size(); ++i) {
      const double d = sq_dist(q, theirs[i]);
      if (d < best) {
        best = d;
        best_i = static_cast<std::uint32_t>(i);
      }
    }
    // If `theirs` is empty or every distance is NaN, best is still infinity and the node counts as
    // unmatched. Both sides are squared lengths, so callers pass a squared tolerance and take the
    // root of failed_sq for their messages.
    if (!(best < tol2)) {
      m.failed_sq = best;
      return m;
    }
    m.perm.push_back(best_i);
  }
  return m;
}

Vec3 node_at(const TetMesh& mesh, Index v) {
  check_index(v, mesh.nodes.size(), "node");
  return mesh.nodes[v];
}

double longest_edge(const std::array<Vec3, 4>& x) {
  double l2 = 0.0;
  for (int a = 0; a < 4; ++a)
    for (int b = a + 1; b < 4; ++b) l2 = std::max(l2, sq_dist(x[a], x[b]));
  return std::sqrt(l2);
}

// The tetrahedron owning a boundary triangle and the triangle's local face there.
std::pair<Index, unsigned> owning_face(const TetMesh& mesh, Index t) {
  const auto& pair = mesh.tri_tets[t];
  // A boundary triangle has one tetrahedron, which may sit in either slot. For an interior
  // triangle this takes the first slot, and periodic() then refuses the face because it already
  // has a neighbour.
  const Index owner = pair[0] != NONE ? pair[0] : pair[1];
  if (owner != NONE && owner < mesh.tet_tris.size())
    for (unsigned f = 0; f < 4; ++f)
      if (mesh.tet_tris[owner][f] == t) return {owner, f};
  internal_error(fmt::format("periodic triangle {} carries no owning tet", t));
}

// The build's text for sides that do not match.
std::string periodic_mismatch_text(const PeriodicMismatch& m) {
  // std::visit needs a handler for every alternative, so a new kind of mismatch does not compile
  // until its text is added here. The tolerance and period length belong to the mismatch as a
  // whole, hence the capture of m in one handler.
  return std::visit(
      Overloaded{
          [](const PeriodicMismatch::Counts& c) {
            return fmt::format("periodic pair has different triangle counts on each side: A has {}, B has {}", c.a,
                               c.b);
          },
          [](const PeriodicMismatch::ZeroArea&) { return std::string("periodic face has zero total area"); },
          [&m](const PeriodicMismatch::NoPartner& c) {
            return fmt::format(
                "periodic triangle {} on side A: no partner on side B within tolerance {} (best distance {}, "
                "period magnitude {})",
                c.triangle, text::plain(m.tol), text::plain(c.best), text::plain(m.period_length));
          },
          [](const PeriodicMismatch::Twice& c) {
            return fmt::format(
                "periodic side-B triangle {} matched by two side-A triangles ({} and {}); a periodic pair must be "
                "a bijection",
                c.triangle_b, c.first_a, c.second_a);
          },
      },
      m.value);
}

// Fills one DgOperator in steps that share op_, the face geometry and the map from triangle to
// port. It keeps references to the mesh and the input, so both must outlive run(). run() moves op_
// out, so a Builder serves for one build.
class Builder {
 public:
  Builder(const TetMesh& mesh, unsigned order, const DgBuildInput& input, double flux_alpha)
      : mesh_(mesh), in_(input) {
    // The reference element comes first: the derivative terms and the kernel are chosen from it,
    // and nfp() sizes the permutation table by it.
    op_.reference = ReferenceElement::create(order);
    op_.derivative_terms = DerivativeTerms::of(op_.reference);
    op_.kernel = element_kernel(best_kernel_isa(), op_.reference.np);
    op_.flux_alpha = flux_alpha;
  }

  // The order of the steps matters. geometry() checks the node numbers that element_faces() then
  // uses unchecked; face_records() reads the neighbours and tri_port_ set before it; materials()
  // precedes ports(), which hands op_ to port_medium().
  DgOperator run() {
    geometry();
    element_faces();
    port_map();
    face_records();
    pec_faces();
    for (const PeriodicPair& pair : in_.periodic) periodic(pair);
    materials();
    ports();
    debye();
    // Set before the blocks are made, because ElementBlocks::of receives the whole operator and so
    // has to come last.
    op_.n_elem = mesh_.tets.size();
    op_.blocks = ElementBlocks::of(op_);
    return std::move(op_);
  }

 private:
  const TetMesh& mesh_;
  const DgBuildInput& in_;
  DgOperator op_;
  std::vector<FaceGeometry> face_geom_;
  std::vector<Index> tri_port_;

  std::size_t n_elem() const { return mesh_.tets.size(); }
  std::size_t nfp() const { return op_.reference.nfp; }
  // Start of the nfp() entries for face f of element e. With nfp() = 6, element 2 and face 1 start
  // at (4 * 2 + 1) * 6 = 54. DgOperator::face_perm uses the same layout, so the two must change
  // together.
  std::uint32_t* perm_of(Index e, unsigned f) { return &op_.face_perm_table[(4 * e + f) * nfp()]; }
  Index tri_of(Index e, unsigned f) const {
    check_index(e, mesh_.tet_tris.size(), "tetrahedron");
    return mesh_.tet_tris[e][f];
  }

  void geometry() {
    op_.geometry.reserve(n_elem());
    for (Index e = 0; e < n_elem(); ++e) {
      const auto& tet = mesh_.tets[e];
      const std::array<Vec3, 4> x{node_at(mesh_, tet[0]), node_at(mesh_, tet[1]),
                                  node_at(mesh_, tet[2]), node_at(mesh_, tet[3])};
      ElementGeometry g = element_geometry(x[0], x[1], x[2], x[3]);
      // A flat or non-finite element would put inf/NaN into jinv and the face scales.
      const double l = longest_edge(x);
      // det_j may have either sign, so only its size is tested. The bound scales with the cube of
      // the longest edge, which makes it independent of the mesh's unit: an edge of 0.001 asks for
      // at least 1e-21. The test det > 0 is still needed when all four nodes coincide, since the
      // bound is then 0 as well.
      const double det = std::fabs(g.det_j);
      if (!(std::isfinite(det) && det > 0.0 && det >= 1e-12 * (l * l * l)))
        internal_error(fmt::format(
            "tetrahedron {} is degenerate: |det J| = {} with longest edge {} (nodes {}, {}, {}, {})", e,
            text::plain(det), text::plain(l), tet[0], tet[1], tet[2], tet[3]));
      op_.geometry.push_back(g);
    }
  }

  void element_faces() {
    // Faces are stored four per element, so face f of element e is entry 4 * e + f in faces, in
    // face_geom_ and, times nfp(), in the permutation table.
    op_.faces.assign(4 * n_elem(), ElementFace{});
    face_geom_.resize(4 * n_elem());
    op_.face_perm_table.assign(4 * n_elem() * nfp(), 0);
    for (Index e = 0; e < n_elem(); ++e) {
      const auto& tet = mesh_.tets[e];
      for (unsigned f = 0; f < 4; ++f) {
        const auto& v = tessark::TET_TRIS[f];
        face_geom_[4 * e + f] = outward_face(mesh_.nodes[tet[v[0]]], mesh_.nodes[tet[v[1]]],
                                             mesh_.nodes[tet[v[2]]], mesh_.nodes[tet[tessark::TET_TRI_FACE[f]]]);
        ElementFace& rec = op_.faces[4 * e + f];
        rec.face_normal = face_geom_[4 * e + f].normal;
        const Index t = tri_of(e, f);
        check_index(t, mesh_.tri_tets.size(), "triangle");
        const auto& pair = mesh_.tri_tets[t];
        // The neighbour is whichever entry of the pair is not e. On a boundary triangle that is
        // NONE, and the record keeps the defaults it was given by assign().
        const Index p = pair[0] == e ? pair[1] : pair[0];
        if (p == NONE) continue;
        check_index(p, n_elem(), "tetrahedron");
        rec.face_neighbor = p;
        // Looks for the same triangle among the neighbour's four faces, to learn which local face
        // it is there. A mesh whose two tables disagree ends in the error below.
        for (unsigned g = 0; g < 4 && rec.face_nbr_local == NONE; ++g)
          if (mesh_.tet_tris[p][g] == t) rec.face_nbr_local = static_cast<std::uint8_t>(g);
        if (rec.face_nbr_local == NONE) internal_error("a shared face must appear in the neighbour's faces");
      }
    }
  }

  void port_map() {
    // face_records() narrows the port number to 32 bits; this bound keeps the cast from cutting
    // one off.
    QUELLON_ASSERT(in_.ports.size() < std::numeric_limits<std::uint32_t>::max(), "too many ports");
    tri_port_.assign(mesh_.tris.size(), NONE);
    for (std::size_t i = 0; i < in_.ports.size(); ++i)
      for (Index t : in_.ports[i].triangles) {
        check_index(t, tri_port_.size(), "triangle");
        tri_port_[t] = i;
      }
  }

  void face_records() {
    const ReferenceElement& re = op_.reference;
    for (Index e = 0; e < n_elem(); ++e)
      for (unsigned f = 0; f < 4; ++f) {
        ElementFace& rec = op_.faces[4 * e + f];
        // Boundary faces have nothing to match yet, so their permutation entries stay 0 until
        // periodic() may fill them.
        if (rec.face_neighbor != NONE) {
          const auto mine = face_node_positions(re, op_.geometry[e], f);
          const auto theirs = face_node_positions(re, op_.geometry[rec.face_neighbor],
                                                  static_cast<unsigned>(rec.face_nbr_local));
          // The two elements share this face, so no shift is applied. The squared tolerance 1e-18
          // means a distance below 1e-9 in mesh units.
          Match m = match_nodes(mine, theirs, {0.0, 0.0, 0.0}, 1e-18);
          if (m.failed_sq)
            internal_error(fmt::format("unmatched face node (best distance {})",
                                       text::plain(std::sqrt(*m.failed_sq))));
          std::copy(m.perm.begin(), m.perm.end(), perm_of(e, f));
        }
        // Twice the face area over the element's |det J|: an area of 0.5 with |det J| = 0.25 gives
        // 4. geometry() has already refused a zero determinant.
        rec.face_fscale = 2.0 * face_geom_[4 * e + f].area / std::fabs(op_.geometry[e].det_j);
        rec.face_port = static_cast<std::uint32_t>(tri_port_[tri_of(e, f)]);
      }
  }

  void pec_faces() {
    if (in_.pec.empty()) return;
    // Marking the triangles first lets a single pass over the element faces find both sides of an
    // interior one, so each of its elements loses the other as neighbour. A triangle listed twice
    // has no further effect.
    std::vector<std::uint8_t> marked(mesh_.tris.size(), 0);
    for (Index t : in_.pec) {
      check_index(t, marked.size(), "triangle");
      marked[t] = 1;
    }
    for (Index e = 0; e < n_elem(); ++e)
      for (unsigned f = 0; f < 4; ++f)
        if (marked[tri_of(e, f)]) {
          ElementFace& rec = op_.faces[4 * e + f];
          // face_neighbor alone decides whether face_perm() returns a permutation, so the entries
          // that face_records() wrote for this face can stay in the table.
          rec.face_neighbor = NONE;
          rec.face_nbr_local = 0;
        }
  }

  void periodic(const PeriodicPair& pair) {
    const auto& side_a = pair.side_a;
    const auto& side_b = pair.side_b;
    if (side_a.size() != side_b.size())
      internal_error(fmt::format(
          "periodic pair has different triangle counts on each side: A has {}, B has {}", side_a.size(),
          side_b.size()));
    for (const auto* side : {&side_a, &side_b})
      for (Index t : *side) {
        check_index(t, tri_port_.size(), "triangle");
        // A triangle may not be both port and periodic. Both sides are checked before any face is
        // joined, so tri_port_ must already be filled by port_map().
        if (tri_port_[t] != NONE) internal_error(fmt::format("triangle {} is marked both port and periodic", t));
      }
    auto matched = match_periodic_triangles(mesh_, side_a, side_b);
    if (!matched) internal_error(periodic_mismatch_text(matched.error()));
    // partner[i] is a position in side_b, not a triangle number: partner[0] = 2 joins side_a[0] to
    // side_b[2].
    const std::vector<std::size_t>& partner = matched->partner;
    const Vec3 period = matched->period;
    const double tol = matched->tol;
    const double tol2 = tol * tol;

    const ReferenceElement& re = op_.reference;
    // Adding the period moves side A onto side B, so nodes of side B need the opposite shift to
    // land on side A.
    const Vec3 back{-period[0], -period[1], -period[2]};
    for (std::size_t i = 0; i < side_a.size(); ++i) {
      const Index ta = side_a[i], tb = side_b[partner[i]];
      const auto [ea, fa] = owning_face(mesh_, ta);
      const auto [eb, fb] = owning_face(mesh_, tb);
      const auto xa = face_node_positions(re, op_.geometry[ea], fa);
      const auto xb = face_node_positions(re, op_.geometry[eb], fb);
      // Each side gets its own permutation, since the two elements may number the nodes of the
      // face differently. Both matches must succeed before either record is changed.
      Match from_a = match_nodes(xa, xb, period, tol2);
      if (from_a.failed_sq)
        internal_error(fmt::format("periodic face-node of triangle {} found no partner within tolerance {} (best {})",
                                   ta, text::plain(tol), text::plain(std::sqrt(*from_a.failed_sq))));
      Match from_b = match_nodes(xb, xa, back, tol2);
      if (from_b.failed_sq)
        internal_error(fmt::format("periodic face-node of triangle {} found no partner within tolerance {} (best {})",
                                   tb, text::plain(tol), text::plain(std::sqrt(*from_b.failed_sq))));
      ElementFace& rec_a = op_.faces[4 * ea + fa];
      ElementFace& rec_b = op_.faces[4 * eb + fb];
      // After pec_faces() a face without a neighbour is either on the boundary or listed as PEC. A
      // face that an earlier pair has joined already has a neighbour and is refused here too.
      if (rec_a.face_neighbor != NONE)
        internal_error(fmt::format("periodic triangle {} is not on the domain boundary", ta));
      if (rec_b.face_neighbor != NONE)
        internal_error(fmt::format("periodic triangle {} is not on the domain boundary", tb));
      rec_a.face_neighbor = eb;
      rec_a.face_nbr_local = static_cast<std::uint8_t>(fb);
      std::copy(from_a.perm.begin(), from_a.perm.end(), perm_of(ea, fa));
      rec_b.face_neighbor = ea;
      rec_b.face_nbr_local = static_cast<std::uint8_t>(fa);
      std::copy(from_b.perm.begin(), from_b.perm.end(), perm_of(eb, fb));
    }
  }

  void materials() {
    const std::vector<MaterialValues>* mats = &in_.materials;
    // Declared outside the if because mats may point to it until the end of the loop.
    std::vector<MaterialValues> vacuum;
    if (mats->empty()) {
      vacuum = vacuum_materials(n_elem());
      mats = &vacuum;
    }
    if (mats->size() != n_elem()) internal_error("one material per element");
    op_.inv_eps.resize(n_elem());
    op_.inv_mu.resize(n_elem());
    op_.sigma_eps.resize(n_elem());
    op_.sigma_mu.resize(n_elem());
    for (std::size_t e = 0; e < n_elem(); ++e) {
      const MaterialValues& m = (*mats)[e];
      for (int c = 0; c < 3; ++c) {
        op_.inv_eps[e][c] = 1.0 / m.eps[c];
        op_.inv_mu[e][c] = 1.0 / m.mu[c];
        // A diagonal conductivity, when given, replaces the scalar for all three axes. Each value
        // is stored already divided by the permittivity of its axis: a conductivity of 6 with eps
        // 2 gives 3.
        op_.sigma_eps[e][c] = (m.sigma_e_diag ? (*m.sigma_e_diag)[c] : m.sigma_e) / m.eps[c];
        op_.sigma_mu[e][c] = m.sigma_m / m.mu[c];
      }
    }
  }

  void ports() {
    const ReferenceElement& re = op_.reference;
    op_.ports.resize(in_.ports.size());
    // A port without a mode field still collects its faces below, but gets no node fields,
    // dispersion, admittance or coupling.
    for (std::size_t i = 0; i < in_.ports.size(); ++i)
      if (has_mode_field(in_.ports[i].mode)) op_.ports[i].mode = in_.ports[i].mode;
    for (Index e = 0; e < n_elem(); ++e)
      for (unsigned f = 0; f < 4; ++f) {
        const std::uint32_t p = op_.faces[4 * e + f].face_port;
        // Faces are added by rising element and then local face, whatever the order of the input
        // triangles. A port triangle inside the mesh appears twice, once from each element.
        if (p != NONE) op_.ports[p].faces.emplace_back(e, static_cast<std::uint8_t>(f));
      }
    for (OperatorPort& port : op_.ports) {
      if (!port.mode) continue;
      // node_fields runs parallel to faces with nfp() entries per face, so node k of the m-th face
      // is entry m * nfp() + k. It is filled before modal_coupling() receives the port.
      port.node_fields.reserve(port.faces.size() * nfp());
      for (const auto& [e, f] : port.faces)
        for (std::uint32_t i : re.face_nodes[f]) {
          const auto field = mode_field(*port.mode, op_.geometry[e].map(&re.nodes[i * 3]));
          QUELLON_ASSERT(field.has_value(), "a port mode with a field gave none");
          port.node_fields.push_back(*field);
        }
      const auto [eps, mu] = port_medium(op_, port);
      port.dispersion = mode_dispersion(*port.mode, eps, mu);
      port.admittance = matched_admittance(port.dispersion, 0.0);
      port.coupling = modal_coupling(op_, port);
    }
  }

  void debye() {
    op_.dispersive_index.assign(n_elem(), NONE);
    for (std::size_t k = 0; k < in_.debye.size(); ++k) {
      const DebyeRow& row = in_.debye[k];
      if (row.element >= n_elem()) internal_error("dispersive element index out of range");
      // Each element can have one row, because dispersive_index holds a single row number per
      // element.
      if (op_.dispersive_index[row.element] != NONE)
        internal_error(fmt::format("element {} listed twice as dispersive", row.element));
      // Every accepted input row adds exactly one row to op_.debye, so k is also its position
      // there. Elements not listed keep NONE.
      op_.dispersive_index[row.element] = k;
      // With tau 0.5, eps_static 5 and eps_inf 2 the stored row is -2, 6 and 0.5.
      op_.debye.push_back({row.element, -1.0 / row.tau, (row.eps_static - row.eps_inf) / row.tau,
                           1.0 / row.eps_inf});
    }
  }
};

}  // namespace

// Vacuum is whatever a default MaterialValues holds, so changing those defaults changes every
// build without a material list.
std::vector<MaterialValues> vacuum_materials(std::size_t n) { return std::vector<MaterialValues>(n); }

DgOperator DgOperator::build(const TetMesh& mesh, unsigned order, const DgBuildInput& input,
                             double flux_alpha) {
  return Builder(mesh, order, input, flux_alpha).run();
}

// Copies the operator with another flux_alpha, without matching faces or computing port data
// again. Members are copied one by one, so a new member of DgOperator has to be added here or it
// keeps its default in the copy.
DgOperator DgOperator::with_flux(double alpha) const {
  DgOperator op;
  op.reference = reference;
  op.geometry = geometry;
  op.faces = faces;
  op.face_perm_table = face_perm_table;
  op.inv_eps = inv_eps;
  op.inv_mu = inv_mu;
  op.sigma_eps = sigma_eps;
  op.sigma_mu = sigma_mu;
  op.ports = ports;
  op.debye = debye;
  op.dispersive_index = dispersive_index;
  op.n_elem = n_elem;
  op.flux_alpha = alpha;
  op.derivative_terms = derivative_terms;
  op.kernel = kernel;
  // The blocks are made anew from the copy instead of being copied, and last, when the members
  // above are in place.
  op.blocks = ElementBlocks::of(op);
  return op;
}

// Entry k is the position, within the neighbour's face nodes, of the partner of this face's node
// k. The span is empty for a face without a neighbour; otherwise it points into face_perm_table
// and is valid only while that table lives unchanged.
std::span<const std::uint32_t> DgOperator::face_perm(Index e, unsigned f) const {
  if (faces[4 * e + f].face_neighbor == NONE) return {};
  return {face_perm_table.data() + (4 * e + f) * reference.nfp, reference.nfp};
}

}  // namespace quellon::td
