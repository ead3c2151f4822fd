// The adaptive reduced-model sweep against the full sweep of the same problem (a WR-90
// section, and one with a Drude slab), with its sample budget, status and report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>

#include "common/tests/support/source_dir.hpp"
#include "fd/sweep.hpp"
#include "fd/tests/support/gmsh_box.hpp"
#include "fd/tests/support/meshes.hpp"
#include "fd/tests/support/problem.hpp"

using namespace quellon;
using namespace quellon::fd;
using namespace quellon::fd::test_problems;

namespace {

using C = std::complex<double>;

// A WR-90 section (mm, L0 fixed at 1 mm) with TE10 ports on its two ends; the
// tetrahedra whose centroid lies in 20 <= z <= 26 mm form volume 2, the rest volume 1.
const TetMesh& guide_mesh() {
  static const TetMesh mesh = [] {
    const std::string src = quellon::test_support::source_dir();
    auto m = test_meshes::gmsh_box(QUELLON_PYTHON, src, 22.86, 10.16, 40.0, 5.0);
    if (!m) {
      ADD_FAILURE() << "gmsh could not mesh the guide";
      return TetMesh{};
    }
    m->length_scale = 1e-3;
    for (Index t = 0; t < m->tets.size(); ++t) {
      double z = 0.0;
      for (const Index v : m->tets[t]) z += 0.25 * m->nodes[v][2];
      m->volume_tags[z >= 20.0 && z <= 26.0 ? 2 : 1].push_back(t);
    }
    return std::move(*m);
  }();
  return mesh;
}

Model guide_model(std::optional<Drude> slab, std::size_t ports = 2) {
  Model m;
  MaterialSpec air;
  air.volume_tag = 1;
  air.er = air.ur = 1.0;
  m.materials.push_back(air);
  MaterialSpec fill = air;
  fill.volume_tag = 2;
  fill.er = 2.2;
  fill.drude = slab;
  m.materials.push_back(fill);
  for (std::size_t p = 1; p <= ports; ++p)
    m.faces.push_back(FaceSpec{FaceSpec::Rectangular{static_cast<Tag>(p), 22.86e-3, 10.16e-3, {1, 0}, 1.0, 1.0}});
  if (ports == 1) m.faces.push_back(FaceSpec{FaceSpec::Abc{2}});
  return m;
}

std::vector<double> band(std::size_t n) {
  std::vector<double> f(n);
  for (std::size_t i = 0; i < n; ++i) f[i] = 8e9 + 4e9 * static_cast<double>(i) / static_cast<double>(n - 1);
  return f;
}

struct Swept {
  Result<SweepResult> result;
  std::string log;
};

Swept sweep(Model model, std::vector<double> f, std::optional<AdaptiveSettings> adaptive) {
  ProblemSettings s = settings_at(std::move(f), 2);
  s.adaptive = adaptive;
  auto built = build_problem(guide_mesh(), std::move(model), std::move(s), false);
  EXPECT_TRUE(built.problem.ok());
  testing::internal::CaptureStderr();
  auto r = built.problem->sweep();
  return {std::move(r), testing::internal::GetCapturedStderr()};
}

double largest_difference(const SweepResult& a, const SweepResult& b) {
  EXPECT_EQ(a.sparams.size(), b.sparams.size());
  double d = 0.0;
  for (std::size_t k = 0; k < std::min(a.sparams.size(), b.sparams.size()); ++k)
    for (std::size_t i = 0; i < a.sparams[k].values.size(); ++i)
      d = std::max(d, std::abs(a.sparams[k].values[i] - b.sparams[k].values[i]));
  return d;
}

TEST(AdaptiveSweep, MatchesTheFullSweepWithFewerSolves) {
  const Drude drude{2.0, 6e9, 0.5e9};
  for (const std::optional<Drude>& slab : {std::optional<Drude>{}, std::optional<Drude>{drude}}) {
    SCOPED_TRACE(slab ? "Drude slab" : "dielectric slab");
    const Swept full = sweep(guide_model(slab), band(101), std::nullopt);
    const Swept fast = sweep(guide_model(slab), band(101), AdaptiveSettings{1e-4, 20, 2});
    ASSERT_TRUE(full.result.ok() && fast.result.ok()) << fast.log;
    EXPECT_LT(largest_difference(*full.result, *fast.result), 1e-3) << fast.log;
    EXPECT_EQ(fast.result->frequencies, band(101));
    EXPECT_LT(fast.result->full_solve_frequencies.size(), 101u);
    EXPECT_EQ(fast.result->full_solve_frequencies.front(), 8e9);
    EXPECT_EQ(fast.result->full_solve_frequencies[1], 12e9);
    EXPECT_NE(fast.log.find("  adaptive sweep converged after "), std::string::npos) << fast.log;
    EXPECT_NE(fast.log.find("  adaptive sweep: 101 frequencies from the reduced model in "), std::string::npos);
    // The first sample has no reduced model to measure.
    EXPECT_NE(fast.log.find("  adaptive sample  1 at f=  8.0000e9 Hz: full solve "), std::string::npos);
    EXPECT_NE(fast.log.find("ms, reduced error - -, basis 4\n"), std::string::npos) << fast.log;
  }
}

TEST(AdaptiveSweep, BudgetOfTwoStopsUnconverged) {
  const Swept s = sweep(guide_model(std::nullopt, 1), band(5), AdaptiveSettings{1e-3, 2, 2});
  ASSERT_TRUE(s.result.ok());
  EXPECT_EQ(s.result->full_solve_frequencies, (std::vector<double>{8e9, 12e9}));
  EXPECT_EQ(s.result->sparams.size(), 5u);
  EXPECT_NE(s.log.find("  adaptive sweep stopped at max_samples, NOT converged after 2 full solves in "),
            std::string::npos)
      << s.log;
}

TEST(AdaptiveSweep, SettingsAndDegenerateBands) {
  const Swept bad = sweep(guide_model(std::nullopt), band(3), AdaptiveSettings{0.0, 20, 2});
  ASSERT_FALSE(bad.result.ok());
  EXPECT_EQ(bad.result.error().message,
            "adaptive sweep: need tol > 0, max_samples >= 2 and memory >= 1, got AdaptiveSettings { tol: 0.0, "
            "max_samples: 20, memory: 2 }");
  // One frequency (or equal ones) runs the direct sweep.
  const Swept one = sweep(guide_model(std::nullopt), {10e9, 10e9}, AdaptiveSettings{1e-3, 20, 2});
  ASSERT_TRUE(one.result.ok());
  EXPECT_EQ(one.result->full_solve_frequencies, (std::vector<double>{10e9, 10e9}));
  EXPECT_EQ(one.log.find("adaptive sample"), std::string::npos);
}

TEST(AdaptiveSweep, SamplesBeyondAFullBasisKeepGoing) {
  // One cube cell under PEC but its x = 0 face, a user port there, order 1: two free
  // DOFs (that face's diagonal and the cell's), so the basis stops at 2 vectors and the
  // snapshot matrix has 2m = 4 rows. A budget of 6 samples with a memory no port can
  // reach goes past s = 4 columns, where the smallest singular values are missing.
  TetMesh mesh = test_meshes::kuhn_cube(1, 0.0, 2, 0.01);
  for (Index f = 0; f < mesh.tris.size(); ++f) {
    if (mesh.tri_tets[f][1] != NONE) continue;
    bool x0 = true;
    for (const Index v : mesh.tris[f]) x0 = x0 && mesh.nodes[v][0] == 0.0;
    mesh.face_tags[x0 ? 1 : 2].push_back(f);
  }
  std::vector<Index> all(mesh.tets.size());
  for (Index t = 0; t < all.size(); ++t) all[t] = t;
  mesh.volume_tags[1] = all;
  Model m;
  MaterialSpec air;
  air.volume_tag = 1;
  air.er = air.ur = 1.0;
  m.materials.push_back(air);
  m.pec_tags = {2};
  m.faces.push_back(FaceSpec{FaceSpec::UserDefined{1, {0.0, 1.0, 1.0}, 1.0}});
  ProblemSettings s = settings_at(band(5), 1);
  s.adaptive = AdaptiveSettings{1e-3, 6, 100};
  auto built = build_problem(std::move(mesh), std::move(m), std::move(s), false);
  ASSERT_TRUE(built.problem.ok()) << built.problem.error().message;
  testing::internal::CaptureStderr();
  const auto r = built.problem->sweep();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().message << log;
  EXPECT_EQ(r->full_solve_frequencies.size(), 6u) << log;
  EXPECT_EQ(r->sparams.size(), 5u);
  for (const SMatrix& sk : r->sparams) EXPECT_TRUE(std::isfinite(std::abs(sk.at(0, 0)))) << log;
  EXPECT_NE(log.find("  adaptive sweep stopped at max_samples, NOT converged after 6 full solves in "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(", basis 2\n"), std::string::npos) << log;
  // With 4 rows and 5 columns the fifth singular value counts as 0.
  EXPECT_NE(log.find("  adaptive: the snapshots are nearly dependent (smallest singular value 0.0e0 of "),
            std::string::npos)
      << log;
}

TEST(AdaptiveSweep, NoDrivenPort) {
  Model m = guide_model(std::nullopt, 0);
  m.faces.push_back(FaceSpec{FaceSpec::Abc{1}});
  const Swept s = sweep(std::move(m), band(3), AdaptiveSettings{1e-3, 20, 2});
  ASSERT_FALSE(s.result.ok());
  EXPECT_EQ(s.result.error().message, "adaptive sweep: no driven port");
}

}  // namespace
