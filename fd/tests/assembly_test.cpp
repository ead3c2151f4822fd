// Global assembly on a structured box: the volume pass, the boundary terms and the
// port right-hand sides, checked with fields the basis reproduces exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "fd/assembly.hpp"
#include "fd/order.hpp"
#include "core/tests/support/port_meshes.hpp"

using namespace quellon;
using namespace quellon::fd;

namespace {

using C = std::complex<double>;
using P = std::array<double, 3>;
constexpr double kC0 = 299792458.0;
constexpr double kEps0 = 8.854187818814e-12;

// [0, 2] x [0, 1] x [0, 3]: tag 1 on z = 0, 2 on z = 3, 3 on x = 0.
struct Problem {
  TetMesh mesh;
  Basis basis;
  ElementTriplets elements;

  explicit Problem(std::uint8_t order)
      : mesh(port_meshes::grid(port_meshes::span(0, 2, 2), port_meshes::span(0, 1, 2), port_meshes::span(0, 3, 3))) {
    // The predicates compare coordinates exactly; this holds because the box limits 0 and 3 are
    // exact doubles.
    port_meshes::tag_faces(mesh, 1, [](const P& p) { return p[2] == 0.0; });
    port_meshes::tag_faces(mesh, 2, [](const P& p) { return p[2] == 3.0; });
    port_meshes::tag_faces(mesh, 3, [](const P& p) { return p[0] == 0.0; });
    basis = Basis::create(mesh, order::uniform(mesh, order));
    // Entries 0, 4 and 8 are the diagonal of a 3 x 3 tensor. The identity is passed for both
    // material arguments, so the expected values below need no material factor.
    MaterialTensor id{};
    id[0] = id[4] = id[8] = 1.0;
    const std::vector<MaterialTensor> t(mesh.tets.size(), id);
    elements = tet_assembly::assemble_all(mesh, basis, t, t);
  }

  // An empty face list constrains nothing, so every DOF stays free and the system keeps the
  // element triplets in their order.
  FreeDofs all_free() const { return constrain_faces(basis, mesh.tri_edges, std::vector<Index>{}); }

  // The pair is the length of one mesh unit in metres and the frequency in Hz.
  BoundaryModels models(const std::vector<FaceSpec>& faces) const {
    auto r = build_boundary_models(mesh, faces, {1.0, 1e9});
    EXPECT_TRUE(r.ok());
    return std::move(*r);
  }

  // DOFs of the constant field c: Whitney coefficients c . (p_high - p_low) / length
  // (every function carries its edge length), all higher functions 0.
  std::vector<double> constant_field(const P& c) const {
    std::vector<double> x(basis.n_dofs, 0.0);
    for (std::size_t e = 0; e < mesh.edges.size(); ++e) {
      const auto& a = mesh.nodes[mesh.edges[e][0]];
      const auto& b = mesh.nodes[mesh.edges[e][1]];
      // The sign follows the node order stored in mesh.edges. For c = (0.3, -0.7, 0), an edge
      // running (1, 0, 0) gets 0.3 and one running (1, 0.5, 0) gets (0.3 - 0.35) / 1.118 = -0.045.
      x[basis.edge_dofs_of(e)[0]] = (c[0] * (b[0] - a[0]) + c[1] * (b[1] - a[1]) + c[2] * (b[2] - a[2])) /
                                    mesh.edge_lengths[e];
    }
    return x;
  }
};

}  // namespace

TEST(Assembly, WithoutModelsTheSystemIsTheVolumePart) {
  const Problem pb(2);
  const FreeDofs free = pb.all_free();
  AssemblyCache cache = AssemblyCache::create({pb.mesh, pb.basis, pb.elements, free, {}, {}});
  // The stale row entries show that assembly replaces the contents of its output vectors:
  // appending would shift every row compared below.
  std::vector<std::size_t> rows{1, 2, 3}, cols;
  std::vector<C> vals;
  // k0 = 1 with L0 = 1: every value is S - M.
  const auto rhs = assembly::assemble_system(cache, kC0 / (2 * M_PI), rows, cols, vals);
  EXPECT_TRUE(rhs.empty());
  ASSERT_EQ(vals.size(), pb.elements.curl.size());
  for (std::size_t t = 0; t < vals.size(); ++t) {
    EXPECT_EQ(rows[t], pb.elements.rows[t]);
    EXPECT_EQ(cols[t], pb.elements.cols[t]);
    // The absolute 1e-15 covers entries where S and M cancel or are both zero, for which a
    // relative bound alone would demand an exact match.
    EXPECT_NEAR(std::abs(vals[t] - (pb.elements.curl[t] - pb.elements.mass[t])), 0.0, 1e-12 * std::abs(vals[t]) + 1e-15);
  }
}

