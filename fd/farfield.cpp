#include "fd/farfield.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "common/diagnostics.hpp"
#include "common/internal_error.hpp"
#include "common/text_format.hpp"
#include "common/thread_pool.hpp"
#include "core/constants.hpp"
#include "core/quadrature.hpp"
#include "fd/assembly.hpp"
#include "fd/interp.hpp"
#include "fd/port.hpp"
#include "fd/simulation.hpp"
#include "fd/stored_solution.hpp"
#include "fd/tet_assembly.hpp"
#include "geometry-kernel/geom/vec3.hpp"

namespace quellon::fd::farfield {
namespace {

using C = std::complex<double>;
namespace v3 = tessark::vec3;

constexpr C kJ(0.0, 1.0);

C cdot(const CVec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// v - 2 (v.n) n, the mirror image of a vector.
CVec3 reflect(const CVec3& v, const Vec3& n) {
  const C d = cdot(v, n);
  return {v[0] - 2.0 * d * n[0], v[1] - 2.0 * d * n[1], v[2] - 2.0 * d * n[2]};
}

CVec3 scaled(const CVec3& v, double s) { return {v[0] * s, v[1] * s, v[2] * s}; }

double db_or_floor(double x) { return x > 1e-30 ? 10.0 * std::log10(x) : -100.0; }

const Vec3& node(const TetMesh& mesh, Index i) { return mesh.nodes.at(i); }

std::array<Vec3, 3> face_points(const TetMesh& mesh, Index f) {
  const auto& t = mesh.tris.at(f);
  return {node(mesh, t[0]), node(mesh, t[1]), node(mesh, t[2])};
}

Vec3 centroid(const std::array<Vec3, 3>& p) {
  return v3::scale(v3::add(v3::add(p[0], p[1]), p[2]), 1.0 / 3.0);
}

Vec3 tet_centroid(const TetMesh& mesh, Index t) {
  Vec3 c{};
  for (const Index v : mesh.tets.at(t)) c = v3::add(c, node(mesh, v));
  return v3::scale(c, 0.25);
}

bool single_tet(const TetMesh& mesh, Index f) { return mesh.tri_tets.at(f)[1] == NONE; }

// The unit normal of a surface face, pointing out of the mesh on the outer boundary and
// away from `reference` elsewhere; and the face's area (normalised units).
std::pair<Vec3, double> surface_normal(const TetMesh& mesh, Index face, const Vec3& reference) {
  const auto p = face_points(mesh, face);
  const Vec3 cr = v3::cross(v3::sub(p[1], p[0]), v3::sub(p[2], p[0]));
  const double len = v3::norm(cr);
  Vec3 n = v3::scale(cr, 1.0 / len);
  const Vec3 ref = single_tet(mesh, face) ? tet_centroid(mesh, mesh.tri_tets.at(face)[0]) : reference;
  if (v3::dot(v3::sub(centroid(p), ref), n) < 0.0) n = v3::scale(n, -1.0);
  return {n, 0.5 * len};
}

Vec3 quad_point(const std::array<Vec3, 3>& p, const QuadPoint& q) {
  Vec3 x;
  for (std::size_t k = 0; k < 3; ++k) x[k] = q.b1 * p[0][k] + q.b2 * p[1][k] + q.b3 * p[2][k];
  return x;
}

CVec3 ccross(const CVec3& a, const CVec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

CVec3 conj(const CVec3& v) { return {std::conj(v[0]), std::conj(v[1]), std::conj(v[2])}; }

// Degree 4: exact for |E|^2 and E x H* of elements up to order 2.
const std::vector<QuadPoint>& face_rule() {
  static const std::vector<QuadPoint> rule = quadrature::rule(4);
  return rule;
}

// What the absorbing condition on the outer face `face` takes out of the solution u:
// |n x E|^2 / (2 eta0) over the face (the j k0 Robin term of AbcBoundary), W.
double absorbed_power(const ProblemFD& problem, std::span<const C> u, Index face) {
  const TetMesh& mesh = problem.mesh;
  const double l0 = problem.l0();
  const auto p = face_points(mesh, face);
  const auto [n, area] = surface_normal(mesh, face, Vec3{});
  const ElementBasis eb = interp::element_basis(mesh, problem.dofs, mesh.tri_tets.at(face)[0]);
  double sum = 0.0;
  for (const QuadPoint& q : face_rule()) {
    const CVec3 et = cross_complex(n, scaled(interp::eval_field(eb, u, quad_point(p, q)), 1.0 / l0));
    sum += q.weight * (std::norm(et[0]) + std::norm(et[1]) + std::norm(et[2])) / constants::TWO_ETA0;
  }
  return sum * area * l0 * l0;
}

// The incident power of the driven port `port_idx` (the S-matrix's numbering); 0 when
// there is no such port.
double driven_port_power(std::span<const Port> ports, std::size_t port_idx) {
  std::size_t k = 0;
  for (const Port& p : ports)
    if (p.is_port() && k++ == port_idx) return p.incident_power();
  return 0.0;
}

}  // namespace

AngleSample pattern_at(std::span<const SurfaceSource> sources, std::span<const double> theta,
                       std::span<const double> phi, const std::optional<GroundPlane>& plane, double k0,
                       std::size_t phi_idx, std::size_t theta_idx) {
  const double th = theta[theta_idx], ph = phi[phi_idx];
  const double st = std::sin(th), ct = std::cos(th), sp = std::sin(ph), cp = std::cos(ph);
  const Vec3 r_hat{st * cp, st * sp, ct};
  const Vec3 t_hat{ct * cp, ct * sp, -st};
  const Vec3 p_hat{-sp, cp, 0.0};
  if (plane && v3::dot(plane->n, r_hat) < -1e-12) return {};
  C n_t{}, n_p{}, l_t{}, l_p{};
  for (const SurfaceSource& s : sources) {
    const C p = std::polar(s.w, k0 * v3::dot(r_hat, s.r));
    n_t += p * cdot(s.j, t_hat);
    n_p += p * cdot(s.j, p_hat);
    l_t += p * cdot(s.m, t_hat);
    l_p += p * cdot(s.m, p_hat);
  }
  const C f = -kJ * k0 / (4.0 * constants::PI);
  AngleSample a;
  a.e_theta = f * (constants::ETA0 * n_t + l_p);
  a.e_phi = f * (constants::ETA0 * n_p - l_t);
  a.u = (std::norm(a.e_theta) + std::norm(a.e_phi)) / constants::TWO_ETA0;
  return a;
}

void append_images(std::vector<SurfaceSource>& sources, const GroundPlane& plane, double l0) {
  const double s_j = plane.kind == PlaneKind::Pmc ? 1.0 : -1.0;
  const double s_m = -s_j;
  const Vec3 p0 = v3::scale(plane.p0, l0);
  const Vec3& n = plane.n;
  const std::size_t count = sources.size();
  sources.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    const SurfaceSource s = sources[i];
    SurfaceSource img;
    img.r = v3::sub(s.r, v3::scale(n, 2.0 * v3::dot(v3::sub(s.r, p0), n)));
    img.j = scaled(reflect(s.j, n), s_j);
    img.m = scaled(reflect(s.m, n), s_m);
    img.w = s.w;
    sources.push_back(img);
  }
}

namespace {

// Gauss-Legendre nodes and weights on [a, b].
std::vector<std::pair<double, double>> gauss_legendre(std::size_t n, double a, double b) {
  std::vector<std::pair<double, double>> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    double x = std::cos(constants::PI * (static_cast<double>(i) + 0.75) / (static_cast<double>(n) + 0.5));
    double d = 1.0;
    for (int it = 0; it < 100; ++it) {
      double p0 = 1.0, p1 = x;
      for (std::size_t k = 2; k <= n; ++k) {
        const double p2 = (static_cast<double>(2 * k - 1) * x * p1 - static_cast<double>(k - 1) * p0) / static_cast<double>(k);
        p0 = p1;
        p1 = p2;
      }
      d = static_cast<double>(n) * (x * p1 - p0) / (x * x - 1.0);
      const double step = p1 / d;
      x -= step;
      if (std::abs(step) < 1e-15) break;
    }
    out[i] = {0.5 * (a + b) + 0.5 * (b - a) * x, (b - a) / ((1.0 - x * x) * d * d)};
  }
  return out;
}

// The sources' own radiated power (W): U over the sphere, or over the half-space above
// a ground plane, by Gauss-Legendre in the cosine of the angle from the plane's normal
// (z without a plane) and the trapezoid rule around it, with as many points as the
// sources' electrical size needs. The pattern's grid would put a whole cell at the
// plane's edge, where U drops to zero: a monopole's power 3 % high on a 2 degree grid.
double sources_power(std::span<const SurfaceSource> sources, const std::optional<GroundPlane>& plane, double k0) {
  Vec3 centre{};
  for (const SurfaceSource& s : sources) centre = v3::add(centre, s.r);
  if (!sources.empty()) centre = v3::scale(centre, 1.0 / static_cast<double>(sources.size()));
  double radius = 0.0;
  for (const SurfaceSource& s : sources) radius = std::max(radius, v3::norm(v3::sub(s.r, centre)));
  const auto n_polar = static_cast<std::size_t>(std::clamp(std::ceil(2.0 * k0 * radius) + 24.0, 32.0, 400.0));
  const std::size_t n_around = 2 * n_polar;
  const Vec3 n = plane ? plane->n : Vec3{0.0, 0.0, 1.0};
  const Vec3 a = v3::unit_or_same(std::abs(n[0]) < 0.9 ? v3::cross(n, Vec3{1.0, 0.0, 0.0}) : v3::cross(n, Vec3{0.0, 1.0, 0.0}));
  const Vec3 b = v3::cross(n, a);
  const auto nodes = gauss_legendre(n_polar, plane ? 0.0 : -1.0, 1.0);
  std::vector<double> ring(n_polar, 0.0);
  using Range = tbb::blocked_range<std::size_t>;
  tbb::parallel_for(Range(0, n_polar), [&](const Range& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      const double c = nodes[i].first, s = std::sqrt(std::max(1.0 - c * c, 0.0));
      double sum = 0.0;
      for (std::size_t j = 0; j < n_around; ++j) {
        const double phi = constants::TWO_PI * static_cast<double>(j) / static_cast<double>(n_around);
        const Vec3 d = v3::add(v3::add(v3::scale(a, s * std::cos(phi)), v3::scale(b, s * std::sin(phi))), v3::scale(n, c));
        const double theta = std::acos(std::clamp(d[2], -1.0, 1.0)), azimuth = std::atan2(d[1], d[0]);
        sum += pattern_at(sources, std::span(&theta, 1), std::span(&azimuth, 1), plane, k0, 0, 0).u;
      }
      ring[i] = sum * nodes[i].second * constants::TWO_PI / static_cast<double>(n_around);
    }
  });
  double total = 0.0;
  for (const double v : ring) total += v;
  return total;
}

}  // namespace

