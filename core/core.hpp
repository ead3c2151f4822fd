#pragma once
// core, what both field solvers share: its entry header and table of contents.
// Callers outside core/ include only this file.
//
//   mesh         the solver mesh (TetMesh): nodes, tetrahedra, edges, triangles, their
//                local tables and the tag groups
//   fem_mesh     the solver mesh built from the mesher's volume mesh (FemMesh)
//   mesh_report  group counts and quality numbers of a mesh, viewer tag arrays
//   model        the model records (materials, ports and boundaries, PML, ...)
//   model_text   their one-line text form
//   face_rules   face records both solvers refuse alike: an oblique Floquet scan, an
//                absorbing boundary inside the model, a face tag without triangles
//   materials    permittivity and permeability tensors per tetrahedron at a frequency
//   quadrature   the two symmetric triangle rules of the surface integrals
//   model_faces  the model's records read against the mesh: groups, materials per
//                tetrahedron, record names, texts of points and values
//   port_face    port-face frames and lumped sheet sizes
//   port_fit     a port's declared size and filling against its face, checked alike
//                by both solvers
//   constants    the physical constants as the literals every formula uses
//   port_mode    a solved port mode on its face mesh, its grid and its evaluation
//   linalg       SparseLdlt, the sparse solver's front end: triplets to a factorisation,
//                refactorisation, solves for one or many right-hand sides
//   port_eigen   the port-mode eigen-solve (scalar TM/TE and, in port_vector_modes,
//                the full-vector solve) behind a sparse-solver seam (SparseFactor),
//                served by SparseLdlt (port_sparse_factor)
//   port_polarisation  the orientation of a degenerate set of port modes by an axis
#include "common/index.hpp"
#include "core/constants.hpp"
#include "core/face_rules.hpp"
#include "core/fem_mesh.hpp"
#include "core/linalg.hpp"
#include "core/materials.hpp"
#include "core/mesh.hpp"
#include "core/mesh_report.hpp"
#include "core/model.hpp"
#include "core/model_faces.hpp"
#include "core/model_text.hpp"
#include "core/port_eigen.hpp"
#include "core/port_face.hpp"
#include "core/port_fit.hpp"
#include "core/port_mode.hpp"
#include "core/port_polarisation.hpp"
#include "core/port_vector_modes.hpp"
#include "core/quadrature.hpp"
