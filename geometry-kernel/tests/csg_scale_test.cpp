// The boolean stages on huge finite coordinates: triangles scaled by 2^512 ... 2^1000
// (their float normals overflow) project, intersect, cut, re-triangulate and classify
// exactly like the same triangles at unit scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "geometry-kernel/csg/arrange.hpp"
#include "geometry-kernel/csg/classify.hpp"
#include "geometry-kernel/csg/facet.hpp"
#include "geometry-kernel/csg/tri_tri.hpp"
#include "geometry-kernel/tests/csg_test_support.hpp"

using namespace tessark;
using tessark::testing::box_triangles;
using tessark::testing::internal_message;
using tessark::testing::QPoint;
using tessark::testing::rational;

namespace {

// Scaling by a power of two only changes the exponent, so no coordinate is rounded as long as the
// result stays finite. The largest coordinate in the pairs is 5, and 5 * 2^1000 is still below the
// double limit of about 2^1024.
Tri scaled(const Tri& t, int e) {
  Tri s = t;
  for (Vec3& p : s.v)
    for (double& c : p) c = std::ldexp(c, e);
  return s;
}

// Order is kept, so index i names the same triangle in the scaled list and in the unit one; the
// comparisons below rely on that.
std::vector<Tri> scaled(const std::vector<Tri>& tris, int e) {
  std::vector<Tri> out;
  for (const Tri& t : tris) out.push_back(scaled(t, e));
  return out;
}

// p's rational coordinates times 2^e.
QPoint times_power(QPoint p, int e) {
  mpq_class f = 1;
  mpz_class two = 2;
  // The exponent is unsigned here, so e must not be negative. The power is built as an integer and
  // applied to rationals, so the expected values carry no rounding of their own.
  mpz_pow_ui(two.get_mpz_t(), two.get_mpz_t(), static_cast<unsigned long>(e));
  f = two;
  for (mpq_class& c : p) c *= f;
  return p;
}

}  // namespace

