// session_from_model: the model's records, step by step, into the build input of the
// DG operator; the first failure ends the call.
#include "td/from_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/diagnostics.hpp"
#include "common/internal_error.hpp"
#include "common/overloaded.hpp"
#include "common/text_format.hpp"
#include "core/constants.hpp"
#include "core/core.hpp"
#include "core/mesh.hpp"
#include "td/periodic_match.hpp"

namespace quellon::td {
namespace {

// The line goes out while its step is still running, so it appears even when a later step fails
// and the collected out_.warnings are discarded along with the translation.
void warn(const std::string& line) { diagnostics::write(line); }

// The tag's triangles (empty when the tag is absent).
std::vector<Index> triangles_of(const TetMesh& mesh, Tag tag) {
  // The result is a copy, so callers may move from it (final_pass and periodic do) without
  // changing the mesh. An empty result covers both an absent tag and a tag with an empty list.
  const auto it = mesh.face_tags.find(tag);
  return it == mesh.face_tags.end() ? std::vector<Index>{} : it->second;
}

// The pointer refers into the mesh's own map, so it is valid only while that map is unchanged.
// Null means the tag is absent; materials() and pml() then skip the record, whereas a face tag
// without triangles is refused.
const std::vector<Index>* tets_of(const TetMesh& mesh, Tag tag) {
  const auto it = mesh.volume_tags.find(tag);
  return it == mesh.volume_tags.end() ? nullptr : &it->second;
}

// A port face that could not be gathered: a tag without triangles is the caller's key
// naming no face; one whose first triangle has no normal keeps the run-time refusal.
Error port_face_missing(const TetMesh& mesh, const FaceSpec& face) {
  if (triangles_of(mesh, face.tag()).empty()) return face_rules::without_triangles(face_rules::label(face), face.tag());
  return Error::runtime(fmt::format("{} face tag {} has no triangles", face_rules::label(face), face.tag()));
}

// The index of the largest |v[i]|; ties go to the later index.
unsigned dominant_axis(const Triple& v) {
  // A NaN compares false with everything and would silently settle the axis. check_layer has
  // already refused non-finite directions as bad input, so one arriving here is a programming
  // error.
  for (const double x : v)
    if (std::isnan(x)) internal_error("perfectly matched layer direction has a NaN component");
  unsigned a = 0;
  // For (0.6, -0.8, 0) the axis becomes 1 at i = 1 and stays there, because 0 >= 0.8 fails. With
  // >= a tie moves on: (1, 1, 0) gives 1 and a zero vector gives 2.
  for (unsigned i = 1; i < 3; ++i)
    if (std::fabs(v[i]) >= std::fabs(v[a])) a = i;
  return a;
}

// "face tag 4" or "volume tags 1, 3".
std::string tags_text(std::string_view kind, const std::vector<Tag>& tags) {
  std::string list;
  for (const Tag t : tags) list += (list.empty() ? "" : ", ") + std::to_string(t);
  return fmt::format("{} tag{} {}", kind, tags.size() == 1 ? "" : "s", list);
}

// Holds references to the mesh, the model and the mode solver, which must outlive it. The steps
// fill out_ in turn and run() moves it away, so one object serves one translation.
class Translator {
 public:
  Translator(const TetMesh& mesh, const Model& model, double c, const SparseFactorMaker& mode_solver)
      : mesh_(mesh), model_(model), c_(c), mode_solver_(mode_solver) {}

  // The order of the steps matters. materials() sizes the rows that pml() then overwrites, the
  // wave ports read the permittivities both have left, and periodic() checks its sides against the
  // ports already recorded. A failing step returns its error and the partial out_ is never handed
  // on.
  Result<ModelTranslation> run(double flux_alpha) {
    out_.flux_alpha = flux_alpha;
    QUELLON_TRY_STATUS(materials());
    QUELLON_TRY_STATUS(pml());
    QUELLON_TRY_STATUS(ports());
    if (model_.far_field_tag)
      warn(fmt::format(
          "  TD: far-field surface tag {} ignored, the near-to-far-field transform is frequency-domain only\n",
          *model_.far_field_tag));
    QUELLON_TRY_STATUS(periodic());
    QUELLON_TRY_STATUS(pec());
    // out_ is a member, so without the move the whole translation would be copied.
    return std::move(out_);
  }

