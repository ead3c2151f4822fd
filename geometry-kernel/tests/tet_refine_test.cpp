// Delaunay refinement of a region on small hand-made cases: a filled box refined under
// constant and graded sizes goes through the independent tiling check, keeps its volume
// exactly, and leaves no tetrahedron whose circumcentre lies inside the (convex) region
// and whose circumradius exceeds 0.9 sizes; the budget, the refusals of the walk and of
// the sliver phase, and the numbering of new points. Regions between regions are the
// corpus test's (tet_refine_corpus_test.cpp).
#include <gtest/gtest.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <map>
#include <queue>
#include <random>
#include <vector>

#include "geometry-kernel/tests/size_field_support.hpp"
#include "geometry-kernel/tests/tet_cdt_check.hpp"
#include "geometry-kernel/tet/predicates.hpp"
#include "geometry-kernel/tet/quality.hpp"
#include "geometry-kernel/tet/volume/cdt.hpp"
#include "geometry-kernel/tet/volume/cdt_star.hpp"
#include "geometry-kernel/tet/volume/delaunay.hpp"
#include "geometry-kernel/tet/volume/ratio_queue.hpp"
#include "geometry-kernel/tet/volume/refine.hpp"

using namespace tessark;
using cdt::Triple;
namespace tt = tessark::testing;

namespace {

// The faces met once, as the tetrahedra have them (the tetrahedra on their positive
// side).
std::vector<Triple> hull_faces(const std::vector<TetCorners>& tets) {
  std::map<Triple, Triple> faces;
  for (const TetCorners& t : tets)
    for (unsigned f = 0; f < 4; ++f) {
      const Triple face = tets::face_corners(t, f);
      Triple key = face;
      std::sort(key.begin(), key.end());
      if (!faces.emplace(key, face).second) faces.erase(key);
    }
  std::vector<Triple> out;
  for (const auto& [key, face] : faces) out.push_back(face);
  return out;
}

struct Region {
  std::vector<Vec3> points;
  std::vector<Triple> triangles;
  std::vector<TetCorners> tets;
};

// The box [0, 1] x [0, 1] x [z0, z1] with its faces on grids of m x m cells, filled by
// the Delaunay tetrahedralisation of the grid points; its boundary triangles are the
// faces met once (the box on their positive side).
Region filled_box(double z0 = 0.0, double z1 = 1.0, int m = 1) {
  Region r;
  for (int i = 0; i <= m; ++i)
    for (int j = 0; j <= m; ++j)
      for (int k = 0; k <= m; ++k)
        if (i % m == 0 || j % m == 0 || k % m == 0)
          r.points.push_back({double(i) / m, double(j) / m, z0 + (z1 - z0) * k / m});
  r.tets = RegionTets::build(r.points).live_tets();
  r.triangles = hull_faces(r.tets);
  return r;
}

// The refined region in the numbering of the tiling check (new point k as 2^30 + k).
CdtTets as_cdt(const RefinedRegion& r) {
  CdtTets out{r.tets, r.new_points};
  for (TetCorners& t : out.tets)
    for (std::uint32_t& v : t)
      if (v >= refine::NEW_POINT_BASE) v = v - refine::NEW_POINT_BASE + cdt::NEW_POINT_BASE;
  return out;
}

const Vec3& corner(const Region& r, const RefinedRegion& out, std::uint32_t v) {
  return v >= refine::NEW_POINT_BASE ? out.new_points.at(v - refine::NEW_POINT_BASE) : r.points.at(v);
}

// The tetrahedra whose circumcentre lies strictly inside [lo, hi] (by a margin) and
// whose circumradius exceeds 0.9 sizes there.
std::size_t too_big_inside(const Region& r, const RefinedRegion& out, const RefineSize& size, const Vec3& lo,
                           const Vec3& hi) {
  std::size_t count = 0;
  for (const TetCorners& t : out.tets) {
    const auto c = quality::tet_circumcenter(corner(r, out, t[0]), corner(r, out, t[1]), corner(r, out, t[2]),
                                             corner(r, out, t[3]));
    if (!c) continue;
    bool inside = true;
    for (int a = 0; a < 3; ++a) inside = inside && (*c)[a] > lo[a] + 1e-9 && (*c)[a] < hi[a] - 1e-9;
    const double radius = vec3::norm(vec3::sub(*c, corner(r, out, t[0])));
    if (inside && radius > 0.9 * refine::local_size(size, *c)) ++count;
  }
  return count;
}

}  // namespace

