/*
 * Numbers the edges of a port's face mesh, groups its conductors and evaluates a solved mode at
 * any point of the face. A global point is projected to in-plane coordinates, the grid narrows the
 * search to one cell's triangles, and the mode's field variant decides which basis functions are
 * summed at the barycentric coordinates found; scale and the turn back to global axes come last.
 * Local edge k lies opposite vertex k throughout, so edge coefficients, signs and basis functions
 * line up by position. The grid has to be built from the same triangles as the mode's face,
 * because the indices it returns are used directly on that mesh.
 */
#include "core/port_mode.hpp"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "common/index.hpp"
#include "common/internal_error.hpp"
#include "common/numeric_cast.hpp"

namespace quellon {
namespace {

using Grad = std::array<std::array<double, 2>, 3>;

// For two barycentric gradients this is half the scalar curl of their Whitney function, hence the
// factor 2 in edge_basis.
double cross2(const std::array<double, 2>& a, const std::array<double, 2>& b) { return a[0] * b[1] - a[1] * b[0]; }

// lambda_i grad(lambda_j) - lambda_j grad(lambda_i)
std::array<double, 2> whitney(const std::array<double, 3>& l, const Grad& g, int i, int j) {
  // Along edge (i, j) the tangential part is constant, 1 over the edge length, and it vanishes on
  // the other two edges. Triangles that share an edge can therefore agree on the tangential field
  // through one coefficient.
  return {l[i] * g[j][0] - l[j] * g[i][0], l[i] * g[j][1] - l[j] * g[i][1]};
}

// Positions outside the grid clamp to the border cells, so every x gets a usable index. With lo =
// 0, h = 0.5 and n = 4, x = 1.2 gives cell 2, x = 9 gives 3 and x = -1 gives 0. n must be at least
// 1, or n - 1 wraps around.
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

// Collects a triangle list per cell first and then flattens the lists into one array with offsets,
// so that a lookup is a plain subspan.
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
  // Without nodes the bounds would still be infinite, and x0 and y0 with them.
  if (nodes.empty()) xmin = ymin = xmax = ymax = 0.0;
  g.x0 = xmin;
  g.y0 = ymin;
  const double dx = std::max(xmax - xmin, 0.0), dy = std::max(ymax - ymin, 0.0);
  const double n_tris = static_cast<double>(std::max<std::size_t>(triangles.size(), 1));
  // The first term aims at about one cell per triangle, the second limits either axis to about
  // 1024 steps on a long thin face, and the last keeps h above zero when all nodes coincide. A 2
  // by 8 face with 64 triangles gets h = sqrt(16 / 64) = 0.5, hence 5 by 17 cells.
  g.h = std::max({std::sqrt(dx * dy / n_tris), std::max(dx, dy) * std::ldexp(1.0, -10),
                  std::numeric_limits<double>::min()});
  // The extra cell holds points exactly on the far side, where dx / h can be a whole number.
  g.nx = saturating_cast<std::size_t>(std::floor(dx / g.h)) + 1;
  g.ny = saturating_cast<std::size_t>(std::floor(dy / g.h)) + 1;
  // Widening the boxes by a millionth of the face's larger extent keeps a triangle listed in the
  // neighbouring cell when rounding moves a point on its edge across a cell border.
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
    // A box with an infinite side could spread over whole rows of cells, so such a triangle is
    // listed in none.
    if (!std::isfinite(a0) || !std::isfinite(b0) || !std::isfinite(a1) || !std::isfinite(b1)) continue;
    const std::size_t i_lo = cell_index(a0 - eps, g.x0, g.h, g.nx), i_hi = cell_index(a1 + eps, g.x0, g.h, g.nx);
    const std::size_t j_lo = cell_index(b0 - eps, g.y0, g.h, g.ny), j_hi = cell_index(b1 + eps, g.y0, g.h, g.ny);
    // Triangles are visited in ascending order, so each cell's list is ascending too; locate takes
    // the first match and thus resolves a point on a shared edge the same way each time.
    for (std::size_t j = j_lo; j <= j_hi; ++j)
      for (std::size_t i = i_lo; i <= i_hi; ++i) cells[i + j * g.nx].push_back(static_cast<std::uint32_t>(t));
  }
  // Cell c owns the entries from cell_offsets[c] up to cell_offsets[c + 1]. Cells with 2, 0 and 3
  // triangles give the offsets 0, 2, 2, 5.
  g.cell_offsets.reserve(cells.size() + 1);
  g.cell_offsets.push_back(0);
  for (const auto& c : cells) {
    g.cell_tris.insert(g.cell_tris.end(), c.begin(), c.end());
    g.cell_offsets.push_back(static_cast<std::uint32_t>(g.cell_tris.size()));
  }
  return g;
}

