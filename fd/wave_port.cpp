/*
 * Solves for a port's mode on its face at f0, then serves its fields, surface coefficient and
 * source at any frequency from a table built on that result. create validates the spec, runs the
 * f0 solve and turns a missing mode or an unsuitable filling into an error. It then fills the
 * table, either from an exact dispersion law on a face of one material or by interpolating between
 * further solves across the sweep. The evaluation methods look the mode up in that table, and the
 * presence of its exact law decides whether the source is built from the electric field or from
 * the power partner.
 */
#include "fd/wave_port.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "common/cancel.hpp"
#include "common/diagnostics.hpp"
#include "common/text_format.hpp"
#include "fd/sparam.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon::fd {
namespace {

namespace v3 = tessark::vec3;

PortFormulation formulation_of(WaveModeKind k) {
  switch (k) {
    case WaveModeKind::Vector:
      return PortFormulation::Vector;
    case WaveModeKind::Te:
      return PortFormulation::Te;
    case WaveModeKind::Tm:
      return PortFormulation::Tm;
  }
  // Reached only if k holds a value outside the enumerators handled above; leaving out a default
  // case lets the compiler warn when one is added.
  internal_error("unknown wave mode kind");
}

// The tolerance is relative to the upper end: {2.2, 2.2} passes, {1.0, 2.2} does not. Using <=
// rather than < lets {0, 0} pass.
bool one_value(const std::array<double, 2>& range) { return range[1] - range[0] <= 1e-9 * std::abs(range[1]); }

// A port's mode solves take seconds each on a fine face, a score of them per port: each
// is checked for a stop before it starts (the sparse solver's seam checks within it) and
// reported when done, as a sweep reports its frequencies.
template <class Solve>
auto reported_solve(std::int32_t tag, const std::string& which, Solve&& solve) {
  // The check comes before the clock starts, so a pending stop costs no solve. The line below is
  // written whatever the solve returns, a missing mode included.
  cancel::check();
  const auto start = std::chrono::steady_clock::now();
  auto out = solve();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  diagnostics::write(fmt::format("    WavePort on tag {}: mode solve {} in {}ms\n", tag, which, text::fixed(ms, 1)));
  return out;
}

// Why the solve has no mode `mode_index`, from the modes it does find: a scalar solve
// finds every mode its mesh carries, propagating or not; the vector solve finds the
// propagating ones and counts modes of one effective index once.
Error no_mode(const FaceSpec::WaveNumerical& spec, const TetMesh& mesh, const PortModeInputs& pi,
              const SparseFactorMaker& solver) {
  const std::string head = fmt::format("WavePort on tag {}: the cross-section eigensolve at f0 = {} GHz found no mode {}",
                                       spec.tag, text::fixed(*spec.f0 / 1e9, 4), spec.mode_index);
  // This is a further eigensolve, run only once the wanted mode is known to be missing, to tell
  // the user what the face does carry.
  const std::vector<SolvedPortMode> found = port_eigen::solve_port_mode_range(mesh, pi, solver, spec.mode_index);
  const std::size_t n = found.size();
  if (spec.kind != WaveModeKind::Vector)
    return Error::runtime(fmt::format("{}; the port face as meshed carries {} {} modes: refine the port faces to carry "
                                      "more",
                                      head, n, spec.kind == WaveModeKind::Te ? "TE" : "TM"));
  // Modes are numbered from 0, so three found modes read "0 to 2". found.back() is evaluated only
  // when n is not zero.
  const std::string modes =
      n == 0 ? std::string("no propagating mode")
             : fmt::format("{} propagating mode{} (0 to {}, the last of effective index {})", n, n == 1 ? "" : "s",
                           n - 1, text::fixed(found.back().n_eff, 4));
  return Error::runtime(fmt::format(
      "{}; at f0 it found {}. Either mode {} does not propagate at f0, or it shares its effective index with another "
      "mode: the vector solve (mode_kind \"auto\") counts such modes once, as one combined mode (TE11 and TM11 of a "
      "rectangular guide are one), and mode_kind \"te\" or \"tm\" solves each alone; or the port face is meshed too "
      "coarsely to carry it (refine the port faces)",
      head, modes, spec.mode_index));
}

// What the solve says about the mode's company on the face, as the port's notes.
std::vector<std::string> mode_notes(const FaceSpec::WaveNumerical& spec, const SolvedPortMode& solved,
                                    const std::array<double, 3>& axis) {
  std::vector<std::string> out;
  const std::string what = fmt::format("WavePort on tag {}", spec.tag);
  const std::string axis_text = fmt::format("({}, {}, {})", text::plain(axis[0]), text::plain(axis[1]), text::plain(axis[2]));
  // set_size counts the port's own mode as well, so a set of 2 means one other mode.
  if (solved.set_size >= 2) {
    const std::size_t others = solved.set_size - 1;
    out.push_back(fmt::format(
        "{}: its face carries {} other propagating mode{} of the cut-off of its mode {} (the other member{} of a "
        "degenerate set, oriented by the axis {}{}): the port drives and reads its own member only, so power that "
        "the model turns into the other polarisation leaves through this face unread and counts as loss in the "
        "S-parameters, and a second port on the same face is refused",
        what, others, others == 1 ? "" : "s", spec.mode_index, others == 1 ? "" : "s", axis_text,
        spec.polarisation ? "" : ", the default; `polarisation` sets it"));
  }
  if (solved.ambiguous) {
    const std::size_t other = solved.ambiguous->index;
    out.push_back(fmt::format(
        "{}: its mode {} and mode {} have cut-offs {} % apart, closer than its face's mesh tells from one mode that "
        "the mesh splits in two; the port takes mode {} as a mode of its own. Give `polarisation` (the direction of "
        "the electric field you mean) to choose between them, or refine the port face",
        what, spec.mode_index, other, text::fixed(100.0 * solved.ambiguous->spread, 2), spec.mode_index));
  }
  return out;
}

}  // namespace

