#pragma once
// A solved port mode: a field on the planar triangle mesh of a port face, with the
// grid that finds the triangle under a point, and its evaluation at any point of the
// face in global coordinates. Shared by the frequency-domain wave port and the
// time-domain port excitation.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace quellon {

// The planar mesh of a port face: in-plane node coordinates, the face triangles in
// local node numbers (same order and vertex order as the mesh triangles), the nodes
// held at zero on the face outline (`boundary`), and the conductor and magnetic-wall
// marks of the nodes. e1, e2 span the plane; origin is the mesh position of node 0.
struct PortFaceMesh {
  std::vector<std::array<double, 2>> nodes;
  std::vector<std::array<std::size_t, 3>> triangles;
  std::vector<std::uint8_t> boundary;
  std::vector<std::uint8_t> pec;
  std::vector<std::uint8_t> pmc;
  std::array<double, 3> e1{};
  std::array<double, 3> e2{};
  std::array<double, 3> origin{};
};

// A triangle's edges e0 = (v1, v2), e1 = (v2, v0), e2 = (v0, v1): their numbers, +1
// when the edge's first vertex has the lower local node number (else -1), and their
// lengths.
struct TriEdges {
  std::array<std::size_t, 3> edges{};
  std::array<double, 3> signs{};
  std::array<double, 3> lengths{};
};

// The edges of a face mesh: their count, how many triangles use each, the TriEdges of
// every triangle, and each edge's two nodes (lower first) with one triangle that has it.
struct FaceEdges {
  std::size_t count = 0;
  std::vector<std::uint32_t> tri_count;
  std::vector<TriEdges> tris;
  std::vector<std::array<std::size_t, 2>> nodes;
  std::vector<std::size_t> a_triangle;
};

// The face's conductors: the edges held at zero (outline edges unless both nodes are
// magnetic-wall nodes; edges between two conductor nodes in any case), and the
// separate conductors that the held nodes (outline or conductor nodes) form through
// held edges, numbered in the order of their lowest node.
struct FaceConductors {
  std::vector<std::uint8_t> edge_held;
  std::vector<std::size_t> of_node;  // conductor number, NONE for a free node
  std::size_t count = 0;
};

// A uniform grid of square cells over the face: cell (i, j) lists the triangles whose
// (slightly widened) bounding box touches it, in triangle order.
struct PortFaceGrid {
  std::vector<std::uint32_t> cell_offsets;  // nx * ny + 1; cell i + j nx
  std::vector<std::uint32_t> cell_tris;
  double x0 = 0.0;
  double y0 = 0.0;
  double h = 1.0;
  std::size_t nx = 1;
  std::size_t ny = 1;

  static PortFaceGrid build(std::span<const std::array<double, 2>> nodes,
                            std::span<const std::array<std::size_t, 3>> triangles);
  std::span<const std::uint32_t> cell(std::size_t i, std::size_t j) const;
};

// Transverse field per face node in (e1, e2) components: the scalar TE and TM modes.
struct NodalField {
  std::vector<std::array<double, 2>> vectors;
};

// The vector mode's coefficients: two per face edge and two per triangle for the
// transverse field (second-order edge elements), one per node and one per edge for the
// longitudinal field (second-order nodal elements).
struct EdgeField {
  std::vector<std::array<double, 2>> edge_dofs;
  std::vector<std::array<double, 2>> face_dofs;
  std::vector<TriEdges> tri_edges;
  std::vector<double> ez_nodes;
  std::vector<double> ez_edges;
};

// A scalar potential at order 1 (one value per face node) or 2 (and one per face edge,
// numbered as number_face_edges does): the transverse field is its gradient (TM and the
// static field of a line) or its gradient turned by +90 degrees (TE), exact on every
// triangle.
struct PotentialField {
  std::uint8_t order = 1;
  bool rotated = false;
  std::vector<double> nodes;
  std::vector<double> edges;
  std::vector<TriEdges> tri_edges;
};

using PortModeField = std::variant<NodalField, EdgeField, PotentialField>;

