// B-rep recovery up to the boundary chains: face grouping and recovery surfaces,
// absorption of thin faces, boundary sides, corners and chains, on hand-made complexes
// and on complexes assembled from solids.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "faceted_test_support.hpp"
#include "geometry-kernel/brep/build_brep.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/geom/faceted_boolean.hpp"
#include "geometry-kernel/geom/prim/cone.hpp"
#include "brep_test_support.hpp"
#include "python_reference.hpp"
#include "scene_test_support.hpp"

namespace tessark {
namespace {

constexpr double kPi = 3.141592653589793;

using testing::PlcBuilder;

Carrier plane_z(double h) { return Carrier{Carrier::Plane{{0, 0, h}, {0, 0, 1}}}; }

std::vector<std::vector<std::uint32_t>> facets_of(const std::vector<BrepFace>& faces) {
  std::vector<std::vector<std::uint32_t>> out;
  for (const BrepFace& f : faces) out.push_back(f.facets);
  return out;
}

TEST(BrepRecover, EmptyComplexGivesEmptyModel) {
  const BrepModel model = build_brep(Plc{});
  EXPECT_TRUE(model.vertices.empty() && model.edges.empty() && model.coedges.empty() && model.faces.empty() &&
              model.surfaces.empty());
  const BrepStages stages = recover_faces_and_chains(Plc{});
  EXPECT_EQ(stages.tol, 1e-9);
  EXPECT_TRUE(stages.network.chains.empty());
}

// Faces split where the region pair, sheet or complex face changes across a side, or
// where triangles of one complex face touch only at a vertex; a region pair read the
// other way round does not split.
TEST(BrepRecover, GroupingSplitsAtRegionPairsSheetsAndVertexJoints) {
  struct Case {
    const char* name;
    RegionPair second_regions;
    std::uint32_t second_sheet;
    bool second_face_other;
    bool joined_by_side;
    std::size_t faces;
  };
  const Case cases[] = {
      {"same face", {1, 0}, 0, false, true, 1},
      {"regions swapped", {0, 1}, 0, false, true, 1},
      {"other region pair", {2, 0}, 0, false, true, 2},
      {"other sheet", {1, 0}, 3, false, true, 2},
      {"other complex face", {1, 0}, 0, true, true, 2},
      {"vertex joint only", {1, 0}, 0, false, false, 2},
  };
  for (const Case& c : cases) {
    PlcBuilder b;
    const std::uint32_t f0 = b.add_face(plane_z(0)), f1 = b.add_face(plane_z(0));
    const auto p0 = b.point({0, 0, 0}), p1 = b.point({1, 0, 0}), p2 = b.point({1, 1, 0}), p3 = b.point({0, 1, 0});
    const auto p4 = b.point({2, 1, 0}), p5 = b.point({2, 2, 0});
    // Triangle 0 is second in vertex order; the face of the smallest triangle comes first.
    if (c.joined_by_side)
      b.triangle({p0, p2, p3}, c.second_face_other ? f1 : f0, c.second_regions, c.second_sheet);
    else
      b.triangle({p2, p4, p5}, f0, c.second_regions, c.second_sheet);
    b.triangle({p0, p1, p2}, f0);
    const auto groups = build::group_faces(b.plc, build::triangle_sides(b.plc));
    ASSERT_EQ(groups.faces.size(), c.faces) << c.name;
    EXPECT_EQ(groups.faces[0].facets.front(), 0u) << c.name;
    EXPECT_EQ(groups.faces[0].regions, c.second_regions) << c.name;
    for (std::size_t t = 0; t < 2; ++t) {
      const BrepFace& f = groups.faces[groups.triangle_face[t]];
      EXPECT_TRUE(std::count(f.facets.begin(), f.facets.end(), t)) << c.name;
      EXPECT_EQ(f.plc_face, b.plc.triangle_faces[t]) << c.name;
      EXPECT_EQ(f.surface, f.plc_face) << c.name;
    }
  }
}

// Two triangles of the unit square at height z under the given carrier.
Plc square_under(const Carrier& carrier, double z, bool degenerate_first) {
  PlcBuilder b;
  const std::uint32_t f = b.add_face(carrier);
  const auto p0 = b.point({0, 0, z}), p1 = b.point({1, 0, z}), p2 = b.point({1, 1, z}), p3 = b.point({0, 1, z});
  if (degenerate_first) b.triangle({p0, p1, b.point({0.5, 0, z})}, f);
  b.triangle({p0, p1, p2}, f);
  b.triangle({p0, p2, p3}, f);
  return b.plc;
}

TEST(BrepRecover, RecoverySurfaceOfFlatFaces) {
  const double tol = 1e-9;
  auto surface_of = [&](const Plc& plc) {
    const auto groups = build::group_faces(plc, build::triangle_sides(plc));
    return build::face_surface(groups.faces.at(0), plc, tol);
  };
  // The carrier's own plane is kept only while every corner lies within tol of it.
  EXPECT_TRUE(surface_of(square_under(plane_z(0), 0.5 * tol, false)));
  EXPECT_FALSE(surface_of(square_under(plane_z(0), 2 * tol, false)));
  // A Facets face takes the plane of its first triangle with an area, so the first
  // (degenerate) one is skipped.
  const Plc facets = square_under(Carrier{Carrier::Facets{}}, 2 * tol, true);
  const auto plane = build::plane_of_facets(std::vector<std::uint32_t>{0, 1, 2}, facets.carriers[0], facets, tol);
  ASSERT_TRUE(plane);
  EXPECT_EQ(plane->origin, (Vec3{0, 0, 2 * tol}));
  EXPECT_EQ(plane->normal, (Vec3{0, 0, 1}));
  EXPECT_TRUE(surface_of(facets));
  // A Discrete carrier gives none.
  EXPECT_FALSE(surface_of(square_under(Carrier{Carrier::Discrete{}}, 0, false)));
  // A lifted corner under Facets: no plane.
  Plc bent = square_under(Carrier{Carrier::Facets{}}, 0, false);
  bent.vertices[3][2] = 1e-6;
  EXPECT_FALSE(surface_of(bent));
}

// A disk of `sides` fan triangles at z = 0 (complex face 0) under a cylinder wall of
// height 1 (complex face 1), both open at the top rim.
Plc disk_and_wall(int sides, const Carrier& disk, const Carrier& wall) {
  PlcBuilder b;
  const std::uint32_t fd = b.add_face(disk), fw = b.add_face(wall);
  const auto centre = b.point({0, 0, 0});
  std::vector<std::uint32_t> low, high;
  for (int i = 0; i < sides; ++i) {
    const double a = 2 * kPi * i / sides;
    low.push_back(b.point({std::cos(a), std::sin(a), 0}));
    high.push_back(b.point({std::cos(a), std::sin(a), 1}));
  }
  for (int i = 0; i < sides; ++i) {
    const int j = (i + 1) % sides;
    b.triangle({centre, low[j], low[i]}, fd);
    b.triangle({low[i], low[j], high[j]}, fw);
    b.triangle({low[i], high[j], high[i]}, fw);
  }
  return b.plc;
}

// The chains through vertex v's ring at z = 0 and z = 1.
std::pair<std::vector<std::vector<std::uint32_t>>, std::vector<std::vector<std::uint32_t>>> rims(
    const Plc& plc, const BrepStages& stages) {
  std::vector<std::vector<std::uint32_t>> low, high;
  for (const auto& chain : stages.network.chains)
    (plc.vertices[chain[0]][2] == 0 ? low : high).push_back(chain);
  return {low, high};
}

TEST(BrepRecover, RimChainsAreCutOnlyWhereNoSurfaceCarriesATurn) {
  const Carrier cylinder = Carrier::cylinder({0, 0, 0}, {0, 0, 1}, 1.0);
  const Carrier discrete{Carrier::Discrete{}};
  struct Case {
    const char* name;
    int sides;
    Carrier disk, wall;
    std::size_t low_chains;
  };
  const Case cases[] = {
      {"64 sides, plane and cylinder", 64, plane_z(0), cylinder, 1},
      {"64 sides, discrete", 64, discrete, discrete, 1},
      {"6 sides, plane and cylinder", 6, plane_z(0), cylinder, 1},
      {"6 sides, discrete", 6, discrete, discrete, 6},
  };
  for (const Case& c : cases) {
    const Plc plc = disk_and_wall(c.sides, c.disk, c.wall);
    const BrepStages stages = recover_faces_and_chains(plc);
    ASSERT_EQ(stages.groups.faces.size(), 2u) << c.name;
    const auto [low, high] = rims(plc, stages);
    ASSERT_EQ(low.size(), c.low_chains) << c.name;
    std::size_t sides = 0;
    for (const auto& chain : low) sides += chain.size() - 1;
    EXPECT_EQ(sides, static_cast<std::size_t>(c.sides)) << c.name;
    if (c.low_chains == 1) {
      // Closed, from its smallest vertex (vertex 1 is the first rim point).
      EXPECT_EQ(low[0].front(), 1u) << c.name;
      EXPECT_EQ(low[0].back(), 1u) << c.name;
    } else {
      for (const auto& chain : low) EXPECT_EQ(chain.size(), 2u) << c.name;
    }
    // The top rim bounds the wall alone: one closed chain where surfaces carry it.
    if (c.wall.kind() != CarrierKind::Discrete) {
      EXPECT_EQ(high.size(), 1u) << c.name;
    }
  }
}

// Every boundary side lies in exactly one chain.
void expect_sides_partitioned(const BrepStages& stages) {
  std::multiset<build::VertexPair> walked;
  for (const auto& chain : stages.network.chains)
    for (std::size_t i = 0; i + 1 < chain.size(); ++i)
      walked.insert({std::min<std::uint64_t>(chain[i], chain[i + 1]), std::max<std::uint64_t>(chain[i], chain[i + 1])});
  std::multiset<build::VertexPair> sides;
  stages.network.boundary.for_each([&](const build::VertexPair& k, const std::vector<std::uint32_t>&) { sides.insert(k); });
  EXPECT_EQ(walked, sides);
}

Plc assembled_box() {
  testing::OwnedScene scene;
  scene.solid(testing::box_solid({0, 0, 0}, {1, 2, 0.5}), 1);
  return testing::assembled(scene);
}

TEST(BrepRecover, BoxGivesSixFacesTwelveCornerChainsEightCorners) {
  const Plc plc = assembled_box();
  const BrepStages stages = recover_faces_and_chains(plc);
  EXPECT_EQ(stages.groups.faces.size(), 6u);
  ASSERT_EQ(stages.network.chains.size(), 12u);
  std::set<Vec3> corners;
  for (const auto& chain : stages.network.chains) {
    EXPECT_NE(chain.front(), chain.back());
    corners.insert(plc.vertices[chain.front()]);
    corners.insert(plc.vertices[chain.back()]);
  }
  EXPECT_EQ(corners.size(), 8u);
  for (const Vec3& c : corners)
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(c[k] == 0 || c[k] == (Vec3{1, 2, 0.5})[k]);
  expect_sides_partitioned(stages);
  EXPECT_TRUE(stages.network.internal.empty());
}

// The chains, as one text, of the box recovered on `threads` threads.
std::string box_chains(int threads) {
  std::string text;
  tbb::task_arena arena(threads);
  arena.execute([&] {
    for (const auto& chain : recover_faces_and_chains(assembled_box()).network.chains) {
      for (std::uint32_t v : chain) text += std::to_string(v) + " ";
      text += "\n";
    }
  });
  return text;
}

TEST(BrepRecover, ChainDirectionsRepeatAcrossThreadsAndProcesses) {
  // Run again in a fresh process, this test writes its chains to the descriptor it is given.
  if (const char* fd_text = std::getenv("QUELLON_BOX_CHAINS_FD")) {
    const std::string text = box_chains(1);
    [[maybe_unused]] auto n = write(std::atoi(fd_text), text.data(), text.size());
    return;
  }
  const std::string here = box_chains(1);
  EXPECT_EQ(box_chains(8), here);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The fresh process is this test program started anew (fork and exec): a forked copy of
  // a process with pool threads can hang on locks those threads held.
  const std::string fd_setting = "QUELLON_BOX_CHAINS_FD=" + std::to_string(fds[1]);
  std::vector<std::string> env_text{fd_setting};
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=BrepRecover.ChainDirectionsRepeatAcrossThreadsAndProcesses";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    execve(argv[0], argv, env.data());
    _exit(127);
  }
  close(fds[1]);
  std::string there;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) there.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(there, here);
}