 private:
  const TetMesh& mesh_;
  const Model& model_;
  // Speed of light in mesh units per second, which makes c0 / c_ the metres per mesh unit: a
  // millimetre mesh has c_ of about 2.998e11 and a ratio of 0.001.
  double c_;
  const SparseFactorMaker& mode_solver_;
  ModelTranslation out_;
  // What the time domain drops, said once per kind after the translation.
  std::vector<Tag> pmc_tags_, impedance_tags_, element_tags_, user_port_tags_, drude_tags_, tand_tags_;
  // Parallel to tand_tags_: entry i is the loss tangent of the tag at the same place.
  std::vector<double> tands_;

  // One row per tetrahedron, at the tetrahedron's own index in the mesh.
  std::vector<MaterialValues>& rows() { return out_.input.materials; }

  // Records are applied in model order, so where two of them cover the same tetrahedron the later
  // one's row stands. A tetrahedron that no record covers keeps the default MaterialValues.
  Status materials() {
    rows().assign(mesh_.tets.size(), MaterialValues{});
    // sigma in S/m -> sigma eta0 L, L = c0/c metres per mesh unit.
    const double sigma_scale = constants::ETA0 * (constants::C0 / c_);
    for (const MaterialSpec& m : model_.materials) {
      // Writing the test as a negated "greater than" refuses NaN as well as zero and negative
      // values.
      if (m.debye && !(m.debye->tau_s > 0.0 && m.debye->er_inf > 0.0))
        return fail(Error::value(fmt::format(
            "Debye dispersion on volume tag {} needs tau_s > 0 and er_inf > 0, got tau_s={}, er_inf={}",
            m.volume_tag, text::plain(m.debye->tau_s), text::plain(m.debye->er_inf))));
      // The permittivity is chosen by precedence: Debye er_inf first, then the diagonal, then the
      // scalar. A record with er = 4 and a Debye er_inf of 2 therefore gets 2 on each axis, and
      // its static value goes only into the Debye entry below.
      Vec3 eps{m.er, m.er, m.er};
      if (m.debye)
        eps = {m.debye->er_inf, m.debye->er_inf, m.debye->er_inf};
      else if (m.er_diag)
        eps = *m.er_diag;
      const Vec3 mu = m.ur_diag ? *m.ur_diag : Vec3{m.ur, m.ur, m.ur};
      // The 0.0 is the magnetic conductivity, which only pml() makes nonzero. As an example of the
      // scaling, 1 S/m on a millimetre mesh becomes about 376.73 * 0.001 = 0.377 per mesh unit.
      MaterialValues row{eps, mu, m.conductivity * sigma_scale, 0.0, std::nullopt};
      // A conductivity per axis replaces the scalar one, as in the frequency domain.
      if (m.cond_diag)
        row.sigma_e_diag =
            Vec3{(*m.cond_diag)[0] * sigma_scale, (*m.cond_diag)[1] * sigma_scale, (*m.cond_diag)[2] * sigma_scale};
      // A tag that names no volume changes no row and raises no error, yet its Drude and
      // loss-tangent notes below are still collected.
      if (const auto* tets = tets_of(mesh_, m.volume_tag))
        for (const Index t : *tets) {
          // Tetrahedron numbers come from the mesh's own tag lists, so one out of range means an
          // inconsistent mesh rather than bad user input.
          if (t >= rows().size()) internal_error(fmt::format("index out of range: tetrahedron {} of {}", t, rows().size()));
          rows()[t] = row;
          // Each tetrahedron gets its own Debye entry. The relaxation time becomes a length to
          // match tau = c t: 1e-11 s on a millimetre mesh is about 3.0.
          if (m.debye) out_.input.debye.push_back({t, m.debye->er_inf, m.debye->er_static, c_ * m.debye->tau_s});
        }
      // The diagnostics line is written once per record here; the tag is also kept, so that the
      // caller gets a single warning naming all of them after the loop.
      if (m.drude) {
        warn(fmt::format("  TD: Drude dispersion on volume tag {} is not modelled (only Debye has an ADE)\n",
                         m.volume_tag));
        drude_tags_.push_back(m.volume_tag);
      }
      // The tag and its value are pushed together to keep the two lists in step. The row itself is
      // left as it is, so the loss tangent adds no conductivity.
      if (m.tand > 0.0) {
        tand_tags_.push_back(m.volume_tag);
        tands_.push_back(m.tand);
      }
    }
    if (!tand_tags_.empty()) {
      std::string list;
      for (std::size_t i = 0; i < tand_tags_.size(); ++i)
        list += fmt::format("{}volume tag {} (tand={})", i ? ", " : "", tand_tags_[i], text::plain(tands_[i]));
      // As an example of the formula in the text, er = 4 and tand = 0.02 at 1 GHz correspond to a
      // conductivity of about 0.00445 S/m.
      out_.warnings.push_back(fmt::format(
          "the loss tangent of {} is not modelled in the time domain, which has no frequency to turn it into a "
          "conductivity: {} lossless there; a conductivity of 2 pi f eps0 er tand gives that loss at one frequency "
          "f; the frequency domain (Simulation) models it",
          list, tand_tags_.size() == 1 ? "that material is" : "those materials are"));
    }
    if (!drude_tags_.empty())
      out_.warnings.push_back(fmt::format(
          "the Drude dispersion of the materials on {} is not modelled in the time domain, where only Debye "
          "dispersion is: they act there as their plain er, ur and conductivity; the frequency domain (Simulation) "
          "models it",
          tags_text("volume", drude_tags_)));
    return {};
  }

