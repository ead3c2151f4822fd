#include "core/port_mode.hpp"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/internal_error.hpp"
#include "common/numeric_cast.hpp"

namespace quellon {
namespace {

using Grad = std::array<std::array<double, 2>, 3>;

double cross2(const std::array<double, 2>& a, const std::array<double, 2>& b) { return a[0] * b[1] - a[1] * b[0]; }

// lambda_i grad(lambda_j) - lambda_j grad(lambda_i)
std::array<double, 2> whitney(const std::array<double, 3>& l, const Grad& g, int i, int j) {
  return {l[i] * g[j][0] - l[j] * g[i][0], l[i] * g[j][1] - l[j] * g[i][1]};
}

std::size_t cell_index(double x, double lo, double h, std::size_t n) {
  const double f = std::floor((x - lo) / h);
  if (!(f > 0.0)) return 0;  // also NaN
  return std::min(saturating_cast<std::size_t>(f), n - 1);
}

const std::array<double, 2>& node(const PortFaceMesh& f, std::size_t n) {
  if (n >= f.nodes.size()) internal_error(fmt::format("index out of range: face node {} of {}", n, f.nodes.size()));
  return f.nodes[n];
}

const std::array<std::size_t, 3>& triangle(const PortFaceMesh& f, std::size_t t) {
  if (t >= f.triangles.size())
    internal_error(fmt::format("index out of range: face triangle {} of {}", t, f.triangles.size()));
  return f.triangles[t];
}

}  // namespace

PortFaceGrid PortFaceGrid::build(std::span<const std::array<double, 2>> nodes,
                                 std::span<const std::array<std::size_t, 3>> triangles) {
  PortFaceGrid g;
  constexpr double inf = std::numeric_limits<double>::infinity();
  double xmin = inf, ymin = inf, xmax = -inf, ymax = -inf;
  for (const auto& p : nodes) {
    xmin = std::min(xmin, p[0]);
    ymin = std::min(ymin, p[1]);
    xmax = std::max(xmax, p[0]);
    ymax = std::max(ymax, p[1]);
  }
  if (nodes.empty()) xmin = ymin = xmax = ymax = 0.0;
  g.x0 = xmin;
  g.y0 = ymin;
  const double dx = std::max(xmax - xmin, 0.0), dy = std::max(ymax - ymin, 0.0);
  const double n_tris = static_cast<double>(std::max<std::size_t>(triangles.size(), 1));
  g.h = std::max({std::sqrt(dx * dy / n_tris), std::max(dx, dy) * std::ldexp(1.0, -10),
                  std::numeric_limits<double>::min()});
  g.nx = saturating_cast<std::size_t>(std::floor(dx / g.h)) + 1;
  g.ny = saturating_cast<std::size_t>(std::floor(dy / g.h)) + 1;
  const double eps = std::max(dx, dy) * 1e-6;
  std::vector<std::vector<std::uint32_t>> cells(g.nx * g.ny);
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    double a0 = inf, b0 = inf, a1 = -inf, b1 = -inf;
    for (const std::size_t v : triangles[t]) {
      if (v >= nodes.size()) internal_error(fmt::format("index out of range: face node {} of {}", v, nodes.size()));
      a0 = std::min(a0, nodes[v][0]);
      b0 = std::min(b0, nodes[v][1]);
      a1 = std::max(a1, nodes[v][0]);
      b1 = std::max(b1, nodes[v][1]);
    }
    if (!std::isfinite(a0) || !std::isfinite(b0) || !std::isfinite(a1) || !std::isfinite(b1)) continue;
    const std::size_t i_lo = cell_index(a0 - eps, g.x0, g.h, g.nx), i_hi = cell_index(a1 + eps, g.x0, g.h, g.nx);
    const std::size_t j_lo = cell_index(b0 - eps, g.y0, g.h, g.ny), j_hi = cell_index(b1 + eps, g.y0, g.h, g.ny);
    for (std::size_t j = j_lo; j <= j_hi; ++j)
      for (std::size_t i = i_lo; i <= i_hi; ++i) cells[i + j * g.nx].push_back(static_cast<std::uint32_t>(t));
  }
  g.cell_offsets.reserve(cells.size() + 1);
  g.cell_offsets.push_back(0);
  for (const auto& c : cells) {
    g.cell_tris.insert(g.cell_tris.end(), c.begin(), c.end());
    g.cell_offsets.push_back(static_cast<std::uint32_t>(g.cell_tris.size()));
  }
  return g;
}

