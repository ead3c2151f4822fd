#pragma once
// The time-domain DG operator A of dy/dtau = A y: a nodal discontinuous-Galerkin
// discretisation of Maxwell's curl equations (tau = c t) on a tetrahedral mesh, with
// diagonal permittivity, permeability and electric conductivity, scalar magnetic conductivity,
// Debye polarisation, perfectly conducting walls, absorbing or modal ports and
// periodic face pairs.
//
// State layout (n_dof = Np (6 n_elem + 3 n_disp) doubles):
//   fields        y[6 Np e + 6 j + c]                  c = Ex Ey Ez Hx Hy Hz
//   polarisation  y[6 Np n_elem + 3 Np k + 3 j + c]    c = Px Py Pz of Debye element k
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "td/dg_basis.hpp"
#include "td/element_kernel.hpp"
#include "td/geom_factors.hpp"
#include "common/index.hpp"
#include "td/port_mode.hpp"

namespace quellon {
struct TetMesh;
}

namespace quellon::td {

// Material of one element: relative eps and mu per axis, scalar conductivities, or an
// electric conductivity per axis.
struct MaterialValues {
  Vec3 eps{1.0, 1.0, 1.0};
  Vec3 mu{1.0, 1.0, 1.0};
  double sigma_e = 0.0;
  double sigma_m = 0.0;
  std::optional<Vec3> sigma_e_diag;  // replaces sigma_e when set
};

// n vacuum entries.
std::vector<MaterialValues> vacuum_materials(std::size_t n);

// One Debye-dispersive element: relaxation from eps_static to eps_inf with time tau
// (in the operator's time unit).
struct DebyeRow {
  Index element = 0;
  double eps_inf = 1.0;
  double eps_static = 1.0;
  double tau = 1.0;
};

// Two lists of mesh triangles to be joined across one period.
struct PeriodicPair {
  std::vector<Index> side_a;
  std::vector<Index> side_b;
};

// What a builder hands to DgOperator::build beside the mesh, the order and the flux.
struct DgBuildInput {
  std::vector<MaterialValues> materials;  // empty (vacuum) or one per tetrahedron
  std::vector<PortRecord> ports;
  std::vector<DebyeRow> debye;
  std::vector<PeriodicPair> periodic;
  std::vector<Index> pec;  // triangles forced to be perfect conductors
};

// One local face of an element. The apply reads: face_port set -> port face;
// else face_neighbor none -> perfect conductor; else coupled to the neighbour.
struct ElementFace {
  Vec3 face_normal{};        // unit, outward
  double face_fscale = 0.0;  // 2 area / |det J|
  Index face_neighbor = NONE;
  std::uint32_t face_port = NONE;      // index into ports
  std::uint8_t face_nbr_local = NONE;  // local face in the neighbour; 0 after a PEC reset
};

// The modal part of a modal port's face flux. V = sum e_weight[i] y[e_index[i]] is the
// amplitude of the mode's e in E, I = sum h_weight[i] y[h_index[i]] that of its
// companion h in H (face-mass projections over all the port's faces); a unit V lifted
// through the face flux puts e_pattern into the state rows e_rows, a unit I puts
// h_pattern into h_rows.
struct ModalCoupling {
  std::vector<Index> e_index, h_index;
  std::vector<double> e_weight, h_weight;
  std::vector<Index> e_rows, h_rows;
  std::vector<double> e_pattern, h_pattern;
  double e_norm = 0.0;  // the integral of |e_t|^2 over the port's faces
};

// A port face absorbs with the upwind flux against a zero exterior, which is matched to
// the free-space impedance; a modal port replaces, for the mode's own share of the face
// fields, that impedance by the mode's wave impedance at one frequency: the mode leaves
// without reflection there.
struct OperatorPort {
  std::vector<std::pair<Index, std::uint8_t>> faces;  // (element, local face), ascending
  std::optional<PortMode> mode;                       // absent for an absorbing port
  std::vector<ModeField> node_fields;                 // per face of `faces`, per face node
  ModeDispersion dispersion;   // the mode's wave impedance over frequency, in the port's medium
  double admittance = 1.0;     // the modal admittance the face flux is matched to
  ModalCoupling coupling;      // empty for an absorbing port
};

struct DebyeElement {
  Index element = 0;
  double decay = 0.0;     // -1/tau
  double drive = 0.0;     // (eps_static - eps_inf)/tau
  double coupling = 0.0;  // 1/eps_inf
};

// Scratch buffers lent to apply workers; a worker holds the mutex only to pop or push.
class ScratchPool {
 public:
  std::unique_ptr<ApplyScratch> take(std::size_t np, std::size_t nfp);
  void give(std::unique_ptr<ApplyScratch> s);
  std::size_t size();

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<ApplyScratch>> free_;
};

// A square sparse matrix in compressed-sparse-row form, columns ascending per row.
struct SparseRows {
  std::size_t n = 0;
  std::vector<std::int64_t> row_ptr;  // n + 1 entries
  std::vector<std::int64_t> col_idx;
  std::vector<double> values;
};

struct DgOperator {
  ReferenceElement reference;
  std::vector<ElementGeometry> geometry;  // per element
  std::vector<ElementFace> faces;         // face f of element e at 4 e + f
  // Nfp entries per face (at (4 e + f) Nfp): for node j of the face's node list, the
  // position of the coincident node in the neighbour face's list. Meaningful only
  // while the face has a neighbour (face_perm() is empty otherwise).
  std::vector<std::uint32_t> face_perm_table;
  std::vector<Vec3> inv_eps, inv_mu, sigma_eps, sigma_mu;  // per element and axis
  std::vector<OperatorPort> ports;
  std::vector<DebyeElement> debye;
  std::vector<Index> dispersive_index;  // per element: index into debye, or NONE
  Index n_elem = 0;
  double flux_alpha = 1.0;  // 1 upwind, 0 central
  DerivativeTerms derivative_terms;  // Dr, Ds, Dt as the kernel reads them
  ElementBlocks blocks;              // the per-element data above in the kernel's layout
  ElementKernel kernel{};            // the element kernel for this CPU and Np
  std::unique_ptr<ScratchPool> scratch_pool = std::make_unique<ScratchPool>();