Result<WavePort> WavePort::create(const FaceSpec::WaveNumerical& spec, const BoundaryInputs& in) {
  if (!spec.f0)
    return fail(Error::value(fmt::format(
        "WavePort on tag {}: the frequency-domain backend needs f0 (the operating frequency of the 2D mode eigensolve)",
        spec.tag)));
  const std::string what = fmt::format("WavePort on tag {}", spec.tag);
  // Written as a negated comparison so that NaN is rejected too; infinity passes that test and is
  // caught by isfinite.
  if (!(*spec.f0 > 0.0) || !std::isfinite(*spec.f0))
    return fail(Error::value(fmt::format("{}: f0 must be positive and finite, got {} Hz", what, text::plain(*spec.f0))));
  QUELLON_TRY_STATUS(check_power(spec.power, what));
  if (!in.mode_solver || !*in.mode_solver)
    return fail(Error::not_implemented(fmt::format(
        "WavePort on tag {}: the cross-section eigensolve needs a sparse solver, and none is available", spec.tag)));
  // The masks are locals of create, so they last as long as pi and the copies the sweep makes of
  // it. An empty tag list leaves the matching mask of pi at its default.
  std::vector<std::uint8_t> pec, pmc;
  PortModeInputs pi;
  pi.face_triangles = in.faces;
  pi.formulation = formulation_of(spec.kind);
  pi.mode_index = spec.mode_index;
  pi.tet_er = in.tet_er;
  pi.tet_ur = in.tet_ur;
  if (!spec.pec_tags.empty()) pi.pec_mask = pec = in.mesh.node_mask_of_tags(spec.pec_tags);
  if (!in.pmc_tags.empty()) pi.pmc_mask = pmc = in.mesh.node_mask_of_tags(in.pmc_tags);
  // The free-space wave number in units of 1 / l0: at 1 GHz it is about 20.96 rad/m, so with l0 =
  // 0.001 k0 is about 0.02096. The sweep's solves below must scale it the same way.
  pi.k0 = constants::TWO_PI * *spec.f0 / constants::C0 * in.l0;
  pi.scalar_order = face_element_order(in);
  pi.polarisation = spec.polarisation;
  // Checked ahead of the eigensolve so that an unusable polarisation is refused before any time is
  // spent on it.
  QUELLON_TRY_STATUS(port_eigen::check_polarisation(in.mesh, pi, what));
  auto solved = reported_solve(spec.tag, fmt::format("at f0 = {} Hz", text::exponent(*spec.f0, 4)),
                               [&] { return port_eigen::solve_port_modes(in.mesh, pi, *in.mode_solver); });
  if (!solved) return fail(no_mode(spec, in.mesh, pi, *in.mode_solver));
  // The material ranges come back with the solved mode, so a mixed face can be refused for the
  // scalar kinds only after the solve.
  const bool one_material = one_value(solved->er_range) && one_value(solved->ur_range);
  if (!one_material && spec.kind != WaveModeKind::Vector)
    return fail(Error::value(fmt::format(
        "{}: the scalar {} solve needs a face of one material, but its er runs from {} to {} and its ur from {} to "
        "{}; mode_kind \"auto\" with f0 solves the full vector field of any filling",
        what, spec.kind == WaveModeKind::Te ? "TE" : "TM", text::plain(solved->er_range[0]),
        text::plain(solved->er_range[1]), text::plain(solved->ur_range[0]), text::plain(solved->ur_range[1]))));
  WavePort p;
  p.mode = solved->mode;
  p.number = in.port_number;
  p.power = spec.power;
  p.n_eff = solved->n_eff;
  const auto face = port_eigen::face_mesh(in.mesh, pi);
  // A polarisation given by the user comes first, then the face's default axis, and the x axis
  // only when no face mesh is available. This must read the solved mode before it is moved into
  // the table below.
  p.notes = mode_notes(spec, *solved, spec.polarisation ? *spec.polarisation
                                      : face                ? port_eigen::default_polarisation(*face)
                                                            : std::array<double, 3>{1.0, 0.0, 0.0});
  if (one_material) {
    p.modes = wave_modes::exact(*solved, *spec.f0, in.l0, spec.power);
  } else {
    const TetMesh& mesh = in.mesh;
    const SparseFactorMaker& solver = *in.mode_solver;
    // The f0 solve, then at most one per distinct frequency of the sweep.
    const std::size_t most = in.frequencies.size() + 1;
    // Starts at 1 because the f0 solve is already done, and is raised before the message is
    // formatted: with 11 sweep frequencies the first further solve reports "2 of at most 12".
    std::size_t made = 1;
    const WaveModeSolver at = [&](double f_hz) {
      // Works on a copy so that only k0 differs from the f0 solve. Several candidates are returned
      // rather than one mode, because the interpolation picks the one whose field best overlaps
      // that of a neighbouring solved frequency; the mode's number may change along the sweep.
      PortModeInputs q = pi;
      q.k0 = constants::TWO_PI * f_hz / constants::C0 * in.l0;
      ++made;
      return reported_solve(spec.tag, fmt::format("{} of at most {} at f = {} Hz", made, most, text::exponent(f_hz, 4)),
                            [&] { return port_eigen::solve_port_mode_range(mesh, q, solver, spec.mode_index + 1); });
    };
    // The callback refers to locals of create, which is sound because interpolated calls it only
    // while it runs.
    p.modes = wave_modes::interpolated(std::move(*solved), *spec.f0, in.frequencies, at, in.l0, spec.power);
  }
  return p;
}

