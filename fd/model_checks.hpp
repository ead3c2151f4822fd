#pragma once
// Face records and layers whose physics the model itself contradicts, checked before
// the problem is set up (each would run and read wrong numbers): two records on one
// face, a Floquet plane wave that the unit cell's side walls short out, and a
// perfectly matched layer that does not fit its solid or the medium it ends (a port's
// declared filling is core's port_fit, shared with the time domain).
#include <string>
#include <vector>

#include "common/result.hpp"
#include "core/core.hpp"

namespace quellon::fd::model_checks {

// A value error for the first two records (face records in model order, then the
// conductor tags) whose faces share triangles, naming both and where they meet: one
// face takes one port or boundary condition.
Status one_record_per_face(const TetMesh& mesh, const Model& model);

// A value error for the first Floquet port whose plane wave has its electric field
// along a conducting side wall of the cell, or its magnetic field along a magnetic
// one. The side walls are the outer faces on the mesh's bounding box whose normal is
// across the port's.
Status floquet_walls(const TetMesh& mesh, const Model& model);

// Value errors for a layer whose direction, inner face or thickness contradicts its
// solid (so that part or all of it has no loss), or whose er_base and ur_base match no
// medium it touches across its inner face; the warnings (one text each) for a layer
// whose loss falls off faster than its elements can follow at f_max (Hz).
Result<std::vector<std::string>> layers(const TetMesh& mesh, const Model& model, double f_max);

}  // namespace quellon::fd::model_checks
