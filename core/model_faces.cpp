/*
 * Looks up the model's records on the mesh and puts what it finds into words for messages. The
 * material of a tetrahedron travels as a pointer, null for vacuum, which the value and text
 * helpers all accept. Those pointers and the group spans own nothing, so the model and the mesh
 * must outlive them unchanged.
 */
#include "core/model_faces.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/text_format.hpp"
#include "core/face_rules.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon::model_faces {
namespace {

namespace v3 = tessark::vec3;

// Scales x so that nine digits stand before the point, rounds and scales back: 0.30000000000000004
// has exponent -1, so s is 1e9 and the result 0.3. Zero has no logarithm and returns early; a tiny
// x whose scale overflows comes back unrounded.
double rounded(double x) {
  if (!(x != 0.0) || !std::isfinite(x)) return x;
  const double s = std::pow(10.0, 8.0 - std::floor(std::log10(std::abs(x))));
  return std::isfinite(s) && s > 0.0 ? std::round(x * s) / s : x;
}

double mean_or(const std::optional<Triple>& d, double scalar) {
  return d ? ((*d)[0] + (*d)[1] + (*d)[2]) / 3.0 : scalar;
}

}  // namespace

std::span<const Index> group_of(const TagMap& groups, Tag tag) {
  const auto it = groups.find(tag);
  if (it == groups.end()) return {};
  return it->second;
}

std::string measured(double x) { return text::plain(rounded(x)); }

std::string point_text(const std::array<double, 3>& p) {
  return fmt::format("({}, {}, {}) m", measured(p[0]), measured(p[1]), measured(p[2]));
}

// Each corner is weighted by length_scale / 3, which averages and converts to metres in one step.
std::array<double, 3> centroid(const TetMesh& mesh, Index tri) {
  std::array<double, 3> c{};
  for (const Index v : mesh.tris.at(tri)) c = v3::add(c, v3::scale(mesh.nodes.at(v), mesh.length_scale / 3.0));
  return c;
}

std::vector<const MaterialSpec*> tet_materials(const TetMesh& mesh, const Model& model) {
  std::vector<const MaterialSpec*> out(mesh.tets.size(), nullptr);
  for (const MaterialSpec& m : model.materials)
    for (const Index t : group_of(mesh.volume_tags, m.volume_tag))
      if (t < out.size()) out[t] = &m;
  return out;
}

double er_of(const MaterialSpec* m) { return m ? mean_or(m->er_diag, m->er) : 1.0; }
double ur_of(const MaterialSpec* m) { return m ? mean_or(m->ur_diag, m->ur) : 1.0; }
bool dispersive(const MaterialSpec* m) { return m && (m->debye || m->drude); }

// The tolerance is relative, so 4 and 4.000003 agree, while zero matches only zero.
bool same_value(double a, double b) { return std::abs(a - b) <= 1e-6 * std::max(std::abs(a), std::abs(b)); }

std::string material_text(const MaterialSpec* m) {
  return fmt::format("er {} and ur {} ({})", text::plain(er_of(m)), text::plain(ur_of(m)),
                     m ? fmt::format("volume tag {}", m->volume_tag) : std::string("no material: vacuum"));
}

// A new driven kind must be listed here, or record_names gives it no port number.
bool is_driven_port(const FaceSpec& spec) {
  return std::holds_alternative<FaceSpec::Rectangular>(spec.value) ||
         std::holds_alternative<FaceSpec::Floquet>(spec.value) ||
         std::holds_alternative<FaceSpec::UserDefined>(spec.value) ||
         std::holds_alternative<FaceSpec::Coax>(spec.value) || std::holds_alternative<FaceSpec::Lumped>(spec.value) ||
         std::holds_alternative<FaceSpec::WaveNumerical>(spec.value);
}

std::vector<std::string> record_names(const Model& model) {
  std::vector<std::string> out;
  // Counts driven ports only: Rectangular, Abc, Coax become port 1, no port, port 2.
  std::uint64_t number = 0;
  for (const FaceSpec& spec : model.faces) {
    std::string name = fmt::format("{} on tag {}", face_rules::label(spec), spec.tag());
    if (is_driven_port(spec)) name += fmt::format(" (port {})", ++number);
    out.push_back(std::move(name));
  }
  for (const Tag t : model.pec_tags) out.push_back(fmt::format("PEC on tag {}", t));
  return out;
}

}  // namespace quellon::model_faces
