#include "core/port_eigen.hpp"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <limits>

#include "common/internal_error.hpp"
#include "core/port_vector_modes.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon::port_eigen {
namespace {

namespace v3 = tessark::vec3;
using Vec3 = std::array<double, 3>;

struct Triplets {
  std::vector<std::size_t> rows, cols;
  std::vector<double> vals;
  void add(std::size_t r, std::size_t c, double v) {
    rows.push_back(r);
    cols.push_back(c);
    vals.push_back(v);
  }
};

double dot(std::span<const double> a, std::span<const double> b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// Two Gram-Schmidt sweeps against v; appends x normalised unless it (nearly) lies in
// their span.
bool offer(std::vector<std::vector<double>>& v, std::vector<double> x) {
  const double before = std::sqrt(dot(x, x));
  for (int sweep = 0; sweep < 2; ++sweep)
    for (const auto& b : v) {
      const double c = dot(b, x);
      for (std::size_t i = 0; i < x.size(); ++i) x[i] -= c * b[i];
    }
  const double after = std::sqrt(dot(x, x));
  if (!(after > 0.0) || !(after > 1e-10 * before)) return false;
  for (double& e : x) e /= after;
  v.push_back(std::move(x));
  return true;
}

// Per triangle: area and in-plane gradients of the barycentric coordinates.
struct ScalarTri {
  double area;
  std::array<std::array<double, 2>, 3> grad;
};

ScalarTri scalar_tri(const PortFaceMesh& f, std::size_t t) {
  const auto& tri = f.triangles[t];
  const auto& a = f.nodes[tri[0]];
  const auto& b = f.nodes[tri[1]];
  const auto& c = f.nodes[tri[2]];
  const double det = (b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1]);
  return {std::abs(det) / 2.0,
          {{{(b[1] - c[1]) / det, (c[0] - b[0]) / det},
            {(c[1] - a[1]) / det, (a[0] - c[0]) / det},
            {(a[1] - b[1]) / det, (b[0] - a[0]) / det}}}};
}

// The Ritz pairs (theta, vector) of the subspace iteration on (A - sigma I)^-1, largest
// theta first; none when a solve or the dense eigen-decomposition fails at full size.
std::optional<std::vector<std::pair<double, std::vector<double>>>> subspace_iteration(SparseFactor& solver,
                                                                                     std::size_t n,
                                                                                     std::size_t mode_index) {
  const std::size_t initial = std::min(4 * mode_index + 48, n);
  // The subspace may double twice, never to the whole problem: with a few hundred
  // shift-inverted vectors the low modes are as good as they get.
  const std::size_t cap = std::min(n, 4 * initial);
  std::size_t p = initial;
  const std::size_t r_want = mode_index + 2;
  for (;;) {
    std::vector<std::vector<double>> v, w;
    for (std::size_t k = 0; k < std::min<std::size_t>(n, 4); ++k) {
      std::vector<double> x(n);
      for (std::size_t i = 0; i < n; ++i)
        x[i] = -0.5 + static_cast<double>((5 + 13 * k + (7 + 6 * k) * (i + 1)) % 97) / 97.0;
      offer(v, std::move(x));
    }
    bool failed = false;
    std::size_t done = 0;
    for (;;) {
      const std::size_t block = done;
      for (; done < v.size(); ++done) {
        std::vector<double> img = v[done];
        if (!solver.solve(img)) {
          failed = true;
          break;
        }
        w.push_back(std::move(img));
      }
      if (failed || v.size() >= p) break;
      const std::size_t before = v.size();
      for (std::size_t i = block; i < done && v.size() < p; ++i) offer(v, w[i]);
      if (v.size() == before) break;
    }
    bool converged = false;
    std::vector<std::pair<double, std::vector<double>>> pairs;
    if (!failed) {
      const std::size_t q = v.size();
      Eigen::MatrixXd h(q, q);
      for (std::size_t i = 0; i < q; ++i)
        for (std::size_t j = 0; j < q; ++j) h(i, j) = 0.5 * (dot(v[i], w[j]) + dot(v[j], w[i]));
      Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(h);
      if (eig.info() == Eigen::Success) {
        converged = true;
        const std::size_t r = std::min(q, r_want);
        for (std::size_t k = 0; k < r; ++k) {
          const auto col = static_cast<Eigen::Index>(q - 1 - k);
          const double theta = eig.eigenvalues()(col);
          std::vector<double> x(n, 0.0), y(n, 0.0);
          for (std::size_t j = 0; j < q; ++j) {
            const double u = eig.eigenvectors()(static_cast<Eigen::Index>(j), col);
            for (std::size_t i = 0; i < n; ++i) {
              x[i] += u * v[j][i];
              y[i] += u * w[j][i];
            }
          }
          double res = 0.0;
          for (std::size_t i = 0; i < n; ++i) res += (y[i] - theta * x[i]) * (y[i] - theta * x[i]);
          if (std::sqrt(res) > 1e-10 * std::abs(theta)) converged = false;
          pairs.push_back({theta, std::move(x)});
        }
      }
    }
    if (!converged && p < cap) {
      p = std::min(2 * p, cap);
      continue;
    }
    if (failed || pairs.empty()) return std::nullopt;
    return pairs;
  }
}

// Steps of the scalar TM/TE solve up to the selected mode's nodal values.
std::optional<std::pair<std::vector<double>, double>> scalar_mode(const PortFaceMesh& f, bool tm,
                                                                  std::size_t mode_index,
                                                                  const SparseFactorMaker& make) {
  const std::size_t nn = f.nodes.size();
  Triplets stiff;
  std::vector<double> mass(nn, 0.0);
  for (std::size_t t = 0; t < f.triangles.size(); ++t) {
    const ScalarTri st = scalar_tri(f, t);
    const auto& tri = f.triangles[t];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        stiff.add(tri[i], tri[j], st.area * (st.grad[i][0] * st.grad[j][0] + st.grad[i][1] * st.grad[j][1]));
    for (int i = 0; i < 3; ++i) mass[tri[i]] += st.area / 3.0;
  }
  // TM holds E_z at zero on the outline and on conductors; TE holds H_z at zero on
  // magnetic walls only (its conductor condition is the natural one).
  std::vector<std::size_t> free_of(nn, NONE);
  std::vector<double> s;
  std::vector<std::size_t> free_nodes;
  for (std::size_t k = 0; k < nn; ++k) {
    const bool held = tm ? (f.boundary[k] || f.pec[k]) : f.pmc[k] != 0;
    if (held) continue;
    free_of[k] = free_nodes.size();
    free_nodes.push_back(k);
    s.push_back(1.0 / std::sqrt(mass[k]));
  }
  const std::size_t n = free_nodes.size();
  if (n == 0 || mode_index == std::numeric_limits<std::size_t>::max()) return std::nullopt;
  Triplets a;
  double d_max = 0.0;
  for (std::size_t k = 0; k < stiff.vals.size(); ++k) {
    const std::size_t r = free_of[stiff.rows[k]], c = free_of[stiff.cols[k]];
    if (r == NONE || c == NONE) continue;
    const double v = s[r] * stiff.vals[k] * s[c];
    if (r == c) d_max = std::max(d_max, std::abs(v));
    a.add(r, c, v);
  }
  const double sigma = -1e-6 * d_max;
  for (std::size_t k = 0; k < n; ++k) a.add(k, k, -sigma);
  const std::unique_ptr<SparseFactor> solver = make();
  if (!solver || !solver->factorize(n, a.rows, a.cols, a.vals)) return std::nullopt;
  const auto pairs = subspace_iteration(*solver, n, mode_index);
  if (!pairs) return std::nullopt;

  struct Mode {
    double lambda;
    const std::vector<double>* x;
  };
  std::vector<Mode> modes;
  for (const auto& [theta, x] : *pairs) {
    const double lambda = sigma + 1.0 / theta;
    if (lambda <= 1e-9 * d_max) continue;
    modes.push_back({lambda, &x});
  }
  std::stable_sort(modes.begin(), modes.end(), [](const Mode& l, const Mode& r) { return l.lambda < r.lambda; });
  if (mode_index >= modes.size()) return std::nullopt;
  const Mode& m = modes[mode_index];
  std::vector<double> phi(nn, 0.0);
  for (std::size_t k = 0; k < n; ++k) phi[free_nodes[k]] = (*m.x)[k] * s[k];
  return std::pair{std::move(phi), std::sqrt(m.lambda)};
}

// Nodal transverse field from the potential: its gradient (TM) or the gradient turned
// by +90 degrees (TE), area-averaged at the nodes.
NodalField nodal_field(const PortFaceMesh& f, const std::vector<double>& phi, bool tm) {
  NodalField out;
  out.vectors.assign(f.nodes.size(), {0.0, 0.0});
  std::vector<double> area(f.nodes.size(), 0.0);
  for (std::size_t t = 0; t < f.triangles.size(); ++t) {
    const ScalarTri st = scalar_tri(f, t);
    const auto& tri = f.triangles[t];
    std::array<double, 2> g{};
    for (int i = 0; i < 3; ++i) {
      g[0] += phi[tri[i]] * st.grad[i][0];
      g[1] += phi[tri[i]] * st.grad[i][1];
    }
    const std::array<double, 2> tv = tm ? g : std::array<double, 2>{-g[1], g[0]};
    for (int i = 0; i < 3; ++i) {
      out.vectors[tri[i]][0] += st.area * tv[0];
      out.vectors[tri[i]][1] += st.area * tv[1];
      area[tri[i]] += st.area;
    }
  }
  for (std::size_t k = 0; k < area.size(); ++k) {
    if (area[k] > 0.0) {
      out.vectors[k][0] /= area[k];
      out.vectors[k][1] /= area[k];
    } else {
      out.vectors[k] = {0.0, 0.0};
    }
  }
  return out;
}

// The transverse field of the mode at barycentric point l of triangle t (unscaled).
std::array<double, 2> transverse_at(const PortMode& mode, std::size_t t, const std::array<double, 3>& l) {
  const auto& tri = mode.face.triangles[t];
  if (const auto* nf = std::get_if<NodalField>(&mode.field)) {
    std::array<double, 2> out{};
    for (int k = 0; k < 3; ++k) {
      out[0] += l[k] * nf->vectors[tri[k]][0];
      out[1] += l[k] * nf->vectors[tri[k]][1];
    }
    return out;
  }
  const auto& ef = std::get<EdgeField>(mode.field);
  return eval_edge_field(ef.tri_edges[t], tri_gradients(mode.face, t), ef.edge_dofs, ef.face_dofs[t], l);
}

// The grid, the normal and the sign: the dominant Cartesian component of the
// area-weighted mean transverse field (or, when that nearly cancels, of the largest
// centroid field) is made non-negative.
void finish(PortMode& mode) {
  mode.grid = PortFaceGrid::build(mode.face.nodes, mode.face.triangles);
  mode.normal = v3::cross(mode.face.e1, mode.face.e2);
  Vec3 sum{}, c_max{};
  double m_abs = 0.0, best = -1.0;
  for (std::size_t t = 0; t < mode.face.triangles.size(); ++t) {
    const double area = scalar_tri(mode.face, t).area;
    const auto c = transverse_at(mode, t, {1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0});
    const Vec3 c3 = v3::add(v3::scale(mode.face.e1, c[0]), v3::scale(mode.face.e2, c[1]));
    sum = v3::add(sum, v3::scale(c3, area));
    const double mag = v3::norm(c3);
    m_abs += area * mag;
    if (mag > best) {
      best = mag;
      c_max = c3;
    }
  }
  Vec3 r = v3::norm(sum) > 0.001 * m_abs ? sum : c_max;
  if (r[0] == 0.0 || std::isnan(r[0])) r[0] = 0.0;
  double chosen = r[0];
  if (std::abs(r[1]) > std::abs(chosen)) chosen = r[1];
  if (std::abs(r[2]) > std::abs(chosen)) chosen = r[2];
  if (chosen < 0.0) mode.scale = -mode.scale;
}

}  // namespace

