// Fields of a solution at the mesh nodes, in physical units, and the viewer's phasor
// packing. Each node takes its field from the first tetrahedron that has it as a
// vertex.
#include <fmt/format.h>

#include <complex>
#include <limits>

#include "core/constants.hpp"
#include "fd/interp.hpp"
#include "fd/simulation.hpp"

namespace quellon::fd {
namespace {

using C = std::complex<double>;

// For every node the lowest-numbered tetrahedron with it as a vertex, NONE for none.
std::vector<Index> node_tets(const TetMesh& mesh) {
  std::vector<Index> first(mesh.nodes.size(), NONE);
  for (std::size_t t = 0; t < mesh.tets.size(); ++t)
    for (const Index v : mesh.tets[t]) {
      QUELLON_ASSERT(v < first.size(), fmt::format("tetrahedron {} names node {} beyond the mesh", t, v));
      if (first[v] == NONE) first[v] = t;
    }
  return first;
}

// value(node, tet) for every node that a tetrahedron uses, zero elsewhere.
template <class Value>
std::vector<C> per_node(const TetMesh& mesh, Value&& value) {
  const std::vector<Index> first = node_tets(mesh);
  std::vector<C> out(3 * mesh.nodes.size());
  for (std::size_t n = 0; n < mesh.nodes.size(); ++n) {
    if (first[n] == NONE) continue;
    const CVec3 v = value(mesh.nodes[n], first[n]);
    for (std::size_t k = 0; k < 3; ++k) out[3 * n + k] = v[k];
  }
  return out;
}

CVec3 scaled_by(const CVec3& v, C s) { return {v[0] * s, v[1] * s, v[2] * s}; }

// A narrowing beyond float's range is undefined: such values become infinite.
float to_f32(double x) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (x > kMax) return std::numeric_limits<float>::infinity();
  return static_cast<float>(x);
}

}  // namespace

std::vector<C> ProblemFD::field_at_nodes(std::span<const C> u) const {
  const C inv_l0(1.0 / l0(), 0.0);
  return per_node(mesh, [&](const Vec3& p, Index t) {
    return scaled_by(interp::eval_field(mesh, dofs, u, t, p), inv_l0);
  });
}

std::optional<std::vector<C>> ProblemFD::h_field_at_nodes(const SweepResult& result, std::size_t freq_idx,
                                                          std::size_t port_idx) const {
  const auto* u = result.solution(freq_idx, port_idx);
  if (!u) return std::nullopt;
  const double omega = constants::TWO_PI * result.frequencies[freq_idx];
  const std::vector<double> mu_r = simulation::mu_r_per_tet(materials, mesh.tets.size());
  const double l0sq = l0() * l0();
  // H = curl E / (-j omega mu), the curl taken back to metres.
  return per_node(mesh, [&](const Vec3& p, Index t) {
    const C s(0.0, 1.0 / (omega * constants::MU0 * mu_r[t] * l0sq));
    return scaled_by(interp::eval_curl(mesh, dofs, *u, t, p), s);
  });
}

std::optional<std::vector<C>> ProblemFD::current_density_at_nodes(const SweepResult& result, std::size_t freq_idx,
                                                                  std::size_t port_idx) const {
  const auto* u = result.solution(freq_idx, port_idx);
  if (!u) return std::nullopt;
  const double f = result.frequencies[freq_idx];
  // The loss of the scalar values only: dielectric loss as a conductivity plus sigma.
  std::vector<double> sigma(mesh.tets.size(), 0.0);
  for (const MaterialRegion& r : materials) {
    const double s = constants::TWO_PI * f * constants::EPS0 * r.er * r.tand + r.conductivity;
    for (const Index t : r.tets) sigma.at(t) = s;
  }
  return per_node(mesh, [&](const Vec3& p, Index t) -> CVec3 {
    if (sigma[t] == 0.0) return {};
    return scaled_by(interp::eval_field(mesh, dofs, *u, t, p), C(sigma[t] / l0(), 0.0));
  });
}

std::vector<float> abc_phasor(std::span<const C> values) {
  const std::size_t n = values.size() / 3;
  std::vector<float> out(3 * n);
  for (std::size_t i = 0; i < n; ++i) {
    double a = 0.0, b = 0.0, c = 0.0;
    for (std::size_t k = 0; k < 3; ++k) {
      const C v = values[3 * i + k];
      a += v.real() * v.real();
      b += v.imag() * v.imag();
      c += v.real() * v.imag();
    }
    out[3 * i] = to_f32(a);
    out[3 * i + 1] = to_f32(b);
    out[3 * i + 2] = c < -std::numeric_limits<float>::max() ? -std::numeric_limits<float>::infinity() : to_f32(c);
  }
  return out;
}

}  // namespace quellon::fd