RadiationPattern radiate(std::span<const SurfaceSource> sources, const std::optional<GroundPlane>& plane, double k0,
                         const PortPower& port, std::size_t n_theta, std::size_t n_phi,
                         std::optional<double> radiated) {
  QUELLON_ASSERT(n_theta >= 2 && n_phi >= 1, "a pattern grid needs two theta and one phi value");
  RadiationPattern out;
  out.n_theta = n_theta;
  out.n_phi = n_phi;
  out.theta_rad.resize(n_theta);
  out.phi_rad.resize(n_phi);
  for (std::size_t i = 0; i < n_theta; ++i) out.theta_rad[i] = static_cast<double>(i) * constants::PI / static_cast<double>(n_theta - 1);
  for (std::size_t j = 0; j < n_phi; ++j) out.phi_rad[j] = static_cast<double>(j) * constants::TWO_PI / static_cast<double>(n_phi);

  const std::size_t cells = n_theta * n_phi;
  out.e_theta.resize(cells);
  out.e_phi.resize(cells);
  std::vector<double> u(cells);
  pool::ensure_started();
  using Range = tbb::blocked_range<std::size_t>;
  tbb::parallel_for(Range(0, cells, 16), [&](const Range& r) {
    for (std::size_t c = r.begin(); c < r.end(); ++c) {
      const AngleSample a = pattern_at(sources, out.theta_rad, out.phi_rad, plane, k0, c / n_theta, c % n_theta);
      out.e_theta[c] = a.e_theta;
      out.e_phi[c] = a.e_phi;
      u[c] = a.u;
    }
  });

  // p_rad is the sources' own power: it sets the directivity and the circular gains.
  // The fields stay the sources' own, linear in the drive (patterns of several drives
  // add as their fields); the measured power only sets the realised gain's level.
  const double p_rad = sources_power(sources, plane, k0);
  const double power = radiated ? std::max(*radiated, 0.0) : p_rad;
  out.radiated_power = power;

  const double accepted_w = port.incident * port.accepted;
  if (accepted_w > 0.0) out.radiation_efficiency = power / accepted_w;
  const double gain_over_directivity_db =
      port.incident > 0.0 ? db_or_floor(power / port.incident) : db_or_floor(port.accepted);
  const double p = std::max(p_rad, 1e-30);
  out.directivity_dbi.resize(cells);
  out.gain_dbi.resize(cells);
  out.axial_ratio_db.resize(cells);
  out.lcp_dbi.resize(cells);
  out.rcp_dbi.resize(cells);
  // Both peaks start below every entry: a pattern without power peaks at -100 dBi.
  out.peak_directivity_dbi = -std::numeric_limits<double>::infinity();
  out.peak_gain_dbi = -std::numeric_limits<double>::infinity();
  for (std::size_t c = 0; c < cells; ++c) {
    const double d = p_rad <= 0.0 ? -100.0 : db_or_floor(4.0 * constants::PI * u[c] / p_rad);
    out.directivity_dbi[c] = d;
    out.peak_directivity_dbi = std::max(out.peak_directivity_dbi, d);
    out.gain_dbi[c] = d + gain_over_directivity_db;
    out.peak_gain_dbi = std::max(out.peak_gain_dbi, out.gain_dbi[c]);

    const C a = out.e_theta[c], b = out.e_phi[c];
    const double aa = std::norm(a), bb = std::norm(b), s = aa + bb;
    double ar = 99.0;
    if (s > 1e-30) {
      const double delta = std::atan2(b.imag(), b.real()) - std::atan2(a.imag(), a.real());
      const double cd = std::cos(delta);
      const double root = std::sqrt((aa - bb) * (aa - bb) + 4.0 * aa * bb * cd * cd);
      const double minor = std::max(s - root, 0.0);
      if (minor / 2.0 > 1e-30) ar = 10.0 * std::log10(((s + root) / 2.0) / (minor / 2.0));
    }
    out.axial_ratio_db[c] = ar;
    const C e_l = (a - kJ * b) * 0.7071067811865475;
    const C e_r = (a + kJ * b) * 0.7071067811865475;
    out.lcp_dbi[c] = db_or_floor(4.0 * constants::PI * (std::norm(e_l) / constants::TWO_ETA0) / p);
    out.rcp_dbi[c] = db_or_floor(4.0 * constants::PI * (std::norm(e_r) / constants::TWO_ETA0) / p);
  }
  return out;
}

