/*
 * Checks a tagged mesh against its model's face records and absorbing layers, and turns the first
 * contradiction into a value error that says what to change. Each check expands tags into lists of
 * triangles or tetrahedra, spreads these over flag arrays indexed by mesh entity, and then
 * compares geometry or materials entity by entity. The checks share no state and leave the mesh
 * and model untouched, so none relies on another having run. Only the layer check can also succeed
 * with something to say: it collects warnings and hands them back when no layer is refused.
 */
#include "fd/model_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "common/text_format.hpp"
#include "core/face_rules.hpp"
#include "fd/face_checks.hpp"
#include "fd/floquet_port.hpp"
#include "fd/simulation.hpp"
#include "fd/waveguide.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon::fd::model_checks {
namespace {

namespace v3 = tessark::vec3;
using face_checks::model_size;
using namespace model_faces;

// Marks a triangle that no record has claimed yet; record numbers must stay below it.
constexpr std::uint32_t kNoRecord = std::numeric_limits<std::uint32_t>::max();
constexpr const char* kAxes[] = {"x", "y", "z"};

}  // namespace

// Numbers the records with the face records first and the conductor tags after them, and lets the
// first record to reach a triangle own it. The order of `groups` has to match that of
// record_names, because the same numbers index both.
Status one_record_per_face(const TetMesh& mesh, const Model& model) {
  std::vector<std::span<const Index>> groups;
  std::vector<std::int8_t> kind;  // 0 port or other, 1 conductor, 2 magnetic wall
  for (const FaceSpec& spec : model.faces) {
    groups.push_back(group_of(mesh.face_tags, spec.tag()));
    kind.push_back(std::holds_alternative<FaceSpec::Pmc>(spec.value) ? 2 : 0);
  }
  for (const Tag t : model.pec_tags) {
    groups.push_back(group_of(mesh.face_tags, t));
    kind.push_back(1);
  }
  std::vector<std::uint32_t> owner(mesh.tris.size(), kNoRecord);
  for (std::uint32_t r = 0; r < groups.size(); ++r) {
    for (const Index f : groups[r]) {
      // Indices beyond the triangle list are skipped here and in the count below, so they neither
      // conflict nor read out of bounds.
      if (f >= owner.size()) continue;
      const std::uint32_t a = owner[f];
      if (a == kNoRecord) {
        owner[f] = r;
        continue;
      }
      // Two conductors or two magnetic walls on a face agree.
      if (a == r || (kind[a] != 0 && kind[a] == kind[r])) continue;
      // Built only once a conflict is certain. With triangles {4, 5, 6} in the first record and
      // {5, 6, 7} in the second, the conflict is found at 5 and `shared` comes to 2.
      std::vector<std::uint8_t> in_a(mesh.tris.size(), 0);
      for (const Index g : groups[a])
        if (g < in_a.size()) in_a[g] = 1;
      std::size_t shared = 0;
      for (const Index g : groups[r]) shared += g < in_a.size() && in_a[g];
      const std::vector<std::string> names = record_names(model);
      // Numbers from model.faces.size() upwards are conductor tags, so the size tests must come
      // before the lookups in model.faces.
      const bool ports = a < model.faces.size() && r < model.faces.size() && is_driven_port(model.faces[a]) &&
                         is_driven_port(model.faces[r]);
      return fail(Error::value(fmt::format(
          "{} and {} lie on the same face: {} of their triangles coincide, the first near {}; {}", names[a], names[r],
          shared, point_text(centroid(mesh, f)),
          ports ? "a face carries one port, in one mode: put each port on a face of its own"
                : "a face takes one port or boundary condition, as two act there together as neither: keep one of "
                  "them")));
    }
  }
  return {};
}

