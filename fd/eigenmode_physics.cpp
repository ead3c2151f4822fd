#include "fd/eigenmode_physics.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"
#include "core/constants.hpp"
#include "core/face_rules.hpp"
#include "core/materials.hpp"
#include "fd/model_checks.hpp"
#include "fd/simulation.hpp"
#include "fd/tet_assembly.hpp"

namespace quellon::fd::eigenmode_physics {
namespace {

using C = std::complex<double>;
using Range = tbb::blocked_range<std::size_t>;

bool kept(const Port& port) {
  return std::holds_alternative<SurfaceImpedance>(port.model()) || std::holds_alternative<LumpedElement>(port.model());
}

// A face record the analysis cannot keep: a port or an absorbing boundary.
bool left_out_kind(const FaceSpec& spec) {
  return !std::holds_alternative<FaceSpec::Pmc>(spec.value) &&
         !std::holds_alternative<FaceSpec::LumpedElement>(spec.value) &&
         !std::holds_alternative<FaceSpec::SurfaceImpedance>(spec.value);
}

// The frequency of a normalised wavenumber, and back.
C omega_of(C k, double l0) { return k * (constants::C0 / l0); }
double wavenumber(double f_hz, double l0) { return constants::TWO_PI * f_hz / constants::C0 * l0; }

// j k eta0 / Z of a kept model at a complex wavenumber: exact for a lumped element's
// R, L and C and for a given zs; a conductor's zs is taken at the real frequency (its
// change over the mode's bandwidth is of the order of 1 / Q).
C model_gamma(const Port& port, C k, double l0) {
  const C jk_eta0 = C(0.0, 1.0) * k * constants::ETA0;
  if (const auto* e = std::get_if<LumpedElement>(&port.model())) {
    const C omega = omega_of(k, l0);
    C z(e->r, 0.0);
    z += C(0.0, 1.0) * omega * e->l;
    if (e->c && *e->c > 0.0) z += 1.0 / (C(0.0, 1.0) * omega * *e->c);
    return jk_eta0 / (z * (e->w / e->h));
  }
  const auto& s = std::get<SurfaceImpedance>(port.model());
  return jk_eta0 / s.surface_impedance(std::abs(omega_of(k, l0).real()));
}

// sum x_r v x_c over triplets.
C form(std::span<const Triplet> t, std::span<const C> x) {
  C s{};
  for (const Triplet& e : t) s += x[e.row] * e.value * x[e.col];
  return s;
}

// x^T M(eps) x of every field over the tetrahedra `tets`, with the solve's element
// mass matrices for the tensors eps (one per tetrahedron of the mesh; mu, unused by the
// mass, likewise). Row blocks in parallel, summed in block order.
std::vector<C> mass_forms(const ProblemFD& problem, std::span<const Index> tets, std::span<const MaterialTensor> eps,
                          std::span<const MaterialTensor> mu, const std::vector<std::span<const C>>& fields) {
  const TetMesh& mesh = problem.mesh;
  const Basis& basis = problem.dofs;
  const ElementInputs in{mesh, basis, eps, mu};
  constexpr std::size_t kBlock = 256;
  const std::size_t n_blocks = (tets.size() + kBlock - 1) / kBlock;
  std::vector<C> partial(n_blocks * fields.size());
  const auto& offsets = basis.tet_triplet_offsets;
  pool::ensure_started();
  tbb::parallel_for(Range(0, n_blocks, 1), [&](const Range& r) {
    std::vector<std::size_t> rows, cols;
    std::vector<C> curl, mass;
    for (std::size_t b = r.begin(); b < r.end(); ++b) {
      for (std::size_t i = b * kBlock; i < std::min(tets.size(), (b + 1) * kBlock); ++i) {
        const Index t = tets[i];
        const std::size_t n2 = offsets.at(t + 1) - offsets.at(t);
        rows.resize(n2);
        cols.resize(n2);
        curl.resize(n2);
        mass.resize(n2);
        const TetWorkItem item{t, rows, cols, curl, mass};
        tet_assembly::element_matrices(in, std::span(&item, 1));
        for (std::size_t f = 0; f < fields.size(); ++f) {
          C s{};
          for (std::size_t k = 0; k < n2; ++k) s += fields[f][rows[k]] * mass[k] * fields[f][cols[k]];
          partial[b * fields.size() + f] += s;
        }
      }
    }
  });
  std::vector<C> out(fields.size());
  for (std::size_t b = 0; b < n_blocks; ++b)
    for (std::size_t f = 0; f < fields.size(); ++f) out[f] += partial[b * fields.size() + f];
  return out;
}

// What one mode's functional needs besides its wavenumber.
struct ModeForms {
  C pencil_mass;             // x^T M x on the pencil
  C sigma{};                 // x^T M_sigma x, sigma in S/m
  std::vector<C> dispersive;  // x^T M_r x per dispersive region, eps (1 - j tand) I
  std::vector<C> unit;       // x^T T x / gamma at the target, per kept model
};

}  // namespace

std::vector<std::size_t> kept_models(const ProblemFD& problem) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < problem.ports.size(); ++i)
    if (kept(problem.ports[i])) out.push_back(i);
  return out;
}

