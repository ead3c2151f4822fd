/*
 * Turns one stored field solution into an error figure per tetrahedron and a list of the
 * tetrahedra worth refining. A first parallel pass over the tetrahedra fills the volume term, the
 * longest edge and the centroid; a second over the faces measures how far the tangential curl
 * differs between neighbours. A serial loop then joins both into eta and the total, which the
 * marking needs as its goal. Lengths stay in units of l0 throughout, and only the reported edge
 * lengths and centroids are scaled by it.
 */
#include "fd/error_estimator.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <optional>

#include "common/diagnostics.hpp"
#include "common/internal_error.hpp"
#include "common/text_format.hpp"
#include "common/thread_pool.hpp"
#include "core/constants.hpp"
#include "core/materials.hpp"
#include "core/quadrature.hpp"
#include "fd/interp.hpp"
#include "fd/port.hpp"
#include "fd/simulation.hpp"
#include "fd/stored_solution.hpp"
#include "geometry-kernel/geom/vec3.hpp"

namespace quellon::fd::error_estimator {
namespace {

using C = std::complex<double>;
using Range = tbb::blocked_range<std::size_t>;
namespace v3 = tessark::vec3;

double norm2_complex(const CVec3& v) { return std::norm(v[0]) + std::norm(v[1]) + std::norm(v[2]); }

// The tensor is stored row by row: entry (i, j) sits at 3 i + j.
CVec3 times(const MaterialTensor& t, const CVec3& v) {
  CVec3 out{};
  for (std::size_t i = 0; i < 3; ++i) out[i] = t[3 * i] * v[0] + t[3 * i + 1] * v[1] + t[3 * i + 2] * v[2];
  return out;
}

}  // namespace

std::vector<std::size_t> doerfler_mark(const std::vector<double>& eta, double total, double theta) {
  std::vector<std::size_t> order(eta.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The comparison needs values without NaN, which would break the ordering the sort relies on;
  // element_errors returns an error before it gets here with one.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return eta[a] > eta[b]; });
  std::vector<std::size_t> marked;
  // Both sides are squares. For eta = {3, 1, 2}, total^2 = 14 and theta = 0.8 the goal is 11.2:
  // index 0 brings 9, index 2 brings 13, and index 1 stays unmarked.
  const double goal = theta * total * total;
  double sum = 0.0;
  for (const std::size_t k : order) {
    marked.push_back(k);
    sum += eta[k] * eta[k];
    // Tested after the push, so even theta = 0 marks one element. If rounding keeps the sum just
    // below the goal at theta = 1, the loop simply ends with all marked.
    if (!(sum < goal)) break;
  }
  return marked;
}

Result<ErrorIndicator> element_errors(const ProblemFD& problem, const SweepResult& result, std::size_t freq_idx,
                                      std::size_t port_idx, double theta) {
  QUELLON_TRY(solution, stored_solution(result, freq_idx, port_idx, problem.dofs.n_dofs));
  if (!solution)
    return fail(Error::index(fmt::format("no solution for (freq_idx={}, port_idx={})", freq_idx, port_idx)));
  const std::span<const C> u(*solution);
  const TetMesh& mesh = problem.mesh;
  const double l0 = problem.l0();
  const double f = result.frequencies[freq_idx];
  // Dimensionless, to match mesh coordinates in units of l0.
  const double k0 = l0 * constants::TWO_PI * f / constants::C0;
  const double k0sq = k0 * k0;
  const std::size_t n_tets = mesh.tets.size();

  const std::optional<std::vector<MaterialRegion>> regions(problem.materials);
  QUELLON_TRY(tensors, materials::material_tensors(n_tets, regions, true, std::nullopt, f));

  ErrorIndicator out;
  out.eta.assign(n_tets, 0.0);
  out.volume_residuals.assign(n_tets, 0.0);
  out.face_jumps.assign(n_tets, 0.0);
  out.h_k_normalised.assign(n_tets, 0.0);
  out.h_k.assign(n_tets, 0.0);
  out.tet_centroids.assign(n_tets, {});

  // Barycentric coordinates of the symmetric four-point rule, exact for quadratics: each point has
  // a at one node and b at the other three, and a + 3 b = 1.
  constexpr double a = 0.5854101966249684, b = 0.1381966011250105;
  pool::ensure_started();
  // Each pass writes only to the slots of its own t, so the blocks need no lock.
  tbb::parallel_for(Range(0, n_tets, 256), [&](const Range& r) {
    for (std::size_t t = r.begin(); t < r.end(); ++t) {
      double h = 0.0;
      for (const Index e : mesh.tet_edges.at(t)) h = std::max(h, mesh.edge_lengths.at(e));
      out.h_k_normalised[t] = h;
      std::array<Vec3, 4> p;
      for (std::size_t i = 0; i < 4; ++i) p[i] = mesh.nodes.at(mesh.tets[t][i]);
      const double det =
          v3::dot(v3::sub(p[1], p[0]), v3::cross(v3::sub(p[2], p[0]), v3::sub(p[3], p[0])));
      const ElementBasis eb = interp::element_basis(mesh, problem.dofs, t);
      double sum = 0.0;
      for (std::size_t q = 0; q < 4; ++q) {
        Vec3 x{};
        for (std::size_t i = 0; i < 4; ++i) x = v3::add(x, v3::scale(p[i], i == q ? a : b));
        const CVec3 d = times(tensors.eps[t], interp::eval_field(eb, u, x));
        sum += 0.25 * k0sq * k0sq * norm2_complex(d);
      }
      // The determinant's sign follows the node order, hence the absolute value.
      out.volume_residuals[t] = std::abs(det) * sum;
      Vec3 c{};
      for (const Vec3& v : p) c = v3::add(c, v);
      out.tet_centroids[t] = v3::scale(c, 0.25 * l0);
    }
  });

  // Interior faces in parallel; their terms are added to the two tetrahedra in face
  // order afterwards.
  static const std::vector<QuadPoint> rule = quadrature::rule(4);
  // Neighbouring faces share tetrahedra, so adding to face_jumps inside the loop would race; one
  // slot per face avoids that and keeps the sums independent of scheduling.
  std::vector<double> jump(mesh.tris.size(), 0.0);
  tbb::parallel_for(Range(0, mesh.tris.size(), 256), [&](const Range& r) {
    for (std::size_t fc = r.begin(); fc < r.end(); ++fc) {
      const auto& pair = mesh.tri_tets[fc];
      // A boundary face has no second tetrahedron to compare with; its jump stays 0.
      if (pair[1] == NONE) continue;
      QUELLON_ASSERT(pair[0] < n_tets && pair[1] < n_tets, fmt::format("face {} names a tetrahedron beyond the mesh", fc));
      const auto& tri = mesh.tris[fc];
      const Vec3 &p0 = mesh.nodes.at(tri[0]), &p1 = mesh.nodes.at(tri[1]), &p2 = mesh.nodes.at(tri[2]);
      const Vec3 cr = v3::cross(v3::sub(p1, p0), v3::sub(p2, p0));
      const double area = 0.5 * v3::norm(cr);
      // The cross product's length is twice the area. A degenerate face gets a zero normal, hence
      // no jump, instead of a division by zero. The normal's direction is irrelevant, since only
      // the squared norm is used.
      const Vec3 n = area <= 1e-30 ? Vec3{} : v3::scale(cr, 1.0 / (2.0 * area));
      const ElementBasis e1 = interp::element_basis(mesh, problem.dofs, pair[0]);
      const ElementBasis e2 = interp::element_basis(mesh, problem.dofs, pair[1]);
      double sum = 0.0;
      for (const QuadPoint& q : rule) {
        Vec3 x;
        for (std::size_t k = 0; k < 3; ++k) x[k] = q.b1 * p0[k] + q.b2 * p1[k] + q.b3 * p2[k];
        const CVec3 c1 = interp::eval_curl(e1, u, x), c2 = interp::eval_curl(e2, u, x);
        const CVec3 d{c1[0] - c2[0], c1[1] - c2[1], c1[2] - c2[2]};
        // The cross product with n drops the normal part of the difference.
        sum += q.weight * norm2_complex(cross_complex(n, d));
      }
      jump[fc] = area * sum;
    }
  });
  for (std::size_t fc = 0; fc < mesh.tris.size(); ++fc) {
    const auto& pair = mesh.tri_tets[fc];
    if (pair[1] == NONE) continue;
    // Both neighbours receive the full jump, not half each.
    out.face_jumps[pair[0]] += jump[fc];
    out.face_jumps[pair[1]] += jump[fc];
  }

  double sum_sq = 0.0, largest = 0.0;
  for (std::size_t t = 0; t < n_tets; ++t) {
    const double h = out.h_k_normalised[t];
    // With h = 0.5, a volume term of 4 and jumps of 6 this is sqrt(1 + 3) = 2.
    const double e = std::sqrt(h * h * out.volume_residuals[t] + h * out.face_jumps[t]);
    if (std::isnan(e))
      return fail(Error::runtime(fmt::format("error indicator of tetrahedron {} is NaN: the solution at "
                                             "(freq_idx={}, port_idx={}) holds non-finite values",
                                             t, freq_idx, port_idx)));
    out.eta[t] = e;
    out.h_k[t] = h * l0;
    sum_sq += e * e;
    largest = std::max(largest, e);
  }
  out.total = std::sqrt(sum_sq);
  out.marked = doerfler_mark(out.eta, out.total, theta);
  out.freq_hz = f;
  out.theta = theta;
  const double share = n_tets == 0 ? 0.0 : 100.0 * static_cast<double>(out.marked.size()) / static_cast<double>(n_tets);
  diagnostics::write(fmt::format("  Error estimate: total={}, max={}, marked={}/{} ({}%)\n",
                                 text::exponent(out.total, 4), text::exponent(largest, 4), out.marked.size(), n_tets,
                                 text::fixed(share, 1)));
  return out;
}

}  // namespace quellon::fd::error_estimator