  // The layer's values must make a finite, passive absorber; the frequency-domain
  // layer refuses what this one refuses.
  static Status check_layer(const PmlSpec& layer, std::size_t index) {
    // Builds the error for the first rule that fails. The layer is named by its position in
    // model_.pml, counted from 0.
    const auto bad = [index](std::string_view what, std::string_view rule, double v) {
      return fail(Error::value(
          fmt::format("perfectly matched layer {}: {} must be {}, got {}", index, what, rule, text::plain(v))));
    };
    for (const double d : layer.direction)
      if (!std::isfinite(d)) return bad("the direction", "finite", d);
    // The thickness divides in both sigma_max and the relative depth, so zero would yield
    // infinities or NaN in the rows.
    if (!(std::isfinite(layer.thickness) && layer.thickness > 0.0))
      return bad("the thickness", "positive and finite", layer.thickness);
    if (!std::isfinite(layer.inner_face)) return bad("the inner face", "finite", layer.inner_face);
    // Zero is allowed and gives a uniform layer, since pow(xi, 0) is 1. A negative exponent would
    // make the conductivity grow without bound towards the inner plane.
    if (!(std::isfinite(layer.exponent) && layer.exponent >= 0.0))
      return bad("the exponent", "finite and not negative", layer.exponent);
    // Zero is allowed and leaves a layer that adds no absorption. A negative value would turn the
    // conductivity negative, which amplifies a wave instead of damping it.
    if (!(std::isfinite(layer.delta_max) && layer.delta_max >= 0.0))
      return bad("delta_max", "finite and not negative", layer.delta_max);
    // er_base and ur_base stand under the square root in sigma_max and scale the two
    // conductivities, so both have to be positive.
    if (!(std::isfinite(layer.er_base) && layer.er_base > 0.0))
      return bad("er_base", "positive and finite", layer.er_base);
    if (!(std::isfinite(layer.ur_base) && layer.ur_base > 0.0))
      return bad("ur_base", "positive and finite", layer.ur_base);
    return {};
  }