std::vector<Triplet> mass_side_terms(const ProblemFD& problem, std::span<const std::int64_t> map, double f_target) {
  const FreqContext ctx = FreqContext::at(f_target, problem.l0());
  const double k2 = ctx.k0 * ctx.k0;
  std::vector<Triplet> out;
  for (const std::size_t i : kept_models(problem)) {
    std::vector<Triplet> t = assembly::model_surface(problem.mesh, problem.dofs, map, problem.ports[i],
                                                     problem.port_triangles.at(i), ctx, false);
    for (Triplet& e : t) e.value /= -k2;
    out.insert(out.end(), t.begin(), t.end());
  }
  return out;
}

std::vector<std::string> left_out(const ProblemFD& problem) {
  const TetMesh& mesh = problem.mesh;
  const Model& model = problem.model;
  const std::vector<std::string> names = model_faces::record_names(model);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < model.faces.size(); ++i) {
    if (!left_out_kind(model.faces[i])) continue;
    const auto group = mesh.face_tags.find(model.faces[i].tag());
    std::size_t outer = 0, inner = 0;
    if (group != mesh.face_tags.end())
      for (const Index f : group->second) ++(mesh.tri_tets.at(f)[1] == NONE ? outer : inner);
    if (outer + inner == 0) continue;
    const char* becomes = inner == 0   ? "acts as a magnetic wall"
                          : outer == 0 ? "is left open inside the model, as if it were not there"
                                       : "acts as a magnetic wall on the outer faces and is left open inside";
    out.push_back(fmt::format("the {} {}", names[i], becomes));
  }
  for (const PmlSpec& p : model.pml)
    out.push_back(fmt::format("the perfectly matched layer on volume tag {} is the plain material of its solid, "
                              "without the layer's loss",
                              p.volume_tag));
  return out;
}

std::string left_out_warning(std::span<const std::string> texts) {
  if (texts.empty()) return {};
  return fmt::format(
      "run_eigenmode leaves out what a closed resonator's eigenproblem cannot hold: {}. The modes are those of the "
      "structure closed so, and their Q counts the losses of the materials, surface impedances and lumped elements, "
      "not what would leave through these",
      fmt::join(texts, "; "));
}

bool frequency_dependent(const ProblemFD& problem) {
  for (const MaterialRegion& r : problem.materials)
    if (r.conducts() || r.dispersion) return true;
  return !kept_models(problem).empty();
}

