// The geometry's surface preview with stand-in meshers whose triangle count follows the
// global size they are given: the size taken from the model's extent, the coarsening
// loop and where it stops, the per-face result and the log the preview writes.
#include "geom/preview.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "geom/kernel_build.hpp"

using namespace quellon;

namespace {

// A stand-in preview mesher: call k hands back counts[k] triangles (the last count
// again after the list), each its own triangle of face `face_of(i)`, and remembers the
// global size it was asked for.
struct PvScripted {
  // Needs at least one entry: with an empty list the index worked out in fn() would wrap below
  // zero and at() would throw.
  std::vector<std::size_t> counts;
  std::vector<double> seen_maxh{};
  std::vector<double> seen_min_angle{};
  // The returned function holds a pointer to this object, so the object must stay alive and in
  // place while the preview runs; the sizes it was asked for are read from the same object
  // afterwards.
  geometry::PreviewMesher fn() {
    return [this](const tessark::AssembledModel&, const tessark::MeshSizing& sizing)
               -> Result<tessark::PreviewMesh, tessark::SurfaceError> {
      seen_maxh.push_back(sizing.maxh);
      seen_min_angle.push_back(sizing.surface_min_angle);
      // This call's size is already recorded, so the first call sees 1 here and takes index 0.
      // With counts {400, 225, 90} the third call takes 90; with {400} the sixth still takes 400.
      const std::size_t n = counts.at(std::min(seen_maxh.size(), counts.size()) - 1);
      tessark::PreviewMesh mesh;
      for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i);
        // Corner indices count from the start of the mesh, so the base is read before the three
        // points go in: triangle 2 starts at point 6.
        const std::uint64_t base = mesh.points.size();
        mesh.points.push_back({x, 0, 0});
        mesh.points.push_back({x + 1, 0, 0});
        mesh.points.push_back({x, 1, 0});
        tessark::PreviewTriangle t;
        t.corners = {base, base + 1, base + 2};
        // Faces 0, 1 and 2 take turns, so 10 triangles come back as faces of 4, 3 and 3, and a
        // test has to add over the faces to recover the count.
        t.face = static_cast<std::uint32_t>(i % 3);
        mesh.triangles.push_back(t);
      }
      return mesh;
    };
  }
};

// The diagonal is sqrt(1 + 4 + 4) = 3, so the first global size is 0.3, the base from which the
// tests below measure their factors.
Geometry pv_unit_box() {
  Geometry g;
  g.push_box({1, 2, 2}, {0, 0, 0}, std::nullopt);
  return g;
}

TEST(GeometryPreview, GlobalSizeIsATenthOfTheDiagonal) {
  // The geometry's own sizes play no part; face meshing runs at 20 degrees.
  Geometry g(0.01);
  g.push_box({1, 2, 2}, {0, 0, 0}, 0.05);
  // Ten triangles lie far under the target of 4000, so there is no rerun and exactly one size is
  // seen.
  PvScripted mesher{{10}};
  const geometry::PreviewMesher fn = mesher.fn();
  ASSERT_TRUE(geometry::preview(g, 4000, &fn).ok());
  ASSERT_EQ(mesher.seen_maxh.size(), 1u);
  EXPECT_DOUBLE_EQ(mesher.seen_maxh[0], 0.3);
  EXPECT_EQ(mesher.seen_min_angle[0], 20.0);
}