TEST(Assembly, PortTermsReproduceAConstantTangentialField) {
  for (std::uint8_t order : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "order " << int(order));
    const Problem pb(order);
    const FreeDofs free = pb.all_free();
    // With no z component, c is wholly tangential to both z = 0 and z = 3, so the surface terms
    // see all of it.
    const P c{0.3, -0.7, 0.0};
    const BoundaryModels bm = pb.models({{FaceSpec::UserDefined{1, c, 1.0}}, {FaceSpec::Abc{2}}});
    AssemblyCache cache = AssemblyCache::create({pb.mesh, pb.basis, pb.elements, free, bm.ports, bm.port_faces});
    const std::vector<double> x = pb.constant_field(c);
    // |c|^2 = 0.09 + 0.49 = 0.58 and each z face measures 2 x 1, so the unit surface matrix must
    // give 1.16.
    const double cc = c[0] * c[0] + c[1] * c[1], area = 2.0;
    for (double f : {1e8, 3e9}) {
      const FreqContext ctx = FreqContext::at(f, 1.0);
      // x^T A x = |c|^2 area for the unit surface matrix, gamma times that otherwise.
      for (bool unit : {true, false}) {
        C q = 0.0;
        // Triplet rows and columns count free DOFs only; free.free maps them back to the full
        // numbering that x uses.
        for (const Triplet& t : assembly::assemble_port_matrix(cache, 0, ctx, unit))
          q += x[free.free[t.row]] * t.value * x[free.free[t.col]];
        const C want = (unit ? C(1.0) : bm.ports[0].gamma(ctx)) * cc * area;
        EXPECT_NEAR(std::abs(q - want), 0.0, 1e-12 * std::abs(want));
      }
      // The source -2j k0 c integrates to x . rhs = -2j k0 |c|^2 area; the absorbing
      // boundary adds terms but no right-hand side.
      const auto rhs = port_rhs(cache, ctx);
      ASSERT_EQ(rhs.size(), 1u);
      C xb = 0.0;
      for (std::size_t m = 0; m < free.free.size(); ++m) xb += x[free.free[m]] * rhs[0][m];
      EXPECT_NEAR(std::abs(xb - C(0, -2 * ctx.k0 * cc * area)), 0.0, 1e-12 * ctx.k0);
    }
    // The system carries both surface terms after the volume part.
    std::vector<std::size_t> rows, cols;
    std::vector<C> vals;
    const FreqContext ctx = FreqContext::at(1e9, 1.0);
    assembly::assemble_system(cache, 1e9, rows, cols, vals);
    // The values come in two blocks: one per kept volume triplet, then one per kept surface slot.
    // The sum below relies on that split to isolate the boundary part.
    ASSERT_EQ(vals.size(), cache.kept_rows.size() + cache.kept_slots.size());
    C boundary = 0.0;
    for (std::size_t k = cache.kept_rows.size(); k < vals.size(); ++k)
      boundary += x[free.free[rows[k]]] * vals[k] * x[free.free[cols[k]]];
    // Both faces see the same constant tangential field and the same coefficient j k0.
    EXPECT_NEAR(std::abs(boundary - 2.0 * C(0, ctx.k0) * cc * area), 0.0, 1e-12);
  }
}

TEST(Assembly, ConstrainedFacesAddNothing) {
  const Problem pb(2);
  // Everything on x = 0 is a perfect conductor, and a lumped element sits there too.
  const FreeDofs free = constrain_faces(pb.basis, pb.mesh.tri_edges, pb.mesh.face_tags.at(3));
  // Model 0 is the element on the constrained face and model 1 the absorbing face; the indices
  // below follow this order.
  const BoundaryModels bm =
      pb.models({{FaceSpec::LumpedElement{3, 50.0, 0.0, {}, 0, 0, {0, 1, 0}}}, {FaceSpec::Abc{2}}});
  AssemblyCache cache = AssemblyCache::create({pb.mesh, pb.basis, pb.elements, free, bm.ports, bm.port_faces});
  const FreqContext ctx = FreqContext::at(1e9, 1.0);
  EXPECT_TRUE(assembly::assemble_port_matrix(cache, 0, ctx, false).empty());
  EXPECT_FALSE(assembly::assemble_port_matrix(cache, 1, ctx, false).empty());
  // Counts the slots the element's faces would fill if nothing were constrained. Without a
  // positive count, the loop below could pass with nothing to exclude.
  std::size_t slots_of_model0 = 0;
  for (const Index f : bm.port_faces[0])
    slots_of_model0 += pb.basis.face_triplet_offsets[f + 1] - pb.basis.face_triplet_offsets[f];
  EXPECT_GT(slots_of_model0, 0u);
  // Face f owns the half-open slot range from its offset up to that of face f + 1; no kept slot
  // may fall in the range of an element face.
  for (const std::size_t s : cache.kept_slots)
    for (const Index f : bm.port_faces[0])
      EXPECT_FALSE(s >= pb.basis.face_triplet_offsets[f] && s < pb.basis.face_triplet_offsets[f + 1]);
  std::vector<std::size_t> rows, cols;
  std::vector<C> vals;
  assembly::assemble_system(cache, 1e9, rows, cols, vals);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    EXPECT_LT(rows[k], free.free.size());
    EXPECT_LT(cols[k], free.free.size());
  }
}

