/*
 * Screens a model's face records against the mesh, and measures the mesh's extent. The checks run
 * in a fixed order and the first failure ends them, dropping any warnings gathered so far. Shorted
 * lumped ports are only warned about: conductor edges are marked once for the whole mesh, then
 * each lumped sheet is tested for a conducting path between its two gap ends.
 */
#include "fd/face_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <unordered_map>

#include "common/text_format.hpp"
#include "fd/farfield_surface.hpp"
#include "fd/model_checks.hpp"
#include "fd/simulation.hpp"
#include "fd/waveguide.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon::fd::face_checks {
namespace {

namespace v3 = tessark::vec3;

// Whether conductor edges of the sheet join one end of its gap to the other.
bool shorted(const TetMesh& mesh, std::span<const Index> faces, const Vec3& direction,
             const std::vector<std::uint8_t>& pec_edge) {
  const Vec3 d = port_fit::unit(direction);
  // With a zero axis every node would project to 0 and lie at both ends, so any sheet would count
  // as shorted.
  if (d == Vec3{}) return false;
  port_fit::FaceNodes fn(mesh, faces);
  // Only edges of the sheet's own triangles are joined, so a conductor path that leaves the sheet
  // does not count.
  for (const Index f : faces)
    for (const Index e : mesh.tri_edges.at(f))
      if (pec_edge.at(e)) fn.join(mesh.edges.at(e)[0], mesh.edges.at(e)[1]);
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const Index v : fn.nodes) {
    lo = std::min(lo, v3::dot(mesh.nodes.at(v), d));
    hi = std::max(hi, v3::dot(mesh.nodes.at(v), d));
  }
  // Relative to the gap, so it holds in any mesh unit: a sheet spanning 0 to 5 along d gets 5e-6.
  const double tol = 1e-6 * (hi - lo);
  std::vector<std::size_t> low_roots;
  for (std::size_t i = 0; i < fn.nodes.size(); ++i)
    if (v3::dot(mesh.nodes.at(fn.nodes[i]), d) <= lo + tol) low_roots.push_back(fn.root(i));
  // One high-end node sharing a root with a low-end node is enough.
  for (std::size_t i = 0; i < fn.nodes.size(); ++i)
    if (v3::dot(mesh.nodes.at(fn.nodes[i]), d) >= hi - tol &&
        std::find(low_roots.begin(), low_roots.end(), fn.root(i)) != low_roots.end())
      return true;
  return false;
}

}  // namespace

double model_size(const TetMesh& mesh) {
  Vec3 lo{}, hi{};
  lo.fill(std::numeric_limits<double>::infinity());
  hi.fill(-std::numeric_limits<double>::infinity());
  for (const auto& p : mesh.nodes)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  // Starting at 0 makes a mesh without nodes return 0, as its extents are minus infinity.
  double size = 0.0;
  for (int k = 0; k < 3; ++k) size = std::max(size, hi[k] - lo[k]);
  return size * mesh.length_scale;
}

Result<std::vector<std::string>> check(const TetMesh& mesh, const Model& model) {
  std::vector<std::string> warnings;
  std::vector<std::uint8_t> pec_edge;  // filled for the first lumped port
  std::uint64_t number = 0;
  // Must come first: the loop below dereferences the tag lookup without testing for a missing
  // entry.
  QUELLON_TRY_STATUS(face_rules::check_every_face_has_triangles(mesh, model));
  QUELLON_TRY_STATUS(model_checks::one_record_per_face(mesh, model));
  QUELLON_TRY_STATUS(port_fit::check_sizes(mesh, model));
  for (const FaceSpec& spec : model.faces) {
    const std::span<const Index> faces = mesh.face_tags.find(spec.tag())->second;
    // Counts driven ports from 1 in record order, whatever their kind: a lumped port after one
    // driven waveguide is port 2.
    if (model_faces::is_driven_port(spec)) ++number;
    const Tag tag = spec.tag();
    if (const auto* s = std::get_if<FaceSpec::Lumped>(&spec.value)) {
      // Empty means not yet built, so models without lumped ports skip this work.
      if (pec_edge.empty()) {
        pec_edge.assign(mesh.edges.size(), 0);
        for (const Index f : simulation::conductor_triangles(mesh, model))
          for (const Index e : mesh.tri_edges.at(f)) pec_edge.at(e) = 1;
      }
      if (shorted(mesh, faces, s->direction, pec_edge))
        warnings.push_back(fmt::format("lumped port on tag {} (port {}): a perfect conductor runs along its sheet "
                                       "from one end of the gap to the other, so the port is shorted",
                                       tag, number));
    } else if (std::holds_alternative<FaceSpec::Abc>(spec.value)) {
      QUELLON_TRY_STATUS(face_rules::check_abc_outer(mesh, faces, tag));
    } else if (const auto* s = std::get_if<FaceSpec::Floquet>(&spec.value)) {
      QUELLON_TRY_STATUS(face_rules::check_floquet_scan(*s, "frequency-domain"));
    }
  }
  QUELLON_TRY_STATUS(port_fit::check_fillings(mesh, model));
  QUELLON_TRY_STATUS(model_checks::floquet_walls(mesh, model));
  QUELLON_TRY_STATUS(farfield::check_named_surface(mesh, model));
  return warnings;
}

}  // namespace quellon::fd::face_checks
