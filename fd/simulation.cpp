/*
 * Turns a tagged tetrahedral mesh, a model and solver settings into a `ProblemFD`, reporting each
 * stage as it goes. `ProblemFD::create` drives the order of work: scale the mesh, resolve material
 * tags, choose element orders, find the conductor triangles, number the unknowns, build the
 * boundary models and check the ports. The length scale set at the start is shared by everything
 * after it, since edge lengths and layer positions are then in units of it. The checks on coarse
 * cells and on order 1 elements at singular edges, like the cutoff check, produce notes that are
 * reported and stored without stopping the setup.
 */
#include "fd/simulation.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "common/cancel.hpp"
#include "common/diagnostics.hpp"
#include "common/internal_error.hpp"
#include "fd/order.hpp"
#include "fd/setup_report.hpp"
#include "fd/singular_edges.hpp"

namespace quellon::fd {
namespace {

using Clock = std::chrono::steady_clock;

void report(const std::string& line) { diagnostics::write(line); }

double ms_since(Clock::time_point start) {
  return std::max(0.0, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

// Scales the mesh by its mean edge length unless told not to; the mesh keeps L0 as
// its length scale.
void normalise(TetMesh& mesh) {
  // Leaves the mesh and its length scale as they came and writes no report line; `create` goes on
  // with whatever `length_scale` the mesh carries.
  if (std::getenv("QUELLON_NO_NORMALIZE") != nullptr) return;
  double l0 = mesh.length_scale;
  // A scale other than 1.0 marks a mesh that was already scaled, so it is only reported and not
  // divided a second time.
  if (l0 == 1.0) {
    if (!mesh.edges.empty()) {
      double sum = -0.0;
      for (const double len : mesh.edge_lengths) sum += len;
      const double mean = sum / static_cast<double>(mesh.edge_lengths.size());
      // False for a zero or NaN mean, which would otherwise ruin the coordinates. With a mean edge
      // of 0.002, a node at 0.004 moves to 2 and `length_scale` becomes 0.002.
      if (mean > 0.0) {
        l0 = mean;
        const double inv = 1.0 / l0;
        for (auto& p : mesh.nodes)
          for (double& c : p) c *= inv;
        for (double& len : mesh.edge_lengths) len *= inv;
        mesh.length_scale = l0;
      }
    }
  }
  report(setup_report::normalisation(l0));
}

// Gives one region per material in model order, even when its tag matches no volume and its
// tetrahedron list stays empty. The order matters: where regions overlap, `per_tet_value` lets the
// later one win.
std::vector<MaterialRegion> material_regions(const TetMesh& mesh, const Model& model) {
  std::vector<MaterialRegion> regions;
  regions.reserve(model.materials.size());
  std::vector<std::uint8_t> has_material(mesh.tets.size(), 0);
  for (const MaterialSpec& m : model.materials) {
    MaterialRegion r;
    const auto group = mesh.volume_tags.find(m.volume_tag);
    if (group != mesh.volume_tags.end()) {
      r.tets.assign(group->second.begin(), group->second.end());
      // An index past the mesh is just left out of the vacuum count here; `per_tet_value` asserts
      // on it later.
      for (const Index t : r.tets)
        if (t < has_material.size()) has_material[t] = 1;
      report(setup_report::material(m, r.tets.size()));
    } else {
      report(setup_report::volume_without_tets(m.volume_tag));
    }
    // Debye takes precedence when a material carries both models.
    if (m.debye)
      r.dispersion = *m.debye;
    else if (m.drude)
      r.dispersion = *m.drude;
    if (r.dispersion) report(setup_report::dispersive());
    r.cond_diag = m.cond_diag;
    r.er_diag = m.er_diag;
    r.ur_diag = m.ur_diag;
    r.er = m.er;
    r.ur = m.ur;
    r.tand = m.tand;
    r.conductivity = m.conductivity;
    regions.push_back(std::move(r));
  }
  // Tetrahedra no material names are vacuum: said, so that a solid left without one
  // is seen.
  const auto vacuum = static_cast<std::size_t>(std::count(has_material.begin(), has_material.end(), 0));
  if (vacuum > 0) report(setup_report::vacuum(vacuum, mesh.tets.size()));
  return regions;
}

// Order 1 where a tetrahedron's wavenumber at the highest frequency times its longest
// edge is below theta, else 2.
Result<ElementOrder> adaptive_order(const TetMesh& mesh, const ProblemSettings& settings,
                                    const std::vector<MaterialRegion>& regions) {
  double f_max = 0.0;
  for (const double f : settings.frequencies) f_max = std::max(f_max, f);
  const std::size_t n = mesh.tets.size();
  QUELLON_TRY(tensors, materials::material_tensors(n, regions, true, std::nullopt, f_max));
  // Wavenumber in vacuum per unit of normalised length, so that it can multiply the scaled edge
  // lengths directly. At 1 GHz with a length scale of 0.01 m it is about 20.96 * 0.01 = 0.21.
  const double k0l = mesh.length_scale * (f_max * constants::TWO_PI / constants::C0);
  std::vector<double> k(n);
  for (std::size_t t = 0; t < n; ++t) {
    const auto& e = tensors.eps.at(t);
    const auto& m = tensors.mu.at(t);
    // Entries 0, 4 and 8 are the tensor's diagonal. The floor of 1 keeps a negative real part, as
    // a Drude metal can have, out of the square root and never lets a material count as less than
    // vacuum.
    const double er = std::max({1.0, e[0].real(), e[4].real(), e[8].real()});
    const double ur = std::max({1.0, m[0].real(), m[4].real(), m[8].real()});
    k[t] = k0l * std::sqrt(er * ur);
  }
  QUELLON_ASSERT(k.size() == n, "one wavenumber per tetrahedron");
  std::vector<std::uint8_t> per_tet(n);
  std::size_t n1 = 0;
  // Continuing the 1 GHz example, er = 4 doubles 0.21 to 0.42, and a longest edge of 1.5 gives
  // 0.63: order 1 for a theta of 0.7, order 2 for 0.5.
  for (std::size_t t = 0; t < n; ++t) {
    double h = 0.0;
    for (const Index e : mesh.tet_edges.at(t)) h = std::max(h, mesh.edge_lengths.at(e));
    // NaN products take order 2.
    per_tet[t] = k[t] * h < settings.theta ? 1 : 2;
    if (per_tet[t] == 1) ++n1;
  }
  report(setup_report::order_policy(settings.theta, f_max, n1, n));
  return order::from_per_tet(mesh, std::move(per_tet));
}

Result<ElementOrder> element_order(const TetMesh& mesh, const ProblemSettings& settings,
                                   const std::vector<MaterialRegion>& regions) {
  switch (settings.order_policy) {
    case OrderPolicy::Uniform:
      return order::uniform(mesh, settings.order);
    case OrderPolicy::Adaptive:
      return adaptive_order(mesh, settings, regions);
  }
  // Reached only by a value outside the enum, since both cases return.
  internal_error("unknown order policy");
}

// The driven ports with a modal field whose propagation constant is not positive at
// some frequency of the sweep (a lumped port has none to lose).
std::vector<CutoffNote> ports_below_cutoff(std::span<const Port> ports, std::span<const Tag> tags,
                                     std::span<const double> frequencies, double l0) {
  // `tags` must run parallel to `ports`. `number` counts driven ports only, lumped ones included,
  // so it differs from the index: for a non-port boundary, a lumped port and a wave port, the wave
  // port is number 2 but takes its tag from `tags[2]`.
  std::vector<CutoffNote> out;
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const Port& p = ports[i];
    if (!p.is_port()) continue;
    ++number;
    if (p.lumped_excitation()) continue;
    CutoffNote note{number, tags[i], {}, frequencies.size()};
    // The negated comparison also lists a frequency whose propagation constant is NaN.
    for (const double f : frequencies)
      if (!(p.beta(FreqContext::at(f, l0)) > 0.0)) note.frequencies.push_back(f);
    if (!note.frequencies.empty()) out.push_back(std::move(note));
  }
  return out;
}

std::vector<PmlRegion> pml_regions(const TetMesh& mesh, const Model& model, double l0) {
  std::vector<PmlRegion> out;
  out.reserve(model.pml.size());
  for (const PmlSpec& p : model.pml) {
    PmlRegion r;
    const auto group = mesh.volume_tags.find(p.volume_tag);
    if (group != mesh.volume_tags.end()) {
      r.tets.assign(group->second.begin(), group->second.end());
      report(setup_report::pml(p, r.tets.size()));
    } else {
      report(setup_report::pml_without_tets(p.volume_tag));
    }
    r.er_base = p.er_base;
    r.ur_base = p.ur_base;
    r.direction = p.direction;
    r.inner_face = p.inner_face / l0;
    r.thickness = p.thickness / l0;
    r.exponent = p.exponent;
    r.delta_max = p.delta_max;
    out.push_back(std::move(r));
  }
  return out;
}

// One value per tetrahedron: 1, then each region's scalar (or the mean of its
// diagonal), later regions overwriting earlier ones.
template <class Scalar, class Diagonal>
std::vector<double> per_tet_value(std::span<const MaterialRegion> regions, std::size_t n_tets, Scalar scalar,
                                  Diagonal diagonal) {
  std::vector<double> out(n_tets, 1.0);
  for (const MaterialRegion& r : regions) {
    const std::optional<Triple>& d = diagonal(r);
    // A diagonal, when present, replaces the scalar altogether: (2, 2, 5) gives 3 whatever the
    // scalar says.
    const double v = d ? ((*d)[0] + (*d)[1] + (*d)[2]) / 3.0 : scalar(r);
    for (const Index t : r.tets) {
      QUELLON_ASSERT(t < n_tets, fmt::format("tetrahedron {} of a material region is beyond the mesh", t));
      out[t] = v;
    }
  }
  return out;
}

}  // namespace

namespace simulation {

// Collects the perfectly conducting triangles in ascending order, each once. Triangles under
// `pec_tags` conduct wherever they lie, even if a face entry shares the tag. Outer triangles that
// nothing claims conduct by default. Tags listed by a numerical wave port count as claimed, so
// they conduct only if the model's own `pec_tags` names them too.
std::vector<Index> conductor_triangles(const TetMesh& mesh, const Model& model) {
  const std::size_t n = mesh.tris.size();
  std::vector<std::uint8_t> pec(n, 0), claimed(n, 0);
  auto mark = [&](std::vector<std::uint8_t>& set, Tag tag) {
    const auto group = mesh.face_tags.find(tag);
    if (group == mesh.face_tags.end()) return;
    for (const Index f : group->second) set.at(f) = 1;
  };
  for (const Tag t : model.pec_tags) mark(pec, t);
  claimed = pec;
  for (const FaceSpec& spec : model.faces) {
    mark(claimed, spec.tag());
    if (const auto* w = std::get_if<FaceSpec::WaveNumerical>(&spec.value))
      for (const Tag t : w->pec_tags) mark(claimed, t);
  }
  // No second tetrahedron means the triangle lies on the outer boundary; an unclaimed interior
  // triangle stays an ordinary one.
  for (std::size_t f = 0; f < n; ++f)
    if (mesh.tri_tets[f][1] == NONE && !claimed[f]) pec[f] = 1;
  std::vector<Index> out;
  for (std::size_t f = 0; f < n; ++f)
    if (pec[f]) out.push_back(f);
  return out;
}

std::vector<double> mu_r_per_tet(std::span<const MaterialRegion> regions, std::size_t n_tets) {
  return per_tet_value(
      regions, n_tets, [](const MaterialRegion& r) { return r.ur; },
      [](const MaterialRegion& r) -> const std::optional<Triple>& { return r.ur_diag; });
}

// A dispersive region contributes its plain `er` here; its Debye or Drude model is not evaluated.
std::vector<double> eps_r_per_tet(std::span<const MaterialRegion> regions, std::size_t n_tets) {
  return per_tet_value(
      regions, n_tets, [](const MaterialRegion& r) { return r.er; },
      [](const MaterialRegion& r) -> const std::optional<Triple>& { return r.er_diag; });
}

// Compares each tetrahedron's longest edge with the wavelength in its material at the highest
// finite frequency, the eigenmode's first setting included. Two notes fill in one pass: `note` for
// cells past the limit of their order, `advice` for order 1 cells past the stricter advisory
// ratio. The first wins if it has any cell, then the second, else nothing is returned.
std::optional<CoarseMeshNote> coarse_mesh(const TetMesh& mesh, std::span<const MaterialRegion> regions,
                                          const ProblemSettings& settings,
                                          std::span<const std::uint8_t> order_per_tet) {
  double f = 0.0;
  for (const double x : settings.frequencies)
    if (std::isfinite(x)) f = std::max(f, x);
  if (settings.eigenmode && std::isfinite(settings.eigenmode->first)) f = std::max(f, settings.eigenmode->first);
  const std::size_t n = mesh.tets.size();
  QUELLON_ASSERT(order_per_tet.size() == n, "one order per tetrahedron");
  if (!(f > 0.0) || n == 0) return std::nullopt;
  // The refractive index of every tetrahedron from the real parts of its material, as
  // the wave sees them (a conductor's loss does not shorten it); vacuum, or less, is 1.
  std::vector<double> index(n, 1.0);
  for (const MaterialRegion& r : regions) {
    const double er = materials::permittivity_at(r, f).real();
    // A dispersive region ignores its diagonal and uses the permittivity evaluated at `f` on all
    // three axes.
    const Triple e = r.er_diag && !r.dispersion ? *r.er_diag : Triple{er, er, er};
    const Triple m = r.ur_diag.value_or(Triple{r.ur, r.ur, r.ur});
    // Takes the largest value over the axes, hence the shortest wavelength: a diagonal of (2, 2,
    // 8) with unit permeability gives sqrt(8), about 2.83.
    const double value = std::sqrt(std::max({1.0, e[0], e[1], e[2]}) * std::max({1.0, m[0], m[1], m[2]}));
    // Overlapping regions keep the larger index, unlike `per_tet_value`, where the later region
    // replaces the earlier.
    for (const auto t : r.tets) index.at(t) = std::max(index.at(t), value);
  }
  CoarseMeshNote note{.f_hz = f, .n_tets = n, .eigenmode = settings.eigenmode.has_value()};
  CoarseMeshNote advice{.order = 1, .f_hz = f, .eigenmode = note.eigenmode, .advisory = true};
  double worst = 0.0;  // the largest ratio over its order's limit
  for (std::size_t t = 0; t < n; ++t) {
    double h = 0.0;
    for (const Index edge : mesh.tet_edges.at(t)) h = std::max(h, mesh.edge_lengths.at(edge));
    // Back to physical length, because the wavelength below is in metres. At 10 GHz and index 2 it
    // is about 0.015 m, so an edge of 0.005 m gives a ratio of 0.33.
    h *= mesh.length_scale;
    const double wavelength = constants::C0 / (f * index[t]);
    const double ratio = h / wavelength;
    const double past = ratio / CoarseMeshNote::limit(order_per_tet[t]);
    if (past > 1.0) {
      ++note.n_over;
      note.n_over_order1 += order_per_tet[t] == 1;
    }
    // Ranks by the excess over the cell's own limit rather than by the raw ratio, so cells of
    // different orders compare fairly. The figures are recorded below the limit too, but `note` is
    // returned only when some cell exceeds it.
    if (past > worst) {
      worst = past;
      note.ratio = ratio;
      note.order = order_per_tet[t];
      note.h = h;
      note.wavelength = wavelength;
    }
    // From here on only order 1 cells count, so `advice.n_tets` is their number and not the size
    // of the mesh.
    if (order_per_tet[t] != 1) continue;
    ++advice.n_tets;
    if (ratio > CoarseMeshNote::kAdviceOrder1) ++advice.n_over;
    if (ratio > advice.ratio) {
      advice.ratio = ratio;
      advice.h = h;
      advice.wavelength = wavelength;
    }
  }
  if (note.n_over > 0) return note;
  if (advice.n_over == 0) return std::nullopt;
  advice.n_over_order1 = advice.n_over;
  return advice;
}

// Counts the order 1 tetrahedra that touch a singular edge, in three steps: mark the conducting
// triangles, number the media, then let `singular_edges` derive a node mask from both. Returns
// nothing when no element has order 1, before any of that work, or when none of them touches such
// an edge.
std::optional<SingularOrderNote> order1_at_singularities(const TetMesh& mesh, const Model& model,
                                                          std::span<const MaterialRegion> regions,
                                                          std::span<const Index> pec,
                                                          std::span<const std::uint8_t> order_per_tet) {
  const std::size_t n = mesh.tets.size();
  QUELLON_ASSERT(order_per_tet.size() == n, "one order per tetrahedron");
  SingularOrderNote note;
  note.n_order1 = static_cast<std::size_t>(std::count(order_per_tet.begin(), order_per_tet.end(), 1));
  if (note.n_order1 == 0) return std::nullopt;
  // Surface-impedance faces join the perfect conductors here, although `pec` leaves them out.
  std::vector<std::uint8_t> conductor(mesh.tris.size(), 0);
  for (const Index f : pec) conductor.at(f) = 1;
  for (const FaceSpec& spec : model.faces)
    if (std::holds_alternative<FaceSpec::SurfaceImpedance>(spec.value))
      if (const auto group = mesh.face_tags.find(spec.tag()); group != mesh.face_tags.end())
        for (const Index f : group->second) conductor.at(f) = 1;
  // Regions of equal permittivity, permeability and conductivity are one medium.
  const std::vector<double> er = eps_r_per_tet(regions, n), ur = mu_r_per_tet(regions, n);
  // Later regions overwrite earlier ones, as in `per_tet_value`, so the three parts of a medium's
  // key come from the same region where regions overlap.
  std::vector<double> sigma(n, 0.0);
  for (const MaterialRegion& r : regions)
    for (const auto t : r.tets) sigma.at(t) = r.conductivity;
  // Media are numbered by first appearance with exact comparison: keys A, B, A give 0, 1, 0. The
  // linear search costs one pass over the distinct media per tetrahedron.
  std::vector<std::array<double, 3>> media;
  std::vector<std::uint32_t> medium(n);
  for (std::size_t t = 0; t < n; ++t) {
    const std::array<double, 3> key{er[t], ur[t], sigma[t]};
    auto it = std::find(media.begin(), media.end(), key);
    if (it == media.end()) it = media.insert(media.end(), key);
    medium[t] = static_cast<std::uint32_t>(it - media.begin());
  }
  const SingularEdges edges = singular_edges(mesh, conductor, medium);
  note.conductor_edges = edges.conductor_edges;
  note.material_edges = edges.material_edges;
  // One marked node is enough, so a tetrahedron that meets a singular edge only at a corner counts
  // as well.
  for (std::size_t t = 0; t < n; ++t) {
    if (order_per_tet[t] != 1) continue;
    const auto& v = mesh.tets[t];
    note.n_touching += std::any_of(v.begin(), v.end(), [&](Index node) { return edges.node_mask.at(node) != 0; });
  }
  if (note.n_touching == 0) return std::nullopt;
  return note;
}

// Fails when the model has any periodic pair, naming them all in the form "(3, 4), (7, 8)".
// `create` calls it first, so such a model is turned away before the mesh is touched.
Status refuse_periodic(const Model& model) {
  if (model.periodic.empty()) return {};
  std::vector<std::string> pairs;
  for (const auto& [a, b] : model.periodic) pairs.push_back(fmt::format("({}, {})", a, b));
  return fail(Error::value(fmt::format(
      "periodic pairs are not supported in the frequency-domain solver: the model pairs the face tags {}; run a "
      "periodic cell in the time domain (TdSession.from_model)",
      fmt::join(pairs, ", "))));
}

}  // namespace simulation

Result<ProblemFD> ProblemFD::create(TetMesh mesh, Model model, ProblemSettings settings,
                                    const SparseFactorMaker& mode_solver) {
  QUELLON_TRY_STATUS(simulation::refuse_periodic(model));
  const auto start = Clock::now();
  // An empty mesh has no length to normalise by and no field to solve for.
  if (mesh.tets.empty()) return fail(Error::runtime("the mesh has no tetrahedra: there is nothing to solve"));
  // Each stage first checks for a stop request (Ctrl-C through the binding's watcher);
  // the wave ports' mode solves check inside theirs too.
  normalise(mesh);
  // Read only after `normalise`, which may change it; every later division by `l0` must match the
  // scaled coordinates.
  const double l0 = mesh.length_scale;
  std::vector<MaterialRegion> regions = material_regions(mesh, model);

  cancel::check();
  QUELLON_TRY(order, element_order(mesh, settings, regions));
  cancel::check();
  std::vector<Index> pec = simulation::conductor_triangles(mesh, model);
  std::optional<SingularOrderNote> singular;
  // Only the adaptive policy is checked, since there the code and not the user picks where order 1
  // goes.
  if (settings.order_policy == OrderPolicy::Adaptive) {
    singular = simulation::order1_at_singularities(mesh, model, regions, pec, order.per_tet);
    if (singular) report(setup_report::order1_at_singularities(*singular));
  }
  cancel::check();
  // `order` is moved from here, so the check above must read it first and later code goes through
  // `dofs.order`.
  Basis dofs = Basis::create(mesh, std::move(order));
  // The number of unknowns if every element had order 2, two per edge and two per triangle,
  // reported beside the actual count. A single tetrahedron gives 2 * (6 + 4) = 20.
  const std::size_t n2 = 2 * (mesh.edges.size() + mesh.tris.size());
  report(setup_report::size(mesh.tets.size(), dofs.n_dofs, n2));
  std::optional<CoarseMeshNote> coarse = simulation::coarse_mesh(mesh, regions, settings, dofs.order.per_tet);
  if (coarse) report(setup_report::coarse_mesh(*coarse));

  // Stays +inf for an empty sweep, and a NaN frequency is passed over because the comparison is
  // false.
  double f_min = std::numeric_limits<double>::infinity();
  for (const double f : settings.frequencies)
    if (f < f_min) f_min = f;

  const std::vector<double> tet_er = simulation::eps_r_per_tet(regions, mesh.tets.size());
  const std::vector<double> tet_ur = simulation::mu_r_per_tet(regions, mesh.tets.size());
  BoundarySetup setup;
  setup.l0 = l0;
  setup.f_min = f_min;
  setup.tet_er = tet_er;
  setup.tet_ur = tet_ur;
  setup.frequencies = settings.frequencies;
  setup.face_order = dofs.order.per_face;
  setup.mode_solver = mode_solver;
  std::vector<Tag> model_tags;  // the face tag of every model built
  std::vector<std::string> port_notes;
  // Must be set before `build_boundary_models` runs. It fills `model_tags` and `port_notes` by
  // reference; a tag is added only for a record that was built, which keeps the tags in step with
  // the models.
  setup.on_record = [&](const FaceRecordReport& r) {
    report(setup_report::face_record(model.faces.at(r.record), r, mesh, l0));
    if (r.outcome != FaceOutcome::Built) return;
    model_tags.push_back(model.faces.at(r.record).tag());
    if (const auto* wave = std::get_if<WavePort>(&r.port->model()))
      for (const std::string& note : wave->notes) {
        report("  WARNING: " + note + "\n");
        port_notes.push_back(note);
      }
  };
  cancel::check();
  QUELLON_TRY(models, build_boundary_models(mesh, model.faces, setup));
  cancel::check();
  // Needs the completed `model_tags`, so it has to follow the build.
  std::vector<CutoffNote> cutoff = ports_below_cutoff(models.ports, model_tags, settings.frequencies, l0);
  for (const CutoffNote& note : cutoff) report(setup_report::cutoff(note));

  // The constraint is computed here only to report how many unknowns remain free; the problem
  // stores `pec`, not this result.
  const FreeDofs free = constrain_faces(dofs, mesh.tri_edges, pec);
  report(setup_report::conductors(pec.size(), dofs.n_dofs, free.free.size()));
  std::vector<PmlRegion> pmls = pml_regions(mesh, model, l0);
  report(setup_report::done(ms_since(start)));

  // `mesh`, `dofs` and `model` are moved out here, so any new step that reads them belongs above.
  // The length scale travels inside the mesh.
  return ProblemFD{std::move(settings), std::move(mesh),         std::move(dofs),
                   std::move(model),    std::move(models.ports), std::move(models.port_faces),
                   std::move(pec),      std::move(regions),      std::move(pmls),
                   std::move(cutoff),   coarse,                singular,
                   std::move(port_notes)};
}

}  // namespace quellon::fd