  // Each layer becomes a graded matched absorber in its base medium (er_base, ur_base):
  // sigma_e / eps = sigma_m / mu = sigma(xi) = sigma_max xi^exponent at the depth xi (0 at
  // the inner plane, 1 at `thickness`, held beyond), added to the medium's own
  // conductivity. sigma_max = 2 pi delta_max / (thickness sqrt(er_base ur_base)) gives a
  // wave crossing the layer the attenuation that the frequency-domain layer's stretch
  // 1 - j delta_max xi^exponent gives it at the frequency whose wavelength in the base
  // medium equals the thickness (more below that frequency, less above it).
  Status pml() {
    for (std::size_t i = 0; i < model_.pml.size(); ++i) {
      const PmlSpec& layer = model_.pml[i];
      QUELLON_TRY_STATUS(check_layer(layer, i));
      const unsigned axis = dominant_axis(layer.direction);
      // With delta_max = 1, thickness = 10, er_base = 4 and ur_base = 1 this is 2 pi / (10 * 2),
      // about 0.314 per mesh unit.
      const double sigma_max =
          constants::TWO_PI * layer.delta_max / (layer.thickness * std::sqrt(layer.er_base * layer.ur_base));
      // The lookup follows check_layer, so a layer with bad values is refused even when its tag
      // names no volume; a valid layer on an absent tag is skipped.
      const auto* tets = tets_of(mesh_, layer.volume_tag);
      if (!tets) continue;
      // The profile is sampled once per tetrahedron, at the centroid's coordinate along the
      // dominant axis, so the grading is a staircase as fine as the mesh.
      for (const Index t : *tets) {
        double sum = 0.0;
        for (const Index v : mesh_.tets[t]) sum += mesh_.nodes[v][axis];
        const double xc = sum * 0.25;
        // Only the sign of the dominant component counts, not its size. With the inner face at 10,
        // a centroid at 7 is 3 deep for a negative direction, and one at 13 is 3 deep for a
        // positive direction.
        const double depth = layer.direction[axis] < 0.0 ? layer.inner_face - xc : xc - layer.inner_face;
        MaterialValues& row = rows()[t];
        // The base medium is set before the depth test, so it covers the whole tagged volume,
        // including elements in front of the inner plane. It replaces the permittivity and
        // permeability from materials(), while the electric conductivity stays.
        row.eps = {layer.er_base, layer.er_base, layer.er_base};
        row.mu = {layer.ur_base, layer.ur_base, layer.ur_base};
        row.sigma_m = 0.0;
        // Elements at or before the inner plane get no absorption. Going on would raise a negative
        // depth to a possibly fractional power, which is NaN, and with exponent 0 would apply full
        // absorption there.
        if (depth <= 0.0) continue;
        // Continuing the example with exponent 2, a depth of 5 gives xi = 0.5 and sigma = 0.314 *
        // 0.25 = 0.0785. That adds 0.314 to sigma_e and sets sigma_m to 0.0785. The cap holds
        // depths beyond the thickness at sigma_max.
        const double xi = std::min(depth / layer.thickness, 1.0);
        const double sigma = sigma_max * std::pow(xi, layer.exponent);
        row.sigma_e += sigma * layer.er_base;
        // A per-axis conductivity replaces the scalar one, so the absorber has to be added to it
        // as well or the layer would lose its electric part. The loop variable hides the outer
        // axis index.
        if (row.sigma_e_diag)
          for (double& axis : *row.sigma_e_diag) axis += sigma * layer.er_base;
        row.sigma_m = sigma * layer.ur_base;
      }
    }
    return {};
  }

  // Ports are recorded only through here, which keeps port_tags parallel to input.ports.
  void add_port(std::vector<Index> triangles, PortMode mode, Tag tag) {
    out_.input.ports.push_back({std::move(triangles), std::move(mode)});
    out_.port_tags.push_back(tag);
  }

