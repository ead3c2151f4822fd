#include "core/port_polarisation.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

#include "core/quadrature.hpp"

namespace quellon::port_eigen {
namespace {

using Samples = std::vector<std::array<double, 2>>;

const std::vector<QuadPoint>& sample_rule() {
  static const std::vector<QuadPoint> rule = quadrature::rule(5);
  return rule;
}

std::array<double, 3> normal_of(const PortFaceMesh& f) {
  return {f.e1[1] * f.e2[2] - f.e1[2] * f.e2[1], f.e1[2] * f.e2[0] - f.e1[0] * f.e2[2],
          f.e1[0] * f.e2[1] - f.e1[1] * f.e2[0]};
}

double tri_area(const PortFaceMesh& f, std::size_t t) {
  const auto& a = f.nodes[f.triangles[t][0]];
  const auto& b = f.nodes[f.triangles[t][1]];
  const auto& c = f.nodes[f.triangles[t][2]];
  return 0.5 * std::abs((b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1]));
}

// The sample points (face coordinates) and their weights (area times rule weight).
struct SamplePoints {
  std::vector<std::array<double, 2>> at;
  std::vector<double> w;
};

SamplePoints sample_points(const PortFaceMesh& f) {
  SamplePoints out;
  for (std::size_t t = 0; t < f.triangles.size(); ++t) {
    const double area = tri_area(f, t);
    for (const QuadPoint& q : sample_rule()) {
      const std::array<double, 3> l{q.b1, q.b2, q.b3};
      std::array<double, 2> p{};
      for (int k = 0; k < 3; ++k) {
        p[0] += l[k] * f.nodes[f.triangles[t][k]][0];
        p[1] += l[k] * f.nodes[f.triangles[t][k]][1];
      }
      out.at.push_back(p);
      out.w.push_back(area * q.weight);
    }
  }
  return out;
}

double inner(std::span<const double> w, const Samples& a, const Samples& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < w.size(); ++i) s += w[i] * (a[i][0] * b[i][0] + a[i][1] * b[i][1]);
  return s;
}

// A field of the set: its samples and its coefficients over the candidates.
struct Field {
  Samples samples;
  std::vector<double> coefficients;
};

void axpy(Field& y, double a, const Field& x) {
  for (std::size_t i = 0; i < y.samples.size(); ++i) {
    y.samples[i][0] += a * x.samples[i][0];
    y.samples[i][1] += a * x.samples[i][1];
  }
  for (std::size_t j = 0; j < y.coefficients.size(); ++j) y.coefficients[j] += a * x.coefficients[j];
}

void scale(Field& y, double a) {
  for (auto& s : y.samples) s = {a * s[0], a * s[1]};
  for (double& c : y.coefficients) c *= a;
}

// Appends x to the orthonormal list unless it (nearly) lies in its span (what remains
// of it is below 1e-6 of its norm, or of `norm2` when given: x's norm squared before a
// projection the caller made); two sweeps.
void offer(std::vector<Field>& basis, std::span<const double> w, Field x, double norm2 = -1.0) {
  const double before = norm2 >= 0.0 ? norm2 : inner(w, x.samples, x.samples);
  for (int sweep = 0; sweep < 2; ++sweep)
    for (const Field& b : basis) axpy(x, -inner(w, b.samples, x.samples), b);
  const double after = inner(w, x.samples, x.samples);
  if (!(after > 1e-12 * before) || !(after > 0.0)) return;
  scale(x, 1.0 / std::sqrt(after));
  basis.push_back(std::move(x));
}

// The reference fields of angular order m at every sample point, in face components:
// |z|^2 grad Re z^m and |z|^2 grad Im z^m with z = xi + j eta, (xi, eta) the position
// from the centroid along u and v over the length `size`. The weight |z|^2 makes them
// reach TM fields too: the gradient of a potential that vanishes on the outline is
// orthogonal to every harmonic gradient.
struct Reference {
  Samples cos_field, sin_field;
};