TEST(TetRefine, BoxRefinesToTheSizeAndStaysATiling) {
  const Region r = filled_box(0, 1, 5);
  const SizeField constant = tt::constant_size_field({0, 0, 0}, {1, 1, 1}, 0.2);
  const SizeField graded = tt::graded_size_field({0, 0, 0}, {1, 1, 1}, {0.5, 0.5, 0.5}, 0.1, 0.5, 4);
  struct Case {
    const char* name;
    RefineSize size;
  };
  for (const Case& c : {Case{"constant", {&constant, 1e300}}, Case{"graded", {&graded, 1e300}},
                        Case{"capped", {&constant, 0.15}}}) {
    SCOPED_TRACE(c.name);
    const RefinedRegion out = refine::refine_region(r.points, r.tets, r.triangles, {}, c.size, 1u << 20);
    EXPECT_GT(out.new_points.size(), 20u);
    mpq_class six_volume;
    EXPECT_EQ(tt::tiling_fault(r.points, r.triangles, as_cdt(out), &six_volume), "");
    EXPECT_EQ(six_volume, 6);
    EXPECT_EQ(too_big_inside(r, out, c.size, {0, 0, 0}, {1, 1, 1}), 0u);
    for (const Vec3& p : out.new_points)
      for (double x : p) EXPECT_TRUE(x >= 0 && x <= 1);
  }
}

// A region the front left to its centroid: every tetrahedron has the new point as a
// corner (768 at one point here). Refinement puts points into it and keeps it a tiling
// of the box; the star is not Delaunay across the box's edges, so some of its
// circumcentres do not go in and tetrahedra above the size may stay.
TEST(TetRefine, StarFromTheCentroidRefinesToATiling) {
  Region r = filled_box(0, 1, 8);
  const std::optional<Vec3> centre = cdt::star_centre(r.points, r.triangles);
  ASSERT_TRUE(centre.has_value());
  const auto c = static_cast<std::uint32_t>(r.points.size());
  r.points.push_back(*centre);
  r.tets.clear();
  for (const Triple& t : r.triangles) r.tets.push_back({t[0], t[1], t[2], c});
  const SizeField constant = tt::constant_size_field({0, 0, 0}, {1, 1, 1}, 0.2);
  const RefinedRegion out = refine::refine_region(r.points, r.tets, r.triangles, {}, {&constant, 1e300}, 1u << 20);
  mpq_class six_volume;
  EXPECT_EQ(tt::tiling_fault(r.points, r.triangles, as_cdt(out), &six_volume), "");
  EXPECT_EQ(six_volume, 6);
  EXPECT_GT(out.new_points.size(), 20u);
}

TEST(TetRefine, SameResultOnOneAndEightThreads) {
  std::vector<Region> regions;
  for (int k = 0; k < 8; ++k) regions.push_back(filled_box(k, k + 1, 4));
  const SizeField field = tt::graded_size_field({0, 0, 0}, {1, 1, 8}, {0.2, 0.3, 3.5}, 0.1, 0.3, 5);
  auto run = [&](int threads) {
    std::vector<RefinedRegion> out(regions.size());
    tbb::task_arena arena(threads);
    arena.execute([&] {
      tbb::parallel_for(std::size_t{0}, regions.size(), [&](std::size_t k) {
        out[k] = refine::refine_region(regions[k].points, regions[k].tets, regions[k].triangles, {},
                                       {&field, 1e300}, 1u << 20);
      });
    });
    return out;
  };
  const auto one = run(1), eight = run(8);
  for (std::size_t k = 0; k < regions.size(); ++k) {
    EXPECT_EQ(one[k].tets, eight[k].tets);
    ASSERT_EQ(one[k].new_points.size(), eight[k].new_points.size());
    for (std::size_t i = 0; i < one[k].new_points.size(); ++i)
      EXPECT_EQ(coord_bits(one[k].new_points[i]), coord_bits(eight[k].new_points[i]));
  }
}