  // The passes fix the port numbering: rectangular, coaxial, Floquet and wave ports, then
  // absorbing faces, each kind in model order. Faces listed as absorbing 1, coaxial 2, rectangular
  // 3 give the port tags 3, 2, 1.
  Status ports() {
    QUELLON_TRY_STATUS(port_fit::check(mesh_, model_));
    for (const FaceSpec& face : model_.faces)
      if (const auto* r = std::get_if<FaceSpec::Rectangular>(&face.value)) {
        if (r->mode[0] == 0 && r->mode[1] == 0)
          return fail(Error::runtime(fmt::format(
              "rectangular port tag {}: mode (0, 0) carries no TE field, use (m, n) with m or n nonzero", r->tag)));
        auto pf = gather_port_face(mesh_, r->tag);
        if (!pf) return fail(port_face_missing(mesh_, face));
        const PortFrame frame = port_frame(pf->nodes, pf->normal);
        add_port(std::move(pf->triangles), RectangularTe{r->mode[0], r->mode[1], frame}, r->tag);
      }
    for (const FaceSpec& face : model_.faces)
      if (const auto* x = std::get_if<FaceSpec::Coax>(&face.value)) {
        auto pf = gather_port_face(mesh_, x->tag);
        if (!pf) return fail(port_face_missing(mesh_, face));
        // The order in which the arguments are evaluated is unspecified, so the triangles may
        // already have been moved out when coax_mode runs. It reads only the normal and the nodes
        // of the face and has to stay that way.
        add_port(std::move(pf->triangles), coax_mode(*pf, x->origin), x->tag);
      }
    for (const FaceSpec& face : model_.faces)
      if (const auto* q = std::get_if<FaceSpec::Floquet>(&face.value)) {
        // The choice of mode below treats everything other than 1 as TM, so other numbers must be
        // stopped here.
        if (q->mode_nr != 1 && q->mode_nr != 2)
          return fail(
              Error::runtime(fmt::format("floquet port tag {}: mode_nr must be 1 (TE) or 2 (TM)", q->tag)));
        QUELLON_TRY_STATUS(face_rules::check_floquet_scan(*q, "time-domain"));
        auto pf = gather_port_face(mesh_, q->tag);
        if (!pf) return fail(port_face_missing(mesh_, face));
        const PortFrame frame = port_frame(pf->nodes, pf->normal);
        const double theta = q->scan_theta_deg * constants::DEG, phi = q->scan_phi_deg * constants::DEG;
        // Both branches are wrapped in PortMode because the conditional operator needs a common
        // type.
        PortMode mode = q->mode_nr == 1 ? PortMode(FloquetTe{frame, theta, phi}) : PortMode(FloquetTm{frame, theta, phi});
        add_port(std::move(pf->triangles), std::move(mode), q->tag);
      }
    // The wave ports come before the final pass, which fills the tag lists for the warnings below;
    // those can be written only once every face has been seen.
    QUELLON_TRY_STATUS(wave_ports());
    for (const FaceSpec& face : model_.faces) QUELLON_TRY_STATUS(final_pass(face));
    // The operator has no magnetic wall: an outer face without a condition is a perfect
    // electric conductor, so a PMC face (a symmetry plane, say) becomes one; a face
    // inside the mesh without a condition joins its two sides as if nothing were there.
    const auto dropped = [this](const std::vector<Tag>& tags, std::string_view what, std::string_view example) {
      if (tags.empty()) return;
      out_.warnings.push_back(fmt::format(
          "the {} on {} are not modelled in the time domain: on the boundary they act as perfect electric "
          "conductors ({}), inside the mesh as if they were not there; the frequency domain (Simulation) models "
          "them",
          what, tags_text("face", tags), example));
    };
    dropped(pmc_tags_, "PMC faces",
            "the time domain has no magnetic wall: a symmetry plane there imposes the other symmetry");
    dropped(impedance_tags_, "surface impedances", "a resistive or lossy sheet becomes a short");
    dropped(element_tags_, "lumped elements", "a resistor becomes a short");
    dropped(user_port_tags_, "user-defined ports", "the time domain drives and absorbs modal ports only");
    return {};
  }

  // TEM of a coaxial face: the axis through `origin` (else the mean of the face's
  // nodes) along the normal, radii from the nodes' distances to it.
  static CoaxTem coax_mode(const PortFace& pf, const std::optional<Triple>& given_origin) {
    CoaxTem m;
    // The normal is divided by its length, so it need not arrive as a unit vector.
    const double len = std::sqrt(pf.normal[0] * pf.normal[0] + pf.normal[1] * pf.normal[1] + pf.normal[2] * pf.normal[2]);
    m.axis = {pf.normal[0] / len, pf.normal[1] / len, pf.normal[2] / len};
    if (given_origin) {
      m.origin = *given_origin;
    } else {
      Vec3 sum{0.0, 0.0, 0.0};
      // Every node counts equally, so the mean lies on the axis when the nodes are spread evenly
      // around it; a given origin does not depend on the mesh.
      for (const Vec3& p : pf.nodes)
        for (int k = 0; k < 3; ++k) sum[k] += p[k];
      const double inv = 1.0 / static_cast<double>(pf.nodes.size());
      m.origin = {sum[0] * inv, sum[1] * inv, sum[2] * inv};
    }
    // These starting values let the first node set both radii. After the loop they are the
    // distances of the nearest and the farthest node from the axis.
    m.r_inner = std::numeric_limits<double>::max();
    m.r_outer = 0.0;
    for (const Vec3& p : pf.nodes) {
      const Vec3 d{p[0] - m.origin[0], p[1] - m.origin[1], p[2] - m.origin[2]};
      // Removing the component along the axis makes the distance independent of where on the axis
      // the origin lies. With the axis along z and the origin at zero, node (3, 4, 7) has along =
      // 7, r = (3, 4, 0) and dist = 5.
      const double along = d[0] * m.axis[0] + d[1] * m.axis[1] + d[2] * m.axis[2];
      const Vec3 r{d[0] - along * m.axis[0], d[1] - along * m.axis[1], d[2] - along * m.axis[2]};
      const double dist = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
      m.r_inner = std::min(m.r_inner, dist);
      m.r_outer = std::max(m.r_outer, dist);
    }
    return m;
  }

