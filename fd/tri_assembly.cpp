/*
 * Integrates products of a triangle's edge and face basis functions in closed form and returns
 * them as dense row-major matrices. Both matrix builders start from setup, which flattens the
 * triangle into a local 2D frame, derives the barycentric gradients and area there, and builds one
 * function per layout entry. pair_integral then sums over the terms of two functions, while a
 * kernel passed by the builder supplies the gradient product, either a plain dot product or one
 * taken through the projected material tensor.
 */
#include "fd/tri_assembly.hpp"

#include <fmt/format.h>

#include <cmath>

#include "common/internal_error.hpp"

namespace quellon::fd::tri_assembly {

namespace {

using C = std::complex<double>;
using Grad2 = std::array<double, 2>;

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot3(const Vec3& a, const Vec3& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }
Vec3 cross3(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vec3 normalized(const Vec3& v) {
  const double len = std::sqrt(dot3(v, v));
  return {v[0] / len, v[1] / len, v[2] / len};
}

double plane_dist(const std::array<double, 3>& xs, const std::array<double, 3>& ys, std::size_t a,
                  std::size_t b) {
  const double dx = xs[a] - xs[b], dy = ys[a] - ys[b];
  return std::sqrt(dx * dx + dy * dy);
}

// Everything both surface matrices need: in-plane gradients, area, functions.
struct TriSetup : TriGeometry {
  std::vector<BasisFn> fns;
};

TriSetup setup(const DofLayout& layout, const std::array<Vec3, 3>& v) {
  TriSetup s;
  static_cast<TriGeometry&>(s) = tri_geometry(v);
  s.fns = tri_basis(layout, s.frame.xs, s.frame.ys);
  return s;
}

// The fourth exponent is dropped because a triangle has three barycentric coordinates: {1,0,0,0}
// and {0,1,0,0} give {1,1,0}. The casts are needed because uint8_t operands are added as int,
// which brace initialisation would refuse to narrow.
std::array<std::uint8_t, 3> add(const std::array<std::uint8_t, 4>& a, const std::array<std::uint8_t, 4>& b) {
  return {static_cast<std::uint8_t>(a[0] + b[0]), static_cast<std::uint8_t>(a[1] + b[1]),
          static_cast<std::uint8_t>(a[2] + b[2])};
}

// s_i s_j sum_p sum_q c_p c_q int l^(a_p + a_q) dA * kernel(g_p, g_q).
template <class Kernel>
C pair_integral(const TriSetup& s, const BasisFn& fi, const BasisFn& fj, Kernel kernel) {
  C sum{};
  for (std::size_t p = 0; p < fi.n_terms; ++p) {
    const BasisTerm& tp = fi.terms[p];
    for (std::size_t q = 0; q < fj.n_terms; ++q) {
      const BasisTerm& tq = fj.terms[q];
      const double w = tp.coef * tq.coef * tri_monomial_integral(add(tp.exps, tq.exps), s.area);
      sum += w * kernel(tp.grad, tq.grad);
    }
  }
  return (fi.scale * fj.scale) * sum;
}

}  // namespace

TriFrame tri_frame(const Vec3& p0, const Vec3& p1, const Vec3& p2) {
  TriFrame f;
  const Vec3 d1 = sub(p1, p0), d2 = sub(p2, p0);
  f.ex = normalized(d1);
  f.nz = normalized(cross3(d1, d2));
  // This direction is the part of p2 - p0 perpendicular to ex, so the third vertex has a positive
  // local y whatever the winding in space.
  f.ey = normalized(cross3(f.nz, f.ex));
  const std::array<Vec3, 3> p{p0, p1, p2};
  for (std::size_t k = 0; k < 3; ++k) {
    const Vec3 d = sub(p[k], p0);
    f.xs[k] = dot3(f.ex, d);
    f.ys[k] = dot3(f.ey, d);
  }
  return f;
}

TriGeometry tri_geometry(const std::array<Vec3, 3>& v) {
  TriGeometry g;
  g.frame = tri_frame(v[0], v[1], v[2]);
  const auto& x = g.frame.xs;
  const auto& y = g.frame.ys;
  // Twice the signed area. For local vertices (0,0), (1,0), (0,1) it is 1, which gives the
  // gradients (-1,-1), (1,0) and (0,1), summing to zero as barycentric gradients must, and an area
  // of 0.5.
  double det = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
  const double mean = (plane_dist(x, y, 0, 1) + plane_dist(x, y, 1, 2) + plane_dist(x, y, 0, 2)) / 3.0;
  const double floor = 1e-9 * mean * mean;
  // The floor grows with the square of the edge length just as det does, so the test does not
  // depend on the mesh's unit. The sign is kept, and the area below is taken from the floored
  // value too, consistent with the gradients.
  if (std::abs(det) < floor) det = det < 0.0 ? -floor : floor;
  g.grad[0] = {(y[1] - y[2]) / det, (x[2] - x[1]) / det};
  g.grad[1] = {(y[2] - y[0]) / det, (x[0] - x[2]) / det};
  g.grad[2] = {(y[0] - y[1]) / det, (x[1] - x[0]) / det};
  g.area = std::abs(det) / 2.0;
  return g;
}

std::vector<BasisFn> tri_basis(const DofLayout& layout, const std::array<double, 3>& xs,
                               const std::array<double, 3>& ys) {
  std::vector<BasisFn> out;
  out.reserve(layout.size());
  for (const DofDescriptor& d : layout) {
    // The index picks one of the functions that edge_functions or face_functions returns below,
    // hence the bound.
    QUELLON_ASSERT(d.index <= 1, fmt::format("DOF index {} above 1", d.index));
    switch (d.kind) {
      case DofKind::Edge: {
        QUELLON_ASSERT(d.entity < 3, fmt::format("triangle edge {} beyond 2", d.entity));
        const auto [a, b] = tessark::TRI_EDGES[d.entity];
        // Functions are appended in layout order, so row and column i of a matrix belong to layout
        // entry i.
        out.push_back(edge_functions(a, b, plane_dist(xs, ys, a, b))[d.index]);
        break;
      }
      case DofKind::Face:
        out.push_back(face_functions(0, 1, 2, plane_dist(xs, ys, 0, 2), plane_dist(xs, ys, 0, 1))[d.index]);
        break;
      case DofKind::Cell:
        internal_error("internal error: entered unreachable code: a triangle has no cell DOFs");
    }
  }
  return out;
}

std::vector<C> tri_scaled_mass(const DofLayout& layout, const std::array<Vec3, 3>& vertices, C c) {
  const TriSetup s = setup(layout, vertices);
  const std::size_t n = s.fns.size();
  std::vector<C> out(n * n);
  auto in_plane = [&](std::uint8_t g, std::uint8_t h) {
    return C(s.grad[g][0] * s.grad[h][0] + s.grad[g][1] * s.grad[h][1]);
  };
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j < n; ++j) {
      // The kernel is real and symmetric, so taking the real part loses nothing and the upper
      // triangle is enough; the lower one is copied from it.
      const double b = pair_integral(s, s.fns[i], s.fns[j], in_plane).real();
      out[i * n + j] = C(c.real() * b, c.imag() * b);
      out[j * n + i] = out[i * n + j];
    }
  }
  return out;
}