double surface_power(const ProblemFD& problem, std::span<const C> u, std::span<const Index> surface,
                     const Vec3& reference, double omega) {
  const TetMesh& mesh = problem.mesh;
  const double l0 = problem.l0();
  const std::vector<std::uint8_t> abc = faces_of_kind<FaceSpec::Abc>(mesh, problem.model);
  const std::vector<double> mu_r = simulation::mu_r_per_tet(problem.materials, mesh.tets.size());
  double total = 0.0;
  for (const Index face : surface) {
    const auto [t0, t1] = mesh.tri_tets.at(face);
    QUELLON_ASSERT(t0 < mesh.tets.size(), fmt::format("face {} has no tetrahedron", face));
    if (t1 == NONE) {
      if (abc.at(face)) total += absorbed_power(problem, u, face);
      continue;
    }
    const auto p = face_points(mesh, face);
    const auto [n, area] = surface_normal(mesh, face, reference);
    const ElementBasis eb = interp::element_basis(mesh, problem.dofs, t0);
    const ElementBasis other = interp::element_basis(mesh, problem.dofs, t1);
    double sum = 0.0;
    for (const QuadPoint& q : face_rule()) {
      const Vec3 x = quad_point(p, q);
      const CVec3 e = scaled(interp::eval_field(eb, u, x), 1.0 / l0);
      // H = curl E / (-j omega mu), the curl taken back to metres; the mean of both sides.
      const CVec3 c0 = interp::eval_curl(eb, u, x);
      const CVec3 c1 = interp::eval_curl(other, u, x);
      const C s0 = kJ / (omega * constants::MU0 * mu_r.at(t0) * l0 * l0);
      const C s1 = kJ / (omega * constants::MU0 * mu_r.at(t1) * l0 * l0);
      CVec3 h;
      for (std::size_t k = 0; k < 3; ++k) h[k] = 0.5 * (s0 * c0[k] + s1 * c1[k]);
      sum += q.weight * 0.5 * cdot(ccross(e, conj(h)), n).real();
    }
    total += sum * area * l0 * l0;
  }
  return total;
}