  Status wave_ports() {
    std::vector<double> tet_er;
    std::vector<std::uint8_t> pec_mask;
    bool prepared = false;
    for (const FaceSpec& face : model_.faces) {
      const auto* w = std::get_if<FaceSpec::WaveNumerical>(&face.value);
      if (!w) continue;
      // The solver is tested only once a wave port turns up, so a model without wave ports
      // translates with an empty one.
      if (!mode_solver_)
        return fail(Error::not_implemented(fmt::format(
            "wave port face tag {}: the cross-section eigensolve needs a sparse solver, and none is available",
            w->tag)));
      // The permittivities and the conductor mask are the same for every wave port, so they are
      // built at the first one and reused.
      if (!prepared) {
        tet_er.reserve(rows().size());
        // The cross-section solve gets one number per tetrahedron, the x component of the row. For
        // a Debye material that is er_inf, and inside a matched layer er_base.
        for (const MaterialValues& r : rows()) tet_er.push_back(r.eps[0]);
        pec_mask = mesh_.node_mask_of_tags(model_.pec_tags);
        prepared = true;
      }
      // The value -1 marks that no frequency applies. For a vector mode at 10 GHz on a millimetre
      // mesh, k0 is about 0.21 per mesh unit.
      const double k0 = (w->kind == WaveModeKind::Vector && w->f0) ? constants::TWO_PI * *w->f0 / c_ : -1.0;
      PortModeInputs in;
      const std::vector<Index> triangles = triangles_of(mesh_, w->tag);
      if (triangles.empty()) return fail(face_rules::without_triangles(face_rules::label(face), w->tag));
      in.face_triangles = triangles;
      // The formulation follows k0 before the kind, so a vector port without f0 has k0 = -1 and is
      // solved as TE.
      in.formulation = k0 > 0.0                      ? PortFormulation::Vector
                       : w->kind == WaveModeKind::Tm ? PortFormulation::Tm
                                                     : PortFormulation::Te;
      in.mode_index = w->mode_index;
      in.tet_er = tet_er;
      // This is a view of the local vector, which must neither be resized nor go out of scope
      // while the solve uses it.
      in.pec_mask = std::span<const std::uint8_t>(pec_mask);
      in.k0 = k0;
      in.polarisation = w->polarisation;
      QUELLON_TRY_STATUS(port_eigen::check_polarisation(mesh_, in, fmt::format("wave port face tag {}", w->tag)));
      auto solved = port_eigen::solve_port_modes(mesh_, in, mode_solver_);
      // mode_index counts from 0, so index 2 needs three modes; hence the + 1 in the message.
      if (!solved)
        return fail(Error::runtime(fmt::format(
            "wave port face tag {}: no triangles, or the cross-section eigensolve found fewer than {} mode(s)", w->tag,
            w->mode_index + 1)));
      add_port(triangles, SolvedWave{std::move(solved->mode)}, w->tag);
    }
    return {};
  }

  // Runs for every face after the modal ports are recorded, so a fault in one of those is reported
  // before a lumped port is refused. Absorbing faces are the only kind that becomes a port here.
  Status final_pass(const FaceSpec& face) {
    if (std::holds_alternative<FaceSpec::Lumped>(face.value))
      return fail(Error::runtime(std::string(LUMPED_PORT_REFUSAL)));
    // Every record here needs its triangles, also one that is then dropped: a key that
    // names no face is wrong in either domain.
    std::vector<Index> triangles = triangles_of(mesh_, face.tag());
    if (triangles.empty()) return fail(face_rules::without_triangles(face_rules::label(face), face.tag()));
    // The visitor has no catch-all branch, so a new kind of face does not compile until its
    // treatment is decided here.
    return std::visit(
        Overloaded{
            [](const FaceSpec::Lumped&) -> Status { return {}; },  // refused above
            [&](const FaceSpec::Abc& a) -> Status {
              QUELLON_TRY_STATUS(face_rules::check_abc_outer(mesh_, triangles, a.tag));
              add_port(std::move(triangles), Absorbing{}, a.tag);
              return {};
            },
            [&](const FaceSpec::Pmc& f) -> Status {
              pmc_tags_.push_back(f.tag);
              return frequency_domain_only(f.tag, "PMC");
            },
            [&](const FaceSpec::UserDefined& f) -> Status {
              user_port_tags_.push_back(f.tag);
              return frequency_domain_only(f.tag, "user-defined port");
            },
            [&](const FaceSpec::LumpedElement& f) -> Status {
              element_tags_.push_back(f.tag);
              return frequency_domain_only(f.tag, "lumped element");
            },
            [&](const FaceSpec::SurfaceImpedance& f) -> Status {
              impedance_tags_.push_back(f.tag);
              return frequency_domain_only(f.tag, "surface impedance");
            },
            // Handled by their passes.
            [](const FaceSpec::Rectangular&) -> Status { return {}; },
            [](const FaceSpec::Coax&) -> Status { return {}; },
            [](const FaceSpec::Floquet&) -> Status { return {}; },
            [](const FaceSpec::WaveNumerical&) -> Status { return {}; },
        },
        face.value);
  }

