/*
 * Formats the set-up report as strings and prints nothing itself. Lines about a face go through
 * face_record, which picks the text by the outcome of the record and, for a built one, visits the
 * kind of its specification and fetches the matching model. The longer warnings come as a pair: a
 * message function holds the bare text, and a second one adds the indent, the WARNING mark and the
 * newline. Values taken from built models are mostly in normalised length and are scaled by l0,
 * while those of the specifications are printed in their own units.
 */
#include "fd/setup_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "common/internal_error.hpp"
#include "common/text_format.hpp"
#include "core/constants.hpp"

namespace quellon::fd::setup_report {
namespace {

// Joins one lambda per face kind into a single visitor. There is no catch-all lambda, so a new
// alternative in the variant fails to compile until model_line handles it.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

using text::exponent;
using text::fixed;

// The model a Built record made, as its own kind.
template <class Kind>
const Kind& built_model(const FaceRecordReport& r) {
  // Both assertions guard the pairing of specification and model: the caller picks Kind from the
  // specification, and a record holding another kind stops here instead of printing wrong fields.
  // The reference returned points into the report's port, so it lives no longer than that.
  QUELLON_ASSERT(r.port != nullptr, "a built face record has its model");
  const Kind* k = std::get_if<Kind>(&r.port->model());
  QUELLON_ASSERT(k != nullptr, "a face record builds the model of its own kind");
  return *k;
}

const char* flag(bool b) { return b ? "true" : "false"; }

// How a wave port's mode follows the frequency, and its impedance at f0.
std::string wave_mode_line(const WavePort& p, const FaceSpec::WaveNumerical& s, double l0) {
  // A specification without f0 is evaluated and printed at 0.
  const double f0 = s.f0.value_or(0.0);
  const double z0 = p.impedance(FreqContext::at(f0, l0));
  const WaveModeTable& t = p.modes;
  // Two kinds of table give two texts: a closed dispersion formula holds at every frequency, so
  // there are no solves to count, while the other table reports how many frequencies were solved
  // and how the rest are interpolated.
  if (t.exact) {
    // kc2 is the square of a wavenumber per normalised length, hence the division by l0 for hertz.
    // With kc2 = 1, er_ur = 1 and l0 = 0.01 m the cut-off is 4.771 GHz; er_ur = 4 halves it. A kc2
    // of zero or less gives 0 and never reaches the square root.
    const ExactDispersion& e = *t.exact;
    // kc per normalised length -> the cut-off frequency c0 kc / (2 pi sqrt(er ur) l0).
    const double fc = e.kc2 > 0.0 ? constants::C0 * std::sqrt(e.kc2) / (constants::TWO_PI * std::sqrt(e.er_ur) * l0) : 0.0;
    // A mode with a voltage is reported as a TEM line whatever fc came to.
    const std::string cut = e.voltage ? "TEM line, no cut-off" : fmt::format("cut-off {}GHz", fixed(fc * 1e-9, 3));
    return fmt::format("    mode at every frequency from f0: one material (er*ur={}), {}, Z(f0)={}Ohm\n",
                       fixed(e.er_ur, 3), cut, fixed(z0, 2));
  }
  return fmt::format(
      "    mode solved at {} frequencies for {} of the sweep ({}ms after f0), interpolated between solves where a "
      "straight line misses the solved middle by at most {}, Z(f0)={}Ohm\n",
      t.solves, t.sweep_frequencies, fixed(t.solve_ms, 0), text::plain(wave_modes::kInterpolationTolerance),
      fixed(z0, 2));
}

// The line of a built record. Each branch mixes the user's specification s with the built model,
// and the units differ: lengths from the model go through mm, those from the specification are
// already in metres.
std::string model_line(const FaceSpec& spec, const FaceRecordReport& r, double l0) {
  // Normalised length to millimetres: 2.286 with l0 = 0.01 m prints as 22.86.
  const auto mm = [l0](double normalised) { return fixed(normalised * l0 * 1000.0, 2); };
  return std::visit(
      Overloaded{
          [&](const FaceSpec::Rectangular& s) {
            const auto& p = built_model<RectWaveguidePort>(r);
            return fmt::format("  Port {}: rectangular, tag={}, TE{}{}, dims=({}mm, {}mm), er={}\n", p.number, s.tag,
                               s.mode[0], s.mode[1], mm(p.a), mm(p.b), fixed(s.er, 1));
          },
          [&](const FaceSpec::Floquet& s) {
            const auto& p = built_model<FloquetPort>(r);
            // Mode number 1 prints as TE/S and every other number as TM/P. The area is normalised
            // twice over, so it takes l0 squared, then 1e6 for square millimetres.
            return fmt::format("  Port {}: floquet, tag={}, mode={} ({}), theta={}deg, phi={}deg, A={}mm^2\n",
                               p.number, s.tag, s.mode_nr, s.mode_nr == 1 ? "TE/S" : "TM/P",
                               fixed(s.scan_theta_deg, 1), fixed(s.scan_phi_deg, 1),
                               fixed(p.area * l0 * l0 * 1e6, 2));
          },
          [&](const FaceSpec::UserDefined& s) {
            const auto& p = built_model<UserDefinedPort>(r);
            return fmt::format("  Port {}: user_defined, tag={}, E=({},{},{}), P={}W\n", p.number, s.tag,
                               fixed(s.e_field[0], 3), fixed(s.e_field[1], 3), fixed(s.e_field[2], 3),
                               fixed(s.power, 2));
          },
          [&](const FaceSpec::Coax& s) {
            const auto& p = built_model<CoaxPort>(r);
            // The radii are in metres and need no l0. The impedance is asked for with a default
            // frequency context, as the line shows one value without a frequency.
            return fmt::format("  Port {}: coax, tag={}, Ri={}mm, Ro={}mm, er={}, Z0={}Ohm\n", p.number, s.tag,
                               fixed(s.ri * 1000.0, 3), fixed(s.ro * 1000.0, 3), fixed(s.er, 2),
                               fixed(p.impedance(FreqContext{}), 2));
          },
          [&](const FaceSpec::Lumped& s) {
            const auto& p = built_model<LumpedPort>(r);
            return fmt::format("  Port {}: lumped, tag={}, Z0={}Ohm, dir=({},{},{})\n", p.number, s.tag,
                               fixed(s.z0, 0), fixed(s.direction[0], 1), fixed(s.direction[1], 1),
                               fixed(s.direction[2], 1));
          },
          [&](const FaceSpec::Abc& s) {
            // Called for its assertions alone: the line needs nothing from the model, but a record
            // with the wrong one still stops here.
            built_model<AbcBoundary>(r);
            return fmt::format("  ABC: tag={}\n", s.tag);
          },
          [&](const FaceSpec::Pmc&) -> std::string { internal_error("a magnetic wall builds no model"); },
          [&](const FaceSpec::LumpedElement& s) {
            const auto& e = built_model<LumpedElement>(r);
            // R, L and C are the specification's values, while the width and height come from the
            // model and are scaled back by l0.
            return fmt::format("  LumpedElement: tag={}, R={}Ohm, L={}H, C={}F, w={}mm, h={}mm\n", s.tag,
                               fixed(s.r, 2), exponent(s.l, 2), to_text(s.c), mm(e.w), mm(e.h));
          },
          [&](const FaceSpec::WaveNumerical& s) {
            const auto& p = built_model<WavePort>(r);
            // Gives two lines in one string: the port with its own build time, then the line on
            // how its mode follows the frequency.
            return fmt::format("  Port {}: wave_numerical, tag={}, f0={}GHz, kind={}, mode_idx={}, n_eff={} ({}ms)\n",
                               p.number, s.tag, fixed(s.f0.value_or(0.0) * 1e-9, 3), to_text(s.kind), s.mode_index,
                               fixed(p.n_eff, 3), fixed(r.build_ms, 0)) +
                   wave_mode_line(p, s, l0);
          },
          [&](const FaceSpec::SurfaceImpedance& s) {
            // As for the absorbing boundary, only the kind of the model is checked.
            built_model<SurfaceImpedance>(r);
            return fmt::format("  SurfaceImpedance: tag={}, sigma={}S/m, ur={}, er={}, t={}, two_sided={}, sheet={}\n",
                               s.tag, exponent(s.conductivity, 2), fixed(s.mur, 2), fixed(s.er, 2),
                               to_text(s.thickness), flag(s.two_sided), flag(s.sheet));
          },
      },
      spec.value);
}

}  // namespace

std::string normalisation(double l0) {
  return fmt::format("  Geometry normalized: L0 = {} m (mean edge length)\n", exponent(l0, 6));
}

std::string material(const MaterialSpec& m, std::size_t n_tets) {
  return fmt::format("  Material: tag={}, er={}, ur={}, tand={}, cond={}, {} tets\n", m.volume_tag, fixed(m.er, 2),
                     fixed(m.ur, 2), fixed(m.tand, 4), exponent(m.conductivity, 2), n_tets);
}

std::string vacuum(std::size_t n_tets, std::size_t of) {
  return fmt::format("  Vacuum: {} of the {} tets have no material: er=1.00, ur=1.00, lossless\n", n_tets, of);
}

// Only a warning text; the caller decides whether the set-up goes on.
std::string volume_without_tets(Tag tag) { return fmt::format("  WARNING: volume tag {} has no tets\n", tag); }

std::string dispersive() { return "    (dispersive: er(f) recomputed per frequency)\n"; }

std::string order_policy(double theta, double f_max, std::size_t n_order1, std::size_t n_tets) {
  return fmt::format("  Order policy (θ = {}, f = {} Hz): {} of {} cells at order 1\n", text::plain(theta),
                     exponent(f_max, 4), n_order1, n_tets);
}

// The saving appears only when n_dofs is below n2, which also rules out a division by n2 = 0.
// Example: 6000 DOFs against 10000 give "40% fewer".
std::string size(std::size_t n_tets, std::size_t n_dofs, std::size_t n2) {
  std::string saving;
  if (n_dofs < n2)
    saving = fmt::format(" ({}% fewer than uniform order 2)",
                         fixed((1.0 - static_cast<double>(n_dofs) / static_cast<double>(n2)) * 100.0, 0));
  return fmt::format("Quellon - {} tets, {} DOFs{}\n", n_tets, n_dofs, saving);
}

// Model details are read only for a built record; the two other outcomes need no model, so
// report.port may be null for them.
std::string face_record(const FaceSpec& spec, const FaceRecordReport& report, const TetMesh& mesh, double l0) {
  switch (report.outcome) {
    case FaceOutcome::Natural: {
      // A tag that the mesh does not know counts as 0 triangles instead of failing the report.
      const auto group = mesh.face_tags.find(spec.tag());
      const std::size_t n = group == mesh.face_tags.end() ? 0 : group->second.size();
      return fmt::format("  PMC: tag={}, {} triangles (natural BC)\n", spec.tag(), n);
    }
    case FaceOutcome::Empty:
      // The number printed is the position of the kind in the specification's variant, so
      // reordering the alternatives changes this text.
      return fmt::format("  WARNING: tag {} has no triangles, skipping Discriminant({})\n", spec.tag(),
                         spec.value.index());
    case FaceOutcome::Built:
      return model_line(spec, report, l0);
  }
  // Reached only by an outcome value outside the three cases, since each of them returns.
  internal_error("unknown face outcome");
}

// Needs at least one frequency in the note, because the lowest and highest are dereferenced. They
// are searched for, so the list may be in any order.
std::string cutoff_message(const CutoffNote& note) {
  const auto [lo, hi] = std::minmax_element(note.frequencies.begin(), note.frequencies.end());
  // Four significant digits in the unit that fits each (1 kHz, 5.25 GHz).
  const auto hz = [](double f) { return text::with_unit(f, "Hz", 4); };
  return fmt::format(
      "Port {} (tag {}) is below cut-off at {} of {} frequencies ({} to {}): it carries no mode there and its "
      "S-parameters there are 0",
      note.port, note.tag, note.frequencies.size(), note.of, hz(*lo), hz(*hi));
}

std::string cutoff(const CutoffNote& note) { return "  WARNING: " + cutoff_message(note) + "\n"; }

// Two texts for two degrees of trouble: an advisory for order-1 cells that are merely inaccurate,
// and a stronger one for cells too long to follow the field at their order. Each ends according to
// whether the run seeks resonances or S-parameters.
std::string coarse_mesh_message(const CoarseMeshNote& note) {
  if (note.advisory) {
    // The lag grows with the square of the length in wavelengths: a ratio of 0.2 gives 100 * 0.04
    // / 10 = 0.4 per cent and 0.3 gives 0.9, the figures quoted in the text. The resonance shift
    // is printed as twice that, 0.8 per cent at 0.2.
    const double lag = 100.0 * note.ratio * note.ratio / 10.0;  // per cent of the phase
    return fmt::format(
        "order 1 is inaccurate on this mesh at {} Hz: {} of {} order-1 tetrahedra are longer than {} of the "
        "wavelength in their material, the longest {} of it ({} m against {} m). Order-1 elements that long lag the "
        "wave by up to about {} % of its phase (0.4 % at 0.2, 0.9 % at 0.3: a degree or more per wavelength "
        "travelled), so {}. Take order 2, or elements of a tenth to a twentieth of the wavelength at order 1",
        exponent(note.f_hz, 4), note.n_over, note.n_tets, fixed(CoarseMeshNote::kAdviceOrder1, 1), fixed(note.ratio, 2),
        exponent(note.h, 2), exponent(note.wavelength, 2), fixed(lag, 1),
        note.eigenmode ? fmt::format("its resonances sit up to about {} % low", fixed(2.0 * lag, 1))
                       : std::string("the S-parameters of a structure a few wavelengths long are off by several per "
                                     "cent (a straight WR-90 guide 3.3 guided wavelengths long, meshed at a sixth of "
                                     "the wavelength: 0.2 in S21 and 12 degrees of its phase)"));
  }
  // The advice to take order 2 is added only when some of the cells that are too long are at order
  // 1. Where all of them are at order 2 already, only refining or a lower frequency is offered.
  return fmt::format(
      "the mesh is too coarse for {} Hz: {} of {} tetrahedra are longer than their element order follows ({} of the "
      "wavelength in their material at order 1, {} at order 2), the worst {} times it at order {} ({} m against {} "
      "m); the solution cannot follow the field there and its {} and fields are wrong. Refine the mesh (a "
      "smaller maxh: order-1 elements want about a tenth to a twentieth of the wavelength, order-2 elements about a "
      "sixth){} or lower the frequency, and check the model's length unit (a model in millimetres read as metres is "
      "1000 times too large)",
      exponent(note.f_hz, 4), note.n_over, note.n_tets, fixed(CoarseMeshNote::kLimitOrder1, 1),
      fixed(CoarseMeshNote::kLimitOrder2, 1), fixed(note.ratio, 2), note.order, exponent(note.h, 2),
      exponent(note.wavelength, 2), note.eigenmode ? "resonances" : "S-parameters", note.n_over_order1 > 0 ? ", take order 2 where order 1 is too coarse," : "");
}

std::string coarse_mesh(const CoarseMeshNote& note) { return "  WARNING: " + coarse_mesh_message(note) + "\n"; }

// The conductor and material edge counts are printed apart, since a singular field can come from
// either.
std::string order1_at_singularities_message(const SingularOrderNote& note) {
  return fmt::format(
      "order=\"adaptive\" put {} of its {} order-1 cells against conductor edges or corners or material corners ({} "
      "conductor and {} material edges), where the field is singular and order 1 follows it worst: the result is "
      "there about as accurate as uniform order 1, not order 2; take order=2 for order 2's accuracy",
      note.n_touching, note.n_order1, note.conductor_edges, note.material_edges);
}

std::string order1_at_singularities(const SingularOrderNote& note) {
  return "  WARNING: " + order1_at_singularities_message(note) + "\n";
}

// The number held is found by subtraction, so n_free must not exceed n_dofs or the unsigned result
// wraps. Example: 10000 DOFs with 9200 free report 800 held.
std::string conductors(std::size_t n_faces, std::size_t n_dofs, std::size_t n_free) {
  return fmt::format("  Conductors: {} faces (outer faces without physics included) hold {} of the {} DOFs; {} are "
                     "solved for\n",
                     n_faces, n_dofs - n_free, n_dofs, n_free);
}

// The inner face and thickness are printed in metres straight from the specification, so no l0 is
// passed in.
std::string pml(const PmlSpec& p, std::size_t n_tets) {
  return fmt::format("  PML: tag={}, dir=({},{},{}), inner={}m, t={}m, n={}, delta_max={}, {} tets\n", p.volume_tag,
                     fixed(p.direction[0], 0), fixed(p.direction[1], 0), fixed(p.direction[2], 0),
                     fixed(p.inner_face, 3), fixed(p.thickness, 3), fixed(p.exponent, 1), fixed(p.delta_max, 1),
                     n_tets);
}

std::string pml_without_tets(Tag tag) { return fmt::format("  WARNING: PML volume tag {} has no tets\n", tag); }

std::string done(double ms) { return fmt::format("  Set up basis, materials and ports in {}ms\n", fixed(ms, 1)); }

}  // namespace quellon::fd::setup_report
