// Whole volume runs (constrained tetrahedralisation, refinement, finish) on a box, a
// three-layer stack, a cylinder, a sphere and a slab with four vias, the fake snap
// projecting onto their exact planes, cylinders, spheres, lines and circles, one face
// fixed. Checked against the mesh itself: every tetrahedron positive, each boundary
// triangle a face of one tetrahedron of each region beside it (on the side its
// orientation says) and every face between regions a boundary triangle, the worst
// dihedral angle kept, fixed-face points moved by their snap only, all tied points on
// their entities, the exact volume of the planar cases, the same result on 1 and 8
// threads.
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "geometry-kernel/tests/finish_property_check.hpp"
#include "geometry-kernel/tests/size_field_support.hpp"
#include "geometry-kernel/tests/volume_stage.hpp"
#include "geometry-kernel/tet/finish/finish.hpp"

namespace tessark {
namespace {

using finish_test::VolumeCase;

struct Finished {
  BlockMesh start, mesh;
  FinishStats stats;
  double start_worst = INFINITY;
  std::string fault;
};

Finished run_volume(const VolumeCase& c, std::uint32_t fixed_face, int threads) {
  Vec3 lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
  for (const Vec3& p : c.surface.points)
    for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], p[a]), hi[a] = std::max(hi[a], p[a]);
  const SizeField field = testing::constant_size_field(lo, hi, c.h);
  Finished out;
  tbb::task_arena arena(threads);
  arena.execute([&] {
    finish_test::FilledBlock filled = finish_test::fill_and_refine(c, field);
    out.fault = filled.fault;
    if (!out.fault.empty()) return;
    out.start = filled.mesh;
    for (const TetCorners& t : filled.mesh.tets)
      out.start_worst = std::fmin(out.start_worst, finish::tet_quality(filled.mesh.points, t));
    out.stats = finish::run(filled.mesh, &c.snap, {fixed_face});
    out.mesh = std::move(filled.mesh);
  });
  return out;
}

// The points of the fixed face's triangles.
std::set<std::uint32_t> points_on_face(const BlockMesh& surface, std::uint32_t face) {
  std::set<std::uint32_t> on;
  for (const BoundaryTriangle& t : surface.boundary_triangles)
    if (t.face == face) on.insert(t.corners.begin(), t.corners.end());
  return on;
}

void expect_sound(const VolumeCase& c, const Finished& f, std::uint32_t fixed_face) {
  const BlockMesh& mesh = f.mesh;
  ASSERT_EQ(mesh.tets.size(), mesh.tet_tags.size());
  double worst = INFINITY;
  // Per sorted face, the tetrahedra having it: (tag, opposite corner).
  std::map<SortedTriple, std::vector<std::pair<std::uint32_t, std::uint32_t>>> faces;
  for (std::size_t s = 0; s < mesh.tets.size(); ++s) {
    const TetCorners& t = mesh.tets[s];
    EXPECT_TRUE(finish_test::positive(mesh, t)) << "tet " << s;
    worst = std::fmin(worst, finish::tet_quality(mesh.points, t));
    for (unsigned i = 0; i < 4; ++i) {
      SortedTriple k = tets::face_corners(t, i);
      std::sort(k.begin(), k.end());
      faces[k].push_back({mesh.tet_tags[s], t[i]});
    }
  }
  EXPECT_GE(worst, std::min(10.0, f.start_worst) - 1e-9);

  std::set<SortedTriple> boundary;
  for (const BoundaryTriangle& b : mesh.boundary_triangles) {
    SortedTriple k = b.corners;
    std::sort(k.begin(), k.end());
    EXPECT_TRUE(boundary.insert(k).second) << "triangle listed twice";
    const auto it = faces.find(k);
    ASSERT_NE(it, faces.end()) << "a boundary triangle is no tetrahedron's face";
    std::multiset<std::uint32_t> want, got;
    for (std::uint32_t side : {b.side0, b.side1})
      if (side) want.insert(side);
    const Vec3 normal = improve::triangle_normal(mesh, b.corners[0], b.corners[1], b.corners[2]);
    for (const auto& [tag, apex] : it->second) {
      got.insert(tag);
      // side0 lies where the right-hand normal points away from.
      const double side = vec3::dot(normal, vec3::sub(mesh.points[apex], mesh.points[b.corners[0]]));
      EXPECT_EQ(side < 0 ? b.side0 : b.side1, tag);
    }
    EXPECT_EQ(got, want);
  }
  for (const auto& [k, around] : faces)
    if (around.size() == 1 || around[0].first != around[1].first) {
      EXPECT_TRUE(boundary.count(k)) << "a face between regions is no boundary triangle";
    }

  // Fixed-face points: where they started or where their snap put them.
  const std::set<std::uint32_t> fixed = points_on_face(c.surface, fixed_face);
  for (std::uint32_t p : fixed) {
    const PointClass cls = f.start.point_classes[p];
    const Vec3& start = f.start.points[p];
    const auto target = c.snap.project(cls.kind, cls.id, start);
    EXPECT_TRUE(mesh.points[p] == start || (target && mesh.points[p] == *target)) << "fixed point " << p;
  }
  // Every point tied to a curve or face lies on it; some off the fixed face moved.
  EXPECT_EQ(f.stats.snap_left, 0u);
  std::size_t moved = 0;
  for (std::uint32_t p = 0; p < mesh.points.size(); ++p) {
    const PointClass cls = mesh.point_classes[p];
    if (cls.kind == 1 || cls.kind == 2) {
      const auto foot = c.snap.project(cls.kind, cls.id, mesh.points[p]);
      ASSERT_TRUE(foot) << "point " << p;
      EXPECT_LE(vec3::norm(vec3::sub(*foot, mesh.points[p])), 1e-9 * c.h) << "point " << p;
      if (!fixed.count(p) && vec3::norm(vec3::sub(mesh.points[p], f.start.points[p])) > 1e-3 * c.h) ++moved;
    }
  }
  EXPECT_GT(moved, 0u) << "no boundary point was relaxed";
}