Result<std::optional<double>> enclosed_power(const ProblemFD& problem, std::span<const C> u,
                                             std::span<const Index> surface, std::size_t port_idx, double f_hz) {
  const TetMesh& mesh = problem.mesh;
  const std::size_t n_tets = mesh.tets.size();
  std::vector<std::uint8_t> on_surface(mesh.tris.size(), 0);
  for (const Index f : surface) on_surface.at(f) = 1;

  // Flood out from the driven port's faces without crossing the surface.
  std::optional<std::size_t> driven;
  for (std::size_t i = 0, k = 0; i < problem.ports.size() && !driven; ++i)
    if (problem.ports[i].is_port() && k++ == port_idx) driven = i;
  if (!driven) return std::optional<double>{};
  std::vector<std::uint8_t> inside(n_tets, 0);
  std::vector<Index> stack;
  const auto enter = [&](Index t) {
    if (t == NONE || inside.at(t)) return;
    inside[t] = 1;
    stack.push_back(t);
  };
  for (const Index f : problem.port_triangles.at(*driven))
    for (const Index t : mesh.tri_tets.at(f)) enter(t);
  while (!stack.empty()) {
    const Index t = stack.back();
    stack.pop_back();
    for (const Index f : mesh.tet_tris.at(t)) {
      if (on_surface[f]) continue;
      const auto [a, b] = mesh.tri_tets.at(f);
      enter(a == t ? b : a);
    }
  }
  // The surface must part the inside from the outside everywhere, the absorbers (walls
  // not in it, layers) must lie beyond it, and nothing beyond it but absorbing walls,
  // conductors, magnetic walls and materials may take power.
  for (const Index f : surface) {
    const auto [a, b] = mesh.tri_tets.at(f);
    if (b == NONE ? !inside.at(a) : inside.at(a) == inside.at(b)) return std::optional<double>{};
  }
  const std::vector<std::uint8_t> abc = faces_of_kind<FaceSpec::Abc>(mesh, problem.model);
  for (Index f = 0; f < mesh.tris.size(); ++f)
    if (abc[f] && single_tet(mesh, f) && !on_surface[f] && inside.at(mesh.tri_tets[f][0]))
      return std::optional<double>{};
  for (const PmlRegion& layer : problem.pmls)
    for (const auto t : layer.tets)
      if (inside.at(t)) return std::optional<double>{};
  std::vector<Index> beyond;
  for (Index t = 0; t < n_tets; ++t)
    if (!inside[t]) beyond.push_back(t);

  double total = 0.0;
  for (const Index f : surface)
    if (single_tet(mesh, f) && abc.at(f)) total += absorbed_power(problem, u, f);
  for (Index f = 0; f < mesh.tris.size(); ++f)  // beyond the surface, as checked above
    if (abc[f] && single_tet(mesh, f) && !on_surface[f]) total += absorbed_power(problem, u, f);

  // What the boundary models beyond the surface take out of the field, from their
  // surface matrices: a lumped element's or impedance sheet's loss crosses the surface
  // as the materials' does; a port's power is the S-parameters', none of it radiated.
  // A model on both sides of the surface cannot be parted.
  const double k0 = constants::TWO_PI * f_hz / constants::C0 * problem.l0();
  const FreqContext ctx = FreqContext::at(f_hz, problem.l0());
  std::vector<std::int64_t> identity;
  for (std::size_t i = 0; i < problem.ports.size(); ++i) {
    const Port& port = problem.ports[i];
    if (std::holds_alternative<AbcBoundary>(port.model())) continue;
    std::size_t in = 0, out = 0;
    for (const Index f : problem.port_triangles.at(i))
      for (const Index t : mesh.tri_tets.at(f))
        if (t != NONE) ++(inside.at(t) ? in : out);
    if (out == 0) continue;
    if (in != 0) return std::optional<double>{};
    if (port.is_port()) continue;
    if (identity.empty()) {
      identity.resize(problem.dofs.n_dofs);
      std::iota(identity.begin(), identity.end(), std::int64_t{0});
    }
    double q = 0.0;
    for (const Triplet& t :
         assembly::model_surface(mesh, problem.dofs, identity, port, problem.port_triangles.at(i), ctx, false))
      q += (std::conj(u[t.row]) * u[t.col]).real() * t.value.imag();
    total += q / (constants::TWO_ETA0 * k0);
  }
  if (beyond.empty()) return std::optional<double>(total);

  // What the elements beyond the surface dissipate, from the very element matrices the
  // system was assembled from: Im(u^H (S - k0^2 M) u) is 2 eta0 k0 times the power
  // (k0 normalised), the surface's share of the solved system's energy balance.
  std::optional<PmlLayers> layers;
  if (!problem.pmls.empty()) layers.emplace(PmlLayers{problem.pmls, mesh});
  QUELLON_TRY(tensors, materials::material_tensors(n_tets, problem.materials, true, layers, f_hz));
  const ElementInputs in{mesh, problem.dofs, tensors.eps, tensors.mu};
  std::vector<double> lost(beyond.size(), 0.0);
  pool::ensure_started();
  using Range = tbb::blocked_range<std::size_t>;
  tbb::parallel_for(Range(0, beyond.size(), 64), [&](const Range& r) {
    constexpr std::size_t kMax = DofLayout::kCapacity * DofLayout::kCapacity;
    std::array<std::size_t, kMax> rows, cols;
    std::array<C, kMax> curl, mass;
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      const Index t = beyond[i];
      const std::size_t len = problem.dofs.tet_triplet_offsets[t + 1] - problem.dofs.tet_triplet_offsets[t];
      QUELLON_ASSERT(len <= kMax, "element block within the layout's capacity");
      const TetWorkItem item{t, std::span(rows).first(len), std::span(cols).first(len), std::span(curl).first(len),
                             std::span(mass).first(len)};
      tet_assembly::element_matrices(in, std::span(&item, 1));
      // The blocks are complex symmetric: Im(u^H A u) = Re(u^H) Im(A) Re(u) + ..., the
      // sum of Re(conj(u_r) u_c) Im(A_rc), exactly 0 for a lossless element.
      double q = 0.0;
      for (std::size_t k = 0; k < len; ++k)
        q += (std::conj(u[rows[k]]) * u[cols[k]]).real() * (curl[k] - k0 * k0 * mass[k]).imag();
      lost[i] = q;
    }
  });
  double dissipated = 0.0;
  for (const double w : lost) dissipated += w;
  return std::optional<double>(total + dissipated / (constants::TWO_ETA0 * k0));
}

