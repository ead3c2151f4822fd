#pragma once
// An independent evaluation of the hierarchical Nedelec functions, straight from
// their definitions (barycentrics solved per point, gradients and curls by
// differences), and a collapsed Gauss rule over a tetrahedron: the reference that
// the element matrices and the field evaluation are checked against.
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "core/core.hpp"
#include "fd/dof_layout.hpp"

namespace quellon::fd::nedelec_reference {

using V3 = std::array<double, 3>;

struct Element {
  std::array<V3, 4> x;                  // local vertices
  std::array<Index, 4> global;  // their global numbers
};

// Barycentric coordinates of point p, by solving the 3x3 system directly.
inline std::array<double, 4> barycentric(const Element& el, const V3& p) {
  double a[3][4];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) a[r][c] = el.x[static_cast<std::size_t>(c) + 1][r] - el.x[0][r];
    a[r][3] = p[r] - el.x[0][r];
  }
  for (int c = 0; c < 3; ++c) {
    int piv = c;
    for (int r = c + 1; r < 3; ++r)
      if (std::abs(a[r][c]) > std::abs(a[piv][c])) piv = r;
    for (int k = 0; k < 4; ++k) std::swap(a[c][k], a[piv][k]);
    for (int r = 0; r < 3; ++r) {
      if (r == c) continue;
      const double f = a[r][c] / a[c][c];
      for (int k = 0; k < 4; ++k) a[r][k] -= f * a[c][k];
    }
  }
  std::array<double, 4> l;
  for (int i = 0; i < 3; ++i) l[static_cast<std::size_t>(i) + 1] = a[i][3] / a[i][i];
  l[0] = 1.0 - l[1] - l[2] - l[3];
  return l;
}

// Gradient of the barycentric coordinates by central differences of barycentric().
inline std::array<V3, 4> gradients(const Element& el) {
  std::array<V3, 4> g{};
  const V3 c{0.2, 0.2, 0.2};
  for (int k = 0; k < 3; ++k) {
    V3 p = c, q = c;
    p[k] += 1e-3;
    q[k] -= 1e-3;
    const auto lp = barycentric(el, p), lq = barycentric(el, q);  // linear: exact differences
    for (std::size_t i = 0; i < 4; ++i) g[i][k] = (lp[i] - lq[i]) / 2e-3;
  }
  return g;
}

inline double distance(const V3& a, const V3& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// The value of local function `d` at p, from the table of the functions' meanings:
// edge (a, b) and face (a, b, c) run by ascending global numbers.
inline V3 evaluate(const Element& el, const DofDescriptor& d, const V3& p) {
  const auto l = barycentric(el, p);
  const auto g = gradients(el);
  static constexpr int kEdges[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  V3 out{};
  auto sorted_by_global = [&](std::vector<std::size_t> v) {
    std::sort(v.begin(), v.end(), [&](auto i, auto j) { return el.global[i] < el.global[j]; });
    return v;
  };
  if (d.kind == DofKind::Edge) {
    const auto v = sorted_by_global({static_cast<std::size_t>(kEdges[d.entity][0]),
                                     static_cast<std::size_t>(kEdges[d.entity][1])});
    const std::size_t a = v[0], b = v[1];
    const double s = distance(el.x[a], el.x[b]), sign = d.index == 0 ? -1.0 : 1.0;
    for (int k = 0; k < 3; ++k) out[k] = s * (l[a] * g[b][k] + sign * l[b] * g[a][k]);
  } else {
    const auto& face = tessark::TET_TRIS[d.entity];  // the mesh's local face order
    const auto v = sorted_by_global({face[0], face[1], face[2]});
    const std::size_t a = v[0], b = v[1], c = v[2];
    for (int k = 0; k < 3; ++k) {
      out[k] = d.index == 0 ? distance(el.x[a], el.x[c]) * l[b] * (l[c] * g[a][k] - l[a] * g[c][k])
                            : distance(el.x[a], el.x[b]) * l[c] * (l[a] * g[b][k] - l[b] * g[a][k]);
    }
  }
  return out;
}

inline V3 curl_by_differences(const Element& el, const DofDescriptor& d, const V3& p) {
  const double h = 1e-5;
  auto dF = [&](int comp, int dir) {
    V3 a = p, b = p;
    a[dir] += h;
    b[dir] -= h;
    return (evaluate(el, d, a)[comp] - evaluate(el, d, b)[comp]) / (2 * h);
  };
  return {dF(2, 1) - dF(1, 2), dF(0, 2) - dF(2, 0), dF(1, 0) - dF(0, 1)};
}

// Points and weights of a collapsed Gauss rule over the element (exact to degree 7).
inline std::vector<std::pair<V3, double>> tet_rule(const Element& el) {
  static constexpr double kX[5] = {-0.906179845938664, -0.538469310105683, 0.0, 0.538469310105683,
                                   0.906179845938664};
  static constexpr double kW[5] = {0.236926885056189, 0.478628670499366, 0.568888888888889, 0.478628670499366,
                                   0.236926885056189};
  V3 e[3];
  for (int k = 0; k < 3; ++k)
    for (int c = 0; c < 3; ++c) e[k][c] = el.x[static_cast<std::size_t>(k) + 1][c] - el.x[0][c];
  const double jac = std::abs(e[0][0] * (e[1][1] * e[2][2] - e[1][2] * e[2][1]) -
                              e[0][1] * (e[1][0] * e[2][2] - e[1][2] * e[2][0]) +
                              e[0][2] * (e[1][0] * e[2][1] - e[1][1] * e[2][0]));
  std::vector<std::pair<V3, double>> pts;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j)
      for (int k = 0; k < 5; ++k) {
        const double u = (kX[i] + 1) / 2, v = (kX[j] + 1) / 2, w = (kX[k] + 1) / 2;
        const double x1 = u, x2 = v * (1 - u), x3 = w * (1 - u) * (1 - v);
        const double wt = kW[i] * kW[j] * kW[k] / 8 * (1 - u) * (1 - u) * (1 - v) * jac;
        V3 p;
        for (int c = 0; c < 3; ++c) p[c] = el.x[0][c] + x1 * e[0][c] + x2 * e[1][c] + x3 * e[2][c];
        pts.push_back({p, wt});
      }
  return pts;
}

}  // namespace quellon::fd::nedelec_reference
