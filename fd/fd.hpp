#pragma once
// fd, the frequency-domain solver: its entry header and table of contents. Callers
// outside fd/ include only this file.
//
//   order          element orders 1 or 2 per tetrahedron, and the edge and face orders
//                  that follow (ElementOrder)
//   dof_layout     the local DOFs of a tetrahedron or triangle (DofLayout)
//   dofmap         global DOF numbering (DofMap), cell_dofs, conductor constraints
//                  (constrain_faces -> FreeDofs)
//   basis          the per-tetrahedron, per-face and per-edge DOF tables (Basis)
//   coefficients   Nedelec functions as barycentric terms, curls, exact monomial
//                  integrals, the 3x3 tensor inverse
//   tet_assembly   closed-form curl-curl and mass element matrices of every
//                  tetrahedron as triplets (assemble_all)
//   tri_assembly   surface matrices of one triangle: scaled and tensor masses
//   port           the per-frequency context (FreqContext) and what boundary models share
//   boundary_model the Port interface over every boundary kind (BoundaryModel) and the
//                  model list of a face-record list (build_boundary_models); one file
//                  per kind: abc_boundary, user_defined_port, lumped_port,
//                  lumped_element, surface_impedance, rect_waveguide_port,
//                  floquet_port, coax_port, wave_port (a mode solved on the face,
//                  core's port_eigen; wave_port_modes carries it over the sweep:
//                  exactly on a face of one material, by solves and interpolation
//                  otherwise)
//   waveguide      where modal ports lay out their patterns (core's port_face frames)
//   face_checks    port sizes against their faces, absorbing boundaries on the outer
//                  boundary, faces on every tag, shorted lumped sheets (checked before
//                  the set-up)
//   model_checks   records the model contradicts: two on one face, a port's filling,
//                  a Floquet wave the side walls short, a layer that does not fit its
//                  solid or the medium it ends (checked before the set-up)
//   low_frequency  a frequency too low for the mesh's size refused (a slip of units)
//   lumped_sheet   sheet size and series R-L-C impedance of lumped ports and elements
//   sibc_edge      the thin-conductor edge correction of surface impedances
//   simulation     the frequency-domain problem (ProblemFD): normalisation, materials,
//                  orders, DOFs, boundary models, conductor faces, PML; its report
//                  lines in setup_report; fields at the nodes (node_fields)
//   interp         E and curl E of a solution at points, point location (TetLocator)
//   sparam         S-parameters of one frequency from its solutions (extract_frequency),
//                  port impedances, integrate_triangles
//   cocg           COCG iterations preconditioned by an old factor
//   reuse_policy   COCG on the held factor or a refactorisation, from work counts
//                  (Policy, the default cost model work_costs)
//   sweep          the frequency sweep: the once-per-sweep SweepSystem, the per-frequency
//                  solve with factor reuse (solve_frequencies), ProblemFD::sweep
//   adaptive       the adaptive reduced-model sweep behind the sweep's adaptive branch
//   dump           per-frequency matrix dumps (QUELLON_DUMP_DIR)
//   sweep_result   the result of a frequency sweep (SweepResult)
//   network        renormalisation of S-parameters, Touchstone files
//   row_compressed a sparse pattern compressed by rows for repeated products
//   eigenmode      resonances near a target: shift-invert Lanczos (Eigenmode); what it
//                  keeps of the boundary models, takes to each mode's own frequency and
//                  leaves out in eigenmode_physics
//   farfield       radiation patterns from surface currents (RadiationPattern), on the
//                  surface farfield_surface chooses and checks
//   error_estimator residual error indicator per tetrahedron (ErrorIndicator)
//   stored_solution a result's solution of one (frequency, port), checked against the basis
//   memory_estimate the peak memory of a sweep or eigenmode run from counts known after
//                  set-up (the factor from a geometric nested dissection), and its refusal
#include "fd/adaptive.hpp"
#include "fd/basis.hpp"
#include "fd/boundary_model.hpp"
#include "fd/cocg.hpp"
#include "fd/coefficients.hpp"
#include "fd/dof_layout.hpp"
#include "fd/dofmap.hpp"
#include "fd/dump.hpp"
#include "fd/eigenmode.hpp"
#include "fd/eigenmode_physics.hpp"
#include "fd/error_estimator.hpp"
#include "fd/face_checks.hpp"
#include "fd/low_frequency.hpp"
#include "fd/farfield.hpp"
#include "fd/interp.hpp"
#include "fd/memory_estimate.hpp"
#include "fd/model_checks.hpp"
#include "fd/network.hpp"
#include "fd/order.hpp"
#include "fd/port.hpp"
#include "fd/reuse_policy.hpp"
#include "fd/row_compressed.hpp"
#include "fd/sibc_edge.hpp"
#include "fd/setup_report.hpp"
#include "fd/simulation.hpp"
#include "fd/sparam.hpp"
#include "fd/stored_solution.hpp"
#include "fd/sweep.hpp"
#include "fd/sweep_result.hpp"
#include "fd/tet_assembly.hpp"
#include "fd/tri_assembly.hpp"
#include "fd/wave_port_modes.hpp"
#include "fd/waveguide.hpp"