std::optional<Vec3> WavePort::mode_field(const FreqContext& ctx, const Vec3& x) const {
  // The table gives one mode, or two or three with interpolation weights that already include the
  // power scaling. Between solves at 1, 2 and 3 GHz, a quadratic piece at 1.5 GHz uses factors
  // 0.375, 0.75 and -0.125, so a weight may be negative. Where the mode does not propagate the
  // weights are zero and the result is a zero vector, not an empty optional.
  const WaveModeAt at = modes.at(ctx.f_hz, ctx.k0);
  Vec3 e{};
  for (std::size_t i = 0; i < at.count; ++i)
    if (at.weights[i] != 0.0) e = v3::add(e, v3::scale(port_eigen::eval_transverse_field(*at.modes[i], x), at.weights[i]));
  return e;
}

std::optional<Vec3> WavePort::reading_field(const FreqContext& ctx, const Vec3& x) const {
  // An empty result means the electric field serves for reading as well; source_term relies on it
  // to choose its branch.
  if (modes.exact) return std::nullopt;
  const WaveModeAt at = modes.at(ctx.f_hz, ctx.k0);
  Vec3 h{};
  for (std::size_t i = 0; i < at.count; ++i)
    if (at.weights[i] != 0.0)
      h = v3::add(h, v3::scale(port_eigen::eval_power_partner(*at.modes[i], x, modes.tri_ur, modes.ez_factor),
                               at.weights[i]));
  return h;
}

std::complex<double> WavePort::gamma(const FreqContext& ctx) const {
  const WaveModeAt at = modes.at(ctx.f_hz, ctx.k0);
  // Without propagation beta is 0, so the coefficient vanishes whatever the ratio.
  return {0.0, at.beta * at.admittance_ratio};
}

std::optional<CVec3> WavePort::source_term(const FreqContext& ctx, const Vec3& x) const {
  // The power partner already carries the magnetic field's weighting, so it is multiplied by beta
  // alone; gamma would apply the admittance ratio a second time. The electric field in the other
  // branch lacks that ratio and therefore needs gamma.
  if (const std::optional<Vec3> h = reading_field(ctx, x)) return port_terms::incident_source(beta(ctx), *h);
  return port_terms::incident_source(gamma(ctx).imag(), *mode_field(ctx, x));
}

}  // namespace quellon::fd
