/*
 * Exercises the box cavity from mesh to session, then the queries on the operator it holds: field
 * energy, the sparse matrix, node positions, the nearest degree of freedom and resonances. Most
 * expected values follow by hand from a unit cube with c = 1; the others come from a second route
 * to the same number, such as a mass product or a direct apply. The index arithmetic relies on one
 * state layout: element by element, node by node, six values per node with E before H, and any
 * Debye values after all the fields.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/thread_pool.hpp"
#include "td/td.hpp"
#include "td/tests/fixtures.hpp"

using namespace quellon;
using namespace quellon::td;
using quellon::td::testing::internal_message;
using quellon::td::testing::random_state;

namespace {

// Splits the cube into n cells per side. The result is unwrapped at once, so pass only arguments
// that the session accepts.
PyTdSession unit_cube_session(unsigned order, const char* flux = "upwind", std::uint64_t n = 1) {
  return box_cavity_session(n, n, n, 1.0, 1.0, 1.0, order, flux, 1.0).value();
}

}  // namespace

TEST(BoxCavity, GridAndTetrahedra) {
  const BoxMesh b = box_mesh(2, 3, 4, 2.0, 1.5, 1.0);
  ASSERT_EQ(b.nodes.size(), 3u * 4u * 5u);
  // Nodes are numbered with x fastest, then y, then z. With 3 x 4 x 5 nodes, one step in y is 3
  // indices and one in z is 12; the spacings are 2/2, 1.5/3 and 1/4.
  EXPECT_EQ(b.nodes[1], (Vec3{1.0, 0.0, 0.0}));
  EXPECT_EQ(b.nodes[3], (Vec3{0.0, 0.5, 0.0}));
  EXPECT_EQ(b.nodes[12], (Vec3{0.0, 0.0, 0.25}));
  EXPECT_EQ(b.tets.size(), 6u * 24u);
  const BoxMesh one = box_mesh(1, 1, 1, 1.0, 1.0, 1.0);
  using T = std::array<std::uint64_t, 4>;
  // All six tetrahedra share the diagonal from corner 0 to corner 7, and neighbours in the list
  // share a face around it. Corners are listed in ascending order, so the orientation alternates
  // in sign from one tetrahedron to the next.
  EXPECT_EQ(one.tets, (std::vector<T>{{0, 1, 3, 7}, {0, 2, 3, 7}, {0, 2, 6, 7}, {0, 4, 6, 7}, {0, 4, 5, 7}, {0, 1, 5, 7}}));
}

TEST(BoxCavity, SessionAndRefusals) {
  const PyTdSession s = unit_cube_session(1);
  // 6 tetrahedra x 4 nodes at order 1 x 6 field components = 144.
  EXPECT_EQ(s.op.n_dof(), 144u);
  EXPECT_EQ(s.op.n_elem, 6u);
  EXPECT_EQ(s.c, 1.0);
  EXPECT_TRUE(s.port_tags.empty());
  EXPECT_EQ(box_cavity_session(1, 1, 1, 1, 1, 1, 2, "central", 3.0)->op.flux_alpha, 0.0);

  auto err = [](const Result<PyTdSession>& r) { return r.ok() ? std::string("ok") : r.error().message; };
  // The flux is checked before the cell counts.
  const auto bad_flux = box_cavity_session(0, 1, 1, 1, 1, 1, 1, "Upwind", 1.0);
  EXPECT_EQ(bad_flux.error().kind, ErrorKind::Value);
  EXPECT_EQ(err(bad_flux), "flux must be one of ['central', 'upwind'], got Upwind");
  // The same nx = 0 with a valid flux name now reaches the cell count check.
  EXPECT_EQ(err(box_cavity_session(0, 1, 1, 1, 1, 1, 1, "central", 1.0)),
            "nx, ny and nz must be at least 1 cell each, got nx=0, ny=1, nz=1");
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  for (auto lengths : {Vec3{0.0, 1, 1}, Vec3{1, inf, 1}, Vec3{1, 1, nan}, Vec3{-1.0, 1, 1}}) {
    const auto r = box_cavity_session(1, 1, 1, lengths[0], lengths[1], lengths[2], 1, "upwind", 1.0);
    EXPECT_EQ(r.error().kind, ErrorKind::Value);
    // The first 41 characters are the fixed part of the message.
    EXPECT_EQ(err(r).substr(0, 41), "box lengths must be positive and finite, ");
  }
  EXPECT_EQ(box_cavity_session(1, 1, 1, 1, 1, 1, 11, "upwind", 1.0).error().kind, ErrorKind::Value);
  EXPECT_EQ(err(box_cavity_session(1, 1, 1, 1, 1, 1, 0, "upwind", 1.0)),
            "order must be at least 1 (the DG polynomial degree), got 0");
  // 2^22 cells per side make 2^66 in all, which wraps to 0 in 64 bits, so the size has to be
  // caught before such a product is used. It is reported as a Runtime error, unlike the bad
  // arguments above.
  const auto huge = box_cavity_session(1u << 22, 1u << 22, 1u << 22, 1, 1, 1, 1, "upwind", 1.0);
  EXPECT_EQ(huge.error().kind, ErrorKind::Runtime);
  // Every time in seconds is multiplied by c: a zero, negative or NaN c is refused.
  for (const double c : {0.0, -2.0, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(err(box_cavity_session(1, 1, 1, 1, 1, 1, 1, "upwind", c)).substr(0, 30), "c must be positive and finite,");
}

TEST(OperatorQueries, FieldEnergy) {
  for (unsigned order : {1u, 3u}) {
    const PyTdSession s = unit_cube_session(order, "upwind", 2);
    const std::size_t np = s.op.reference.np;
    std::vector<double> y(s.op.n_dof(), 0.0);
    EXPECT_EQ(s.op.field_energy(y), 0.0);
    // A stride of 6 hits Ex at every node. A unit field in a unit volume of vacuum holds 1/2, and
    // doubling it gives four times that, 2.0.
    for (std::size_t i = 0; i < y.size(); i += 6) y[i] = 1.0;  // E = (1, 0, 0)
    EXPECT_NEAR(s.op.field_energy(y), 0.5, 1e-13);
    for (double& v : y) v *= 2.0;
    EXPECT_NEAR(s.op.field_energy(y), 2.0, 1e-12);
    // The field block alone gives the same energy; a shorter state is refused.
    EXPECT_EQ(s.op.field_energy(std::span<const double>(y).first(6 * np * s.op.n_elem)), s.op.field_energy(y));
    // One value short of the field block must throw.
    EXPECT_THROW(s.op.field_energy(std::span<const double>(y).first(6 * np * s.op.n_elem - 1)), InternalError);
  }
  // Against the eps/mu-weighted mass product with materials and a Debye block.
  const TetMesh m = td::testing::perturbed_box(2, 0.2, 4);
  DgBuildInput in;
  in.materials = vacuum_materials(m.tets.size());
  // Eps differs between axes and between elements, so a mix-up of either would change the sum.
  for (std::size_t e = 0; e < in.materials.size(); ++e) in.materials[e].eps = {1.0 + e % 3, 2.0, 3.0 + e % 2};
  in.debye = {{3, 2.0, 4.0, 1.0}};
  const DgOperator op = DgOperator::build(m, 2, in, 1.0);
  const auto y = random_state(op.n_dof(), 8);
  const auto my = td::testing::energy_mass_times(op, y);
  double ymy = 0;
  for (std::size_t i = 0; i < y.size(); ++i) ymy += y[i] * my[i];
  EXPECT_NEAR(op.field_energy(y), 0.5 * ymy, 1e-12 * ymy);
  EXPECT_EQ(op.field_energy(y), op.field_energy(y));  // the same grouping every time
}

TEST(OperatorQueries, StateSpaceReproducesApply) {
  const TetMesh one = TetMesh::build({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 1, 2, 3}});
  const TetMesh m = td::testing::perturbed_box(2, 0.2, 6);
  DgBuildInput debye;
  debye.debye = {{1, 2.0, 2.0, 0.5}, {7, 1.0, 3.0, 2.0}};  // the first has drive 0
  struct Case {
    const TetMesh* mesh;
    DgBuildInput in;
    unsigned order;
  };
  for (const Case& c : {Case{&one, {}, 2}, Case{&m, debye, 1}, Case{&m, {}, 3}}) {
    const DgOperator op = DgOperator::build(*c.mesh, c.order, c.in, 1.0);
    const SparseRows a = op.state_space();
    ASSERT_EQ(a.n, op.n_dof());
    // Other chunks and probe groups, the same matrix.
    SparseRows b;
    // The thread count changes how the work is split, and the comparisons below are exact: row
    // starts, columns and values may not depend on it.
    pool::run_with_threads(3, [&] { b = op.state_space(); });
    EXPECT_EQ(a.row_ptr, b.row_ptr);
    EXPECT_EQ(a.col_idx, b.col_idx);
    EXPECT_EQ(a.values, b.values);
    ASSERT_EQ(a.row_ptr.size(), a.n + 1);
    EXPECT_EQ(a.row_ptr.back(), static_cast<std::int64_t>(a.values.size()));
    // Columns rise strictly within a row, which also rules out duplicate entries.
    for (std::size_t r = 0; r < a.n; ++r)
      for (std::int64_t k = a.row_ptr[r] + 1; k < a.row_ptr[r + 1]; ++k) ASSERT_LT(a.col_idx[k - 1], a.col_idx[k]);
    const std::size_t fields = 6 * op.reference.np * op.n_elem;
    for (std::size_t r = 0; r < fields; ++r)
      for (std::int64_t k = a.row_ptr[r]; k < a.row_ptr[r + 1]; ++k) ASSERT_NE(a.values[k], 0.0);
    // Debye rows always store two entries, even where the drive is 0, so the check for stored
    // zeros above stops at the field rows.
    for (std::size_t r = fields; r < a.n; ++r) ASSERT_EQ(a.row_ptr[r + 1] - a.row_ptr[r], 2);
    const auto y = random_state(a.n, 5);
    const auto ay = op.apply(y);
    for (std::size_t r = 0; r < a.n; ++r) {
      double s = 0, mag = 0;
      for (std::int64_t k = a.row_ptr[r]; k < a.row_ptr[r + 1]; ++k)
        s += a.values[k] * y[a.col_idx[k]], mag += std::fabs(a.values[k] * y[a.col_idx[k]]);
      // Rounding error grows with the size of the terms and not of their sum, so the tolerance
      // scales with mag. The added 1.0 keeps it above zero for a row of tiny terms.
      ASSERT_NEAR(s, ay[r], 1e-12 * (mag + 1.0)) << "row " << r;
    }
  }
}

TEST(OperatorQueries, NodePositionsAndNearestDof) {
  const PyTdSession s = unit_cube_session(2);
  const DgOperator& op = s.op;
  const auto x = op.node_positions();
  ASSERT_EQ(x.size(), op.n_elem * op.reference.np);
  // Entry np + 1 is node 1 of element 1. Reference coordinates are stored flat in threes, so that
  // node starts at nodes[3].
  EXPECT_EQ(x[op.reference.np + 1], op.geometry[1].map(&op.reference.nodes[3]));
  // Every element has a node at the vertex (0, 0, 0): the first element wins.
  const std::size_t np = op.reference.np;
  const Index dof = op.nearest_node_dof({0.0, 0.0, 0.0}, 0, 0);
  EXPECT_EQ(dof / (6 * np), 0u);
  EXPECT_EQ(x[(dof % (6 * np)) / 6], (Vec3{0, 0, 0}));
  const Index h = op.nearest_node_dof({1.0, 1.0, 0.9}, 1, 2);
  // Within a node the offset is 3 x field + component: H is 1 and z is 2, giving 5.
  EXPECT_EQ(h % 6, 5u);
  // Takes the dof apart: h / (6 np) is the element, and the remainder divided by 6 is the node
  // inside it. The node at z = 1.0 lies 0.1 from the query point, while the edge midpoint at z =
  // 0.5 is 0.4 away.
  const Vec3 p = x[(h / (6 * np)) * np + (h % (6 * np)) / 6];
  EXPECT_EQ(p, (Vec3{1.0, 1.0, 1.0}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(op.nearest_node_dof({nan, 0.0, 0.0}, 0, 1), 1u);  // nothing beats the start: element 0, node 0
}

TEST(Resonances, SelectionRules) {
  const PyTdSession s = unit_cube_session(2);
  const auto f = cavity_resonances(s.op, 1.0, 4).value();
  ASSERT_EQ(f.size(), 4u);
  // The lowest modes of a unit cube lie at c/2 x sqrt(1 + 1) = 0.707; the 0.03 allows for the
  // coarse mesh.
  EXPECT_NEAR(f[0], 1.0 / std::sqrt(2.0), 0.03);  // TE101, TM110, TE011 coincide
  for (std::size_t i = 1; i < f.size(); ++i) EXPECT_GT(f[i], 1.001 * f[i - 1]);  // ascending, distinct
  const auto doubled = cavity_resonances(s.op, 2.0, 4).value();
  // The operator is the same in both calls, and c only scales its frequencies.
  for (std::size_t i = 0; i < f.size(); ++i) EXPECT_NEAR(doubled[i], 2.0 * f[i], 1e-9 * f[i]);
  // A request for 0 still returns one frequency, and a request for 1000 returns what is found
  // without an error.
  EXPECT_EQ(cavity_resonances(s.op, 1.0, 0).value().size(), 1u);
  EXPECT_GT(cavity_resonances(s.op, 1.0, 1000).value().size(), 4u);
  // No eigenvalue at all: nothing oscillates, nothing is returned.
  const DgOperator empty = DgOperator::build(TetMesh::build({}, {}), 1, {}, 1.0);
  EXPECT_TRUE(cavity_resonances(empty, 1.0, 3).value().empty());
}
