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
// conductor whose tag has no triangles (face_rules), two records on one face
// (model_checks), a port's size or filling against its face (core's port_fit, which
// the time domain shares), an absorbing boundary with triangles between two tetrahedra
// (face_rules), a Floquet wave its walls short (model_checks), and a named far-field
// surface that is not one closed surface around the first driven port
// (farfield_surface). On success the warnings, one text each: lumped ports shorted by
// a conductor along the sheet.
Result<std::vector<std::string>> check(const TetMesh& mesh, const Model& model);

// The largest extent of the mesh's bounding box, in metres.
double model_size(const TetMesh& mesh);


}  // namespace quellon::fd::face_checks