TEST(TetRefine, EmptyBudgetAndNothingTooBig) {
  const Region r = filled_box();
  const SizeField small = tt::constant_size_field({0, 0, 0}, {1, 1, 1}, 0.1);
  const SizeField large = tt::constant_size_field({0, 0, 0}, {1, 1, 1}, 1.0);
  const RefinedRegion empty = refine::refine_region(r.points, {}, r.triangles, {}, {&small, 1e300}, 100);
  EXPECT_TRUE(empty.new_points.empty());
  EXPECT_TRUE(empty.tets.empty());
  // Budget 1: one point, at most.
  const RefinedRegion one = refine::refine_region(r.points, r.tets, r.triangles, {}, {&small, 1e300}, 1);
  EXPECT_EQ(one.new_points.size(), 1u);
  EXPECT_EQ(tt::tiling_fault(r.points, r.triangles, as_cdt(one)), "");
  // The cube's circumradius is sqrt(3)/2 < 0.9: the input comes back as it was.
  const RefinedRegion none = refine::refine_region(r.points, r.tets, r.triangles, {}, {&large, 1e300}, 100);
  EXPECT_TRUE(none.new_points.empty());
  EXPECT_EQ(none.tets, r.tets);
  // A NaN cap yields the field's value, a NaN field value the cap.
  const SizeField nan_field = tt::constant_size_field({0, 0, 0}, {1, 1, 1}, std::nan(""));
  EXPECT_EQ(refine::local_size({&large, std::nan("")}, {0.5, 0.5, 0.5}), 1.0);
  EXPECT_EQ(refine::local_size({&nan_field, 0.3}, {0.5, 0.5, 0.5}), 0.3);
  EXPECT_EQ(refine::local_size({&small, 0.05}, {0.5, 0.5, 0.5}), 0.05);
}

TEST(TetRefine, CircumcentreBeyondABoundaryFaceIsNotInserted) {
  // One well-shaped tetrahedron whose circumcentre lies below its base: the walk stops
  // at the base, so the tetrahedron stays although it is far too big.
  const std::vector<Vec3> points{{0, 0, 0}, {0, 2, 0}, {2, 0, 0}, {0.4, 0.4, 0.7}};
  const std::vector<TetCorners> tets{{0, 1, 2, 3}};
  ASSERT_GT(predicates::orient3d(points[0], points[1], points[2], points[3]), 0);
  const auto c = quality::tet_circumcenter(points[0], points[1], points[2], points[3]);
  ASSERT_TRUE(c && (*c)[2] < 0);
  ASSERT_GE(quality::tet_min_dihedral_deg(points[0], points[1], points[2], points[3]), 15.0);
  std::vector<Triple> triangles;
  for (unsigned f = 0; f < 4; ++f) triangles.push_back(tets::face_corners(tets[0], f));
  const SizeField field = tt::constant_size_field({0, 0, 0}, {2, 2, 1}, 0.05);
  const RefinedRegion out = refine::refine_region(points, tets, triangles, {}, {&field, 1e300}, 100);
  EXPECT_TRUE(out.new_points.empty());
  EXPECT_EQ(out.tets, tets);
}

TEST(TetRefine, SliversAgainstTwoRegionsOrWithNewCornersStay) {
  // A flat sliver: four almost coplanar corners of a square.
  const std::vector<Vec3> points{{0, 0, 0}, {1, 0, 0}, {1, 1, 0.02}, {0, 1, 0}};
  TetCorners t{0, 1, 2, 3};
  if (predicates::orient3d(points[0], points[1], points[2], points[3]) < 0) std::swap(t[2], t[3]);
  const std::vector<TetCorners> tets{t};
  std::vector<Triple> triangles;
  for (unsigned f = 0; f < 4; ++f) triangles.push_back(tets::face_corners(t, f));
  const SizeField field = tt::constant_size_field({0, 0, 0}, {1, 1, 1}, 10.0);
  // Faces toward regions 1 and 2: not treated.
  const RefinedRegion two =
      refine::refine_region(points, tets, triangles, std::vector<std::uint32_t>{1, 2, 1, 2}, {&field, 1e300}, 100);
  EXPECT_TRUE(two.new_points.empty());
  EXPECT_EQ(two.tets, tets);

  // is_sliver counts input corners only (local number below n).
  RefineMesh mesh;
  mesh.points = points;
  mesh.store.add(t);
  EXPECT_TRUE(refine::is_sliver(mesh, 4, 0));
  EXPECT_FALSE(refine::is_sliver(mesh, 3, 0));
  mesh.store.remove(0);
  EXPECT_FALSE(refine::is_sliver(mesh, 4, 0));
}