  // What the face becomes, as the warning of the translation says it.
  static Status frequency_domain_only(Tag tag, std::string_view kind) {
    warn(fmt::format("  TD: face tag {} ({}) carries a frequency-domain-only condition: it acts as a perfect electric "
                     "conductor on the boundary and as nothing inside the mesh\n",
                     tag, kind));
    return {};
  }

  // The sides keep the order of the model's pair, and the period found by the matching leads from
  // the first to the second. A pair is recorded only after it has passed check_periodic.
  Status periodic() {
    for (const auto& [a, b] : model_.periodic) {
      PeriodicPair pair{triangles_of(mesh_, a), triangles_of(mesh_, b)};
      if (pair.side_a.empty() || pair.side_b.empty())
        return fail(Error::runtime(fmt::format("periodic pair ({}, {}): a face tag has no triangles", a, b)));
      QUELLON_TRY_STATUS(check_periodic(a, b, pair));
      out_.input.periodic.push_back(std::move(pair));
    }
    return {};
  }

  // A pair the build could not join is bad input: sides that are no moved copies of
  // each other, a side inside the mesh or on a port.
  Status check_periodic(Tag a, Tag b, const PeriodicPair& pair) const {
    const auto refuse = [a, b](const std::string& why) {
      return fail(Error::value(fmt::format("periodic pair ({}, {}): {}", a, b, why)));
    };
    // Marks each triangle owned by a recorded port. Absorbing faces are recorded as ports too, so
    // a periodic side on one of them is refused as well.
    std::vector<std::uint8_t> on_port(mesh_.tris.size(), 0);
    for (const PortRecord& port : out_.input.ports)
      for (const Index t : port.triangles)
        if (t < on_port.size()) on_port[t] = 1;
    for (const auto& [tag, side] : {std::pair{a, &pair.side_a}, std::pair{b, &pair.side_b}})
      for (const Index t : *side) {
        if (t >= mesh_.tris.size() || t >= mesh_.tri_tets.size())
          internal_error(fmt::format("index out of range: triangle {} of {}", t, mesh_.tris.size()));
        if (on_port[t]) return refuse(fmt::format("triangle {} of face tag {} is also a port face", t, tag));
        // A boundary triangle has a tetrahedron on one side only; two neighbours mean the triangle
        // lies in the interior.
        if (mesh_.tri_tets[t][0] != NONE && mesh_.tri_tets[t][1] != NONE)
          return refuse(fmt::format("triangle {} of face tag {} lies inside the mesh, not on its boundary", t, tag));
      }
    // Matching starts only after both sides have passed the index, port and boundary tests above.
    auto matched = match_periodic_triangles(mesh_, pair.side_a, pair.side_b);
    if (!matched) {
      const PeriodicMismatch& m = matched.error();
      return refuse(std::visit(
          Overloaded{
              [&](const PeriodicMismatch::Counts& c) {
                return fmt::format("the sides do not match: face tag {} has {} triangles, face tag {} has {}", a,
                                   c.a, b, c.b);
              },
              [&](const PeriodicMismatch::ZeroArea& z) {
                return fmt::format("face tag {} has no area", z.side_b ? b : a);
              },
              [&](const PeriodicMismatch::NoPartner& c) {
                return fmt::format(
                    "the sides do not match: triangle {} of face tag {} has no partner on face tag {} (off by {}, "
                    "tolerance {}, period {}); both faces must be meshed as moved copies of each other",
                    c.triangle, a, b, text::plain(c.best), text::plain(m.tol), text::plain(m.period_length));
              },
              [&](const PeriodicMismatch::Twice& c) {
                return fmt::format(
                    "the sides do not match: triangles {} and {} of face tag {} both fall on triangle {} of face "
                    "tag {}",
                    c.first_a, c.second_a, a, c.triangle_b, b);
              },
          },
          m.value));
    }
    // Matching centroids are not enough: the build pairs the faces' nodes, so the
    // corners must match too.
    const PeriodicTriangles& p = *matched;
    // Distances are compared squared; the root is taken only for the error text.
    const double tol2 = p.tol * p.tol;
    for (std::size_t i = 0; i < pair.side_a.size(); ++i) {
      // partner[i] is a position in side_b, not a triangle number, so it is looked up there.
      const Index ta = pair.side_a[i], tb = pair.side_b[p.partner[i]];
      // A triangle turned within its plane about its centroid keeps the centroid but moves its
      // corners. Each corner of side a is therefore shifted by the period and compared with the
      // nearest corner of the partner, in whatever order the partner lists them. With period (10,
      // 0, 0), corner (0, 2, 3) must meet one at (10, 2, 3).
      for (const Index va : mesh_.tris[ta]) {
        const Vec3& x = mesh_.nodes.at(va);
        const Vec3 moved{x[0] + p.period[0], x[1] + p.period[1], x[2] + p.period[2]};
        double best = std::numeric_limits<double>::infinity();
        for (const Index vb : mesh_.tris[tb]) {
          const Vec3& y = mesh_.nodes.at(vb);
          const double dx = y[0] - moved[0], dy = y[1] - moved[1], dz = y[2] - moved[2];
          best = std::min(best, dx * dx + dy * dy + dz * dz);
        }
        // A distance equal to the tolerance is refused. So is a NaN coordinate, since best then
        // stays infinite.
        if (!(best < tol2))
          return refuse(fmt::format(
              "the sides do not match: the corners of triangle {} of face tag {} miss those of its partner {} on "
              "face tag {} (off by {}, tolerance {})",
              ta, a, tb, b, text::plain(std::sqrt(best)), text::plain(p.tol)));
      }
    }
    return {};
  }