Result<PatternOutcome> compute(const ProblemFD& problem, const SweepResult& result, std::size_t freq_idx,
                               std::size_t port_idx, std::size_t n_theta, std::size_t n_phi) {
  if (n_theta < 2 || n_phi < 1)
    return fail(Error::value(
        fmt::format("compute_farfield: need n_theta >= 2 and n_phi >= 1, got n_theta={}, n_phi={}", n_theta, n_phi)));
  QUELLON_TRY(solution, stored_solution(result, freq_idx, port_idx, problem.dofs.n_dofs));
  const auto none = [](std::string why) { return PatternOutcome{std::nullopt, std::move(why)}; };
  if (!solution) {
    const std::size_t rows = std::min(result.solutions.size(), result.frequencies.size());
    return none(fmt::format(
        "compute_farfield: the result holds no solution at freq_idx {} and port_idx {}: it has {} frequenc{} and {} "
        "driven port{}",
        freq_idx, port_idx, rows, rows == 1 ? "y" : "ies", result.n_driven, result.n_driven == 1 ? "" : "s"));
  }
  const std::span<const C> u(*solution);
  const TetMesh& mesh = problem.mesh;
  const Model& model = problem.model;
  const double l0 = problem.l0();

  std::optional<std::size_t> driven;
  for (std::size_t i = 0, k = 0; i < problem.ports.size() && !driven; ++i)
    if (problem.ports[i].is_port() && k++ == port_idx) driven = i;
  IntegrationSurface chosen;
  if (model.far_field_tag) {
    const std::span<const Index> driven_faces =
        driven ? std::span<const Index>(problem.port_triangles.at(*driven)) : std::span<const Index>{};
    QUELLON_TRY(named, named_surface(mesh, model, driven_faces, port_idx + 1));
    if (named.faces.empty())
      return none(fmt::format("compute_farfield: the far-field surface on tag {} (Geometry.add_far_field) has no "
                              "faces in the mesh to integrate over",
                              *model.far_field_tag));
    chosen = std::move(named);
  } else {
    QUELLON_TRY(found, absorbing_surface(mesh, model));
    if (!found)
      return none(
          "compute_farfield: the model has neither a far-field surface (Geometry.add_far_field) nor absorbing faces "
          "(Geometry.add_abc) to integrate over");
    chosen = std::move(*found);
  }
  const std::vector<Index>& surface = chosen.faces;
  const std::optional<GroundPlane>& plane = chosen.plane;

  PortPower power{driven_port_power(problem.ports, port_idx), 1.0};
  if (freq_idx < result.sparams.size()) {
    const SMatrix& s = result.sparams[freq_idx];
    double sum = 0.0;
    if (port_idx < s.n)
      for (std::size_t k = 0; k < s.n; ++k) sum += std::norm(s.at(k, port_idx));
    power.accepted = std::clamp(1.0 - sum, 0.0, 1.0);
  }
  const double f = result.frequencies.at(freq_idx);
  const double omega = constants::TWO_PI * f;
  const double k0 = constants::TWO_PI * f / constants::C0;

  Vec3 weighted{};
  double total_area = 0.0;
  for (const Index face : surface) {
    const auto p = face_points(mesh, face);
    const double area = 0.5 * v3::norm(v3::cross(v3::sub(p[1], p[0]), v3::sub(p[2], p[0])));
    weighted = v3::add(weighted, v3::scale(centroid(p), area));
    total_area += area;
  }
  const Vec3 reference = v3::scale(weighted, 1.0 / std::max(total_area, 2.2250738585072014e-308));

  const std::vector<QuadPoint>& rule = face_rule();
  std::vector<SurfaceSource> sources;
  sources.reserve(surface.size() * rule.size() * (plane ? 2 : 1));
  const std::vector<std::uint8_t> abc = faces_of_kind<FaceSpec::Abc>(mesh, model);
  const std::vector<double> mu_r = simulation::mu_r_per_tet(problem.materials, mesh.tets.size());
  for (const Index face : surface) {
    const auto p = face_points(mesh, face);
    const auto [t0, t1] = mesh.tri_tets.at(face);
    QUELLON_ASSERT(t0 < mesh.tets.size(), fmt::format("face {} has no tetrahedron", face));
    const auto [n, area] = surface_normal(mesh, face, reference);
    const ElementBasis eb = interp::element_basis(mesh, problem.dofs, t0);
    const std::optional<ElementBasis> other =
        t1 == NONE ? std::nullopt : std::optional<ElementBasis>(interp::element_basis(mesh, problem.dofs, t1));
    // On an absorbing face the solution's magnetic field is the one its condition gives,
    // n x E / eta0 tangentially: the curl of the elements' field is an order less
    // accurate, and read a few percent of power too many at a fifth of a wavelength.
    const bool absorbing = t1 == NONE && abc.at(face);
    for (const QuadPoint& q : rule) {
      const Vec3 x = quad_point(p, q);
      const CVec3 e = scaled(interp::eval_field(eb, u, x), 1.0 / l0);
      CVec3 h;
      if (absorbing) {
        h = scaled(cross_complex(n, e), 1.0 / constants::ETA0);
      } else {
        // H = curl E / (-j omega mu), the curl taken back to metres; through the mesh the
        // mean of both sides.
        const CVec3 c = interp::eval_curl(eb, u, x);
        const C s0 = kJ / (omega * constants::MU0 * mu_r.at(t0) * l0 * l0);
        for (std::size_t k = 0; k < 3; ++k) h[k] = s0 * c[k];
        if (other) {
          const CVec3 c1 = interp::eval_curl(*other, u, x);
          const C s1 = kJ / (omega * constants::MU0 * mu_r.at(t1) * l0 * l0);
          for (std::size_t k = 0; k < 3; ++k) h[k] = 0.5 * (h[k] + s1 * c1[k]);
        }
      }
      SurfaceSource s;
      s.j = cross_complex(n, h);
      s.m = scaled(cross_complex(n, e), -1.0);
      s.r = v3::scale(x, l0);
      s.w = q.weight * area * l0 * l0;
      sources.push_back(s);
    }
  }
  if (plane) append_images(sources, *plane, l0);
  diagnostics::write(
      fmt::format("  Far-field: {} surface integration points on {} tris\n", sources.size(), surface.size()));

  QUELLON_TRY(enclosed, enclosed_power(problem, u, surface, port_idx, f));
  // A named surface around a driven port is checked to part the model: its power is
  // then the energy balance's but where a lumped element or impedance sheet straddles it.
  if (!enclosed && model.far_field_tag && driven)
    return fail(Error::value(fmt::format(
        "compute_farfield: a lumped element or surface impedance lies on both sides of the far-field surface on tag "
        "{}, so the power that crosses it is not known: name a surface clear of them",
        *model.far_field_tag)));
  const double radiated = enclosed ? *enclosed : surface_power(problem, u, surface, reference, omega);
  RadiationPattern pattern = radiate(sources, plane, k0, power, n_theta, n_phi, radiated);
  const bool efficiency_known = power.incident * power.accepted > 0.0 && pattern.radiated_power > 0.0;
  diagnostics::write(fmt::format("  Peak directivity: {} dBi, peak realized gain: {} dBi, accepted power: {}%{}\n",
                         text::fixed(pattern.peak_directivity_dbi, 2), text::fixed(pattern.peak_gain_dbi, 2),
                         text::fixed(100.0 * power.accepted, 1),
                         efficiency_known
                             ? fmt::format(", radiation efficiency: {}%",
                                           text::fixed(100.0 * pattern.radiation_efficiency, 1))
                             : std::string()));
  return PatternOutcome{std::move(pattern), {}};
}

}  // namespace quellon::fd::farfield