// Takes the unit directions of the port's electric and magnetic fields and looks for side walls
// along which the field that the wall forces to zero has a component. A port that cannot be built,
// or whose field cannot be evaluated, is passed over without an error here.
Status floquet_walls(const TetMesh& mesh, const Model& model) {
  const std::vector<std::string> names = record_names(model);
  std::vector<std::uint8_t> pec, pmc;
  std::vector<Tag> tag_of(mesh.tris.size(), 0);
  std::vector<std::uint8_t> tagged(mesh.tris.size(), 0);
  for (std::size_t i = 0; i < model.faces.size(); ++i) {
    const auto* s = std::get_if<FaceSpec::Floquet>(&model.faces[i].value);
    // The negated comparison also skips an angle that is NaN.
    if (!s || !(std::abs(s->scan_theta_deg) < 1e-9)) continue;  // oblique scans are refused elsewhere
    const std::span<const Index> faces = group_of(mesh.face_tags, s->tag);
    if (faces.empty()) continue;
    // The wall flags and tags do not depend on the port, so the first port that needs them fills
    // them and later ports reuse them.
    if (pec.empty()) {
      pec.assign(mesh.tris.size(), 0);
      pmc.assign(mesh.tris.size(), 0);
      for (const Index f : simulation::conductor_triangles(mesh, model)) pec.at(f) = 1;
      for (const FaceSpec& spec : model.faces)
        if (std::holds_alternative<FaceSpec::Pmc>(spec.value))
          for (const Index f : group_of(mesh.face_tags, spec.tag())) pmc.at(f) = 1;
      for (const Tag t : model.pec_tags)
        for (const Index f : group_of(mesh.face_tags, t)) tag_of.at(f) = t, tagged.at(f) = 1;
      // Runs after the conductor tags so that a face record's tag replaces a conductor's on a
      // shared triangle; the message then names the record.
      for (const FaceSpec& spec : model.faces)
        for (const Index f : group_of(mesh.face_tags, spec.tag())) tag_of.at(f) = spec.tag(), tagged.at(f) = 1;
    }
    // Only the direction of the field matters, as it is normalised below, so the check is made
    // independent of the port's own power.
    FaceSpec::Floquet unit = *s;
    unit.power = 1.0;
    const auto port = FloquetPort::create(unit, BoundaryInputs{mesh, faces});
    if (!port) continue;
    const auto field = port->mode_field(FreqContext{}, Vec3{});
    if (!field) continue;
    const Vec3 n = port->frame.normal;
    // `e` and `h` are unit vectors, which makes the 1e-6 limit on their tangential parts a
    // relative one. Their signs are irrelevant because only a length is tested.
    const Vec3 e = v3::scale(*field, 1.0 / v3::norm(*field));
    const Vec3 h = v3::cross(n, e);

    std::array<double, 3> lo{}, hi{};
    lo.fill(std::numeric_limits<double>::infinity());
    hi.fill(-std::numeric_limits<double>::infinity());
    for (const auto& p : mesh.nodes)
      for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
    // Node coordinates are compared unscaled here, so the model size is divided by the length
    // scale; the layer check scales its coordinates instead and needs no division.
    const double tol = 1e-6 * model_size(mesh) / mesh.length_scale;
    std::vector<std::string> e_walls, h_walls;
    auto note = [&](std::vector<std::string>& list, Index f) {
      const std::string w = tagged[f] ? fmt::format("tag {}", tag_of[f])
                                      : std::string("the outer faces that no record claims (conductors by default)");
      if (std::find(list.begin(), list.end(), w) == list.end()) list.push_back(w);
    };
    for (Index f = 0; f < mesh.tris.size(); ++f) {
      // Interior triangles have a second tetrahedron and are left out, as are outer ones that are
      // neither conductor nor magnetic wall.
      if (mesh.tri_tets[f][1] != NONE || !(pec[f] || pmc[f])) continue;
      const auto nt = mesh.boundary_normal(f);
      // Keeps faces whose normal is perpendicular to the port's, which drops the port's own plane
      // and the end opposite it.
      if (!nt || std::abs(v3::dot(*nt, n)) > 1e-6) continue;
      const int axis = waveguide::dominant_axis(*nt);
      // All three corners must lie on the same end of the bounding box, so conducting surfaces
      // inside the cell do not count as its walls.
      bool on_low = true, on_high = true;
      for (const Index v : mesh.tris[f]) {
        on_low = on_low && std::abs(mesh.nodes[v][axis] - lo[axis]) <= tol;
        on_high = on_high && std::abs(mesh.nodes[v][axis] - hi[axis]) <= tol;
      }
      if (!on_low && !on_high) continue;  // not a side wall of the cell
      const Vec3& field_dir = pec[f] ? e : h;
      // The part of the field tangential to the wall. For a conductor with normal (1, 0, 0), e =
      // (0, 1, 0) leaves a length of 1 and is noted, while e = (1, 0, 0) leaves 0 and passes. A
      // triangle flagged as both kinds is treated as a conductor.
      const Vec3 along = v3::sub(field_dir, v3::scale(*nt, v3::dot(field_dir, *nt)));
      if (v3::norm(along) > 1e-6) note(pec[f] ? e_walls : h_walls, f);
    }
    if (e_walls.empty() && h_walls.empty()) continue;
    std::string what;
    if (!e_walls.empty())
      what = fmt::format("its electric field along the conducting side walls ({})", fmt::join(e_walls, ", "));
    if (!h_walls.empty())
      what += fmt::format("{}its magnetic field along the magnetic side walls ({})", what.empty() ? "" : " and ",
                          fmt::join(h_walls, ", "));
    return fail(Error::value(fmt::format(
        "{}: its {} plane wave (mode_nr {}, scan_phi_deg {}) has {}, which short it out; at normal incidence the side "
        "walls of a unit cell must be conductors where the electric field meets them at right angles and magnetic "
        "walls where the magnetic field does: turn the polarisation (mode_nr, scan_phi_deg) or swap the walls",
        names[i], s->mode_nr == 1 ? "TE/S" : "TM/P", s->mode_nr, text::plain(s->scan_phi_deg), what)));
  }
  return {};
}