TEST(GeometryPreview, CoarseningLoopStopsWithinSixPercent) {
  // A triangle count falls about with the square of the size, so a rerun multiplies the size by
  // sqrt(count / target). Here 4241 / 4000 = 1.06025 gives a factor of about 1.0297.
  const double r = std::sqrt(4241.0 / 4000.0);
  struct Case {
    const char* what;
    std::uint64_t target;
    std::vector<std::size_t> counts;
    std::vector<double> factors;  // of the first size, one per call
  };
  // The limit is 1.06 times the target: 4240 for 4000. In the compounding case 400 / 100 gives a
  // factor of 2, then 225 / 100 gives 1.5 more, 3 in all, and 90 is under 106. A count stuck at
  // 400 doubles the size on each of five reruns, up to 32.
  const std::vector<Case> cases = {
      {"no target: one run", 0, {9000}, {1.0}},
      {"a ratio of 1.06 is kept", 4000, {4240}, {1.0}},
      {"one more triangle reruns", 4000, {4241, 3990}, {1.0, r}},
      {"too few triangles are kept", 4000, {100}, {1.0}},
      {"factors compound, each from the first sizing", 100, {400, 225, 90}, {1.0, 2.0, 3.0}},
      {"five reruns at most", 100, {400}, {1.0, 2.0, 4.0, 8.0, 16.0, 32.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Geometry g = pv_unit_box();
    PvScripted mesher{c.counts};
    const geometry::PreviewMesher fn = mesher.fn();
    auto got = geometry::preview(g, c.target, &fn);
    ASSERT_TRUE(got.ok()) << got.error().message;
    // Fatal, because the loop below indexes the recorded sizes by the expected number of calls.
    ASSERT_EQ(mesher.seen_maxh.size(), c.factors.size());
    for (std::size_t k = 0; k < c.factors.size(); ++k)
      EXPECT_NEAR(mesher.seen_maxh[k], 0.3 * c.factors[k], 1e-12) << k;
    // The last run is the result: its triangles, three faces' worth.
    std::size_t triangles = 0;
    // Corners are a flat list of three points with three coordinates each, so nine numbers make
    // one triangle.
    for (const geometry::PreviewFace& f : *got) triangles += f.corners.size() / 9;
    EXPECT_EQ(triangles, c.counts.at(std::min(c.factors.size(), c.counts.size()) - 1));
  }
}

TEST(GeometryPreview, CoarserSizesThatFailFallBack) {
  // A stand-in whose count falls with the square of the size (400 at the first size)
  // and that fails above `limit` times the first size: the preview keeps the coarsest
  // size that meshed and never fails once the first size meshed.
  struct Case {
    const char* what;
    std::uint64_t target;
    double limit;
  };
  // With target 100 the first rerun wants twice the size, sqrt(400 / 100), which is past the
  // limits 1.5 and 1.0. With the limit of 1e9 that same rerun meshes and lands on the target.
  const std::vector<Case> cases = {
      {"the first rerun fails", 100, 1.5},
      {"a later rerun fails", 20, 3.0},
      {"only the first size meshes", 100, 1.0},
      {"nothing fails", 100, 1e9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Failed attempts are recorded too, so the bound of six runs below covers them as well as the
    // ones that meshed.
    std::vector<std::pair<double, bool>> runs;  // factor, meshed
    auto triangles_at = [](double factor) { return static_cast<std::size_t>(std::ceil(400.0 / (factor * factor))); };
    const geometry::PreviewMesher fn = [&](const tessark::AssembledModel&, const tessark::MeshSizing& sizing)
        -> Result<tessark::PreviewMesh, tessark::SurfaceError> {
      const double factor = sizing.maxh / 0.3;
      // The factor comes from dividing by 0.3 and may land a rounding error above 1; without the
      // slack the first size could fail in the case whose limit is exactly 1.
      runs.emplace_back(factor, factor <= c.limit * (1 + 1e-12));
      if (!runs.back().second) return fail(tessark::SurfaceError{tessark::SurfaceError::PeriodicMismatch{0}});
      tessark::PreviewMesh mesh;
      mesh.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
      mesh.triangles.resize(triangles_at(factor));
      for (tessark::PreviewTriangle& t : mesh.triangles) t.corners = {0, 1, 2};
      return mesh;
    };
    Geometry g = pv_unit_box();
    auto got = geometry::preview(g, c.target, &fn);
    ASSERT_TRUE(got.ok()) << got.error().message;
    ASSERT_LE(runs.size(), 6u);
    double kept = 0.0;
    // The expected count is worked out from the largest factor that meshed, whichever run it was;
    // the last run may have been a failure.
    for (const auto& [factor, meshed] : runs)
      if (meshed) kept = std::max(kept, factor);
    std::size_t n = 0;
    for (const geometry::PreviewFace& f : *got) n += f.corners.size() / 9;
    EXPECT_EQ(n, triangles_at(kept));
    if (c.limit == 1.0) { EXPECT_EQ(n, 400u); }
    if (c.limit > 1e6) { EXPECT_LE(static_cast<double>(n), 1.06 * static_cast<double>(c.target) + 1e-9); }
  }
}

TEST(GeometryPreview, FacesThatVoidsCutAwayAreLeftOut) {
  // A box and a void box overlapping it. Triangles by the regions on their two sides:
  // those of the solver mesh stay, those of the void against itself or the outside go,
  // and so do the points only they used.
  Geometry g;
  const ObjectId solid_id = g.push_box({1, 1, 1}, {0, 0, 0}, std::nullopt);
  const ObjectId void_id = g.push_box({1, 1, 1}, {0.5, 0.5, 0.5}, std::nullopt);
  g.make_void({void_id});
  auto built = built_model(g);
  ASSERT_TRUE(built.ok()) << built.error().message;
  const std::uint32_t solid = (*built)->slots[solid_id].solid, hole = (*built)->slots[void_id].solid;
  // Region 0 stands for the outside in the cases below, so both bodies need a number of their own
  // or several cases would collapse into one.
  ASSERT_NE(solid, 0u);
  ASSERT_NE(hole, 0u);
  struct Case {
    std::uint32_t front, back;
    bool shown;
  };
  // A triangle goes when the hole is on one side and the solid is on neither. One with 0 on both
  // sides touches no void and stays. That leaves faces 0 to 5 of the nine.
  const std::vector<Case> cases = {{solid, 0, true},    {0, solid, true},  {solid, hole, true},
                                   {hole, solid, true}, {solid, solid, true}, {0, 0, true},
                                   {hole, 0, false},    {0, hole, false},  {hole, hole, false}};
  const geometry::PreviewMesher fn = [&](const tessark::AssembledModel&, const tessark::MeshSizing&)
      -> Result<tessark::PreviewMesh, tessark::SurfaceError> {
    tessark::PreviewMesh mesh;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const double x = static_cast<double>(i);
      const std::uint64_t base = mesh.points.size();
      mesh.points.insert(mesh.points.end(), {{x, 0, 0}, {x + 1, 0, 0}, {x, 1, 0}});
      tessark::PreviewTriangle t;
      t.corners = {base, base + 1, base + 2};
      t.front = cases[i].front;
      t.back = cases[i].back;
      t.face = static_cast<std::uint32_t>(i);
      mesh.triangles.push_back(t);
    }
    return mesh;
  };
  tessark::log::Session session;
  auto got = geometry::preview(g, 0, &fn, &session);
  ASSERT_TRUE(got.ok()) << got.error().message;
  std::vector<std::uint32_t> faces, expected;
  for (const geometry::PreviewFace& f : *got) {
    faces.push_back(f.face);
    // Each triangle's first point has x equal to its face number, so this fails if dropping points
    // leaves the remaining corners pointing at the wrong ones.
    EXPECT_EQ(f.corners[0], static_cast<double>(f.face));  // its own triangle
  }
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (cases[i].shown) expected.push_back(static_cast<std::uint32_t>(i));
  EXPECT_EQ(faces, expected);
  // Six triangles stay, so the metrics read 6 and 18, not the 9 and 27 the mesher handed over.
  for (const auto& m : session.metrics) {
    if (m.name == "surface.faces") { EXPECT_EQ(m.value, static_cast<double>(expected.size())); }
    if (m.name == "surface.points") { EXPECT_EQ(m.value, 3.0 * static_cast<double>(expected.size())); }
  }
}

TEST(GeometryPreview, FacesInOrderWithUnitNormals) {
  // Triangles of faces 7, 2 and none, and a collinear one on face 2.
  struct Tri {
    std::uint32_t face;
    tessark::Vec3 p0, p1, p2;
  };
  // Face 7 comes first in the mesh but must come second in the result, and the triangle with the
  // largest 32-bit number as its face belongs to none and is dropped.
  const std::vector<Tri> tris = {
      {7, {0, 0, 0}, {2, 0, 0}, {0, 2, 0}},
      {2, {0, 0, 1}, {0, 0, 2}, {0, 3, 1}},
      {std::numeric_limits<std::uint32_t>::max(), {5, 5, 5}, {6, 5, 5}, {5, 6, 5}},
      {2, {0, 0, 0}, {1, 1, 1}, {2, 2, 2}},
  };
  const geometry::PreviewMesher fn = [&](const tessark::AssembledModel&, const tessark::MeshSizing&)
      -> Result<tessark::PreviewMesh, tessark::SurfaceError> {
    tessark::PreviewMesh mesh;
    for (const Tri& t : tris) {
      const std::uint64_t base = mesh.points.size();
      mesh.points.insert(mesh.points.end(), {t.p0, t.p1, t.p2});
      tessark::PreviewTriangle pt;
      pt.corners = {base, base + 1, base + 2};
      pt.face = t.face;
      mesh.triangles.push_back(pt);
    }
    return mesh;
  };
  Geometry g = pv_unit_box();
  auto got = geometry::preview(g, 0, &fn);
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_EQ(got->size(), 2u);
  const geometry::PreviewFace& two = (*got)[0];
  const geometry::PreviewFace& seven = (*got)[1];
  EXPECT_EQ(two.face, 2u);
  EXPECT_EQ(seven.face, 7u);
  EXPECT_EQ(two.corners, (std::vector<double>{0, 0, 1, 0, 0, 2, 0, 3, 1, 0, 0, 0, 1, 1, 1, 2, 2, 2}));
  // One normal per corner, so each is repeated three times. For the first triangle (0,0,1) x
  // (0,3,0) = (-3,0,0), scaled to -1. The collinear one has no direction and gets zeros, where
  // dividing by its zero length would give NaN.
  EXPECT_EQ(two.normals, (std::vector<double>{-1, 0, 0, -1, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(seven.normals, (std::vector<double>{0, 0, 1, 0, 0, 1, 0, 0, 1}));
}

TEST(GeometryPreview, MetricsAndRecords) {
  // Two right isosceles triangles (45 degrees) and one of 10 degrees.
  const double t10 = std::tan(10.0 * 3.141592653589793 / 180.0);
  struct Case {
    bool thin;
    std::string line;
    tessark::log::Level level;
  };
  for (const Case& c : {Case{false, "min-angle 45.0 deg   0 below 15 deg", tessark::log::Level::Info},
                        Case{true, "min-angle 10.0 deg   1 below 15 deg", tessark::log::Level::Warn}}) {
    const geometry::PreviewMesher fn = [&](const tessark::AssembledModel&, const tessark::MeshSizing&)
        -> Result<tessark::PreviewMesh, tessark::SurfaceError> {
      tessark::PreviewMesh mesh;
      // The fifth point is in the list in both cases though just the thin triangle uses it, and
      // the points metric is 5 both times. From (0,0) to (1,0) and (1, tan 10) the angle at the
      // origin is 10 degrees.
      mesh.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, t10, 0}};
      mesh.triangles.resize(c.thin ? 3 : 2);
      mesh.triangles[0].corners = {0, 1, 2};
      mesh.triangles[1].corners = {1, 3, 2};
      if (c.thin) mesh.triangles[2].corners = {0, 1, 4};
      return mesh;
    };
    Geometry g = pv_unit_box();
    tessark::log::Session session;
    ASSERT_TRUE(geometry::preview(g, 0, &fn, &session).ok());
    std::vector<std::pair<std::string, double>> metrics;
    for (const auto& m : session.metrics) metrics.emplace_back(m.name, m.value);
    ASSERT_EQ(metrics.size(), 4u);
    // The faces metric counts triangles: it reads 3 or 2 although no triangle is given a face
    // number here.
    EXPECT_EQ(metrics[0], (std::pair<std::string, double>{"surface.faces", c.thin ? 3.0 : 2.0}));
    EXPECT_EQ(metrics[1], (std::pair<std::string, double>{"surface.points", 5.0}));
    EXPECT_EQ(metrics[2].first, "surface.min_angle_deg");
    EXPECT_NEAR(metrics[2].second, c.thin ? 10.0 : 45.0, 1e-9);
    EXPECT_EQ(metrics[3], (std::pair<std::string, double>{"surface.thin", c.thin ? 1.0 : 0.0}));
    std::vector<const tessark::log::LogRecord*> records;
    for (const auto& r : session.records)
      if (r.stage == "metrics") records.push_back(&r);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->message, c.thin ? "faces 3  points 5" : "faces 2  points 5");
    EXPECT_EQ(records[0]->level, tessark::log::Level::Info);
    EXPECT_EQ(records[1]->message, c.line);
    EXPECT_EQ(records[1]->level, c.level);
  }
}

TEST(GeometryPreview, FailuresAreRuntimeErrors) {
  // The mesher's error comes back as the user text of a surface failure.
  const geometry::PreviewMesher fn = [](const tessark::AssembledModel&, const tessark::MeshSizing&)
      -> Result<tessark::PreviewMesh, tessark::SurfaceError> {
    return fail(tessark::SurfaceError{tessark::SurfaceError::PeriodicMismatch{0}});
  };
  Geometry g = pv_unit_box();
  // The very first size fails here, so there is no coarser or finer result to fall back on and the
  // error reaches the caller.
  auto got = geometry::preview(g, 4000, &fn);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, ErrorKind::Runtime);
  EXPECT_EQ(got.error().message.rfind("cannot mesh face 0 (plane)", 0), 0u) << got.error().message;
}

TEST(GeometryPreview, RealMesherCoversEveryFace) {
  // The box's six faces all come back, and a smaller target coarsens the preview.
  Geometry g = pv_unit_box();
  // No mesher is passed, so the preview uses its own; target 0 means one run without coarsening.
  auto full = geometry::preview(g, 0);
  ASSERT_TRUE(full.ok()) << full.error().message;
  ASSERT_EQ(full->size(), 6u);
  std::size_t n_full = 0;
  double area = 0.0;
  for (std::uint32_t f = 0; f < 6; ++f) {
    const geometry::PreviewFace& face = (*full)[f];
    EXPECT_EQ(face.face, f);
    ASSERT_EQ(face.corners.size() % 9, 0u);
    ASSERT_EQ(face.normals.size(), face.corners.size());
    n_full += face.corners.size() / 9;
    for (std::size_t t = 0; t < face.corners.size(); t += 9) {
      const tessark::Vec3 a{face.corners[t], face.corners[t + 1], face.corners[t + 2]};
      const tessark::Vec3 b{face.corners[t + 3], face.corners[t + 4], face.corners[t + 5]};
      const tessark::Vec3 c{face.corners[t + 6], face.corners[t + 7], face.corners[t + 8]};
      area += 0.5 * tessark::vec3::norm(tessark::vec3::cross(tessark::vec3::sub(b, a), tessark::vec3::sub(c, a)));
    }
  }
  // The box's surface is 2 * (2 + 2 + 4) = 16. Equal area shows that the triangles neither leave
  // gaps nor overlap in sum.
  EXPECT_NEAR(area, 2 * (1 * 2 + 1 * 2 + 2 * 2), 1e-9);
  // A quarter of the count asks for about twice the size. A real mesher does not follow the square
  // law exactly, so the check below just wants fewer triangles.
  auto coarse = geometry::preview(g, n_full / 4);
  ASSERT_TRUE(coarse.ok());
  std::size_t n_coarse = 0;
  for (const geometry::PreviewFace& face : *coarse) n_coarse += face.corners.size() / 9;
  EXPECT_LT(n_coarse, n_full);
}

}  // namespace