// Unit-scale results are computed once as the reference, then every stage is rerun at each scale
// and compared with them. Expected points are the unit points multiplied exactly, while kinds,
// counts and index lists must match unchanged.
TEST(CsgScale, HugeTrianglesActLikeTheirUnitCopies) {
  // Tilted, crossing, coplanar-overlapping and touching pairs, and a box cut by a slab.
  const std::vector<Tri> pairs = {
      {{Vec3{0, 0, 0}, Vec3{4, 0, 0}, Vec3{0, 4, 0}}},      {{Vec3{1, 1, -1}, Vec3{1, 1, 1}, Vec3{3, -2, 0.5}}},
      {{Vec3{0, 0, 0}, Vec3{3, 1, 1}, Vec3{1, 3, 2}}},      {{Vec3{1, 0, 2}, Vec3{1, 2, -1}, Vec3{2, 1, 0.75}}},
      {{Vec3{0, 0, 0}, Vec3{4, 0, 0}, Vec3{0, 4, 0}}},      {{Vec3{1, 1, 0}, Vec3{5, 1, 0}, Vec3{1, 5, 0}}},
      {{Vec3{0.25, 0.25, 0}, Vec3{1, 1, 1}, Vec3{-1, 1, 1}}},  {{Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}}},
  };
  // The second box runs from y = -1 to y = 3, so it passes right through the first, whose y range
  // is 0 to 2.
  std::vector<Tri> scene = box_triangles({0, 0, 0}, {2, 2, 2});
  for (const Tri& t : box_triangles({0.5, -1, 0.75}, {1.5, 3, 1.25})) scene.push_back(t);

  const auto unit_projections = [&] {
    std::vector<Projection> out;
    for (const Tri& t : pairs) out.push_back(t.projection());
    return out;
  }();
  std::vector<TriTriHit> unit_hits;
  // Entries 2m and 2m + 1 form one pair, whose hit lands at index m. New triangles must be added
  // in twos, and inserting them earlier would shift the fixed indices 0, 2 and 3 asserted below.
  for (std::size_t k = 0; k + 1 < pairs.size(); k += 2) unit_hits.push_back(tri_tri::intersect_tri_tri(pairs[k], pairs[k + 1]));
  // The cases cover a crossing segment, a coplanar overlap and a touching corner.
  ASSERT_EQ(unit_hits[0].kind, TriTriHit::Kind::Segment);
  ASSERT_EQ(unit_hits[2].kind, TriTriHit::Kind::Coplanar);
  ASSERT_EQ(unit_hits[3].kind, TriTriHit::Kind::Point);
  auto unit_cuts = arrange::find_cuts(scene);
  ASSERT_TRUE(unit_cuts.ok());
  auto unit_pieces = arrange::retriangulate_cut_triangles(scene, *unit_cuts);
  ASSERT_TRUE(unit_pieces.ok());
  // The slab cuts the box's faces y = 0 and y = 2 and is cut by them.
  ASSERT_GE(std::count_if(unit_pieces->begin(), unit_pieces->end(), [](const auto& r) { return r.triangles.size() > 1; }),
            8);
  const std::vector<Tri> box = box_triangles({0, 0, 0}, {2, 2, 2});
  // In order: the box's centre, a point beyond x = 2, a point on the face z = 2, and a point below
  // z = 0.
  const Vec3 probes[] = {{1, 1, 1}, {3, 1, 1}, {1, 1, 2}, {0.25, 1.5, -0.5}};

  // From 2^512 on, the product of two scaled unit lengths reaches 2^1024 and overflows a double,
  // although the coordinates themselves stay finite.
  for (int e : {512, 513, 600, 800, 1000}) {
    SCOPED_TRACE(e);
    for (std::size_t k = 0; k < pairs.size(); ++k) EXPECT_EQ(scaled(pairs[k], e).projection(), unit_projections[k]);
    for (std::size_t k = 0; k + 1 < pairs.size(); k += 2) {
      const TriTriHit& u = unit_hits[k / 2];
      TriTriHit h = tri_tri::intersect_tri_tri(scaled(pairs[k], e), scaled(pairs[k + 1], e));
      // This has to stop the test on a mismatch, because u.kind decides below which of h's points
      // are read.
      ASSERT_EQ(h.kind, u.kind) << k;
      if (u.kind == TriTriHit::Kind::Point || u.kind == TriTriHit::Kind::Segment) {
        // Points are compared as exact rationals, p with p and q with q, so a segment whose ends
        // came out swapped would fail too.
        EXPECT_EQ(rational(h.p), times_power(rational(u.p), e));
        if (u.kind == TriTriHit::Kind::Segment) {
          EXPECT_EQ(rational(h.q), times_power(rational(u.q), e));
        }
      }
      EXPECT_EQ(arrange::classify_pair(scaled(pairs[k], e), scaled(pairs[k + 1], e)),
                arrange::classify_pair(pairs[k], pairs[k + 1]));
    }

    const std::vector<Tri> big = scaled(scene, e);
    auto cuts = arrange::find_cuts(big);
    ASSERT_TRUE(cuts.ok()) << cuts.error().message;
    auto pieces = arrange::retriangulate_cut_triangles(big, *cuts);
    ASSERT_TRUE(pieces.ok()) << to_text(pieces.error());
    for (std::size_t i = 0; i < scene.size(); ++i) {
      EXPECT_EQ((*cuts)[i].segments.size(), (*unit_cuts)[i].segments.size()) << i;
      const auto& a = (*pieces)[i];
      const auto& b = (*unit_pieces)[i];
      ASSERT_EQ(a.triangles, b.triangles) << i;
      // Equal sizes are required first, since the loop below indexes both point lists with one
      // counter.
      ASSERT_EQ(a.points.size(), b.points.size()) << i;
      for (std::size_t p = 0; p < a.points.size(); ++p)
        EXPECT_EQ(rational(a.points[p]), times_power(rational(b.points[p]), e)) << i << " " << p;
    }

    const std::vector<Tri> big_box = scaled(box, e);
    // The box's upper corner 2 becomes 2^(e + 1), at most 2^1001, so box6 matches big_box exactly.
    const double hi = std::ldexp(2.0, e);
    const classify::Box6 box6{0, 0, 0, hi, hi, hi};
    const classify::TriangleGrid unit_grid = classify::TriangleGrid::build(box, 1e-6);
    const classify::TriangleGrid grid = classify::TriangleGrid::build(big_box, 0.0);
    for (const Vec3& p : probes) {
      Vec3 big_p{std::ldexp(p[0], e), std::ldexp(p[1], e), std::ldexp(p[2], e)};
      PreparedPoint q{ExactPoint(big_p)}, unit_q{ExactPoint(p)};
      // The two verdicts are compared with each other, not with a fixed answer, so this checks
      // independence from scale only.
      EXPECT_EQ(classify::classify_point(q, big_p, big_box[0], big_box, grid, box6),
                classify::classify_point(unit_q, p, box[0], box, unit_grid, classify::Box6{0, 0, 0, 2, 2, 2}));
    }
  }
}

