/*
 * Finds the tetrahedron that holds a point and evaluates E or curl E there from a solution vector.
 * TetLocator::create sorts the tetrahedra into grid cells, locate_tet tests the cells near the
 * point before it scans the whole mesh, and element_basis gathers the gradients, local functions
 * and DOFs of the tetrahedron found. eval_field and eval_curl share one loop over the weighted
 * functions and differ in what they add per term. A locator holds tetrahedron indices, so it must
 * be used with the mesh it was built from.
 */
#include "fd/interp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/internal_error.hpp"
#include "common/numeric_cast.hpp"
#include "fd/simulation.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon::fd {
namespace {

namespace v3 = tessark::vec3;
using C = std::complex<double>;

// l0^e0 l1^e1 l2^e2 l3^e3 for small exponents.
double monomial(const std::array<double, 4>& l, const std::array<std::uint8_t, 4>& e) {
  double m = 1.0;
  for (std::size_t k = 0; k < 4; ++k)
    for (std::uint8_t p = 0; p < e[k]; ++p) m *= l[k];
  return m;
}

// Barycentric coordinates are linear in p and equal (1, 0, 0, 0) at vertex 0, so that value plus
// each gradient times the offset from x0 gives them exactly.
std::array<double, 4> barycentric(const ElementBasis& eb, const Vec3& p) {
  const Vec3 d = v3::sub(p, eb.x0);
  return {1.0 + v3::dot(d, eb.grads[0]), v3::dot(d, eb.grads[1]), v3::dot(d, eb.grads[2]),
          v3::dot(d, eb.grads[3])};
}

// -u_i s_i for every local function: the weight of its vector sum in E.
template <class Visit>
void for_each_weighted_fn(const ElementBasis& eb, std::span<const C> u, Visit&& visit) {
  QUELLON_ASSERT(eb.dofs.size() >= eb.fns.count, "a tetrahedron's DOF list covers its local basis");
  for (std::size_t i = 0; i < eb.fns.count; ++i) {
    const std::size_t dof = eb.dofs[i];
    QUELLON_ASSERT(dof < u.size(),
                   fmt::format("solution of {} values is shorter than DOF {} in use", u.size(), dof));
    const C w = -eb.fns.fns[i].scale * u[dof];
    // Zero coefficients add nothing, so their terms are never evaluated.
    if (w != C{}) visit(eb.fns.fns[i], w);
  }
}

void add_scaled(CVec3& out, C w, const Vec3& v) {
  for (std::size_t k = 0; k < 3; ++k) out[k] += w * v[k];
}

// Clamps a 64-bit cell coordinate into the 32-bit range; none beyond it.
std::optional<std::int32_t> grid_coord(std::int64_t c) {
  // A neighbour of a clamped cell can fall one step outside the range; it gets no value rather
  // than wrapping to the far side of the grid.
  if (c < std::numeric_limits<std::int32_t>::min() || c > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(c);
}

bool finite(const Vec3& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

}  // namespace

TetLocator TetLocator::create(const TetMesh& mesh) {
  TetLocator loc;
  const std::size_t n = mesh.tets.size();
  if (n == 0 || mesh.nodes.empty()) return loc;
  Vec3 lo = mesh.nodes[0], hi = mesh.nodes[0];
  for (const auto& p : mesh.nodes)
    for (std::size_t k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  const double diag = v3::norm(v3::sub(hi, lo));
  // Aims at a few tetrahedra per cell: 1000 of them in a unit cube give h = 1.732 / 10 = 0.173, so
  // about 190 cells. The floor of 2 keeps a mesh of up to 8 tetrahedra at half the diagonal.
  const double h = diag / std::max(std::cbrt(static_cast<double>(n)), 2.0);
  // A degenerate or non-finite box gives no grid: every query scans.
  if (!(h > 0.0) || !std::isfinite(h)) return loc;
  loc.cell_size = h;

  std::vector<std::uint32_t> slot_of(n);
  std::vector<std::size_t> counts;
  // First pass: a new cell takes the next free slot number, and counts grows in step with it, so
  // slots are dense and follow the order of first use.
  for (std::size_t t = 0; t < n; ++t) {
    Vec3 c{};
    for (const Index v : mesh.tets[t]) c = v3::add(c, mesh.nodes.at(v));
    const Cell key = loc.cell_of(v3::scale(c, 0.25));
    const auto [it, fresh] = loc.cells.try_emplace(key, static_cast<std::uint32_t>(counts.size()));
    if (fresh) counts.push_back(0);
    slot_of[t] = it->second;
    ++counts[it->second];
  }
  loc.offsets.assign(counts.size() + 1, 0);
  // Running sums turn counts into list starts: counts 2, 1, 3 give offsets 0, 2, 3, 6, and the
  // last equals n.
  for (std::size_t s = 0; s < counts.size(); ++s) loc.offsets[s + 1] = loc.offsets[s] + counts[s];
  loc.tets.resize(n);
  std::vector<std::size_t> next(loc.offsets.begin(), loc.offsets.end() - 1);
  // Second pass: next holds the write position of each slot. Going through t in ascending order is
  // what keeps every cell's list ascending.
  for (std::size_t t = 0; t < n; ++t) loc.tets[next[slot_of[t]]++] = t;
  return loc;
}

TetLocator::Cell TetLocator::cell_of(const Vec3& p) const {
  Cell c{};
  // Rounding down rather than towards zero keeps cells equally wide across the origin: -0.5 cells
  // goes to cell -1, not to cell 0. cell_size must be positive here, which holds whenever the
  // locator has cells.
  for (std::size_t k = 0; k < 3; ++k) c[k] = saturating_cast<std::int32_t>(std::floor(p[k] / cell_size));
  return c;
}

std::span<const Index> TetLocator::cell(const Cell& c) const {
  const auto it = cells.find(c);
  if (it == cells.end()) return {};
  return std::span<const Index>(tets).subspan(offsets[it->second], offsets[it->second + 1] - offsets[it->second]);
}

namespace interp {

double vertex_distance(const TetMesh& mesh, std::size_t tet, std::size_t i, std::size_t j) {
  const auto& t = mesh.tets.at(tet);
  return v3::norm(v3::sub(mesh.nodes.at(t.at(i)), mesh.nodes.at(t.at(j))));
}

// Solves p - p0 = b1 e1 + b2 e2 + b3 e3 by Cramer's rule. Dividing by the signed determinant makes
// the result independent of the vertex order's orientation.
bool point_in_tet(const TetMesh& mesh, std::size_t tet, const Vec3& p) {
  const auto& t = mesh.tets.at(tet);
  const Vec3& p0 = mesh.nodes.at(t[0]);
  const Vec3 e1 = v3::sub(mesh.nodes.at(t[1]), p0);
  const Vec3 e2 = v3::sub(mesh.nodes.at(t[2]), p0);
  const Vec3 e3 = v3::sub(mesh.nodes.at(t[3]), p0);
  const double det = v3::dot(e1, v3::cross(e2, e3));
  // Written as a negated comparison so that a NaN determinant is rejected as well as a flat
  // tetrahedron.
  if (!(std::abs(det) >= 1e-30)) return false;
  const double inv = 1.0 / det;
  const Vec3 d = v3::sub(p, p0);
  const double b1 = v3::dot(d, v3::cross(e2, e3)) * inv;
  const double b2 = v3::dot(e1, v3::cross(d, e3)) * inv;
  const double b3 = v3::dot(e1, v3::cross(e2, d)) * inv;
  // NaN fails every comparison, so a NaN point is outside.
  return b1 >= -1e-8 && b2 >= -1e-8 && b3 >= -1e-8 && b1 + b2 + b3 <= 1.00000001;
}

std::optional<std::size_t> locate_tet(const TetLocator& locator, const TetMesh& mesh, const Vec3& p) {
  // An infinite or NaN coordinate leaves here, before it costs a scan of the whole mesh.
  if (!finite(p)) return std::nullopt;
  if (!locator.cells.empty()) {
    const TetLocator::Cell c = locator.cell_of(p);
    // The offsets are 64-bit so that adding 1 to a coordinate clamped at the 32-bit limit cannot
    // overflow before grid_coord tests it.
    for (std::int64_t di = -1; di <= 1; ++di) {
      const auto i = grid_coord(c[0] + di);
      if (!i) continue;
      for (std::int64_t dj = -1; dj <= 1; ++dj) {
        const auto j = grid_coord(c[1] + dj);
        if (!j) continue;
        for (std::int64_t dk = -1; dk <= 1; ++dk) {
          const auto k = grid_coord(c[2] + dk);
          if (!k) continue;
          for (const Index t : locator.cell({*i, *j, *k}))
            if (point_in_tet(mesh, t, p)) return t;
        }
      }
    }
  }
  // A tetrahedron larger than a cell can hold p while its centroid lies more than one cell away,
  // so a miss above proves nothing. A point outside the mesh always pays for this full scan.
  for (std::size_t t = 0; t < mesh.tets.size(); ++t)
    if (point_in_tet(mesh, t, p)) return t;
  return std::nullopt;
}

ElementBasis element_basis(const TetMesh& mesh, const Basis& basis, std::size_t tet) {
  QUELLON_ASSERT(tet < mesh.tets.size() && tet < mesh.tet_edges.size() && tet < mesh.tet_tris.size(),
                 fmt::format("tetrahedron {} is beyond the mesh", tet));
  const auto& t = mesh.tets[tet];
  std::array<double, 4> x, y, z;
  for (std::size_t v = 0; v < 4; ++v) {
    const auto& p = mesh.nodes.at(t[v]);
    x[v] = p[0];
    y[v] = p[1];
    z[v] = p[2];
  }
  std::array<double, 6> edge_scales;
  for (std::size_t e = 0; e < 6; ++e) edge_scales[e] = mesh.edge_lengths.at(mesh.tet_edges[tet][e]);
  const auto [pairs, triples] = tet_assembly::local_entities(t);
  const TetGeometry geo = TetGeometry::create(x, y, z);
  ElementBasis eb;
  // The unchecked index is in range, because the loop above has already read this node through
  // at().
  eb.x0 = mesh.nodes[t[0]];
  eb.grads = geo.grad;
  eb.fns = tet_assembly::local_dofs(basis.tet_layout(mesh, tet), edge_scales, pairs, triples,
                                    [&](std::size_t i, std::size_t j) { return vertex_distance(mesh, tet, i, j); });
  // A view, not a copy: the basis tables must outlive the ElementBasis.
  eb.dofs = basis.tet_dofs_of(tet);
  QUELLON_ASSERT(eb.dofs.size() >= eb.fns.count, "a tetrahedron's DOF list covers its local basis");
  return eb;
}

CVec3 eval_field(const ElementBasis& eb, std::span<const C> u, const Vec3& p) {
  const auto l = barycentric(eb, p);
  CVec3 e{};
  for_each_weighted_fn(eb, u, [&](const BasisFn& fn, C w) {
    for (std::size_t t = 0; t < fn.n_terms; ++t) {
      const BasisTerm& term = fn.terms[t];
      add_scaled(e, w * (term.coef * monomial(l, term.exps)), eb.grads[term.grad]);
    }
  });
  return e;
}

// Uses curl(f grad l_g) = grad f x grad l_g, as a gradient has no curl, and expands grad f by the
// product rule over the four coordinates. For l0 grad l1 - l1 grad l0 the two terms each give grad
// l0 x grad l1, so the sum is twice that.
CVec3 eval_curl(const ElementBasis& eb, std::span<const C> u, const Vec3& p) {
  const auto l = barycentric(eb, p);
  CVec3 c{};
  for_each_weighted_fn(eb, u, [&](const BasisFn& fn, C w) {
    for (std::size_t t = 0; t < fn.n_terms; ++t) {
      const BasisTerm& term = fn.terms[t];
      for (std::size_t m = 0; m < 4; ++m) {
        // Besides saving work, this keeps the unsigned exponent from wrapping below zero in the
        // decrement.
        if (term.exps[m] == 0) continue;
        auto lowered = term.exps;
        --lowered[m];
        const double a = term.coef * term.exps[m] * monomial(l, lowered);
        add_scaled(c, w * a, v3::cross(eb.grads[m], eb.grads[term.grad]));
      }
    }
  });
  return c;
}

CVec3 eval_field(const TetMesh& mesh, const Basis& basis, std::span<const C> u, std::size_t tet, const Vec3& p) {
  return eval_field(element_basis(mesh, basis, tet), u, p);
}

CVec3 eval_curl(const TetMesh& mesh, const Basis& basis, std::span<const C> u, std::size_t tet, const Vec3& p) {
  return eval_curl(element_basis(mesh, basis, tet), u, p);
}

// On a face shared by two tetrahedra the value comes from whichever locate_tet meets first. A zero
// result does not tell a point outside the mesh from a vanishing field.
CVec3 field_at_point(const TetLocator& locator, const ProblemFD& problem, std::span<const C> u, const Vec3& p) {
  const auto t = locate_tet(locator, problem.mesh, p);
  if (!t) return {};
  return eval_field(problem.mesh, problem.dofs, u, *t, p);
}

}  // namespace interp
}  // namespace quellon::fd
