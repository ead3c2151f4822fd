#pragma once
// The model's face records against the faces they sit on, before the problem is set
// up: a port whose given size is not its face's (a 20 mm port on a 22.86 mm guide, a
// guide drawn in millimetres with sizes in metres) would run and read wrong
// S-parameters, an absorbing boundary inside the model would be a lossy sheet there,
// a port or boundary on a tag without triangles would be left out of the sweep, and a
// lumped port whose sheet a conductor runs along from end to end is shorted.
#include <string>
#include <vector>

#include "common/result.hpp"
#include "core/core.hpp"

namespace quellon::fd::face_checks {

// Value errors for the first record that does not fit its face: a face record or
// conductor whose tag has no triangles (face_rules), a rectangular port's width or
// height against the face's extent along the pattern's axes, a coaxial port's radii
// against the face's rings about the port's axis, a lumped port's (or lumped
// element's) width and height against the sheet's extent across and along the
// current, each compared within 1e-6 of the model's size (sizes of 0 are taken from
// the face and not compared); and an absorbing boundary with triangles between two
// tetrahedra (face_rules); and a named far-field surface that is not one closed
// surface around the first driven port (farfield_surface). On success the warnings,
// one text each: lumped ports shorted by a conductor along the sheet.
Result<std::vector<std::string>> check(const TetMesh& mesh, const Model& model);

// The largest extent of the mesh's bounding box, in metres.
double model_size(const TetMesh& mesh);

// Whether a face record is a driven port, numbered in the S-matrix.
bool is_driven_port(const FaceSpec& spec);

}  // namespace quellon::fd::face_checks
