#pragma once
// Face records and layers whose physics the model itself contradicts, checked before
// the problem is set up (each would run and read wrong numbers): two records on one
// face, a port whose declared filling is not the material at its face, a Floquet
// plane wave that the unit cell's side walls short out, and a perfectly matched layer
// that does not fit its solid or the medium it ends.
#include <string>
#include <vector>

#include "common/result.hpp"
#include "core/core.hpp"

namespace quellon::fd::model_checks {

// "{kind} on tag {tag}", with " (port {n})" for a driven port: one per face record,
// then "PEC on tag {tag}" per conductor tag.
std::vector<std::string> record_names(const Model& model);

// A value error for the first two records (face records in model order, then the
// conductor tags) whose faces share triangles, naming both and where they meet: one
// face takes one port or boundary condition.
Status one_record_per_face(const TetMesh& mesh, const Model& model);

// A value error for the first rectangular or coaxial port whose declared er, or
// Floquet port (free space), differs from the er (or ur from 1) of a tetrahedron at
// its face; dispersive materials are not compared.
Status port_fillings(const TetMesh& mesh, const Model& model);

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