TEST(BrepRecover, BoxMinusCylinderHasTheFaceCountOfGmshCut) {
  const FacetedSolid cylinder = prim::cylinder({0.3, 0.4, -0.5}, {0, 0, 2}, 48, 1, 0.25);
  auto cut = boolean_faceted(testing::box_solid({0, 0, 0}, {1, 1, 1}), cylinder, BooleanOp::Difference);
  ASSERT_TRUE(cut.ok());
  testing::OwnedScene scene;
  scene.solid(std::move(cut).value(), 1);
  const Plc plc = testing::assembled(scene);
  const BrepStages stages = recover_faces_and_chains(plc);

  const nlohmann::json reference = testing::python_reference(
      "gmsh_brep_counts.py",
      {{"object", {{"kind", "box"}, {"lo", {0, 0, 0}}, {"hi", {1, 1, 1}}}},
       {"cut", {{{"kind", "cylinder"}, {"base", {0.3, 0.4, -0.5}}, {"axis", {0, 0, 2}}, {"radius", 0.25}}}}});
  ASSERT_TRUE(reference.is_object());
  EXPECT_EQ(stages.groups.faces.size(), reference["faces"].get<std::size_t>());
  // The facets are partitioned among the faces.
  std::vector<std::uint32_t> all;
  for (const BrepFace& f : stages.groups.faces) all.insert(all.end(), f.facets.begin(), f.facets.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all.size(), plc.triangles.size());
  EXPECT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end());
  expect_sides_partitioned(stages);
  // The hole's two rims are closed chains, one in each of the planes z = 0 and z = 1,
  // each starting at its smallest vertex; the twelve box edges end at corners.
  std::set<double> rim_heights;
  std::size_t open = 0;
  for (const auto& chain : stages.network.chains) {
    if (chain.front() != chain.back()) {
      ++open;
      continue;
    }
    EXPECT_EQ(chain.front(), *std::min_element(chain.begin(), chain.end()));
    for (std::uint32_t v : chain) EXPECT_EQ(plc.vertices[v][2], plc.vertices[chain[0]][2]);
    rim_heights.insert(plc.vertices[chain[0]][2]);
  }
  EXPECT_EQ(rim_heights, (std::set<double>{0.0, 1.0}));
  EXPECT_EQ(open, 12u);
}