// Works through each layer in turn: its extent along the dominant axis of its direction, where it
// meets the model, then its direction and inner face, thickness, base medium and decay per
// element. Later steps rely on the earlier ones, since the medium is compared at the end found to
// be the start. Lengths are in metres, and the first error discards any warnings gathered so far.
Result<std::vector<std::string>> layers(const TetMesh& mesh, const Model& model, double f_max) {
  std::vector<std::string> warnings;
  if (model.pml.empty()) return warnings;
  const double scale = mesh.length_scale;
  const double tol = 1e-6 * model_size(mesh);
  const std::vector<const MaterialSpec*> mat = tet_materials(mesh, model);
  std::vector<std::uint8_t> in_any(mesh.tets.size(), 0);
  for (const PmlSpec& p : model.pml)
    for (const Index t : group_of(mesh.volume_tags, p.volume_tag))
      if (t < in_any.size()) in_any[t] = 1;
  for (const PmlSpec& p : model.pml) {
    const std::span<const Index> tets = group_of(mesh.volume_tags, p.volume_tag);
    if (tets.empty()) continue;  // the set-up warns
    const std::string name = fmt::format("perfectly matched layer on volume tag {}", p.volume_tag);
    const int axis = waveguide::dominant_axis(p.direction);
    const double d = p.direction[axis];
    if (!(d != 0.0) || !std::isfinite(d)) continue;  // refused when it was placed
    const char* ax = kAxes[axis];
    std::vector<std::uint8_t> in_layer(mesh.tets.size(), 0);
    double lo = std::numeric_limits<double>::infinity(), hi = -lo, edge_sum = 0.0;
    std::size_t edges = 0;
    for (const Index t : tets) {
      if (t >= mesh.tets.size()) continue;
      in_layer[t] = 1;
      for (const Index v : mesh.tets[t]) {
        lo = std::min(lo, mesh.nodes.at(v)[axis] * scale);
        hi = std::max(hi, mesh.nodes.at(v)[axis] * scale);
      }
      // An edge is counted once for each of the layer's tetrahedra that has it, so the mean length
      // is weighted towards shared edges.
      for (const Index e : mesh.tet_edges.at(t)) edge_sum += mesh.edge_lengths.at(e) * scale, ++edges;
    }
    // Where the layer meets the rest of the model, and what it meets there.
    bool meets_lo = false, meets_hi = false;
    // The end is stored as an exact copy of `lo` or `hi`, which is what allows it to be compared
    // with `start` by plain equality later.
    std::vector<std::pair<Index, double>> across;  // outside tetrahedron, its coordinate end
    for (Index f = 0; f < mesh.tris.size(); ++f) {
      const auto& pair = mesh.tri_tets[f];
      if (pair[1] == NONE) continue;
      const bool a = in_layer[pair[0]] != 0, b = in_layer[pair[1]] != 0;
      // Equal flags mean the triangle is inside the layer or wholly outside it; what remains is
      // its interface.
      if (a == b) continue;
      const Index outside = a ? pair[1] : pair[0];
      double flo = std::numeric_limits<double>::infinity(), fhi = -flo;
      for (const Index v : mesh.tris[f]) {
        flo = std::min(flo, mesh.nodes[v][axis] * scale);
        fhi = std::max(fhi, mesh.nodes[v][axis] * scale);
      }
      if (in_any[outside]) continue;  // another layer (a corner)
      if (fhi - flo > tol) continue;   // a side face of the layer
      if (std::abs(flo - lo) <= tol) meets_lo = true, across.push_back({outside, lo});
      if (std::abs(fhi - hi) <= tol) meets_hi = true, across.push_back({outside, hi});
    }
    const double sign = d > 0.0 ? 1.0 : -1.0;
    // The end it starts from: the one it meets the model at when that is one end, else
    // the one its direction points away from.
    const double start = meets_lo != meets_hi ? (meets_lo ? lo : hi) : (sign > 0.0 ? lo : hi);
    // When the layer meets the model at both ends or at neither, `start` follows the direction, so
    // `grow` equals `sign` and only the inner face can be wrong.
    const double grow = start == lo ? 1.0 : -1.0;
    // For a solid from 0.01 to 0.02 m that meets the model at 0.01, `start` is 0.01 and `grow` is
    // +1; a direction along the negative axis is refused even if inner_face is 0.01.
    if (std::abs(p.inner_face - start) > tol || sign != grow) {
      // True when the whole solid lies before the inner face as seen along the given direction,
      // for example hi = 0.02 with inner_face = 0.02 and a positive direction.
      const bool lossless = sign > 0.0 ? hi <= p.inner_face + tol : lo >= p.inner_face - tol;
      return fail(Error::value(fmt::format(
          "{}: its solid spans {} = {} to {} m and meets the model at {} = {} m, so it grows along {}{} from there; "
          "given direction ({}, {}, {}) and inner_face {} m it grows along {}{} from {} = {} m, so {}: give "
          "inner_face={} and a direction along {}{}",
          name, ax, measured(lo), measured(hi), ax, measured(start), grow > 0.0 ? "+" : "-", ax,
          text::plain(p.direction[0]), text::plain(p.direction[1]), text::plain(p.direction[2]),
          text::plain(p.inner_face), sign > 0.0 ? "+" : "-", ax, ax, text::plain(p.inner_face),
          lossless ? "no part of its solid has loss" : "its loss does not rise from zero where it meets the model",
          measured(start), grow > 0.0 ? "+" : "-", ax)));
    }
    if (std::abs(p.thickness - (hi - lo)) > tol)
      return fail(Error::value(fmt::format(
          "{}: thickness {} m is not its solid's {} m along {}: the loss would {} at its outer face; give "
          "thickness={}",
          name, text::plain(p.thickness), measured(hi - lo), ax,
          p.thickness > hi - lo ? "stop short of delta_max" : "reach delta_max inside the solid and grow beyond it",
          measured(hi - lo))));
    // The optional records whether a mismatch was seen separately from the pointer's own value.
    std::optional<const MaterialSpec*> mismatch;
    bool matched = false;
    for (const auto& [t, end] : across) {
      // Dispersive media are not compared, so a layer that meets nothing else passes. One matching
      // medium is enough where several touch the inner face; the first mismatch is reported only
      // if none matches.
      if (end != start || dispersive(mat[t])) continue;
      if (same_value(er_of(mat[t]), p.er_base) && same_value(ur_of(mat[t]), p.ur_base)) matched = true;
      else if (!mismatch) mismatch = mat[t];
    }
    if (mismatch && !matched)
      return fail(Error::value(fmt::format(
          "{}: er_base {} and ur_base {} are not the medium it ends: across its inner face it meets {}, so the layer "
          "would add a step of material there, a reflection its loss does not absorb; give er_base={} and "
          "ur_base={}",
          name, text::plain(p.er_base), text::plain(p.ur_base), material_text(*mismatch),
          text::plain(er_of(*mismatch)), text::plain(ur_of(*mismatch)))));
    // The loss at the outer face damps the field by exp(-k delta_max h) across an
    // element of size h; past a few tens the elements cannot follow the decay.
    const double h = edges ? edge_sum / static_cast<double>(edges) : 0.0;
    // Wave number at f_max in the layer's base medium, in radians per metre.
    const double k = constants::TWO_PI * f_max / constants::C0 * std::sqrt(p.er_base * p.ur_base);
    const double decay = k * p.delta_max * h;
    // At 10 GHz with er_base = ur_base = 1, k is about 209.6; elements of 0.001 m and delta_max
    // 300 give a decay of about 63, which warns. An infinite or NaN decay gives no warning, and
    // passing the test means k * h is not zero when it divides below.
    if (decay > 50.0 && std::isfinite(decay)) {
      // Aims for a decay of 3 across one element; in the example above this is about 14.3.
      const double advice = 3.0 / (k * h);
      // One tenth of the leading decimal place, so the advice is rounded to two significant
      // digits: 14.3 has step 1 and becomes 14.
      const double step = std::pow(10.0, std::floor(std::log10(advice)) - 1.0);
      warnings.push_back(fmt::format(
          "{}: its loss rises to delta_max {}, so at {} GHz the field falls by a factor e^{} across one of its "
          "elements (about {} m): the mesh cannot follow that decay, and the layer reflects, the more the larger "
          "delta_max (from about e^1000 on it acts as a wall, and |S| may exceed 1); a delta_max near {} absorbs on "
          "this mesh",
          name, text::plain(p.delta_max), text::fixed(f_max / 1e9, 3), text::fixed(decay, 0), text::exponent(h, 2),
          measured(std::round(advice / step) * step)));
    }
  }
  return warnings;
}

}  // namespace quellon::fd::model_checks