TEST(TetRefine, WalkAndInsertRefusals) {
  const Region r = filled_box();
  RefineMesh mesh = refine::build_mesh(r.points, r.tets, r.triangles);
  // Every interior point is found from every slot; points outside are not.
  for (std::uint32_t s = 0; s < r.tets.size(); ++s) {
    const auto [found, at] = refine::walk(mesh, s, {0.3, 0.6, 0.45});
    EXPECT_TRUE(found);
    const TetCorners& c = mesh.store.corners[at];
    for (unsigned f = 0; f < 4; ++f) {
      const auto [a, b, cc] = tets::face_corners(c, f);
      EXPECT_GE(predicates::orient3d(mesh.points[a], mesh.points[b], mesh.points[cc], {0.3, 0.6, 0.45}), 0);
    }
    EXPECT_FALSE(refine::walk(mesh, s, {0.5, 0.5, 1.5}).first);
  }
  const std::size_t live = r.tets.size();
  // Too close to a corner: refused, nothing changes.
  EXPECT_FALSE(refine::insert(mesh, refine::walk(mesh, 0, {0.1, 0.1, 0.1}).second, {0.1, 0.1, 0.1}, 0.5, 0));
  EXPECT_EQ(mesh.points.size(), 8u);
  EXPECT_EQ(std::count(mesh.store.live.begin(), mesh.store.live.end(), 1), static_cast<long>(live));
  // The centre goes in; the new tetrahedra replace the cavity.
  const auto created = refine::insert(mesh, refine::walk(mesh, 0, {0.5, 0.5, 0.5}).second, {0.5, 0.5, 0.5}, 0.1, 0);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->size(), 12u);
  EXPECT_EQ(mesh.points.size(), 9u);
  EXPECT_EQ(std::count(mesh.store.live.begin(), mesh.store.live.end(), 1), 12);
}

TEST(TetRefine, GlobalCornersAndFaceTags) {
  const std::vector<std::uint32_t> used{3, 7, 11};
  EXPECT_EQ(refine::global_corners({0, 2, 3, 5}, 3, used, refine::NEW_POINT_BASE),
            (TetCorners{3, 11, 2147483648u, 2147483650u}));
  refine::FaceTags tags{{{1, 2, 3}, 9}};
  // Face 0 of (0, 1, 2, 3) is (1, 3, 2), sorted (1, 2, 3).
  EXPECT_EQ(refine::face_tag({0, 1, 2, 3}, tags, 0), 9u);
  EXPECT_FALSE(refine::face_tag({0, 1, 2, 3}, tags, 1));
}

namespace {

// A sliver (edges AC and BD almost crossing, AC below) filled around: one apex E below
// its two lower faces, one apex F above its upper face (A, B, D) and, with `closed`, one
// apex G above the other upper face (B, C, D). The region's boundary triangles are the
// faces met once.
Region sliver_with_neighbours(bool closed) {
  Region r;
  r.points = {{0, 0, 0}, {1, 0, 0.08}, {1, 1, 0}, {0, 1, 0.1}, {0.6, 0.45, -0.8}, {0.2, 0.3, 0.9}, {0.8, 0.7, 0.9}};
  auto add = [&](TetCorners t) {
    if (predicates::orient3d(r.points[t[0]], r.points[t[1]], r.points[t[2]], r.points[t[3]]) < 0) std::swap(t[2], t[3]);
    r.tets.push_back(t);
  };
  add({0, 1, 2, 3});
  add({0, 2, 1, 4});
  add({0, 2, 3, 4});
  add({0, 1, 3, 5});
  if (closed) add({1, 2, 3, 6});
  r.triangles = hull_faces(r.tets);
  return r;
}

}  // namespace