// The unit square at z = 0 as one planar face of two triangles split along 0–2.
PlcBuilder unit_square() {
  PlcBuilder b;
  const std::uint32_t f = b.add_face(plane_z(0));
  const auto p0 = b.point({0, 0, 0}), p1 = b.point({1, 0, 0}), p2 = b.point({1, 1, 0}), p3 = b.point({0, 1, 0});
  b.triangle({p0, p1, p2}, f);
  b.triangle({p0, p2, p3}, f);
  return b;
}

std::vector<std::vector<std::uint32_t>> chains_of(const Plc& plc) {
  return recover_faces_and_chains(plc).network.chains;
}

TEST(BrepRecover, CornersFromTheComplexAndInternalEdges) {
  using Chains = std::vector<std::vector<std::uint32_t>>;
  // A closed boundary whose faces carry it has no corners: one chain from vertex 0.
  EXPECT_EQ(chains_of(unit_square().plc), (Chains{{0, 1, 2, 3, 0}}));
  // A listed corner ends the chain even where the boundary runs straight.
  PlcBuilder cornered = unit_square();
  cornered.plc.corners = {1};
  EXPECT_EQ(chains_of(cornered.plc), (Chains{{1, 0, 3, 2, 1}}));
  // A feature edge inside the face is an internal edge; its ends, of degree 3, are
  // corners that cut the rim in two.
  PlcBuilder featured = unit_square();
  featured.plc.feature_edges = {{0, 2}, {0, 7}};
  const BrepStages stages = recover_faces_and_chains(featured.plc);
  EXPECT_EQ(stages.network.chains, (Chains{{0, 1, 2}, {0, 2}, {0, 3, 2}}));
  EXPECT_TRUE(build::has_vertex_pair(stages.network.internal, 0, 2));
  EXPECT_EQ(stages.network.internal.size(), 1u);
  EXPECT_EQ(*stages.network.boundary.find({0, 2}), (std::vector<std::uint32_t>{0}));
}