TEST(Assembly, DispersiveGroupsAndConductivity) {
  const Problem pb(1);
  const FreeDofs free = pb.all_free();
  MaterialRegion debye;
  debye.er = 4.0;
  // The expected factor below uses only these Debye values; the er of 4 set above does not enter
  // it.
  debye.dispersion = Debye{2.0, 6.0, 1e-10};
  const MaterialRegion* groups[] = {&debye};
  // Odd tetrahedra in group 1; the conductivity values are the mass values doubled.
  std::vector<std::uint16_t> tet_groups(pb.mesh.tets.size());
  // Group 0 means no dispersion and group g refers to groups[g - 1], so the single entry serves
  // the odd tetrahedra.
  for (std::size_t t = 0; t < tet_groups.size(); ++t) tet_groups[t] = t % 2;
  std::vector<C> sigma(pb.elements.mass.size());
  // There is one conductivity value per element triplet, in the same order as the mass values.
  for (std::size_t k = 0; k < sigma.size(); ++k) sigma[k] = 2.0 * pb.elements.mass[k];
  AssemblyCache cache = AssemblyCache::create(
      {pb.mesh, pb.basis, pb.elements, free, {}, {}, groups, tet_groups, std::span<const C>(sigma)});
  const double f = 2e9;
  std::vector<std::size_t> rows, cols;
  std::vector<C> vals;
  assembly::assemble_system(cache, f, rows, cols, vals);
  const double w = 2 * M_PI * f, k2 = std::pow(w / kC0, 2);
  // Here w times 1e-10 is 1.257, so d = 2 + 4 / (1 + 1.257j), about 3.55 - 1.95j. The negative
  // imaginary part is loss under the exp(+jwt) convention.
  const C d = 2.0 + 4.0 / C(1.0, w * 1e-10);
  for (std::size_t t = 0; t < pb.mesh.tets.size(); ++t)
    for (std::size_t k = pb.basis.tet_triplet_offsets[t]; k < pb.basis.tet_triplet_offsets[t + 1]; ++k) {
      const C coef = t % 2 ? -k2 * d : C(-k2);
      // k2 / (w eps0) equals w mu0, so the last term is the usual j w mu0 sigma. With every DOF
      // free, vals shares the index k of the element triplets.
      const C want = pb.elements.curl[k] + coef * pb.elements.mass[k] + C(0, k2 / (w * kEps0)) * sigma[k];
      EXPECT_NEAR(std::abs(vals[k] - want), 0.0, 1e-12 * std::abs(want));
    }
}

TEST(Assembly, RectangularPortBelowCutoffKeepsTheSystemFinite) {
  // A WR-90 section in centimetres at 5 GHz, below the 6.56 GHz cut-off of TE10.
  TetMesh mesh =
      port_meshes::grid(port_meshes::span(0, 2.286, 3), port_meshes::span(0, 1.016, 2), port_meshes::span(0, 3, 3));
  port_meshes::tag_faces(mesh, 1, [](const P& p) { return p[2] == 0.0; });
  port_meshes::tag_faces(mesh, 3, [](const P& p) { return p[2] != 0.0; });
  // The coordinates are in centimetres, so this scale must agree with the 0.01 given to the
  // boundary models below.
  mesh.length_scale = 0.01;
  const Basis basis = Basis::create(mesh, order::uniform(mesh, 1));
  MaterialTensor id{};
  id[0] = id[4] = id[8] = 1.0;
  const std::vector<MaterialTensor> t(mesh.tets.size(), id);
  const ElementTriplets el = tet_assembly::assemble_all(mesh, basis, t, t);
  // Every face off z = 0 is a conductor, the far end included, so the port is the only opening.
  const FreeDofs free = constrain_faces(basis, mesh.tri_edges, mesh.face_tags.at(3));
  // The zero sizes make the port take its width and height from the tagged face.
  auto bm = build_boundary_models(mesh, std::vector<FaceSpec>{{FaceSpec::Rectangular{1, 0, 0, {1, 0}, 1.0, 1.0}}},
                                  {0.01, 5e9});
  ASSERT_TRUE(bm.ok());
  AssemblyCache cache = AssemblyCache::create({mesh, basis, el, free, bm->ports, bm->port_faces});
  std::vector<std::size_t> rows, cols;
  std::vector<C> vals;
  const auto rhs = assembly::assemble_system(cache, 5e9, rows, cols, vals);
  // Below cut-off beta is 0 and the wave impedance infinite; neither may put an infinity or NaN
  // into the matrix.
  for (const C& v : vals) EXPECT_TRUE(std::isfinite(v.real()) && std::isfinite(v.imag()));
  // The port keeps its right-hand side even when it drives nothing, so the count still matches the
  // driven ports.
  ASSERT_EQ(rhs.size(), 1u);
  for (const C& v : rhs[0]) EXPECT_EQ(v, C(0, 0));
}