  // The operator of `mesh` at order N; inconsistent input is an internal error.
  static DgOperator build(const TetMesh& mesh, unsigned order, const DgBuildInput& input,
                          double flux_alpha);

  // The same operator with another numerical flux (1 upwind, 0 central).
  DgOperator with_flux(double alpha) const;

  std::size_t n_disp() const { return debye.size(); }
  std::size_t n_dof() const { return reference.np * (6 * n_elem + 3 * debye.size()); }
  std::span<const std::uint32_t> face_perm(Index e, unsigned f) const;

  // Matches every modal port to its mode's admittance at wavenumber k (per mesh unit);
  // k <= 0, or a k too near a cut-off, restores each port's default (see
  // matched_admittance).
  void match_ports(double k);

  // out = A y. out must hold the field block; y every value that is read.
  void apply(std::span<const double> y, std::span<double> out) const;
  std::vector<double> apply(std::span<const double> y) const;
  // The 6 Np field derivatives of element e (out_e exactly 6 Np values).
  void apply_element(Index e, std::span<const double> y, std::span<double> out_e,
                     ApplyScratch& scratch) const;

  // 1/2 of the integral of eps |E|^2 + mu |H|^2 for the field block of y (which y must
  // hold; values beyond it are ignored).
  double field_energy(std::span<const double> y) const;
  // A itself, probed column by column through the element kernel, with the matched
  // ports' modal corrections; exact zeros are left out, every polarisation row keeps its
  // two entries.
  SparseRows state_space() const;
  // Physical positions of every node, element-major (node j of element e at e Np + j).
  std::vector<Vec3> node_positions() const;
  // The node at each element's four corners (V0..V3), element by element: 4 n_elem
  // indices into node_positions(). The field views draw elements by these.
  std::vector<std::size_t> corner_node_list() const;
  // The state index of `field` (0 E, 1 H), `component` (0..2) at the node nearest
  // `point` (the first of equally near ones; 0 without elements).
  Index nearest_node_dof(const Vec3& point, unsigned field, unsigned component) const;
};

}  // namespace quellon::td