// Two faces in perpendicular planes that each use the side 0–1 twice (four triangles
// on one side): the side is interior to both, bounds both, and is internal.
TEST(BrepRecover, NonManifoldSideInsideTwoFacesIsInternal) {
  PlcBuilder b;
  const std::uint32_t fa = b.add_face(plane_z(0));
  const std::uint32_t fb = b.add_face(Carrier{Carrier::Plane{{0, 0, 0}, {0, 1, 0}}});
  const auto p0 = b.point({0, 0, 0}), p1 = b.point({1, 0, 0});
  b.triangle({p0, p1, b.point({0.5, 1, 0})}, fa);
  b.triangle({p1, p0, b.point({0.5, -1, 0})}, fa);
  b.triangle({p0, p1, b.point({0.5, 0, 1})}, fb);
  b.triangle({p1, p0, b.point({0.5, 0, -1})}, fb);
  const BrepStages stages = recover_faces_and_chains(b.plc);
  ASSERT_EQ(stages.groups.faces.size(), 2u);
  EXPECT_EQ(*stages.network.interior.find({0, 1}), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(*stages.network.boundary.find({0, 1}), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_TRUE(build::has_vertex_pair(stages.network.internal, 0, 1));
  expect_sides_partitioned(stages);
}

// A sliver S on the plane x = 1 (Facets carrier), between a plane face P (y < 0) and a
// faceted cylinder face C of radius 1.002 (y > w). S follows both surfaces within the
// faceting error; its border with P lies 0.002 off C's surface, its border with C on
// P's plane, so absorbing it into P leaves the larger seam misfit. C's triangles come
// first (face 0), then P's (face 1), then S's (face 2).
Plc sliver_between(RegionPair p_regions, RegionPair c_regions, double carrier_radius = 1.002) {
  const double w = 0.004, r = 1.002;
  PlcBuilder b;
  const std::uint32_t fc = b.add_face(Carrier::cylinder({0, 0, 0}, {0, 0, 1}, carrier_radius));
  const std::uint32_t fp = b.add_face(Carrier{Carrier::Plane{{1, 0, 0}, {1, 0, 0}}});
  const std::uint32_t fs = b.add_face(Carrier{Carrier::Facets{}});
  std::vector<std::uint32_t> c0{b.point({1, w, 0})}, c1{b.point({1, w, 1})};
  for (int k = 1; k <= 3; ++k) {
    c0.push_back(b.point({r * std::cos(0.3 * k), r * std::sin(0.3 * k), 0}));
    c1.push_back(b.point({r * std::cos(0.3 * k), r * std::sin(0.3 * k), 1}));
  }
  for (std::size_t k = 0; k + 1 < c0.size(); ++k) {
    b.triangle({c0[k], c0[k + 1], c1[k + 1]}, fc, c_regions);
    b.triangle({c0[k], c1[k + 1], c1[k]}, fc, c_regions);
  }
  const auto p0 = b.point({1, -1, 0}), p1 = b.point({1, 0, 0}), p2 = b.point({1, 0, 1}), p3 = b.point({1, -1, 1});
  b.triangle({p0, p1, p2}, fp, p_regions);
  b.triangle({p0, p2, p3}, fp, p_regions);
  b.triangle({p1, c0[0], c1[0]}, fs);
  b.triangle({p1, c1[0], p2}, fs);
  return b.plc;
}

std::vector<std::string> absorb_messages(const Plc& plc, std::vector<BrepFace>& faces) {
  log::begin();
  faces = recover_faces_and_chains(plc).groups.faces;
  std::vector<std::string> out;
  for (const auto& r : log::end(log::Clock::now()).records)
    if (r.stage == "brep.absorb" && r.level == log::Level::Debug) out.push_back(r.message);
  return out;
}

TEST(BrepRecover, SliverGoesToTheNeighbourWithTheLargerSeamMisfit) {
  struct Case {
    const char* name;
    RegionPair p_regions, c_regions;
    std::string message;
    // The facets of the faces left, in order.
    std::vector<std::vector<std::uint32_t>> facets;
  };
  const Case cases[] = {
      {"both accept", {1, 0}, {1, 0}, "face 2 (2 facets, width 0.004, faceting errors 0.011) into face 1",
       {{0, 1, 2, 3, 4, 5}, {6, 7, 8, 9}}},
      {"plane separates other regions", {2, 0}, {1, 0},
       "face 2 (2 facets, width 0.004, faceting errors 0.011) into face 0", {{0, 1, 2, 3, 4, 5, 8, 9}, {6, 7}}},
      {"nobody shares the regions", {2, 0}, {0, 2},
       "face 2 (width 0.004, faceting errors 0.011) taken by no neighbour of [(0, false, true), (1, false, true)]",
       {{0, 1, 2, 3, 4, 5}, {6, 7}, {8, 9}}},
  };
  for (const Case& c : cases) {
    std::vector<BrepFace> faces;
    const auto messages = absorb_messages(sliver_between(c.p_regions, c.c_regions), faces);
    EXPECT_EQ(messages, std::vector<std::string>{c.message}) << c.name;
    EXPECT_EQ(facets_of(faces), c.facets) << c.name;
  }
}

// Deviations from a surface that cannot be measured (NaN) explain nothing: the sliver
// stays, silently.
TEST(BrepRecover, SliverBesideANaNSurfaceStays) {
  std::vector<BrepFace> faces;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(absorb_messages(sliver_between({1, 0}, {1, 0}, nan), faces).empty());
  EXPECT_EQ(faces.size(), 3u);
}

// One cylinder face cut in two by a sliver of another complex face that lies on the
// cylinder: the sliver joins the lower-numbered piece, and the merge pass joins the
// pieces into one face.
TEST(BrepRecover, PiecesSeparatedByAnAbsorbedSliverMerge) {
  PlcBuilder b;
  const std::uint32_t fc = b.add_face(Carrier::cylinder({0, 0, 0}, {0, 0, 1}, 1.0));
  const std::uint32_t fs = b.add_face(Carrier{Carrier::Facets{}});
  const double angles[] = {-0.6, -0.3, 0.0, 0.005, 0.305, 0.605};
  std::vector<std::uint32_t> low, high;
  for (double a : angles) {
    low.push_back(b.point({std::cos(a), std::sin(a), 0}));
    high.push_back(b.point({std::cos(a), std::sin(a), 1}));
  }
  for (std::size_t k = 0; k + 1 < low.size(); ++k) {
    const std::uint32_t face = k == 2 ? fs : fc;
    b.triangle({low[k], low[k + 1], high[k + 1]}, face);
    b.triangle({low[k], high[k + 1], high[k]}, face);
  }
  const Plc plc = b.plc;
  const auto grouped = build::group_faces(plc, build::triangle_sides(plc));
  ASSERT_EQ(grouped.faces.size(), 3u);
  std::vector<BrepFace> faces;
  const auto messages = absorb_messages(plc, faces);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("into face 0"), std::string::npos) << messages[0];
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].plc_face, fc);
  EXPECT_EQ(faces[0].facets.size(), plc.triangles.size());
}

}  // namespace
}  // namespace tessark