Reference reference(const SamplePoints& sp, const std::array<double, 2>& centre, const std::array<double, 2>& u,
                    const std::array<double, 2>& v, double size, int m) {
  Reference r;
  r.cos_field.reserve(sp.at.size());
  r.sin_field.reserve(sp.at.size());
  for (const auto& p : sp.at) {
    const double dx = p[0] - centre[0], dy = p[1] - centre[1];
    const std::complex<double> z((dx * u[0] + dy * u[1]) / size, (dx * v[0] + dy * v[1]) / size);
    const std::complex<double> d = std::norm(z) * static_cast<double>(m) * std::pow(z, m - 1);
    // grad Re z^m = (Re d, -Im d) and grad Im z^m = (Im d, Re d) in (xi, eta).
    const std::array<double, 2> gc{d.real(), -d.imag()}, gs{d.imag(), d.real()};
    r.cos_field.push_back({gc[0] * u[0] + gc[1] * v[0], gc[0] * u[1] + gc[1] * v[1]});
    r.sin_field.push_back({gs[0] * u[0] + gs[1] * v[0], gs[0] * u[1] + gs[1] * v[1]});
  }
  return r;
}

// The part of the reference in the span of the basis: sum_k <b_k, r> b_k.
Field part_along(const std::vector<Field>& basis, std::span<const double> w, const Samples& r, double& captured) {
  Field out{Samples(r.size(), {0.0, 0.0}), std::vector<double>(basis.front().coefficients.size(), 0.0)};
  captured = 0.0;
  for (const Field& b : basis) {
    const double c = inner(w, b.samples, r);
    captured += c * c;
    axpy(out, c, b);
  }
  return out;
}

}  // namespace

std::array<double, 3> default_polarisation(const PortFaceMesh& face) {
  return std::abs(normal_of(face)[0]) > 0.9 ? std::array<double, 3>{0.0, 1.0, 0.0}
                                            : std::array<double, 3>{1.0, 0.0, 0.0};
}

bool orients_face(const PortFaceMesh& face, const std::array<double, 3>& axis) {
  const double ax = face.e1[0] * axis[0] + face.e1[1] * axis[1] + face.e1[2] * axis[2];
  const double ay = face.e2[0] * axis[0] + face.e2[1] * axis[1] + face.e2[2] * axis[2];
  const double len = std::hypot(axis[0], axis[1], axis[2]);
  return std::isfinite(len) && len > 0.0 && std::hypot(ax, ay) > 1e-6 * len;
}

double degenerate_tolerance(const PortFaceMesh& face, double k2, int order) {
  const FaceEdges edges = number_face_edges(face);
  double h = 0.0;
  for (std::size_t e = 0; e < edges.count; ++e) {
    const auto& a = face.nodes[edges.nodes[e][0]];
    const auto& b = face.nodes[edges.nodes[e][1]];
    h = std::max(h, std::hypot(a[0] - b[0], a[1] - b[1]));
  }
  const double kh2 = std::max(k2, 0.0) * h * h;
  // The first-order potential keeps 0.1 (k h)^2, up to 0.2: its lumped mass splits a
  // pair on an uneven mesh by a few percent.
  const double tol = (order <= 1 ? 0.1 : 0.01) * kh2;
  const double most = order <= 1 ? 0.2 : 2e-2;
  return std::isfinite(tol) ? std::clamp(tol, 1e-7, most) : most;
}

std::vector<std::array<double, 2>> sample_transverse(const PortFaceMesh& face, const TransverseAt& field) {
  Samples out;
  out.reserve(face.triangles.size() * sample_rule().size());
  for (std::size_t t = 0; t < face.triangles.size(); ++t)
    for (const QuadPoint& q : sample_rule()) out.push_back(field(t, {q.b1, q.b2, q.b3}));
  return out;
}