// Keep i below nx: only the combined index is checked, by at(), and a larger i would name a cell
// in a later row.
std::span<const std::uint32_t> PortFaceGrid::cell(std::size_t i, std::size_t j) const {
  const std::size_t c = i + j * nx;
  return std::span<const std::uint32_t>(cell_tris).subspan(cell_offsets.at(c), cell_offsets.at(c + 1) - cell_offsets[c]);
}

namespace port_eigen {

// Edges are numbered in the order they are first met, keyed by their sorted node pair. Triangles
// (0, 1, 2) and (2, 1, 3) give five edges: the first triangle creates 0, 1 and 2, the second
// creates 3 and 4 and finds edge 0 again as its local edge 2, with sign -1.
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
        out.nodes.push_back({std::min(a, b), std::max(a, b)});
        out.a_triangle.push_back(t);
      }
      ++out.tri_count[it->second];
      const auto& pa = node(face, a);
      const auto& pb = node(face, b);
      out.tris[t].edges[k] = it->second;
      // Two triangles may run along a shared edge in opposite directions. The sign refers both to
      // the direction from the lower to the higher node, so one coefficient means the same
      // tangential field on either side.
      out.tris[t].signs[k] = a < b ? 1.0 : -1.0;
      out.tris[t].lengths[k] = std::hypot(pb[0] - pa[0], pb[1] - pa[1]);
    }
  }
  return out;
}

// Needs the edges numbered from this same face, since the triangle, edge and mark lookups below
// are not range-checked.
FaceConductors face_conductors(const PortFaceMesh& face, const FaceEdges& edges) {
  static constexpr std::array<std::array<int, 2>, 3> kEdges{{{1, 2}, {2, 0}, {0, 1}}};
  FaceConductors out;
  out.edge_held.assign(edges.count, 0);
  // Per triangle in walk order: the magnetic-wall rule clears, the conductor rule sets.
  for (std::size_t t = 0; t < face.triangles.size(); ++t)
    for (int k = 0; k < 3; ++k) {
      const std::size_t a = face.triangles[t][kEdges[k][0]], b = face.triangles[t][kEdges[k][1]];
      const std::size_t e = edges.tris[t].edges[k];
      // An edge used by a single triangle lies on the outline. The order of the tests is the
      // precedence: an edge whose two nodes carry both marks ends up held. The result depends on
      // the edge alone, so the second triangle that visits it writes the same value.
      bool held = edges.tri_count[e] == 1;
      if (face.pmc[a] && face.pmc[b]) held = false;
      if (face.pec[a] && face.pec[b]) held = true;
      out.edge_held[e] = held;
    }
  // Union-find over the nodes through held edges.
  const std::size_t n = face.nodes.size();
  std::vector<std::size_t> parent(n);
  for (std::size_t k = 0; k < n; ++k) parent[k] = k;
  auto find = [&](std::size_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  // Joining only through held edges keeps conductors apart when a free edge merely bridges them,
  // as between the inner and outer ring of a coaxial face.
  for (std::size_t e = 0; e < edges.count; ++e)
    if (out.edge_held[e]) parent[find(edges.nodes[e][0])] = find(edges.nodes[e][1]);
  out.of_node.assign(n, NONE);
  std::vector<std::size_t> number(n, NONE);
  for (std::size_t k = 0; k < n; ++k) {
    // A marked node that no held edge touches is its own root and so becomes a conductor of its
    // own.
    if (!face.boundary[k] && !face.pec[k]) continue;
    const std::size_t r = find(k);
    if (number[r] == NONE) number[r] = out.count++;
    out.of_node[k] = number[r];
  }
  return out;
}

// det is twice the signed area, so either vertex order gives correct gradients, while a triangle
// of zero area divides by zero. For (0, 0), (1, 0), (0, 1) the result is (-1, -1), (1, 0), (0, 1);
// the three always sum to zero up to rounding.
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
  // With a minimum of minus infinity, locate cannot accept a flat triangle from a cell, and its
  // full scan prefers any triangle with a finite minimum.
  if (std::abs(d) < 1e-30) return {{1.0, 0.0, 0.0}, -std::numeric_limits<double>::infinity()};
  const double la = ((b[1] - c[1]) * (u - c[0]) + (c[0] - b[0]) * (v - c[1])) / d;
  const double lb = ((c[1] - a[1]) * (u - c[0]) + (a[0] - c[0]) * (v - c[1])) / d;
  // Taking the third coordinate from the sum keeps the total at one. In the triangle (0, 0), (1,
  // 0), (0, 1) the point (0.25, 0.25) gives 0.5, 0.25, 0.25.
  const double lc = 1.0 - la - lb;
  return {{la, lb, lc}, std::min({la, lb, lc})};
}

