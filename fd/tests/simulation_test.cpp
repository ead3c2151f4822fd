/*
 * Builds small frequency-domain problems and checks both what the set-up returns and what it
 * prints. The tests cut a cube into Kuhn cells, tag its sides, fill a Model with face, material or
 * layer records, and hand mesh, model and settings to build_problem. That gives back a problem or
 * an error together with the report text, which lines_starting filters by prefix so that the exact
 * wording can be compared. The cancellation test calls ProblemFD::create directly and has to
 * withdraw its stop request before it ends.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/cancel.hpp"
#include "common/text_format.hpp"
#include "core/tests/support/eigen_sparse_factor.hpp"
#include "fd/simulation.hpp"
#include "fd/tests/support/meshes.hpp"
#include "fd/tests/support/problem.hpp"

using namespace quellon;
using namespace quellon::fd;
using test_problems::build_problem;
using test_problems::settings_at;

namespace {

// A cube of `cells`^3 Kuhn cells and side `side` with one face tag per side:
// x = 0 -> 1, x = side -> 2, y = 0 -> 3, y = side -> 4, z = 0 -> 5, z = side -> 6,
// and every tetrahedron in volume tag 7.
TetMesh tagged_cube(std::size_t cells, double side, double jitter = 0.0) {
  TetMesh m = test_meshes::kuhn_cube(cells, jitter, 13, side);
  // Only triangles with a single tetrahedron are tagged. The centroid decides the side, because a
  // vertex on an edge of the cube lies on two or three sides at once while the centroid of an
  // outer triangle lies on one.
  for (std::size_t f = 0; f < m.tris.size(); ++f) {
    if (m.tri_tets[f][1] != NONE) continue;
    std::array<double, 3> c{};
    for (const Index v : m.tris[f])
      for (std::size_t k = 0; k < 3; ++k) c[k] += m.nodes[v][k] / 3.0;
    for (std::size_t k = 0; k < 3; ++k) {
      // Axis k gives the odd tag 2k + 1 at its low end and the even tag 2k + 2 at its high end: z
      // = side has k = 2 and gets 6. The tolerance scales with the side, so millimetre and metre
      // cubes are tagged alike.
      if (std::abs(c[k]) < 1e-9 * side) m.face_tags[static_cast<Tag>(2 * k + 1)].push_back(f);
      if (std::abs(c[k] - side) < 1e-9 * side) m.face_tags[static_cast<Tag>(2 * k + 2)].push_back(f);
    }
  }
  std::vector<Index> all(m.tets.size());
  for (std::size_t t = 0; t < all.size(); ++t) all[t] = t;
  m.volume_tags[7] = all;
  return m;
}

// A 50 Ohm, 1 W lumped port record on `tag`. The default z direction lies in the plane of the
// sides x = 0 and x = side; the refusal test passes a zero vector instead to provoke the direction
// error.
FaceSpec lumped(Tag tag, std::array<double, 3> dir = {0, 0, 1}) {
  FaceSpec::Lumped l{};
  l.tag = tag;
  l.z0 = 50.0;
  l.direction = dir;
  l.power = 1.0;
  return {l};
}

// A TE wave port on tag 5 solved at 60 GHz, as the only face record of a model.
Model te_wave_port_model() {
  FaceSpec::WaveNumerical w{};
  w.tag = 5;
  w.f0 = 60e9;
  w.kind = WaveModeKind::Te;
  w.power = 1.0;
  Model model;
  model.faces.push_back({w});
  return model;
}

// The lines of `report` that start with `prefix`, each with its newline.
std::string lines_starting(const std::string& report, const std::string& prefix) {
  std::string out;
  std::size_t pos = 0;
  while (pos < report.size()) {
    const std::size_t end = report.find('\n', pos);
    // The + 1 keeps the newline, so expected strings must end in one. A last line without a
    // newline is taken to the end of the text and leaves the loop through the break below.
    const std::string line = report.substr(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
    // rfind with position 0 can match only at the start of the line, so a prefix that turns up
    // later in a line does not count, and the leading spaces are part of the match.
    if (line.rfind(prefix, 0) == 0) out += line;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return out;
}

// Arithmetic mean; an empty list would give 0 / 0, so callers pass meshes that have edges.
double mean(const std::vector<double>& v) {
  double s = 0.0;
  for (const double x : v) s += x;
  return s / static_cast<double>(v.size());
}

}  // namespace

// Three ways to a length scale: measured from the mesh, already given by the mesh, or switched
// off. Only the first may change the node coordinates.
TEST(ProblemSetup, Normalisation) {
  const TetMesh base = test_meshes::kuhn_cube(2, 0.2, 3);
  // The same cube scaled so that its mean edge length is 1 mm.
  auto nodes = base.nodes;
  const double s = 1e-3 / mean(base.edge_lengths);
  for (auto& p : nodes)
    for (double& c : p) c *= s;
  // Rebuilding derives the edge lengths from the scaled nodes; copying `base` and changing its
  // nodes alone would leave the old lengths in place.
  const TetMesh mm = TetMesh::build(nodes, base.tets);

  auto scaled = build_problem(mm, Model{}, settings_at({1e9}));
  ASSERT_TRUE(scaled.problem.ok());
  EXPECT_EQ(lines_starting(scaled.report, "  Geometry"), "  Geometry normalized: L0 = 1.000000e-3 m (mean edge length)\n");
  EXPECT_NEAR(scaled.problem->l0(), 1e-3, 1e-15);
  EXPECT_NEAR(mean(scaled.problem->mesh.edge_lengths), 1.0, 1e-12);
  // A normalised coordinate times L0 must return the coordinate in metres, which shows that nodes
  // and scale were changed together.
  EXPECT_NEAR(scaled.problem->mesh.nodes[5][1] * scaled.problem->l0(), mm.nodes[5][1], 1e-18);

  TetMesh given = mm;
  // 2.5 is far from the mean edge of 1e-3, so a scale measured again would show up in the report,
  // and rescaled nodes in the comparison with mm.nodes.
  given.length_scale = 2.5;
  auto kept = build_problem(given, Model{}, settings_at({1e9}));
  ASSERT_TRUE(kept.problem.ok());
  EXPECT_EQ(lines_starting(kept.report, "  Geometry"), "  Geometry normalized: L0 = 2.500000e0 m (mean edge length)\n");
  EXPECT_EQ(kept.problem->mesh.nodes, mm.nodes);

  // The final false turns normalisation off: no geometry line, a scale of exactly 1 and untouched
  // nodes.
  auto off = build_problem(mm, Model{}, settings_at({1e9}), false);
  ASSERT_TRUE(off.problem.ok());
  EXPECT_EQ(lines_starting(off.report, "  Geometry"), "");
  EXPECT_EQ(off.problem->l0(), 1.0);
  EXPECT_EQ(off.problem->mesh.nodes, mm.nodes);

  // A mesh without tetrahedra has no length to normalise by and nothing to solve.
  auto empty = build_problem(TetMesh::build({}, {}), Model{}, settings_at({1e9}));
  ASSERT_FALSE(empty.problem.ok());
  EXPECT_EQ(empty.problem.error().message, "the mesh has no tetrahedra: there is nothing to solve");
  // The refusal comes before the geometry and size lines, so neither is printed.
  EXPECT_EQ(lines_starting(empty.report, "  Geometry"), "");
  EXPECT_EQ(lines_starting(empty.report, "Quellon"), "");
}

TEST(ProblemSetup, UniformOrderSizeLine) {
  // One Kuhn cell: 6 tetrahedra, 19 edges, 18 faces; order 2 has 2 (19 + 18) DOFs.
  const TetMesh cell = test_meshes::kuhn_cube(1, 0.0, 1);
  auto one = build_problem(cell, Model{}, settings_at({1e9}, 1));
  ASSERT_TRUE(one.problem.ok());
  // Order 1 has one DOF per edge, hence 19. Against the 74 of uniform order 2 that saves 1 - 19 /
  // 74 = 0.743, printed as 74%.
  EXPECT_EQ(lines_starting(one.report, "Quellon"), "Quellon - 6 tets, 19 DOFs (74% fewer than uniform order 2)\n");
  EXPECT_EQ(one.problem->dofs.n_dofs, 19u);
  auto two = build_problem(cell, Model{}, settings_at({1e9}, 2));
  ASSERT_TRUE(two.problem.ok());
  EXPECT_EQ(lines_starting(two.report, "Quellon"), "Quellon - 6 tets, 74 DOFs\n");
  EXPECT_EQ(lines_starting(two.report, "  Order policy"), "");
  // One order 2 tetrahedron sees 2 DOFs on each of its 6 edges and 4 faces: 2 (6 + 4) = 20.
  EXPECT_EQ(two.problem->dofs.tet_dofs_of(0).size(), 20u);
}

// A tetrahedron whose k h equals theta exactly takes order 2; smaller ones order 1.
// The permittivity raises k.
TEST(ProblemSetup, AdaptiveOrder) {
  const TetMesh mesh = tagged_cube(3, 1.0, 0.3);
  const double f = 1e9;
  // The wavenumber in vacuum at f times a length scale of 1, since the build below runs without
  // normalisation. Tetrahedron 0 has to meet theta exactly, so regrouping these factors could
  // shift the last bit and tip it to order 1.
  const double k0l = 1.0 * (f * constants::TWO_PI / constants::C0);
  auto longest = [&](std::size_t t) {
    double h = 0.0;
    for (const Index e : mesh.tet_edges[t]) h = std::max(h, mesh.edge_lengths[e]);
    return h;
  };
  for (const double er : {1.0, 4.0}) {
    SCOPED_TRACE(er);
    Model model;
    MaterialSpec m{};
    m.volume_tag = 7;
    m.er = er;
    m.ur = 1.0;
    model.materials.push_back(m);
    // The order is chosen at 1 GHz, the higher of the two frequencies, as the expected report line
    // states. At 0.5 GHz k would be half as large and tetrahedron 0 itself would drop to order 1.
    ProblemSettings s = settings_at({0.5e9, f});
    s.order_policy = OrderPolicy::Adaptive;
    // With er = 4 both k and theta double, so the same tetrahedra stay below the threshold in both
    // passes; a set-up that ignored er would put tetrahedron 0 at order 1 in the second.
    s.theta = k0l * std::sqrt(er) * longest(0);
    std::size_t below = 0;
    for (std::size_t t = 0; t < mesh.tets.size(); ++t)
      if (longest(t) < longest(0)) ++below;
    // These two guards keep the test from passing on a mesh of one order: at least one tetrahedron
    // must be smaller than number 0, and at least one besides number 0 must not be.
    ASSERT_GT(below, 0u);
    ASSERT_LT(below, mesh.tets.size() - 1);
    auto built = build_problem(mesh, model, s, false);
    ASSERT_TRUE(built.problem.ok()) << built.problem.error().message;
    EXPECT_EQ(built.problem->dofs.order.per_tet[0], 2);
    std::size_t order1 = 0;
    for (std::size_t t = 0; t < mesh.tets.size(); ++t) {
      EXPECT_EQ(built.problem->dofs.order.per_tet[t], longest(t) < longest(0) ? 1 : 2);
      order1 += built.problem->dofs.order.per_tet[t] == 1;
    }
    EXPECT_EQ(order1, below);
    EXPECT_EQ(lines_starting(built.report, "  Order policy"),
              fmt::format("  Order policy (θ = {}, f = 1.0000e9 Hz): {} of {} cells at order 1\n",
                          text::plain(s.theta), below, mesh.tets.size()));
    EXPECT_NE(built.report.find("% fewer than uniform order 2)"), std::string::npos);
  }
}

// Every kind's report line, the skipped record and the port numbers: passive models
// take no number, so ports around an absorbing boundary are 1 and 2, as in the S-matrix.
TEST(ProblemSetup, BoundaryModelLinesAndNumbers) {
  const TetMesh mesh = tagged_cube(2, 4e-3);
  Model model;
  model.faces.push_back(lumped(1));
  model.faces.push_back({FaceSpec::Abc{2}});
  // Tag 9 does not exist on the cube, so this record is skipped with a warning and must not use up
  // a port number.
  model.faces.push_back(lumped(9));
  FaceSpec::Coax coax{};
  coax.tag = 3;
  coax.ri = 0.5e-3;
  coax.ro = 1.15e-3;
  coax.er = 1.0;
  coax.power = 1.0;
  model.faces.push_back({coax});
  model.faces.push_back({FaceSpec::Pmc{4}});
  // No width or height is set here, so the report shows the 4 mm by 4 mm extent of the tagged
  // face.
  FaceSpec::LumpedElement el{};
  el.tag = 5;
  el.r = 10.0;
  el.l = 2e-9;
  el.c = 1e-12;
  el.direction = {1.0, 0.0, 0.0};
  model.faces.push_back({el});
  FaceSpec::SurfaceImpedance si{};
  si.tag = 6;
  si.conductivity = 5.8e7;
  si.mur = 1.0;
  si.er = 1.0;
  si.thickness = 0.5;
  model.faces.push_back({si});

  auto built = build_problem(mesh, model, settings_at({1e9, 2e9}));
  ASSERT_TRUE(built.problem.ok()) << built.problem.error().message;
  // The lines are gathered prefix by prefix, so this string does not show their order in the
  // report; the find comparisons further down check that.
  const std::string faces = lines_starting(built.report, "  Port") + lines_starting(built.report, "  ABC") +
                            lines_starting(built.report, "  WARNING") + lines_starting(built.report, "  PMC") +
                            lines_starting(built.report, "  Lumped") + lines_starting(built.report, "  Surface");
  // The coax impedance follows from its radii: about 59.96 ln(1.15 / 0.5) = 49.94 Ohm with er = 1.
  EXPECT_EQ(faces,
            "  Port 1: lumped, tag=1, Z0=50Ohm, dir=(0.0,0.0,1.0)\n"
            "  Port 2: coax, tag=3, Ri=0.500mm, Ro=1.150mm, er=1.00, Z0=49.94Ohm\n"
            "  ABC: tag=2\n"
            "  WARNING: tag 9 has no triangles, skipping Discriminant(4)\n"
            "  PMC: tag=4, 8 triangles (natural BC)\n"
            "  LumpedElement: tag=5, R=10.00Ohm, L=2.00e-9H, C=Some(1e-12)F, w=4.00mm, h=4.00mm\n"
            "  SurfaceImpedance: tag=6, sigma=5.80e7S/m, ur=1.00, er=1.00, t=Some(0.5), two_sided=false, sheet=false\n");
  // The lines come in record order.
  EXPECT_LT(built.report.find("  Port 1"), built.report.find("  ABC"));
  EXPECT_LT(built.report.find("  ABC"), built.report.find("  WARNING: tag 9"));
  EXPECT_LT(built.report.find("  WARNING: tag 9"), built.report.find("  Port 2"));
  const ProblemFD& pb = *built.problem;
  // Seven records give five entries: the skipped tag 9 and the magnetic wall leave none, while the
  // absorbing boundary, the element and the surface impedance have entries with number 0.
  ASSERT_EQ(pb.ports.size(), 5u);
  ASSERT_EQ(pb.port_triangles.size(), 5u);
  const std::vector<std::uint64_t> numbers{pb.ports[0].port_number(), pb.ports[1].port_number(),
                                           pb.ports[2].port_number(), pb.ports[3].port_number(),
                                           pb.ports[4].port_number()};
  // Port numbers are the S-matrix's: passive models in between take none.
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 0, 2, 0, 0}));
  // Indices into ports and into the model's faces differ: the coax is ports[2] here but faces[3]
  // in the model, which keeps the skipped record.
  EXPECT_EQ(pb.port_triangles[2], mesh.face_tags.at(3));
  // The model stays in metres.
  EXPECT_EQ(std::get<FaceSpec::Coax>(pb.model.faces[3].value).ri, 0.5e-3);
  EXPECT_NE(built.report.find("  Set up basis, materials and ports in "), std::string::npos);
}

TEST(ProblemSetup, ModalPortLines) {
  const TetMesh mesh = tagged_cube(2, 4e-3);
  Model model;
  FaceSpec::Rectangular rect{};
  rect.tag = 5;
  rect.mode = {1, 0};
  rect.er = 1.0;
  rect.power = 1.0;
  model.faces.push_back({rect});
  FaceSpec::Floquet fl{};
  fl.tag = 6;
  fl.scan_phi_deg = 30.0;
  fl.mode_nr = 1;
  fl.power = 1.0;
  model.faces.push_back({fl});
  FaceSpec::UserDefined ud{};
  ud.tag = 1;
  ud.e_field = {1.0, 0.0, 0.0};
  ud.power = 1.0;
  model.faces.push_back({ud});
  FaceSpec::LumpedElement el{};
  el.tag = 2;
  el.r = 50.0;
  el.width = 1e-3;
  el.height = 2e-3;
  el.direction = {0.0, 1.0, 0.0};
  model.faces.push_back({el});
  auto built = build_problem(mesh, model, settings_at({1e9}));
  ASSERT_TRUE(built.problem.ok()) << built.problem.error().message;
  // The rectangular and Floquet sizes are not in the records; they come from the 4 mm square
  // faces, 4 mm x 4 mm = 16 mm^2. The lumped element, by contrast, prints the width and height it
  // was given, and takes no port number.
  EXPECT_EQ(lines_starting(built.report, "  Port") + lines_starting(built.report, "  Lumped"),
            "  Port 1: rectangular, tag=5, TE10, dims=(4.00mm, 4.00mm), er=1.0\n"
            "  Port 2: floquet, tag=6, mode=1 (TE/S), theta=0.0deg, phi=30.0deg, A=16.00mm^2\n"
            "  Port 3: user_defined, tag=1, E=(1.000,0.000,0.000), P=1.00W\n"
            "  LumpedElement: tag=2, R=50.00Ohm, L=0.00e0H, C=NoneF, w=1.00mm, h=2.00mm\n");
}

// Refused records stop the set-up with their message; the lines before stay printed.
TEST(ProblemSetup, Refusals) {
  const TetMesh mesh = tagged_cube(2, 4e-3);
  struct Case {
    FaceSpec spec;
    std::string message;
  };
  FaceSpec::Floquet oblique{};
  oblique.tag = 6;
  oblique.scan_theta_deg = 5.0;
  FaceSpec::WaveNumerical no_f0{};
  no_f0.tag = 5;
  // The radii and permittivity are usable, so the zero axis is what gets this record refused.
  FaceSpec::Coax zero_axis{};
  zero_axis.tag = 3;
  zero_axis.ri = 1e-4;
  zero_axis.ro = 2e-4;
  zero_axis.er = 1.0;
  zero_axis.z_axis = std::array<double, 3>{0.0, 0.0, 0.0};
  FaceSpec::SurfaceImpedance no_sigma{};
  no_sigma.tag = 6;
  no_sigma.mur = 1.0;
  no_sigma.er = 1.0;
  const std::vector<Case> cases{
      {{oblique},
       "FloquetPort: oblique scan (θ=5.000°) is not supported in the frequency-domain solver: it needs a phase shift "
       "between the periodic sides (the scan's phase progression across the cell), which the "
       "solver does not apply; only normal incidence (θ=0) is valid"},
      {{no_f0},
       "WavePort on tag 5: the frequency-domain backend needs f0 (the operating frequency of the 2D mode "
       "eigensolve)"},
      {{zero_axis}, "CoaxPort on tag 3: z_axis (0, 0, 0) must be nonzero and finite"},
      {{no_sigma}, "SurfaceImpedance on tag 6: the conductivity must be positive and finite without zs, got 0"},
      {lumped(1, {0.0, 0.0, 0.0}), "LumpedPort on tag 1: the direction (0, 0, 0) must be nonzero and finite"},
  };
  for (const Case& c : cases) {
    Model model;
    // The absorbing boundary comes first so that its line proves the records before the refused
    // one were handled, while the closing set-up line must be absent.
    model.faces.push_back({FaceSpec::Abc{2}});
    model.faces.push_back(c.spec);
    auto built = build_problem(mesh, model, settings_at({1e9}));
    ASSERT_FALSE(built.problem.ok());
    EXPECT_EQ(built.problem.error().message, c.message);
    EXPECT_NE(built.report.find("  ABC: tag=2\n"), std::string::npos);
    EXPECT_EQ(built.report.find("  Set up basis"), std::string::npos);
  }
}

// A wave port solves its mode at f0 with the system's sparse solver (and, as an
// independent check, with Eigen's LU): TE10 of a 4 mm square face at 60 GHz has
// n_eff = sqrt(1 - (fc / f)^2), fc = c0 / (2 a).
TEST(ProblemSetup, WavePortLine) {
  const TetMesh mesh = tagged_cube(6, 4e-3);
  const Model model = te_wave_port_model();
  // An empty factor maker leaves the mode solve without a sparse solver, which has to come back as
  // a NotImplemented error.
  auto without = build_problem(mesh, model, settings_at({60e9}), true, SparseFactorMaker{});
  ASSERT_FALSE(without.problem.ok());
  EXPECT_EQ(without.problem.error().kind, ErrorKind::NotImplemented);

  auto built = build_problem(mesh, model, settings_at({60e9}));
  ASSERT_TRUE(built.problem.ok()) << built.problem.error().message;
  auto reference = build_problem(mesh, model, settings_at({60e9}), true, quellon::test_support::eigen_sparse_factor());
  ASSERT_TRUE(reference.problem.ok()) << reference.problem.error().message;
  EXPECT_NEAR(std::get<WavePort>(built.problem->ports[0].model()).n_eff,
              std::get<WavePort>(reference.problem->ports[0].model()).n_eff, 1e-9);
  const std::string line = lines_starting(built.report, "  Port");
  const std::string head = "  Port 1: wave_numerical, tag=5, f0=60.000GHz, kind=Te, mode_idx=0, n_eff=";
  ASSERT_EQ(line.rfind(head, 0), 0u) << line;
  EXPECT_NE(line.find("ms)\n"), std::string::npos);
  // Five characters hold the printed value with three decimals, such as 0.781. That is why the
  // last check allows 5e-4, half a unit in the third decimal.
  const double n_eff = std::stod(line.substr(head.size(), 5));
  const double fc = constants::C0 / (2.0 * 4e-3);
  // fc = c0 / 8 mm = 37.47 GHz, so n_eff = sqrt(1 - 0.6246^2) = 0.781. The wide 0.02 leaves room
  // for the error of the coarse face mesh.
  EXPECT_NEAR(n_eff, std::sqrt(1.0 - (fc / 60e9) * (fc / 60e9)), 0.02);
  EXPECT_NEAR(std::get<WavePort>(built.problem->ports[0].model()).n_eff, n_eff, 5e-4);
}

// A stop requested before the set-up (Ctrl-C through the binding's watcher) ends it at
// its first stage, before the wave port's mode solve.
TEST(ProblemSetup, AStopEndsTheSetUpBeforeItsPorts) {
  const Model model = te_wave_port_model();
  int made = 0;
  // Wraps the default solver and counts how often one is asked for, so a count of 0 shows that the
  // mode solve was never reached.
  const SparseFactorMaker counted = [&] {
    ++made;
    return sparse_ldlt_factor()();
  };
  cancel::request();
  EXPECT_THROW((void)ProblemFD::create(tagged_cube(4, 4e-3), model, settings_at({60e9}), counted),
               cancel::Cancelled);
  // The request outlives the call that it stopped, so without this clear later tests in the same
  // process would be cancelled too. EXPECT_THROW does not leave the test when it fails, so this
  // line is still reached.
  cancel::clear();
  EXPECT_EQ(made, 0);
}

// Outer faces that no record claims are conductors; magnetic walls, port faces and
// interior faces never are, unless listed under the model's conductor tags.
TEST(ProblemSetup, ConductorTriangles) {
  const TetMesh mesh = tagged_cube(2, 1.0);
  // Collects the triangles of the given sides in ascending order. Both sides of the comparisons
  // are sorted because the order of pec_triangles is not under test, but a triangle listed twice
  // would still fail.
  auto ids = [&](std::initializer_list<Tag> tags) {
    std::vector<Index> out;
    for (const Tag t : tags) out.insert(out.end(), mesh.face_tags.at(t).begin(), mesh.face_tags.at(t).end());
    std::sort(out.begin(), out.end());
    return out;
  };
  Model model;
  model.faces.push_back(lumped(1));
  model.faces.push_back({FaceSpec::Pmc{4}});
  model.faces.push_back(lumped(9));
  auto a = build_problem(mesh, model, settings_at({1e9}));
  ASSERT_TRUE(a.problem.ok());
  std::vector<Index> got = a.problem->pec_triangles;
  std::sort(got.begin(), got.end());
  // The lumped port claims side 1 and the magnetic wall side 4; the record on the missing tag 9
  // claims nothing, so the other four sides become conductors.
  EXPECT_EQ(got, ids({2, 3, 5, 6}));

  // Listing a tag as a conductor overrides the port and the magnetic wall on it, so all six sides
  // are expected now.
  model.pec_tags = {4, 1};
  auto b = build_problem(mesh, model, settings_at({1e9}));
  ASSERT_TRUE(b.problem.ok());
  got = b.problem->pec_triangles;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, ids({1, 2, 3, 4, 5, 6}));
}

TEST(ProblemSetup, MaterialsAndLayers) {
  const TetMesh mesh = tagged_cube(2, 4e-3);
  Model model;
  MaterialSpec m{};
  m.volume_tag = 7;
  m.er = 4.4;
  m.ur = 1.0;
  m.tand = 0.02;
  m.conductivity = 1e-3;
  // The diagonal differs from the scalar er of 4.4 on purpose: its mean is (2 + 3 + 4) / 3 = 3, so
  // the last check can tell which of the two was used.
  m.er_diag = Triple{2.0, 3.0, 4.0};
  m.debye = Debye{2.0, 5.0, 1e-9};
  // Both dispersion models are set on one material; the check on the built problem expects the
  // Debye one to be kept.
  m.drude = Drude{1.0, 1e15, 1e13};
  model.materials.push_back(m);
  MaterialSpec missing{};
  missing.volume_tag = 8;
  missing.er = 1.0;
  missing.ur = 1.0;
  model.materials.push_back(missing);
  PmlSpec p{};
  p.volume_tag = 7;
  p.direction = {0.0, 0.0, 1.0};
  // The layer spans z = 3 mm to 4 mm and so ends at the top of the cube.
  p.inner_face = 3e-3;
  p.thickness = 1e-3;
  p.er_base = 1.0;
  p.ur_base = 1.0;
  p.exponent = 2.0;
  p.delta_max = 1.5;
  model.pml.push_back(p);
  PmlSpec lost = p;
  lost.volume_tag = 8;
  model.pml.push_back(lost);
  auto built = build_problem(mesh, model, settings_at({1e9}));
  ASSERT_TRUE(built.problem.ok()) << built.problem.error().message;
  EXPECT_EQ(lines_starting(built.report, "  Material") + lines_starting(built.report, "    (") +
                lines_starting(built.report, "  WARNING") + lines_starting(built.report, "  PML"),
            "  Material: tag=7, er=4.40, ur=1.00, tand=0.0200, cond=1.00e-3, 48 tets\n"
            "    (dispersive: er(f) recomputed per frequency)\n"
            "  WARNING: volume tag 8 has no tets\n"
            "  WARNING: PML volume tag 8 has no tets\n"
            "  PML: tag=7, dir=(0,0,1), inner=0.003m, t=0.001m, n=2.0, delta_max=1.5, 48 tets\n");
  const ProblemFD& pb = *built.problem;
  ASSERT_EQ(pb.materials.size(), 2u);
  EXPECT_EQ(pb.materials[0].tets.size(), 48u);
  ASSERT_TRUE(pb.materials[0].dispersion);
  EXPECT_TRUE(std::holds_alternative<Debye>(*pb.materials[0].dispersion));
  // A record whose volume tag is missing keeps its place with an empty tetrahedron list, so
  // indices still match the model's; the layer on tag 8 is treated the same way.
  EXPECT_TRUE(pb.materials[1].tets.empty());
  EXPECT_FALSE(pb.materials[1].dispersion);
  ASSERT_EQ(pb.pmls.size(), 2u);
  // Layer positions are divided by L0 to match the normalised nodes, whereas the report line gives
  // them in metres.
  EXPECT_DOUBLE_EQ(pb.pmls[0].inner_face, 3e-3 / pb.l0());
  EXPECT_DOUBLE_EQ(pb.pmls[0].thickness, 1e-3 / pb.l0());
  EXPECT_EQ(pb.pmls[0].direction, (Triple{0.0, 0.0, 1.0}));
  EXPECT_TRUE(pb.pmls[1].tets.empty());
  // The mean of er_diag is the scalar permittivity of the port solves.
  EXPECT_EQ(simulation::eps_r_per_tet(pb.materials, pb.mesh.tets.size())[0], 3.0);
}