std::vector<OrientedMember> orient_degenerate(const PortFaceMesh& face, const std::array<double, 3>& axis,
                                              std::span<const std::vector<std::array<double, 2>>> candidates) {
  const SamplePoints sp = sample_points(face);
  const std::size_t g = candidates.size();
  std::vector<Field> rest;
  for (std::size_t j = 0; j < g; ++j) {
    Field f{candidates[j], std::vector<double>(g, 0.0)};
    f.coefficients[j] = 1.0;
    offer(rest, sp.w, std::move(f));
  }

  // The axis in the face, and across it: n x u with n the face's normal turned so that
  // its largest Cartesian component is positive, the same for both ends of a guide.
  const double ax = face.e1[0] * axis[0] + face.e1[1] * axis[1] + face.e1[2] * axis[2];
  const double ay = face.e2[0] * axis[0] + face.e2[1] * axis[1] + face.e2[2] * axis[2];
  const double len = std::hypot(ax, ay);
  std::vector<OrientedMember> out;
  const auto as_found = [&] {
    for (Field& f : rest) out.push_back({std::move(f.coefficients), false});
    return out;
  };
  if (rest.empty() || !(len > 0.0)) return as_found();
  const std::array<double, 2> u{ax / len, ay / len};
  const std::array<double, 3> n = normal_of(face);
  std::size_t big = 0;
  for (std::size_t k = 1; k < 3; ++k)
    if (std::abs(n[k]) > std::abs(n[big])) big = k;
  const double turn = n[big] < 0.0 ? -1.0 : 1.0;
  const std::array<double, 2> v{-turn * u[1], turn * u[0]};
  double area = 0.0;
  std::array<double, 2> centre{};
  for (std::size_t i = 0; i < sp.w.size(); ++i) {
    area += sp.w[i];
    centre[0] += sp.w[i] * sp.at[i][0];
    centre[1] += sp.w[i] * sp.at[i][1];
  }
  if (!(area > 0.0)) return as_found();
  centre = {centre[0] / area, centre[1] / area};
  const double size = std::sqrt(area);

  constexpr int kOrders = 8;
  std::vector<Reference> refs;
  std::vector<double> ref_norm;
  for (int m = 1; m <= kOrders; ++m) {
    refs.push_back(reference(sp, centre, u, v, size, m));
    ref_norm.push_back(inner(sp.w, refs.back().cos_field, refs.back().cos_field) +
                       inner(sp.w, refs.back().sin_field, refs.back().sin_field));
  }
  // Takes the member along r out of what remains.
  const auto take = [&](Field member) {
    scale(member, 1.0 / std::sqrt(inner(sp.w, member.samples, member.samples)));
    std::vector<Field> left;
    for (Field& f : rest) {  // each of norm 1
      axpy(f, -inner(sp.w, member.samples, f.samples), member);
      offer(left, sp.w, std::move(f), 1.0);
    }
    rest = std::move(left);
    out.push_back({std::move(member.coefficients), true});
  };
  for (std::size_t round = 0; round < g && !rest.empty(); ++round) {
    std::array<double, kOrders> share{};
    double most = 0.0;
    for (int m = 0; m < kOrders; ++m) {
      double c = 0.0, s = 0.0;
      part_along(rest, sp.w, refs[m].cos_field, c);
      part_along(rest, sp.w, refs[m].sin_field, s);
      share[m] = ref_norm[m] > 0.0 ? (c + s) / ref_norm[m] : 0.0;
      most = std::max(most, share[m]);
    }
    // What no reference reaches beyond the mesh's noise keeps the caller's order and sign.
    if (!(most > 1e-3)) break;
    int m = 0;
    while (share[m] < 0.5 * most) ++m;
    double c = 0.0, s = 0.0;
    Field along_cos = part_along(rest, sp.w, refs[m].cos_field, c);
    Field along_sin = part_along(rest, sp.w, refs[m].sin_field, s);
    // The cos member first unless the set hardly reaches the cos field; then the sin
    // member from what remains, when that reaches the sin field.
    if (!(c > 0.01 * s)) {
      take(std::move(along_sin));
      continue;
    }
    take(std::move(along_cos));
    if (rest.empty()) break;
    along_sin = part_along(rest, sp.w, refs[m].sin_field, s);
    if (s > 0.01 * c) take(std::move(along_sin));
  }
  return as_found();
}

}  // namespace quellon::port_eigen