std::vector<C> tri_tensor_mass(const DofLayout& layout, const std::array<Vec3, 3>& vertices,
                               const MaterialTensor& t) {
  const TriSetup s = setup(layout, vertices);
  // T2 = P^T T P with P = [ex ey].
  const std::array<Vec3, 2> axes{s.frame.ex, s.frame.ey};
  // T is read row-major as t[3 * r + k]. For a triangle lying in the xy plane, parts of T that
  // involve z drop out.
  std::array<std::array<C, 2>, 2> t2{};
  for (std::size_t a = 0; a < 2; ++a) {
    for (std::size_t b = 0; b < 2; ++b) {
      C sum{};
      for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t k = 0; k < 3; ++k) sum += axes[a][r] * t[3 * r + k] * axes[b][k];
      }
      t2[a][b] = sum;
    }
  }
  auto tensor = [&](std::uint8_t g, std::uint8_t h) {
    const Grad2& u = s.grad[g];
    const Grad2& v = s.grad[h];
    return (u[0] * (t2[0][0] * v[0] + t2[0][1] * v[1])) + (u[1] * (t2[1][0] * v[0] + t2[1][1] * v[1]));
  };
  const std::size_t n = s.fns.size();
  std::vector<C> out(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    // Each ordered pair is integrated, since T is not assumed symmetric and entry (j, i) may
    // differ from (i, j).
    for (std::size_t j = 0; j < n; ++j) out[i * n + j] = pair_integral(s, s.fns[i], s.fns[j], tensor);
  }
  return out;
}

}  // namespace quellon::fd::tri_assembly