std::size_t at_own_frequency(const ProblemFD& problem, double f_target, std::span<const C> pencil_mass,
                             std::vector<Eigenmode>& modes) {
  QUELLON_ASSERT(pencil_mass.size() == modes.size(), "one pencil mass per mode");
  if (modes.empty() || !frequency_dependent(problem)) return 0;
  const TetMesh& mesh = problem.mesh;
  const std::size_t n_tets = mesh.tets.size();
  const double l0 = problem.l0();
  std::vector<std::span<const C>> fields;
  for (const Eigenmode& m : modes) fields.emplace_back(m.field);
  std::vector<ModeForms> forms(modes.size());
  for (std::size_t i = 0; i < modes.size(); ++i) forms[i].pencil_mass = pencil_mass[i];

  // Conductivity: x^T M_sigma x over the conducting tetrahedra.
  std::vector<MaterialTensor> eps(n_tets, MaterialTensor{}), mu(n_tets, MaterialTensor{});
  for (MaterialTensor& m : mu) m[0] = m[4] = m[8] = 1.0;
  std::vector<Index> tets;
  for (const MaterialRegion& r : problem.materials) {
    if (!r.conducts()) continue;
    const Triple s = r.cond_diag.value_or(Triple{r.conductivity, r.conductivity, r.conductivity});
    for (const auto t : r.tets) {
      for (int a = 0; a < 3; ++a) eps.at(t)[4 * a] += s[a];
      tets.push_back(t);
    }
  }
  std::sort(tets.begin(), tets.end());
  tets.erase(std::unique(tets.begin(), tets.end()), tets.end());
  if (!tets.empty()) {
    const std::vector<C> s = mass_forms(problem, tets, eps, mu, fields);
    for (std::size_t i = 0; i < modes.size(); ++i) forms[i].sigma = s[i];
  }
  // Dispersion: per region, its loss tangent without its er(f).
  std::vector<const MaterialRegion*> dispersive;
  for (const MaterialRegion& r : problem.materials) {
    if (!r.dispersion) continue;
    dispersive.push_back(&r);
    std::fill(eps.begin(), eps.end(), MaterialTensor{});
    for (const auto t : r.tets)
      for (int a = 0; a < 3; ++a) eps.at(t)[4 * a] = C(1.0, -r.tand);
    const std::vector<C> m = mass_forms(problem, r.tets, eps, mu, fields);
    for (std::size_t i = 0; i < modes.size(); ++i) forms[i].dispersive.push_back(m[i]);
  }
  // Surface models: their matrices at the target over their gamma there. A model with
  // element terms (a conductor's edges) keeps their shape and follows its gamma.
  const std::vector<std::size_t> models = kept_models(problem);
  const double kt = wavenumber(f_target, l0);
  std::vector<std::int64_t> identity(problem.dofs.n_dofs);
  std::iota(identity.begin(), identity.end(), std::int64_t{0});
  for (const std::size_t j : models) {
    const Port& port = problem.ports[j];
    const std::vector<Triplet> t = assembly::model_surface(mesh, problem.dofs, identity, port,
                                                           problem.port_triangles.at(j),
                                                           FreqContext::at(f_target, l0), false);
    const C gamma_t = model_gamma(port, C(kt, 0.0), l0);
    for (std::size_t i = 0; i < modes.size(); ++i) forms[i].unit.push_back(form(t, modes[i].field) / gamma_t);
  }
  auto surface = [&](std::size_t i, C k) {
    C s{};
    for (std::size_t j = 0; j < models.size(); ++j) s += model_gamma(problem.ports[models[j]], k, l0) * forms[i].unit[j];
    return s;
  };

  const C omega_t(constants::TWO_PI * f_target, 0.0);
  std::size_t kept_linear = 0;
  for (std::size_t i = 0; i < modes.size(); ++i) {
    Eigenmode& mode = modes[i];
    const ModeForms& mf = forms[i];
    // x^T M(f_target) x of the volume alone: the pencil's mass without the surfaces.
    const C volume_t = mf.pencil_mass + surface(i, C(kt, 0.0)) / (kt * kt);
    const C stiffness = mode.eigenvalue * mf.pencil_mass;
    // x^T A(k) x: the curl-curl form less k^2 times the volume's mass at k, plus the
    // surfaces at k.
    auto functional = [&](C k) {
      const C omega = omega_of(k, l0);
      const double f_re = std::abs(omega.real()) / constants::TWO_PI;
      C mass = volume_t - C(0.0, 1.0) * (1.0 / (omega * constants::EPS0) - 1.0 / (omega_t * constants::EPS0)) * mf.sigma;
      for (std::size_t r = 0; r < dispersive.size(); ++r)
        mass += (materials::permittivity_at(*dispersive[r], f_re) - materials::permittivity_at(*dispersive[r], f_target)) *
                mf.dispersive[r];
      return stiffness - k * k * mass + surface(i, k);
    };
    // Secant steps from the linearised root.
    C k0 = std::sqrt(mode.eigenvalue), k1 = k0 * C(1.0 + 1e-7, 1e-7);
    C f0 = functional(k0), f1 = functional(k1);
    bool done = false;
    for (int step = 0; step < 60 && !done; ++step) {
      const C den = f1 - f0;
      if (!(std::abs(den) > 0.0)) {
        done = std::abs(f1) == 0.0;
        break;
      }
      const C k2 = k1 - f1 * (k1 - k0) / den;
      if (!std::isfinite(k2.real()) || !std::isfinite(k2.imag())) break;
      done = std::abs(k2 - k1) <= 1e-13 * std::abs(k2);
      k0 = k1;
      f0 = f1;
      k1 = k2;
      if (!done) f1 = functional(k1);
    }
    if (!done || !(k1.real() > 0.0)) {
      ++kept_linear;
      continue;
    }
    mode.eigenvalue = k1 * k1;
    const C f = k1 / l0 * (constants::C0 / constants::TWO_PI);
    mode.frequency_hz = f.real();
    mode.frequency_imag_hz = f.imag();
    mode.q_factor = std::abs(f.imag()) <= 1e-30 ? std::numeric_limits<double>::infinity()
                                                : f.real() / (2.0 * std::abs(f.imag()));
  }
  return kept_linear;
}

}  // namespace quellon::fd::eigenmode_physics