std::optional<PortFaceMesh> face_mesh(const TetMesh& mesh, const PortModeInputs& in) {
  if (in.face_triangles.empty()) return std::nullopt;
  const Index first = in.face_triangles[0];
  const auto n = mesh.boundary_normal(first);
  if (!n) return std::nullopt;
  const Vec3 nh = v3::scale(*n, 1.0 / v3::norm(*n));
  const Vec3& p0 = mesh.nodes[mesh.tris[first][0]];
  const Vec3& p1 = mesh.nodes[mesh.tris[first][1]];
  const Vec3 d = v3::sub(p1, p0);
  Vec3 e1 = v3::sub(d, v3::scale(nh, v3::dot(nh, d)));
  e1 = v3::scale(e1, 1.0 / v3::norm(e1));
  PortFaceMesh f;
  f.e1 = e1;
  f.e2 = v3::cross(nh, e1);
  f.origin = p0;
  absl::flat_hash_map<Index, std::size_t> local;
  std::vector<Index> global;
  f.triangles.reserve(in.face_triangles.size());
  for (const Index t : in.face_triangles) {
    if (t >= mesh.tris.size()) internal_error(fmt::format("index out of range: triangle {} of {}", t, mesh.tris.size()));
    std::array<std::size_t, 3> tri{};
    for (int k = 0; k < 3; ++k) {
      const Index g = mesh.tris[t][k];
      const auto [it, fresh] = local.try_emplace(g, global.size());
      if (fresh) {
        const Vec3 q = v3::sub(mesh.nodes[g], f.origin);
        f.nodes.push_back({v3::dot(q, f.e1), v3::dot(q, f.e2)});
        global.push_back(g);
      }
      tri[k] = it->second;
    }
    f.triangles.push_back(tri);
  }
  auto mask_of = [&](const std::optional<std::span<const std::uint8_t>>& mask) {
    std::vector<std::uint8_t> out(global.size(), 0);
    if (!mask) return out;
    for (std::size_t k = 0; k < global.size(); ++k) {
      if (global[k] >= mask->size())
        internal_error(fmt::format("index out of range: node {} of a mask of {}", global[k], mask->size()));
      out[k] = (*mask)[global[k]] != 0;
    }
    return out;
  };
  f.pec = mask_of(in.pec_mask);
  f.pmc = mask_of(in.pmc_mask);
  f.boundary.assign(global.size(), 0);
  const FaceEdges edges = number_face_edges(f);
  static constexpr std::array<std::array<int, 2>, 3> kEdges{{{1, 2}, {2, 0}, {0, 1}}};
  for (std::size_t t = 0; t < f.triangles.size(); ++t)
    for (int k = 0; k < 3; ++k) {
      if (edges.tri_count[edges.tris[t].edges[k]] != 1) continue;
      const std::size_t a = f.triangles[t][kEdges[k][0]], b = f.triangles[t][kEdges[k][1]];
      if (f.pmc[a] && f.pmc[b]) continue;
      f.boundary[a] = f.boundary[b] = 1;
    }
  return f;
}