enum class PortModeClass : std::uint8_t { Te = 0, Tm = 1, Vector = 2 };

struct PortMode {
  PortModeClass mode_class = PortModeClass::Te;
  double impedance_value = 1.0;  // kc for TE and TM; 1/n_eff (1 when n_eff <= 0) for vector
  PortFaceMesh face;             // unscaled
  PortFaceGrid grid;
  PortModeField field;
  double scale = 0.0;            // applied to every value; its sign is the mode's sign
  std::array<double, 3> normal{};  // e1 x e2, into the meshed volume
  double kc = 0.0;               // cut-off wavenumber of TE and TM, 0 for vector
};

// Barycentric coordinates of a point of the face plane in one triangle, and the
// smallest of them (-inf for a degenerate triangle).
struct Barycentric {
  std::array<double, 3> l{};
  double min = 0.0;
};

// The six second-order nodal functions on one triangle at one point: the vertex
// functions l_i (2 l_i - 1), then the edge functions 4 l_i l_j of e0, e1, e2, with their
// gradients.
struct NodalBasisValues {
  std::array<double, 6> value{};
  std::array<std::array<double, 2>, 6> grad{};
};

// The eight transverse functions of the vector mode on one triangle, with their
// scalar curls, at one point (see port_vector_modes for their order).
struct EdgeBasisValues {
  std::array<std::array<double, 2>, 8> n{};
  std::array<double, 8> curl{};
};

namespace port_eigen {

FaceEdges number_face_edges(const PortFaceMesh& face);
FaceConductors face_conductors(const PortFaceMesh& face, const FaceEdges& edges);

// Gradients of the barycentric coordinates of triangle t of the face (no floor).
std::array<std::array<double, 2>, 3> tri_gradients(const PortFaceMesh& face, std::size_t t);

Barycentric barycentric(const PortMode& mode, std::size_t triangle, double u, double v);

// The transverse edge functions at barycentric point l of a triangle with gradients g.
EdgeBasisValues edge_basis(const TriEdges& te, const std::array<std::array<double, 2>, 3>& g,
                           const std::array<double, 3>& l);

NodalBasisValues nodal_basis(const std::array<std::array<double, 2>, 3>& g, const std::array<double, 3>& l);

// The transverse field of a triangle's coefficients (a_k, b_k per edge; f1, f2).
std::array<double, 2> eval_edge_field(const TriEdges& te, const std::array<std::array<double, 2>, 3>& g,
                                      std::span<const std::array<double, 2>> edge_dofs,
                                      const std::array<double, 2>& face_dofs, const std::array<double, 3>& l);

// The mode's transverse field (in e1, e2 components, scale not applied) and its
// longitudinal value at barycentric point l of face triangle t.
std::array<double, 2> transverse_at(const PortMode& mode, std::size_t t, const std::array<double, 3>& l);
double longitudinal_at(const PortMode& mode, std::size_t t, const std::array<double, 3>& l);

// The mode's field at a point (projected on the face plane), global components.
std::array<double, 3> eval_mode_field(const PortMode& mode, const std::array<double, 3>& p);
// The same without the longitudinal part: the field that drives and reads a port.
std::array<double, 3> eval_transverse_field(const PortMode& mode, const std::array<double, 3>& p);
// The partner of the transverse field in the mode's power: (Et + ez_factor grad ez) /
// ur of the triangle under the point, global components, scale applied; for a vector
// mode the transverse magnetic field turned into the face, up to a factor that goes
// with the frequency (Et alone for the other fields). tri_ur holds ur per face
// triangle; ez_factor turns the stored longitudinal values into the transverse field's
// scale.
std::array<double, 3> eval_power_partner(const PortMode& mode, const std::array<double, 3>& p,
                                         std::span<const double> tri_ur, double ez_factor);
// The same at barycentric point l of face triangle t, in (e1, e2) components, scale not
// applied, ur not divided.
std::array<double, 2> power_partner_at(const PortMode& mode, std::size_t t, const std::array<double, 3>& l,
                                       double ez_factor);

}  // namespace port_eigen
}  // namespace quellon