TEST(CsgScale, NonFiniteAndDegenerateInputsAreNamed) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A NaN or an infinity has no exact value: no plane, no orientation.
  EXPECT_EQ(internal_message([&] { (void)Tri{{Vec3{0, 0, 0}, Vec3{1, nan, 0}, Vec3{0, 1, 0}}}.projection(); }),
            "finite coordinates");
  EXPECT_EQ(internal_message([&] { (void)Tri{{Vec3{0, 0, 0}, Vec3{inf, 0, 0}, Vec3{0, 1, 0}}}.projection(); }),
            "finite coordinates");
  // A NaN exact point lies in no plane: its orientation is undefined, not coplanar.
  const ExactPoint a(0, 0, 0), b(1, 0, 0), c(0, 1, 0);
  EXPECT_EQ(orient3d(a, b, c, ExactPoint(0.25, 0.25, nan)), Sign::Undefined);
  // The last argument drops z, so the NaN has to sit in x, a coordinate that is kept.
  EXPECT_EQ(orient2d_projected(a, b, ExactPoint(nan, 0.5, 0), 2), Sign::Undefined);
  // The same x and y with a finite z give a definite sign, so the undefined result above comes
  // from the NaN alone.
  EXPECT_EQ(orient3d(a, b, c, ExactPoint(0.25, 0.25, 1.0)), Sign::Negative);

  // A loop that crosses itself with zero signed area is no collinear facet.
  const PlanarFacet bow_tie = PlanarFacet::make({{0, 0, 0}, {1, 1, 0}, {1, 0, 0}, {0, 1, 0}});
  // The shoelace terms in x and y are 0, -1, 1 and 0: the two lobes cancel, though the corners are
  // not on one line.
  EXPECT_EQ(internal_message([&] { (void)bow_tie.projection(); }),
            "planar facet of zero area (its outer loop crosses or runs back over itself): "
            "[[0.0, 0.0, 0.0], [1.0, 1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]");
  const PlanarFacet line = PlanarFacet::make({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {1, 1, 1}});
  EXPECT_EQ(internal_message([&] { (void)line.projection(); }),
            "degenerate (collinear) planar facet: [[0.0, 0.0, 0.0], [1.0, 1.0, 1.0], [2.0, 2.0, 2.0], [1.0, 1.0, 1.0]]");
  // A huge facet takes its plane like the unit one.
  const PlanarFacet square = PlanarFacet::make({{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}});
  // Exponent 0 leaves the square as it is and serves as the unit case. Each pass starts from a
  // fresh copy, so the scales do not multiply up.
  for (int e : {0, 600, 1000}) {
    PlanarFacet big = square;
    for (Vec3& p : big.outer)
      for (double& x : p) x = std::ldexp(x, e);
    EXPECT_EQ(big.projection(), (Projection{Axis::Z, Sign::Positive})) << e;
  }
}
