#pragma once
// Rules on a model's face records that both field solvers apply alike, so that the
// frequency and the time domain refuse the same models with the same words: a
// Floquet port with an oblique scan, an absorbing boundary inside the model, and a
// face record or conductor whose tag no triangle of the mesh carries (a port placed
// on a solid's id, or on a volume group, where face keys are wanted).
#include <span>
#include <string>
#include <string_view>

#include "common/index.hpp"
#include "common/result.hpp"
#include "core/mesh.hpp"
#include "core/model.hpp"

namespace quellon::face_rules {

// A Floquet port with |scan_theta_deg| >= 1e-9 (or NaN) is a value error naming the
// angle and the solver that refuses it ("frequency-domain" or "time-domain"): neither
// has the phase-shifted side walls an oblique scan needs.
Status check_floquet_scan(const FaceSpec::Floquet& spec, std::string_view solver);

// An absorbing boundary on tag `tag` whose `faces` (triangles) include some between
// two tetrahedra is a value error: there it would be a lossy sheet, not an outer
// boundary. The text counts them and names the regions on either side of the first.
Status check_abc_outer(const TetMesh& mesh, std::span<const Index> faces, Tag tag);

// What the messages call a face record: "rectangular port", "coax port", "floquet
// port", "user port", "lumped port", "ABC", "PMC", "lumped element", "wave port",
// "surface impedance".
std::string_view label(const FaceSpec& spec);

// The value error of a face record (or, with the label "PEC", a conductor) whose tag
// has no triangles in the mesh: "{label} face tag {tag} has no triangles: ...".
Error without_triangles(std::string_view label, Tag tag);

// The first face record, then the first conductor tag, without triangles in `mesh`.
Status check_every_face_has_triangles(const TetMesh& mesh, const Model& model);

}  // namespace quellon::face_rules