std::span<const std::uint32_t> PortFaceGrid::cell(std::size_t i, std::size_t j) const {
  const std::size_t c = i + j * nx;
  return std::span<const std::uint32_t>(cell_tris).subspan(cell_offsets.at(c), cell_offsets.at(c + 1) - cell_offsets[c]);
}

namespace port_eigen {

FaceEdges number_face_edges(const PortFaceMesh& face) {
  FaceEdges out;
  out.tris.resize(face.triangles.size());
  absl::flat_hash_map<std::pair<std::size_t, std::size_t>, std::size_t> index;
  static constexpr std::array<std::array<int, 2>, 3> kEdges{{{1, 2}, {2, 0}, {0, 1}}};
  for (std::size_t t = 0; t < face.triangles.size(); ++t) {
    const auto& tri = triangle(face, t);
    for (int k = 0; k < 3; ++k) {
      const std::size_t a = tri[kEdges[k][0]], b = tri[kEdges[k][1]];
      const auto [it, fresh] = index.try_emplace({std::min(a, b), std::max(a, b)}, out.count);
      if (fresh) {
        ++out.count;
        out.tri_count.push_back(0);
      }
      ++out.tri_count[it->second];
      const auto& pa = node(face, a);
      const auto& pb = node(face, b);
      out.tris[t].edges[k] = it->second;
      out.tris[t].signs[k] = a < b ? 1.0 : -1.0;
      out.tris[t].lengths[k] = std::hypot(pb[0] - pa[0], pb[1] - pa[1]);
    }
  }
  return out;
}

Grad tri_gradients(const PortFaceMesh& face, std::size_t t) {
  const auto& tri = triangle(face, t);
  const auto& p0 = node(face, tri[0]);
  const auto& p1 = node(face, tri[1]);
  const auto& p2 = node(face, tri[2]);
  const double det = (p1[0] - p0[0]) * (p2[1] - p0[1]) - (p1[1] - p0[1]) * (p2[0] - p0[0]);
  return {{{(p1[1] - p2[1]) / det, (p2[0] - p1[0]) / det},
           {(p2[1] - p0[1]) / det, (p0[0] - p2[0]) / det},
           {(p0[1] - p1[1]) / det, (p1[0] - p0[0]) / det}}};
}

Barycentric barycentric(const PortMode& mode, std::size_t t, double u, double v) {
  const auto& tri = triangle(mode.face, t);
  const auto& a = node(mode.face, tri[0]);
  const auto& b = node(mode.face, tri[1]);
  const auto& c = node(mode.face, tri[2]);
  const double d = (a[0] - c[0]) * (b[1] - c[1]) + (c[0] - b[0]) * (a[1] - c[1]);
  if (std::abs(d) < 1e-30) return {{1.0, 0.0, 0.0}, -std::numeric_limits<double>::infinity()};
  const double la = ((b[1] - c[1]) * (u - c[0]) + (c[0] - b[0]) * (v - c[1])) / d;
  const double lb = ((c[1] - a[1]) * (u - c[0]) + (a[0] - c[0]) * (v - c[1])) / d;
  const double lc = 1.0 - la - lb;
  return {{la, lb, lc}, std::min({la, lb, lc})};
}

EdgeBasisValues edge_basis(const TriEdges& te, const Grad& g, const std::array<double, 3>& l) {
  EdgeBasisValues out;
  const auto w12 = whitney(l, g, 1, 2), w20 = whitney(l, g, 2, 0), w01 = whitney(l, g, 0, 1);
  const double c12 = cross2(g[1], g[2]), c20 = cross2(g[2], g[0]), c01 = cross2(g[0], g[1]);
  const double c02 = -c20;
  auto set = [&](int i, double s, const std::array<double, 2>& w, double curl) {
    out.n[i] = {s * w[0], s * w[1]};
    out.curl[i] = curl;
  };
  set(0, te.signs[0], w12, 2.0 * te.signs[0] * c12);
  set(1, l[1] - l[2], w12, 3.0 * (l[1] - l[2]) * c12);
  set(2, te.signs[1], w20, 2.0 * te.signs[1] * c20);
  set(3, l[2] - l[0], w20, 3.0 * (l[2] - l[0]) * c20);
  set(4, te.signs[2], w01, 2.0 * te.signs[2] * c01);
  set(5, l[0] - l[1], w01, 3.0 * (l[0] - l[1]) * c01);
  out.n[6] = {l[0] * w12[0] - l[1] * w20[0], l[0] * w12[1] - l[1] * w20[1]};
  out.curl[6] = 3.0 * (l[0] * c12 + l[1] * c02);
  out.n[7] = {l[2] * w01[0] - l[1] * w20[0], l[2] * w01[1] - l[1] * w20[1]};
  out.curl[7] = 3.0 * (l[1] * c02 + l[2] * c01);
  return out;
}

std::array<double, 2> eval_edge_field(const TriEdges& te, const Grad& g, std::span<const std::array<double, 2>> edge_dofs,
                                      const std::array<double, 2>& face_dofs, const std::array<double, 3>& l) {
  const EdgeBasisValues b = edge_basis(te, g, l);
  std::array<double, 8> coef{};
  for (int k = 0; k < 3; ++k) {
    const std::size_t e = te.edges[k];
    if (e >= edge_dofs.size()) internal_error(fmt::format("index out of range: face edge {} of {}", e, edge_dofs.size()));
    coef[2 * k] = edge_dofs[e][0];
    coef[2 * k + 1] = edge_dofs[e][1];
  }
  coef[6] = face_dofs[0];
  coef[7] = face_dofs[1];
  std::array<double, 2> t{};
  for (int i = 0; i < 8; ++i) {
    t[0] += coef[i] * b.n[i][0];
    t[1] += coef[i] * b.n[i][1];
  }
  return t;
}

std::array<double, 3> eval_mode_field(const PortMode& mode, const std::array<double, 3>& p) {
  const std::array<double, 3> d{p[0] - mode.face.origin[0], p[1] - mode.face.origin[1], p[2] - mode.face.origin[2]};
  const double u = d[0] * mode.face.e1[0] + d[1] * mode.face.e1[1] + d[2] * mode.face.e1[2];
  const double v = d[0] * mode.face.e2[0] + d[1] * mode.face.e2[1] + d[2] * mode.face.e2[2];
  const PortFaceGrid& g = mode.grid;
  std::size_t found = mode.face.triangles.size();
  Barycentric bc;
  for (const std::uint32_t t : g.cell(cell_index(u, g.x0, g.h, g.nx), cell_index(v, g.y0, g.h, g.ny))) {
    bc = barycentric(mode, t, u, v);
    if (bc.min >= -1e-9) {
      found = t;
      break;
    }
  }
  if (found == mode.face.triangles.size()) {
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t t = 0; t < mode.face.triangles.size(); ++t) {
      const Barycentric b = barycentric(mode, t, u, v);
      if (found == mode.face.triangles.size() || b.min > best) {
        best = b.min;
        bc = b;
        found = t;
      }
    }
    if (found == mode.face.triangles.size()) return {0.0, 0.0, 0.0};
  }
  const auto& tri = mode.face.triangles[found];
  const auto& l = bc.l;
  std::array<double, 2> t{};
  double ez = 0.0;
  if (const auto* nf = std::get_if<NodalField>(&mode.field)) {
    for (int k = 0; k < 3; ++k) {
      if (tri[k] >= nf->vectors.size())
        internal_error(fmt::format("index out of range: face node {} of {}", tri[k], nf->vectors.size()));
      t[0] += l[k] * nf->vectors[tri[k]][0];
      t[1] += l[k] * nf->vectors[tri[k]][1];
    }
  } else {
    const auto& ef = std::get<EdgeField>(mode.field);
    if (found >= ef.tri_edges.size() || found >= ef.face_dofs.size())
      internal_error(fmt::format("index out of range: face triangle {} of the mode's field", found));
    const TriEdges& te = ef.tri_edges[found];
    t = eval_edge_field(te, tri_gradients(mode.face, found), ef.edge_dofs, ef.face_dofs[found], l);
    for (int k = 0; k < 3; ++k) {
      if (tri[k] >= ef.ez_nodes.size() || te.edges[k] >= ef.ez_edges.size())
        internal_error("index out of range: the mode's longitudinal field");
      ez += ef.ez_nodes[tri[k]] * l[k] * (2.0 * l[k] - 1.0);
    }
    ez += ef.ez_edges[te.edges[0]] * 4.0 * l[1] * l[2] + ef.ez_edges[te.edges[1]] * 4.0 * l[2] * l[0] +
          ef.ez_edges[te.edges[2]] * 4.0 * l[0] * l[1];
  }
  std::array<double, 3> out{};
  for (int c = 0; c < 3; ++c)
    out[c] = mode.scale * (t[0] * mode.face.e1[c] + t[1] * mode.face.e2[c] + ez * mode.normal[c]);
  return out;
}

}  // namespace port_eigen
}  // namespace quellon
