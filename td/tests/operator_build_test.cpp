/*
 * Checks how DgOperator::build turns a TetMesh and a DgBuildInput into per-element and per-face
 * tables. The cases use meshes small enough to work out by hand: one unit tetrahedron, two
 * tetrahedra sharing a triangle, and a box. Faces are stored flat, so face f of element e is
 * op.faces[4 * e + f]. face_perm then pairs the nodes of that face with those of its neighbour.
 * Further cases feed the build contradictory input and compare the text of the internal error it
 * raises.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/internal_error.hpp"
#include "core/core.hpp"
#include "td/operator.hpp"
#include "td/tests/fixtures.hpp"

using namespace quellon;
using namespace quellon::td;
using quellon::td::testing::internal_message;
using quellon::td::testing::node_position;

namespace {

using Nodes = std::vector<std::array<double, 3>>;
using Tets = std::vector<std::array<std::uint64_t, 4>>;


// Right-angled corner with unit legs: its Jacobian determinant is 1, so the expected scales reduce
// to plain face areas.
const Nodes UNIT{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

// Two tetrahedra sharing the triangle (0, 1, 2); node 4 below it.
TetMesh two_tets() {
  Nodes nodes = UNIT;
  // Node 4 comes first in the second element, so the shared triangle lies opposite its local
  // vertex 0. The port test below therefore expects it as face 3 there, but as face 0 in the first
  // element.
  nodes.push_back({0.2, 0.3, -1.0});
  return TetMesh::build(nodes, {{0, 1, 2, 3}, {4, 2, 1, 0}});
}

// The three vertices must form a triangle of the mesh, because the lookup result is dereferenced
// unchecked.
Index triangle(const TetMesh& m, std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  return *m.tri_index.find(a, b, c);
}

// The six boundary triangles of the face x = x0 of the box, ascending.
std::vector<Index> box_side(const TetMesh& m, int axis, double value) {
  std::vector<Index> out;
  for (Index t = 0; t < m.tris.size(); ++t) {
    // A triangle counts only if all three vertices lie in the plane. The ascending order comes
    // from scanning the indices upwards, and the length follows the mesh: 2 for perturbed_box(1,
    // ...), 8 for perturbed_box(2, ...).
    bool on = true;
    for (auto v : m.tris[t]) on = on && std::fabs(m.nodes[v][axis] - value) < 1e-12;
    if (on) out.push_back(t);
  }
  return out;
}

}  // namespace

TEST(DgOperatorBuild, SingleTetrahedronIsClosedByConductors) {
  const TetMesh m = TetMesh::build(UNIT, {{0, 1, 2, 3}});
  for (unsigned n = 1; n <= 3; ++n) {
    const DgOperator op = DgOperator::build(m, n, {}, 1.0);
    // Six field values per node, with no extra unknowns because nothing is dispersive.
    EXPECT_EQ(op.n_dof(), 6 * op.reference.np);
    EXPECT_EQ(op.n_elem, 1u);
    EXPECT_DOUBLE_EQ(op.geometry[0].det_j, 1.0);
    for (unsigned f = 0; f < 4; ++f) {
      const ElementFace& rec = op.faces[f];
      EXPECT_EQ(rec.face_neighbor, NONE);
      EXPECT_EQ(rec.face_nbr_local, NONE);
      EXPECT_EQ(rec.face_port, NONE);
      EXPECT_TRUE(op.face_perm(0, f).empty());
    }
    // Outward normals and 2 area / |det J|.
    EXPECT_EQ(op.faces[0].face_normal, (Vec3{0, 0, -1}));
    EXPECT_EQ(op.faces[1].face_normal, (Vec3{-1, 0, 0}));
    EXPECT_EQ(op.faces[2].face_normal, (Vec3{0, -1, 0}));
    EXPECT_NEAR(op.faces[3].face_normal[0], 1 / std::sqrt(3.0), 1e-15);
    EXPECT_DOUBLE_EQ(op.faces[0].face_fscale, 1.0);
    // The slanted face has area sqrt(3) / 2, so 2 * area / 1 = sqrt(3); the legs' faces have area
    // 1 / 2 and give 1.
    EXPECT_NEAR(op.faces[3].face_fscale, std::sqrt(3.0), 1e-15);
    EXPECT_EQ(op.inv_eps[0], (Vec3{1, 1, 1}));
    EXPECT_EQ(op.sigma_mu[0], (Vec3{0, 0, 0}));
    EXPECT_EQ(op.dispersive_index[0], NONE);
  }
}

TEST(DgOperatorBuild, SharedFaceMatchesNodes) {
  const TetMesh m = two_tets();
  const DgOperator op = DgOperator::build(m, 3, {}, 1.0);
  const ReferenceElement& re = op.reference;
  int shared = 0;
  for (Index e = 0; e < 2; ++e)
    for (unsigned f = 0; f < 4; ++f) {
      const ElementFace& rec = op.faces[4 * e + f];
      if (rec.face_neighbor == NONE) continue;
      ++shared;
      // With two elements numbered 0 and 1, the other one is 1 - e.
      EXPECT_EQ(rec.face_neighbor, 1 - e);
      const ElementFace& back = op.faces[4 * rec.face_neighbor + rec.face_nbr_local];
      EXPECT_EQ(back.face_neighbor, e);
      EXPECT_EQ(back.face_nbr_local, f);
      const auto perm = op.face_perm(e, f);
      ASSERT_EQ(perm.size(), re.nfp);
      for (std::size_t j = 0; j < re.nfp; ++j) {
        const Vec3 x = node_position(op, e, re.face_nodes[f][j]);
        // perm[j] is a position within the neighbour's face node list, not an element node number,
        // so it has to go through face_nodes of the neighbour's local face.
        const Vec3 y = node_position(op, rec.face_neighbor, re.face_nodes[rec.face_nbr_local][perm[j]]);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(x[c], y[c], 1e-14);
      }
      // Opposite outward normals.
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(rec.face_normal[c], -back.face_normal[c], 1e-15);
    }
  // The one shared triangle is visited once from each element; the count also keeps the checks
  // above from passing on a mesh with no neighbours.
  EXPECT_EQ(shared, 2);
}

TEST(DgOperatorBuild, PecAndPortTriangles) {
  const TetMesh m = two_tets();
  const Index t = triangle(m, 0, 1, 2);
  DgBuildInput pec;
  pec.pec = {t};
  const DgOperator cut = DgOperator::build(m, 1, pec, 1.0);
  // Marking the shared triangle as PEC cuts the link from both sides, so face_neighbor is the
  // field that tells whether a face is connected.
  for (const ElementFace& rec : cut.faces) EXPECT_EQ(rec.face_neighbor, NONE);
  EXPECT_EQ(cut.faces[0].face_nbr_local, 0u);  // reset, not none

  // A port triangle keeps its neighbour; port faces are listed element by element,
  // faces ascending, whatever the order of the record's triangles; a later record wins.
  DgBuildInput ports;
  const Index t013 = triangle(m, 0, 1, 3), t123 = triangle(m, 1, 2, 3);
  // Triangle t is in both records, so record 1 takes it on both of its sides: (0, 0) and (1, 3).
  // Record 0 is left with t013, which is face 2 of element 0.
  ports.ports = {{{t013, t}, Absorbing{}}, {{t123, t}, Absorbing{}}};
  const DgOperator op = DgOperator::build(m, 1, ports, 1.0);
  ASSERT_EQ(op.ports.size(), 2u);
  using Faces = std::vector<std::pair<Index, std::uint8_t>>;
  EXPECT_EQ(op.ports[0].faces, (Faces{{0, 2}}));
  EXPECT_EQ(op.ports[1].faces, (Faces{{0, 0}, {0, 3}, {1, 3}}));
  EXPECT_FALSE(op.ports[1].mode.has_value());
  EXPECT_TRUE(op.ports[1].node_fields.empty());
  EXPECT_EQ(op.faces[0].face_neighbor, 1u);
  EXPECT_EQ(op.faces[0].face_port, 1u);
}

TEST(DgOperatorBuild, PeriodicBoxJoinsOppositeSides) {
  const TetMesh m = td::testing::perturbed_box(2, 0.0, 1);
  DgBuildInput in;
  in.periodic = {{box_side(m, 0, 0.0), box_side(m, 0, 1.0)}};
  const DgOperator op = DgOperator::build(m, 2, in, 1.0);
  const ReferenceElement& re = op.reference;
  int joined = 0;
  for (Index e = 0; e < op.n_elem; ++e)
    for (unsigned f = 0; f < 4; ++f) {
      const ElementFace& rec = op.faces[4 * e + f];
      // Only faces normal to x that have a neighbour go on. The box also has such faces on inner
      // planes, which the next check on x0 drops.
      if (std::fabs(std::fabs(rec.face_normal[0]) - 1.0) > 1e-12 || rec.face_neighbor == NONE) continue;
      const Vec3 x0 = node_position(op, e, re.face_nodes[f][0]);
      if (x0[0] != 0.0 && x0[0] != 1.0) continue;
      ++joined;
      const auto perm = op.face_perm(e, f);
      for (std::size_t j = 0; j < re.nfp; ++j) {
        const Vec3 x = node_position(op, e, re.face_nodes[f][j]);
        const Vec3 y = node_position(op, rec.face_neighbor, re.face_nodes[rec.face_nbr_local][perm[j]]);
        // Partner nodes are one box length apart in x and agree in y and z, so the permutation
        // must match nodes after the translation, not at equal positions.
        EXPECT_NEAR(std::fabs(x[0] - y[0]), 1.0, 1e-14);
        EXPECT_NEAR(x[1], y[1], 1e-14);
        EXPECT_NEAR(x[2], y[2], 1e-14);
      }
    }
  EXPECT_EQ(joined, 16);  // 8 triangles on each side
}

TEST(DgOperatorBuild, InconsistentInputMessages) {
  const TetMesh m = td::testing::perturbed_box(1, 0.0, 1);
  const auto left = box_side(m, 0, 0.0), right = box_side(m, 0, 1.0), bottom = box_side(m, 2, 0.0);
  // Everything but the input is fixed here: the box mesh, order 1 and flux parameter 1.0. Cases
  // needing another mesh or order call internal_message directly.
  auto msg = [&](DgBuildInput in) { return internal_message([&] { DgOperator::build(m, 1, in, 1.0); }); };
  auto periodic = [](std::vector<Index> a, std::vector<Index> b) {
    DgBuildInput in;
    in.periodic = {{std::move(a), std::move(b)}};
    return in;
  };
  EXPECT_EQ(msg(periodic(left, {right[0]})),
            "periodic pair has different triangle counts on each side: A has 2, B has 1");
  {
    DgBuildInput in = periodic(left, right);
    in.ports = {{{right[1]}, Absorbing{}}};
    EXPECT_EQ(msg(in), "triangle " + std::to_string(right[1]) + " is marked both port and periodic");
  }
  // Two empty sides have equal counts, so this input gets past the count check and is stopped by
  // the area instead.
  EXPECT_EQ(msg(periodic({}, {})), "periodic face has zero total area");
  // The prefix of 40 characters fits a one-digit left[0]: 18 before the number, 1 digit, 21 after.
  // A mesh giving it more digits needs a longer cut.
  EXPECT_EQ(msg(periodic({left[0], left[0]}, {right[0], right[1]})).substr(0, 40),
            "periodic triangle " + std::to_string(left[0]) + " on side A: no partne");
  // Both sides have two triangles, but the planes x = 0 and z = 0 are not translates of each
  // other. Only the start is compared, leaving open which triangle is reported.
  EXPECT_EQ(msg(periodic(left, bottom)).substr(0, 18), "periodic triangle ");
  {
    // One side-A triangle listed twice against its translate listed twice.
    Index partner = NONE;
    for (Index r : right) {
      double d = 0;
      for (int k = 0; k < 3; ++k) {
        double ca = 0, cb = 0;
        for (int v = 0; v < 3; ++v) ca += m.nodes[m.tris[left[0]][v]][k], cb += m.nodes[m.tris[r][v]][k];
        // ca and cb are sums over three vertices, not averages, so a shift of 1 in x shows up as
        // 3.
        d += std::fabs(cb - ca - (k == 0 ? 3.0 : 0.0));
      }
      if (d < 1e-12) partner = r;
    }
    ASSERT_NE(partner, NONE);
    const std::string l0 = std::to_string(left[0]);
    EXPECT_EQ(msg(periodic({left[0], left[0]}, {partner, partner})),
              "periodic side-B triangle " + std::to_string(partner) + " matched by two side-A triangles (" + l0 +
                  " and " + l0 + "); a periodic pair must be a bijection");
  }
  {
    const TetMesh two = two_tets();
    DgBuildInput in;
    const Index shared = triangle(two, 0, 1, 2);
    // An interior triangle paired with itself has matching count and area, so only the boundary
    // rule can refuse it.
    in.periodic = {{{shared}, {shared}}};
    EXPECT_EQ(internal_message([&] { DgOperator::build(two, 1, in, 1.0); }),
              "periodic triangle " + std::to_string(shared) + " is not on the domain boundary");
  }
  DgBuildInput mats;
  mats.materials = vacuum_materials(m.tets.size() - 1);
  EXPECT_EQ(msg(mats), "one material per element");
  DgBuildInput debye;
  debye.debye = {{2, 2.0, 4.0, 1.0}, {2, 2.0, 4.0, 1.0}};
  EXPECT_EQ(msg(debye), "element 2 listed twice as dispersive");
  // The element count is one past the last valid index, the smallest value that must be refused;
  // the PEC case below does the same with triangles.
  debye.debye = {{m.tets.size(), 2.0, 4.0, 1.0}};
  EXPECT_EQ(msg(debye), "dispersive element index out of range");
  DgBuildInput far;
  far.pec = {m.tris.size()};
  EXPECT_NE(msg(far).find("index out of range"), std::string::npos);
  EXPECT_EQ(internal_message([&] { DgOperator::build(m, 0, {}, 1.0); }), "DG reference element needs order >= 1");
}

TEST(DgOperatorBuild, MaterialsAndDebyeRows) {
  const TetMesh m = two_tets();
  DgBuildInput in;
  in.materials = vacuum_materials(2);
  in.materials[1] = {{2.0, 4.0, 8.0}, {1.0, 2.0, 5.0}, 3.0, 0.5, {}};
  in.debye = {{1, 2.0, 6.0, 0.5}};
  const DgOperator op = DgOperator::build(m, 2, in, 0.0);
  EXPECT_EQ(op.inv_eps[1], (Vec3{0.5, 0.25, 0.125}));
  EXPECT_EQ(op.inv_mu[1], (Vec3{1.0, 0.5, 0.2}));
  // The conductivity is divided by each permittivity component: 3 / 2, 3 / 4, 3 / 8. The magnetic
  // row does likewise with 0.5 over 1, 2 and 5.
  EXPECT_EQ(op.sigma_eps[1], (Vec3{1.5, 0.75, 0.375}));
  EXPECT_EQ(op.sigma_mu[1], (Vec3{0.5, 0.25, 0.1}));
  // Maps each element to its row in op.debye, so element 1 gets row 0 and the plain element NONE.
  EXPECT_EQ(op.dispersive_index, (std::vector<Index>{NONE, 0}));
  ASSERT_EQ(op.debye.size(), 1u);
  // Taking 0.5 as the relaxation time, decay is -1 / 0.5 = -2 and drive is (6 - 2) / 0.5 = 8.
  EXPECT_EQ(op.debye[0].decay, -2.0);
  EXPECT_EQ(op.debye[0].drive, 8.0);
  EXPECT_EQ(op.debye[0].coupling, 0.5);
  // Order 2 has 10 nodes per element. Two elements with 6 fields give 12 values per node position,
  // and the single dispersive element adds 3 more.
  EXPECT_EQ(op.n_dof(), 10u * (12 + 3));
  EXPECT_EQ(op.flux_alpha, 0.0);
}

TEST(DgOperatorBuild, DegenerateTetrahedronRefused) {
  // A flat tetrahedron (all four nodes in z = 0) and one with a NaN coordinate.
  const Nodes flat{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.3, 0.3, 0}};
  const auto m1 = internal_message([&] { DgOperator::build(TetMesh::build(flat, {{0, 1, 2, 3}}), 1, {}, 1.0); });
  EXPECT_EQ(m1.substr(0, 28), "tetrahedron 0 is degenerate:") << m1;
  Nodes nan_nodes = UNIT;
  // Comparisons with NaN are false, so a degeneracy test written as "determinant too small" would
  // let this element through; the case pins that it is refused too.
  nan_nodes[3][2] = std::numeric_limits<double>::quiet_NaN();
  const auto m2 =
      internal_message([&] { DgOperator::build(TetMesh::build(nan_nodes, {{0, 1, 2, 3}}), 1, {}, 1.0); });
  EXPECT_EQ(m2.substr(0, 28), "tetrahedron 0 is degenerate:") << m2;
  // A thin but valid sliver is kept.
  const Nodes thin{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.3, 0.3, 1e-6}};
  EXPECT_NO_THROW(DgOperator::build(TetMesh::build(thin, {{0, 1, 2, 3}}), 1, {}, 1.0));
}