TEST(FinishVolume, CorpusThroughTheWholeStage) {
  using Make = std::function<std::unique_ptr<VolumeCase>()>;
  // Face 0 is the first face made: the bottom plane of the stacks and the cylinder; the
  // sphere keeps its one face free.
  constexpr std::uint32_t NO_FACE = 1000;
  // Planar cases keep the exact volume: their points stay exactly on their planes.
  struct Case {
    Make make;
    std::uint32_t fixed;
    bool planar;
  };
  const std::vector<Case> cases{
      {[] { return finish_test::layer_stack("box", 1, 1, {0, 1}, {}, 0, 0.2); }, 0, true},
      {[] { return finish_test::layer_stack("layers", 1, 0.7, {0, 0.3, 0.8, 1}, {}, 0, 0.15); }, 0, true},
      {[] { return finish_test::cylinder(0.5, 1.0, 0.15); }, 0, false},
      {[] { return finish_test::sphere(1.0, 3); }, NO_FACE, false},
      {[] {
         return finish_test::layer_stack("slab with vias", 2, 2, {0, 0.5},
                                         {{0.5, 0.5}, {1.5, 0.5}, {0.5, 1.5}, {1.5, 1.5}}, 0.25, 0.15);
       },
       0, false},
  };
  for (const auto& [make, fixed, planar] : cases) {
    const auto c = make();
    SCOPED_TRACE(c->name);
    const Finished one = run_volume(*c, fixed, 1);
    ASSERT_EQ(one.fault, "");
    expect_sound(*c, one, fixed);
    EXPECT_GT(one.stats.bad_before, 0u);
    EXPECT_LT(one.stats.bad_after, one.stats.bad_before);
    if (planar) {
      const auto volume = [](const BlockMesh& mesh) {
        mpq_class v = 0;
        for (const TetCorners& t : mesh.tets) v += finish_test::exact_volume6(mesh, t);
        return v;
      };
      EXPECT_EQ(volume(one.mesh), volume(one.start));
    }
    const Finished eight = run_volume(*c, fixed, 8);
    EXPECT_EQ(one.mesh.points, eight.mesh.points) << "1 and 8 threads differ";
    EXPECT_EQ(one.mesh.tets, eight.mesh.tets);
    EXPECT_EQ(one.mesh.tet_tags, eight.mesh.tet_tags);
    std::printf("%-15s %7zu tets, %3lu -> %3lu bad, flips %lu %lu %lu, moves %lu, worst %.2f -> ", c->name.c_str(),
                one.mesh.tets.size(), (unsigned long)one.stats.bad_before, (unsigned long)one.stats.bad_after,
                (unsigned long)one.stats.flips[0], (unsigned long)one.stats.flips[1], (unsigned long)one.stats.flips[2],
                (unsigned long)one.stats.moves, one.start_worst);
    double worst = INFINITY;
    for (const TetCorners& t : one.mesh.tets) worst = std::fmin(worst, finish::tet_quality(one.mesh.points, t));
    std::printf("%.2f deg\n", worst);
  }
}

}  // namespace
}  // namespace tessark