TEST(TetRefine, SliverTreatmentNeedsABoundaryFace) {
  // Sizes large enough that no circumcentre goes in: only the sliver phase acts.
  const SizeField field = tt::constant_size_field({-1, -1, -1}, {2, 2, 2}, 1.5);
  const RefineSize size{&field, 1e300};
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "inside" : "against the boundary");
    // Either way the region stays a tetrahedralisation of its surface.
    const Region r = sliver_with_neighbours(closed);
    ASSERT_LT(quality::tet_min_dihedral_deg(r.points[0], r.points[1], r.points[2], r.points[3]), 15.0);
    const RefinedRegion out = refine::refine_region(r.points, r.tets, r.triangles,
                                                    std::vector<std::uint32_t>(r.triangles.size(), 1), size, 100);
    EXPECT_EQ(tt::tiling_fault(r.points, r.triangles, as_cdt(out)), "");
    if (closed) {
      // No boundary face, no direction to push: nothing happens.
      EXPECT_TRUE(out.new_points.empty());
      EXPECT_EQ(out.tets, r.tets);
    }
  }
}

TEST(TetRefine, NanSizesNeverInsertANanPoint) {
  // With the field and the cap NaN every ratio is measured against the 1e-300 floor and
  // every pushed sliver point is NaN: the budget ends the refinement, no NaN point gets
  // in, and the region stays a tiling.
  const SizeField nan_field = tt::constant_size_field({-1, -1, -1}, {2, 2, 2}, std::nan(""));
  const Region r = sliver_with_neighbours(false);
  const RefinedRegion out = refine::refine_region(r.points, r.tets, r.triangles,
                                                  std::vector<std::uint32_t>(r.triangles.size(), 1),
                                                  {&nan_field, std::nan("")}, 40);
  EXPECT_LE(out.new_points.size(), 40u);
  for (const Vec3& p : out.new_points)
    for (double x : p) EXPECT_FALSE(std::isnan(x));
  EXPECT_EQ(tt::tiling_fault(r.points, r.triangles, as_cdt(out)), "");
}

TEST(TetRefine, RatioQueuePopsAsOneHeapInTotalOrder) {
  // Ratios in one bucket (neighbouring doubles), in neighbouring buckets, far apart, and
  // the total order's corners: signed zeros, infinities, NaNs of both signs.
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> ratios{0.9,  std::nextafter(0.9, 1.0), 0.9009, 0.95, 1.0, std::nextafter(1.0, 2.0), 1.5,
                                   7.25, 3e8,  1e-300, 0.0, -0.0, -1.0, -2.5, inf, -inf, nan, -nan};
  struct Entry {
    double ratio;
    std::uint32_t slot;
  };
  // The oracle: one binary heap under std::strong_order, the larger slot on ties.
  auto below = [](const Entry& a, const Entry& b) {
    const std::strong_ordering o = std::strong_order(a.ratio, b.ratio);
    return o != 0 ? o < 0 : a.slot < b.slot;
  };
  std::priority_queue<Entry, std::vector<Entry>, decltype(below)> oracle(below);
  RatioQueue queue;
  std::mt19937 rng(7);
  for (int step = 0; step < 20000; ++step) {
    // Pushes outnumber pops early and the queue drains at the end. A slot tells its
    // ratio (slot / 8 is its place in the table, ties then go by slot % 8), and slots
    // repeat, so equal entries occur.
    const bool push = step < 15000 ? rng() % 3 != 0 : false;
    if (push) {
      const std::uint32_t k = static_cast<std::uint32_t>(rng() % ratios.size());
      const Entry e{ratios[k], 8 * k + static_cast<std::uint32_t>(rng() % 8)};
      oracle.push(e);
      queue.push(e.ratio, e.slot);
    } else if (!oracle.empty()) {
      ASSERT_FALSE(queue.empty());
      ASSERT_EQ(queue.pop(), oracle.top().slot) << "at step " << step;
      oracle.pop();
    }
    ASSERT_EQ(queue.empty(), oracle.empty());
  }
}