// Functions 0, 2 and 4 are the signed Whitney functions of the three edges, 1, 3 and 5 their
// linear companions, and 6 and 7 belong to the triangle alone. Coefficients stored for a mode
// depend on this order and these signs.
EdgeBasisValues edge_basis(const TriEdges& te, const Grad& g, const std::array<double, 3>& l) {
  EdgeBasisValues out;
  const auto w12 = whitney(l, g, 1, 2), w20 = whitney(l, g, 2, 0), w01 = whitney(l, g, 0, 1);
  const double c12 = cross2(g[1], g[2]), c20 = cross2(g[2], g[0]), c01 = cross2(g[0], g[1]);
  const double c02 = -c20;
  // The companions take no edge sign: swapping an edge's ends flips both l_i - l_j and the Whitney
  // function, so their product stays the same. Their curl has factor 3, two parts from the Whitney
  // curl and one from the gradient of l_i - l_j.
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
  // Each Whitney function is multiplied by the coordinate that vanishes on its own edge, so
  // functions 6 and 7 have no tangential part on the outline of the triangle and need no match
  // with a neighbour.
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
    // Slots 2k and 2k + 1 follow the order in which edge_basis lays out the two functions of edge
    // k.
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

// Each function is 1 at its own vertex or edge midpoint and 0 at the other five, so coefficients
// are plain field values there. At the midpoint of e0, l = (0, 0.5, 0.5), the vertex functions
// give 0 and the e0 function gives 4 * 0.25 = 1.
NodalBasisValues nodal_basis(const Grad& g, const std::array<double, 3>& l) {
  static constexpr std::array<std::array<int, 2>, 3> kEdges{{{1, 2}, {2, 0}, {0, 1}}};
  NodalBasisValues out;
  for (int i = 0; i < 3; ++i) {
    out.value[i] = l[i] * (2.0 * l[i] - 1.0);
    out.grad[i] = {(4.0 * l[i] - 1.0) * g[i][0], (4.0 * l[i] - 1.0) * g[i][1]};
  }
  for (int k = 0; k < 3; ++k) {
    const int i = kEdges[k][0], j = kEdges[k][1];
    out.value[3 + k] = 4.0 * l[i] * l[j];
    out.grad[3 + k] = {4.0 * (l[i] * g[j][0] + l[j] * g[i][0]), 4.0 * (l[i] * g[j][1] + l[j] * g[i][1])};
  }
  return out;
}

// Dispatches on the stored field: nodal vectors are interpolated linearly, a potential is
// differentiated, and edge coefficients go through the edge basis.
std::array<double, 2> transverse_at(const PortMode& mode, std::size_t t, const std::array<double, 3>& l) {
  const auto& tri = triangle(mode.face, t);
  std::array<double, 2> out{};
  if (const auto* nf = std::get_if<NodalField>(&mode.field)) {
    for (int k = 0; k < 3; ++k) {
      if (tri[k] >= nf->vectors.size())
        internal_error(fmt::format("index out of range: face node {} of {}", tri[k], nf->vectors.size()));
      out[0] += l[k] * nf->vectors[tri[k]][0];
      out[1] += l[k] * nf->vectors[tri[k]][1];
    }
    return out;
  }
  if (const auto* pf = std::get_if<PotentialField>(&mode.field)) {
    const Grad g = tri_gradients(mode.face, t);
    auto value = [&](std::span<const double> values, std::size_t i) {
      if (i >= values.size()) internal_error(fmt::format("index out of range: potential {} of {}", i, values.size()));
      return values[i];
    };
    if (pf->order >= 2) {
      if (t >= pf->tri_edges.size()) internal_error(fmt::format("index out of range: face triangle {} of the mode", t));
      const NodalBasisValues nb = nodal_basis(g, l);
      for (int k = 0; k < 6; ++k) {
        const double c = k < 3 ? value(pf->nodes, tri[k]) : value(pf->edges, pf->tri_edges[t].edges[k - 3]);
        out[0] += c * nb.grad[k][0];
        out[1] += c * nb.grad[k][1];
      }
    } else {
      // The gradient of a linear potential is constant on the triangle, so l plays no part here.
      for (int k = 0; k < 3; ++k) {
        out[0] += value(pf->nodes, tri[k]) * g[k][0];
        out[1] += value(pf->nodes, tri[k]) * g[k][1];
      }
    }
    // A quarter turn within the face: a gradient of (1, 0) becomes (0, 1).
    if (pf->rotated) out = {-out[1], out[0]};
    return out;
  }
  const auto& ef = std::get<EdgeField>(mode.field);
  if (t >= ef.tri_edges.size() || t >= ef.face_dofs.size())
    internal_error(fmt::format("index out of range: face triangle {} of the mode's field", t));
  return eval_edge_field(ef.tri_edges[t], tri_gradients(mode.face, t), ef.edge_dofs, ef.face_dofs[t], l);
}

double longitudinal_at(const PortMode& mode, std::size_t t, const std::array<double, 3>& l) {
  const auto* ef = std::get_if<EdgeField>(&mode.field);
  if (ef == nullptr) return 0.0;
  const auto& tri = triangle(mode.face, t);
  if (t >= ef->tri_edges.size()) internal_error(fmt::format("index out of range: face triangle {} of the mode", t));
  const TriEdges& te = ef->tri_edges[t];
  double ez = 0.0;
  // Each pass also checks the edge index, because the sum after the loop reads ez_edges without a
  // check.
  for (int k = 0; k < 3; ++k) {
    if (tri[k] >= ef->ez_nodes.size() || te.edges[k] >= ef->ez_edges.size())
      internal_error("index out of range: the mode's longitudinal field");
    ez += ef->ez_nodes[tri[k]] * l[k] * (2.0 * l[k] - 1.0);
  }
  return ez + ef->ez_edges[te.edges[0]] * 4.0 * l[1] * l[2] + ef->ez_edges[te.edges[1]] * 4.0 * l[2] * l[0] +
         ef->ez_edges[te.edges[2]] * 4.0 * l[0] * l[1];
}

namespace {

// The triangle under a point of the face (or, off the face, the nearest in the
// barycentric sense) with the point's barycentric coordinates; none for a face
// without triangles.
std::optional<std::pair<std::size_t, Barycentric>> locate(const PortMode& mode, const std::array<double, 3>& p) {
  // The dot products drop the offset along the normal, so a point slightly off the plane is
  // evaluated at its projection. This relies on e1 and e2 being perpendicular unit vectors.
  const std::array<double, 3> d{p[0] - mode.face.origin[0], p[1] - mode.face.origin[1], p[2] - mode.face.origin[2]};
  const double u = d[0] * mode.face.e1[0] + d[1] * mode.face.e1[1] + d[2] * mode.face.e1[2];
  const double v = d[0] * mode.face.e2[0] + d[1] * mode.face.e2[1] + d[2] * mode.face.e2[2];
  const PortFaceGrid& g = mode.grid;
  for (const std::uint32_t t : g.cell(cell_index(u, g.x0, g.h, g.nx), cell_index(v, g.y0, g.h, g.ny))) {
    const Barycentric bc = barycentric(mode, t, u, v);
    // The small negative allowance accepts points on an edge that rounding places just outside.
    if (bc.min >= -1e-9) return std::pair{std::size_t{t}, bc};
  }
  // Reached when no triangle of the cell holds the point, for example off the outline. The
  // triangle with the largest minimum coordinate wins, and the field is then extrapolated from it
  // with a negative coordinate; this costs a pass over the whole face.
  std::optional<std::pair<std::size_t, Barycentric>> best;
  for (std::size_t t = 0; t < mode.face.triangles.size(); ++t) {
    const Barycentric b = barycentric(mode, t, u, v);
    if (!best || b.min > best->second.min) best = std::pair{t, b};
  }
  return best;
}

std::array<double, 3> evaluate(const PortMode& mode, const std::array<double, 3>& p, bool longitudinal) {
  const auto at = locate(mode, p);
  if (!at) return {0.0, 0.0, 0.0};
  const auto t = transverse_at(mode, at->first, at->second.l);
  const double ez = longitudinal ? longitudinal_at(mode, at->first, at->second.l) : 0.0;
  std::array<double, 3> out{};
  for (int c = 0; c < 3; ++c)
    out[c] = mode.scale * (t[0] * mode.face.e1[c] + t[1] * mode.face.e2[c] + ez * mode.normal[c]);
  return out;
}

}  // namespace

std::array<double, 3> eval_mode_field(const PortMode& mode, const std::array<double, 3>& p) {
  return evaluate(mode, p, true);
}

// Only the edge field carries longitudinal coefficients, so the other fields return their
// transverse part unchanged and ez_factor has no effect on them.
std::array<double, 2> power_partner_at(const PortMode& mode, std::size_t t, const std::array<double, 3>& l,
                                       double ez_factor) {
  std::array<double, 2> out = transverse_at(mode, t, l);
  const auto* ef = std::get_if<EdgeField>(&mode.field);
  if (ef == nullptr) return out;
  const auto& tri = triangle(mode.face, t);
  if (t >= ef->tri_edges.size()) internal_error(fmt::format("index out of range: face triangle {} of the mode", t));
  const NodalBasisValues nb = nodal_basis(tri_gradients(mode.face, t), l);
  for (int k = 0; k < 6; ++k) {
    // Indices 0 to 2 address vertices and 3 to 5 the edges e0 to e2, the order in which
    // nodal_basis returns its gradients.
    const std::size_t i = k < 3 ? tri[k] : ef->tri_edges[t].edges[k - 3];
    const std::vector<double>& values = k < 3 ? ef->ez_nodes : ef->ez_edges;
    if (i >= values.size()) internal_error("index out of range: the mode's longitudinal field");
    out[0] += ez_factor * values[i] * nb.grad[k][0];
    out[1] += ez_factor * values[i] * nb.grad[k][1];
  }
  return out;
}

std::array<double, 3> eval_power_partner(const PortMode& mode, const std::array<double, 3>& p,
                                         std::span<const double> tri_ur, double ez_factor) {
  const auto at = locate(mode, p);
  if (!at) return {0.0, 0.0, 0.0};
  const auto h = power_partner_at(mode, at->first, at->second.l, ez_factor);
  // Triangles beyond the end of tri_ur count as non-magnetic, so an empty span means ur = 1 over
  // the whole face.
  const double ur = at->first < tri_ur.size() ? tri_ur[at->first] : 1.0;
  std::array<double, 3> out{};
  for (int c = 0; c < 3; ++c) out[c] = mode.scale * (h[0] * mode.face.e1[c] + h[1] * mode.face.e2[c]) / ur;
  return out;
}

std::array<double, 3> eval_transverse_field(const PortMode& mode, const std::array<double, 3>& p) {
  return evaluate(mode, p, false);
}

}  // namespace port_eigen
}  // namespace quellon