  // The triangles of all conductor tags go into one list in tag order, and a triangle carrying two
  // of the tags appears twice.
  Status pec() {
    for (const Tag tag : model_.pec_tags) {
      const std::vector<Index> triangles = triangles_of(mesh_, tag);
      if (triangles.empty()) return fail(face_rules::without_triangles("PEC", tag));
      out_.input.pec.insert(out_.input.pec.end(), triangles.begin(), triangles.end());
    }
    return {};
  }
};

}  // namespace

// Only the flux name is checked here. A caller that comes in directly, not through
// prepare_session, has to supply a valid c, since it divides in the conductivity scale and in k0.
Result<ModelTranslation> translate_model(const TetMesh& mesh, const Model& model, std::string_view flux, double c,
                                         const SparseFactorMaker& mode_solver) {
  QUELLON_TRY(alpha, parse_flux(flux));
  return Translator(mesh, model, c, mode_solver).run(alpha);
}

// The argument checks come first, so a bad order or speed is refused before any mode solve. The
// flux value is dropped here and parsed again by translate_model; the early call only makes a bad
// flux the first error reported.
Result<ModelTranslation> prepare_session(const TetMesh& mesh, const Model& model, std::uint64_t order,
                                         std::string_view flux, double c, const SparseFactorMaker& mode_solver) {
  QUELLON_TRY_STATUS(parse_flux(flux));
  QUELLON_TRY_STATUS(check_order(order));
  QUELLON_TRY_STATUS(check_speed_of_light(c));
  return translate_model(mesh, model, flux, c, mode_solver);
}

// Expects an order that check_order has accepted, because the cast to unsigned would otherwise cut
// a large value down to a different one. It returns no Result, so input errors have to be caught
// during the translation.
PyTdSession build_session(const TetMesh& mesh, std::uint64_t order, ModelTranslation t, double c) {
  PyTdSession s;
  s.op = DgOperator::build(mesh, static_cast<unsigned>(order), t.input, t.flux_alpha);
  s.c = c;
  s.port_tags = std::move(t.port_tags);
  return s;
}

// An error from prepare_session is returned as it is, and the operator is built only from a
// complete translation.
Result<PyTdSession> session_from_model(const TetMesh& mesh, const Model& model, std::uint64_t order,
                                       std::string_view flux, double c, const SparseFactorMaker& mode_solver) {
  QUELLON_TRY(t, prepare_session(mesh, model, order, flux, c, mode_solver));
  return build_session(mesh, order, std::move(t), c);
}

}  // namespace quellon::td
