#pragma once
// The lines of the frequency-domain set-up report (standard error): one function per
// line, each returning the whole line with its newline.
#include <cstddef>
#include <string>

#include "core/core.hpp"
#include "fd/boundary_model.hpp"
#include "fd/simulation.hpp"

namespace quellon::fd::setup_report {

std::string normalisation(double l0);
std::string material(const MaterialSpec& m, std::size_t n_tets);
// Tetrahedra that no material's volume tag holds, which the solver takes as vacuum.
std::string vacuum(std::size_t n_tets, std::size_t of);
std::string volume_without_tets(Tag tag);
std::string dispersive();
std::string order_policy(double theta, double f_max, std::size_t n_order1, std::size_t n_tets);
// The size line, with the saving against uniform order 2 (n2 DOFs) when there is one.
std::string size(std::size_t n_tets, std::size_t n_dofs, std::size_t n2);
// The line of one face record: its model's line, the magnetic-wall line or the
// skip warning. `l0` converts the model's normalised lengths back to metres.
std::string face_record(const FaceSpec& spec, const FaceRecordReport& report, const TetMesh& mesh, double l0);
// The warning of a port below cut-off, and its text without the line's frame (the
// Python warning).
std::string cutoff(const CutoffNote& note);
std::string cutoff_message(const CutoffNote& note);
// The warning of a mesh too coarse for the frequency, and its text without the line's
// frame (the Python warning).
std::string coarse_mesh(const CoarseMeshNote& note);
std::string coarse_mesh_message(const CoarseMeshNote& note);
// The warning of adaptive order-1 cells where the field is singular, and its text
// without the line's frame (the Python warning).
std::string order1_at_singularities(const SingularOrderNote& note);
std::string order1_at_singularities_message(const SingularOrderNote& note);
// What the conductor faces constrain: every DOF on them is held at zero.
std::string conductors(std::size_t n_faces, std::size_t n_dofs, std::size_t n_free);
std::string pml(const PmlSpec& p, std::size_t n_tets);
std::string pml_without_tets(Tag tag);
std::string done(double ms);

}  // namespace quellon::fd::setup_report
