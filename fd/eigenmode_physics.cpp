#include "fd/eigenmode_physics.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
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

// The angular frequency of a normalised wavenumber, and the wavenumber of a frequency.
C omega_of(C k, double l0) { return k * (constants::C0 / l0); }
double wavenumber(double f_hz, double l0) { return constants::TWO_PI * f_hz / constants::C0 * l0; }

// A strong term goes on the stiffness side: |gamma| at least this times k^2, a layer
// of an element's thickness whose permittivity would outweigh the volume's tenfold.
constexpr double kStrongTerm = 10.0;

}  // namespace

std::vector<std::size_t> kept_models(const ProblemFD& problem) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < problem.ports.size(); ++i)
    if (kept(problem.ports[i])) out.push_back(i);
  return out;
}

C model_gamma(const Port& port, C k, double l0, double f_ref) {
  const C jk_eta0 = C(0.0, 1.0) * k * constants::ETA0;
  const C omega = omega_of(k, l0);
  if (const auto* e = std::get_if<LumpedElement>(&port.model())) {
    C z(e->r, 0.0);
    z += C(0.0, 1.0) * omega * e->l;
    if (e->c && *e->c > 0.0) z += 1.0 / (C(0.0, 1.0) * omega * *e->c);
    return jk_eta0 / (z * (e->w / e->h));
  }
  const auto& s = std::get<SurfaceImpedance>(port.model());
  const double omega_ref = constants::TWO_PI * f_ref;
  if (s.zs) return jk_eta0 / *s.zs;
  return jk_eta0 / (s.surface_impedance(omega_ref) * std::sqrt(omega / omega_ref));
}

bool on_stiffness_side(const Port& port, double f_target, double l0) {
  const double kt = wavenumber(f_target, l0);
  return std::abs(model_gamma(port, C(kt, 0.0), l0, f_target)) >= kStrongTerm * kt * kt;
}

SurfaceTerms surface_terms(const ProblemFD& problem, std::span<const std::int64_t> map, double f_target) {
  const FreqContext ctx = FreqContext::at(f_target, problem.l0());
  const double k2 = ctx.k0 * ctx.k0;
  SurfaceTerms out;
  for (const std::size_t i : kept_models(problem)) {
    const Port& port = problem.ports[i];
    const std::vector<Index>& faces = problem.port_triangles.at(i);
    std::vector<Triplet> t = assembly::model_surface(problem.mesh, problem.dofs, map, port, faces, ctx, false);
    if (on_stiffness_side(port, f_target, problem.l0())) {
      out.stiffness.insert(out.stiffness.end(), t.begin(), t.end());
      out.stiffness_faces.insert(out.stiffness_faces.end(), faces.begin(), faces.end());
      continue;
    }
    for (Triplet& e : t) e.value /= -k2;
    out.mass.insert(out.mass.end(), t.begin(), t.end());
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

std::vector<VolumePart> volume_parts(const ProblemFD& problem) {
  const std::size_t n_tets = problem.mesh.tets.size();
  std::vector<VolumePart> out;
  // The conductivity: sigma summed over the regions that conduct, per tetrahedron.
  std::vector<MaterialTensor> sigma(n_tets, MaterialTensor{});
  std::vector<std::uint8_t> conducting(n_tets, 0);
  for (const MaterialRegion& r : problem.materials) {
    if (!r.conducts()) continue;
    const Triple s = r.cond_diag.value_or(Triple{r.conductivity, r.conductivity, r.conductivity});
    for (const auto t : r.tets) {
      for (int a = 0; a < 3; ++a) sigma.at(t)[4 * a] += s[a];
      conducting[t] = 1;
    }
  }
  VolumePart conductivity;
  for (std::size_t t = 0; t < n_tets; ++t) {
    if (!conducting[t]) continue;
    conductivity.tets.push_back(t);
    conductivity.eps.push_back(sigma[t]);
  }
  if (!conductivity.tets.empty()) out.push_back(std::move(conductivity));
  // A dispersive region: its loss tangent without its er(f).
  for (const MaterialRegion& r : problem.materials) {
    if (!r.dispersion) continue;
    VolumePart part;
    part.region = &r;
    part.tets = r.tets;
    std::sort(part.tets.begin(), part.tets.end());
    part.tets.erase(std::unique(part.tets.begin(), part.tets.end()), part.tets.end());
    MaterialTensor e{};
    for (int a = 0; a < 3; ++a) e[4 * a] = C(1.0, -r.tand);
    part.eps.assign(part.tets.size(), e);
    out.push_back(std::move(part));
  }
  return out;
}

C part_coefficient(const VolumePart& part, C k, double l0) {
  if (!part.region) return C(0.0, -constants::ETA0 * l0) / k;
  return materials::permittivity_at_omega(*part.region, omega_of(k, l0));
}

std::vector<C> part_mass(const ProblemFD& problem, const VolumePart& part, std::size_t n_triplets,
                         const std::stop_token& stop, const BlockProgress& progress) {
  const TetMesh& mesh = problem.mesh;
  const Basis& basis = problem.dofs;
  const auto& offsets = basis.tet_triplet_offsets;
  QUELLON_ASSERT(!offsets.empty() && offsets.back() == n_triplets, "one element triplet list");
  std::vector<C> out(n_triplets, C{});
  // Tensors for the element loop: the part's on its tetrahedra, the vacuum's
  // permeability (the curl is not read).
  std::vector<MaterialTensor> eps(mesh.tets.size(), MaterialTensor{}), mu(mesh.tets.size(), MaterialTensor{});
  for (MaterialTensor& m : mu) m[0] = m[4] = m[8] = 1.0;
  for (std::size_t i = 0; i < part.tets.size(); ++i) eps.at(part.tets[i]) = part.eps[i];
  const ElementInputs in{mesh, basis, eps, mu};
  pool::ensure_started();
  constexpr std::size_t kRun = 64;
  std::atomic<std::uint64_t> runs_done{0};
  tbb::parallel_for(Range(0, part.tets.size(), kRun), [&](const Range& r) {
    std::vector<std::size_t> rows, cols;
    std::vector<C> curl;
    // Runs of kRun: on few threads a range is large, and the stop is looked at per run.
    for (std::size_t run = r.begin(); run < r.end(); run += kRun) {
      if (stop.stop_requested()) return;
      for (std::size_t i = run; i < std::min(r.end(), run + kRun); ++i) {
        const auto t = static_cast<std::size_t>(part.tets[i]);
        const std::size_t off = offsets.at(t), len = offsets.at(t + 1) - off;
        rows.resize(len);
        cols.resize(len);
        curl.resize(len);
        const TetWorkItem item{t, rows, cols, curl, std::span(out).subspan(off, len)};
        tet_assembly::element_matrices(in, std::span(&item, 1));
      }
      if (progress) progress(runs_done.fetch_add(1) + 1);
    }
  });
  return out;
}

}  // namespace quellon::fd::eigenmode_physics