std::optional<SolvedPortMode> solve_port_modes(const TetMesh& mesh, const PortModeInputs& in,
                                               const SparseFactorMaker& solver) {
  auto face = face_mesh(mesh, in);
  if (!face) return std::nullopt;
  SolvedPortMode out;
  PortMode& mode = out.mode;
  if (in.formulation != PortFormulation::Vector) {
    const bool tm = in.formulation == PortFormulation::Tm;
    auto solved = scalar_mode(*face, tm, in.mode_index, solver);
    if (!solved) return std::nullopt;
    const double kc = solved->second;
    out.n_eff = in.k0 > 0.0 ? std::sqrt(std::max(in.k0 * in.k0 - kc * kc, 0.0)) / in.k0 : 0.0;
    NodalField field = nodal_field(*face, solved->first, tm);
    double m = 0.0;
    for (const auto& v : field.vectors) m = std::max(m, std::hypot(v[0], v[1]));
    mode.scale = m > 0.0 ? 1.0 / m : 0.0;
    mode.mode_class = tm ? PortModeClass::Tm : PortModeClass::Te;
    mode.impedance_value = kc;
    mode.kc = kc;
    mode.field = std::move(field);
  } else {
    if (in.mode_index == std::numeric_limits<std::size_t>::max()) return std::nullopt;
    std::vector<double> tri_er(face->triangles.size(), 1.0);
    double area = 0.0;
    for (std::size_t t = 0; t < face->triangles.size(); ++t) {
      const auto& side = mesh.tri_tets[in.face_triangles[t]];
      const Index tet = side[0] != NONE ? side[0] : side[1];
      if (tet != NONE && tet < in.tet_er.size()) tri_er[t] = in.tet_er[tet];
      area += scalar_tri(*face, t).area;
    }
    const double s = std::sqrt(area);
    const bool scaled = std::isnormal(s) && s > 0.0;
    PortFaceMesh unit = *face;
    if (scaled)
      for (auto& p : unit.nodes) p = {p[0] / s, p[1] / s};
    const std::unique_ptr<SparseFactor> sf = solver();
    if (!sf) return std::nullopt;
    std::vector<VectorModeRecord> modes =
        solve_vector_modes(scaled ? unit : *face, tri_er, in.mode_index + 1, scaled ? in.k0 * s : in.k0, *sf);
    if (in.mode_index >= modes.size()) return std::nullopt;
    VectorModeRecord& rec = modes[in.mode_index];
    if (scaled) {
      for (auto& e : rec.edge_dofs) e = {e[0] * s, e[1] * s};
      for (auto& e : rec.face_dofs) e = {e[0] * s, e[1] * s};
    }
    out.n_eff = rec.n_eff;
    EdgeField field{std::move(rec.edge_dofs), std::move(rec.face_dofs), number_face_edges(*face).tris,
                    std::move(rec.ez_nodes), std::move(rec.ez_edges)};
    double m = 0.0;
    for (std::size_t t = 0; t < face->triangles.size(); ++t) {
      const auto g = tri_gradients(*face, t);
      for (int k = 0; k < 3; ++k) {
        std::array<double, 3> l{};
        l[k] = 1.0;
        const auto tv = eval_edge_field(field.tri_edges[t], g, field.edge_dofs, field.face_dofs[t], l);
        m = std::max(m, std::hypot(tv[0], tv[1]));
      }
    }
    mode.scale = m > 0.0 ? 1.0 / m : 0.0;
    mode.mode_class = PortModeClass::Vector;
    mode.impedance_value = out.n_eff > 0.0 ? 1.0 / out.n_eff : 1.0;
    mode.kc = 0.0;
    mode.field = std::move(field);
  }
  mode.face = std::move(*face);
  finish(mode);
  return out;
}

}  // namespace quellon::port_eigen
